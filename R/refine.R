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
# 1e-10. Refinement stops at the step limit, at rounding level (the residual
# no longer halves once below 1e-10), or before a factorisation that would
# take it past its work budget `budget`, counted in factorisations of J (a
# multiple of the solver's own work, refine_budget(); no clock enters, so the
# same call returns the same point on a quiet or a loaded machine). Where J
# is singular at a point (degenerate programs: dependent active rows, no
# strict complementarity) or two Newton steps in a row did not improve on the
# best point, it goes on from the best point with regularised steps
# (polish_regularised()), which need no inverse of J. Its systems share the
# column orders of their sparse factors through `orderings` (lu_orderings(),
# a program's own or a new one), which goes with the result.
refine_solution <- function(prog, x, y, s, steps = 6L, budget = Inf, orderings = NULL) {
  if (is.null(orderings)) orderings <- lu_orderings()
  raw <- cones_raw(prog$cones)
  A <- prog$A
  quality0 <- quality_of(A, prog$b, prog$c, prog$P, raw, x, y, s, keep_rebuilt = TRUE)
  q0 <- quality0$max
  best <- list(x = x, y = y, s = s, q = q0, k = -1L, v = y - s)
  v <- y - s
  taken <- 0L
  stalled <- 0L
  spent <- 0           # factorisations made
  sys <- NULL          # the system whose factor the next step uses
  factored <- list()   # the system factored at each point, by step
  q_prev <- Inf
  polish <- FALSE      # whether the regularised steps take over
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
      best <- list(x = x, y = yk, s = sk, q = qk, k = k, v = v)
      taken <- k
      stalled <- 0L
      if (k > 0L && !halved && qk < 1e-10) {
        reason <- "the residual is at rounding level"
        break
      }
    } else if (k > 0L) {
      stalled <- stalled + 1L
      if (stalled == 2L || (is.finite(qk) && best$q < 1e-10)) {
        if (best$q < 1e-10) {
          reason <- "the residual is at rounding level"
        } else {
          reason <- "two Newton steps in a row did not lower the residual"
          polish <- TRUE
        }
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
    F <- kkt_residual(A, prog$P, prog$b, prog$c, x, yk, sk)
    new_factor <- is.null(sys)
    if (new_factor) {
      if (spent + 1 > budget) {
        reason <- budget_reason(budget)
        break
      }
      sys <- kkt_system(A, prog$P, raw, x, v, orderings = orderings)
      factored[[k + 1L]] <- sys
      spent <- spent + 1
    }
    step <- kkt_newton_step(sys, F)
    if (is.null(step$dx)) {
      reason <- step$why
      polish <- TRUE
      break
    }
    if (!identical(kkt_factor(sys, rcond = FALSE)$status, "ok")) sys <- NULL
    x <- x + step$dx
    v <- v + step$dv
  }
  info <- list(before = q0, after = best$q, steps = taken, reason = reason,
               factorisations = as.integer(spent))
  handed <- handed_factor(factored, best$k)
  if (polish && best$q > refine_target) {
    pol <- polish_regularised(prog, raw, best, steps = 2L * steps, budget = budget - spent,
                              total = budget, orderings = orderings)
    info$factorisations <- info$factorisations + pol$factorisations
    if (pol$steps > 0L) {
      best <- pol$best
      info$after <- best$q
      info$steps <- taken + pol$steps
      # the Newton factor belongs to a point left behind; the derivative makes
      # its own at the polished point
      handed <- NULL
    }
    info$reason <- paste0(reason, "; ", pol$reason)
  }
  list(x = best$x, y = best$y, s = best$s, info = info, kkt = handed, orderings = orderings)
}

budget_reason <- function(budget) {
  sprintf(paste0("its work budget (%s factorisation%s of the optimality conditions) is spent; ",
                 "raise options(korvan.refine_budget) to refine further"),
          format(budget, digits = 3), if (budget == 1) "" else "s")
}

