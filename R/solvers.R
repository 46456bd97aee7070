# The conic solvers behind solve_cone_program(): one registry, the checks of
# the user's solver options, and one adapter per solver between korvan's
# conventions and the solver's.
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

map_status <- function(solver, code) {
  hit <- solver_status_table$status[solver_status_table$solver %in% c(solver, "any") &
                                      solver_status_table$code == code]
  if (length(hit)) hit[1] else "failed"
}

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

# Layout ---------------------------------------------------------------------

# The rows of K in a solver's layout: solver rows = T korvan rows, with T a
# permutation (cones in the solver's order) times each cone's own map of its
# rows (a kind's `solver` entry: a permutation of its coordinates, or a linear
# bijection onto the cone the solver takes, as for a dual exponential cone
# passed as an exponential one). Returns T, its inverse, the solver's cone
# sizes by key, and m.
solver_layout <- function(K, solver) {
  lay <- cone_layout(K)
  m <- if (nrow(lay)) as.integer(sum(lay$len)) else 0L
  order_keys <- solver_registry[[solver]]$order
  maps <- lapply(lay$name, function(code) cone_kind_of(code)$solver[[solver]])
  key <- vapply(maps, `[[`, "", "key")
  ord <- order(match(key, order_keys), seq_along(key))
  len <- as.integer(lay$len[ord])
  off <- cumsum(c(0L, len))[seq_along(len)]       # solver offset of each row of lay
  start <- as.integer(lay$start[ord])
  # rows without a map of their own: T = I on them, in one go
  plain <- vapply(maps[ord], function(mp) is.null(mp$rows), logical(1))
  ti <- list(rep.int(off[plain], len[plain]) + sequence(len[plain]))
  tj <- list(rep.int(start[plain], len[plain]) + sequence(len[plain]) - 1L)
  tx <- list(rep(1, sum(len[plain])))
  ui <- ti; uj <- tj; ux <- tx   # T^-1, from solver rows to korvan rows (transposed)
  for (r in which(!plain)) {
    row <- ord[r]
    M <- maps[[row]]$rows
    if (is.function(M)) M <- M(lay$size[row])
    M <- methods::as(methods::as(M, "CsparseMatrix"), "generalMatrix")
    # a permutation's inverse is its transpose; other maps are small
    perm <- all(M@x == 1) && all(Matrix::rowSums(M) == 1) && all(Matrix::colSums(M) == 1)
    Minv <- if (perm) Matrix::t(M) else methods::as(solve(as.matrix(M)), "CsparseMatrix")
    c <- nrow(M)
    cones <- len[r] %/% c
    add <- function(S, into) {
      t <- Matrix::summary(methods::as(S, "generalMatrix"))
      t <- t[t$x != 0, , drop = FALSE]
      base <- rep((seq_len(cones) - 1L) * c, each = nrow(t))
      list(i = base + t$i, j = base + t$j, x = rep(t$x, cones))
    }
    tt <- add(M)
    ti[[length(ti) + 1L]] <- off[r] + tt$i
    tj[[length(tj) + 1L]] <- start[r] - 1L + tt$j
    tx[[length(tx) + 1L]] <- tt$x
    tt <- add(Minv)
    ui[[length(ui) + 1L]] <- off[r] + tt$j
    uj[[length(uj) + 1L]] <- start[r] - 1L + tt$i
    ux[[length(ux) + 1L]] <- tt$x
  }
  T <- Matrix::sparseMatrix(i = unlist(ti), j = unlist(tj), x = unlist(tx), dims = c(m, m))
  # Tinv[korvan row, solver row]
  Tinv <- Matrix::sparseMatrix(i = unlist(uj), j = unlist(ui), x = unlist(ux), dims = c(m, m))
  # the solver's cone sizes by key: one per cone, or a count
  sizes <- lapply(order_keys, function(k) {
    rows <- ord[key[ord] == k]
    kind <- solver_kind(solver, k)
    if (is.null(kind)) return(NULL)
    v <- if (kind$one_per_size) {
      # each cone's parameter as the solver writes it
      vapply(rows, function(r) {
        f <- maps[[r]]$size
        if (is.null(f)) lay$size[r] else f(lay$size[r])
      }, numeric(1))
    } else sum(lay$size[rows])
    if (kind$sizes_are == "counts") as.integer(v) else as.double(v)
  })
  names(sizes) <- order_keys
  sizes <- sizes[!vapply(sizes, is.null, logical(1))]
  list(m = m, T = T, Tinv = Tinv, sizes = sizes)
}

