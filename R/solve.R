# Solving a cone program with a real solver (through the adapters of
# solvers.R) and polishing its solution.
#
#   minimise c'x  subject to  A x + s = b,  s in K;   dual: A'y + c = 0, y in K*.

#' Solve a cone program with a real solver
#'
#' Solves
#' \deqn{\min_x c^T x \quad \mathrm{s.t.} \quad A x + s = b,\ s \in K}
#' and its dual \eqn{\min_y b^T y} s.t. \eqn{A^T y + c = 0,\ y \in K^*} with one
#' of the solvers installed (CRAN packages `clarabel`, `ECOSolveR`, `scs`),
#' mapping each solver's conventions (equality rows, cone order,
#' exponential-cone coordinate order, PSD packing, dual signs) to the ones of
#' [cones()]. The result keeps what [derivative()] and
#' [adjoint_derivative()] need.
#'
#' `solver = "auto"` picks the first installed solver, in the order clarabel,
#' ECOS, SCS, that supports every cone of the problem: interior-point solvers
#' give accurate solutions, hence accurate derivatives. ECOS does not support
#' PSD cones. Dual exponential cones are passed to ECOS and Clarabel as
#' exponential cones through the linear map (u, v, w) -> (u - v, -u, w).
#'
#' Default tolerances are tighter than the solvers' own (derivatives need
#' accurate solutions); with an explicit `solver`, `...` overrides them and
#' passes other settings: arguments of `clarabel::clarabel_control()`,
#' `ECOSolveR::ecos.control()` or `scs::scs_control()`. Names and values are
#' checked; [korvan_solvers] lists them, the tolerances and how each
#' solver's status maps to korvan's.
#'
#' With `refine = TRUE` (default) an optimal solution is polished by at most
#' three Newton steps on the normalised residual of the homogeneous embedding,
#' each solved by LSQR (at most 2000 iterations) with the same derivative
#' operator that [derivative()] uses; a step is kept only if it lowers the
#' residual. Interior-point solvers
#' stop on the central path, where the dual variable of a curved cone
#' (second-order, exponential) can be much less accurate than the primal one;
#' refinement restores it, and with it the accuracy of the derivatives. The
#' residual before and after is in `info$refine`.
#'
#' A solution whose status is not `"optimal"` (infeasible, unbounded, solver
#' failure) gives a warning here and cannot be differentiated.
#'
#' @param A Constraint matrix, m x n: anything `Matrix` can coerce to a
#'   sparse matrix (base matrix, `Matrix` classes).
#' @param b Numeric vector of length m.
#' @param c Numeric vector of length n.
#' @param cones The cone K: a [cones()] description or a list of blocks; its
#'   dimension must be m.
#' @param solver `"auto"`, `"clarabel"`, `"ecos"` or `"scs"`.
#' @param refine Polish the solver's solution by Newton steps on the
#'   residual of the program's optimality conditions (see Details).
#' @param ... Solver settings, by name, with an explicit `solver` only (see
#'   Details).
#' @return An object of class `korvan_solution`: a list with `x`, `y`, `s`,
#'   `status` (`"optimal"`, `"optimal_inaccurate"`, `"infeasible"`,
#'   `"unbounded"` or `"failed"`), `solver`, `timing` (seconds spent in the
#'   solver), `info` (the solver's own status text, iteration count, captured
#'   console output and error message), and the problem data `A` (a
#'   `dgCMatrix`), `b`, `c`, `cones`.
#' @examples
#' # minimise -x1 - x2 subject to x1 + 2 x2 <= 4, 3 x1 + x2 <= 6, x >= 0
#' A <- rbind(c(1, 2), c(3, 1), -diag(2))
#' sol <- solve_cone_program(A, b = c(4, 6, 0, 0), c = c(-1, -1),
#'                           cones = cones(l = 4))
#' sol
#' sol$x
#' @export
solve_cone_program <- function(A, b, c, cones, solver = "auto", refine = TRUE,
                               ...) {
  A <- as_dgc(A)
  K <- as_cones(cones)
  m <- nrow(A); n <- ncol(A)
  check_numeric(b, "b", m, "the number of rows of `A`")
  check_numeric(c, "c", n, "the number of columns of `A`")
  if (any(!is.finite(A@x))) stop("`A` contains non-finite entries", call. = FALSE)
  if (cone_dim(K) != m)
    stop("the dimension of `cones` (", cone_dim(K), ") must equal the number ",
         "of rows of `A` (", m, ")", call. = FALSE)
  b <- as.numeric(b); c <- as.numeric(c)
  opts <- list(...)
  explicit <- !identical(solver, "auto")
  solver <- choose_solver(solver, K, quadratic = FALSE, opts = opts)
  settings <- solver_settings(solver, opts = opts, explicit = explicit)
  res <- run_solver(solver, A, b, c, K, NULL, settings)
  ref <- NULL
  if (isTRUE(refine) && res$status %in% c("optimal", "optimal_inaccurate")) {
    ref <- tryCatch(refine_solution(A, b, c, K, res$x, res$y, res$s),
                    error = function(e) NULL)
    if (!is.null(ref)) {
      res$x <- ref$x; res$y <- ref$y; res$s <- ref$s
      ref <- ref[c("residual_before", "residual_after", "steps")]
    }
  }
  sol <- list(x = res$x, y = res$y, s = res$s, status = res$status,
              solver = solver, timing = res$timing,
              info = list(status = res$raw_status, iterations = res$iterations,
                          refine = ref, output = res$output, message = res$message),
              A = A, b = b, c = c, cones = K, cache = new.env(parent = emptyenv()))
  class(sol) <- "korvan_solution"
  if (sol$status != "optimal")
    warning("solver \"", solver, "\" reported ", status_phrase(sol$status),
            " (", res$raw_status, ")",
            if (!is.null(res$message)) paste0(": ", res$message),
            if (sol$status != "optimal_inaccurate")
              "; this is not a solution and cannot be differentiated",
            call. = FALSE)
  sol
}

