# Refined solutions are accurate to rounding, or to about 1e-8 where an
# exponential projection is involved; central differences with t = 1e-4 then
# carry errors of about 1e-8 / t.
fd_solvers <- list(
  clarabel = list(pkg = "clarabel", families = names(planted_families), tol = 3e-4),
  ecos = list(pkg = "ECOSolveR", tol = 3e-4,
              families = c("LP", "SOCP", "exponential", "dual_exponential")),
  scs = list(pkg = "scs", families = names(planted_families), tol = 3e-4)
)

dot3 <- function(g, d) sum(g$dx * d$dx) + sum(g$dy * d$dy) + sum(g$ds * d$ds)

test_that("forward mode agrees with finite differences of re-solving, per solver and cone family", {
  for (solver in names(fd_solvers)) {
    S <- fd_solvers[[solver]]
    skip_if_not_installed(S$pkg)
    for (fam in S$families) {
      P <- plant_program(planted_families[[fam]], seed = 5)
      d <- random_direction(P)
      sol <- solve_cone_program(P$A, P$b, P$c, P$cones, solver = solver)
      fw <- derivative(sol, d$dA, d$db, d$dc)
      fd <- fd_resolve(P, d, solver, t = 1e-4)
      for (v in c("dx", "dy", "ds"))
        expect_lt(rel_err(fw[[v]], fd[[v]]), S$tol,
                  label = paste(solver, fam, v, "vs finite differences"))
    }
  }
})

test_that("reverse mode matches forward mode by the dot-product identity, lsqr matches dense", {
  for (fam in names(planted_families)) {
    for (seed in 1:2) {
      P <- plant_program(planted_families[[fam]], seed)
      sol <- planted_solution(P)
      d <- random_direction(P, seed + 10)
      set.seed(seed + 20)
      g <- list(dx = rnorm(length(P$x)), dy = rnorm(length(P$y)), ds = rnorm(length(P$s)))
      info <- paste(fam, seed)
      fw <- derivative(sol, d$dA, d$db, d$dc, method = "lsqr")
      fw_dense <- derivative(sol, d$dA, d$db, d$dc, method = "dense")
      bw <- adjoint_derivative(sol, g$dx, g$dy, g$ds, method = "lsqr")
      bw_dense <- adjoint_derivative(sol, g$dx, g$dy, g$ds, method = "dense")
      for (v in c("dx", "dy", "ds"))
        expect_equal(fw[[v]], fw_dense[[v]], tolerance = 1e-7, info = paste(info, v))
      expect_equal(bw$db, bw_dense$db, tolerance = 1e-7, info = info)
      expect_equal(bw$dc, bw_dense$dc, tolerance = 1e-7, info = info)
      expect_equal(bw$dA@x, bw_dense$dA@x, tolerance = 1e-7, info = info)
      # <g, J d> = <J' g, d>; A is dense here, so dA covers every entry
      lhs <- dot3(g, fw_dense)
      rhs <- sum(as.matrix(bw_dense$dA) * d$dA) + sum(bw_dense$db * d$db) +
        sum(bw_dense$dc * d$dc)
      expect_equal(lhs, rhs, tolerance = 1e-8, info = info)
    }
  }
})

test_that("the planted solution's derivative matches re-solving without a solver's error", {
  # forward mode on the exact solution vs finite differences of solving
  # with the most accurate solver available
  skip_if_not_installed("clarabel")
  P <- plant_program(planted_families$mixed, 7)
  d <- random_direction(P, 8)
  fw <- derivative(planted_solution(P), d$dA, d$db, d$dc)
  fd <- fd_resolve(P, d, "clarabel", t = 1e-4)
  for (v in c("dx", "dy", "ds")) expect_lt(rel_err(fw[[v]], fd[[v]]), 1e-4, label = v)
})

test_that("a closed-form case: the bound of x >= b moves x one for one", {
  # minimise x subject to x >= 2 (as -x + s = -2, s >= 0): x = 2, y = 1
  sol <- cone_solution(matrix(-1), -2, 1, cones(l = 1), x = 2, y = 1, s = 0)
  for (method in c("lsqr", "dense")) {
    d <- derivative(sol, db = -1, method = method)
    expect_equal(d$dx, 1, tolerance = 1e-10)
    expect_equal(d$ds, 0, tolerance = 1e-10)
    g <- adjoint_derivative(sol, dx = 1, method = method)
    expect_equal(g$db, -1, tolerance = 1e-10)   # x = -b
    expect_equal(g$dc, 0, tolerance = 1e-10)
  }
})

