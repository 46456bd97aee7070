# A derivative korvan returns without a warning is right; one that may be
# wrong comes with a classed warning. Each case here is a program where a
# number used to come back wrong without a word.

test_that("a lasso's derivative is accurate or warned, for every solver, refined or not", {
  L <- lasso_program(300, 8, lambda = 0.2 * sqrt(300), seed = 4)
  set.seed(5)
  dg <- rnorm(300)
  db <- c(numeric(2 * L$p), 0, 0, -2 * dg)
  dc <- c(numeric(L$p), rep(1, L$p), 0)
  for (solver in available_solvers()) {
    for (refine in c(TRUE, FALSE)) {
      info <- paste(solver, "refine", refine)
      sol <- with_warnings(solve_cone_program(L$A, L$b, L$c, L$cones, solver = solver,
                                              refine = refine))
      x <- sol$x[seq_len(L$p)]
      for (method in c("sparse", "lsqr")) {
        d <- with_warnings(derivative(sol, db = db, dc = dc, method = method))
        err <- rel_err(d$dx[seq_len(L$p)], lasso_derivative(L, x, dg, 1))
        expect_true(err <= 1e-6 || length(attr(d, "warned")) > 0,
                    label = paste(info, method, "error", format(err)))
      }
      if (refine) {
        # refined, the sparse road is accurate and says nothing
        d <- with_warnings(derivative(sol, db = db, dc = dc))
        expect_identical(attr(d, "warned"), character(), info = info)
        expect_lt(rel_err(d$dx[seq_len(L$p)], lasso_derivative(L, x, dg, 1)), 1e-8)
      }
    }
  }
})

test_that("refinement never returns a point worse than the solver's, exponential cones included", {
  for (solver in available_solvers()) {
    for (fam in c("SOCP", "exponential", "mixed")) {
      if (solver == "ecos" && fam == "mixed") next
      P <- plant_program(planted_families[[fam]], 6)
      raw <- with_warnings(solve_cone_program(P$A, P$b, P$c, P$cones, solver = solver,
                                              refine = FALSE))
      ref <- with_warnings(solve_cone_program(P$A, P$b, P$c, P$cones, solver = solver))
      info <- paste(solver, fam)
      expect_lte(ref$quality$max, raw$quality$max, label = info)
      expect_equal(ref$info$refine$before, raw$quality$max, tolerance = 1e-6, info = info)
      expect_lt(ref$quality$max, 1e-12, label = info)
    }
  }
  # a point that refinement cannot improve comes back unchanged
  P <- plant_program(planted_families$LP, 2)
  prog <- korvan:::check_program(P$A, P$b, P$c, P$cones)
  r <- korvan:::refine_solution(prog, P$x, P$y, P$s)
  expect_identical(r$info$steps, 0L)
  expect_equal(r$x, P$x)
})

test_that("a derivative belongs to the data of the object it was called with", {
  A <- rbind(c(1, 2), c(3, 1), -diag(2))
  b <- c(4, 6, 0, 0)
  sol <- cone_solution(A, b, c(-1, -1), cones(l = 4), x = c(1.6, 1.2),
                       y = c(0.4, 0.2, 0, 0), s = c(0, 0, 1.6, 1.2))
  d0 <- derivative(sol, db = b)
  s2 <- sol
  s2$A <- 2 * s2$A
  s2$x <- s2$x / 2
  s2$s <- as.numeric(b - s2$A %*% s2$x)
  s2$y <- s2$y / 2
  d2 <- derivative(s2, db = b)
  expect_equal(derivative(sol, db = b)$dx, d0$dx)
  expect_false(isTRUE(all.equal(d2$dx, d0$dx)))
  # an edit in place of the copy's data
  s3 <- sol
  s3$b[1] <- 5
  expect_false(identical(korvan:::solution_cache(s3), korvan:::solution_cache(sol)))
  expect_equal(derivative(sol, db = b)$dx, d0$dx)
  # a solution from another R process rebuilds its cache
  s4 <- unserialize(serialize(sol, NULL))
  expect_equal(derivative(s4, db = b, method = "sparse")$dx, d0$dx)
})

test_that("derivatives that do not exist are warned about in every method", {
  degenerate <- list(
    # x >= 1 written twice: the dual is not unique
    twice = list(A = matrix(-1, 2, 1), b = c(-1, -1), c = 1, K = cones(l = 2),
                 x = 1, y = c(0.5, 0.5), s = c(0, 0)),
    # x >= 0 and x <= 0 with c = 0, y = s = 0: no strict complementarity
    flat = list(A = matrix(c(-1, 1), 2, 1), b = c(0, 0), c = 0, K = cones(l = 2),
                x = 0, y = c(0, 0), s = c(0, 0)),
    # minimise x1 + x2 subject to x1 + x2 >= 1, x >= 0: the primal is not unique
    ridge = list(A = rbind(c(-1, -1), -diag(2)), b = c(-1, 0, 0), c = c(1, 1),
                 K = cones(l = 3), x = c(0.5, 0.5), y = c(1, 0, 0), s = c(0, 0.5, 0.5)))
  expected <- list(twice = "korvan_nonunique_solution", flat = "korvan_not_differentiable",
                   ridge = "korvan_nonunique_solution")
  for (nm in names(degenerate)) {
    f <- degenerate[[nm]]
    for (method in c("auto", "sparse", "dense", "lsqr")) {
      info <- paste(nm, method)
      # a warning about the solution is given once per solution, and recorded
      # in every result it applies to
      sol <- cone_solution(f$A, f$b, f$c, f$K, f$x, f$y, f$s)
      d <- with_warnings(derivative(sol, db = rep(1, length(f$b)), method = method))
      expect_true(expected[[nm]] %in% attr(d, "warned"), info = info)
      expect_true(expected[[nm]] %in% d$info$warnings, info = info)
      g <- with_warnings(adjoint_derivative(sol, dx = rep(1, length(f$x)), method = method))
      expect_false(expected[[nm]] %in% attr(g, "warned"), info = info)
      expect_true(expected[[nm]] %in% g$info$warnings, info = info)
      sol <- cone_solution(f$A, f$b, f$c, f$K, f$x, f$y, f$s)
      g <- with_warnings(adjoint_derivative(sol, dx = rep(1, length(f$x)), method = method))
      expect_true(expected[[nm]] %in% attr(g, "warned"), info = info)
    }
  }
})

