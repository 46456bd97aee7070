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
  # the kinks are the matrices with a zero eigenvalue: V + tau dV is singular
  # where tau = -1/mu, mu an eigenvalue of V^-1 dV
  kink_step = function(v, dv, size) {
    V <- psd_unpack(v, size); dV <- psd_unpack(dv, size)
    mu <- tryCatch(eigen(solve(V, dV), only.values = TRUE)$values, error = function(e) NULL)
    if (is.null(mu)) return(list(lower = 0, upper = 0, exact = TRUE))   # V singular
    mu <- Re(mu[abs(Im(mu)) <= 1e-12 * max(1, abs(mu)) & Re(mu) != 0])
    tau <- -1 / mu
    list(lower = max(-Inf, tau[tau < 0]), upper = min(Inf, tau[tau > 0]), exact = TRUE)
  },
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

# Packed lower triangle (columns, off-diagonals times sqrt(2)) <-> matrix, as
# the compiled code packs it (cone.cpp).
psd_unpack <- function(p, n) {
  X <- matrix(0, n, n)
  low <- lower.tri(X, diag = TRUE)
  X[low] <- p
  off <- lower.tri(X)
  X[off] <- X[off] / sqrt(2)
  X[upper.tri(X)] <- t(X)[upper.tri(X)]
  X
}

psd_pack <- function(X) {
  off <- lower.tri(X)
  X[off] <- X[off] * sqrt(2)
  X[lower.tri(X, diag = TRUE)]
}
