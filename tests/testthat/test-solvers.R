# The solver layer: adapters checked on the point they return (optimality
# conditions with P), the status table on provoked statuses, option checks,
# inputs left alone, shapes that crash or confuse solvers, captured output,
# solver errors.

solver_pkg <- c(clarabel = "clarabel", ecos = "ECOSolveR", scs = "scs")
dgc <- function(A) korvan:::arg_sparse_matrix(A, "A")

# A planted program with a quadratic objective: P = B B' positive definite,
# c = -P x - A'y, so the planted (x, y, s) satisfies P x + A'y + c = 0 and is
# the unique solution. Three more columns than the planted linear program
# (P makes the solution unique with any number), so that P has off-diagonal
# entries whichever the family.
plant_qp <- function(K, seed) {
  p <- plant_program(K, seed)
  m <- length(p$b)
  p$A <- cbind(p$A, matrix(rnorm(3 * m), m))
  p$x <- c(p$x, rnorm(3))
  p$b <- as.numeric(p$A %*% p$x) + p$s
  n <- length(p$x)
  B <- matrix(rnorm(n * n), n)
  Pm <- B %*% t(B)
  p$P <- Matrix::forceSymmetric(Matrix::Matrix(Pm, sparse = TRUE), "U")
  p$c <- -as.numeric(Pm %*% p$x) - as.numeric(crossprod(p$A, p$y))
  p
}

# Largest residual of the optimality conditions at (x, y, s).
kkt_residual <- function(p, r, P = NULL) {
  Px <- if (is.null(P)) 0 else as.numeric(P %*% r$x)
  max(abs(Px + as.numeric(crossprod(p$A, r$y)) + p$c),
      abs(as.numeric(p$A %*% r$x) + r$s - p$b),
      abs(sum(r$s * r$y)))
}

qp_families <- list(
  orthant = cones(z = 1, l = 6),
  second_order = cones(l = 1, q = c(3, 4)),
  PSD = cones(l = 1, s = c(3, 2)),
  exponential = cones(l = 1, ep = 2),
  dual_exponential = cones(z = 1, ed = 2)
)
family_solvers <- list(orthant = c("clarabel", "ecos", "scs"),
                       second_order = c("clarabel", "ecos", "scs"),
                       PSD = c("clarabel", "scs"),
                       exponential = c("clarabel", "ecos", "scs"),
                       dual_exponential = c("clarabel", "ecos", "scs"))

test_that("every adapter returns a point satisfying the optimality conditions, with and without P", {
  for (fam in names(qp_families)) {
    for (solver in family_solvers[[fam]]) {
      skip_if_not_installed(solver_pkg[[solver]])
      quad <- if (korvan:::solver_registry[[solver]]$quadratic) c(FALSE, TRUE) else FALSE
      for (with_P in quad) {
        p <- if (with_P) plant_qp(qp_families[[fam]], 4) else plant_program(qp_families[[fam]], 4)
        info <- paste(solver, fam, if (with_P) "with P" else "without P")
        r <- korvan:::run_solver(solver, dgc(p$A), p$b, p$c, p$cones, p$P)
        expect_identical(r$status, "optimal", info = info)
        tol <- if (solver == "scs") 1e-6 else 1e-7
        expect_lt(kkt_residual(p, r, p$P), tol, label = info)
        expect_true(in_cone(r$s, p$cones, tol = tol), info = info)
        expect_true(in_cone(r$y, p$cones, dual = TRUE, tol = tol), info = info)
        expect_equal(r$x, p$x, tolerance = 1e-5, info = info)
      }
    }
  }
})

test_that("P is read whole whichever triangle it stores", {
  p <- plant_qp(qp_families$second_order, 5)
  lower <- Matrix::forceSymmetric(p$P, "L")
  general <- methods::as(p$P, "generalMatrix")
  for (solver in c("clarabel", "scs")) {
    skip_if_not_installed(solver_pkg[[solver]])
    for (form in list(lower, general)) {
      r <- korvan:::run_solver(solver, dgc(p$A), p$b, p$c, p$cones, form)
      expect_lt(kkt_residual(p, r, p$P), 1e-6, label = paste(solver, class(form)))
    }
  }
})