# Polish where Newton's method cannot go on (J singular, or two steps that
# did not help): steps of the statically regularised system
#   (J + delta Sigma) (dx, dv) = -F,   Sigma = diag(I, -I),
# on J's equilibrated form (kkt_regularised_factor()), refined against J
# itself, with delta following the residual (delta = ||r o F||, between 1e-10
# and 1e-2, as in Levenberg-Marquardt steps whose damping shrinks with the
# residual): no inverse of J is needed, and directions where J is singular
# are damped. A step is kept only when it lowers the largest relative KKT
# residual; a rejected one raises delta tenfold and is tried again from the
# best point. The factor is reused (a chord step) while the steps cut the
# residual tenfold. Stops at rounding level, after three rejections in a
# row, at the step limit, or at the work budget (`budget` factorisations
# left of refinement's `total`), and says which.
polish_regularised <- function(prog, raw, best, steps, budget, total = budget,
                               orderings = lu_orderings()) {
  A <- prog$A
  spent <- 0
  taken <- 0L
  rejected <- 0L
  sys <- NULL
  Freg <- NULL
  boost <- 1
  reason <- sprintf("regularised steps: the step limit (%d) was reached", steps)
  for (it in seq_len(steps)) {
    # F at (x, v), with y and s rebuilt from v (the solver's own y and s, which
    # the best point may still hold, are not projections of v)
    x <- best$x; v <- best$v
    yv <- cone_project(v, raw, dual = TRUE)
    F <- kkt_residual(A, prog$P, prog$b, prog$c, x, yv, yv - v)
    if (is.null(Freg)) {
      if (spent + 1 > budget) {
        reason <- paste("regularised steps:", budget_reason(total))
        break
      }
      sys <- kkt_system(A, prog$P, raw, x, v, orderings = orderings)
      eq <- kkt_S(sys)
      scaled <- eq$r[seq_along(F)] * F
      delta <- min(max(boost * sqrt(sum(scaled^2)), 1e-10), 1e-2)
      if (!is.finite(delta)) {
        reason <- "regularised steps: the residual is not finite"
        break
      }
      Freg <- kkt_regularised_factor(sys, delta)
      spent <- spent + 1
      if (Freg$status != "ok") {
        reason <- sprintf("regularised steps: the regularised system is %s",
                          if (Freg$status == "singular") "singular too" else "too large")
        break
      }
    }
    step <- kkt_regularised_step(sys, Freg, -F)[, 1]
    n <- sys$n
    x2 <- x + step[seq_len(n)]
    v2 <- v + step[n + seq_len(length(v))]
    y2 <- cone_project(v2, raw, dual = TRUE)
    s2 <- y2 - v2
    q2 <- max(unlist(kkt_residuals(A, prog$b, prog$c, prog$P, x2, y2, s2)))
    if (is.finite(q2) && q2 < best$q) {
      halved <- q2 <= best$q / 2
      tenfold <- q2 <= best$q / 10
      best <- list(x = x2, y = y2, s = s2, q = q2, k = best$k, v = v2)
      taken <- taken + 1L
      rejected <- 0L
      boost <- 1
      if (q2 <= refine_target || (!halved && q2 < 1e-10)) {
        reason <- "regularised steps reached rounding level"
        break
      }
      if (!tenfold) Freg <- NULL
    } else {
      if (best$q < 1e-10) {
        # below 1e-10 a step that does not help is rounding
        reason <- "regularised steps reached rounding level"
        break
      }
      rejected <- rejected + 1L
      if (rejected == 3L) {
        reason <- sprintf(paste0("three regularised steps in a row (delta up to %.1g) did not ",
                                 "lower the residual"), Freg$delta)
        break
      }
      boost <- boost * 10
      Freg <- NULL
    }
  }
  list(best = best, steps = taken, factorisations = as.integer(spent), reason = reason)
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