# The kind a solver's key stands for (the first whose file names the key).
solver_kind <- function(solver, key) {
  for (kind in cone_kinds()) if (identical(kind$solver[[solver]]$key, key)) return(kind)
  NULL
}

# korvan rows -> solver rows, for a vector and for the rows of A.
layout_vector <- function(L, v) as.numeric(L$T %*% v)

layout_rows <- function(L, A) methods::as(L$T %*% A, "CsparseMatrix")

# Solver's s' and y' -> korvan's s = T^-1 s' and y = T'y'.
layout_back <- function(L, s_solver, y_solver) {
  list(s = as.numeric(L$Tinv %*% s_solver), y = as.numeric(Matrix::crossprod(L$T, y_solver)))
}

# The upper triangle of a symmetric P as a dsCMatrix.
upper_triangle <- function(P) {
  if (!inherits(P, "dsCMatrix"))
    P <- Matrix::forceSymmetric(methods::as(methods::as(P, "CsparseMatrix"), "generalMatrix"),
                                uplo = "U")
  if (P@uplo != "U") P <- Matrix::t(P)
  P
}

# Padding: one variable t (cost 0, no curvature) fixed by a new first
# equality row t = 0, and entered with coefficient 1 in the first cone row so
# that the equality rows and the cone rows each hold a stored entry (ECOS
# reads out of bounds, and may crash R, on a part with none). Neither changes
# the solution.
needs_padding <- function(d) {
  n <- ncol(d$A); m <- nrow(d$A); meq <- d$sizes$z
  n == 0L || m == 0L || (m > meq && !any(d$A@i >= meq)) || (meq > 0L && !any(d$A@i < meq))
}

pad_program <- function(d) {
  n <- ncol(d$A); m <- nrow(d$A); meq <- d$sizes$z
  A <- d$A
  col <- if (m > meq) c(0L, meq + 1L) else 0L
  d$A <- Matrix::sparseMatrix(i = c(A@i + 1L, col), p = c(A@p, length(A@i) + length(col)),
                              x = c(A@x, rep(1, length(col))), dims = c(m + 1L, n + 1L),
                              index1 = FALSE)
  d$b <- c(0, d$b)
  d$c <- c(d$c, 0)
  if (!is.null(d$P))
    d$P <- methods::new("dsCMatrix", i = d$P@i, p = c(d$P@p, d$P@p[n + 1L]),
                        x = d$P@x, Dim = c(n + 1L, n + 1L), uplo = "U")
  d$sizes$z <- meq + 1L
  d$padded <- TRUE
  d
}

unpad <- function(raw, d) {
  if (!isTRUE(d$padded)) return(raw)
  n <- ncol(d$A) - 1L
  raw$x <- raw$x[seq_len(n)]
  raw$y <- raw$y[-1L]
  raw$s <- raw$s[-1L]
  raw
}

# Fresh copies of everything a solver may write into (ECOS scales its data
# in place and unscales it, which leaves rounding in the vectors it was given).
private_copy <- function(d) {
  fresh <- function(v) { out <- vector(typeof(v), length(v)); out[] <- v; out }
  d$A@x <- fresh(d$A@x); d$A@i <- fresh(d$A@i); d$A@p <- fresh(d$A@p)
  d$b <- fresh(d$b); d$c <- fresh(d$c)
  if (!is.null(d$P)) { d$P@x <- fresh(d$P@x); d$P@i <- fresh(d$P@i); d$P@p <- fresh(d$P@p) }
  d$sizes <- lapply(d$sizes, fresh)
  d
}

# Runs f(), capturing what it prints, its warnings and messages (into the
# output), and its error (into the message); times the call alone.
guarded_call <- function(solver, f) {
  notes <- character()
  note <- function(cond, kind) {
    notes <<- c(notes, paste0(kind, ": ", trimws(conditionMessage(cond))))
  }
  value <- NULL
  t0 <- t1 <- NA_real_
  # Clarabel's console output comes from its compiled code, straight to the
  # process's standard output, which R cannot capture: no sink for it (a sink
  # costs as much as a small solve)
  capture <- if (identical(solver, "clarabel")) function(expr) { expr; character() }
             else utils::capture.output
  output <- capture(
    err <- tryCatch(withCallingHandlers({
      t0 <- proc.time()[["elapsed"]]
      value <- f()
      t1 <- proc.time()[["elapsed"]]
      NULL
    }, warning = function(w) { note(w, "warning"); invokeRestart("muffleWarning") },
       message = function(m) { note(m, "message"); invokeRestart("muffleMessage") }),
    error = function(e) { t1 <<- proc.time()[["elapsed"]]; e }))
  time <- t1 - t0
  msg <- NULL
  if (!is.null(err)) {
    msg <- paste0("solver ", solver_label(solver), " failed: ", conditionMessage(err))
  } else if (is.null(value)) {
    msg <- paste0("solver ", solver_label(solver), " returned no solution")
  }
  list(value = value, time = time, output = c(output, notes), message = msg)
}

