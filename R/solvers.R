# The conic solvers behind solve_cone_program(): one registry with the table
# of their statuses, the choice of a solver and the checks of the user's
# solver options. The steps every solve goes through are in solver_run.R, and
# each solver's own call in its adapter file (solver_clarabel.R,
# solver_ecos.R, solver_scs.R).
#
#   minimise ½ x'Px + c'x  subject to  A x + s = b,  s in K
#   optimality: P x + A'y + c = 0,  A x + s = b,  s in K,  y in K*,  s'y = 0
#
# A solve goes through the same steps for every solver (run_solver()):
#   1. rows to the solver's layout: solver rows = T (korvan rows), T a row
#      permutation but for dual exponential cones mapped to exponential ones;
#   2. pad shapes that some solver cannot take (no columns, no rows, cone rows
#      without a stored entry) with one variable fixed to zero;
#   3. private copies of every vector and matrix handed over;
#   4. the solver call, its console output captured, its errors caught, timed;
#   5. the solver's status through solver_status_table;
#   6. padding dropped, s = T^-1 s', y = T'y'.
# Only the call itself and the cone sizes it reads differ between solvers.

# Registry -------------------------------------------------------------------

# One entry per solver, in the order "auto" tries them.
#   quadratic  whether it takes P;
#   order      its order of cone rows, by its keys for the cones (which cone
#              kind each key holds, and how a kind's rows map to the solver's,
#              is in the kind's file: R/cone_<kind>.R);
#   control    the solver's function whose arguments are its options;
#   tol        the options that korvan's `tol` sets;
#   defaults   korvan's values of other options;
#   refine_budget  refinement's work budget, as a multiple of the solver's
#              own work counted in factorisations (refine_budget(); an
#              interior-point solver's point is close to rounding level; a
#              first-order solver's needs more);
#   call       its adapter (below), by name.
solver_registry <- list(
  clarabel = list(
    package = "clarabel", kind = "interior-point", quadratic = TRUE,
    order = c("z", "l", "q", "s", "ep", "p"),
    control = "clarabel_control",
    tol = c("tol_gap_abs", "tol_gap_rel", "tol_feas"),
    defaults = list(verbose = FALSE), refine_budget = 0.3, call = "call_clarabel"),
  ecos = list(
    package = "ECOSolveR", kind = "interior-point", quadratic = FALSE,
    order = c("z", "l", "q", "ep"),
    control = "ecos.control",
    tol = c("feastol", "abstol", "reltol"),
    defaults = list(maxit = 200L, verbose = 0L), refine_budget = 0.3, call = "call_ecos"),
  scs = list(
    package = "scs", kind = "first-order", quadratic = TRUE,
    order = c("z", "l", "q", "s", "ep", "ed", "p"),
    control = "scs_control",
    tol = c("eps_abs", "eps_rel"),
    defaults = list(max_iters = 100000L, verbose = FALSE), refine_budget = 2,
    call = "call_scs")
)

# The cone codes a solver takes: those whose kind names it.
solver_cones <- function(solver) {
  kinds <- cone_kinds()
  codes <- names(kinds)[vapply(kinds, function(k) !is.null(k$solver[[solver]]), logical(1))]
  setdiff(codes, "f")
}

# korvan's tolerance: tight, as derivatives are only as accurate as the
# solution they start from.
default_solver_tol <- 1e-9

# Status table ---------------------------------------------------------------

