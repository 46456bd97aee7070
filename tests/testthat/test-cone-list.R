# Decoding of the R cone description, seen through the routines that take
# one: records accepted, every decoding message, and the sizes rejected.

# dprojection_dense with dual = TRUE: identity on zero blocks, so the shape
# and content of the result show how the list was decoded.
decode <- function(cones, x = numeric(0)) {
  call_routine("cpp_dprojection_dense", x, cones, TRUE)
}

test_that("accepted descriptions decode to the expected blocks", {
  x3 <- c(1, -2, 3)
  # "f" and "z" are the same zero cone
  expect_identical(decode(list(list(name = "f", size = 3)), x3), diag(3))
  expect_identical(decode(list(list(name = "z", size = 3)), x3), diag(3))
  # order of name and size does not matter; extra elements are ignored;
  # sizes are truncated to integers
  expect_identical(decode(list(list(size = 3, extra = "x", name = "l")), x3), diag(c(1, 0, 1)))
  expect_identical(decode(list(list(name = "l", size = 3.9)), x3), diag(c(1, 0, 1)))
  expect_identical(decode(list(list(name = "l", size = TRUE)), 2), diag(1))
  expect_identical(decode(list(list(name = "l", size = c(1L, 0L, 2L))), x3), diag(c(1, 0, 1)))
  # empty and all-zero records contribute nothing, also for "q" and "s"
  expect_identical(decode(list()), matrix(0, 0, 0))
  for (code in c("z", "l", "q", "s", "ep", "ed")) {
    expect_identical(decode(list(list(name = code, size = integer(0)))), matrix(0, 0, 0))
    expect_identical(decode(list(list(name = code, size = c(0, 0)))), matrix(0, 0, 0))
  }
  # the names of the outer list are ignored
  expect_identical(decode(list(a = list(name = "l", size = 1), b = list(name = "z", size = 1)),
                          c(-1, 5)), diag(c(0, 1)))
  # "ep" counts 3-dimensional cones; "s" is an order
  expect_identical(dim(decode(list(list(name = "ep", size = 2)), c(1, 1, 1, -1, -1, -3))),
                   c(6L, 6L))
  expect_identical(dim(decode(list(list(name = "s", size = 3)), c(1, 0, 0, 1, 0, 1))),
                   c(6L, 6L))
})

test_that("values that are not lists go through as.list", {
  block <- pairlist(name = "l", size = 2)
  expect_identical(decode(list(block), c(1, -1)), diag(c(1, 0)))
  expect_identical(decode(as.pairlist(list(list(name = "l", size = 2))), c(1, -1)),
                   diag(c(1, 0)))
  # a named character vector becomes a list of strings: "size" is character
  expect_cpp_error(decode(list(c(name = "l", size = "2"))),
                   "Not compatible with requested type: [type=character; target=integer].",
                   "Rcpp::not_compatible")
})

test_that("every decoding failure has its message and class", {
  cases <- list(
    list(list(list("q", 3)), "Object was created without names.",
         "Rcpp::index_out_of_bounds"),
    list(list(list(name = "q")), "Index out of bounds: [index='size'].",
         "Rcpp::index_out_of_bounds"),
    list(list(list(size = 3)), "Index out of bounds: [index='name'].",
         "Rcpp::index_out_of_bounds"),
    list(list(list(Name = "q", Size = 3)), "Index out of bounds: [index='name'].",
         "Rcpp::index_out_of_bounds"),
    list(list(list(name = c("q", "l"), size = 3)),
         "Expecting a single string value: [type=character; extent=2].", "Rcpp::not_compatible"),
    list(list(list(name = 1, size = 3)),
         "Expecting a single string value: [type=double; extent=1].", "Rcpp::not_compatible"),
    list(list(list(name = factor("q"), size = 3)),
         "Expecting a single string value: [type=integer; extent=1].", "Rcpp::not_compatible"),
    list(list(list(name = NULL, size = 3)),
         "Expecting a single string value: [type=NULL; extent=0].", "Rcpp::not_compatible"),
    list(list(list(name = "q", size = "3")),
         "Not compatible with requested type: [type=character; target=integer].",
         "Rcpp::not_compatible"),
    list(list(list(name = "xx", size = "3")),
         "Not compatible with requested type: [type=character; target=integer].",
         "Rcpp::not_compatible"),
    list(list(list(name = "q", size = NULL)),
         "Not compatible with requested type: [type=NULL; target=integer].",
         "Rcpp::not_compatible"),
    list(list(list(name = "q", size = list(3))),
         "Not compatible with requested type: [type=list; target=integer].",
         "Rcpp::not_compatible"),
    list(list(list(name = "Q", size = 3)), "Unknown cone name: 'Q'", "Rcpp::exception"),
    list(list(list(name = "ex", size = 3)), "Unknown cone name: 'ex'", "Rcpp::exception"),
    list(list(list(name = "psd", size = 3)), "Unknown cone name: 'psd'", "Rcpp::exception"),
    list(list(list(name = " l", size = 3)), "Unknown cone name: ' l'", "Rcpp::exception"),
    list(list(list(name = "", size = 3)), "Unknown cone name: ''", "Rcpp::exception"),
    list(list(list(name = NA_character_, size = 3)), "Unknown cone name: 'NA'",
         "Rcpp::exception"),
    # the first bad element decides
    list(list(list(name = "l", size = 1), list(name = "bad", size = 1), list("q", 1)),
         "Unknown cone name: 'bad'", "Rcpp::exception"))
  for (case in cases) {
    expect_cpp_error(decode(case[[1]], 1), case[[2]], case[[3]])
  }
  expect_identical(decode(list(list(name = "l", size = 1)), 2), diag(1))
})