test_that("dA keeps A's sparsity pattern and the work is cached on the solution", {
  P <- plant_program(planted_families$SOCP, 4)
  A <- P$A
  A[abs(A) < 0.7] <- 0
  A <- Matrix::Matrix(A, sparse = TRUE)
  # re-plant b and c for the sparser A (same x, y, s)
  b <- as.numeric(A %*% P$x + P$s); cc <- -as.numeric(Matrix::crossprod(A, P$y))
  sol <- cone_solution(A, b, cc, P$cones, P$x, P$y, P$s)
  g <- adjoint_derivative(sol, dx = rep(1, length(P$x)))
  expect_s4_class(g$dA, "dgCMatrix")
  expect_identical(g$dA@i, sol$A@i)
  expect_identical(g$dA@p, sol$A@p)
  entry <- korvan:::solution_cache(sol)
  invisible(derivative(sol, db = rep(1, length(b)), method = "dense"))
  expect_false(is.null(entry$dense))
  Q1 <- korvan:::system_Q(entry)
  F1 <- entry$dense
  # the dense road's Q (built without a sparse matrix) is the sparse one's
  expect_identical(korvan:::dense_Q(entry$sys), as.matrix(Q1), ignore_attr = TRUE)
  invisible(derivative(sol, db = rep(2, length(b)), method = "dense"))
  expect_identical(korvan:::solution_cache(sol), entry)
  expect_identical(entry$Q, Q1)
  expect_identical(entry$dense, F1)
  # the embedding matrix is skew-symmetric and holds A, b, c; its products
  # from the data (what the sparse road's residuals use) are its own
  Q <- as.matrix(Q1); n <- length(P$x); m <- length(b)
  expect_equal(Q, -t(Q))
  expect_equal(Q[n + seq_len(m), seq_len(n)], -as.matrix(A), ignore_attr = TRUE)
  expect_equal(Q[n + m + 1, n + seq_len(m)], -b)
  X <- matrix(rnorm((n + m + 1) * 2), ncol = 2)
  expect_equal(korvan:::Q_apply(entry$sys, X), Q %*% X, tolerance = 1e-12)
  expect_equal(korvan:::Q_apply(entry$sys, X, transpose = TRUE), crossprod(Q, X),
               tolerance = 1e-12)
})

test_that("LSQR warns, naming the cause, instead of returning a silently inaccurate derivative", {
  P <- plant_program(planted_families$SOCP, 2)
  sol <- planted_solution(P)
  db <- rep(1, length(P$b))
  lsqr <- function(f, ...) f(sol, ..., method = "lsqr")
  expect_warning(lsqr(derivative, db = db, iter_lim = 2), "iteration limit",
                 class = "korvan_inaccurate_derivative")
  expect_warning(lsqr(adjoint_derivative, dx = rep(1, length(P$x)), iter_lim = 2),
                 "iteration limit")
  expect_warning(lsqr(derivative, db = db, conlim = 2), "ill-conditioned")
  expect_warning(lsqr(derivative, db = db, atol = 1e-2, btol = 1e-2),
                 "relative error of about")
  d <- expect_silent(lsqr(derivative, db = db))
  expect_true(korvan:::lsqr_stop_name(d$info$lsqr[[1]]$istop) %in%
                c("consistent", "consistent_eps"))
})

test_that("argument errors name the argument", {
  P <- plant_program(planted_families$LP, 1)
  sol <- planted_solution(P)
  m <- length(P$b); n <- length(P$c)
  expect_error(derivative(sol, db = 1:2), "`db` has length 2, but must have length 10")
  expect_error(derivative(sol, dc = rep(1, n + 1)), "`dc` has length")
  expect_error(derivative(sol, dA = matrix(0, m, n + 1)), "`dA` is 10 x .*, but must be")
  expect_error(derivative(sol, dA = "x"), "`dA` must be a numeric matrix")
  expect_error(adjoint_derivative(sol, dy = 1), "`dy` has length 1")
  expect_error(derivative(sol, db = rep(1, m), method = "qr"), "`method` must be one of")
  expect_error(derivative(sol, db = rep(1, m), iter_lim = 0), "`iter_lim` must be")
  expect_error(derivative(list(x = 1), db = 1), "`sol` must be a solution")
  expect_error(cone_solution(P$A, P$b, P$c, P$cones, P$x, P$y[-1], P$s), "`y` has length")
  # a dual of the opposite sign convention is caught
  expect_warning(cone_solution(P$A, P$b, P$c, P$cones, P$x, -P$y, P$s),
                 "does not satisfy the optimality conditions.*sign of y")
})

test_that("the demo runs and its derivatives match re-solving", {
  skip_if(length(available_solvers()) == 0L, "no solver installed")
  path <- system.file("demo", "sensitivity.R", package = "korvan")
  skip_if(path == "", "demo not installed")
  out <- capture.output(source(path, local = new.env()))
  diffs <- as.numeric(sub(".*largest difference: ", "",
                          grep("largest difference", out, value = TRUE)))
  expect_length(diffs, 2L)
  expect_true(all(diffs < 1e-4))
})