test_that("the layout maps rows and their duals consistently", {
  for (solver in names(korvan:::solver_registry)) {
    K <- if ("s" %in% korvan:::solver_cones(solver)) {
      cones(z = 2, l = 2, ed = 2, q = c(3, 2), s = 3, ep = 1, l = 1, s = 2, ed = 1)
    } else {
      cones(z = 2, l = 2, ed = 2, q = c(3, 2), ep = 1, l = 1, ed = 1)
    }
    m <- cone_dim(K)
    set.seed(1)
    v <- rnorm(m); w <- rnorm(m)
    A <- Matrix::rsparsematrix(m, 4, 0.5)
    x <- rnorm(4)
    L <- korvan:::solver_layout(K, solver)
    Tv <- korvan:::layout_vector(L, v)
    back <- korvan:::layout_back(L, Tv, w)
    # T^-1 T v = v, and (T'w).v = w.(T v)
    expect_equal(back$s, v, tolerance = 1e-14, info = solver)
    expect_equal(sum(back$y * v), sum(w * Tv), tolerance = 1e-12, info = solver)
    # rows of A as the vector A x
    expect_equal(as.numeric(korvan:::layout_rows(L, A) %*% x),
                 korvan:::layout_vector(L, as.numeric(A %*% x)), tolerance = 1e-12,
                 info = solver)
    sz <- function(k) if (is.null(L$sizes[[k]])) 0L else L$sizes[[k]]
    expect_identical(sum(sz("z")) + sum(sz("l")) + sum(sz("q")) +
                       sum(sz("s") * (sz("s") + 1L) / 2L) + 3L * (sz("ep") + sz("ed")), m,
                     info = solver)
  }
})

# Fixtures that provoke each status.
status_fixtures <- local({
  soc <- plant_program(planted_families$SOCP, 2)
  list(
    socp = soc,
    scaled = within(soc, A <- A * 1e300),
    infeasible = list(A = rbind(-1, 1), b = c(-1, 0), c = 1, cones = cones(l = 2)),
    unbounded = list(A = matrix(-1), b = 0, c = -1, cones = cones(l = 1)),
    unbounded2 = list(A = -diag(2), b = c(0, 0), c = c(-1, 1), cones = cones(l = 2)),
    # ||(x2 - 1, x1)|| <= x1: infeasible, but only in the limit
    weak = list(A = rbind(c(-1, 0), c(0, -1), c(-1, 0)), b = c(0, 1, 0), c = c(0, 1),
                cones = cones(q = 3)))
})

test_that("each solver status maps to korvan's", {
  row <- function(solver, fixture, opts, status, raw, tol = 1e-9)
    list(solver = solver, fixture = fixture, tol = tol, opts = opts, status = status, raw = raw)
  cases <- list(
    row("clarabel", "socp", list(), "optimal", "Solved"),
    row("clarabel", "socp", list(), "optimal_inaccurate", "AlmostSolved", tol = 1e-14),
    row("clarabel", "infeasible", list(), "infeasible", "PrimalInfeasible"),
    row("clarabel", "unbounded", list(), "unbounded", "DualInfeasible"),
    row("clarabel", "socp", list(max_iter = 1L), "failed", "MaxIterations"),
    row("clarabel", "socp", list(time_limit = 0), "failed", "MaxTime"),
    row("clarabel", "scaled", list(), "failed", "NumericalError"),
    row("ecos", "socp", list(), "optimal", "Optimal solution found"),
    row("ecos", "socp", list(), "optimal_inaccurate", "Close to optimal solution found",
        tol = 1e-14),
    row("ecos", "infeasible", list(), "infeasible", "Primal infeasible"),
    row("ecos", "unbounded", list(), "unbounded", "Dual infeasible"),
    row("ecos", "socp", list(maxit = 1L), "failed", "Maximum number of iterations reached"),
    row("ecos", "weak", list(), "failed", "Ran into numerical problems"),
    row("scs", "socp", list(), "optimal", "solved"),
    row("scs", "socp", list(max_iters = 5L), "optimal_inaccurate",
        "solved (inaccurate - reached max_iters)"),
    row("scs", "socp", list(time_limit_secs = 1e-9), "optimal_inaccurate",
        "solved (inaccurate - reached time_limit_secs)"),
    row("scs", "infeasible", list(), "infeasible", "infeasible"),
    row("scs", "infeasible", list(eps_infeas = 1e-16, max_iters = 50L), "infeasible",
        "infeasible (inaccurate - reached max_iters)", tol = 1e-15),
    row("scs", "unbounded", list(), "unbounded", "unbounded"),
    row("scs", "unbounded2", list(eps_infeas = 1e-16, max_iters = 20L), "unbounded",
        "unbounded (inaccurate - reached max_iters)", tol = 1e-15),
    row("scs", "socp", list(alpha = 2.5), "failed", "failure")
  )
  for (cs in cases) {
    skip_if_not_installed(solver_pkg[[cs$solver]])
    p <- status_fixtures[[cs$fixture]]
    settings <- korvan:::solver_settings(cs$solver, tol = cs$tol, opts = cs$opts)
    info <- paste(cs$solver, cs$fixture, cs$raw)
    expect_silent(r <- korvan:::run_solver(cs$solver, dgc(p$A), p$b, p$c, p$cones, NULL,
                                           settings))
    expect_identical(r$raw_status, cs$raw, info = info)
    expect_identical(r$status, cs$status, info = info)
    if (r$status == "optimal_inaccurate")
      expect_true(all(is.finite(c(r$x, r$y, r$s))), info = info)
  }
})