test_that("sizes the numerical code cannot take are rejected, R still working", {
  cases <- list(
    list(list(name = "l", size = -1), "size -1 is negative"),
    list(list(name = "z", size = c(3, -3)), "size -3 is negative"),
    list(list(name = "l", size = NA_integer_), "a size is NA"),
    list(list(name = "l", size = c(2, NA)), "a size is NA"),
    list(list(name = "q", size = c(0, 3)), "second-order cone needs size >= 1, got 0"),
    list(list(name = "s", size = c(2, 0)), "semidefinite cone needs order >= 1, got 0"),
    list(list(name = "s", size = 70000), "order 70000 is too large"),
    list(list(name = "s", size = c(1, 46341)),
         "order 46341 is too large; n\\(n \\+ 1\\) = 2147534622 exceeds 2147483647"),
    list(list(name = "ep", size = 1e9), "size 1000000000 spans 3000000000 entries"),
    list(list(name = "ed", size = 715827883), "spans 2147483649 entries"),
    list(list(name = "l", size = c(2147483647L, 2147483647L, 2L)),
         "its sizes add up to 4294967296"),
    list(list(name = "q", size = c(2147483647L, 1L)), "its sizes add up to 2147483648"))
  for (case in cases) {
    err <- expect_cpp_error_match(decode(list(list(name = "l", size = 1), case[[1]]), 1),
                                  case[[2]])
    expect_match(conditionMessage(err), "^Cone block 2 ")
  }
  # the running total of the list must fit as well
  too_long <- list(list(name = "l", size = 2147483647L), list(name = "z", size = 1))
  expect_cpp_error_match(decode(too_long, 1),
                         "^Cone list too long: up to block 2 it spans 2147483648 entries")
  big_psd <- list(list(name = "s", size = 46340))  # 1073720970 entries: fits
  expect_cpp_error_match(decode(c(big_psd, big_psd, big_psd), 1),
                         "^Cone list too long: up to block 3 it spans 3221162910 entries")
  # a double beyond the integer range becomes NA (with R's coercion warning)
  expect_warning(expect_error(decode(list(list(name = "l", size = 3e9)), 1), "a size is NA"),
                 "NAs introduced by coercion")
  expect_identical(decode(list(list(name = "l", size = 1)), 2), diag(1))
})

test_that("the same rejections apply to every routine with a cone list", {
  bad <- list(list(name = "q", size = c(3, 0)))
  Q <- diag(4)
  expect_cpp_error_match(call_routine("cpp_M_dense", Q, bad, numeric(0), c(1, 0, 0), 1),
                         "second-order cone needs size >= 1")
  expect_cpp_error_match(
    call_routine("cpp_lsqr_M", Matrix::sparseMatrix(i = 1:4, j = 1:4, x = 1), bad,
                  numeric(0), c(1, 0, 0), 1, rep(1, 4), FALSE, 0, 1e-8, 1e-8, 1e8, -1L),
    "second-order cone needs size >= 1")
})

test_that("user functions accept plain and classed lists and explain bad ones", {
  K <- list(list(name = "l", size = 2), list(name = "q", size = 3))
  classed <- structure(K, class = "my_cones")
  x <- c(1, -1, 2, 1, 0)
  expect_identical(dprojection_dense(x, classed), dprojection_dense(x, K))
  expect_identical(call_routine("cpp_dprojection_dense", x, classed, FALSE),
                   dprojection_dense(x, K))
  cases <- list(
    list("l", "must be a list of cone blocks"),
    list(list(list(name = "l")), "block 1 must be a list with elements \"name\" and \"size\""),
    list(list(c(name = "l", size = 3)), "block 1 must be a list"),
    list(list(list(name = "L", size = 3)), "block 1 has an unknown cone code"),
    list(list(list(name = "l", size = 1), list(name = "l", size = -1)),
         "block 2 \\(\"l\"\\) needs sizes that are non-negative whole numbers"),
    list(list(list(name = "l", size = 1.5)), "block 1 .* non-negative whole numbers"),
    list(list(list(name = "l", size = NA)), "block 1 .* non-negative whole numbers"),
    list(list(list(name = "l", size = 3e9)), "block 1 \\(\"l\"\\) needs .* below 2\\^31"))
  for (case in cases) {
    expect_error(dprojection_dense(1, case[[1]]), paste0("`cones` ", case[[2]]))
  }
  # sizes the R check lets through are still checked by the routine
  expect_error(dprojection_dense(1:3, list(list(name = "q", size = c(0, 3)))),
               "second-order cone needs size >= 1")
})
