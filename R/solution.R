# The solution of a cone program: the one validation of program data shared by
# solve_cone_program() and cone_solution(), the one constructor of the
# korvan_solution object, its quality measures, its methods, and its cache
# (at the end of the file).
#
#   minimise ½x'Px + c'x  subject to  A x + s = b,  s in K
#   dual:    P x + A'y + c = 0,  y in K*,  s'y = 0

korvan_statuses <- c("optimal", "optimal_inaccurate", "infeasible", "unbounded", "failed")

# Checks A, b, c, cones and P and returns them in the forms korvan works with
# (A a dgCMatrix, b and c double vectors, K a korvan_cones, P NULL or a
# dsCMatrix), with the row and column names of the program: those of A, else
# the names of b and c.
check_program <- function(A, b, c, cones, P = NULL) {
  A <- checked_last("A", A, NULL, function(A) arg_sparse_matrix(A, "A", finite = TRUE))
  m <- A@Dim[1L]; n <- A@Dim[2L]
  b <- arg_vector(b, "b", m, paste0("must have length ", m, " (the number of rows of `A`)"),
                  finite = TRUE)
  c <- arg_vector(c, "c", n, paste0("must have length ", n, " (the number of columns of `A`)"),
                  finite = TRUE)
  K <- checked_last("cones", cones, m, function(cones) check_program_cones(cones, m))
  P <- checked_last("P", P, n, function(P) check_program_P(P, n))
  named_program(A, b, c, K, P)
}

# The checked form of an argument, kept for the last value seen in each slot:
# a loop of one-shot calls over programs of one structure passes the same A,
# cones and P again and again (identical() tells, in O(1) for the very same
# object), and each check converts and validates them whole. `size` is what
# else the check depended on.
checked_last <- function(slot, x, size, check) {
  last <- check_memo[[slot]]
  if (!is.null(last) && identical(last$size, size) && identical(last$input, x)) {
    return(last$output)
  }
  out <- check(x)
  check_memo[[slot]] <- list(input = x, size = size, output = out)
  out
}
check_memo <- new.env(parent = emptyenv())

# The cones of a program with m rows.
check_program_cones <- function(cones, m) {
  K <- as_cones(cones)
  if (cones_length(K) != m) {
    arg_error("cones", "has dimension ", cones_length(K), ", but must have one entry per row ",
              "of `A` (", m, "): the dimension of `cones` (", cones_length(K),
              ") must equal the number of rows of `A`")
  }
  K
}

# P of a program with n variables: NULL, or a dsCMatrix (upper triangle).
check_program_P <- function(P, n) {
  if (is.null(P)) return(NULL)
  P <- arg_symmetric_matrix(P, "P", n)
  check_P_diagonal(P)
  P
}

check_P_diagonal <- function(P) {
  # the diagonal of an upper-triangular dsCMatrix: the last stored entry of a
  # column, when it lies on the diagonal
  n <- ncol(P)
  last <- P@p[-1L]
  has <- last > P@p[-(n + 1L)]
  d <- numeric(n)
  d[has] <- ifelse(P@i[last[has]] == which(has) - 1L, P@x[last[has]], 0)
  if (any(d < 0)) {
    arg_error("P", "must be positive semidefinite, but has a negative diagonal entry")
  }
}

# The checked data with the names of the program's rows and columns: those of
# A, else the names of b and c.
named_program <- function(A, b, c, K, P) {
  dn <- A@Dimnames
  rn <- dn[[1L]]; if (is.null(rn)) rn <- names(b)
  cn <- dn[[2L]]; if (is.null(cn)) cn <- names(c)
  if (!identical(names(b), rn)) names(b) <- rn
  if (!identical(names(c), cn)) names(c) <- cn
  if (!identical(dn, list(rn, cn))) dimnames(A) <- list(rn, cn)
  list(A = A, b = b, c = c, P = P, cones = K)
}

