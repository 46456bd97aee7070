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
  codes = "ep", label = "exponential", dual_code = "ed", kink_step = kink_step_estimate("ep"),
  block_len = function(size) 3 * size, cone_len = 3L,
  describe = function(size) sprintf("x %d", sum(size)),
  solver = list(clarabel = list(key = "ep"), ecos = list(key = "ep", rows = exp_swap),
                scs = list(key = "ep")))

kind_exp_dual <- cone_kind(
  codes = "ed", label = "dual exponential", dual_code = "ep",
  kink_step = kink_step_estimate("ed"),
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

exp_project_dual <- function(V) exp_project(V, dual = TRUE)

# The Jacobians, as a 9 x k matrix: matrix(J[, i], 3, 3) is the i-th.
exp_dproj <- function(V, dual = FALSE) {
  X <- exp_point_matrix(V, "V")
  k <- ncol(X)
  d <- cpp_cone_dprojection(as.numeric(X), exp_cones_of(X), arg_flag(dual, "dual"), FALSE, 16L)
  t <- Matrix::summary(d$delta)
  J <- matrix(0, 9L, k)
  J[cbind(((t$j - 1L) %% 3L) * 3L + (t$i - 1L) %% 3L + 1L, (t$i - 1L) %/% 3L + 1L)] <- t$x
  J[, !is.finite(colSums(X))] <- NaN
  J
}

exp_dist <- function(V, dual = FALSE) {
  X <- exp_point_matrix(V, "V")
  D <- X - matrix(exp_project(X, arg_flag(dual, "dual")), 3L)
  # the norm of each column without overflow
  a <- pmax(abs(D[1L, ]), abs(D[2L, ]), abs(D[3L, ]))
  out <- a * sqrt(colSums((D / rep(pmax(a, .Machine$double.xmin), each = 3L))^2))
  out[!is.finite(colSums(X))] <- NaN
  out
}

# The margin, relative to each point's norm: 0 on the kinks and at the
# origin, of order 1 far from them.
exp_nondiff_margin <- function(V, dual = FALSE) {
  X <- exp_point_matrix(V, "V")
  # scale-free: each point scaled by a power of 2 to largest entry about 1
  a <- pmax(abs(X[1L, ]), abs(X[2L, ]), abs(X[3L, ]))
  X <- X / rep(ifelse(is.finite(a) & a > 0, 2^floor(log2(a)), 1), each = 3L)
  mg <- cpp_cone_margins(as.numeric(X), exp_cones_of(X), arg_flag(dual, "dual"))
  out <- ifelse(mg$scale == 0, 0, mg$margin / mg$scale)
  out[!is.finite(colSums(X))] <- NaN
  out
}
