# The linearised optimality system J of a cone program at a point (x, v), and
# its one owner: everything that assembles J, factors it, solves with it or
# its transpose, forms its residual or takes a Newton step goes through the
# functions of this file (the sparse road, refinement and the trust checks
# alike); nothing else packs its rows.
#
# In the unknowns (dx, dv), with y = Π_K*(v), s = y − v, D = DΠ_K*(v),
# dy = D dv and ds = (D − I) dv (derivative-qp.md):
#
#   J = [[P, A'D], [A, D − I]],
#
# nonsingular exactly when the solution map is differentiable at the point
# (the bordered M of the derivative system is nonsingular exactly then too).
# It is the Jacobian of the optimality conditions
#   F(x, v) = (P x + A'y + c, A x + s − b),
# so a Newton step of refinement is J (dx, dv) = −F. With D = Δ + W C W'
# (cone_dproj(): a large second-order cone is a diagonal plus rank two) J is
# assembled, in compiled code, with the extra unknowns η = W'dv:
#
#   J = [[P, A'Δ, A'W C], [A, Δ − I, W C], [0, W', −I]];
#
# right-hand sides get zeros for η, and solutions drop it.
#
# The factor: Matrix's sparse LU of the equilibrated J (sparse_lu.R). A
# system can borrow the factor of a nearby system (refinement's last factor,
# at the point before its last step): its solves then use that factor inside
# iterative refinement against its own J, which converges to the solution of
# its own J in a step or two when the two are close, and it makes its own
# factor when they do not converge.

# The system at (x, v) of the program (A, P, cones `raw`); nothing is
# assembled or factored until it is used.
kkt_system <- function(A, P, raw, x, v, soc_lowrank_min = 16L) {
  k <- new.env(parent = emptyenv())
  k$A <- A
  k$P <- P
  k$raw <- raw
  k$x <- x
  k$v <- v
  k$n <- ncol(A)
  k$m <- nrow(A)
  k$D <- cone_dproj(v, raw, soc_lowrank_min = soc_lowrank_min)
  k$extra <- ncol(k$D$W)
  class(k) <- "korvan_kkt"
  k
}

# How much work korvan has done in this R process: factorisations of J and
# LSQR runs (the tests count them; nothing else reads them).
work_counts <- new.env(parent = emptyenv())
work_counts$factorisations <- 0
work_counts$lsqr <- 0

# J, equilibrated (assembled on first use, in compiled code): list(S, r, c,
# norm1) with S = diag(r) J diag(c) (rows, then columns, to 1-norm 1).
kkt_S <- function(k) {
  if (is.null(k$eq)) {
    P <- if (is.null(k$P)) empty_dgc() else methods::as(k$P, "generalMatrix")
    k$eq <- cpp_kkt_matrix(k$A, P, k$D$delta, k$D$W, k$D$C)
  }
  k$eq
}

# J itself, as a dgCMatrix (for LSQR on J, where its factor does not fit).
kkt_J <- function(k) {
  eq <- kkt_S(k)
  Matrix::Diagonal(x = 1 / eq$r) %*% eq$S %*% Matrix::Diagonal(x = 1 / eq$c)
}

empty_dgc <- function() methods::new("dgCMatrix", Dim = c(0L, 0L), p = 0L)

factor_budget <- function() {
  b <- getOption("korvan.max_factor_nnz", 5e7)
  if (!is.numeric(b) || length(b) != 1L || is.na(b) || b <= 0) {
    stop(errorCondition("option `korvan.max_factor_nnz` must be a single positive number",
                        class = "korvan_error", call = NULL))
  }
  b
}

# The factor k's solves use: its own (made on first use), or one it borrowed.
# A korvan_sparse_lu with `status` "ok", "singular" or "too_large".
kkt_factor <- function(k, rcond = TRUE) {
  if (is.null(k$lu)) {
    k$lu <- sparse_lu_factor(kkt_S(k), max_factor_nnz = factor_budget(), rcond = rcond)
    k$own_factor <- TRUE
    work_counts$factorisations <- work_counts$factorisations + 1
  } else if (rcond && is.na(k$lu$rcond) && k$lu$status == "ok") {
    # (of the nearby J when the factor is borrowed: as good an estimate)
    k$lu$rcond <- lu_rcond(k$lu)
  }
  k$lu
}