# Every status each solver reports, keyed by what it returns (SCS: info$status_val,
# Clarabel: the name of its status, ECOS: retcodes["exitFlag"]), and what korvan
# calls it. Anything else, and a solver error ("error"), is "failed".
solver_status_table <- data.frame(
  solver = c(rep("clarabel", 11), rep("ecos", 11), rep("scs", 10), "any"),
  code = c(
    "Solved", "AlmostSolved", "PrimalInfeasible", "AlmostPrimalInfeasible",
    "DualInfeasible", "AlmostDualInfeasible", "MaxIterations", "MaxTime",
    "NumericalError", "InsufficientProgress", "Unsolved",
    "0", "10", "1", "11", "2", "12", "-1", "-2", "-3", "-4", "-7",
    "1", "2", "-2", "-7", "-1", "-6", "-3", "-4", "-5", "0",
    "error"),
  meaning = c(
    "solved", "solved to reduced accuracy", "primal infeasible",
    "primal infeasible to reduced accuracy", "dual infeasible",
    "dual infeasible to reduced accuracy", "iteration limit", "time limit",
    "numerical error", "insufficient progress", "not run",
    "optimal", "close to optimal", "primal infeasible",
    "close to primal infeasible", "dual infeasible", "close to dual infeasible",
    "iteration limit", "numerical problems", "slacks or multipliers leaving the cone",
    "interrupted", "fatal error in set-up",
    "solved", "solved, inaccurate (iteration or time limit)", "infeasible",
    "infeasible, inaccurate (iteration or time limit)", "unbounded",
    "unbounded, inaccurate (iteration or time limit)", "indeterminate",
    "failure (e.g. invalid data or settings)", "interrupted", "unfinished",
    "the solver raised an error or returned no solution"),
  status = c(
    "optimal", "optimal_inaccurate", "infeasible", "infeasible", "unbounded",
    "unbounded", "failed", "failed", "failed", "failed", "failed",
    "optimal", "optimal_inaccurate", "infeasible", "infeasible", "unbounded",
    "unbounded", "failed", "failed", "failed", "failed", "failed",
    "optimal", "optimal_inaccurate", "infeasible", "infeasible", "unbounded",
    "unbounded", "failed", "failed", "failed", "failed",
    "failed"),
  stringsAsFactors = FALSE)
# Statuses whose explanation the solver prints rather than returns: their
# captured output becomes the message.
solver_status_table$prints_error <-
  paste(solver_status_table$solver, solver_status_table$code) %in% c("scs -4", "ecos -7")

# Markdown rendering of the two tables, for ?korvan_solvers.
status_table_md <- function() {
  t <- solver_status_table
  what <- c(clarabel = "status ", ecos = "exit flag ", scs = "`status_val` ", any = "")
  t$code <- paste0(what[t$solver], "`", t$code, "`")
  t$solver[t$solver == "any"] <- "(any)"
  rows <- sprintf("| %s | %s | %s | `\"%s\"` |", t$solver, t$code, t$meaning, t$status)
  paste(c("| solver | returns | meaning | korvan status |", "|---|---|---|---|", rows),
        collapse = "\n")
}

solvers_table_md <- function() {
  rows <- vapply(names(solver_registry), function(s) {
    r <- solver_registry[[s]]
    sprintf("| `\"%s\"` | %s | %s | %s | %s | %s |", s, r$package, r$kind,
            paste0("`", solver_cones(s), "`", collapse = ", "), if (r$quadratic) "yes" else "no",
            paste0("`", r$tol, "`", collapse = ", "))
  }, "")
  paste(c("| solver | R package | kind | cones | takes P | `tol` sets |",
          "|---|---|---|---|---|---|", rows), collapse = "\n")
}

options_md <- function() {
  items <- vapply(names(solver_registry), function(s) {
    r <- solver_registry[[s]]
    nm <- tryCatch(names(solver_options(s)), error = function(e) NULL)
    d <- paste0("`", names(r$defaults), " = ", vapply(r$defaults, deparse, ""), "`",
                collapse = ", ")
    sprintf("* `\"%s\"`: the arguments of `%s::%s()`%s. korvan sets %s.", s, r$package,
            r$control,
            if (length(nm)) paste0(" (", paste0("`", nm, "`", collapse = ", "), ")") else "",
            d)
  }, "")
  paste(items, collapse = "\n")
}

