# The two LSQR routines as R sees them: the result list, the sparse-matrix
# argument (conversion messages and malformed objects), size checks, and the
# user-facing functions with their print method.

result_names <- c("solution", "istop", "itn", "r1norm", "r2norm", "anorm", "acond",
                  "arnorm", "xnorm")

sparse_diag <- function(d) Matrix::sparseMatrix(i = seq_along(d), j = seq_along(d), x = d)

# A small problem with a non-symmetric, invertible M.
Kl2 <- list(list(name = "l", size = 2))
Q4 <- matrix(c(2, 1, 0, 1,  0, 3, 1, 0,  1, 0, 2, 1,  0, 1, 0, 4), 4, 4)
Q4s <- as(as(Q4, "CsparseMatrix"), "generalMatrix")

lsqr_M_call <- function(Q, cones = Kl2, u = 1, v = c(1, -1), w = 1, rhs = c(1, 0, 0, 1),
                        adjoint = FALSE, iter_lim = -1L) {
  call_routine("cpp_lsqr_M", Q, cones, u, v, w, rhs, adjoint, 0, 1e-12, 1e-12, 1e8, iter_lim)
}

test_that("the result list has nine named elements of fixed types", {
  results <- list(
    call_routine("cpp_lsqr_sparse", sparse_diag(c(1, 2, 3)), c(1, 1, 1), 0, 1e-8, 1e-8, 1e8,
                 -1L),
    lsqr_M_call(Q4s))
  for (r in results) {
    expect_identical(names(r), result_names)
    expect_identical(names(attributes(r)), "names")
    expect_identical(vapply(r, typeof, ""),
                     setNames(c("double", "integer", "integer", rep("double", 6)), result_names))
    expect_identical(lengths(r, use.names = FALSE), c(length(r$solution), rep(1L, 8)))
    expect_null(attributes(r$solution))
  }
})

test_that("lsqr_sparse: zero rhs, iteration limits and agreement with qr.solve", {
  A <- Matrix::sparseMatrix(i = c(1, 2, 3, 4, 1, 3), j = c(1, 2, 3, 3, 2, 1),
                            x = c(2, 1, 4, 1, -1, 0.5), dims = c(4, 3))
  r0 <- call_routine("cpp_lsqr_sparse", A, numeric(4), 0, 1e-8, 1e-8, 1e8, -1L)
  expect_identical(r0$solution, numeric(3))
  expect_identical(r0$istop, 0L)
  expect_identical(r0$itn, 0L)

  b <- c(1, 2, 3, 4)
  run <- function(iter_lim) call_routine("cpp_lsqr_sparse", A, b, 0, 0, 0, 0, iter_lim)
  expect_identical(run(1), run(1L))
  expect_identical(run(1L)$itn, 1L)
  expect_identical(run(1L)$istop, 7L)
  expect_lte(run(-1L)$itn, 6L)
  expect_identical(run(0L)$itn, 0L)

  fit <- call_routine("cpp_lsqr_sparse", A, b, 0, 1e-12, 1e-12, 1e8, -1L)
  expect_equal(fit$solution, qr.solve(as.matrix(A), b), tolerance = 1e-8)
  expect_true(fit$istop %in% 1:2)
})

test_that("lsqr_M solves with M, or with its transpose when adjoint is set", {
  M <- call_routine("cpp_M_dense", Q4, Kl2, 1, c(1, -1), 1)
  expect_false(isSymmetric(M))
  rhs <- c(1, 0, 0, 1)
  expect_equal(lsqr_M_call(Q4s)$solution, solve(M, rhs), tolerance = 1e-8)
  expect_equal(lsqr_M_call(Q4s, adjoint = TRUE)$solution, solve(t(M), rhs), tolerance = 1e-8)
  # NA counts as TRUE
  expect_identical(lsqr_M_call(Q4s, adjoint = NA), lsqr_M_call(Q4s, adjoint = TRUE))
  # with Q = I, M = I: both settings give rhs
  I4 <- sparse_diag(rep(1, 4))
  expect_equal(lsqr_M_call(I4)$solution, rhs)
  expect_identical(lsqr_M_call(I4, adjoint = TRUE)$solution, lsqr_M_call(I4)$solution)

  # a mixed cone list, end to end against the dense M
  K <- list(list(name = "z", size = 1), list(name = "l", size = 2),
            list(name = "q", size = 3), list(name = "ep", size = 1))
  set.seed(3)
  u <- rnorm(2)
  v <- rnorm(9)
  n <- 12
  Q <- matrix(rnorm(n * n), n) * 0.3
  Q <- Q - t(Q)
  Qs <- as(as(Q, "CsparseMatrix"), "generalMatrix")
  Md <- call_routine("cpp_M_dense", Q, K, u, v, 1)
  y <- rnorm(n)
  for (adjoint in c(FALSE, TRUE)) {
    fit <- call_routine("cpp_lsqr_M", Qs, K, u, v, 1, y, adjoint, 0, 1e-12, 1e-12, 1e12, 200L)
    target <- if (adjoint) t(Md) else Md
    expect_lt(sqrt(sum(crossprod(target, target %*% fit$solution - y)^2)), 1e-6)
  }
})

