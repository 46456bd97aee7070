# Dense derivatives: the projection derivative, the matrix M of the residual
# map and the direct least-squares solves with M and its transpose.

#' Dense derivative of the projection onto a product cone
#'
#' The Jacobian at `x` of the Euclidean projection onto the product cone K
#' described by `cones`, or onto its dual cone K* when `dual = TRUE`. It is
#' block diagonal, one block per cone, and every entry outside the diagonal
#' blocks is exactly 0.
#'
#' Exponential-cone blocks come from the compiled projection (accurate to
#' about 1e-8 absolute; see [project_exp_cone()]). A point that projects onto
#' the ray y = 0 of the exponential cone, \{(x, 0, z): x <= 0, z >= 0\} (for
#' example r > 0, s < 0 and a small t > 0, projecting to (0, 0, t)), gets the
#' Jacobian of the projection moving along that ray, diag(\[r < 0\], 0,
#' \[z > 0\]) with z the third coordinate of the projection, a one-sided
#' derivative: the general formula, evaluated there,
#' gives a matrix far from the true one (off-diagonal entries of 0.3 at
#' (0.0609, -1.41, 0.0949), where finite differences give diag(0, 0, 1)).
#'
#' @param x Numeric vector whose length is the total length of the cones.
#' @param cones A list of cone blocks, each `list(name = code, size = sizes)`
#'   with code `"z"`/`"f"` (zero cone), `"l"` (nonnegative orthant), `"q"`
#'   (second-order cones), `"s"` (semidefinite cones, packed), `"ep"` or
#'   `"ed"` (numbers of exponential or dual exponential cones); see
#'   [korvan-package]. A classed list of the same form is accepted too.
#' @param dual `TRUE` for the projection onto the dual cone.
#' @return A square base matrix of order `length(x)`.
#' @examples
#' K <- list(list(name = "l", size = 3))
#' dprojection_dense(c(1, -2, 3), K)
#' K2 <- list(list(name = "z", size = 1), list(name = "q", size = 3))
#' dprojection_dense(c(5, 1, 2, 0.5), K2, dual = TRUE)
#' @export
dprojection_dense <- function(x, cones, dual = FALSE) {
  keep_rng_state()
  x <- arg_vector(x, "x")
  K <- check_cones(cones)
  dual <- arg_flag(dual, "dual")
  check_length(x, "x", cones_length(K), paste0("the cones have total length ", cones_length(K)))
  cpp_dprojection_dense(x, cones_raw(K), dual)
}

#' Dense derivative matrix M of the residual map
#'
#' Forms M = (Q - I) dpi + I, where dpi is the block-diagonal derivative at
#' (u, v, w) of the map (u, v, w) -> (u, projection of v onto the dual cone,
#' max(w, 0)): the identity on u, [dprojection_dense()] of v with
#' `dual = TRUE`, and 1 (w >= 0) or 0 (w < 0) for w. Its order is
#' N = length(u) + length(v) + 1.
#'
#' For the cone program \eqn{\min c^T x} s.t. \eqn{A x + s = b,\ s \in K},
#' Q is the skew-symmetric matrix \[0, A', c; -A, 0, b; -c', -b', 0\] of the
#' homogeneous embedding and (u, v, w) = (x, y - s, 1) at a solution; M is
#' then the derivative of the embedding's residual map, and the solutions of
#' M dz = -g give the derivative of the solution ([derivative()] does all of
#' this for you).
#'
#' @param Q Numeric N x N matrix, base or from the Matrix package.
#' @param cones Cone description of v, as for [dprojection_dense()].
#' @param u Numeric vector.
#' @param v Numeric vector whose length is the total length of the cones.
#' @param w A single number.
#' @return An N x N base matrix.
#' @examples
#' K <- list(list(name = "l", size = 2))
#' Q <- matrix(c(2, 1, 0, 1,  0, 3, 1, 0,  1, 0, 2, 1,  0, 1, 0, 4), 4, 4)
#' M_dense(Q, K, u = 1, v = c(1, -1), w = 1)
#' @export
M_dense <- function(Q, cones, u, v, w) {
  keep_rng_state()
  Q <- arg_dense_matrix(Q, "Q")
  K <- check_cones(cones)
  u <- arg_vector(u, "u")
  v <- arg_vector(v, "v")
  w <- arg_number(w, "w")
  check_stacked_point(Q, u, v, cones_length(K))
  cpp_M_dense(Q, cones_raw(K), u, v, w)
}

#' Dense least-squares solves with M and its transpose
#'
#' `solve_derivative_dense()` returns the least-squares solution x of
#' M x = rhs from the normal equations (MT M) x = MT rhs;
#' `solve_adjoint_derivative_dense()` the least-squares solution of
#' MT x = dz from (M MT) x = M dz. Both factor the normal matrix by LDLT
#' without any regularisation; a singular normal matrix gives a solution
#' without an error. `MT` is used as given, so it must hold the transpose of
#' `M` for these to be the least-squares solutions.
#'
#' @section Long computations:
#' The solves run in compiled code that checks for a user interrupt (Ctrl-C
#' or Esc) while it forms the normal matrix and after its factorisation (one
#' call into Eigen's LDLT, which runs to its end). They form and factor a square
#' matrix of order c (or r), which takes O(c^2) memory and O(c^3) time with no
#' iteration limit: bound them by the problem size. A request whose matrices
#' exceed the machine's memory is refused with an error.
#'
#' @param M Numeric r x c matrix, base or from the Matrix package.
#' @param rhs Numeric vector of length r.
#' @param dz Numeric vector of length c.
#' @param MT Numeric c x r matrix, the transpose of `M`.
#' @return A numeric vector of length c (`solve_derivative_dense()`) or r
#'   (`solve_adjoint_derivative_dense()`).
#' @examples
#' M <- matrix(c(2, 1, 0, 1, 3, 1), 3, 2)
#' solve_derivative_dense(M, c(1, 2, 3))
#' qr.solve(M, c(1, 2, 3))
#' A <- matrix(c(4, 1, 2, 3), 2, 2)
#' solve_adjoint_derivative_dense(A, c(1, 1))
#' solve(t(A), c(1, 1))
#' @export
solve_derivative_dense <- function(M, rhs, MT = t(M)) {
  keep_rng_state()
  M <- arg_dense_matrix(M, "M")
  rhs <- arg_vector(rhs, "rhs")
  MT <- arg_dense_matrix(MT, "MT")
  check_transpose_shape(M, MT)
  check_length(rhs, "rhs", nrow(M), paste0("M has ", nrow(M), " rows"))
  cpp_solve_derivative_dense(M, MT, rhs)
}

#' @rdname solve_derivative_dense
#' @export
solve_adjoint_derivative_dense <- function(M, dz, MT = t(M)) {
  keep_rng_state()
  M <- arg_dense_matrix(M, "M")
  dz <- arg_vector(dz, "dz")
  MT <- arg_dense_matrix(MT, "MT")
  check_transpose_shape(M, MT)
  check_length(dz, "dz", ncol(M), paste0("M has ", ncol(M), " columns"))
  cpp_solve_adjoint_derivative_dense(M, MT, dz)
}

check_transpose_shape <- function(M, MT) {
  if (nrow(MT) != ncol(M) || ncol(MT) != nrow(M)) {
    arg_error("MT", "is ", nrow(MT), " x ", ncol(MT), ", but as the transpose of the ",
              nrow(M), " x ", ncol(M), " matrix M it must be ", ncol(M), " x ", nrow(M))
  }
}