# The one constructor: a korvan_solution from checked program data and a
# primal-dual point.
new_solution <- function(prog, x, y, s, status, solver, timing = NA_real_,
                         info = list(), kkt = NULL, orderings = NULL) {
  dn <- prog$A@Dimnames
  x <- as.double(x); y <- as.double(y); s <- as.double(s)
  if (!is.null(dn[[2L]])) names(x) <- dn[[2L]]
  if (!is.null(dn[[1L]])) { names(y) <- dn[[1L]]; names(s) <- dn[[1L]] }
  sol <- structure(list(x = x, y = y, s = s, status = status, solver = solver,
                        timing = timing, info = info, A = prog$A, b = prog$b, c = prog$c,
                        P = prog$P, cones = prog$cones, quality = NULL,
                        cache = new_cache_token()),
                   class = "korvan_solution")
  if (status %in% c("optimal", "optimal_inaccurate")) {
    # (the data were checked once, by the caller)
    sol$quality <- quality_of(prog$A, prog$b, prog$c, prog$P, cones_raw(prog$cones), x, y, s)
    # what the derivative starts from: the quality just measured, the last
    # factor of refinement and the column orders of its program (kkt.R)
    entry <- solution_cache(sol)
    entry$quality <- sol$quality
    if (!is.null(kkt)) entry$kkt_hint <- kkt
    if (!is.null(orderings)) entry$orderings <- orderings
  }
  sol
}

#' A cone program's solution from any source
#'
#' Wraps a primal-dual solution (x, y, s) of
#' \eqn{\min \frac12 x^T P x + c^T x} s.t. \eqn{A x + s = b,\ s \in K} obtained
#' elsewhere (another solver, a known solution) into the object that
#' [derivative()] and [adjoint_derivative()] take. The solution must use the
#' conventions of [cones()]: y is the dual variable with
#' \eqn{P x + A^T y + c = 0,\ y \in K^*}.
#'
#' The data are checked exactly as by [solve_cone_program()]. The quality of
#' the point is measured as described in [solution_quality()]; a warning says
#' when it misses the optimality conditions by more than 1e-6.
#'
#' @inheritParams solve_cone_program
#' @param x,y,s Primal variable (length n), dual variable and slack (length m).
#' @param solver A label for the source of the solution.
#' @return An object of class `korvan_solution` with status `"optimal"`.
#' @examples
#' # minimise x subject to x >= 1: x = 1, s = 0, y = 1
#' sol <- cone_solution(A = matrix(-1), b = -1, c = 1, cones = cones(l = 1),
#'                      x = 1, y = 1, s = 0)
#' derivative(sol, db = -1)$dx   # moving the bound to 1 + t moves x by t
#' @export
cone_solution <- function(A, b, c, cones, x, y, s, solver = "user", P = NULL) {
  keep_rng_state()
  prog <- check_program(A, b, c, cones, P)
  m <- nrow(prog$A); n <- ncol(prog$A)
  x <- arg_vector(x, "x", n, paste0("must have length ", n, " (the number of columns of `A`)"),
                  finite = TRUE)
  y <- arg_vector(y, "y", m, paste0("must have length ", m, " (the number of rows of `A`)"),
                  finite = TRUE)
  s <- arg_vector(s, "s", m, paste0("must have length ", m, " (the number of rows of `A`)"),
                  finite = TRUE)
  if (!is.character(solver) || length(solver) != 1L || is.na(solver)) {
    arg_error("solver", "must be a single string, not ", describe_value(solver))
  }
  sol <- new_solution(prog, x, y, s, "optimal", solver,
                      info = list(status = "given", iterations = NA_integer_))
  q <- sol$quality
  if (!is.finite(q$max) || q$max > 1e-6) {
    warning(warningCondition(sprintf(paste0(
      "(x, y, s) does not satisfy the optimality conditions (largest relative residual %.2g, ",
      "%s): check the sign of y (P x + A'y + c = 0, y in the dual cone) and s = b - A x"),
      q$max, names(which.max(unlist(q[quality_measures])))),
      class = c("korvan_inaccurate_solution", "korvan_warning"), call = NULL))
  }
  sol
}

quality_measures <- c("primal", "dual", "gap", "s_cone", "y_cone", "complementarity")