# A system at the same program whose own factor (of a J at a point near this
# one) this system's solves may use.
kkt_borrow_factor <- function(k, from) {
  if (!is.null(from$lu) && from$lu$status == "ok" && is.null(k$lu)) {
    k$lu <- from$lu
    k$own_factor <- identical(from$x, k$x) && identical(from$v, k$v)
    if (k$own_factor) k$eq <- from$eq
  }
  invisible(k)
}

# X with J X = B (or J'X = B) for the columns of B, which has n + m rows (the
# rows of η are zero); X has n + m rows, and its attribute "residual" the
# norm of each column's residual. Iterative refinement against J (in
# compiled code, cpp_lu_solve()): one step when the first solution's residual
# is above a few ulps (with the own factor), up to four with a borrowed one;
# a borrowed factor that does not bring the residual to 1e-10 is replaced by
# the own factor.
kkt_solve <- function(k, B, transpose = FALSE) {
  B <- as.matrix(B)
  F <- kkt_factor(k, rcond = FALSE)
  if (F$status != "ok") stop("internal: solve with a factor of status ", F$status)
  nm <- k$n + k$m
  Bp <- if (k$extra > 0L) rbind(B, matrix(0, k$extra, ncol(B))) else B
  own <- isTRUE(k$own_factor)
  eq <- kkt_S(k)
  out <- cpp_lu_solve(eq$S, eq$r, eq$c, F$L, F$U, F$p, F$q, F$r, F$c, Bp, transpose,
                      if (own) 1L else 4L)
  if (!own && any(out$residual > 1e-10, na.rm = TRUE)) {
    # the borrowed factor is too far from this J
    k$lu <- NULL
    if (kkt_factor(k, rcond = FALSE)$status != "ok") {
      stop("internal: the system's own factor is ", k$lu$status)
    }
    return(kkt_solve(k, B, transpose))
  }
  X <- out$X[seq_len(nm), , drop = FALSE]
  # each column's residual ||B - J X|| (the rows of η included)
  attr(X, "residual") <- out$residual * sqrt(colSums(Bp^2))
  X
}

# The Newton step (dx, dv) of J (dx, dv) = −F at the system's point, F of
# length n + m: list(dx, dv), or list(why) when J is singular. A J whose
# factor would not fit the budget is solved by LSQR instead.
kkt_newton_step <- function(k, F) {
  n <- k$n; m <- k$m
  lu <- kkt_factor(k, rcond = FALSE)
  if (lu$status == "singular") {
    return(list(why = "the optimality conditions are singular at this point"))
  }
  step <- if (lu$status == "too_large") {
    cpp_lsqr_sparse(kkt_J(k), c(-F, numeric(k$extra)), 0, 1e-12, 1e-12, 1e12,
                    as.integer(min(10 * (n + m + k$extra), 2000)))$solution
  } else {
    kkt_solve(k, -F)[, 1]
  }
  list(dx = step[seq_len(n)], dv = step[n + seq_len(m)])
}

# The residual F(x, v) of the optimality conditions at the system's point,
# with its y = Π_K*(v) and s = y − v.
kkt_F <- function(k, b, c, y = cone_project(k$v, k$raw, dual = TRUE)) {
  s <- y - k$v
  Px <- if (is.null(k$P)) 0 else as.numeric(k$P %*% k$x)
  c(Px + as.numeric(Matrix::crossprod(k$A, y)) + c, as.numeric(k$A %*% k$x) + s - b)
}

# Seconds a factorisation of J is expected to take, from its shape: the
# dense blocks of PSD cones dominate ((2/3) L^3 flops each for a block of
# length L, at about 2e8 flops/s in Matrix's sparse LU), the rest grows with
# the number of stored entries (2.5e-7 s each). Measured on bench/system.R's
# families (the lasso's dense columns make it up to twice as slow, the
# logistic family's exponential cones faster); the road choice and the
# refinement's budget need the order of magnitude, not more.
kkt_factor_seconds <- function(lay, nnz_A, nnz_P = 0) {
  L <- lay$len[lay$name == "s"]
  3.5e-9 * sum(L^3) + 2.5e-7 * (2 * nnz_A + nnz_P + sum(lay$len) + sum(L^2))
}

# Below this reciprocal condition estimate the system counts as singular: a
# second null direction of M (a solution that is not unique).
singular_rcond <- function() 100 * .Machine$double.eps

#' @export
print.korvan_kkt <- function(x, ...) {
  cat("Linearised optimality system: ", x$n, " + ", x$m, " unknowns",
      if (x$extra) paste0(" (+ ", x$extra, " for low-rank cones)"), "\n", sep = "")
  invisible(x)
}
