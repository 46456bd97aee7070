# Calling the registered routines by name, and checking the R errors they raise.

routine <- function(name) get(paste0("_korvan_", name), envir = asNamespace("korvan"))

call_routine <- function(name, ...) .Call(routine(name), ...)

# Evaluates expr, which must fail; returns the error, after checking that no
# warning was raised on the way (a malformed argument must not trigger, for
# example, Rcpp's "subscript out of bounds" warnings).
error_of <- function(expr) {
  warnings <- character()
  err <- withCallingHandlers(
    tryCatch({
      expr
      NULL
    }, error = function(e) e),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  testthat::expect_false(is.null(err), label = "an error")
  testthat::expect_identical(warnings, character(), label = "warnings raised")
  err
}

# A C++ exception turned into an R error: exact message and class vector.
expect_cpp_error <- function(expr, message, class = "Rcpp::exception") {
  err <- error_of(expr)
  testthat::expect_identical(conditionMessage(err), message)
  testthat::expect_identical(class(err), c(class, "C++Error", "error", "condition"))
  invisible(err)
}

# A C++ exception whose message matches a pattern (the size checks).
expect_cpp_error_match <- function(expr, pattern, class = "Rcpp::exception") {
  err <- error_of(expr)
  testthat::expect_match(conditionMessage(err), pattern)
  testthat::expect_identical(class(err), c(class, "C++Error", "error", "condition"))
  invisible(err)
}