test_that("a status the solver explains in print carries that text as its message", {
  skip_if_not_installed("scs")
  p <- status_fixtures$socp
  expect_silent(r <- korvan:::run_solver("scs", dgc(p$A), p$b, p$c, p$cones, NULL,
                                         korvan:::solver_settings("scs", opts = list(alpha = 2.5))))
  expect_match(r$output, "alpha must be in", all = FALSE)
  expect_match(r$message, "^solver \"scs\" failed \\(failure\\): alpha must be in")
})

test_that("solver errors and panics are a failed status with the solver's message", {
  p <- status_fixtures$socp
  # option values that the solvers' own checks refuse (korvan's would refuse
  # them first; settings made by hand skip those)
  bad <- list(clarabel = list(max_iter = -1L), ecos = list(maxit = -1L))
  for (solver in names(bad)) {
    skip_if_not_installed(solver_pkg[[solver]])
    settings <- list(solver = solver, tol = 1e-9, control = bad[[solver]])
    expect_silent(r <- korvan:::run_solver(solver, dgc(p$A), p$b, p$c, p$cones, NULL, settings))
    expect_identical(r$status, "failed", info = solver)
    expect_match(r$message, paste0("^solver \"", solver, "\" failed: "), info = solver)
    expect_true(all(is.na(r$x)) && length(r$y) == length(p$b), info = solver)
  }
  skip_if_not_installed("clarabel")
  old <- korvan:::call_clarabel
  utils::assignInNamespace("call_clarabel", function(d, control)
    stop("panic happened: attempt to subtract with overflow"), "korvan")
  on.exit(utils::assignInNamespace("call_clarabel", old, "korvan"))
  expect_silent(r <- korvan:::run_solver("clarabel", dgc(p$A), p$b, p$c, p$cones))
  expect_identical(r$status, "failed")
  expect_identical(r$message, "solver \"clarabel\" failed: panic happened: attempt to subtract with overflow")
  expect_warning(sol <- solve_cone_program(p$A, p$b, p$c, p$cones, solver = "clarabel"),
                 "a failure.*panic happened")
  expect_identical(sol$status, "failed")
})