test_that("the sparse argument: Rcpp's conversion messages, in order", {
  A <- sparse_diag(c(1, 2, 3))
  sp <- function(A) call_routine("cpp_lsqr_sparse", A, c(1, 1, 1), 0, 1e-8, 1e-8, 1e8, -1L)
  expect_cpp_error(sp(as.matrix(A)), "Not an S4 object.", "Rcpp::not_s4")
  expect_cpp_error(sp(list(Dim = c(3L, 3L))), "Not an S4 object.", "Rcpp::not_s4")
  expect_cpp_error(sp(as(A, "TsparseMatrix")), "No such slot: p.", "Rcpp::no_such_slot")
  expect_cpp_error(sp(as(A, "RsparseMatrix")), "No such slot: i.", "Rcpp::no_such_slot")
  expect_cpp_error(sp(Matrix::Diagonal(3)), "No such slot: i.", "Rcpp::no_such_slot")
  expect_cpp_error(sp(Matrix::Matrix(matrix(c(1, 2, 3, 4), 2))), "No such slot: i.",
                   "Rcpp::no_such_slot")
  # every slot present, but another class: symmetric, triangular, logical,
  # and an S4 object of a class that has no definition at all
  unknown <- asS4(structure(list(), Dim = c(3L, 3L), i = 0:2, p = 0:3, x = c(1, 2, 3),
                            class = "korvan_no_such_class"))
  for (B in list(Matrix::forceSymmetric(A),
                 Matrix::sparseMatrix(i = 1:3, j = 1:3, x = 1, triangular = TRUE),
                 A > 0, unknown)) {
    expect_cpp_error(sp(B), "Need S4 class dgCMatrix for a mapped sparse matrix",
                     "std::invalid_argument")
  }
  # lsqr_M converts Q before it decodes the cone list
  bad_cones <- list(list(name = "xx", size = 2))
  expect_cpp_error(lsqr_M_call(Q4, cones = bad_cones), "Not an S4 object.", "Rcpp::not_s4")
  expect_cpp_error(lsqr_M_call(Q4s, cones = bad_cones), "Unknown cone name: 'xx'")
  expect_equal(sp(A)$solution, c(1, 1 / 2, 1 / 3))
})

test_that("malformed dgCMatrix objects are rejected whole, R still working", {
  A <- Matrix::sparseMatrix(i = c(1, 3, 2, 3), j = c(1, 1, 2, 3), x = c(1, 2, 3, 4))
  # A@p = 0 2 3 4, A@i = 0 2 1 2
  breaks <- list(
    list(function(B) { B@Dim <- 3L; B }, "slot Dim must hold 2 entries"),
    list(function(B) { B@Dim <- c(3L, 3L, 1L); B }, "slot Dim must hold 2 entries"),
    list(function(B) { B@Dim <- c(3L, -3L); B }, "slot Dim must hold non-negative integers"),
    list(function(B) { B@Dim <- c(NA, 3L); B }, "\\(NA, 3\\)"),
    list(function(B) { B@Dim <- c(3L, 5L); B }, "slot p must hold ncol \\+ 1 = 6 entries, it holds 4"),
    list(function(B) { B@p <- c(0L, 2L, 3L); B }, "slot p must hold ncol \\+ 1 = 4 entries, it holds 3"),
    list(function(B) { B@p <- integer(0); B }, "it holds 0"),
    list(function(B) { B@p <- c(1L, 2L, 3L, 4L); B }, "slot p must start at 0, it starts at 1"),
    list(function(B) { B@p <- c(NA, 2L, 3L, 4L); B }, "it starts at NA"),
    list(function(B) { B@p <- c(0L, 3L, 2L, 4L); B },
         "slot p must be non-decreasing, but its entry 3 \\(2\\) is less than entry 2 \\(3\\)"),
    list(function(B) { B@p <- c(0L, 2L, NA, 4L); B }, "non-decreasing"),
    list(function(B) { B@p <- c(0L, 2L, 3L, 5L); B },
         "slot i holds 4 entries, fewer than the 5 that slot p announces"),
    list(function(B) { B@p <- c(0L, 2L, 3L, .Machine$integer.max); B }, "slot i holds 4 entries"),
    list(function(B) { B@i <- c(0L, 2L, 1L); B }, "slot i holds 3 entries"),
    list(function(B) { B@x <- c(1, 2, 3); B }, "slot x holds 3 entries, fewer than the 4"),
    list(function(B) { B@i <- c(0L, 2L, 1L, 3L); B },
         "row index 3 of stored entry 4 is outside \\[0, 3\\)"),
    list(function(B) { B@i <- c(0L, -1L, 1L, 2L); B }, "row index -1 of stored entry 2"),
    list(function(B) { B@i <- c(0L, NA, 1L, 2L); B }, "row index NA of stored entry 2"),
    list(function(B) { B@Dim <- c(0L, 3L); B }, "row index 0 of stored entry 1 is outside \\[0, 0\\)"))
  for (case in breaks) {
    B <- case[[1]](A)
    for (run in list(
      function(B) call_routine("cpp_lsqr_sparse", B, numeric(3), 0, 1e-8, 1e-8, 1e8, -1L),
      function(B) call_routine("cpp_lsqr_M", B, list(), numeric(2), numeric(0), 1, numeric(3),
                               FALSE, 0, 1e-8, 1e-8, 1e8, -1L))) {
      err <- expect_cpp_error_match(run(B), case[[2]])
      expect_match(conditionMessage(err), "^Invalid dgCMatrix: ")
    }
  }
  # trailing entries of i and x beyond p[ncol] are ignored
  B <- A
  B@i <- c(A@i, 7L)
  B@x <- c(A@x, 99)
  b <- c(1, 2, 3)
  expect_identical(call_routine("cpp_lsqr_sparse", B, b, 0, 1e-8, 1e-8, 1e8, -1L),
                   call_routine("cpp_lsqr_sparse", A, b, 0, 1e-8, 1e-8, 1e8, -1L))
  # empty matrices are fine
  E <- Matrix::sparseMatrix(i = integer(0), j = integer(0), x = numeric(0), dims = c(2, 0))
  expect_identical(call_routine("cpp_lsqr_sparse", E, c(1, 1), 0, 1e-8, 1e-8, 1e8, -1L)$solution,
                   numeric(0))
  expect_equal(call_routine("cpp_lsqr_sparse", A, b, 0, 1e-12, 1e-12, 1e8, -1L)$solution,
               solve(as.matrix(A), b))
})

