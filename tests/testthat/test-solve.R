solver_families <- list(
  clarabel = names(planted_families),
  ecos = c("LP", "SOCP", "exponential", "dual_exponential"),
  scs = names(planted_families)
)
solver_pkg <- c(clarabel = "clarabel", ecos = "ECOSolveR", scs = "scs")

# A solver's raw solution, mapped back, must satisfy the optimality
# conditions: A x + s = b, A'y + c = 0, s in K, y in K*, s'y = 0; and, the
# planted solution being unique, be near it (a wrong sign, order or scaling
# in the mapping is off by O(1); interior-point duals on curved cones are
# accurate only to about the square root of the solver's tolerance).
test_that("every adapter maps its solution back exactly, for every cone it supports", {
  for (solver in names(solver_families)) {
    skip_if_not_installed(solver_pkg[[solver]])
    tol <- if (solver == "scs") 1e-5 else 1e-7
    for (fam in solver_families[[solver]]) {
      for (seed in 1:2) {
        P <- plant_program(planted_families[[fam]], seed)
        info <- paste(solver, fam, seed)
        sol <- solve_cone_program(P$A, P$b, P$c, P$cones, solver = solver,
                                  refine = FALSE)
        expect_identical(sol$status, "optimal", info = info)
        r <- solution_quality(sol)
        expect_lt(r$primal, tol, label = info)
        expect_lt(r$dual, tol, label = info)
        expect_lt(r$gap, tol, label = info)
        expect_true(in_cone(sol$s, P$cones, tol = tol), info = info)
        expect_true(in_cone(sol$y, P$cones, dual = TRUE, tol = tol), info = info)
        expect_equal(sol$x, P$x, tolerance = 100 * tol, info = info)
        expect_equal(sol$s, P$s, tolerance = 100 * tol, info = info)
        expect_equal(sol$y, P$y, tolerance = 1e-3, info = info)
      }
    }
  }
})

test_that("refinement brings every solver's solution to the planted one", {
  for (solver in names(solver_families)) {
    skip_if_not_installed(solver_pkg[[solver]])
    for (fam in solver_families[[solver]]) {
      P <- plant_program(planted_families[[fam]], 3)
      info <- paste(solver, fam)
      sol <- solve_cone_program(P$A, P$b, P$c, P$cones, solver = solver)
      ref <- sol$info$refine
      expect_lte(ref$after, ref$before)
      # exponential projections are accurate to about 1e-8
      tol <- if (grepl("exp|mixed", fam)) 1e-6 else 1e-10
      expect_equal(sol$x, P$x, tolerance = tol, info = info)
      expect_equal(sol$y, P$y, tolerance = tol, info = info)
      expect_equal(sol$s, P$s, tolerance = tol, info = info)
    }
  }
})

test_that("the solution object carries the data and prints", {
  skip_if_not_installed("ECOSolveR")
  P <- plant_program(planted_families$LP, 3)
  sol <- solve_cone_program(P$A, P$b, P$c, P$cones, solver = "ecos")
  expect_s3_class(sol, "korvan_solution")
  expect_s4_class(sol$A, "dgCMatrix")
  expect_identical(sol$solver, "ecos")
  expect_true(is.numeric(sol$timing) && sol$timing >= 0)
  expect_output(print(sol), "solved by ecos: optimal")
  expect_output(print(summary(sol)), "complementarity")
  expect_output(print(summary(sol)), "dual residual")
})

