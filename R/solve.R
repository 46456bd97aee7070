# Solving a cone program with a real solver: the checks, the solver (see
# solvers.R), the refinement of its point (refine.R) and the solution object
# (solution.R).

#' Solve a cone program with a real solver
#'
#' Solves
#' \deqn{\min_x \tfrac12 x^T P x + c^T x \quad \mathrm{s.t.} \quad A x + s = b,\ s \in K}
#' and its dual (\eqn{P x + A^T y + c = 0,\ y \in K^*}) with one of the
#' solvers installed (CRAN packages `clarabel`, `ECOSolveR`, `scs`; see
#' [korvan_solvers] for what each supports and how its settings and statuses
#' map), returning a solution that [derivative()], [adjoint_derivative()] and
#' [jacobian()] take. Without `P` the objective is linear.
#'
#' `solver = "auto"` picks the first installed solver, in the order clarabel,
#' ECOS, SCS, that supports every cone of the problem (and the quadratic
#' objective, which ECOS does not take).
#'
#' With `refine = TRUE` (default) the solver's point is polished by Newton
#' steps on the optimality conditions, each a solve with the derivative
#' system that [derivative()] uses (its sparse factorisation). Each point is
#' judged by the largest relative KKT residual of [solution_quality()], and
#' the best point seen is returned, so the result is
#' never worse than the solver's point. The steps are not damped (the
#' projections have kinks, and from an interior-point solver's point the first
#' step often raises the residual before the next ones converge
#' quadratically). Refinement stops when that residual reaches rounding level,
#' after two steps in a row that did not improve on the best point, after
#' `refine_steps` steps, or before a factorisation that would take it past
#' its work budget. The budget is counted in factorisations of the
#' optimality conditions' Jacobian, never in seconds, so the same call returns
#' the same point, bit for bit, on a quiet or a loaded machine:
#' `getOption("korvan.refine_budget")` times the solver's own work in that
#' unit (default 0.3 for Clarabel and ECOS, whose points are close to
#' rounding level already, and 2 for SCS). An interior-point solver factors a
#' system of the same structure once per iteration, so its work is its
#' iteration count (and at least two factorisations); SCS factors a system of
#' A's pattern once and then, per iteration, solves with it and projects onto
#' the cones, so its work is the estimated cost of these (from the program's
#' shape) over that of one factorisation of the optimality conditions, whose
#' PSD blocks are dense: on an SDP that is often less than one factorisation,
#' and refinement says so and leaves SCS's point as it is. The budget is at
#' least as many factorisations as are estimated from the shape to take 0.1
#' s, so small programs are never held back.
#'
#' Where the optimality conditions are singular at the point (a degenerate
#' program: dependent active constraints, no strict complementarity), or two
#' Newton steps in a row did not help, refinement polishes. An LP or QP
#' (every cone zero or nonnegative) is polished first as first-order QP
#' solvers do: the active set is guessed from the point (rows with y > s),
#' the equality-constrained QP of those rows is solved (a sparse LDL'
#' factorisation of its regularised KKT system, refined against the
#' unregularised one), and a guess that puts some y or s outside its cone is
#' corrected and solved again (up to six solves, each counted against the
#' budget); the point is kept only when it lowers the residual. Where that
#' does not reach 1e-10, and for other cones, refinement goes on from the
#' best point with regularised steps that need no inverse of the Jacobian (its
#' equilibrated form shifted by delta on the diagonal, delta following the
#' residual as in Levenberg-Marquardt steps, each step refined against the
#' unshifted system), keeping a step only when it lowers the residual; it
#' stops at rounding level or says why not. `info$refine` says why it stopped,
#' with the residual before and after. The last factorisation goes with the
#' solution: the first derivative on it starts from that factor. A solver
#' status of `"optimal_inaccurate"` becomes `"optimal"` when refinement
#' brings the residual below 1e-9 (the solver's own status stays in
#' `info$status`); an `"optimal"` one becomes `"optimal_inaccurate"`, with a
#' warning of class `korvan_inaccurate_solution`, when the refined point still
#' misses the optimality conditions by more than
#' `getOption("korvan.derivative_tolerance")` (1e-6): the status tells the
#' truth about the point returned, not only the solver's view of it.
#'
#' A solution whose status is not `"optimal"` (infeasible, unbounded, solver
#' failure, or an inaccurate solution) gives a warning here; only optimal and
#' inaccurate solutions can be differentiated.
#'
#' @param A Constraint matrix, m x n: anything `Matrix` can coerce to a
#'   sparse matrix (base matrix, `Matrix` classes, a data frame of numbers).
#'   Its row and column names (or the names of `b` and `c`) name the
#'   entries of the solution and of the derivatives. For
#'   `solve_cone_program()`, also an ROI model (see "ROI models").
#' @section ROI models:
#' `solve_cone_program(op, solver = ...)` takes an ROI optimisation problem
#' (`ROI::OP()`, translated by [as_cone_program()]) in place of `A`, without
#' `b`, `c`, `cones` and `P`. Its solution (class `korvan_model_solution`, a
#' `korvan_solution` of the translated program) also holds the model's `map`
#' and its answer `model`: `objective` (the model's optimal value, in its
#' sense), `x` (per variable), `dual` (per constraint) and `dual_lower`,
#' `dual_upper` (per variable; `NA` for an infinite bound), duals as shadow
#' prices: the derivative of the model's optimal value with respect to the
#' constraint's right-hand side or the bound. [op_derivative()],
#' [op_adjoint_derivative()] and [sensitivity()] give derivatives in the
#' model's terms.
#'
#' @param b Numeric vector of length m.
#' @param c Numeric vector of length n.
#' @param cones The cone K: a [cones()] description or a list of blocks; its
#'   dimension must be m.
#' @param solver `"auto"`, `"clarabel"`, `"ecos"` or `"scs"`.
#' @param refine Polish the solver's solution (see Details): `TRUE` or
#'   `FALSE`.
#' @param ... Settings of the chosen solver, by the solver's own names (see
#'   [korvan_solvers]); only with an explicit `solver`. A name the solver
#'   does not know is an error.
#' @param tol The solver's tolerance (a single positive number), mapped to
#'   each solver's own settings (see [korvan_solvers]).
#' @param P For a quadratic objective: the n x n symmetric positive
#'   semidefinite matrix P, in any form Matrix can coerce (a symmetric
#'   class, or a general matrix, which must be symmetric). `NULL` (default)
#'   for a linear objective.
#' @param refine_steps The most Newton steps refinement takes.
#' @return An object of class `korvan_solution`: a list with `x`, `y`, `s`,
#'   `status` (`"optimal"`, `"optimal_inaccurate"`, `"infeasible"`,
#'   `"unbounded"` or `"failed"`), `solver`, `timing` (seconds spent in the
#'   solver), `info` (the solver's own status text, iterations, its console
#'   output and message, and the refinement's record), `quality` (see
#'   [solution_quality()]), and the problem data `A` (a `dgCMatrix`), `b`,
#'   `c`, `P` (`NULL` or a `dsCMatrix`), `cones`.
#' @examples
#' # minimise -x1 - x2 subject to x1 + 2 x2 <= 4, 3 x1 + x2 <= 6, x >= 0
#' A <- rbind(c(1, 2), c(3, 1), -diag(2))
#' if (length(available_solvers()) > 0) {
#'   sol <- solve_cone_program(A, b = c(4, 6, 0, 0), c = c(-1, -1),
#'                             cones = cones(l = 4))
#'   print(sol)
#'   sol$x
#' }
#' @export
solve_cone_program <- function(A, b, c, cones, solver = "auto", refine = TRUE, ...,
                               tol = 1e-9, P = NULL, refine_steps = 6L) {
  # an ROI model: translated and solved in roi.R
  if (inherits(A, "OP") || inherits(A, "korvan_cone_program")) {
    return(solve_model(A, solver = solver, refine = refine, ..., tol = tol,
                       refine_steps = refine_steps))
  }
  keep_rng_state()
  prog <- check_program(A, b, c, cones, P)
  refine <- arg_flag(refine, "refine")
  refine_steps <- arg_int(refine_steps, "refine_steps", lower = 1L, upper = 100L)
  opts <- check_solver_dots(list(...))
  program <- new_program(prog$A, prog$cones, prog$P, solver, tol, opts)
  solve_program(program, prog$b, prog$c, refine, refine_steps)
}

