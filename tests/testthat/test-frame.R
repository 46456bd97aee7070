# What R sees of the call frame: registration, argument and result
# conversions, and the mapping of failures to R conditions.

test_that("the nine routines are registered in order, with dynamic lookup off", {
  # the nine first, then korvan's own routines after them
  routines <- getDLLRegisteredRoutines("korvan")$.Call[1:9]
  expect_identical(names(routines), c(
    "_korvan_cpp_dprojection_dense", "_korvan_cpp_M_dense",
    "_korvan_cpp_solve_derivative_dense", "_korvan_cpp_solve_adjoint_derivative_dense",
    "_korvan_cpp_lsqr_M", "_korvan_cpp_lsqr_sparse", "_korvan_cpp_project_exp_cone",
    "_korvan_cpp_in_exp", "_korvan_cpp_in_exp_dual"))
  expect_identical(unname(vapply(routines, function(r) r$numParameters, integer(1))),
                   c(3L, 5L, 3L, 3L, 12L, 7L, 1L, 1L, 1L))
  expect_identical(length(getDLLRegisteredRoutines("korvan")$.C), 0L)
  expect_false(getLoadedDLLs()[["korvan"]][["dynamicLookup"]])
})

test_that("wrong lengths fail with the routine's message and Rcpp's classes", {
  cases <- list(
    list("cpp_in_exp", "cpp_in_exp requires length-3 input"),
    list("cpp_in_exp_dual", "cpp_in_exp_dual requires length-3 input"),
    list("cpp_project_exp_cone", "cpp_project_exp_cone requires length-3 input"))
  for (case in cases) {
    for (x in list(c(1, 2), c(1, 2, 3, 4), numeric(0))) {
      expect_cpp_error(call_routine(case[[1]], x), case[[2]])
    }
  }
})

test_that("a numeric vector converts from integer, logical, raw and matrices by column", {
  p <- call_routine("cpp_project_exp_cone", c(1, 2, 3))
  expect_identical(call_routine("cpp_project_exp_cone", 1:3), p)
  expect_identical(call_routine("cpp_project_exp_cone", matrix(c(1, 2, 3), 3, 1)), p)
  expect_identical(call_routine("cpp_project_exp_cone", matrix(c(1, 2, 3), 1, 3)), p)
  expect_identical(call_routine("cpp_project_exp_cone", as.raw(1:3)), p)
  expect_identical(call_routine("cpp_in_exp", c(TRUE, FALSE, TRUE)),
                   call_routine("cpp_in_exp", c(1, 0, 1)))
  # column-major: (x, y, z) = (-1, 0, 1) is in the cone, (-1, 1, 0) is not
  m <- matrix(c(-1, 0, 1), 1, 3)
  expect_true(call_routine("cpp_in_exp", m))
  expect_true(call_routine("cpp_in_exp", t(m)))
})

test_that("unsupported types name their type before any length check", {
  cases <- list(
    list(c("1", "2", "3"), "character"),
    list(c("1", "2"), "character"),
    list(NULL, "NULL"),
    list(list(1, 2, 3), "list"),
    list(function(x) x, "closure"),
    list(quote(x), "symbol"))
  for (name in c("cpp_in_exp", "cpp_in_exp_dual", "cpp_project_exp_cone")) {
    for (case in cases) {
      expect_cpp_error(
        call_routine(name, case[[1]]),
        sprintf("Not compatible with requested type: [type=%s; target=double].", case[[2]]),
        "Rcpp::not_compatible")
    }
  }
})

test_that("results: a TRUE/FALSE flag and a plain double vector", {
  points <- list(c(0, 0, 0), c(-1, 0, 1), c(1, 1, 1), c(NaN, 1, 1), c(NA, NA, NA),
                 c(Inf, -Inf, Inf), c(-1, -1, -3))
  for (x in points) {
    for (name in c("cpp_in_exp", "cpp_in_exp_dual")) {
      r <- call_routine(name, x)
      expect_true(is.logical(r) && length(r) == 1L && !is.na(r) && is.null(attributes(r)))
    }
  }
  p <- call_routine("cpp_project_exp_cone", c(a = 1, b = 1, c = 1))
  expect_type(p, "double")
  expect_length(p, 3L)
  expect_null(attributes(p))
  expect_identical(p, project_exp_cone(c(1, 1, 1), method = "kernel"))
})

