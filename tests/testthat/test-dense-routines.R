# The four dense routines as R sees them: results, edge cases, size checks,
# and the user-facing functions over them.

Kl3 <- list(list(name = "l", size = 3))
Q4 <- matrix(c(2, 1, 0, 1,  0, 3, 1, 0,  1, 0, 2, 1,  0, 1, 0, 4), 4, 4)

test_that("dprojection_dense: edge cases and plain double matrices", {
  empty <- call_routine("cpp_dprojection_dense", numeric(0), list(), FALSE)
  expect_identical(empty, matrix(0, 0, 0))
  x <- c(1, -2, 3)
  for (dual in c(FALSE, TRUE)) {
    r <- call_routine("cpp_dprojection_dense", x, Kl3, dual)
    expect_identical(r, diag(c(1, 0, 1)))
    expect_identical(attributes(r), list(dim = c(3L, 3L)))
  }
  for (code in c("z", "f")) {
    K <- list(list(name = code, size = 3))
    expect_identical(call_routine("cpp_dprojection_dense", x, K, FALSE), matrix(0, 3, 3))
    expect_identical(call_routine("cpp_dprojection_dense", x, K, TRUE), diag(3))
  }
  expect_identical(call_routine("cpp_dprojection_dense", 1:3, Kl3, FALSE),
                   call_routine("cpp_dprojection_dense", c(1, 2, 3), Kl3, FALSE))
})

test_that("M_dense: integer Q, identity Q, zero Q and n_u = 0", {
  Qi <- matrix(c(2L, 1L, 0L, 1L, 0L, 3L, 1L, 0L, 1L, 0L, 2L, 1L, 0L, 1L, 0L, 4L), 4, 4)
  K <- list(list(name = "l", size = 2))
  M <- call_routine("cpp_M_dense", Q4, K, 1, c(1, -1), 1)
  expect_identical(call_routine("cpp_M_dense", Qi, K, 1L, c(1L, -1L), 1L), M)
  expect_identical(attributes(M), list(dim = c(4L, 4L)))
  # dpi = diag(1, 1, 0, 1): column 3 of M is e3, the others are those of Q
  expect_equal(M, cbind(Q4[, 1:2], c(0, 0, 1, 0), Q4[, 4]))
  expect_identical(call_routine("cpp_M_dense", diag(4), K, 1, c(1, -1), -1), diag(4))
  expect_equal(call_routine("cpp_M_dense", matrix(0, 4, 4), K, 1, c(1, -1), 1),
               diag(c(0, 0, 1, 0)))
  expect_identical(dim(call_routine("cpp_M_dense", diag(3), K, numeric(0), c(1, -1), 1)),
                   c(3L, 3L))
  expect_identical(call_routine("cpp_M_dense", matrix(5, 1, 1), list(), numeric(0),
                                numeric(0), -1), matrix(1, 1, 1))
})

test_that("the solves agree with base R and return vectors without dim", {
  set.seed(2)
  A <- matrix(rnorm(16), 4) + diag(4) * 3
  b <- rnorm(4)
  expect_equal(call_routine("cpp_solve_derivative_dense", A, t(A), b), solve(A, b))
  expect_equal(call_routine("cpp_solve_adjoint_derivative_dense", A, t(A), b), solve(t(A), b))
  tall <- matrix(rnorm(18), 6)
  y <- rnorm(6)
  expect_equal(call_routine("cpp_solve_derivative_dense", tall, t(tall), y), qr.solve(tall, y))
  expect_equal(call_routine("cpp_solve_adjoint_derivative_dense", t(tall), tall, y),
               qr.solve(tall, y))
  for (rhs in list(matrix(b, 4, 1), matrix(b, 1, 4))) {
    r <- call_routine("cpp_solve_derivative_dense", A, t(A), rhs)
    expect_null(attributes(r))
    expect_equal(r, solve(A, b))
    expect_null(attributes(call_routine("cpp_solve_adjoint_derivative_dense", A, t(A), rhs)))
  }
  # a zero column makes the normal matrix singular: still a vector, no error
  S <- cbind(A[, 1:3], 0)
  r <- call_routine("cpp_solve_derivative_dense", S, t(S), b)
  expect_length(r, 4L)
  expect_type(r, "double")
  expect_identical(call_routine("cpp_solve_derivative_dense", matrix(0, 0, 0),
                                matrix(0, 0, 0), numeric(0)), numeric(0))
})

test_that("sizes that do not fit together are rejected before any work", {
  K <- list(list(name = "l", size = 2))
  A <- matrix(1:6 + 0, 3, 2)
  cases <- list(
    list(quote(call_routine("cpp_dprojection_dense", c(1, 2, 3, 4), Kl3, TRUE)),
         "^cpp_dprojection_dense: x has 4 elements, but the total length of the cone list is 3"),
    list(quote(call_routine("cpp_dprojection_dense", numeric(0), Kl3, TRUE)),
         "x has 0 elements"),
    list(quote(call_routine("cpp_M_dense", Q4, K, 1, c(1, -1, 0), 1)),
         "^cpp_M_dense: v has 3 elements, but the total length of the cone list is 2"),
    list(quote(call_routine("cpp_M_dense", diag(3), K, 1, c(1, -1), 1)),
         "^cpp_M_dense: Q is 3 x 3, but must be 4 x 4"),
    list(quote(call_routine("cpp_M_dense", Q4[, 1:3], K, 1, c(1, -1), 1)),
         "Q is 4 x 3, but must be 4 x 4"),
    list(quote(call_routine("cpp_solve_derivative_dense", A, A, c(1, 2, 3))),
         "^cpp_solve_derivative_dense: MT is 3 x 2, but must be 2 x 3"),
    list(quote(call_routine("cpp_solve_derivative_dense", A, t(A), c(1, 2))),
         "rhs has 2 elements, but the number of rows of M is 3"),
    list(quote(call_routine("cpp_solve_adjoint_derivative_dense", A, t(A)[, 1:2], c(1, 2))),
         "^cpp_solve_adjoint_derivative_dense: MT is 2 x 2, but must be 2 x 3"),
    list(quote(call_routine("cpp_solve_adjoint_derivative_dense", A, t(A), c(1, 2, 3))),
         "dz has 3 elements, but the number of columns of M is 2"))
  for (case in cases) {
    expect_cpp_error_match(eval(case[[1]]), case[[2]])
  }
  expect_equal(call_routine("cpp_solve_derivative_dense", A, t(A), c(1, 2, 3)),
               qr.solve(A, c(1, 2, 3)))
})

