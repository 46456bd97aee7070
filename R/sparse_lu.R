# Sparse LU factorisation by the Matrix package's sparse LU (CSparse: a
# fill-reducing column ordering with dense rows set aside, partial pivoting)
# of an equilibrated matrix S = diag(r) J diag(c) (rows, then columns, scaled
# to 1-norm 1): S[p, q] = L U. The sparse backend of the linearised system J
# (kkt.R) is made here and copied into J's compiled object, which then solves
# with J and J' for any number of right-hand sides with iterative refinement
# and estimates the condition of S (Hager and Higham), in compiled code
# (src/kkt/system.cpp). The condition of the equilibrated matrix, not of J as
# given, bounds the relative error of a solution: J's own condition mostly
# measures the scaling of the data.
#
# Why Matrix and not compiled code: on the systems korvan factors, CSparse's
# ordering kept the factor small where Eigen's supernodal SparseLU (tried in
# a compiled prototype, Eigen 3.3.9, COLAMD or AMD ordering) filled it: on an
# l1-regularised logistic regression with 3000 exponential cones (n + m =
# 15080) 0.09 s and 2.2e5 nonzeros in L and U here, 17 s and 1.6e7 nonzeros
# there; on a lasso with 6.2e5 nonzeros in J, 0.20 s and 6.3e5 here, 0.30 s and
# 1.4e6 there (bench/roads.R times this road).

# The sparse factor of the system behind `ptr` (info: cpp_kkt_info()), given
# to it unless J holds more than `max_factor_nnz` nonzeros or its factor
# would: the record of kkt_factor().
kkt_sparse_factor <- function(ptr, info, max_factor_nnz = Inf) {
  if (info$nnz > max_factor_nnz) {
    return(kkt_factor_record(info, "sparse", "too_large", estimate = info$nnz))
  }
  F <- sparse_lu_factor(cpp_kkt_matrix_of(ptr), max_factor_nnz = max_factor_nnz)
  if (F$status != "ok") {
    return(kkt_factor_record(info, "sparse", F$status, nnz_factor = F$nnz_factor,
                             estimate = F$estimate))
  }
  cpp_kkt_factor_sparse(ptr, F$L, F$U, F$p, F$q)
  kkt_factor_record(info, "sparse", nnz_factor = F$nnz_factor)
}

# Factors S unless it holds more than `max_factor_nnz` nonzeros or its factor
# would. Returns a list of class korvan_sparse_lu with `status` ("ok",
# "singular" or "too_large"), `n`, `nnz` (of S), `nnz_factor` (of L and U),
# `estimate` (the number of nonzeros that made it too large), and the factor.
# `eq` is the equilibrated matrix: list(S, r, c, norm1) with
# S = diag(r) J diag(c) (cpp_kkt_matrix_of()).
sparse_lu_factor <- function(eq, max_factor_nnz = Inf) {
  S <- eq$S
  out <- structure(list(status = "ok", n = nrow(S), nnz = length(S@x),
                        nnz_factor = NA_real_, estimate = NA_real_),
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
  out
}