test_that("scalar arguments: extent, type and coercion rules", {
  x <- c(1, -2, 3)
  K <- list(list(name = "z", size = 3))
  dp <- function(dual) call_routine("cpp_dprojection_dense", x, K, dual)
  expect_identical(dp(TRUE), diag(3))
  expect_identical(dp(FALSE), matrix(0, 3, 3))
  # any nonzero value, NA included, is TRUE
  for (d in list(1, 1L, -0.5, NA, NA_real_, 2L, as.raw(1))) expect_identical(dp(d), diag(3))
  for (d in list(0, 0L, FALSE, as.raw(0))) expect_identical(dp(d), matrix(0, 3, 3))
  for (d in list(logical(0), c(TRUE, FALSE), 1:5)) {
    expect_cpp_error(dp(d), sprintf("Expecting a single value: [extent=%d].", length(d)),
                     "Rcpp::not_compatible")
  }
  expect_cpp_error(dp("TRUE"),
                   "Not compatible with requested type: [type=character; target=logical].",
                   "Rcpp::not_compatible")
  expect_cpp_error(dp(NULL), "Expecting a single value: [extent=0].", "Rcpp::not_compatible")

  # a double scalar given as TRUE is 1; an integer scalar given as a double
  # is truncated
  Q <- matrix(c(2, 1, 0, 1, 3, 1, 0, 1, 2), 3, 3)
  Kl <- list(list(name = "l", size = 1))
  expect_identical(call_routine("cpp_M_dense", Q, Kl, 1, 2, TRUE),
                   call_routine("cpp_M_dense", Q, Kl, 1, 2, 1))
  expect_cpp_error(call_routine("cpp_M_dense", Q, Kl, 1, 2, "1"),
                   "Not compatible with requested type: [type=character; target=double].",
                   "Rcpp::not_compatible")
  A <- Matrix::sparseMatrix(i = 1:3, j = 1:3, x = c(1, 2, 3))
  run <- function(iter_lim) call_routine("cpp_lsqr_sparse", A, c(1, 1, 1), 0, 0, 0, 0, iter_lim)
  expect_identical(run(2.9), run(2L))
  expect_cpp_error(run("2"),
                   "Not compatible with requested type: [type=character; target=integer].",
                   "Rcpp::not_compatible")
  expect_cpp_error(run(integer(0)), "Expecting a single value: [extent=0].",
                   "Rcpp::not_compatible")
})

test_that("a matrix argument needs a two-element dim", {
  for (Q in list(c(1, 2, 3, 4), array(1:8, c(2, 2, 2)), array(1, 1))) {
    expect_cpp_error(call_routine("cpp_solve_derivative_dense", Q, diag(2), c(1, 1)),
                     "Not a matrix.", "Rcpp::not_a_matrix")
  }
  expect_identical(call_routine("cpp_solve_derivative_dense", matrix(2L, 1, 1),
                                matrix(2L, 1, 1), 4L), 2)
})

test_that("a valid call succeeds right after a failed one", {
  expect_error(call_routine("cpp_in_exp", 1:2))
  expect_true(call_routine("cpp_in_exp", c(0, 0, 0)))
  expect_error(call_routine("cpp_project_exp_cone", "a"))
  expect_identical(call_routine("cpp_project_exp_cone", c(-1, -1, -3)), c(-1, 0, 0))
  expect_error(call_routine("cpp_dprojection_dense", 1, list(list(name = "x", size = 1)), TRUE))
  expect_identical(call_routine("cpp_dprojection_dense", c(1, -1),
                                list(list(name = "l", size = 2)), FALSE), diag(c(1, 0)))
})

test_that("an R error inside as.list reaches R unchanged", {
  registerS3method("as.list", "korvan_test_boom", function(x, ...) {
    stop(structure(class = c("korvan_test_error", "error", "condition"),
                   list(message = "boom from as.list", call = NULL)))
  }, envir = asNamespace("korvan"))
  boom <- structure(1, class = "korvan_test_boom")
  for (cones in list(boom, list(boom))) {
    err <- error_of(call_routine("cpp_dprojection_dense", numeric(0), cones, TRUE))
    expect_identical(conditionMessage(err), "boom from as.list")
    expect_identical(class(err), c("korvan_test_error", "error", "condition"))
  }
  # as.list(<symbol>) evaluates the symbol: R's own error, unwrapped
  err <- error_of(call_routine("cpp_dprojection_dense", numeric(0),
                               quote(korvan_test_undefined_object), TRUE))
  expect_identical(conditionMessage(err), "object 'korvan_test_undefined_object' not found")
  expect_false(inherits(err, "C++Error"))
  expect_true(call_routine("cpp_in_exp", c(0, 0, 0)))
})