#' How well a point satisfies the optimality conditions
#'
#' The relative residuals of the optimality conditions of the cone program
#' \deqn{\min \tfrac12 x^T P x + c^T x \ \ \mathrm{s.t.}\ A x + s = b,\ s \in K,}
#' computed with the accurate projections of [project_cone()]. This is the one
#' measure korvan uses everywhere: the refinement of [solve_cone_program()]
#' is judged by it, and [derivative()] and [adjoint_derivative()] warn when it
#' is too large for the derivative to be trusted. Every solution object holds
#' it as `sol$quality`.
#'
#' With \eqn{\|\cdot\|} the largest absolute entry:
#' * `primal` = \eqn{\|Ax + s - b\| / (1 + \max(\|Ax\|, \|s\|, \|b\|))};
#' * `dual` = \eqn{\|Px + A^T y + c\| / (1 + \max(\|Px\|, \|A^T y\|, \|c\|))};
#' * `gap` = \eqn{|x^T P x + c^T x + b^T y| / (1 + \max(|\frac12 x^T P x + c^T x|,
#'   |\frac12 x^T P x + b^T y|))}, the duality gap;
#' * `s_cone` = distance of s to K over \eqn{1 + \|s\|};
#' * `y_cone` = distance of y to the dual cone K* over \eqn{1 + \|y\|};
#' * `complementarity`: the largest of `primal`, `dual` and `gap` at the point
#'   korvan differentiates, \eqn{(x, \hat y, \hat s)} rebuilt from
#'   \eqn{v = y - s} by \eqn{\hat y = \Pi_{K^*}(v)}, \eqn{\hat s = \hat y - v}
#'   (which lie in their cones and are complementary by construction): it is
#'   large when y and s are not complementary, as at an interior-point
#'   solver's point that stopped early;
#' * `max`: the largest of the six.
#'
#' Why it matters for derivatives: a point whose residuals are r is an exact
#' solution of a program whose data differ from yours by about r (relative);
#' the derivative korvan returns is the derivative of that program. How much
#' that changes the derivative is bounded, to first order, by r times the
#' condition number of the derivative system, which [derivative()] estimates
#' and reports when the product exceeds its tolerance.
#'
#' @param sol A `korvan_solution`.
#' @return A named list with `primal`, `dual`, `gap`, `s_cone`, `y_cone`,
#'   `complementarity` and `max`.
#' @examples
#' A <- rbind(c(1, 2), c(3, 1), -diag(2))
#' sol <- cone_solution(A, b = c(4, 6, 0, 0), c = c(-1, -1), cones = cones(l = 4),
#'                      x = c(1.6, 1.2), y = c(0.4, 0.2, 0, 0), s = c(0, 0, 1.6, 1.2))
#' solution_quality(sol)
#' @export
solution_quality <- function(sol) {
  keep_rng_state()
  sol <- check_solution(sol, differentiable = FALSE)
  quality_of(sol$A, sol$b, sol$c, sol$P, cones_raw(sol$cones), sol$x, sol$y, sol$s)
}

# The measures of solution_quality() at (x, y, s), in compiled code
# (src/kkt/quality.h states them); with keep_rebuilt, the rebuilt ŷ is kept
# as attribute "rebuilt_y" (refinement starts from it). A and P are korvan's
# own classes (a dgCMatrix, NULL or a dsCMatrix), checked by the caller.
quality_of <- function(A, b, c, P, raw, x, y, s, keep_rebuilt = FALSE) {
  q <- quality_call(A, b, c, P, x, y, s, raw, TRUE)
  yr <- q$rebuilt_y
  q$rebuilt_y <- NULL
  if (keep_rebuilt) attr(q, "rebuilt_y") <- yr
  q
}

inf_norm <- function(v) if (length(v)) max(abs(v)) else 0

# primal, dual and gap at (x, y, s) (solution_quality()).
kkt_residuals <- function(A, b, c, P, x, y, s) quality_call(A, b, c, P, x, y, s, NULL, FALSE)

quality_call <- function(A, b, c, P, x, y, s, raw, full) {
  cpp_solution_quality(nrow(A), ncol(A), A@p, A@i, A@x,
                       if (is.null(P)) integer() else P@p, if (is.null(P)) integer() else P@i,
                       if (is.null(P)) numeric() else P@x, b, c,
                       if (is.null(raw)) list() else raw, x, y, s, full)
}

# Checks an object that claims to be a korvan_solution (it may have been built
# or edited by hand) and returns it with its data in korvan's forms.
check_solution <- function(sol, differentiable = TRUE) {
  check_solution_fields(sol, differentiable)
  # data that passed these checks once have a cache entry made from the very
  # same objects: they need no second look
  if (!is.null(cache_entry_of(sol))) return(sol)
  check_solution_data(sol)
}

# The checked solution and its cache entry, with the fixed data of its
# derivative system (system_of()): what derivative(), adjoint_derivative(),
# jacobian() and sensitivity() start from, in one look at the cache.
checked_entry <- function(sol) {
  check_solution_fields(sol, TRUE)
  entry <- cache_entry_of(sol)
  if (is.null(entry)) {
    sol <- check_solution_data(sol)
    entry <- solution_cache(sol)
  }
  if (is.null(entry$sys)) entry$sys <- system_of(sol)
  list(sol = sol, entry = entry)
}