test_that("solver options are checked by name and value", {
  A <- diag(2); b <- c(1, 1); cc <- c(-1, -1); K <- cones(l = 2)
  skip_if_not_installed("scs")
  expect_error(korvan:::solver_settings("scs", opts = list(maxiters = 2L)),
               "unknown option `maxiters` for solver \"scs\" \\(did you mean `max_iters`\\?\\); it accepts .*`eps_abs`")
  expect_error(solve_cone_program(A, b, cc, K, solver = "scs", maxiters = 2L),
               "unknown option `maxiters` for solver \"scs\"")
  expect_error(korvan:::solver_settings("scs", opts = list(2L)), "must be named")
  expect_error(korvan:::solver_settings("scs", opts = list(verbose = "yes")),
               "option `verbose` of solver \"scs\" must be TRUE or FALSE")
  expect_error(korvan:::solver_settings("scs", tol = -1), "`tol` must be a single positive number")
  expect_error(korvan:::solver_settings("scs", tol = c(1e-3, 1e-4)), "`tol` must be a single")
  skip_if_not_installed("clarabel")
  expect_no_warning(expect_error(korvan:::solver_settings("clarabel", opts = list(max_iter = "a")),
                                 "option `max_iter` of solver \"clarabel\" must be a single nonnegative whole number"))
  expect_error(korvan:::solver_settings("clarabel", opts = list(direct_solve_method = "lu")),
               "must be one of \"auto\", \"qdldl\"")
  expect_error(korvan:::solver_settings("clarabel", opts = list(tol_feas = NA_real_)),
               "option `tol_feas` of solver \"clarabel\" must be a single nonnegative number")
  # under "auto" every option belongs to one solver, to be chosen explicitly
  expect_error(solve_cone_program(A, b, cc, K, max_iters = 10L),
               "`max_iters` is an option of solver \"scs\".*solver = \"scs\"")
  expect_error(solve_cone_program(A, b, cc, K, max_iter = 10L),
               "`max_iter` is an option of solver \"clarabel\"")
  expect_error(solve_cone_program(A, b, cc, K, verbose = TRUE),
               "`verbose` is an option of solver .*\"clarabel\".*\"scs\"")
  expect_error(solve_cone_program(A, b, cc, K, speed = 1), "`speed` is not an option of any")
  # explicit options override what tol sets
  s <- korvan:::solver_settings("clarabel", tol = 1e-6, opts = list(tol_feas = 1e-3))
  expect_identical(s$control[c("tol_gap_abs", "tol_gap_rel", "tol_feas")],
                   list(tol_gap_abs = 1e-6, tol_gap_rel = 1e-6, tol_feas = 1e-3))
})

test_that("every solver honours tol", {
  p <- plant_program(planted_families$SOCP, 6)
  for (solver in names(solver_pkg)) {
    skip_if_not_installed(solver_pkg[[solver]])
    run <- function(tol) korvan:::run_solver(solver, dgc(p$A), p$b, p$c, p$cones, NULL,
                                             korvan:::solver_settings(solver, tol = tol))
    loose <- run(1e-3); tight <- run(1e-10)
    expect_identical(c(loose$status, tight$status), c("optimal", "optimal"), info = solver)
    expect_lt(tight$iterations, 10 * loose$iterations + 1)
    expect_gt(loose$iterations, 0)
    expect_lt(loose$iterations, tight$iterations)
    expect_gt(kkt_residual(p, loose), 100 * kkt_residual(p, tight))
  }
})

test_that("ECOS is never handed P, and \"auto\" picks a solver that takes it", {
  K <- cones(l = 2)
  expect_error(korvan:::choose_solver("ecos", K, quadratic = TRUE),
               "solver \"ecos\" does not take a quadratic objective \\(`P`\\); use \"clarabel\" or \"scs\"")
  expect_error(korvan:::run_solver("ecos", dgc(diag(2)), c(1, 1), c(1, 1), K,
                                   Matrix::Diagonal(2)),
               "does not take a quadratic objective")
  pretend <- function(pkgs, code) {
    old <- korvan:::has_package
    utils::assignInNamespace("has_package", function(pkg) pkg %in% pkgs, "korvan")
    on.exit(utils::assignInNamespace("has_package", old, "korvan"))
    code
  }
  pretend(c("clarabel", "ECOSolveR", "scs"),
          expect_identical(korvan:::choose_solver("auto", K, quadratic = TRUE), "clarabel"))
  pretend(c("ECOSolveR", "scs"), {
    expect_identical(korvan:::choose_solver("auto", K, quadratic = TRUE), "scs")
    expect_identical(korvan:::choose_solver("auto", K, quadratic = FALSE), "ecos")
  })
  pretend("ECOSolveR",
          expect_error(korvan:::choose_solver("auto", K, quadratic = TRUE),
                       "no installed solver supports the cones of this quadratic program"))
})

