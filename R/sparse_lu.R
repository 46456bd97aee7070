# Sparse LU factorisation of the sparse road's matrix, by the Matrix package's
# sparse LU (CSparse: a fill-reducing column ordering with dense rows set
# aside, partial pivoting) of the equilibrated matrix S = diag(r) J diag(c)
# (rows, then columns, scaled to 1-norm 1): S[p, q] = L U. Solves with
# J and J' for any number of right-hand sides, with iterative refinement
# (kkt_solve(); the solves are compiled, src/kkt/lu.cpp), and a 1-norm
# condition estimate of S (Hager and Higham), which tells a singular or nearly singular J (a solution that is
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
# `eq` is the equilibrated matrix: list(S, r, c, norm1) with
# S = diag(r) J diag(c) (cpp_kkt_matrix()).
sparse_lu_factor <- function(eq, max_factor_nnz = Inf, rcond = TRUE) {
  S <- eq$S
  out <- structure(list(status = "ok", n = nrow(S), nnz = length(S@x),
                        nnz_factor = NA_real_, estimate = NA_real_, rcond = NA_real_),
                   class = "korvan_sparse_lu")
  if (out$nnz > max_factor_nnz) {
    out$status <- "too_large"
    out$estimate <- out$nnz
    return(out)
  }
  F <- tryCatch(Matrix::lu(S, errSing = TRUE), error = function(e) e)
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
  # the permutations zero-based, as Matrix gives them
  out$L <- F@L
  out$U <- F@U
  out$p <- F@p
  out$q <- F@q
  out$norm1 <- eq$norm1
  out$r <- eq$r
  out$c <- eq$c
  if (rcond) out$rcond <- lu_rcond(out)
  out
}

# Solves with the factored S = P'LUQ' itself.
lu_solve_scaled <- function(F, B, transpose) {
  cpp_lu_solve(empty_dgc(), numeric(), numeric(), F$L, F$U, F$p, F$q, numeric(), numeric(),
               as.matrix(B), transpose, 0L)$X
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