# The fixed data of a solution's derivative system.
system_of <- function(sol) {
  x <- sol$x; y <- sol$y; s <- sol$s
  n <- length(x); m <- length(y)
  lay <- cone_layout(sol$cones)
  list(n = n, m = m, N = n + m + 1L, x = unname(x), y = unname(y), s = unname(s),
       v = unname(y - s), lay = lay, raw = cones_raw(sol$cones), P = sol$P, A = sol$A,
       b = unname(sol$b), c = unname(sol$c),
       # what the roads and the range ask of the kinds, once
       polyhedral = all(kind_flag(lay$name, "polyhedral")),
       dense_blocks = any(kind_flag(lay$name, "dense_block")))
}

# The cache entry of a checked solution, with the fixed data of its
# derivative system.
solution_entry <- function(sol) checked_entry(sol)$entry

# The descriptive fields of a solution (status, labels), which messages and
# print methods show; with `differentiable`, a status that has a solution.
check_solution_fields <- function(sol, differentiable = TRUE) {
  if (!inherits(sol, "korvan_solution") || !is.list(sol)) {
    arg_error("sol", "must be a solution from solve_cone_program() or cone_solution(), not ",
              describe_value(sol))
  }
  inconsistent <- function(...) arg_error("sol", "is inconsistent: ", ...)
  if (!inherits(sol$A, "dgCMatrix")) inconsistent("`sol$A` is not a dgCMatrix")
  if (!isS4(sol$A)) inconsistent("`sol$A` claims the class dgCMatrix but is not an S4 object")
  status <- sol$status
  if (!is.character(status) || length(status) != 1L || !status %in% korvan_statuses) {
    inconsistent("`sol$status` must be one of ", paste0("\"", korvan_statuses, "\"",
                                                         collapse = ", "))
  }
  # the descriptive fields, which messages and print methods show
  label <- function(v) is.null(v) || (is.character(v) && length(v) == 1L)
  if (!label(sol$solver)) inconsistent("`sol$solver` must be a single string")
  if (!is.null(sol$info) && !is.list(sol$info)) inconsistent("`sol$info` must be a list")
  if (!is.numeric(sol$timing) || length(sol$timing) != 1L) {
    inconsistent("`sol$timing` must be a single number (NA when unknown)")
  }
  if (!is.null(sol$quality) && !is.list(sol$quality)) inconsistent("`sol$quality` must be a list")
  if (differentiable && !has_solution(sol)) {
    stop(errorCondition(paste0(
      "cannot differentiate: solver \"", format(sol$solver), "\" reported ",
      status_phrase(status), " (", format(sol$info$status), "), so there is no ",
      "solution to differentiate"), class = "korvan_error", call = NULL))
  }
  invisible(sol)
}