# One solve of a program object (program.R) for checked b and c: the solver,
# the refinement of its point, the solution object and the warnings about its
# status.
solve_program <- function(program, b, c, refine, refine_steps) {
  prog <- named_program(program$A, b, c, program$cones, program$P)
  solver <- program$solver
  res <- run_structure(program$structure, prog$b, prog$c, prog$A@x,
                       if (!is.null(prog$P)) prog$P@x, program$settings)
  info <- list(status = res$raw_status, iterations = res$iterations, output = res$output,
               message = res$message, refine = NULL)
  status <- res$status
  x <- res$x; y <- res$y; s <- res$s
  kkt <- NULL
  # the column orders of J's sparse factors, kept by the program for its next
  # solve (a program made before they were kept has none: a new store)
  orderings <- program$structure$orderings
  if (!is.environment(orderings)) orderings <- lu_orderings()
  if (refine && status %in% c("optimal", "optimal_inaccurate")) {
    ref <- refine_solution(prog, x, y, s, refine_steps,
                           refine_budget(solver, res$iterations, prog, program_shape(program)),
                           orderings = orderings)
    x <- ref$x; y <- ref$y; s <- ref$s
    kkt <- ref$kkt
    info$refine <- ref$info
    if (status == "optimal_inaccurate" && ref$info$after <= 1e-9) status <- "optimal"
  }
  sol <- new_solution(prog, x, y, s, status, solver, res$timing, info, kkt = kkt,
                      orderings = orderings)
  tol_d <- derivative_tolerance()
  if (refine && status == "optimal" && !isTRUE(sol$quality$max <= tol_d)) {
    # the solver's word against korvan's measure, once korvan has polished the
    # point: the status tells the truth about the point returned
    sol$status <- "optimal_inaccurate"
    warning(warningCondition(sprintf(paste0(
      "solver \"%s\" reported an optimal solution (%s), but the point returned meets the ",
      "optimality conditions only to a relative residual of %.2g (%s)%s, more than the ",
      "derivative tolerance %.2g (option korvan.derivative_tolerance): its status is ",
      "\"optimal_inaccurate\" and its derivatives will be warned about; tighten the ",
      "solver's `tol`%s"), solver, res$raw_status, sol$quality$max,
      names(which.max(unlist(sol$quality[quality_measures]))),
      paste0(" after refinement (", info$refine$reason, ")"), tol_d,
      " or raise `refine_steps` and options(korvan.refine_budget)"),
      class = c("korvan_inaccurate_solution", "korvan_warning"), call = NULL))
    return(sol)
  }
  if (status != "optimal") {
    warning(warningCondition(paste0(
      "solver \"", solver, "\" reported ", status_phrase(status), " (", res$raw_status, ")",
      if (!is.null(res$message)) paste0(": ", res$message),
      if (status == "optimal_inaccurate")
        sprintf("; its largest relative KKT residual is %.2g", sol$quality$max)
      else "; this is not a solution and cannot be differentiated"),
      class = c("korvan_solver_status", "korvan_warning"), call = NULL))
  }
  sol
}