test_that("sizes that do not fit together are rejected before any work", {
  A <- sparse_diag(c(1, 2, 3))
  cases <- list(
    list(quote(call_routine("cpp_lsqr_sparse", A, c(1, 1), 0, 1e-8, 1e-8, 1e8, -1L)),
         "^cpp_lsqr_sparse: b has 2 elements, but the number of rows of A is 3"),
    list(quote(lsqr_M_call(Q4s, v = c(1, -1, 0))),
         "^cpp_lsqr_M: v has 3 elements, but the total length of the cone list is 2"),
    list(quote(lsqr_M_call(A)), "^cpp_lsqr_M: Q is 3 x 3, but must be 4 x 4"),
    list(quote(lsqr_M_call(Q4s, u = numeric(0), rhs = c(1, 2, 3))),
         "^cpp_lsqr_M: Q is 4 x 4, but must be 3 x 3"),
    list(quote(lsqr_M_call(Q4s, rhs = c(1, 2, 3))),
         "^cpp_lsqr_M: rhs has 3 elements, but N = length\\(u\\) \\+ length\\(v\\) \\+ 1 is 4"),
    list(quote(lsqr_M_call(Q4s, rhs = c(1, 2, 3), adjoint = TRUE)), "rhs has 3 elements"))
  for (case in cases) expect_cpp_error_match(eval(case[[1]]), case[[2]])
  expect_identical(lsqr_M_call(Q4s)$istop, lsqr_M_call(Q4s)$istop)
})

