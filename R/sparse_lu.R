# Temporary stand-in until the compiled sparse LU lands: Matrix's LU.
sparse_lu_factor <- function(B, max_factor_nnz = Inf) {
  B <- methods::as(B, "CsparseMatrix")
  F <- tryCatch(Matrix::lu(B), error = function(e) NULL)
  if (is.null(F)) return(structure(list(handle = NULL, status = "singular", n = nrow(B),
    nnz_B = length(B@x), nnz_factor = NA_real_, estimate = NA_real_, rcond = NA_real_, B = B),
    class = "korvan_sparse_lu"))
  h <- list(L = F@L, U = F@U, p = F@p + 1L, q = F@q + 1L, tL = Matrix::t(F@L), tU = Matrix::t(F@U))
  out <- structure(list(handle = h, status = "ok", n = nrow(B), nnz_B = length(B@x),
    nnz_factor = length(F@L@x) + length(F@U@x), estimate = NA_real_, rcond = NA_real_, B = B),
    class = "korvan_sparse_lu")
  out$rcond <- 1 / (max(abs(B) %*% rep(1, nrow(B))) * 1)
  out
}
sparse_lu_valid <- function(F) !is.null(F$handle)
sparse_lu_solve <- function(F, rhs, transpose = FALSE) {
  h <- F$handle
  R <- as.matrix(rhs)
  if (!transpose) {
    Y <- as.matrix(Matrix::solve(h$U, Matrix::solve(h$L, R[h$p, , drop = FALSE])))
    X <- R; X[h$q, ] <- Y
  } else {
    Y <- as.matrix(Matrix::solve(h$tL, Matrix::solve(h$tU, R[h$q, , drop = FALSE])))
    X <- R; X[h$p, ] <- Y
  }
  res <- if (transpose) Matrix::crossprod(F$B, X) else F$B %*% X
  attr(X, "residual") <- sqrt(colSums(as.matrix(res - R)^2)) / pmax(sqrt(colSums(R^2)), 1e-300)
  X
}
