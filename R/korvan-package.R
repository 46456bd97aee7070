#' korvan: derivatives of the solution of convex cone programs
#'
#' korvan tells you how the solution of a convex optimisation problem moves
#' when its data move. The workflow:
#'
#' 1. describe the cone K with [cones()];
#' 2. solve \eqn{\min \frac12 x^T P x + c^T x} s.t. \eqn{A x + s = b,\ s \in K}
#'    with [solve_cone_program()] (clarabel, ECOS or SCS; see
#'    [korvan_solvers]), or wrap a solution found elsewhere with
#'    [cone_solution()]; [solution_quality()] says how accurate it is;
#' 3. differentiate: [derivative()] (forward mode: how x, y, s move for a
#'    change of A, b, c, P), [adjoint_derivative()] (reverse mode: the
#'    gradient of a loss of the solution with respect to the data) and
#'    [jacobian()] (a whole Jacobian with respect to b or c).
#'
#' A derivative that may be wrong comes with a warning of class
#' `korvan_warning` that gives the figure and the remedy (see
#' [derivative()]).
#'
#' Under these functions are the compiled kernels, available on their own:
#'
#' * the exponential cone: [project_exp_cone()], [in_exp_cone()],
#'   [in_exp_dual_cone()]; product cones: [project_cone()], [in_cone()];
#' * dense derivatives: [dprojection_dense()] (derivative of the projection
#'   onto a product cone), [M_dense()] (the derivative matrix M of the
#'   residual map), [solve_derivative_dense()] and
#'   [solve_adjoint_derivative_dense()] (direct least-squares solves);
#' * matrix-free solves by LSQR: [lsqr_M()] with the derivative operator and
#'   [lsqr_sparse()] with a sparse matrix.
#'
#' The kernels work on the homogeneous embedding of the program: the
#' skew-symmetric matrix Q = \[0, A', c; -A, 0, b; -c', -b', 0\] of order
#' N = n + m + 1 and the point (u, v, w) = (x, y - s, 1), at which the
#' derivative of the residual map is M = (Q - I) dpi + I, with dpi the
#' derivative of (u, v, w) -> (u, projection of v onto the dual cone, w).
#'
#' A product cone is described by a list of blocks, each a list with a
#' `name` (a cone code) and a `size`:
#' `list(list(name = "l", size = 3), list(name = "q", size = c(3, 4)))`.
#' Codes: `"z"` or `"f"` (zero cone), `"l"` (nonnegative orthant), `"q"`
#' (second-order cones, one per size), `"s"` (positive semidefinite cones of
#' the given orders, packed lower triangles with off-diagonal entries times
#' `sqrt(2)`), `"ep"` and `"ed"` (that many 3-dimensional exponential or dual
#' exponential cones). See [cones()].
#'
#' @keywords internal
#' @useDynLib korvan, .registration = TRUE
#' @importFrom Rcpp sourceCpp
#' @importFrom methods as is
#' @importClassesFrom Matrix dgCMatrix
"_PACKAGE"