test_that("solver failures are classed by cause", {
  A <- Matrix::Matrix(rbind(c(1, 0), c(0, 1), c(1, 1)), sparse = TRUE)
  Kp <- cones(p = 0.5)
  cases <- list(
    list(function() solve_cone_program(A, c(1, 1, 1), c(1, 1), Kp, solver = "ecos"),
         "korvan_solver_unsupported", "does not support power cones"),
    list(function() solve_cone_program(A, c(1, 1, 1), c(1, 1), cones(l = 3), P = diag(2),
                                       solver = "ecos"),
         "korvan_solver_unsupported", "does not take a quadratic objective"),
    list(function() solve_cone_program(A, c(1, 1, 1), c(1, 1), cones(l = 3), solver = "gurobi"),
         "korvan_argument_error", "`solver` must be one of"),
    list(function() solve_cone_program(A, c(1, 1, 1), c(1, 1), cones(l = 3), solver = "scs",
                                       maxiters = 2L),
         "korvan_argument_error", "unknown option `maxiters`"),
    list(function() korvan:::solver_settings("scs", tol = -1),
         "korvan_argument_error", "`tol` must be"))
  for (case in cases) {
    e <- tryCatch(case[[1]](), error = identity)
    expect_s3_class(e, case[[2]])
    expect_s3_class(e, "korvan_solver_error")
    expect_s3_class(e, "korvan_error")
    expect_match(conditionMessage(e), case[[3]])
  }
  old <- korvan:::has_package
  utils::assignInNamespace("has_package", function(pkg) FALSE, "korvan")
  on.exit(utils::assignInNamespace("has_package", old, "korvan"))
  e <- tryCatch(korvan:::choose_solver("scs", cones(l = 3)), error = identity)
  expect_s3_class(e, "korvan_solver_unavailable")
  expect_match(conditionMessage(e), "install.packages(\"scs\")", fixed = TRUE)
})

test_that("a solve leaves its inputs unchanged bit for bit", {
  # ECOS scales the vectors it is given in place: on this program, handed
  # the caller's c, it leaves it changed in the last bits
  for (solver in names(solver_pkg)) {
    skip_if_not_installed(solver_pkg[[solver]])
    p <- if (korvan:::solver_registry[[solver]]$quadratic) plant_qp(planted_families$LP, 1)
         else plant_program(planted_families$LP, 1)
    A <- dgc(p$A)
    before <- serialize(list(A, p$b, p$c, p$P, p$cones), NULL)
    r <- korvan:::run_solver(solver, A, p$b, p$c, p$cones, p$P)
    expect_identical(r$status, "optimal", info = solver)
    expect_identical(serialize(list(A, p$b, p$c, p$P, p$cones), NULL), before, info = solver)
    q <- plant_program(planted_families$LP, 1)
    before <- serialize(q, NULL)
    solve_cone_program(q$A, q$b, q$c, q$cones, solver = solver)
    expect_identical(serialize(q, NULL), before, info = solver)
  }
})

