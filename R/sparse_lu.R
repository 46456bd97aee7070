# Sparse LU factorisation of the sparse road's matrix, by the Matrix package's
# sparse LU (CSparse: a fill-reducing column ordering with dense rows set
# aside, partial pivoting) of the equilibrated matrix S = diag(r) J diag(c)
# (rows, then columns, scaled to 1-norm 1): S[p, q] = L U. Solves with
# J and J' for any number of right-hand sides, one step of iterative
# refinement (kkt_solve()), and a 1-norm condition estimate of S (Hager and
# Higham), which tells a singular or nearly singular J (a solution that is
# not unique) from a good one. The condition of the equilibrated matrix, not
# of J as given, bounds the relative error of a solution: J's own condition
# mostly measures the scaling of the data.
#
# Why Matrix and not compiled code: on the systems korvan factors, CSparse's
# ordering kept the factor small where Eigen's supernodal SparseLU (tried in
# a compiled prototype, Eigen 3.3.9, COLAMD or AMD ordering) filled it: on an
# l1-regularised logistic regression with 3000 exponential cones (n + m =
# 15080) 0.09 s and 2.2e5 nonzeros in L and U here, 17 s and 1.6e7 nonzeros
# there; on a lasso with 6.2e5 nonzeros in J, 0.20 s and 6.3e5 here, 0.30 s and
# 1.4e6 there (bench/roads.R times this road).

# Factors J unless it holds more than `max_factor_nnz` nonzeros or its factor
# would. Returns a list of class korvan_sparse_lu with `status` ("ok",
# "singular" or "too_large"), `n`, `nnz` (of J), `nnz_factor` (of L and U),
# `estimate` (the number of nonzeros that made it too large), `rcond`.
sparse_lu_factor <- function(J, max_factor_nnz = Inf, rcond = TRUE) {
  out <- structure(list(status = "ok", n = nrow(J), nnz = length(J@x),
                        nnz_factor = NA_real_, estimate = NA_real_, rcond = NA_real_),
                   class = "korvan_sparse_lu")
  if (out$nnz > max_factor_nnz) {
    out$status <- "too_large"
    out$estimate <- out$nnz
    return(out)
  }
  # equilibration: rows, then columns, to 1-norm 1
  i <- J@i + 1L
  absJ <- J
  absJ@x <- abs(J@x)
  r <- 1 / pmax(Matrix::rowSums(absJ), .Machine$double.xmin)
  S <- J
  S@x <- J@x * r[i]
  c <- 1 / pmax(Matrix::colSums(abs(S)), .Machine$double.xmin)
  S@x <- S@x * rep.int(c, diff(J@p))
  F <- tryCatch(Matrix::lu(S, errSing = TRUE), error = function(e) e)
  S@factors <- list()
  if (inherits(F, "error")) {
    # CSparse fails on an exactly singular matrix (a zero pivot) and when it
    # runs out of memory
    out$status <- if (grepl("singular", conditionMessage(F))) "singular" else "too_large"
    return(out)
  }
  out$nnz_factor <- length(F@L@x) + length(F@U@x)
  if (out$nnz_factor > max_factor_nnz) {
    out$status <- "too_large"
    out$estimate <- out$nnz_factor
    return(out)
  }
  out$L <- F@L
  out$U <- F@U
  out$p <- F@p + 1L
  out$q <- F@q + 1L
  out$norm1 <- max(0, Matrix::colSums(abs(S)))
  out$r <- r
  out$c <- c
  out$transposed <- new.env(parent = emptyenv())   # L' and U', made on first use
  if (rcond) out$rcond <- lu_rcond(out)
  out
}

# J x = b is S (x / c) = r b; J'x = b is S'(x / r) = c b.
lu_solve_once <- function(F, B, transpose) {
  if (!transpose) F$c * lu_solve_scaled(F, F$r * B, FALSE)
  else F$r * lu_solve_scaled(F, F$c * B, TRUE)
}

# Solves with the factored S = P'LUQ' itself.
lu_solve_scaled <- function(F, B, transpose) {
  X <- B
  if (!transpose) {
    X[F$q, ] <- as.matrix(Matrix::solve(F$U, Matrix::solve(F$L, B[F$p, , drop = FALSE])))
  } else {
    tr <- lu_transposed(F)
    X[F$p, ] <- as.matrix(Matrix::solve(tr$L, Matrix::solve(tr$U, B[F$q, , drop = FALSE])))
  }
  X
}

lu_transposed <- function(F) {
  e <- F$transposed
  if (is.null(e$L)) {
    e$L <- Matrix::t(F$L)
    e$U <- Matrix::t(F$U)
  }
  e
}

# Reciprocal 1-norm condition estimate 1 / (||J||_1 est ||J^-1||_1), the
# estimate by Hager's method with Higham's refinements (as LAPACK's dlacon).
lu_rcond <- function(F) {
  n <- F$n
  if (n == 0L) return(1)
  norm1 <- F$norm1
  solve1 <- function(b, transpose) lu_solve_scaled(F, matrix(b), transpose)[, 1]
  x <- rep(1 / n, n)
  est <- 0
  j_last <- 0L
  for (it in 1:5) {
    y <- solve1(x, FALSE)
    if (!all(is.finite(y))) return(0)
    est_new <- sum(abs(y))
    if (it > 1L && est_new <= est) break
    est <- est_new
    z <- solve1(ifelse(y >= 0, 1, -1), TRUE)
    j <- which.max(abs(z))
    if (it > 1L && (j == j_last || max(abs(z)) <= sum(z * x))) break
    x <- replace(numeric(n), j, 1)
    j_last <- j
  }
  alt <- (-1)^(seq_len(n) + 1) * (1 + (seq_len(n) - 1) / max(n - 1, 1))
  est <- max(est, 2 * sum(abs(solve1(alt, FALSE))) / (3 * n))
  if (!is.finite(est) || est == 0 || norm1 == 0) return(0)
  1 / (norm1 * est)
}