# Adapters: one call each, on data already in the solver's layout ----------

nonempty_cones <- function(sz) {
  sz[vapply(sz, function(v) length(v) > 0L && any(v != 0), logical(1))]
}

call_scs <- function(d, control) {
  res <- scs::scs(A = d$A, b = d$b, obj = d$c, P = d$P, cone = nonempty_cones(d$sizes),
                  control = control)
  list(x = res$x, y = res$y, s = res$s, code = as.character(res$info$status_val),
       raw = res$info$status, iterations = res$info$iter)
}

call_clarabel <- function(d, control) {
  res <- clarabel::clarabel(A = d$A, b = d$b, q = d$c, P = d$P,
                            cones = nonempty_cones(d$sizes),
                            control = control)
  raw <- names(clarabel::solver_status_descriptions())[res$status]
  list(x = res$x, y = res$z, s = res$s, code = raw, raw = raw, iterations = res$iterations)
}

call_ecos <- function(d, control) {
  meq <- d$sizes$z
  m <- nrow(d$A)
  eq <- seq_len(meq)
  cone <- seq.int(meq + 1L, length.out = m - meq)
  part <- function(rows) methods::as(d$A[rows, , drop = FALSE], "CsparseMatrix")
  dims <- list(l = d$sizes$l, q = if (length(d$sizes$q)) d$sizes$q else NULL,
               e = d$sizes$ep)
  res <- ECOSolveR::ECOS_csolve(
    c = d$c, G = if (length(cone)) part(cone), h = d$b[cone], dims = dims,
    A = if (meq) part(eq), b = d$b[eq],
    control = do.call(ECOSolveR::ecos.control, control))
  if (is.null(res)) solver_stop("failed", "ECOS returned no solution (its set-up failed)")
  list(x = res$x, y = c(res$y, res$z), s = c(numeric(meq), res$s),
       code = as.character(res$retcodes[["exitFlag"]]), raw = res$infostring,
       iterations = res$retcodes[["iter"]])
}

# run_solver ------------------------------------------------------------------

# Solves min ½x'Px + c'x s.t. Ax + s = b, s in K with `solver` and `settings`
# (from solver_settings()). A is a dgCMatrix, b and c double vectors, K a
# korvan_cones, P NULL or an n x n symmetric matrix (a dsCMatrix; either
# triangle). Returns list(x, y, s, status, raw_status, iterations, timing,
# output, message) in korvan's conventions; never errors on what the solver
# does (a solver error is status "failed" with its message).
run_solver <- function(solver, A, b, c, K, P = NULL, settings = solver_settings(solver)) {
  st <- solver_structure(solver, A, K, P)
  run_structure(st, as.numeric(b), as.numeric(c), A@x, if (!is.null(P)) P@x, settings)
}

# What a solve needs that depends on the program's structure only (its
# solver, A's and P's patterns, the cones), computed once: the layout of the
# rows for the solver and, when that layout is a permutation of the rows (no
# dual exponential cone mapped to a primal one), the index maps that take A's
# and P's values and b straight to the solver's arrays; whether the program
# must be padded.
solver_structure <- function(solver, A, K, P = NULL) {
  reg <- solver_registry[[solver]]
  if (is.null(reg)) solver_stop("argument", "unknown solver ", solver_label(solver))
  if (!is.null(P) && !reg$quadratic)
    solver_stop("unsupported", "solver ", solver_label(solver),
                " does not take a quadratic objective (`P`)")
  n <- ncol(A); m <- nrow(A)
  L <- solver_layout(K, solver)
  if (L$m != m) solver_stop("argument", "the dimension of the cones (", L$m, ") must equal the number of ",
                     "rows of `A` (", m, ")")
  if (!is.null(P) && !identical(as.integer(dim(P)), c(n, n)))
    solver_stop("argument", "`P` must be ", n, " x ", n)
  st <- list(solver = solver, reg = reg, call = get(reg$call, mode = "function"), n = n,
             m = m, L = L, perm = NULL, TA = NULL, idxA = NULL, Pu = NULL, idxP = NULL,
             padded = FALSE)
  T <- L$T
  if (all(T@x == 1) && all(diff(T@p) == 1L) && !anyDuplicated(T@i)) {
    # a permutation: solver row r is korvan row perm[r]
    st$perm <- integer(m)
    st$perm[T@i + 1L] <- seq_len(m)
    Ai <- A
    Ai@x <- as.double(seq_along(A@x))
    TA <- layout_rows(L, Ai)
    st$idxA <- as.integer(TA@x)
    TA@x <- A@x[st$idxA]
    st$TA <- TA
  } else {
    st$A <- A
  }
  if (!is.null(P)) {
    Pi <- P
    Pi@x <- as.double(seq_along(P@x))
    Pu <- upper_triangle(Pi)
    st$idxP <- as.integer(Pu@x)
    Pu@x <- P@x[st$idxP]
    st$Pu <- Pu
  }
  probe <- list(A = if (!is.null(st$TA)) st$TA else layout_rows(L, A), sizes = L$sizes)
  st$padded <- needs_padding(probe)
  st
}