#' The conic solvers korvan calls
#'
#' [solve_cone_program()] hands the program
#' \deqn{\min_x \tfrac12 x^T P x + c^T x \quad \mathrm{s.t.} \quad A x + s = b,\ s \in K}
#' to one of three solvers from CRAN and maps its answer back to korvan's
#' conventions: the dual variable `y` with \eqn{P x + A^T y + c = 0},
#' \eqn{y \in K^*}, \eqn{s^T y = 0}, vectors over K in the order and packing of
#' [cones()]. Rows are reordered to the solver's cone order, the coordinates
#' of exponential cones permuted where the solver writes the cone
#' differently, PSD blocks repacked where the solver reads the upper
#' triangle, and dual exponential cones passed as exponential cones through
#' the linear map \eqn{(u, v, w) \mapsto (u - v, -u, w)} where the solver has
#' no dual exponential cone. Power cones go to Clarabel and SCS as they are
#' (both write the cone, its coordinates and its parameter as korvan does);
#' dual power cones go to SCS as power cones with the negated parameter (its
#' form of the dual cone) and to Clarabel as power cones through the scaling
#' \eqn{(u, v, w) \mapsto (u/a, v/(1-a), w)}; ECOS has no power cone. `P` is handed over as its upper triangle, the
#' triangle both SCS and Clarabel read.
#'
#' @section Solvers:
#' `r solvers_table_md()`
#'
#' `solver = "auto"` takes the first installed solver, in the order above,
#' that supports every cone of the program and `P` when there is one.
#' ECOS cannot take `P`: asking for it with a quadratic objective is an
#' error.
#'
#' @section Tolerance:
#' korvan's tolerance `tol` (default `1e-9`, tighter than the solvers' own
#' defaults of `1e-8` to `1e-4`: derivatives are only as accurate as the
#' solution they start from) sets the options in the last column above:
#' the absolute and relative gap and the feasibility tolerances of the
#' interior-point solvers, the absolute and relative tolerances of SCS. An
#' option given explicitly overrides the value that `tol` gives it.
#'
#' @section Options:
#' Solver options are passed by name in the `...` of
#' [solve_cone_program()], and only with an explicit `solver`: under
#' `solver = "auto"` an option is an error that names the solver it belongs
#' to. A name the chosen solver does not accept is an error listing the
#' names it accepts, and each value is checked against the type of the
#' option's default (a whole number, a number, `TRUE`/`FALSE`, one of a set
#' of strings). The accepted names are those of the installed versions:
#'
#' `r options_md()`
#'
#' See `?clarabel::clarabel_control`, `?ECOSolveR::ecos.control` and
#' `?scs::scs_control` for what they do. Console output is captured into the
#' result's `output`; the verbose logs of ECOS and Clarabel are written by
#' their compiled code straight to the process's standard output, which R
#' cannot capture, and appear there when asked for.
#'
#' @section Statuses:
#' Each solver's own status maps to one of korvan's `"optimal"`,
#' `"optimal_inaccurate"`, `"infeasible"` (a certificate of primal
#' infeasibility), `"unbounded"` (a certificate of dual infeasibility) or
#' `"failed"`; the solver's own text is kept beside it. Statuses a solver
#' reaches at reduced accuracy keep the solver's classification. A solver
#' error, a solver that returns nothing, and an "optimal" answer with
#' non-finite entries are `"failed"`, with the solver's message.
#'
#' `r status_table_md()`
#'
#' @section Shapes no solver is given:
#' A program without variables, without constraint rows, or whose cone rows
#' hold no stored entry of `A` (some solvers crash or refuse these) is
#' handed over with one more variable fixed to zero by one more equality
#' row, which is dropped from the answer.
#'
#' @name korvan_solvers
#' @seealso [solve_cone_program()], [available_solvers()]
NULL

#' @rdname solve_cone_program
#' @return `available_solvers()`: the names of the solvers whose packages are
#'   installed.
#' @export
available_solvers <- function() {
  ok <- vapply(solver_registry, function(s) has_package(s$package), logical(1))
  names(solver_registry)[ok]
}

has_package <- function(pkg) requireNamespace(pkg, quietly = TRUE)

used_codes <- function(K) {
  lay <- cone_layout(K)
  unique(lay$name)
}

solver_label <- function(s) paste0("\"", s, "\"")