test_that("lsqr_sparse and lsqr_M accept any matrix Matrix turns into a general dgCMatrix", {
  S <- matrix(c(4, 1, 0, 1, 3, 1, 0, 1, 2), 3)
  b <- c(1, 2, 3)
  ref <- solve(S, b)
  forms <- list(S, Matrix::Matrix(S), Matrix::Matrix(S, sparse = TRUE),
                Matrix::forceSymmetric(Matrix::Matrix(S, sparse = TRUE), uplo = "U"),
                Matrix::forceSymmetric(Matrix::Matrix(S), uplo = "L"),
                as(Matrix::Matrix(S, sparse = TRUE), "TsparseMatrix"),
                as(Matrix::Matrix(S, sparse = TRUE), "RsparseMatrix"))
  for (A in forms) {
    fit <- lsqr_sparse(A, b, atol = 1e-12, btol = 1e-12)
    expect_s3_class(fit, "korvan_lsqr")
    expect_equal(fit$solution, ref, tolerance = 1e-8, info = class(A)[1])
  }
  # triangular with a unit diagonal that is not stored, and a diagonal matrix
  U <- Matrix::sparseMatrix(i = c(1, 1), j = c(2, 3), x = c(2, 1), dims = c(3, 3),
                            triangular = TRUE)
  U@diag <- "U"
  Uf <- diag(3)
  Uf[1, 2:3] <- c(2, 1)
  expect_equal(lsqr_sparse(U, b)$solution, solve(Uf, b))
  expect_equal(lsqr_sparse(Matrix::Diagonal(3, c(1, 2, 4)), b)$solution, b / c(1, 2, 4))
  expect_equal(lsqr_sparse(Matrix::Diagonal(3), b)$solution, b)
  expect_equal(lsqr_sparse(matrix(c(TRUE, FALSE, FALSE, TRUE), 2), c(1, 2))$solution, c(1, 2))

  M <- M_dense(Q4, Kl2, 1, c(1, -1), 1)
  rhs <- c(1, 0, 0, 1)
  for (Q in list(Q4, Q4s, Matrix::Matrix(Q4))) {
    expect_equal(lsqr_M(Q, Kl2, 1, c(1, -1), 1, rhs, atol = 1e-12, btol = 1e-12)$solution,
                 solve(M, rhs), tolerance = 1e-8)
    expect_equal(lsqr_M(Q, Kl2, 1, c(1, -1), 1, rhs, adjoint = TRUE, atol = 1e-12,
                        btol = 1e-12)$solution, solve(t(M), rhs), tolerance = 1e-8)
  }
  fit <- lsqr_M(Q4s, structure(Kl2, class = "my_cones"), 1, c(1, -1), 1, rhs)
  expect_identical(unclass(fit), call_routine("cpp_lsqr_M", Q4s, Kl2, 1, c(1, -1), 1, rhs,
                                              FALSE, 0, 1e-8, 1e-8, 1e8, -1L))
})

test_that("user functions name the argument that is wrong", {
  A <- sparse_diag(c(1, 2, 3))
  cases <- list(
    list(quote(lsqr_sparse("A", 1)), "`A` must be a numeric matrix"),
    list(quote(lsqr_sparse(1:3, 1)), "`A` must be a numeric matrix"),
    list(quote(lsqr_sparse(matrix("a", 2, 2), 1:2)), "`A` must be a numeric matrix"),
    list(quote(lsqr_sparse(A, c(1, 1))), "`b` has length 2, but A has 3 rows"),
    list(quote(lsqr_sparse(A, "b")), "`b` must be a numeric vector"),
    list(quote(lsqr_sparse(A, 1:3, damp = c(1, 2))), "`damp` must be a single number"),
    list(quote(lsqr_sparse(A, 1:3, atol = NA)), "`atol` must be a single number"),
    list(quote(lsqr_sparse(A, 1:3, btol = "x")), "`btol` must be a single number"),
    list(quote(lsqr_sparse(A, 1:3, conlim = NULL)), "`conlim` must be a single number"),
    list(quote(lsqr_sparse(A, 1:3, iter_lim = 2.5)), "`iter_lim` must be a single whole number"),
    list(quote(lsqr_sparse(A, 1:3, iter_lim = 1e10)), "`iter_lim` must be a single whole number"),
    list(quote(lsqr_M(Q4s, Kl2, 1, c(1, -1), 1, c(1, 2, 3))),
         "`rhs` has length 3, but must have length 4"),
    list(quote(lsqr_M(Q4s, Kl2, 1, c(1, -1), 1, 1:4, adjoint = "yes")),
         "`adjoint` must be TRUE or FALSE"),
    list(quote(lsqr_M(A, Kl2, 1, c(1, -1), 1, 1:4)), "`Q` is 3 x 3, but must be 4 x 4"),
    list(quote(lsqr_M(Q4s, Kl2, 1, 1, 1, 1:3)), "`v` has length 1, but the cones have total length 2"),
    list(quote(lsqr_M(Q4s, "l", 1, c(1, -1), 1, 1:4)), "`cones` must be a list of cone blocks"),
    list(quote(lsqr_M(Q4s, Kl2, 1, c(1, -1), "w", 1:4)), "`w` must be a single number"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("the print method states the stop reason in words", {
  A <- sparse_diag(c(1, 2, 3))
  expect_output(print(lsqr_sparse(A, c(1, 1, 1))), "istop = 1\\): the residual is small")
  expect_output(print(lsqr_sparse(A, c(0, 0, 0))), "istop = 0\\): no iteration")
  limited <- lsqr_sparse(A, c(1, 2, 3), iter_lim = 1L)
  expect_output(print(limited), "after 1 iteration\nStopped")
  expect_output(print(limited), "istop = 7\\): the iteration limit")
  out <- capture.output(res <- print(lsqr_sparse(A, c(1, 1, 1))))
  expect_s3_class(res, "korvan_lsqr")
  expect_match(out[1], "^LSQR solution of length 3 after [0-9]+ iterations?$")
})
