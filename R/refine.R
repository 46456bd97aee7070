# Newton refinement of a solver's point on the optimality conditions, in the
# unknowns (x, v) with y = Π_K*(v) and s = y − v (Moreau's decomposition, so y
# and s lie in their cones and are complementary to rounding):
#
#   F(x, v) = ( P x + A'y + c,  A x + s − b ) = 0,
#
# whose Jacobian is the matrix J = [[P, A'D], [A, D − I]] of the sparse road
# (D = DΠ_K*(v), from the accurate projections): each step factors J at the
# current point and solves J (dx, dv) = −F. Every point is judged by the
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
# 1e-10), or after two steps in a row that did not improve on the best point.
refine_solution <- function(prog, x, y, s, steps = 6L) {
  lay <- cone_layout(prog$cones)
  A <- prog$A
  quality0 <- quality_of(A, prog$b, prog$c, prog$P, lay, x, y, s, keep_rebuilt = TRUE)
  q0 <- quality0$max
  best <- list(x = x, y = y, s = s, q = q0)
  v <- y - s
  taken <- 0L
  stalled <- 0L
  fac <- NULL
  q_prev <- Inf
  n <- length(x); m <- length(v)
  reason <- sprintf("the step limit (%d) was reached", steps)
  for (k in 0:steps) {
    # at k = 0 the point rebuilt from the solver's v, as measured above
    yk <- if (k == 0L) attr(quality0, "rebuilt_y") else project_blocks(v, lay, dual = TRUE)
    sk <- yk - v
    # (x, yk, sk) lies in the cones and is complementary by construction: its
    # quality is that of its KKT residuals
    res <- kkt_residuals(A, prog$b, prog$c, prog$P, x, yk, sk)
    qk <- max(unlist(res))
    if (is.finite(qk) && qk < best$q) {
      halved <- qk <= best$q / 2
      best <- list(x = x, y = yk, s = sk, q = qk)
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
    if (!is.finite(qk) || (qk > q_prev / 10 && qk > 1e-10)) fac <- NULL
    q_prev <- qk
    step <- newton_step(prog, lay, x, v, yk, sk, fac)
    if (is.null(step$dx)) {
      reason <- step$why
      break
    }
    fac <- step$fac
    x <- x + step$dx
    v <- v + step$dv
  }
  list(x = best$x, y = best$y, s = best$s,
       info = list(before = q0, after = best$q, steps = taken, reason = reason))
}

# One Newton step at (x, v): J (dx, dv) = −F, with the factor `fac` of an
# earlier J (kkt_factor(); a chord step) or a new factorisation, or by LSQR on
# J when its factor would not fit the budget.
newton_step <- function(prog, lay, x, v, y, s, fac = NULL) {
  A <- prog$A
  n <- length(x); m <- length(v)
  Px <- if (is.null(prog$P)) 0 else as.numeric(prog$P %*% x)
  F <- c(Px + as.numeric(Matrix::crossprod(A, y)) + prog$c,
         as.numeric(A %*% x) + s - prog$b)
  if (is.null(fac)) {
    J <- kkt_matrix(A, prog$P, dproj_blocks(v, lay, exp = "accurate"))
    fac <- kkt_factor(J, rcond = FALSE)
    if (fac$lu$status == "singular") {
      return(list(why = "the optimality conditions are singular at this point"))
    }
    if (fac$lu$status == "too_large") {
      step <- cpp_lsqr_sparse(J$J, c(-F, numeric(J$extra)), 0, 1e-12, 1e-12, 1e12,
                              as.integer(min(10 * nrow(J$J), 2000)))$solution
      return(list(dx = step[seq_len(n)], dv = step[n + seq_len(m)]))
    }
  }
  step <- sparse_lu_solve(fac$lu, c(-F, numeric(fac$extra)))[, 1]
  list(dx = step[seq_len(n)], dv = step[n + seq_len(m)], fac = fac)
}

refine_summary <- function(ref) {
  sprintf("largest relative KKT residual %.2g -> %.2g in %d step%s (%s)", ref$before,
          ref$after, ref$steps, if (ref$steps == 1L) "" else "s", ref$reason)
}
