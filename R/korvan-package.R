#' korvan: derivatives of the solution of convex cone programs
#'
#' Compiled kernels for differentiating the solution of a convex cone program
#' with respect to its data, and the R functions over them:
#'
#' * the exponential cone: [project_exp_cone()], [in_exp_cone()],
#'   [in_exp_dual_cone()];
#' * dense derivatives: [dprojection_dense()] (derivative of the projection
#'   onto a product cone), [M_dense()] (the derivative matrix of the residual
#'   map), [solve_derivative_dense()] and [solve_adjoint_derivative_dense()]
#'   (direct least-squares solves);
#' * matrix-free solves by LSQR: [lsqr_M()] with the derivative operator and
#'   [lsqr_sparse()] with a sparse matrix.
#'
#' A product cone is described by a list of blocks, each a list with a
#' `name` (a cone code) and a `size`:
#' `list(list(name = "l", size = 3), list(name = "q", size = c(3, 4)))`.
#' Codes: `"z"` or `"f"` (zero cone), `"l"` (nonnegative orthant), `"q"`
#' (second-order cones, one per size), `"s"` (positive semidefinite cones of
#' the given orders, packed lower triangles with off-diagonal entries times
#' `sqrt(2)`), `"ep"` and `"ed"` (that many 3-dimensional exponential or dual
#' exponential cones).
#'
#' @keywords internal
#' @useDynLib korvan, .registration = TRUE
#' @importFrom Rcpp sourceCpp
#' @importFrom methods as is
#' @importClassesFrom Matrix dgCMatrix
"_PACKAGE"
