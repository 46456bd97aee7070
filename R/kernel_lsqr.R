# LSQR from R: a sparse least-squares problem, and the matrix-free derivative
# system with M (or its transpose).

#' Damped least squares by LSQR
#'
#' `lsqr_sparse()` minimises ||A x - b||^2 + damp^2 ||x||^2 for a sparse
#' matrix A with the LSQR method of Paige and Saunders. `lsqr_M()` does the
#' same with the derivative operator M = (Q - I) dpi + I of [M_dense()], or
#' with its transpose when `adjoint = TRUE`, applied matrix-free: M is never
#' formed. (Q, (u, v, w) and M are explained at [M_dense()]: for a solved cone
#' program they are the homogeneous embedding's matrix, the point
#' (x, y - s, 1) and the derivative of its residual map.)
#'
#' The solver stops when one of its tests holds; `istop` tells which (see
#' [print.korvan_lsqr()] for the reasons in words). Reaching `iter_lim` is not
#' an error.
#'
#' @section Long computations:
#' The solver runs in compiled code that checks for a user interrupt
#' (Ctrl-C or Esc) every few milliseconds and stops there. It performs at most
#' `iter_lim` iterations (`-1`: twice the number of columns), each one product
#' with the operator and at most one with its transpose, so bound its time
#' with `iter_lim`. On data with NaN or infinite values it usually runs to
#' `iter_lim`.
#'
#' @param A Numeric matrix: a base matrix or any Matrix object that converts
#'   to a general sparse `dgCMatrix` (symmetric and triangular ones are
#'   expanded).
#' @param b Numeric vector with one entry per row of `A`.
#' @param damp Damping coefficient (0 for plain least squares).
#' @param atol,btol Relative tolerances on the operator and on the
#'   right-hand side.
#' @param conlim Limit on the estimated condition number (0 or less: none).
#' @param iter_lim Iteration limit; `-1` stands for twice the number of
#'   columns.
#' @return A list of class `korvan_lsqr` with elements `solution` (the
#'   solution vector), `istop` (stop reason, 0 to 7), `itn` (iterations),
#'   `r1norm` (estimate of ||b - A x||), `r2norm` (of
#'   sqrt(||b - A x||^2 + damp^2 ||x||^2)), `anorm` and `acond` (estimates of
#'   the norm and condition number of the damped matrix), `arnorm` (of
#'   ||A' r - damp^2 x||) and `xnorm` (of ||x||).
#' @examples
#' A <- Matrix::sparseMatrix(i = c(1, 2, 3, 1), j = c(1, 2, 3, 3), x = c(2, 1, 4, 1))
#' fit <- lsqr_sparse(A, c(1, 2, 3))
#' fit
#' fit$solution
#' solve(as.matrix(A), c(1, 2, 3))
#' @export
lsqr_sparse <- function(A, b, damp = 0, atol = 1e-8, btol = 1e-8, conlim = 1e8,
                        iter_lim = -1L) {
  keep_rng_state()
  A <- arg_sparse_matrix(A, "A")
  b <- arg_vector(b, "b")
  settings <- lsqr_settings(damp, atol, btol, conlim, iter_lim)
  check_length(b, "b", nrow(A), paste0("A has ", nrow(A), " rows"))
  result <- cpp_lsqr_sparse(A, b, settings$damp, settings$atol, settings$btol,
                            settings$conlim, settings$iter_lim)
  structure(result, class = "korvan_lsqr")
}

