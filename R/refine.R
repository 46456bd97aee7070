# Newton refinement of a solver's point on the optimality conditions, in the
# unknowns (x, v) with y = Π_K*(v) and s = y − v (Moreau's decomposition, so y
# and s lie in their cones and are complementary to rounding):
#
#   F(x, v) = ( P x + A'y + c,  A x + s − b ) = 0,
#
# whose Jacobian is the linearised system J = [[P, A'D], [A, D − I]] of
# kkt.R (D = DΠ_K*(v), from the accurate projections): each step factors J at
# the current point (or reuses the last factor) and solves J (dx, dv) = −F.
# The last factor goes with the solution: the derivative's first solves use
# it. Every point is judged by the
# largest relative KKT residual of solution_quality(); the best point seen,
# the solver's own included, is returned.

refine_target <- 1e-15

# Newton steps, not damped: F is only piecewise smooth (the projections have
# kinks), and from an interior-point solver's point the first step often
# crosses kinks and raises the residual before the next ones converge
# quadratically; the best point seen is kept. A step after a successful one
# reuses the factor of J (a chord step, no new factorisation) and refactors
# only when that step did not cut the residual tenfold while it was above
# 1e-10. Refinement stops at the
# step limit, at rounding level (the residual no longer halves once below
# 1e-10), after two steps in a row that did not improve on the best point, or
# before a factorisation that would take it past its time budget (seconds;
# the first factorisation's cost is estimated by kkt_factor_seconds(), a
# later one's taken from the last).
refine_solution <- function(prog, x, y, s, steps = 6L, budget = Inf) {
  t0 <- proc.time()[["elapsed"]]
  raw <- cones_raw(prog$cones)
  A <- prog$A
  factor_cost <- kkt_factor_seconds(cone_layout(prog$cones), length(A@x),
                                    if (is.null(prog$P)) 0 else 2 * length(prog$P@x))
  quality0 <- quality_of(A, prog$b, prog$c, prog$P, raw, x, y, s, keep_rebuilt = TRUE)
  q0 <- quality0$max
  best <- list(x = x, y = y, s = s, q = q0, k = -1L)
  v <- y - s
  taken <- 0L
  stalled <- 0L
  sys <- NULL          # the system whose factor the next step uses
  factored <- list()   # the system factored at each point, by step
  q_prev <- Inf
  reason <- sprintf("the step limit (%d) was reached", steps)
  for (k in 0:steps) {
    # at k = 0 the point rebuilt from the solver's v, as measured above
    yk <- if (k == 0L) attr(quality0, "rebuilt_y") else cone_project(v, raw, dual = TRUE)
    sk <- yk - v
    # (x, yk, sk) lies in the cones and is complementary by construction: its
    # quality is that of its KKT residuals
    res <- kkt_residuals(A, prog$b, prog$c, prog$P, x, yk, sk)
    qk <- max(unlist(res))
    if (is.finite(qk) && qk < best$q) {
      halved <- qk <= best$q / 2
      best <- list(x = x, y = yk, s = sk, q = qk, k = k)
      taken <- k
      stalled <- 0L
      if (k > 0L && !halved && qk < 1e-10) {
        reason <- "the residual is at rounding level"
        break
      }
    } else if (k > 0L) {
      stalled <- stalled + 1L
      if (stalled == 2L || (is.finite(qk) && best$q < 1e-10)) {
        reason <- if (best$q < 1e-10) "the residual is at rounding level" else
          "two Newton steps in a row did not lower the residual"
        break
      }
    }
    if (best$q <= refine_target) {
      reason <- "the residual is at rounding level"
      break
    }
    if (k == steps) break
    # a chord step with the last factor after a step that cut the residual
    # tenfold, or once the residual is small enough that the factor of a
    # nearby point serves
    if (!is.finite(qk) || (qk > q_prev / 10 && qk > 1e-10)) sys <- NULL
    q_prev <- qk
    F <- c((if (is.null(prog$P)) 0 else as.numeric(prog$P %*% x)) +
             as.numeric(Matrix::crossprod(A, yk)) + prog$c,
           as.numeric(A %*% x) + sk - prog$b)
    new_factor <- is.null(sys)
    if (new_factor) {
      elapsed <- proc.time()[["elapsed"]] - t0
      if (elapsed + factor_cost > budget) {
        reason <- sprintf(paste0(
          "its time budget (%.2g s) would be exceeded by a factorisation (about %.2g s); ",
          "raise options(korvan.refine_budget) to refine further"), budget, factor_cost)
        break
      }
      t_factor <- proc.time()[["elapsed"]]
      sys <- kkt_system(A, prog$P, raw, x, v)
      factored[[k + 1L]] <- sys
    }
    step <- kkt_newton_step(sys, F)
    if (new_factor) factor_cost <- proc.time()[["elapsed"]] - t_factor
    if (is.null(step$dx)) {
      reason <- step$why
      break
    }
    if (!identical(kkt_factor(sys, rcond = FALSE)$status, "ok")) sys <- NULL
    x <- x + step$dx
    v <- v + step$dv
  }
  list(x = best$x, y = best$y, s = best$s,
       info = list(before = q0, after = best$q, steps = taken, reason = reason,
                   factorisations = sum(!vapply(factored, is.null, logical(1)))),
       kkt = handed_factor(factored, best$k))
}

# The system refinement hands to the solution: the one factored at the point
# returned, or else the last one factored before it (its factor serves the
# solution's own J through iterative refinement, kkt_solve()).
handed_factor <- function(factored, at) {
  if (at < 0L) return(NULL)
  for (k in rev(seq_len(min(at + 1L, length(factored))))) {
    sys <- factored[[k]]
    if (!is.null(sys) && identical(sys$lu$status, "ok")) return(sys)
  }
  NULL
}

refine_summary <- function(ref) {
  sprintf("largest relative KKT residual %.2g -> %.2g in %d step%s (%s)", ref$before,
          ref$after, ref$steps, if (ref$steps == 1L) "" else "s", ref$reason)
}