status_phrase <- function(status) {
  switch(status,
    optimal = "an optimal solution",
    optimal_inaccurate = "an inaccurate solution",
    infeasible = "the problem infeasible",
    unbounded = "the problem unbounded",
    failed = "a failure")
}

as_dgc <- function(A, what = "A") {
  arg_valid_matrix_object(A, what)
  if (inherits(A, "dgCMatrix")) return(A)
  M <- tryCatch({
    if (is.data.frame(A)) A <- as.matrix(A)
    if (!methods::is(A, "Matrix")) {
      if (!(is.numeric(A) || is.logical(A)) || length(dim(A)) != 2L)
        stop("not a matrix")
      A <- Matrix::Matrix(A, sparse = TRUE, doDiag = FALSE)
    }
    A <- methods::as(A, "CsparseMatrix")
    A <- methods::as(A, "generalMatrix")
    methods::as(A, "dMatrix")
  }, error = function(e)
    stop("`", what, "` must be a numeric matrix or a Matrix object that can be ",
         "coerced to a sparse matrix, not ", class(A)[1], call. = FALSE))
  if (!inherits(M, "dgCMatrix")) M <- methods::as(M, "dgCMatrix")
  M
}

check_numeric <- function(x, what, len, len_what) {
  if (!is.numeric(x) || !is.null(dim(x)) && length(dim(x)) > 1L && min(dim(x)) > 1L)
    stop("`", what, "` must be a numeric vector", call. = FALSE)
  if (length(x) != len)
    stop("`", what, "` has length ", length(x), " but must have length ", len,
         " (", len_what, ")", call. = FALSE)
  if (any(!is.finite(x)))
    stop("`", what, "` contains non-finite values", call. = FALSE)
  invisible(TRUE)
}

#' @export
print.korvan_solution <- function(x, ...) {
  cat("Cone program solved by ", x$solver, ": ", x$status, " (", x$info$status,
      ")\n", sep = "")
  cat(sprintf("  %d variables, %d constraint rows; objective c'x = %.8g\n",
              length(x$x), length(x$s), sum(x$c * x$x)))
  cat(sprintf("  solver time %.3g s, %s iterations\n", x$timing,
              format(x$info$iterations)))
  invisible(x)
}