test_that("A is accepted as any matrix Matrix can coerce", {
  skip_if_not_installed("ECOSolveR")
  A <- rbind(c(2, 1), c(1, 3))
  K <- cones(l = 2)
  b <- c(4, 5); cc <- c(-1, -1)
  ref <- solve_cone_program(A, b, cc, K, solver = "ecos")$x
  forms <- list(dense = Matrix::Matrix(A, sparse = FALSE),
                triplet = methods::as(Matrix::Matrix(A, sparse = TRUE), "TsparseMatrix"),
                symmetric = Matrix::forceSymmetric(Matrix::Matrix(rbind(c(2, 1), c(1, 3)))),
                integer = matrix(as.integer(A), 2),
                data.frame = as.data.frame(A))
  for (nm in names(forms)) {
    sol <- solve_cone_program(forms[[nm]], b, cc, K, solver = "ecos")
    expect_s4_class(sol$A, "dgCMatrix")
    expect_equal(unname(sol$x), unname(ref), tolerance = 1e-8, info = nm)
  }
})

test_that("\"auto\" prefers an installed interior-point solver supporting every cone", {
  ns <- asNamespace("korvan")
  installed <- korvan:::available_solvers()
  lp <- cones(l = 2)
  psd <- cones(s = 2)
  if ("clarabel" %in% installed) {
    expect_identical(korvan:::choose_solver("auto", psd), "clarabel")
    expect_identical(korvan:::choose_solver("auto", lp), "clarabel")
  }
  # pretend only some packages are installed
  pretend <- function(pkgs, code) {
    old <- ns$has_package
    utils::assignInNamespace("has_package", function(pkg) pkg %in% pkgs, "korvan")
    on.exit(utils::assignInNamespace("has_package", old, "korvan"))
    code
  }
  pretend(c("ECOSolveR", "scs"), {
    expect_identical(korvan:::choose_solver("auto", lp), "ecos")
    expect_identical(korvan:::choose_solver("auto", psd), "scs")
  })
  pretend("ECOSolveR", {
    expect_error(korvan:::choose_solver("auto", psd),
                 "no installed solver supports.*install.packages\\(\"clarabel\"\\)")
    expect_error(korvan:::choose_solver("scs", lp),
                 "needs the R package 'scs'.*install.packages\\(\"scs\"\\)")
  })
})

test_that("errors a user meets say what is wrong", {
  A <- rbind(c(1, 2), c(3, 1), -diag(2))
  b <- c(4, 6, 0, 0); cc <- c(-1, -1); K <- cones(l = 4)
  expect_error(solve_cone_program(A, b[-1], cc, K), "`b` has length 3, but must have length 4")
  expect_error(solve_cone_program(A, b, c(cc, 1), K), "`c` has length 3, but must have length 2")
  expect_error(solve_cone_program(A, b, cc, cones(l = 3)), "dimension of `cones` \\(3\\)")
  expect_error(solve_cone_program(A, c(b[-1], NA), cc, K), "non-finite")
  expect_error(solve_cone_program("A", b, cc, K), "`A` must be a numeric matrix")
  expect_error(solve_cone_program(A, b, cc, K, solver = "gurobi"), "`solver` must be one of")
  expect_error(solve_cone_program(diag(3), numeric(3), numeric(3), cones(s = 2),
                                  solver = "ecos"),
               "solver \"ecos\" does not support semidefinite cones \\(\"s\"\\)")
})

test_that("infeasible and unbounded programs are reported and not differentiated", {
  for (solver in names(solver_pkg)) {
    skip_if_not_installed(solver_pkg[[solver]])
    # x >= 1 and x <= 0
    expect_warning(sol <- solve_cone_program(rbind(-1, 1), c(-1, 0), 1, cones(l = 2),
                                             solver = solver),
                   "infeasible", info = solver)
    expect_identical(sol$status, "infeasible", info = solver)
    expect_error(derivative(sol, db = c(1, 0)), "cannot differentiate.*infeasible",
                 info = solver)
    expect_error(adjoint_derivative(sol, dx = 1), "cannot differentiate", info = solver)
    # minimise -x subject to x >= 0
    expect_warning(sol <- solve_cone_program(matrix(-1), 0, -1, cones(l = 1),
                                             solver = solver),
                   "unbounded", info = solver)
    expect_identical(sol$status, "unbounded", info = solver)
    expect_error(derivative(sol, db = 1), "unbounded", info = solver)
  }
})
