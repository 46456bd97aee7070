#' @include cones.R
NULL

# The exponential cone K = closure{(x, y, z): y > 0, y exp(x/y) <= z} ("ep")
# and its dual K* = closure{(u, v, w): u < 0, -u exp(v/u) <= e w} ("ed"): a
# size is a number of 3-dimensional cones, end to end.
# C++ twin: src/cones/exp.cpp (the kernels' projection and derivative, and
# the accurate projection, Jacobian and margin that the rest of korvan uses).
#
# Solvers: ECOS writes the cone as z exp(x/z) <= y, so (x, y, z) -> (x, z, y);
# Clarabel and ECOS take no dual cone, and (u, v, w) -> (u - v, -u, w) maps K*
# onto K linearly (then ECOS's swap).
exp_swap <- matrix(c(1, 0, 0, 0, 0, 1, 0, 1, 0), 3L)
ed_as_ep <- rbind(c(1, -1, 0), c(-1, 0, 0), c(0, 0, 1))

kind_exp <- cone_kind(
  codes = "ep", label = "exponential", dual_code = "ed",
  block_len = function(size) 3 * size, cone_len = 3L,
  describe = function(size) sprintf("x %d", sum(size)),
  solver = list(clarabel = list(key = "ep"), ecos = list(key = "ep", rows = exp_swap),
                scs = list(key = "ep")))

kind_exp_dual <- cone_kind(
  codes = "ed", label = "dual exponential", dual_code = "ep",
  block_len = function(size) 3 * size, cone_len = 3L,
  describe = function(size) sprintf("x %d", sum(size)),
  solver = list(clarabel = list(key = "ep", rows = ed_as_ep),
                ecos = list(key = "ep", rows = exp_swap %*% ed_as_ep),
                scs = list(key = "ed")))

# The accurate projection onto the exponential cone and its dual, its
# Jacobian, the distance and the margin from its kinks, for the columns of a
# 3 x k matrix (or a vector of length 3k read as matrix(V, 3)): the compiled
# functions of src/cones/exp.cpp, which document the mathematics and their
# accuracy (a few eps·‖v‖ at every finite scale). A column with a NaN gives
# NaN; one with an infinite entry is projected in the limit along the
# direction of its infinite entries (Inf times that projection, NaN where it
# is 0), and its Jacobian, distance and margin are NaN.

exp_point_matrix <- function(V, arg = "V") {
  if (is.numeric(V) && is.null(dim(V)) && length(V) %% 3L == 0L) V <- matrix(V, nrow = 3L)
  exp_cone_points(V, arg)
}

# Result X (3 x k) in the shape of the argument V, names and dimnames kept.
exp_point_shape <- function(X, V) {
  out <- V
  storage.mode(out) <- "double"
  out[] <- X
  out
}

exp_cones_of <- function(X) list(list(name = "ep", size = ncol(X)))

exp_project <- function(V, dual = FALSE) {
  X <- exp_point_matrix(V, "V")
  exp_point_shape(cpp_cone_project(as.numeric(X), exp_cones_of(X), dual), V)
}