# One solve on a structure with the values b, c, A's (in A's pattern) and
# P's (in P's pattern, NULL without P); the result as run_solver()'s.
run_structure <- function(st, b, c, Ax, Px, settings) {
  n <- st$n; m <- st$m; L <- st$L
  if (!is.null(st$perm)) {
    TA <- st$TA
    # (the values set as the attribute the slot is: their length and type are
    # the pattern's by construction, and `@<-` checks cost a small solve's
    # share)
    attr(TA, "x") <- as.double(Ax[st$idxA])
    bs <- b[st$perm]
  } else {
    A <- st$A
    A@x <- Ax
    TA <- layout_rows(L, A)
    bs <- layout_vector(L, b)
  }
  Pu <- st$Pu
  if (!is.null(Pu)) attr(Pu, "x") <- as.double(Px[st$idxP])
  d <- list(A = TA, b = bs, c = c + 0, P = Pu, sizes = L$sizes)
  if (st$padded) d <- pad_program(d)
  # (Clarabel copies what it is given; ECOS scales in place, SCS is not trusted either)
  if (st$solver != "clarabel") d <- private_copy(d)
  r <- guarded_call(st$solver, function() st$call(d, settings$control))
  raw <- r$value
  ok <- is.null(r$message) &&
    length(raw$x) == ncol(d$A) && length(raw$y) == nrow(d$A) && length(raw$s) == nrow(d$A)
  if (!ok) {
    msg <- r$message
    if (is.null(msg)) msg <- paste0("solver ", solver_label(st$solver),
                                    " returned vectors of the wrong lengths")
    return(list(x = rep(NA_real_, n), y = rep(NA_real_, m), s = rep(NA_real_, m),
                status = "failed", raw_status = if (is.null(raw$raw)) "error" else raw$raw,
                iterations = if (is.null(raw$iterations)) NA_integer_ else raw$iterations,
                timing = r$time, output = r$output, message = msg))
  }
  raw <- unpad(raw, d)
  solver <- st$solver
  status <- map_status(solver, raw$code)
  x <- as.numeric(raw$x)
  if (!is.null(st$perm)) {
    s <- y <- numeric(m)
    s[st$perm] <- as.numeric(raw$s)
    y[st$perm] <- as.numeric(raw$y)
  } else {
    back <- layout_back(L, as.numeric(raw$s), as.numeric(raw$y))
    s <- back$s; y <- back$y
  }
  msg <- NULL
  prints <- solver_status_table$prints_error[solver_status_table$solver == solver &
                                               solver_status_table$code == raw$code]
  if (isTRUE(prints[1]) && length(r$output))
    msg <- paste0("solver ", solver_label(solver), " failed (", raw$raw, "): ",
                  paste(trimws(r$output), collapse = "; "))
  if (status %in% c("optimal", "optimal_inaccurate") && !all(is.finite(c(x, y, s)))) {
    status <- "failed"
    msg <- paste0("solver ", solver_label(solver), " reported ", raw$raw,
                  " but returned non-finite values")
  }
  iterations <- as.integer(raw$iterations)
  if (length(iterations) != 1L || isTRUE(iterations < 0L)) iterations <- NA_integer_
  list(x = x, y = y, s = s, status = status, raw_status = as.character(raw$raw),
       iterations = iterations, timing = r$time, output = r$output, message = msg)
}
