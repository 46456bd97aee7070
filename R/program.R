# A cone program's structure, checked once: A's pattern, the cones, P's
# pattern, the solver and its settings. solve() and update() take new values
# (b, c, A's and P's values on the same patterns) and check only those; the
# solver's layout of the rows and the index maps from A's and P's values to
# the solver's arrays are computed once, when the program is made.

#' A cone program of fixed structure, solved for many values
#'
#' `cone_program()` states the structure of the cone program
#' \deqn{\min_x \tfrac12 x^T P x + c^T x \quad \mathrm{s.t.} \quad A x + s = b,\ s \in K}
#' once: the pattern of `A` (which entries may be nonzero), the cones, the
#' pattern of `P`, the solver and its settings. `solve()` then solves it for
#' new `b` and `c` (and, if given, new values of `A` and `P` on their
#' patterns), and `update()` returns the program with new values of `A` or
#' `P`. Everything that depends only on the structure (the checks of `A`,
#' the cones and `P`, the choice of solver and the check of its settings, the
#' order of the rows the solver wants and the maps from `A`'s and `P`'s values
#' to the solver's arrays) is done once, here; a solve checks only the new
#' values. This is the form for loops over many programs of one structure (an
#' optimisation layer, hyper-parameter tuning, a bilevel problem):
#' [solve_cone_program()] is the one-shot call and builds the same object
#' for each call.
#'
#' The solution of `solve()` is the one [solve_cone_program()] returns for
#' the same data and settings, bit for bit, and [derivative()],
#' [adjoint_derivative()] and [jacobian()] take it.
#'
#' New values of `A` are given as a numeric vector with one entry per stored
#' entry of the program's `A` (in the order of its `dgCMatrix` form: column
#' by column, rows ascending; `A_values(prog)` gives the current ones), or as
#' a matrix whose nonzero entries lie in `A`'s pattern. `P` likewise, over
#' the upper triangle of `P` (`P_values(prog)`), or as a symmetric matrix.
#'
#' @inheritParams solve_cone_program
#' @param A Constraint matrix, m x n, as for [solve_cone_program()]: its
#'   stored entries are the pattern of the program.
#' @param P `NULL` (a linear objective) or the n x n symmetric positive
#'   semidefinite matrix of a quadratic objective: its upper triangle's
#'   stored entries are the pattern.
#' @param ... For `cone_program()`: settings of the chosen solver, by name,
#'   as for [solve_cone_program()]; for `solve()` and `update()`: nothing
#'   (an argument given there by mistake is an error).
#' @return `cone_program()` and `update()`: an object of class
#'   `korvan_program`. `solve()`: a `korvan_solution`, as from
#'   [solve_cone_program()].
#' @examples
#' # minimise -x1 - x2 subject to x1 + 2 x2 <= b1, 3 x1 + x2 <= b2, x >= 0
#' A <- rbind(c(1, 2), c(3, 1), -diag(2))
#' if ("clarabel" %in% available_solvers()) {
#'   prog <- cone_program(A, cones(l = 4), solver = "clarabel")
#'   print(prog)
#'   # the gradient of x1 + x2 with respect to b, for several capacities
#'   for (cap in c(4, 5, 6)) {
#'     sol <- solve(prog, b = c(cap, 6, 0, 0), c = c(-1, -1))
#'     print(adjoint_derivative(sol, dx = c(1, 1))$db)
#'   }
#'   # new values of A on its pattern
#'   prog2 <- update(prog, A = A_values(prog) * 1.1)
#'   solve(prog2, b = c(4, 6, 0, 0), c = c(-1, -1))$x
#' }
#' @export
cone_program <- function(A, cones, P = NULL, solver = "auto", ..., tol = 1e-9) {
  keep_rng_state()
  A <- arg_sparse_matrix(A, "A", finite = TRUE)
  K <- check_program_cones(cones, nrow(A))
  P <- check_program_P(P, ncol(A))
  opts <- check_solver_dots(list(...))
  new_program(A, K, P, solver, tol, opts)
}

