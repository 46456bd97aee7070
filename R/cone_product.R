# Cone mathematics over a product cone, for the R layer: the projection onto
# the cone or its dual, the margins of each cone from the points where that
# projection is not differentiable, and distances (the derivative D of the
# projection onto the dual cone, J's cone part, is in kkt.R). All of it is compiled: each kind's C++ file (src/cones/) holds its
# mathematics, and the walks over a cone list read the table of kinds; the
# routines below reach them.
#
# D is the derivative of the projection onto the dual cone K* (derivative.md):
# the zero cone's dual is the whole space (D = I), the orthant, second-order
# and PSD cones are self-dual, and for the exponential and power cones
# D Π_K*(v) = I − D Π_K(−v).

# The projection of v onto the product cone (dual = FALSE) or onto its dual.
cone_project <- function(v, raw, dual = FALSE) cpp_cone_project(v, raw, dual)

# The margin of each cone of v (as the argument of the projection onto K*)
# from its kinks: a data frame with the rows (start, len) of the cone, the
# margin in the units of v and the scale it is judged against.
cone_margins <- function(v, raw) {
  mg <- cpp_cone_margins(v, raw, TRUE)
  plain_data_frame(list(start = mg$start, len = mg$len, margin = mg$margin, scale = mg$scale))
}

# ‖x‖ without overflow or underflow (0 for an empty x).
safe_norm <- function(x) {
  if (length(x) == 0L) return(0)
  a <- max(abs(x))
  if (!is.finite(a) || a == 0) return(a)
  a * sqrt(sum((x / a)^2))
}

# Distance of v to the product cone (or its dual): ‖v − Π(v)‖.
cone_distance <- function(v, raw, dual = FALSE) safe_norm(v - cone_project(v, raw, dual))

#' Project onto a product cone or its dual
#'
#' Euclidean projection of `x` onto the product cone K described by `cones`
#' (or onto its dual K* when `dual = TRUE`). The dual of the zero cone is the
#' whole space; the orthant, second-order and PSD cones are self-dual; the
#' exponential and dual exponential cones are each other's duals; the dual of
#' a power cone is described in [cones()].
#'
#' The projection is accurate to rounding at every finite scale: second-order
#' and PSD blocks are scaled before they are projected (the projection onto a
#' cone is positively homogeneous), exponential blocks use the accurate
#' projection of [project_exp_cone()], and power cones are projected to a few
#' eps·||x|| for every parameter in (0, 1).
#'
#' @param x Numeric vector of length `cone_dim(cones)`.
#' @param cones A cone description (see [cones()]).
#' @param dual Project onto K* instead of K.
#' @return The projection, a numeric vector.
#' @examples
#' K <- cones(z = 1, l = 2, q = 3)
#' project_cone(c(5, -1, 2, 1, 3, 0), K)
#' project_cone(c(5, -1, 2, 1, 3, 0), K, dual = TRUE)
#' @export
project_cone <- function(x, cones, dual = FALSE) {
  keep_rng_state()
  K <- as_cones(cones)
  x <- arg_vector(x, "x", cones_length(K), paste0("must have length ", cones_length(K),
                                                   " (the dimension of the cone)"), finite = TRUE)
  cone_project(x, cones_raw(K), arg_flag(dual, "dual"))
}

#' Test membership in a product cone or its dual
#'
#' `TRUE` when `x` lies within distance `tol` of the product cone (or of its
#' dual cone) in every block: the distance of a block is the norm of the
#' block minus its projection (see [project_cone()]).
#'
#' @inheritParams project_cone
#' @param tol Absolute tolerance on the distance of each block, a single
#'   non-negative number.
#' @return A logical scalar.
#' @examples
#' in_cone(c(0, 1, 2, 1, 1), cones(z = 1, l = 1, q = 3))
#' @export
in_cone <- function(x, cones, dual = FALSE, tol = 1e-8) {
  keep_rng_state()
  K <- as_cones(cones)
  x <- arg_vector(x, "x", cones_length(K), paste0("must have length ", cones_length(K),
                                                   " (the dimension of the cone)"), finite = TRUE)
  dual <- arg_flag(dual, "dual")
  tol <- arg_number(tol, "tol", lower = 0)
  lay <- cone_layout(K)
  d <- x - cone_project(x, cones_raw(K), dual)
  for (r in seq_len(nrow(lay))) {
    db <- d[block_index(lay, r)]
    # per cone: orthant and zero entries are cones of their own, exponential
    # cones 3-blocks, second-order and PSD blocks whole
    per <- cone_kind_of(lay$name[r])$cone_len
    per <- if (is.null(per)) safe_norm(db) else sqrt(colSums(matrix(db, per)^2))
    # (NaN where the projection exceeds the largest double: such a point is
    # outside the cone)
    if (!isTRUE(all(per <= tol))) return(FALSE)
  }
  TRUE
}