# The work shape of a program object's structure (work_shape()), made on its
# first solve and kept with its column orders.
program_shape <- function(program) {
  store <- program$structure$orderings
  if (!is.environment(store)) return(work_shape(program))
  if (is.null(store$work_shape)) store$work_shape <- work_shape(program)
  store$work_shape
}

# Refinement's work budget, in factorisations of the optimality conditions'
# Jacobian J (the unit of refinement's own work; solves with a factor are
# cheap beside it): `getOption("korvan.refine_budget")` (else the solver's
# default: 0.3 for the interior-point solvers, 2 for SCS) times the solver's
# own work in the same unit, and at least a floor. An interior-point solver
# factors a system of J's structure once per iteration (its scaling blocks
# as dense as J's PSD blocks): its work is its iteration count, and at least
# two factorisations. SCS factors a system of A's pattern alone once and
# then takes, per iteration, a solve with it and the cones' projections
# (eigendecompositions for PSD cones): its work is the estimated seconds of
# these over the estimated seconds of one factorisation of J, which can be
# far smaller than one where J's PSD blocks are dense (work_shape()). The
# floor is as many factorisations as are estimated to take 0.1 s, so that
# small programs are never held back. Everything here is counted from the
# program and the solver's report, never timed: the same call gives the
# same budget, and the same point, on any machine and at any load.
refine_budget <- function(solver, iterations, prog, shape = work_shape(prog)) {
  mult <- getOption("korvan.refine_budget", solver_registry[[solver]]$refine_budget)
  if (!is.numeric(mult) || length(mult) != 1L || is.na(mult) || mult < 0) {
    stop(errorCondition("option `korvan.refine_budget` must be a single non-negative number",
                        class = "korvan_error", call = NULL))
  }
  if (length(iterations) != 1L || is.na(iterations)) return(Inf)
  floor_small <- floor(0.1 / shape$factor)
  if (identical(solver_registry[[solver]]$kind, "interior-point")) {
    return(max(mult * iterations, 2, floor_small))
  }
  first_order <- shape$first_factor + iterations * min(shape$first_factor, shape$first_iteration)
  max(mult * first_order / shape$factor, floor_small)
}

# The estimated seconds of a factorisation of J (kkt_factor_seconds()), and
# of a first-order solver's factorisation (of A's pattern, no dense blocks:
# 2.5e-7 s per stored entry, as kkt_factor_seconds() counts them) and of one
# of its iterations (two triangular solves with that factor, 2e-8 s per
# entry, and the cones' projections, about 2e-9 s times d^3 for a PSD cone
# of order d), from the program's structure alone: made once per program
# structure.
work_shape <- function(prog) {
  lay <- cone_layout(prog$cones)
  nnz_A <- length(prog$A@x)
  nnz_P <- if (is.null(prog$P)) 0 else 2 * length(prog$P@x)
  entries <- 2 * nnz_A + nnz_P + sum(lay$len)
  d <- lay$size[lay$name == "s"]
  list(factor = kkt_factor_seconds(lay, nnz_A, nnz_P), first_factor = 2.5e-7 * entries, first_iteration = 2e-8 * entries + 2e-9 * sum(d^3))
}
