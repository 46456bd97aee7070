# Newton refinement of a solver's point on the residual of the homogeneous
# embedding (derivative-qp.md):
#
#   R(z) = F(Π(z)) + z − Π(z),   z = (x, v, 1),  Π(z) = (x, Π_K*(v), 1),
#   R(z) = (P x + A'y + c,  b − A x − s,  −x'P x − c'x − b'y),  y = Π_K*(v), s = y − v,
#
# which vanishes exactly at a solution. R is positively homogeneous, so its
# Jacobian M is nearly singular along z at any point near a solution: each step
# solves the bordered system [[M, l], [z', 0]] (dz, μ) = (−R, 0), whose dz is
# the Newton step orthogonal to z, then rescales to w = 1. The system is the
# derivative system of the sparse road, at the current point, with the
# accurate projections; y and s are rebuilt from v by Moreau's decomposition,
# so they lie in their cones and are complementary to rounding.
#
# Every point is judged by the largest relative KKT residual of
# solution_quality(); the best point seen, the solver's own included, is
# returned.

refine_target <- 1e-15

# Full Newton steps: R is only piecewise smooth (the projections have kinks),
# and from an interior-point solver's point the first step often crosses kinks
# and raises the residual before the next ones converge quadratically, so
# steps are not damped; the best point seen is kept. Refinement stops at the
# step limit, at rounding level (the residual no longer halves once below
# 1e-10), or after two steps in a row that did not improve on the best point.
refine_solution <- function(prog, x, y, s, steps = 6L) {
  lay <- cone_layout(prog$cones)
  quality <- function(x, y, s) quality_of(prog$A, prog$b, prog$c, prog$P, lay, x, y, s)$max
  q0 <- quality(x, y, s)
  best <- list(x = x, y = y, s = s, q = q0)
  v <- y - s
  Q <- if (is.null(prog$P)) embedding_matrix(prog$A, prog$b, prog$c)
  taken <- 0L
  stalled <- 0L
  n <- length(x); m <- length(v)
  reason <- sprintf("the step limit (%d) was reached", steps)
  for (k in 0:steps) {
    yk <- project_blocks(v, lay, dual = TRUE)
    sk <- yk - v
    qk <- quality(x, yk, sk)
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
    step <- newton_step(prog, Q, lay, x, v, yk, sk)
    if (is.null(step$dz)) {
      reason <- step$why
      break
    }
    w <- 1 + step$dz[n + m + 1L]
    if (!is.finite(w) || w <= 0) {
      reason <- "a Newton step left the cone of the embedding (w <= 0)"
      break
    }
    x <- (x + step$dz[seq_len(n)]) / w
    v <- (v + step$dz[n + seq_len(m)]) / w
  }
  list(x = best$x, y = best$y, s = best$s,
       info = list(before = q0, after = best$q, steps = taken, reason = reason))
}

# One Newton step at (x, v): the bordered system of the sparse road at this
# point, or LSQR on the kernels' M when the factor would not fit.
newton_step <- function(prog, Q, lay, x, v, y, s) {
  P <- prog$P
  if (!is.null(P)) Q <- embedding_matrix(prog$A, prog$b, prog$c, P, x)
  Px <- if (is.null(P)) 0 else as.numeric(P %*% x)
  R <- c(Px + as.numeric(Matrix::crossprod(prog$A, y)) + prog$c,
         prog$b - as.numeric(prog$A %*% x) - s,
         -sum(x * Px) - sum(prog$c * x) - sum(prog$b * y))
  n <- length(x); m <- length(v)
  sys <- list(n = n, m = m, N = n + m + 1L, x = x, y = y, v = v, Q = Q, lay = lay)
  blocks <- dproj_blocks(v, lay, exp = "accurate")
  B <- bordered_matrix(sys, blocks)
  lu <- sparse_lu_factor(B$B, max_factor_nnz = factor_budget())
  if (lu$status == "ok") {
    dz <- sparse_lu_solve(lu, c(-R, numeric(B$extra)))[seq_len(sys$N), 1]
    return(list(dz = dz))
  }
  if (lu$status == "singular") {
    return(list(why = "the derivative system is singular at the solver's point"))
  }
  fit <- cpp_lsqr_M(Q, cones_raw(prog$cones), x, v, 1, -R, FALSE, 0, 1e-12, 1e-12, 1e12,
                    as.integer(min(10 * sys$N, 2000)))
  list(dz = fit$solution)
}

refine_summary <- function(ref) {
  sprintf("largest relative KKT residual %.2g -> %.2g in %d step%s (%s)", ref$before,
          ref$after, ref$steps, if (ref$steps == 1L) "" else "s", ref$reason)
}
