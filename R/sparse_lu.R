# The sparse backend of the linearised system J (kkt.R): an LU of its
# equilibrated matrix S = diag(r) J diag(c) (rows, then columns, scaled to
# 1-norm 1), S[p, q] = L U, made in compiled code in J's own object
# (src/kkt/sparse_lu.cpp), which then solves with J and J' for any number of
# right-hand sides with iterative refinement and estimates the condition of
# S (Hager and Higham). The condition of the equilibrated matrix, not of J as
# given, bounds the relative error of a solution: J's own condition mostly
# measures the scaling of the data.
#
# The factorisation is left-looking (Gilbert and Peierls): each column of S,
# in a fill-reducing column order, is solved with the columns of L found so
# far (a sparse triangular solve whose pattern a depth-first search finds),
# then pivoted by rows (partial pivoting: the largest candidate). A column
# whose largest candidate is exactly zero means J is singular (the verdict
# kkt_singular() takes); a factor that would hold more than
# getOption("korvan.max_factor_nnz") entries is stopped as soon as it passes
# that budget. It polls for a user interrupt column by column.
#
# The column order, minimum degree on the pattern of S'S with its dense rows
# set aside (the order CSparse takes for an LU), depends on the pattern alone:
# it is made once per pattern and kept behind an external pointer in the
# `orderings` environment of the systems that share it (lu_orderings(),
# kkt.R), and a factorisation takes it when its matrix has exactly the
# pattern it was made for (compared in compiled code), so that refinement's
# successive systems, the derivative's system at the solution and the solves
# of one program object analyse their pattern once (work_counts$orderings
# counts the orders made).
#
# Why not Eigen's supernodal SparseLU (tried in a compiled prototype, Eigen
# 3.3.9, COLAMD or AMD ordering): it filled the factor on korvan's systems,
# an l1-regularised logistic regression with 3000 exponential cones (n + m =
# 15080) taking 17 s and 1.6e7 nonzeros in L and U where this LU takes 12 ms
# (4 ms with its column order reused) and 2.3e5, as many as Matrix's
# (CSparse) LU; bench/lu.R compares the two on korvan's families (bench/
# RESULTS.md).

# The sparse factor of the system behind `ptr` (info: cpp_kkt_info()), made
# in J's object unless J holds more than `max_factor_nnz` nonzeros or its
# factor would, with the column order kept in `orderings` (lu_orderings())
# when it fits J's pattern: the record of kkt_factor().
kkt_sparse_factor <- function(ptr, info, max_factor_nnz = Inf, orderings = NULL) {
  if (info$nnz > max_factor_nnz) {
    return(kkt_factor_record(info, "sparse", "too_large", estimate = info$nnz))
  }
  F <- cpp_kkt_factor_sparse(ptr, max_factor_nnz, orderings$sparse)
  keep_ordering(orderings, "sparse", F)
  if (F$status != "ok") {
    return(kkt_factor_record(info, "sparse", F$status,
                             estimate = if (F$status == "too_large") F$entries else NA_real_))
  }
  kkt_factor_record(info, "sparse", nnz_factor = F$entries)
}

# Counts a column order made by a compiled factorisation `F` and keeps the
# one it used in slot `slot` of `orderings` (NULL: none kept).
keep_ordering <- function(orderings, slot, F) {
  if (!isTRUE(F$reused)) work_counts$orderings <- work_counts$orderings + 1
  if (!is.null(orderings)) assign(slot, F$ordering, envir = orderings)
  invisible(F)
}
