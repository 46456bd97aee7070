# What R users expect of the API: names carried through, the gradient of every
# entry of a dense A, results that print, and objects that travel to other R
# processes.

test_that("row and column names of A, b and c reach the solution and the derivatives", {
  A <- rbind(cap1 = c(1, 2), cap2 = c(3, 1), lo1 = c(-1, 0), lo2 = c(0, -1))
  colnames(A) <- c("apples", "pears")
  b <- c(4, 6, 0, 0)
  sol <- cone_solution(A, b, c(-1, -1), cones(l = 4), x = c(1.6, 1.2),
                       y = c(0.4, 0.2, 0, 0), s = c(0, 0, 1.6, 1.2))
  expect_named(sol$x, c("apples", "pears"))
  expect_named(sol$y, rownames(A))
  d <- derivative(sol, db = c(1, 0, 0, 0))
  expect_named(d$dx, colnames(A))
  expect_named(d$ds, rownames(A))
  g <- adjoint_derivative(sol, dx = c(1, 1))
  expect_named(g$db, rownames(A))
  expect_named(g$dc, colnames(A))
  expect_identical(dimnames(g$dA), dimnames(A))
  # names of b and c serve when A has none
  sol2 <- cone_solution(unname(A), setNames(b, rownames(A)), c(apples = -1, pears = -1),
                        cones(l = 4), x = c(1.6, 1.2), y = c(0.4, 0.2, 0, 0),
                        s = c(0, 0, 1.6, 1.2))
  expect_named(derivative(sol2, db = b)$dx, colnames(A))
  expect_identical(dimnames(jacobian(sol2, "x", "b")), list(colnames(A), rownames(A)))
})

test_that("the gradient with respect to a dense A covers its zero entries", {
  # minimise -x1 - 2 x2 subject to x1 + x2 <= 4, x1 <= 3, x >= 0: A[2, 2] = 0
  A <- rbind(c(1, 1), c(1, 0), -diag(2))
  b <- c(4, 3, 0, 0)
  P <- list(A = A, b = b, c = c(-1, -2), cones = cones(l = 4))
  sol <- cone_solution(A, b, P$c, P$cones, x = c(0, 4), y = c(2, 0, 1, 0),
                       s = c(0, 3, 0, 4))
  g <- adjoint_derivative(sol, dx = c(1, 1), dA_form = "dense")
  expect_true(is.matrix(g$dA) && all(dim(g$dA) == c(4, 2)))
  pattern <- adjoint_derivative(sol, dx = c(1, 1))$dA
  expect_equal(g$dA[A != 0], pattern@x)
  # every entry, zeros of A included, against the forward derivative
  for (ij in list(c(2, 2), c(3, 2), c(1, 1))) {
    E <- matrix(0, 4, 2)
    E[ij[1], ij[2]] <- 1
    expect_equal(g$dA[ij[1], ij[2]], sum(derivative(sol, dA = E)$dx), tolerance = 1e-10)
  }
  # the factors multiply out to the dense gradient
  f <- adjoint_derivative(sol, dx = c(1, 1), dA_form = "factors")$dA
  expect_equal(f$left %*% t(f$right), g$dA, ignore_attr = TRUE)
})

test_that("results print, and an infeasible solution shows no objective", {
  A <- rbind(c(1, 2), c(3, 1), -diag(2))
  sol <- cone_solution(A, c(4, 6, 0, 0), c(-1, -1), cones(l = 4), x = c(1.6, 1.2),
                       y = c(0.4, 0.2, 0, 0), s = c(0, 0, 1.6, 1.2))
  expect_output(print(derivative(sol, db = c(1, 0, 0, 0), method = "lsqr")),
                "by the lsqr road.*Stopped \\(istop")
  expect_output(print(adjoint_derivative(sol, dx = c(1, 1))), "Gradient of a loss")
  bad <- sol
  bad$status <- "infeasible"
  out <- capture.output(print(bad))
  expect_false(any(grepl("objective", out)))
  expect_match(out, "no solution", all = FALSE)
})

test_that("a solution travels to other R processes without its cache", {
  P <- plant_program(planted_families$SOCP, 31)
  sol <- planted_solution(P)
  before <- length(serialize(sol, NULL))
  d <- derivative(sol, db = P$b, method = "dense")
  expect_lt(length(serialize(sol, NULL)), before + 200)
  skip_on_cran()
  skip_if_not_installed("future.apply")
  sols <- lapply(1:4, function(k) planted_solution(plant_program(planted_families$SOCP, k)))
  local <- lapply(sols, function(s) derivative(s, db = s$b)$dx)
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  remote <- future.apply::future_lapply(sols, function(s) derivative(s, db = s$b)$dx)
  expect_equal(remote, local, tolerance = 1e-12)
})