test_that("a result too large for memory is a clear error, R still working", {
  n <- 1e6
  expect_cpp_error_match(
    call_routine("cpp_dprojection_dense", numeric(n), list(list(name = "l", size = n)), TRUE),
    "^cpp_dprojection_dense: a 1000000 x 1000000 dense matrix is too large")
  expect_cpp_error_match(
    call_routine("cpp_solve_derivative_dense", matrix(1, 1, n), matrix(1, n, 1), 1),
    "^cpp_solve_derivative_dense: a 1000000 x 1000000 dense matrix is too large")
  expect_cpp_error_match(
    call_routine("cpp_solve_adjoint_derivative_dense", matrix(1, n, 1), matrix(1, 1, n), 1),
    "too large")
  expect_identical(call_routine("cpp_dprojection_dense", c(1, -2, 3), Kl3, FALSE),
                   diag(c(1, 0, 1)))
})

test_that("user functions take base and Matrix matrices and return base values", {
  K <- list(list(name = "l", size = 2))
  M <- M_dense(Q4, K, 1, c(1, -1), 1)
  expect_identical(M, call_routine("cpp_M_dense", Q4, K, 1, c(1, -1), 1))
  for (Q in list(Matrix::Matrix(Q4), Matrix::Matrix(Q4, sparse = TRUE),
                 Matrix::Matrix(Q4 + t(Q4)))) {
    expect_identical(M_dense(Q, K, 1, c(1, -1), 1),
                     call_routine("cpp_M_dense", as.matrix(Q), K, 1, c(1, -1), 1),
                     info = class(Q)[1])
  }
  expect_identical(dprojection_dense(c(1, -2, 3), Kl3), diag(c(1, 0, 1)))
  expect_identical(dprojection_dense(c(1, -2, 3), list(list(name = "z", size = 3)), TRUE),
                   diag(3))
  b <- c(1, 2, 3, 4)
  x <- solve_derivative_dense(M, b)
  expect_null(attributes(x))
  expect_equal(x, solve(M, b))
  expect_equal(solve_derivative_dense(Matrix::Matrix(M), matrix(b)), solve(M, b))
  expect_equal(solve_adjoint_derivative_dense(M, b), solve(t(M), b))
  expect_equal(solve_adjoint_derivative_dense(M, b, MT = t(M)), solve(t(M), b))
  tall <- matrix(c(1, 2, 3, 4, 5, 7), 3)
  expect_equal(solve_derivative_dense(tall, c(1, 0, 1)), qr.solve(tall, c(1, 0, 1)))
})

test_that("user functions name the argument that is wrong", {
  K <- list(list(name = "l", size = 2))
  A <- matrix(1:6 + 0, 3, 2)
  cases <- list(
    list(quote(dprojection_dense("a", Kl3)), "`x` must be a numeric vector"),
    list(quote(dprojection_dense(matrix(1, 3, 3), Kl3)), "`x` must be a numeric vector"),
    list(quote(dprojection_dense(c(1, 2), Kl3)),
         "`x` has length 2, but the cones have total length 3"),
    list(quote(dprojection_dense(c(1, 2, 3), Kl3, dual = NA)), "`dual` must be TRUE or FALSE"),
    list(quote(dprojection_dense(c(1, 2, 3), Kl3, dual = 1)), "`dual` must be TRUE or FALSE"),
    list(quote(M_dense("Q", K, 1, c(1, -1), 1)), "`Q` must be a numeric matrix"),
    list(quote(M_dense(1:16, K, 1, c(1, -1), 1)), "`Q` must be a numeric matrix"),
    list(quote(M_dense(diag(3), K, 1, c(1, -1), 1)), "`Q` is 3 x 3, but must be 4 x 4"),
    list(quote(M_dense(Q4, K, "u", c(1, -1), 1)), "`u` must be a numeric vector"),
    list(quote(M_dense(Q4, K, 1, c(1, -1, 1), 1)),
         "`v` has length 3, but the cones have total length 2"),
    list(quote(M_dense(Q4, K, 1, c(1, -1), c(1, 2))), "`w` must be a single number"),
    list(quote(M_dense(Q4, K, 1, c(1, -1), NA)), "`w` must be a single number"),
    list(quote(solve_derivative_dense(A, c(1, 2))), "`rhs` has length 2, but M has 3 rows"),
    list(quote(solve_derivative_dense(A, c(1, 2, 3), MT = A)),
         "`MT` is 3 x 2, but as the transpose of the 3 x 2 matrix M it must be 2 x 3"),
    list(quote(solve_derivative_dense(list(1), 1)), "`M` must be a numeric matrix"),
    list(quote(solve_adjoint_derivative_dense(A, c(1, 2, 3))),
         "`dz` has length 3, but M has 2 columns"),
    list(quote(solve_adjoint_derivative_dense(A, c("a", "b"))),
         "`dz` must be a numeric vector"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  }
})