#' @rdname lsqr_sparse
#' @param Q Numeric N x N problem matrix, sparse or dense (converted as `A`).
#' @param cones Cone description of v, as for [dprojection_dense()].
#' @param u,v Numeric vectors; `length(v)` is the total length of the cones
#'   and N = length(u) + length(v) + 1.
#' @param w A single number.
#' @param rhs Numeric vector of length N.
#' @param adjoint `TRUE` to solve with the transpose of M.
#' @examples
#' K <- list(list(name = "l", size = 2))
#' Q <- Matrix::Matrix(c(2, 1, 0, 1,  0, 3, 1, 0,  1, 0, 2, 1,  0, 1, 0, 4), 4, 4,
#'                     sparse = TRUE)
#' fit <- lsqr_M(Q, K, u = 1, v = c(1, -1), w = 1, rhs = c(1, 0, 0, 1))
#' fit$solution
#' solve(M_dense(as.matrix(Q), K, 1, c(1, -1), 1), c(1, 0, 0, 1))
#' @export
lsqr_M <- function(Q, cones, u, v, w, rhs, adjoint = FALSE, damp = 0, atol = 1e-8,
                   btol = 1e-8, conlim = 1e8, iter_lim = -1L) {
  keep_rng_state()
  Q <- arg_sparse_matrix(Q, "Q")
  K <- check_cones(cones)
  total <- cones_length(K)
  u <- arg_vector(u, "u")
  v <- arg_vector(v, "v")
  w <- arg_number(w, "w")
  rhs <- arg_vector(rhs, "rhs")
  adjoint <- arg_flag(adjoint, "adjoint")
  settings <- lsqr_settings(damp, atol, btol, conlim, iter_lim)
  n <- check_stacked_point(Q, u, v, total)
  check_length(rhs, "rhs", n, paste0("must have length ", n, " (length(u) + length(v) + 1)"))
  result <- cpp_lsqr_M(Q, cones_raw(K), u, v, w, rhs, adjoint, settings$damp, settings$atol,
                       settings$btol, settings$conlim, settings$iter_lim)
  structure(result, class = "korvan_lsqr")
}

# Why LSQR stopped: the codes of `istop` (the core's LsqrStop), named once and
# used by the print method, the derivative warnings and the tests.
lsqr_stop <- c(zero_solution = 0L, consistent = 1L, least_squares = 2L, conlim = 3L,
               consistent_eps = 4L, least_squares_eps = 5L, condition_eps = 6L,
               iteration_limit = 7L)

lsqr_stop_reasons <- c(
  zero_solution = "no iteration was needed or allowed: x = 0 solves the problem (b = 0 or A'b = 0), or iter_lim is below 1",
  consistent = "the residual is small: x solves A x = b within atol and btol",
  least_squares = "x is a least-squares solution within atol",
  conlim = "the condition estimate of A reached conlim",
  consistent_eps = "the residual is small: x solves A x = b to machine precision",
  least_squares_eps = "x is a least-squares solution to machine precision",
  condition_eps = "the condition estimate of A is too large for machine precision",
  iteration_limit = "the iteration limit iter_lim was reached"
)

# The name of a stop code (NA for a code outside the table).
lsqr_stop_name <- function(istop) names(lsqr_stop)[match(istop, lsqr_stop)]

#' Print an LSQR result
#'
#' States why the solver stopped, in words, with the iteration count and the
#' solver's norm estimates.
#'
#' @param x A `korvan_lsqr` result of [lsqr_sparse()] or [lsqr_M()].
#' @param ... Ignored.
#' @return `x`, invisibly.
#' @examples
#' A <- Matrix::Diagonal(3, c(1, 2, 4))
#' print(lsqr_sparse(A, c(1, 1, 1)))
#' @export
print.korvan_lsqr <- function(x, ...) {
  numbers <- c("istop", "itn", "r1norm", "r2norm", "arnorm", "xnorm", "anorm", "acond")
  problem <- edited_field(x, stats::setNames(rep(list(is_number1), length(numbers)), numbers))
  if (!is.null(problem)) return(print_edited(x, problem))
  reason <- lsqr_stop_reasons[lsqr_stop_name(x$istop)]
  if (is.na(reason)) reason <- "unknown stop reason"
  cat("LSQR", if (!is.null(x$solution)) paste0(" solution of length ", length(x$solution)),
      " after ", x$itn,
      if (identical(x$itn, 1L)) " iteration" else " iterations", "\n", sep = "")
  cat("Stopped (istop = ", x$istop, "): ", reason, "\n", sep = "")
  cat(sprintf("  ||r|| = %.4g, damped ||r|| = %.4g, ||A'r|| = %.4g, ||x|| = %.4g\n",
              x$r1norm, x$r2norm, x$arnorm, x$xnorm))
  cat(sprintf("  ||A|| ~ %.4g, cond(A) ~ %.4g\n", x$anorm, x$acond))
  invisible(x)
}