# Errors of the solver layer, classed so that a caller can branch on the
# cause; every class also inherits "korvan_solver_error" and "korvan_error":
#   korvan_solver_unsupported  the solver cannot take this program (its cones
#                              or a quadratic objective); another can;
#   korvan_solver_unavailable  no installed solver can (install the package
#                              the message names);
#   korvan_solver_failed       the solver gave no solution at all;
# and arguments of the solver call (`solver`, `tol`, the options in `...`),
# which are korvan_argument_error.
solver_stop <- function(cause, ...) {
  class <- if (cause == "argument") c("korvan_argument_error", "korvan_solver_error")
           else c(paste0("korvan_solver_", cause), "korvan_solver_error")
  stop(errorCondition(paste0(...), class = c(class, "korvan_error"), call = NULL))
}

# The solver for `solver` ("auto" or a name) and the program's cones; with P
# when `quadratic`. Under "auto", solver options are an error (see
# check_solver_options()).
choose_solver <- function(solver, K, quadratic = FALSE, opts = list()) {
  if (!is.character(solver) || length(solver) != 1L || is.na(solver) ||
      !solver %in% c("auto", names(solver_registry)))
    solver_stop("argument", "`solver` must be one of \"auto\", ",
         paste0(solver_label(names(solver_registry)), collapse = ", "))
  if (solver == "auto" && length(opts)) check_solver_options("auto", opts, explicit = FALSE)
  codes <- used_codes(K)
  supports <- function(s) {
    r <- solver_registry[[s]]
    all(codes %in% solver_cones(s)) && (!quadratic || r$quadratic)
  }
  fit <- Filter(supports, names(solver_registry))
  if (solver == "auto") {
    inst <- Filter(function(s) has_package(solver_registry[[s]]$package), fit)
    if (length(inst) == 0L) {
      if (length(fit) == 0L)
        solver_stop("unsupported", "no solver supports the cones of this program")
      pk <- vapply(fit, function(s) solver_registry[[s]]$package, "")
      solver_stop("unavailable", "no installed solver supports the cones of this ",
           if (quadratic) "quadratic ", "program; install one of the R packages ",
           paste0("'", pk, "'", collapse = ", "),
           " (e.g. install.packages(\"", pk[1], "\"))")
    }
    return(inst[1])
  }
  r <- solver_registry[[solver]]
  bad <- setdiff(codes, solver_cones(solver))
  if (length(bad))
    solver_stop("unsupported", "solver ", solver_label(solver), " does not support ",
         paste0(vapply(bad, function(b) cone_kind_of(b)$label, ""), " cones (\"", bad, "\")", collapse = ", "),
         "; use ", paste0(solver_label(fit), collapse = " or "))
  if (quadratic && !r$quadratic)
    solver_stop("unsupported", "solver ", solver_label(solver), " does not take a quadratic objective ",
         "(`P`); use ", paste0(solver_label(fit), collapse = " or "))
  if (!has_package(r$package))
    solver_stop("unavailable", "solver ", solver_label(solver), " needs the R package '", r$package,
         "', which is not installed: install.packages(\"", r$package, "\")")
  solver
}

# Options --------------------------------------------------------------------

# The options a solver accepts: the arguments of its control function, each
# with the kind of value its default has ("logical", "integer", "double",
# "choice" among the strings of the default, "string" for a NULL default).
solver_options <- function(solver) {
  r <- solver_registry[[solver]]
  f <- getExportedValue(r$package, r$control)
  lapply(formals(f), function(d) {
    if (is.symbol(d) && !nzchar(as.character(d))) return(list(kind = "any"))  # no default
    v <- eval(d, environment(f))
    if (is.null(v)) list(kind = "string")
    else if (is.logical(v)) list(kind = "logical")
    else if (is.integer(v)) list(kind = "integer")
    else if (is.numeric(v)) list(kind = "double")
    else if (is.character(v)) list(kind = "choice", choices = v)
    else list(kind = "any")
  })
}

installed_option_names <- function() {
  out <- list()
  for (s in names(solver_registry))
    if (has_package(solver_registry[[s]]$package))
      out[[s]] <- names(solver_options(s))
  out
}

