# Malformed and extreme arguments: each class of bad input gets a clear R
# error (or, for values that merely are extreme, a result of the documented
# kind), never a crash, a read out of bounds or a warning from one.

mal_call <- function(routine, ...) {
  .Call(getNamespace("korvan")[[paste0("_korvan_", routine)]], ...)
}

# A valid 3 x 3 dgCMatrix to break one slot at a time. attr<- bypasses the
# slot checks of @<-, as hand-made objects from other code can.
mal_sparse <- function() {
  methods::as(Matrix::Matrix(rbind(c(2, 0, 1), c(0, 3, 0), c(1, 0, 4)), sparse = TRUE),
              "generalMatrix")
}
mal_with_slot <- function(A, slot, value) {
  attr(A, slot) <- value
  A
}

expect_no_warning_error <- function(expr, message) {
  warnings <- character(0)
  withCallingHandlers(
    expect_error(expr, message, fixed = TRUE),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_identical(warnings, character(0))
}

test_that("hand-built dgCMatrix objects with broken slots are rejected before any read", {
  A <- mal_sparse()   # p = 0 2 3 5, i = 0 2 1 0 2
  cases <- list(
    list("p short", "p", A@p[-4], "slot p must hold ncol + 1 = 4 entries, it holds 3"),
    list("p empty", "p", integer(0), "slot p must hold ncol + 1 = 4 entries, it holds 0"),
    list("p not from 0", "p", A@p + 1L, "slot p must start at 0, it starts at 1"),
    list("p non-monotone", "p", c(0L, 4L, 3L, 5L), "slot p must be non-decreasing"),
    list("p with NA", "p", c(0L, 2L, NA, 5L), "slot p must be non-decreasing"),
    list("p beyond i", "p", c(0L, 2L, 3L, 9L), "slot i holds 5 entries, fewer than the 9"),
    list("p last huge", "p", c(0L, 2L, 3L, .Machine$integer.max), "fewer than the 2147483647"),
    list("i out of range", "i", c(0L, 2L, 1L, 0L, 3L), "row index 3 of stored entry 5 is outside [0, 3)"),
    list("i far out of range", "i", c(0L, 2L, 1L, 1000000L, 2L), "row index 1000000 of stored entry 4"),
    list("i negative", "i", c(-1L, 2L, 1L, 0L, 2L), "row index -1 of stored entry 1"),
    list("i NA", "i", c(0L, NA, 1L, 0L, 2L), "row index NA of stored entry 2"),
    list("i shorter than x", "i", A@i[-5], "slot i holds 4 entries, fewer than the 5"),
    list("x shorter than i", "x", A@x[-5], "slot x holds 4 entries, fewer than the 5"),
    list("x empty", "x", numeric(0), "slot x holds 0 entries, fewer than the 5"),
    list("Dim of length 1", "Dim", 3L, "slot Dim must hold 2 entries (rows, columns), it holds 1"),
    list("Dim of length 3", "Dim", c(3L, 3L, 1L), "slot Dim must hold 2 entries"),
    list("Dim empty", "Dim", integer(0), "slot Dim must hold 2 entries"),
    list("Dim NA", "Dim", c(NA, 3L), "slot Dim must hold non-negative integers, it is (NA, 3)"),
    list("Dim negative", "Dim", c(3L, -1L), "slot Dim must hold non-negative integers, it is (3, -1)"),
    list("Dim huge columns", "Dim", c(3L, .Machine$integer.max), "slot p must hold ncol + 1 = 2147483648 entries"),
    list("p of another type", "p", c("0", "2", "3", "5"), "Not compatible with requested type: [type=character; target=integer]"),
    list("x of another type", "x", as.list(A@x), "Not compatible with requested type: [type=list; target=double]"),
    list("slot missing", "i", NULL, "No such slot: i.")
  )
  for (case in cases) {
    bad <- mal_with_slot(A, case[[2]], case[[3]])
    expect_no_warning_error(mal_call("cpp_lsqr_sparse", bad, c(1, 2, 3), 0, 1e-8, 1e-8, 1e8, 10L),
                            case[[4]])
    Q <- bad   # the same object as the matrix of M: N = 0 + 2 + 1 = 3
    expect_no_warning_error(
      mal_call("cpp_lsqr_M", Q, list(list(name = "l", size = 2)), numeric(0), c(1, -1), 1,
               c(1, 2, 3), FALSE, 0, 1e-8, 1e-8, 1e8, 10L),
      case[[4]])
  }
})

test_that("sparse arguments of other classes fail with the conversion messages", {
  A <- mal_sparse()
  expect_error(mal_call("cpp_lsqr_sparse", as.matrix(A), 1:3, 0, 0, 0, 0, 1L), "Not an S4 object.",
               fixed = TRUE)
  expect_error(mal_call("cpp_lsqr_sparse", Matrix::Diagonal(3), 1:3, 0, 0, 0, 0, 1L),
               "No such slot: i.", fixed = TRUE)
  expect_error(mal_call("cpp_lsqr_sparse", methods::as(A, "TsparseMatrix"), 1:3, 0, 0, 0, 0, 1L),
               "No such slot: p.", fixed = TRUE)
  expect_error(mal_call("cpp_lsqr_sparse", mal_with_slot(A, "class", "foo"), 1:3, 0, 0, 0, 0, 1L),
               "Need S4 class dgCMatrix for a mapped sparse matrix", fixed = TRUE)
})

test_that("unsorted and duplicated row indices are read within bounds", {
  A <- mal_sparse()
  # column 1 with rows (2, 0) instead of (0, 2), column 3 with row 0 twice
  B <- mal_with_slot(A, "i", c(2L, 0L, 1L, 0L, 0L))
  r <- mal_call("cpp_lsqr_sparse", B, c(1, 2, 3), 0, 1e-10, 1e-10, 1e8, 100L)
  expect_length(r$solution, 3)
  expect_type(r$istop, "integer")
})

test_that("cone sizes that are negative, NA, zero or whose block lengths overflow are rejected", {
  cases <- list(
    list(list(name = "l", size = -3), "size -3 is negative"),
    list(list(name = "q", size = c(3, -1)), "size -1 is negative"),
    list(list(name = "l", size = NA), "a size is NA"),
    list(list(name = "ep", size = NaN), "a size is NA"),
    list(list(name = "q", size = c(3, 0)), "a second-order cone needs size >= 1, got 0"),
    list(list(name = "s", size = c(2, 0)), "a semidefinite cone needs order >= 1, got 0"),
    # n(n + 1)/2 and 3 n beyond 2^31 - 1
    list(list(name = "s", size = 65536), "size 65536 spans 2147516416 entries, more than 2147483647"),
    list(list(name = "ep", size = 715827883), "size 715827883 spans 2147483649 entries"),
    list(list(name = "ed", size = 1e9), "size 1000000000 spans 3000000000 entries"),
    list(list(name = "l", size = c(2^30, 2^30)), "its sizes add up to 2147483648, more than 2147483647"),
    list(list(name = "q", size = rep(2^28, 9)), "its sizes add up to 2415919104")
  )
  for (case in cases) {
    expect_no_warning_error(mal_call("cpp_dprojection_dense", c(1, 2, 3), list(case[[1]]), FALSE),
                            case[[2]])
  }
  # the running total of several blocks
  expect_error(mal_call("cpp_dprojection_dense", 1, list(list(name = "l", size = 2^31 - 1),
                                                         list(name = "z", size = 1)), TRUE),
               "Cone list too long: up to block 2 it spans 2147483648 entries")
  # a size beyond the integer range becomes NA (with R's coercion warning)
  expect_warning(expect_error(mal_call("cpp_dprojection_dense", 1, list(list(name = "l", size = 2^31)),
                                       FALSE), "a size is NA"),
                 "NAs introduced by coercion to integer range")
})

test_that("a semidefinite order whose packed length n(n + 1)/2 fits but n(n + 1) does not is rejected by its size", {
  # 46341 * 46342 / 2 = 1073767311 fits a 32-bit int, the product 46341 * 46342 does not:
  # the total must not wrap to a negative number
  for (K in list(list(list(name = "s", size = 46341)),
                 list(list(name = "l", size = 3), list(name = "s", size = c(1, 50000))))) {
    err <- tryCatch(mal_call("cpp_dprojection_dense", c(1, 2, 3), K, FALSE), error = identity)
    expect_s3_class(err, "error")
    expect_false(grepl("is -[0-9]", conditionMessage(err)), info = conditionMessage(err))
    expect_match(conditionMessage(err), "46341|50000")
  }
})

test_that("zero and empty sizes are accepted where the layout skips them", {
  expect_identical(mal_call("cpp_dprojection_dense", numeric(0),
                            list(list(name = "q", size = c(0, 0)), list(name = "s", size = 0),
                                 list(name = "l", size = integer(0))), FALSE),
                   matrix(numeric(0), 0, 0))
  expect_equal(dim(mal_call("cpp_dprojection_dense", c(1, 2), list(list(name = "l", size = c(0, 2))),
                            FALSE)), c(2L, 2L))
})

test_that("cone lists with unknown codes, missing names or odd elements fail with the decoding messages", {
  cases <- list(
    list(list(list(name = "Q", size = 3)), "Unknown cone name: 'Q'"),
    list(list(list(name = " l", size = 3)), "Unknown cone name: ' l'"),
    list(list(list(name = "psd", size = 3)), "Unknown cone name: 'psd'"),
    list(list(list(name = NA_character_, size = 3)), "Unknown cone name: 'NA'"),
    list(list(list(name = "", size = 3)), "Unknown cone name: ''"),
    list(list(list(name = "l", size = 3), list("q", 3)), "Object was created without names."),
    list(list(list(name = "q")), "Index out of bounds: [index='size']."),
    list(list(list(size = 3)), "Index out of bounds: [index='name']."),
    list(list(list(name = 1, size = 3)), "Expecting a single string value: [type=double; extent=1]."),
    list(list(list(name = factor("l"), size = 3)), "Expecting a single string value: [type=integer; extent=1]."),
    list(list(list(name = c("q", "l"), size = 3)), "Expecting a single string value: [type=character; extent=2]."),
    list(list(list(name = "xx", size = "3")), "Not compatible with requested type: [type=character; target=integer]."),
    list(list(list(name = "l", size = NULL)), "Not compatible with requested type: [type=NULL; target=integer]."),
    list(list(list(name = "l", size = list(3))), "Not compatible with requested type: [type=list; target=integer]."),
    list(list(c(name = "l", size = "3")), "Not compatible with requested type: [type=character; target=integer]."),
    list(list(NULL), "Object was created without names."),
    list("l", "Object was created without names."),
    list(sum, "Object was created without names.")
  )
  for (case in cases) {
    expect_no_warning_error(mal_call("cpp_dprojection_dense", c(1, 2, 3), case[[1]], FALSE),
                            case[[2]])
  }
  # a cone list that R cannot turn into a list reaches R with R's own error
  expect_error(mal_call("cpp_dprojection_dense", 1, quote(x), FALSE))
  expect_error(mal_call("cpp_dprojection_dense", 1, methods::new("externalptr"), FALSE))
})

test_that("vector lengths and matrix shapes that do not fit the cone list or each other are rejected", {
  K <- list(list(name = "l", size = 2), list(name = "q", size = 3))   # total 5
  Q6 <- diag(6)   # N = 0 + 5 + 1
  Qs <- methods::as(Matrix::Matrix(Q6, sparse = TRUE), "generalMatrix")
  cases <- list(
    list("cpp_dprojection_dense", list(1:4, K, FALSE), "x has 4 elements, but the total length of the cone list is 5"),
    list("cpp_dprojection_dense", list(numeric(0), K, TRUE), "x has 0 elements"),
    list("cpp_M_dense", list(Q6, K, numeric(0), 1:4, 1), "v has 4 elements, but the total length of the cone list is 5"),
    list("cpp_M_dense", list(diag(5), K, numeric(0), 1:5, 1), "Q is 5 x 5, but must be 6 x 6"),
    list("cpp_M_dense", list(matrix(0, 6, 7), K, numeric(0), 1:5, 1), "Q is 6 x 7, but must be 6 x 6"),
    list("cpp_M_dense", list(Q6, K, 1, 1:5, 1), "Q is 6 x 6, but must be 7 x 7"),
    list("cpp_solve_derivative_dense", list(matrix(0, 3, 2), matrix(0, 3, 2), 1:3), "MT is 3 x 2, but must be 2 x 3"),
    list("cpp_solve_derivative_dense", list(matrix(0, 3, 2), matrix(0, 2, 3), 1:2), "rhs has 2 elements, but the number of rows of M is 3"),
    list("cpp_solve_adjoint_derivative_dense", list(matrix(0, 3, 2), matrix(0, 2, 3), 1:3), "dz has 3 elements, but the number of columns of M is 2"),
    list("cpp_solve_adjoint_derivative_dense", list(matrix(0, 3, 2), matrix(0, 3, 3), 1:2), "MT is 3 x 3, but must be 2 x 3"),
    list("cpp_lsqr_sparse", list(Qs, 1:5, 0, 0, 0, 0, 10L), "b has 5 elements, but the number of rows of A is 6"),
    list("cpp_lsqr_M", list(Qs, K, numeric(0), 1:4, 1, 1:6, FALSE, 0, 0, 0, 0, 10L), "v has 4 elements"),
    list("cpp_lsqr_M", list(Qs, K, 1, 1:5, 1, 1:7, FALSE, 0, 0, 0, 0, 10L), "Q is 6 x 6, but must be 7 x 7"),
    list("cpp_lsqr_M", list(Qs, K, numeric(0), 1:5, 1, 1:5, TRUE, 0, 0, 0, 0, 10L), "rhs has 5 elements, but N = length(u) + length(v) + 1 is 6")
  )
  for (case in cases) {
    expect_no_warning_error(do.call(mal_call, c(case[[1]], case[[2]])), case[[3]])
  }
})

test_that("a dense result too large for memory is refused before it is allocated", {
  # cheap arguments (a 1 x 1e5 matrix) asking for a 1e5 x 1e5 normal matrix
  M <- matrix(0, 1, 1e5)
  expect_error(mal_call("cpp_solve_derivative_dense", M, t(M), 0), "dense matrix is too large")
  expect_error(mal_call("cpp_solve_adjoint_derivative_dense", t(M), M, 0), "dense matrix is too large")
})

test_that("arguments of every R type convert as R coerces them or fail with the conversion message", {
  not_double <- list(
    list("a", "character"), list(list(1, 2, 3), "list"), list(NULL, "NULL"),
    list(sum, "builtin"), list(function(x) x, "closure"), list(new.env(), "environment"),
    list(quote(x), "symbol"), list(expression(1), "expression"))
  for (case in not_double) {
    msg <- sprintf("Not compatible with requested type: [type=%s; target=double].", case[[2]])
    expect_error(mal_call("cpp_in_exp", case[[1]]), msg, fixed = TRUE)
    expect_error(mal_call("cpp_solve_derivative_dense", diag(2), diag(2), case[[1]]), msg, fixed = TRUE)
    n <- length(case[[1]])
    expect_error(mal_call("cpp_lsqr_sparse", mal_sparse(), 1:3, case[[1]], 0, 0, 0, 1L),
                 if (n != 1L) sprintf("Expecting a single value: [extent=%d].", n) else msg,
                 fixed = TRUE)
  }
  # logical, integer, raw and complex are coerced to double
  x <- c(1, 1, 1)
  ref <- mal_call("cpp_project_exp_cone", x)
  expect_identical(mal_call("cpp_project_exp_cone", as.integer(x)), ref)
  expect_identical(mal_call("cpp_project_exp_cone", as.logical(x)), ref)
  expect_identical(mal_call("cpp_project_exp_cone", as.raw(x)), ref)
  expect_identical(mal_call("cpp_project_exp_cone", as.complex(x)), ref)
  # matrix arguments need a two-element dim
  expect_error(mal_call("cpp_solve_derivative_dense", 1:4, diag(2), 1:2), "Not a matrix.", fixed = TRUE)
  expect_error(mal_call("cpp_solve_derivative_dense", array(0, c(2, 2, 1)), diag(2), 1:2),
               "Not a matrix.", fixed = TRUE)
  expect_error(mal_call("cpp_M_dense", data.frame(a = 1), list(), numeric(0), numeric(0), 1),
               "Not a matrix.", fixed = TRUE)
  expect_error(mal_call("cpp_M_dense", matrix("a"), list(), numeric(0), numeric(0), 1),
               "Not compatible with requested type: [type=character; target=double].", fixed = TRUE)
})

test_that("scalars of length 0 or 2, NA, negative and out-of-range integers behave as documented", {
  A <- mal_sparse(); b <- c(1, 2, 3)
  lsqr <- function(damp = 0, iter_lim = 100L) {
    mal_call("cpp_lsqr_sparse", A, b, damp, 1e-10, 1e-10, 1e8, iter_lim)
  }
  expect_error(lsqr(iter_lim = integer(0)), "Expecting a single value: [extent=0].", fixed = TRUE)
  expect_error(lsqr(damp = c(0, 1)), "Expecting a single value: [extent=2].", fixed = TRUE)
  expect_error(lsqr(iter_lim = "10"),
               "Not compatible with requested type: [type=character; target=integer].", fixed = TRUE)
  # NA, negative and (through R's coercion) out-of-range iteration limits perform no iteration
  for (it in list(NA_integer_, -2L, -.Machine$integer.max, NaN)) {
    r <- lsqr(iter_lim = it)
    expect_identical(r$itn, 0L)
    expect_identical(r$istop, 0L)
    expect_identical(r$solution, c(0, 0, 0))
  }
  expect_warning(r <- lsqr(iter_lim = 1e10), "NAs introduced by coercion to integer range")
  expect_identical(r$itn, 0L)
  # a logical NA counts as TRUE
  expect_identical(mal_call("cpp_dprojection_dense", c(1, 2, 3), list(list(name = "z", size = 3)), NA),
                   diag(3))
})

test_that("lengths 0, 1, 2 and large fail with the length message", {
  for (x in list(numeric(0), 1, c(1, 2), c(1, 2, 3, 4), numeric(1e6))) {
    expect_error(mal_call("cpp_in_exp", x), "cpp_in_exp requires length-3 input", fixed = TRUE)
    expect_error(mal_call("cpp_in_exp_dual", x), "cpp_in_exp_dual requires length-3 input", fixed = TRUE)
    expect_error(mal_call("cpp_project_exp_cone", x), "cpp_project_exp_cone requires length-3 input",
                 fixed = TRUE)
  }
})

test_that("NA, NaN and infinite values give results of the documented kind", {
  odd <- c(NA, NaN, Inf, -Inf, 1e308, -1e308, 5e-324, 0)
  grid <- as.matrix(expand.grid(odd, odd, odd))
  for (k in seq_len(nrow(grid))) {
    x <- unname(grid[k, ])
    for (r in c("cpp_in_exp", "cpp_in_exp_dual")) {
      v <- mal_call(r, x)
      expect_true(is.logical(v) && length(v) == 1L && !is.na(v))
    }
    p <- mal_call("cpp_project_exp_cone", x)
    expect_true(is.double(p) && length(p) == 3L)
  }
  K <- list(list(name = "q", size = 3), list(name = "s", size = 2), list(name = "ep", size = 1),
            list(name = "ed", size = 1))
  for (v in odd) {
    x <- rep(v, 12)
    for (dual in c(FALSE, TRUE)) expect_equal(dim(mal_call("cpp_dprojection_dense", x, K, dual)), c(12L, 12L))
    r <- mal_call("cpp_lsqr_sparse", mal_sparse(), rep(v, 3), 0, 1e-8, 1e-8, 1e8, 50L)
    expect_true(r$istop %in% 0:7)
    expect_length(r$solution, 3)
    s <- mal_call("cpp_solve_derivative_dense", matrix(v, 3, 2), matrix(v, 2, 3), c(1, 2, 3))
    expect_true(is.double(s) && length(s) == 2L)
  }
})
