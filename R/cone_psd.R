#' @include cones.R
NULL

# The cone of positive semidefinite matrices, self-dual; one cone per size, of
# that matrix order n, stored as the lower triangle by columns with the
# off-diagonal entries times sqrt(2) (length n(n + 1)/2).
# C++ twin: src/cones/psd.cpp.
kind_psd <- cone_kind(
  codes = "s", label = "semidefinite", one_per_size = TRUE, dense_block = TRUE,
  block_len = function(size) size * (size + 1) / 2,
  check_size = function(size) {
    if (any(size == 0)) return("a semidefinite cone needs order >= 1, got 0")
    if (any(size > 46340)) {
      paste0("order ", max(size), " is too large; the largest supported order is 46340")
    }
  },
  describe = function(size) sprintf("order %s", paste(size, collapse = ", ")),
  # Clarabel packs the upper triangle by columns (the same scaling); the
  # others the lower one
  solver = list(clarabel = list(key = "s", rows = function(n) {
                  perm_map(upper_in_lower(n)) }),
                scs = list(key = "s")))

# Upper triangle by columns of an order-n matrix, as positions in the lower
# triangle by columns.
upper_in_lower <- function(n) {
  pos <- matrix(0L, n, n)
  pos[lower.tri(pos, diag = TRUE)] <- seq_len(n * (n + 1L) / 2L)
  t(pos)[upper.tri(pos, diag = TRUE)]
}

# A symmetric matrix as its packed lower triangle (columns, off-diagonals
# times sqrt(2)), as the compiled code packs it (cone.cpp).
psd_pack <- function(X) {
  off <- lower.tri(X)
  X[off] <- X[off] * sqrt(2)
  X[lower.tri(X, diag = TRUE)]
}