# Checks the names of the user's options (`opts`, the `...` of
# solve_cone_program()) against `solver`'s, and their values; returns the
# values in the types the solver expects. With explicit = FALSE ("auto"),
# any option is an error.
check_solver_options <- function(solver, opts, explicit = TRUE) {
  if (!length(opts)) return(list())
  nms <- names(opts)
  if (is.null(nms) || any(is.na(nms) | !nzchar(nms)))
    solver_stop("argument", "solver options in `...` must be named")
  if (anyDuplicated(nms))
    solver_stop("argument", "solver option `", nms[anyDuplicated(nms)], "` is given twice")
  if (!explicit) {
    known <- installed_option_names()
    nm <- nms[1]
    owners <- names(known)[vapply(known, function(k) nm %in% k, logical(1))]
    if (length(owners))
      solver_stop("argument", "`", nm, "` is an option of solver ", paste0(solver_label(owners), collapse = " and "),
           "; solver options apply only to the solver they belong to: choose it ",
           "explicitly, e.g. solver = ", solver_label(owners[1]))
    solver_stop("argument", "`", nm, "` is not an option of any installed solver; with solver = \"auto\" ",
         "no solver options are accepted (see ?korvan_solvers)")
  }
  accepted <- solver_options(solver)
  bad <- setdiff(nms, names(accepted))
  if (length(bad)) {
    d <- utils::adist(bad[1], names(accepted))
    near <- names(accepted)[d <= 2]
    solver_stop("argument", "unknown option `", bad[1], "` for solver ", solver_label(solver),
         if (length(near)) paste0(" (did you mean `", near[which.min(d[d <= 2])], "`?)"),
         "; it accepts ", paste0("`", names(accepted), "`", collapse = ", "),
         " (see ?", solver_registry[[solver]]$package, "::",
         solver_registry[[solver]]$control, ")")
  }
  out <- opts
  for (nm in nms) out[nm] <- list(check_option_value(solver, nm, opts[[nm]], accepted[[nm]]))
  out
}

check_option_value <- function(solver, name, value, kind) {
  bad <- function(what)
    solver_stop("argument", "option `", name, "` of solver ", solver_label(solver), " must be ", what,
         ", not ", describe_value(value))
  scalar <- function(v) length(v) == 1L && is.null(dim(v)) && !is.na(v)
  switch(kind$kind,
    logical = {
      if (!is.logical(value) || !scalar(value)) bad("TRUE or FALSE")
      value
    },
    integer = {
      if (is.logical(value) && scalar(value)) value <- as.integer(value)
      if (!is.numeric(value) || !scalar(value) || value < 0 || value != round(value) ||
          value > .Machine$integer.max)
        bad("a single nonnegative whole number")
      as.integer(value)
    },
    double = {
      if (!is.numeric(value) || !scalar(value) || value < 0) bad("a single nonnegative number")
      as.double(value)
    },
    choice = {
      if (!is.character(value) || !scalar(value) || !value %in% kind$choices)
        bad(paste0("one of ", paste0("\"", kind$choices, "\"", collapse = ", ")))
      value
    },
    string = {
      if (!is.null(value) && (!is.character(value) || !scalar(value)))
        bad("a single string or NULL")
      value
    },
    value)
}

# The settings of one solve: korvan's defaults, `tol` on the solver's
# tolerance options, then the user's options (`opts`, checked here; with
# explicit = FALSE, i.e. solver = "auto", there must be none).
solver_settings <- function(solver, tol = default_solver_tol, opts = list(),
                            explicit = TRUE) {
  if (!is.numeric(tol) || length(tol) != 1L || is.na(tol) || !is.finite(tol) || tol <= 0)
    solver_stop("argument", "`tol` must be a single positive number")
  opts <- check_solver_options(solver, opts, explicit)
  r <- solver_registry[[solver]]
  control <- r$defaults
  control[r$tol] <- as.double(tol)
  control[names(opts)] <- opts
  list(solver = solver, tol = as.double(tol), control = control)
}
