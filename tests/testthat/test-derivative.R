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
  expect_identical(entry$kkt$lu$backend, "dense")
  K1 <- entry$kkt$ptr
  before <- korvan:::work_counts$factorisations
  invisible(derivative(sol, db = rep(2, length(b)), method = "dense"))
  expect_identical(korvan:::solution_cache(sol), entry)
  expect_identical(entry$kkt$ptr, K1)
  expect_identical(korvan:::work_counts$factorisations, before)
})

test_that("the derivative through J equals the one through the kernels' M", {
  # a second route: LSQR on the residual map's derivative M = (Q - I) dpi + I
  # of the registered kernels (derivative.md), with dx = du - x dw,
  # dy = D dv - y dw, ds = D dv - dv - s dw, and the gradients
  # db = -r2 + r3 y, dc = -r1 + r3 x from M'r = (gx, D (gy + gs) - gs, ...)
  for (fam in c("LP", "SOCP", "PSD", "mixed")) {
    P <- plant_program(planted_families[[fam]], 3)
    sol <- planted_solution(P)
    n <- length(P$x); m <- length(P$y); N <- n + m + 1
    A <- as.matrix(P$A)
    Q <- rbind(cbind(matrix(0, n, n), t(A), P$c), cbind(-A, matrix(0, m, m), P$b),
               c(-P$c, -P$b, 0))
    raw <- korvan:::cones_raw(P$cones)
    v <- P$y - P$s
    D <- dprojection_dense(v, raw, dual = TRUE)
    d <- random_direction(P, 4)
    g <- c(crossprod(d$dA, P$y) + d$dc, -d$dA %*% P$x + d$db, -sum(d$dc * P$x) - sum(d$db * P$y))
    lsqr <- function(rhs, adjoint) {
      lsqr_M(Q, raw, P$x, v, 1, rhs, adjoint = adjoint, atol = 1e-14, btol = 1e-14,
             conlim = 0, iter_lim = 20L * N)$solution
    }
    dz <- lsqr(-g, FALSE)
    du <- dz[1:n]; dv <- dz[n + 1:m]; dw <- dz[N]
    fw <- derivative(sol, d$dA, d$db, d$dc, method = "sparse")
    expect_equal(fw$dx, du - P$x * dw, tolerance = 1e-8, info = fam)
    expect_equal(fw$dy, as.numeric(D %*% dv) - P$y * dw, tolerance = 1e-8, info = fam)
    expect_equal(fw$ds, as.numeric(D %*% dv) - dv - P$s * dw, tolerance = 1e-8, info = fam)
    set.seed(5)
    gx <- rnorm(n); gy <- rnorm(m); gs <- rnorm(m)
    r <- lsqr(c(gx, D %*% (gy + gs) - gs, -sum(P$x * gx) - sum(P$y * gy) - sum(P$s * gs)), TRUE)
    bw <- adjoint_derivative(sol, gx, gy, gs, method = "sparse")
    expect_equal(bw$db, -r[n + 1:m] + r[N] * P$y, tolerance = 1e-8, info = fam)
    expect_equal(bw$dc, -r[1:n] + r[N] * P$x, tolerance = 1e-8, info = fam)
  }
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
