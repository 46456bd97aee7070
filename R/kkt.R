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
    P <- if (is.null(k$P)) empty_dgc() else general_P(k$P)
    k$eq <- cpp_kkt_matrix(k$A, P, k$D$delta, k$D$W, k$D$C)
  }
  k$eq
}

# J itself, as a dgCMatrix (for LSQR on J, where its factor does not fit).
kkt_J <- function(k) {
  eq <- kkt_S(k)
  Matrix::Diagonal(x = 1 / eq$r) %*% eq$S %*% Matrix::Diagonal(x = 1 / eq$c)
}

# P with both triangles (a dgCMatrix), for the assembly of J: the last one
# made is kept, since refinement and the derivative assemble J at several
# points of one program (an S4 coercion costs as much as a small solve).
general_P <- local({
  last_P <- NULL
  last_G <- NULL
  function(P) {
    if (is.null(last_P) || !identical(P, last_P)) {
      last_G <<- methods::as(P, "generalMatrix")
      last_P <<- P
    }
    last_G
  }
})

# An empty sparse matrix (for routine arguments not in use), made once: S4
# construction with its validity check costs more than a small solve.
empty_dgc <- local({
  empty <- NULL
  function() {
    if (is.null(empty)) empty <<- methods::new("dgCMatrix", Dim = c(0L, 0L), p = 0L)
    empty
  }
})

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
# compiled code, cpp_lu_solve()): up to `refine_steps` steps, each taken
# while the residual is above a few ulps and kept while it lowers it (one
# usually does; an ill-conditioned system takes more); a borrowed factor that
# does not bring the residual to 1e-10 is replaced by the own factor.
kkt_solve <- function(k, B, transpose = FALSE, refine_steps = 10L) {
  B <- as.matrix(B)
  F <- kkt_factor(k, rcond = FALSE)
  if (F$status != "ok") stop("internal: solve with a factor of status ", F$status)
  nm <- k$n + k$m
  Bp <- if (k$extra > 0L) rbind(B, matrix(0, k$extra, ncol(B))) else B
  own <- isTRUE(k$own_factor)
  eq <- kkt_S(k)
  out <- cpp_lu_solve(eq$S, eq$r, eq$c, F$L, F$U, F$p, F$q, F$r, F$c, Bp, transpose,
                      refine_steps)
  if (!own && any(out$residual > 1e-10, na.rm = TRUE)) {
    # the borrowed factor is too far from this J
    k$lu <- NULL
    if (kkt_factor(k, rcond = FALSE)$status != "ok") {
      stop("internal: the system's own factor is ", k$lu$status)
    }
    return(kkt_solve(k, B, transpose, refine_steps))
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

# Whether J is singular to working precision (the solution is not unique, or
# the solution map has no derivative there): its LU met a zero pivot (a
# structural or exact dependence: duplicated or dependent active constraints,
# a primal that is not unique), or its condition estimate exceeds 1/eps, where
# no factorisation in double precision tells it from a singular matrix. Below
# that it is nonsingular, however ill-conditioned: two active rows that differ
# by 2^-23 give a reciprocal condition of 7 eps and a derivative that exists
# (and is large); a second-difference system of 10^4 rows gives 54 eps and a
# derivative that iterative refinement gets to 1e-10. Such systems are solved,
# and their measured residual says how well. Decided once per system and
# kept with its factor.
kkt_singular <- function(k) {
  if (!is.null(k$singular)) return(k$singular)
  lu <- kkt_factor(k, rcond = TRUE)
  verdict <- if (lu$status == "singular") TRUE
             else if (lu$status != "ok") NA
             else !isTRUE(lu$rcond > .Machine$double.eps)
  k$singular <- verdict
  verdict
}

# Regularised solves for a singular J: the Tikhonov solution of the
# equilibrated system S z' = b' (S = diag(r) J diag(c), J z = b as
# S (z / c) = r b), z' = (S'S + mu^2 I)^-1 S'b', through one factor of the
# symmetric quasi-definite
#   K = [[mu I, S], [S', -mu I]],   K (t, z') = (b', 0),
# whose condition is about 1/mu (the normal equations' would be 1/mu^2). The
# transposed system takes the same factor: K (t, w) = (0, -c ∘ h) gives
# t = -(S S' + mu^2 I)^-1 S (c ∘ h), and q = -r ∘ t solves J'q = h in the same
# sense, so forward and reverse results are adjoints of each other. As mu -> 0
# it tends to the minimum-norm least-squares solution of the equilibrated
# system; mu = 1e-8 (S has 1-norm about 1).
kkt_regularised_solve <- function(k, B, transpose = FALSE) {
  mu <- 1e-8
  B <- as.matrix(B)
  nm <- k$n + k$m
  eq <- kkt_S(k)
  size <- nrow(eq$S)
  if (is.null(k$reg_lu)) {
    I <- Matrix::Diagonal(size)
    K <- rbind(cbind(mu * I, eq$S), cbind(Matrix::t(eq$S), -mu * I))
    K <- methods::as(methods::as(K, "CsparseMatrix"), "generalMatrix")
    k$reg_lu <- sparse_lu_factor(list(S = K, r = rep(1, 2 * size), c = rep(1, 2 * size)),
                                 max_factor_nnz = factor_budget(), rcond = FALSE)
    work_counts$factorisations <- work_counts$factorisations + 1
    k$reg_K <- K
  }
  F <- k$reg_lu
  if (F$status != "ok") return(NULL)
  Bp <- if (size > nm) rbind(B, matrix(0, size - nm, ncol(B))) else B
  zero <- matrix(0, size, ncol(B))
  rhs <- if (!transpose) rbind(eq$r * Bp, zero) else rbind(zero, -eq$c * Bp)
  out <- cpp_lu_solve(k$reg_K, numeric(), numeric(), F$L, F$U, F$p, F$q, numeric(), numeric(),
                      rhs, FALSE, 4L)$X
  X <- if (!transpose) eq$c * out[size + seq_len(size), , drop = FALSE]
       else -eq$r * out[seq_len(size), , drop = FALSE]
  X <- X[seq_len(nm), , drop = FALSE]
  attr(X, "residual") <- sqrt(colSums((Bp - kkt_product(k, rbind(X, matrix(0, size - nm,
                                                                          ncol(X))), transpose))^2))
  X
}

# J X (J'X with transpose), from the equilibrated form.
kkt_product <- function(k, X, transpose = FALSE) {
  eq <- kkt_S(k)
  if (!transpose) (as.matrix(eq$S %*% (X / eq$c))) / eq$r
  else (as.matrix(Matrix::crossprod(eq$S, X / eq$r))) / eq$c
}

#' @export
print.korvan_kkt <- function(x, ...) {
  problem <- edited_field(x, list(n = is_number1, m = is_number1, extra = is_number1))
  if (!is.null(problem)) return(print_edited(x, problem))
  cat("Linearised optimality system: ", x$n, " + ", x$m, " unknowns",
      if (isTRUE(x$extra > 0)) paste0(" (+ ", x$extra, " for low-rank cones)"), "\n", sep = "")
  invisible(x)
}