check_solver_dots <- function(opts) {
  if (length(opts) && (is.null(names(opts)) || any(!nzchar(names(opts))))) {
    arg_error("...", "must hold solver settings given by name, such as max_iter = 100L")
  }
  opts
}

# The program object from checked A (dgCMatrix), cones K and P (NULL or an
# upper dsCMatrix). The last structure made is kept: a one-shot call of
# solve_cone_program() in a loop over programs of one structure (the same
# solver request, settings, cones and patterns, compared by identical())
# takes it over with its own values instead of choosing the solver, checking
# its settings and laying out the rows again.
new_program <- function(A, K, P, solver, tol, opts) {
  key <- list(solver = solver, tol = tol, opts = opts, cones = K, Dim = A@Dim, i = A@i,
              p = A@p, P_i = if (!is.null(P)) P@i, P_p = if (!is.null(P)) P@p,
              # (what says which solvers are installed: a new one, as tests
              # put in place, makes a new choice)
              installed = has_package)
  last <- program_memo$last
  if (!is.null(last) && identical(last$key, key)) {
    prog <- last$prog
    prog$A <- A
    prog$P <- P
    return(prog)
  }
  explicit <- !identical(solver, "auto")
  chosen <- choose_solver(solver, K, quadratic = !is.null(P), opts)
  settings <- solver_settings(chosen, tol, opts, explicit)
  st <- solver_structure(chosen, A, K, P)
  # the column orders of the sparse factors of J, kept from one solve to the
  # next (shared by the copies of the program: an environment)
  st$orderings <- lu_orderings()
  # refinement's estimate of a factorisation's and a solve's work
  st$work_shape <- work_shape(list(A = A, P = P, cones = K))
  prog <- structure(list(A = A, cones = K, P = P, solver = chosen, settings = settings,
                         structure = st),
                    class = "korvan_program")
  program_memo$last <- list(key = key, prog = prog)
  prog
}

program_memo <- new.env(parent = emptyenv())

# A program object as cone_program() made it (an edited one is refused: the
# index maps it holds must agree with its matrices).
check_program_object <- function(prog, arg = "a") {
  A <- prog$A; P <- prog$P; st <- prog$structure
  ok <- is.list(prog) && inherits(prog, "korvan_program") &&
    isS4(A) && inherits(A, "dgCMatrix") && inherits(prog$cones, "korvan_cones") &&
    is.list(st) && is.list(prog$settings) &&
    identical(st$n, A@Dim[2L]) && identical(st$m, A@Dim[1L]) &&
    (is.null(P) || (isS4(P) && inherits(P, "dsCMatrix") &&
                      identical(length(st$idxP), length(P@x))))
  st <- if (ok) prog$structure
  ok <- ok && (is.null(st$perm) || (length(st$idxA) == length(prog$A@x) &&
                                      length(st$perm) == nrow(prog$A)))
  if (!ok) {
    arg_error(arg, "must be a cone program made by cone_program() (not edited by hand), not ",
              describe_value(prog))
  }
  prog
}

#' @rdname cone_program
#' @param a A `korvan_program` (the name is `solve()`'s).
#' @param b Numeric vector of length m.
#' @param c Numeric vector of length n.
#' @param refine,refine_steps As for [solve_cone_program()].
#' @export
solve.korvan_program <- function(a, b, c, ..., A = NULL, P = NULL, refine = TRUE,
                                 refine_steps = 6L) {
  keep_rng_state()
  prog <- check_program_object(a)
  no_dots(...)
  prog <- program_values(prog, A, P)
  m <- nrow(prog$A); n <- ncol(prog$A)
  b <- arg_vector(b, "b", m, paste0("must have length ", m, " (the number of rows of `A`)"),
                  finite = TRUE)
  c <- arg_vector(c, "c", n, paste0("must have length ", n, " (the number of columns of `A`)"),
                  finite = TRUE)
  refine <- arg_flag(refine, "refine")
  refine_steps <- arg_int(refine_steps, "refine_steps", lower = 1L, upper = 100L)
  solve_program(prog, b, c, refine, refine_steps)
}