test_that("a derivative solve is checked after the fact", {
  P <- plant_program(planted_families$SOCP, 3)
  sol <- planted_solution(P)
  entry <- korvan:::solution_entry(sol)
  settings <- function(method, iter_lim = NULL) {
    korvan:::solve_settings(method, 0, 1e-12, 1e-12, 1e12, iter_lim, entry$sys$N)
  }
  B <- korvan:::forward_rhs(entry$sys, list(k = 1L, db = matrix(rnorm(length(P$b)))))
  out <- korvan:::solve_system(entry, B, FALSE, settings("sparse"))
  expect_lt(out$residual, 1e-14)
  # a solve stopped early leaves a backward error that the call warns about
  bad <- korvan:::solve_system(entry, B, FALSE, settings("lsqr", 2L))
  expect_gt(bad$residual, 1e-6)
  expect_warning(korvan:::signal_derivative_warnings(entry, bad),
                 class = "korvan_inaccurate_derivative")
})

test_that("refinement stops before a factorisation its work budget cannot pay for, and says so", {
  P <- plant_program(planted_families$SOCP, 23)
  prog <- korvan:::check_program(P$A, P$b, P$c, P$cones)
  set.seed(1)
  y <- P$y + 1e-6 * rnorm(length(P$y))
  ref <- korvan:::refine_solution(prog, P$x, y, P$s, budget = 0)
  expect_match(ref$info$reason, "work budget")
  expect_identical(ref$info$factorisations, 0L)
  expect_null(ref$kkt)
  ref <- korvan:::refine_solution(prog, P$x, y, P$s)
  expect_lt(ref$info$after, 1e-12)
  expect_false(is.null(ref$kkt))
  # a negative budget is an error that names the option
  old <- options(korvan.refine_budget = -1)
  on.exit(options(old))
  expect_error(korvan:::refine_budget("clarabel", 1), "korvan.refine_budget")
  # the budget is a multiple of the solver's work, counted in factorisations:
  # an interior-point solver's iterations (at least two), SCS's one
  # factorisation and its iterations, on the scale of a factorisation of J
  options(korvan.refine_budget = 0.5)
  expect_identical(korvan:::refine_budget("clarabel", 1e6, prog), 5e5)
  expect_identical(korvan:::refine_budget("ecos", 1e6, prog), 5e5)
  scs <- korvan:::refine_budget("scs", 1e6, prog)
  expect_true(scs > 0.5 && scs <= 0.5 * (1 + 1e6))
  options(korvan.refine_budget = 0)
  expect_gte(korvan:::refine_budget("clarabel", 10, prog), 2)
  # a PSD cone whose derivative block is dense makes a factorisation of J
  # far dearer than SCS's iterations: 100 of them on a cone of order 60
  # (about 0.05 s of SCS by the estimate) buy no factorisation of J (about
  # 20 s by the estimate), while an interior-point solver's iterations each
  # count as one
  options(korvan.refine_budget = 2)
  d <- 60L
  sdp <- list(A = Matrix::sparseMatrix(i = seq_len(d * (d + 1) / 2), j = rep(1L, d * (d + 1) / 2),
                                       x = 1),
              cones = list(list(name = "s", size = d)), P = NULL)
  expect_lt(korvan:::refine_budget("scs", 100, sdp), 1)
  expect_identical(korvan:::refine_budget("clarabel", 10, sdp), 20)
})

test_that("refinement's result does not depend on the clock", {
  skip_if_not_installed("clarabel")
  # nothing that decides where refinement stops reads a clock
  for (f in c("refine_solution", "polish_regularised", "polish_active_set", "refine_budget",
              "handed_system", "kkt_newton_step", "kkt_regularised_factor",
              "kkt_regularised_step")) {
    expect_false(any(grepl("proc.time|Sys.time|system.time|difftime",
                           deparse(get(f, asNamespace("korvan"))))), label = f)
  }
  # the solver's measured time is what the clock gives refinement; a machine
  # so loaded that the solver seemed to take a nanosecond, or an hour, returns
  # the same point bit for bit, at the default budget and at a tight one
  P <- plant_program(planted_families$SOCP, 5)
  real <- korvan:::guarded_call
  on.exit(utils::assignInNamespace("guarded_call", real, "korvan"), add = TRUE)
  solve_at <- function(seconds) {
    utils::assignInNamespace("guarded_call", function(solver, f) {
      r <- real(solver, f)
      r$time <- seconds
      r
    }, "korvan")
    on.exit(utils::assignInNamespace("guarded_call", real, "korvan"))
    solve_cone_program(P$A, P$b, P$c, P$cones, solver = "clarabel")
  }
  for (mult in c(0.3, 0.05)) {
    old <- options(korvan.refine_budget = mult)
    a <- solve_at(1e-9)
    b <- solve_at(3600)
    options(old)
    expect_identical(a[c("x", "y", "s", "status")], b[c("x", "y", "s", "status")])
    expect_identical(a$info$refine, b$info$refine)
    expect_lt(a$quality$max, 1e-12)
  }
})