test_that("programs with empty or all-zero parts return cleanly from every solver", {
  # a part of A without a stored entry, equality or cone rows, is padded
  for (rows in list(rbind(c(0, 0), diag(2)), rbind(c(1, 0), c(0, 0), c(0, 0)))) {
    expect_true(korvan:::needs_padding(list(A = dgc(rows), sizes = list(z = 1L))))
  }
  expect_false(korvan:::needs_padding(list(A = dgc(diag(3)), sizes = list(z = 1L))))
  shapes <- list(
    # both infeasible (a negative slack) and dual infeasible (c != 0, A = 0)
    zero_A = list(A = matrix(0, 5, 1), b = c(0, 1, -1, 1, 1), c = 2, K = cones(z = 1, l = 4),
                  status = c("infeasible", "unbounded")),
    zero_A_eq = list(A = matrix(0, 2, 1), b = c(1, 1), c = 1, K = cones(z = 1, l = 1),
                     status = c("infeasible", "unbounded")),
    zero_A_feasible = list(A = matrix(0, 2, 1), b = c(0, 1), c = 0, K = cones(z = 1, l = 1),
                           status = "optimal"),
    # equality rows with no stored entry (ECOS read out of bounds on them)
    zero_eq_rows = list(A = rbind(c(0, 0), -diag(2), c(0.5, 1)), b = c(0, 0, 0, 3),
                        c = c(1, -1), K = cones(z = 1, l = 3), status = "optimal", x = c(0, 3)),
    zero_eq_rows_infeasible = list(A = rbind(c(0, 0), -diag(2)), b = c(1, 0, 0), c = c(1, 1),
                                   K = cones(z = 1, l = 2), status = "infeasible"),
    zero_cone_rows = list(A = rbind(diag(2), matrix(0, 2, 2)), b = c(1, 2, 3, 0), c = c(1, 1),
                          K = cones(z = 2, l = 2), status = "optimal", x = c(1, 2)),
    zero_exp_rows = list(A = rbind(diag(2), matrix(0, 3, 2)), b = c(1, 2, 0, 1, 2),
                         c = c(1, 1), K = cones(z = 2, ep = 1), status = "optimal", x = c(1, 2)),
    zero_cone_infeasible = list(A = matrix(0, 4, 2), b = c(1, -2, 1, 1), c = c(0, 0),
                                K = cones(l = 4), status = "infeasible"),
    no_columns = list(A = matrix(0, 2, 0), b = c(0, 1), c = numeric(0), K = cones(z = 1, l = 1),
                      status = "optimal"),
    no_columns_infeasible = list(A = matrix(0, 2, 0), b = c(0, -1), c = numeric(0),
                                 K = cones(z = 1, l = 1), status = "infeasible"),
    no_rows = list(A = matrix(0, 0, 2), b = numeric(0), c = c(0, 0), K = cones(),
                   status = "optimal", x = c(0, 0)),
    no_rows_unbounded = list(A = matrix(0, 0, 2), b = numeric(0), c = c(1, 0), K = cones(),
                             status = "unbounded"),
    no_rows_P = list(A = matrix(0, 0, 2), b = numeric(0), c = c(1, -1), K = cones(),
                     P = Matrix::forceSymmetric(Matrix::Matrix(diag(2), sparse = TRUE)),
                     status = "optimal", x = c(-1, 1))
  )
  for (solver in names(solver_pkg)) {
    skip_if_not_installed(solver_pkg[[solver]])
    for (nm in names(shapes)) {
      sh <- shapes[[nm]]
      if (!is.null(sh$P) && !korvan:::solver_registry[[solver]]$quadratic) next
      info <- paste(solver, nm)
      expect_silent(r <- korvan:::run_solver(solver, dgc(sh$A), sh$b, sh$c, sh$K, sh$P))
      expect_true(r$status %in% sh$status, info = paste(info, r$status, r$raw_status))
      expect_identical(c(length(r$x), length(r$y), length(r$s)),
                       c(ncol(sh$A), nrow(sh$A), nrow(sh$A)), info = info)
      if (r$status == "optimal") {
        p <- list(A = sh$A, b = sh$b, c = sh$c)
        expect_lt(kkt_residual(p, r, sh$P), 1e-6, label = info)
        expect_true(in_cone(r$s, sh$K, tol = 1e-6) && in_cone(r$y, sh$K, dual = TRUE, tol = 1e-6),
                    info = info)
        if (!is.null(sh$x)) expect_equal(r$x, sh$x, tolerance = 1e-6, info = info)
      }
    }
    # the two shapes through the user's function
    sh <- shapes$zero_A
    expect_warning(sol <- solve_cone_program(sh$A, sh$b, sh$c, sh$K, solver = solver),
                   "infeasible|unbounded", info = solver)
    sh <- shapes$zero_A_eq
    expect_warning(sol <- solve_cone_program(sh$A, sh$b, sh$c, sh$K, solver = solver),
                   "infeasible|unbounded", info = solver)
  }
})

test_that("solver console output is captured, not printed", {
  p <- status_fixtures$socp
  skip_if_not_installed("scs")
  expect_silent(r <- korvan:::run_solver("scs", dgc(p$A), p$b, p$c, p$cones, NULL,
                                         korvan:::solver_settings("scs", opts = list(verbose = TRUE))))
  expect_identical(r$status, "optimal")
  expect_match(r$output, "SCS v", all = FALSE)
  expect_silent(sol <- solve_cone_program(p$A, p$b, p$c, p$cones, solver = "scs", verbose = TRUE))
  expect_match(sol$info$output, "SCS v", all = FALSE)
})
