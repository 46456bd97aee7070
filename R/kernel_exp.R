# The exponential cone from R: projection and membership, one point or one
# point per column of a 3 x k matrix.

# Columns of x as points: a numeric vector of length 3 is one point, a numeric
# 3 x k matrix holds k points.
exp_cone_points <- function(x, arg = "x") {
  d <- dim(x)
  ok <- is.numeric(x) &&
    ((length(d) <= 1L && length(x) == 3L) || (length(d) == 2L && d[1] == 3L))
  if (!ok) {
    arg_error(arg, "must be a numeric vector of length 3 or a numeric matrix with 3 rows ",
              "(one point per column), not ", describe_value(x))
  }
  matrix(as.double(x), nrow = 3L)
}

#' Membership in the exponential cone and its dual
#'
#' `in_exp_cone()` tests whether a point (x, y, z) lies in the exponential
#' cone, the closure of \{(x, y, z): y > 0, y exp(x / y) <= z\};
#' `in_exp_dual_cone()` whether (u, v, w) lies in its dual, the closure of
#' \{(u, v, w): u < 0, -u exp(v / u) <= e w\}. Both allow an absolute
#' tolerance of 1e-6 on the cone's inequality and treat a coordinate within
#' 1e-6 of 0 as 0 on the boundary rays.
#'
#' @param x A numeric vector of length 3, or a numeric matrix with 3 rows
#'   holding one point per column.
#' @return `TRUE` or `FALSE` for a vector; a logical vector with one entry per
#'   column for a matrix.
#' @seealso [project_exp_cone()]
#' @examples
#' in_exp_cone(c(1, 1, exp(1)))     # on the surface
#' in_exp_cone(c(-1, 0, 1))         # on the boundary ray y = 0
#' in_exp_cone(c(1, 1, 1))          # outside
#' in_exp_dual_cone(c(-1, 0, 1))
#' in_exp_cone(cbind(c(0, 0, 0), c(1, 1, 1)))
#' @export
in_exp_cone <- function(x) {
  keep_rng_state()
  points <- exp_cone_points(x)
  vapply(seq_len(ncol(points)), function(k) cpp_in_exp(points[, k]), logical(1))
}

#' @rdname in_exp_cone
#' @export
in_exp_dual_cone <- function(x) {
  keep_rng_state()
  points <- exp_cone_points(x)
  vapply(seq_len(ncol(points)), function(k) cpp_in_exp_dual(points[, k]), logical(1))
}

#' Projection onto the exponential cone
#'
#' Euclidean projection of a point (r, s, t) onto the exponential cone, the
#' closure of \{(x, y, z): y > 0, y exp(x / y) <= z\}.
#'
#' Two methods:
#' * `"accurate"` (default): closed forms where they apply, otherwise a
#'   univariate root-finding problem on the cone's boundary with a bracket
#'   that is always valid, solved to full double precision on the point
#'   scaled to unit norm (the projection is positively homogeneous). The
#'   result satisfies the projection's optimality conditions to about 1e-15
#'   relative to the norm of the point, at every finite scale. NaN in gives
#'   NaN out.
#' * `"kernel"`: the compiled kernel that the derivative routines use:
#'   closed-form cases (points in the cone or in its polar, points with r < 0
#'   and s < 0), otherwise a bisection on a scalar dual variable with a Newton
#'   solve per trial, to fixed absolute tolerances of about 1e-8 (membership
#'   tests to 1e-6). Its error is about 1e-8 absolute for points of unit size,
#'   up to about 1e-5 relative in corners such as (0.1713, -2.2248, 2.0090),
#'   several percent at scale 1e-3, and points near 1e269 and beyond project
#'   to the origin.
#'
#' @param x A numeric vector of length 3, or a numeric matrix with 3 rows
#'   holding one point per column.
#' @param method `"accurate"` or `"kernel"`.
#' @return The projection, of the same shape as `x` (names and dimnames
#'   kept).
#' @seealso [in_exp_cone()], [project_cone()]
#' @examples
#' p <- project_exp_cone(c(1, 1, 1))
#' p
#' in_exp_cone(p)
#' project_exp_cone(c(-1, -1, -3))    # (-1, 0, 0)
#' project_exp_cone(cbind(c(1, -1, -1), c(2, 1, 3)))
#' project_exp_cone(c(1, 1, 1), method = "kernel") - p
#' @export
project_exp_cone <- function(x, method = c("accurate", "kernel")) {
  keep_rng_state()
  points <- exp_cone_points(x)
  method <- arg_choice(method, "method", c("accurate", "kernel"))
  result <- x
  storage.mode(result) <- "double"
  result[] <- if (method == "accurate") exp_project(points) else
    vapply(seq_len(ncol(points)), function(k) cpp_project_exp_cone(points[, k]), numeric(3))
  result
}
