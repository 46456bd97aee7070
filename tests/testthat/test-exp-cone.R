# The exponential-cone functions as users call them: one point or a 3 x k
# matrix of points, and argument errors that name the argument.

test_that("membership on single points", {
  e <- 2.718281828459045
  cases <- list(
    list(c(0, 0, 0), TRUE, TRUE),
    list(c(-1, 0, 1), TRUE, TRUE),
    list(c(1, 1, e), TRUE, FALSE),
    list(c(0, 1, 1 - 5e-7), TRUE, TRUE),
    list(c(0, 1, 1 - 2e-6), FALSE, TRUE),
    list(c(-1, -2e-6, 1), FALSE, TRUE),
    list(c(-1, -1, 1), FALSE, TRUE),
    list(c(1, 1, 1), FALSE, FALSE),
    list(c(1, -1, -1), FALSE, FALSE))
  for (case in cases) {
    info <- paste(case[[1]], collapse = ", ")
    expect_identical(in_exp_cone(case[[1]]), case[[2]], info = info)
    expect_identical(in_exp_dual_cone(case[[1]]), case[[3]], info = info)
    expect_identical(in_exp_cone(as.integer(round(case[[1]]))),
                     call_routine("cpp_in_exp", round(case[[1]])), info = info)
  }
})

test_that("a 3 x k matrix holds one point per column", {
  X <- cbind(c(0, 0, 0), c(1, 1, 1), c(-1, 0, 1), c(1, -1, -1))
  expect_identical(in_exp_cone(X), c(TRUE, FALSE, TRUE, FALSE))
  expect_identical(in_exp_dual_cone(X), c(TRUE, FALSE, TRUE, FALSE))
  expect_identical(in_exp_cone(X[, 1, drop = FALSE]), TRUE)
  expect_identical(in_exp_cone(matrix(0, 3, 0)), logical(0))

  dimnames(X) <- list(c("r", "s", "t"), paste0("p", 1:4))
  P <- project_exp_cone(X, method = "kernel")
  expect_identical(dim(P), dim(X))
  expect_identical(dimnames(P), dimnames(X))
  for (k in seq_len(ncol(X))) {
    expect_identical(unname(P[, k]), call_routine("cpp_project_exp_cone", X[, k]))
  }
  storage.mode(X) <- "integer"
  expect_identical(project_exp_cone(X, method = "kernel"), P)
  expect_identical(dim(project_exp_cone(matrix(0, 3, 0))), c(3L, 0L))
})

test_that("the projection of a vector keeps its shape and meets the optimality conditions", {
  p <- project_exp_cone(c(a = 1, b = 1, c = 1))
  expect_identical(names(p), c("a", "b", "c"))
  expect_true(all(p > 0 & p < 1.5))

  set.seed(1)
  X <- matrix(rnorm(3 * 40), 3)
  P <- project_exp_cone(X)
  for (k in seq_len(ncol(X))) {
    x <- X[, k]
    p <- P[, k]
    info <- paste(signif(x, 4), collapse = ", ")
    # p in the cone, x - p orthogonal to p, and p no farther from x than the
    # origin or x's own closed-form candidate (x[1], 0, max(x[3], 0))
    expect_true(in_exp_cone(p + c(0, 0, 1e-6)), info = info)
    expect_lt(abs(sum(p * (x - p))), 1e-6)
    d <- sqrt(sum((x - p)^2))
    expect_lte(d, sqrt(sum(x^2)) + 1e-9)
    if (x[1] <= 0) expect_lte(d, sqrt(sum((x - c(x[1], 0, max(x[3], 0)))^2)) + 1e-9)
  }
  expect_identical(project_exp_cone(c(-1, -1, -3)), c(-1, 0, 0))
  expect_identical(project_exp_cone(c(1, -1, -1)), c(0, 0, 0))
})

test_that("arguments that are not points fail with an error naming x", {
  bad <- list(c(1, 2), 1:4, "abc", c("1", "2", "3"), NULL, list(1, 2, 3), matrix(0, 2, 3),
              array(0, c(3, 1, 1)), c(TRUE, FALSE, TRUE), 1i * (1:3))
  for (x in bad) {
    for (f in list(in_exp_cone, in_exp_dual_cone, project_exp_cone)) {
      expect_error(f(x), "`x` must be a numeric vector of length 3 or a numeric matrix with 3 rows")
    }
  }
})