#' @export
summary.korvan_solution <- function(object, ...) {
  r <- solution_residuals(object)
  structure(c(list(solver = object$solver, status = object$status,
                   solver_status = object$info$status,
                   n = length(object$x), m = length(object$s),
                   objective = sum(object$c * object$x),
                   timing = object$timing, cones = object$cones), r),
            class = "summary.korvan_solution")
}

#' @export
print.summary.korvan_solution <- function(x, ...) {
  cat("Cone program: ", x$n, " variables, ", x$m, " rows\n", sep = "")
  print(x$cones)
  cat("Solver ", x$solver, ": ", x$status, " (", x$solver_status, "), ",
      format(signif(x$timing, 3)), " s\n", sep = "")
  cat(sprintf("  primal objective c'x = %.10g\n  dual objective  -b'y = %.10g\n",
              x$objective, x$dual_objective))
  cat(sprintf("  primal residual ||Ax + s - b|| = %.2e\n", x$primal_residual))
  cat(sprintf("  dual residual   ||A'y + c||    = %.2e\n", x$dual_residual))
  cat(sprintf("  complementarity |s'y|          = %.2e\n", x$gap))
  cat(sprintf("  distance of s to K  = %.2e, of y to K* = %.2e\n",
              x$s_distance, x$y_distance))
  invisible(x)
}

# Residuals of the optimality conditions: feasibility, complementarity, and
# distances of s to K and y to K*.
solution_residuals <- function(sol) {
  x <- sol$x; y <- sol$y; s <- sol$s
  list(primal_residual = sqrt(sum((as.numeric(sol$A %*% x) + s - sol$b)^2)),
       dual_residual = sqrt(sum((as.numeric(Matrix::crossprod(sol$A, y)) + sol$c)^2)),
       gap = abs(sum(s * y)),
       dual_objective = -sum(sol$b * y),
       s_distance = sqrt(sum((s - project_cone(s, sol$cones))^2)),
       y_distance = sqrt(sum((y - project_cone(y, sol$cones, dual = TRUE))^2)))
}

# Newton refinement of (x, y, s) on the normalised residual of the embedding,
#   N(z) = (Q - I) P(z) + z,  P(u, v, w) = (u, P_K*(v), w),  z = (x, y - s, 1),
# which vanishes exactly at a solution; each step solves M dz = -N(z) by LSQR
# and rescales to w = 1 (N is positively homogeneous).
refine_solution <- function(A, b, c, K, x, y, s, steps = 3L) {
  n <- length(x); m <- length(s)
  Q <- embedding_matrix(A, b, c)
  raw <- cones_raw(K)
  residual <- function(u, v) {
    p <- c(u, project_cone(v, K, dual = TRUE), 1)
    as.numeric(Q %*% p) - p + c(u, v, 1)
  }
  u <- x; v <- y - s
  r <- residual(u, v)
  before <- nr <- sqrt(sum(r^2))
  # residuals at rounding level need no step
  tiny <- 1e-14 * (1 + max(0, abs(Q@x))) * (1 + sqrt(sum(u^2) + sum(v^2)))
  taken <- 0L
  for (k in seq_len(steps)) {
    if (!is.finite(nr) || nr <= tiny) break
    l <- cpp_lsqr_M(Q, raw, u, v, 1, -r, FALSE, 0, 1e-12, 1e-12, 1e12,
                    as.integer(min(10 * (n + m + 1), 2000)))
    z <- c(u, v, 1) + l$solution
    w <- z[n + m + 1L]
    if (!is.finite(w) || w <= 0) break
    u2 <- z[seq_len(n)] / w; v2 <- z[n + seq_len(m)] / w
    r2 <- residual(u2, v2)
    nr2 <- sqrt(sum(r2^2))
    if (!is.finite(nr2) || nr2 >= nr) break
    u <- u2; v <- v2; r <- r2; nr <- nr2
    taken <- taken + 1L
  }
  if (taken == 0L)
    return(list(x = x, y = y, s = s, residual_before = before,
                residual_after = before, steps = 0L))
  yy <- project_cone(v, K, dual = TRUE)
  list(x = u, y = yy, s = yy - v, residual_before = before,
       residual_after = nr, steps = taken)
}