#' @rdname cone_program
#' @param object A `korvan_program`.
#' @importFrom stats update
#' @export
update.korvan_program <- function(object, A = NULL, P = NULL, ...) {
  keep_rng_state()
  prog <- check_program_object(object, "object")
  no_dots(...)
  program_values(prog, A, P)
}

#' @rdname cone_program
#' @param prog A `korvan_program`.
#' @return `A_values()`, `P_values()`: the values of the stored entries of
#'   `A` (of the upper triangle of `P`; `NULL` without `P`).
#' @export
A_values <- function(prog) {
  check_program_object(prog, "prog")$A@x
}

#' @rdname cone_program
#' @export
P_values <- function(prog) {
  prog <- check_program_object(prog, "prog")
  if (is.null(prog$P)) NULL else prog$P@x
}

no_dots <- function(...) {
  if (...length()) {
    nm <- names(list(...))
    what <- if (!is.null(nm) && nzchar(nm[1])) paste0("`", nm[1], "`") else "an unnamed argument"
    arg_error("...", "must be empty: ", what, " is not an argument here (solver settings ",
              "belong to cone_program())")
  }
}

# The program with new values of A and P (NULL: keep), each checked against
# the program's pattern.
program_values <- function(prog, A, P) {
  if (!is.null(A)) {
    x <- pattern_values(A, "A", prog$A, "A")
    prog$A@x <- x
  }
  if (!is.null(P)) {
    if (is.null(prog$P)) {
      arg_error("P", "cannot be given: the program has a linear objective (make it with a ",
                "`P` whose pattern holds the entries you need)")
    }
    x <- pattern_values(P, "P", prog$P, "the upper triangle of P", symmetric = TRUE)
    Pn <- prog$P
    Pn@x <- x
    check_P_diagonal(Pn)
    prog$P <- Pn
  }
  prog
}

# The values of `value` on the pattern of `pattern` (a dgCMatrix, or an upper
# dsCMatrix with symmetric = TRUE): a numeric vector of one value per stored
# entry, or a matrix of the same shape whose nonzero entries lie in the
# pattern.
pattern_values <- function(value, arg, pattern, what, symmetric = FALSE) {
  nnz <- length(pattern@x)
  if (is.double(value) && is.null(attributes(value))) {
    if (length(value) != nnz) {
      arg_error(arg, "has ", length(value), " values, but ", what, " has ", nnz,
                " stored entries: give one value per stored entry, or a matrix")
    }
    check_finite(value, arg)
    return(value)
  }
  if (is.numeric(value) && is.null(dim(value)) && !is.object(value)) {
    return(pattern_values(as.double(value), arg, pattern, what, symmetric))
  }
  B <- if (symmetric) arg_symmetric_matrix(value, arg, ncol(pattern))
       else arg_sparse_matrix(value, arg, dims = dim(pattern), dims_what = "the shape of A",
                              finite = TRUE)
  if (identical(B@i, pattern@i) && identical(B@p, pattern@p)) return(B@x)
  key <- function(M) M@i + nrow(M) * rep.int(seq_len(ncol(M)) - 1, diff(M@p))
  at <- match(key(B), key(pattern))
  outside <- is.na(at) & B@x != 0
  if (any(outside)) {
    arg_error(arg, "has ", sum(outside), " nonzero entr", if (sum(outside) == 1) "y" else "ies",
              " outside the pattern of ", what, " (the program's structure): make a new ",
              "program with cone_program() for a new pattern")
  }
  x <- numeric(nnz)
  x[at[!is.na(at)]] <- B@x[!is.na(at)]
  x
}

#' @export
print.korvan_program <- function(x, ...) {
  ok <- tryCatch({ check_program_object(x, "x"); TRUE }, korvan_argument_error = function(e) FALSE)
  if (!ok) return(print_edited(x, "is not a program made by cone_program()"))
  cat("Cone program: ", ncol(x$A), " variables, ", nrow(x$A), " rows, ", length(x$A@x),
      " stored entries in A", if (!is.null(x$P)) paste0(", ", length(x$P@x),
                                                        " in P's upper triangle"),
      "; solver \"", x$solver, "\"\n", sep = "")
  print(x$cones)
  invisible(x)
}