# The data of a solution (A, b, c, P, cones, x, y, s): their classes, shapes
# and values; returns the solution with its cone description validated.
check_solution_data <- function(sol) {
  inconsistent <- function(...) arg_error("sol", "is inconsistent: ", ...)
  if (!cached_matrix(sol)) arg_valid_matrix_object(sol$A, "sol$A")
  m <- nrow(sol$A); n <- ncol(sol$A)
  lens <- c(x = n, c = n, y = m, s = m, b = m)
  for (k in names(lens)) {
    v <- sol[[k]]
    if (!is.double(v) || is.object(v) || !is.null(dim(v)) || length(v) != lens[[k]]) {
      inconsistent("x and c need one entry per column of A, y, s and b one per row")
    }
    if ((has_solution(sol) || k %in% c("b", "c")) && !all(is.finite(v))) {
      inconsistent("`sol$", k, "` has non-finite values")
    }
  }
  if (!all(is.finite(sol$A@x))) inconsistent("`sol$A` has non-finite values")
  K <- tryCatch(as_cones(sol$cones), korvan_argument_error = function(e)
    inconsistent("`sol$cones` is not a valid cone description: ", conditionMessage(e)))
  if (cones_length(K) != m) inconsistent("the cones do not span the rows of A")
  if (!identical(K, sol$cones)) sol$cones <- K
  if (!is.null(sol$P)) {
    ok <- isS4(sol$P) && methods::is(sol$P, "dsCMatrix") && nrow(sol$P) == n && ncol(sol$P) == n
    if (ok) arg_valid_matrix_object(sol$P, "sol$P")
    if (!ok || !all(is.finite(sol$P@x))) inconsistent("`sol$P` is not an n x n dsCMatrix")
  }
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

has_solution <- function(x) x$status %in% c("optimal", "optimal_inaccurate")

#' @export
print.korvan_solution <- function(x, ...) {
  # an object edited by hand is printed as what it is
  checked <- tryCatch(check_solution(x, differentiable = FALSE),
                      korvan_argument_error = function(e) e)
  if (inherits(checked, "error")) {
    cat("An edited korvan_solution that korvan cannot use: ",
        sub("^`sol` ", "", conditionMessage(checked)), "\n", sep = "")
    return(invisible(x))
  }
  cat("Cone program solved by ", format(x$solver), ": ", format(x$status), " (",
      format(x$info$status), ")\n", sep = "")
  n <- length(x$x); m <- length(x$s)
  if (has_solution(x) && length(x$c) == n) {
    obj <- sum(x$c * x$x) + if (is.null(x$P)) 0 else
      tryCatch(sum(x$x * as.numeric(x$P %*% x$x)) / 2, error = function(e) NA)
    cat(sprintf("  %d variables, %d constraint rows; objective %.8g\n", n, m, obj))
  } else {
    cat(sprintf("  %d variables, %d constraint rows; no solution\n", n, m))
  }
  if (is.numeric(x$quality$max) && length(x$quality$max) == 1L) {
    cat(sprintf("  largest relative residual of the optimality conditions %.2g\n",
                x$quality$max))
  }
  ref <- x$info$refine
  ref <- if (!is.null(ref)) tryCatch(refine_summary(ref), error = function(e) "(edited)")
  if (!is.null(ref)) cat("  refinement: ", ref, "\n", sep = "")
  cat(sprintf("  solver time %.3g s, %s iterations\n", x$timing, format(x$info$iterations)))
  invisible(x)
}

#' @export
summary.korvan_solution <- function(object, ...) {
  sol <- check_solution(object, differentiable = FALSE)
  out <- list(solver = sol$solver, status = sol$status, solver_status = sol$info$status,
              n = length(sol$x), m = length(sol$s), timing = sol$timing, cones = sol$cones,
              quality = NULL, objective = NA_real_, dual_objective = NA_real_)
  if (has_solution(sol)) {
    Px <- if (is.null(sol$P)) 0 else as.numeric(sol$P %*% sol$x)
    xPx <- sum(sol$x * Px)
    out$objective <- xPx / 2 + sum(sol$c * sol$x)
    out$dual_objective <- -xPx / 2 - sum(sol$b * sol$y)
    out$quality <- quality_of(sol$A, sol$b, sol$c, sol$P, cones_raw(sol$cones), sol$x,
                              sol$y, sol$s)
  }
  structure(out, class = "summary.korvan_solution")
}

#' @export
print.summary.korvan_solution <- function(x, ...) {
  quality <- field_test(function(v) is.null(v) || (is.list(v) && is.null(edited_field(v,
    list(primal = is_number1, dual = is_number1, gap = is_number1, s_cone = is_number1,
         y_cone = is_number1)))), "is not NULL or a list of the five relative residuals")
  problem <- edited_field(x, list(n = is_number1, m = is_number1, solver = is_label,
                                  status = is_label, solver_status = is_label,
                                  cones = field_test(function(v) inherits(v, "korvan_cones") &&
                                                       is.list(v), "is not a cone description"),
                                  timing = is_number1, quality = quality,
                                  objective = is_number1, dual_objective = is_number1))
  if (!is.null(problem)) return(print_edited(x, problem))
  cat("Cone program: ", x$n, " variables, ", x$m, " rows\n", sep = "")
  print(x$cones)
  cat("Solver ", format(x$solver), ": ", format(x$status), " (", format(x$solver_status),
      "), ", format(signif(x$timing, 3)), " s\n", sep = "")
  if (is.null(x$quality)) {
    cat("  no solution\n")
    return(invisible(x))
  }
  cat(sprintf("  primal objective = %.10g\n  dual objective   = %.10g\n",
              x$objective, x$dual_objective))
  q <- x$quality
  cat("  relative residuals of the optimality conditions:\n")
  cat(sprintf("    primal residual Ax + s - b  %.2e\n", q$primal))
  cat(sprintf("    dual residual   Px + A'y + c %.2e\n", q$dual))
  cat(sprintf("    duality gap (complementarity) %.2e\n", q$gap))
  cat(sprintf("    distance of s to K  %.2e, of y to K* %.2e\n", q$s_cone, q$y_cone))
  invisible(x)
}

# The cache ----------------------------------------------------------------
#
# The derivative cache of a solution: everything that does not depend on the
# direction of a derivative (the embedding matrix, the blocks of D, the dense M
# and its factorisation, the sparse factor, the solution's quality and
# strict-complementarity margins) is computed once per solution and kept here.
#
# Three rules shape it.
# - It belongs to the data: an entry records the objects it was computed from
#   (A, b, c, P, cones, x, y, s) and serves a solution only if that solution
#   holds the same objects (the very same ones, compared as pointers, which
#   the entry's own references keep R from changing in place; or identical
#   copies). A copy of a solution whose data were changed gets a fresh entry:
#   a derivative always belongs to the data of the object it was called with.
# - It does not travel: the solution holds only a small token (an environment
#   with an id); the entries live in a registry of this R process. A solution
#   serialised to another process (saveRDS, a future worker) carries the token,
#   finds no entry there and rebuilds it; a sparse factor behind an external
#   pointer never crosses processes.
# - It does not leak: a finalizer on the token removes its entry when the last
#   copy of the solution is garbage collected.

cache_registry <- new.env(parent = emptyenv())
# (the count of tokens lives apart from the entries, which are keyed by
# whatever id a token holds)
cache_count <- new.env(parent = emptyenv())
cache_count$n <- 0

# A token's id: this process's id and start (so that a token from another
# process or machine does not collide with one of this one's) and a count.
new_cache_token <- function() {
  n <- cache_count$n + 1
  cache_count$n <- n
  if (is.null(cache_count$prefix) || !identical(cache_count$pid, Sys.getpid())) {
    cache_count$pid <- Sys.getpid()
    cache_count$prefix <- sprintf("%d-%.6f-", Sys.getpid(), as.numeric(Sys.time()))
  }
  token <- new.env(parent = emptyenv())
  token$id <- paste0(cache_count$prefix, n)
  watch_token(token)
  token
}

# The entry is removed when the token is collected (registered once per
# process: a token that arrived from another process is watched on first use).
watch_token <- function(token) {
  token$pid <- Sys.getpid()
  reg.finalizer(token, function(e) {
    id <- e$id
    if (is.character(id) && length(id) == 1L && exists(id, envir = cache_registry,
                                                       inherits = FALSE)) {
      rm(list = id, envir = cache_registry)
    }
  })
  invisible(token)
}

# The objects a cache entry is computed from.
solution_data <- function(sol) {
  list(A = sol$A, b = sol$b, c = sol$c, P = sol$P, cones = sol$cones, x = sol$x,
       y = sol$y, s = sol$s)
}

# Whether `sol` holds the objects of `a`: the very same ones (compared as
# pointers, by name, in one compiled call: the common case), or identical
# copies (a solution read back from a file, or rebuilt from its parts).
same_data <- function(a, sol) {
  cpp_same_objects(a, sol) ||
    (identical(a$A, sol$A) && identical(a$b, sol$b) && identical(a$c, sol$c) &&
       identical(a$P, sol$P) && identical(a$cones, sol$cones) && identical(a$x, sol$x) &&
       identical(a$y, sol$y) && identical(a$s, sol$s))
}

valid_token <- function(token) {
  is.environment(token) && is.character(token$id) && length(token$id) == 1L &&
    !is.na(token$id) && nzchar(token$id)
}

registry_entry <- function(token) {
  if (valid_token(token)) get0(token$id, envir = cache_registry, inherits = FALSE)
}

# TRUE when `sol$A` is the matrix (the same object, or an identical one) that
# the solution's cache entry was made from: that one passed check_solution(),
# so its validity need not be established again (validObject() costs O(nnz)
# and about a millisecond on every derivative call).
cached_matrix <- function(sol) {
  entry <- registry_entry(sol$cache)
  !is.null(entry) && identical(entry$data$A, sol$A)
}

# The cache entry of a solution when it holds the very data the entry was made
# from (NULL otherwise).
cache_entry_of <- function(sol) {
  entry <- registry_entry(sol$cache)
  if (!is.null(entry) && same_data(entry$data, sol)) entry
}

# The cache entry of a (checked) solution: an environment whose `data` are the
# solution's; a new one when there is none or the data differ.
solution_cache <- function(sol) {
  entry <- cache_entry_of(sol)
  if (!is.null(entry)) return(entry)
  data <- solution_data(sol)
  token <- sol$cache
  entry <- new.env(parent = emptyenv())
  entry$data <- data
  if (valid_token(token)) {
    if (!identical(token$pid, Sys.getpid())) watch_token(token)
    assign(token$id, entry, envir = cache_registry)
  }
  entry
}
