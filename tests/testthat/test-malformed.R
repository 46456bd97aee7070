# Malformed and extreme arguments not covered by the routine tests: slots of
# the wrong R type, slots removed, unsorted row indices, arguments of every R
# type, cone lists that are not lists, huge lengths, out-of-range integers and
# non-finite values. Each gets a clear R error, or a result of the documented
# kind, and never a warning from a read out of bounds.

# A valid 3 x 3 dgCMatrix (p = 0 2 3 5, i = 0 2 1 0 2) to break one slot at a
# time. attr<- bypasses the slot checks of @<-, as C code or a careless
# unserialize can.
mal_sparse <- function() {
  methods::as(Matrix::Matrix(rbind(c(2, 0, 1), c(0, 3, 0), c(1, 0, 4)), sparse = TRUE),
              "generalMatrix")
}
mal_with_slot <- function(A, slot, value) {
  attr(A, slot) <- value
  A
}
mal_lsqr_sparse <- function(A, b = c(1, 2, 3), damp = 0, iter_lim = 100L) {
  call_routine("cpp_lsqr_sparse", A, b, damp, 1e-10, 1e-10, 1e8, iter_lim)
}
mal_lsqr_M <- function(Q) {
  call_routine("cpp_lsqr_M", Q, list(list(name = "l", size = 2)), numeric(0), c(1, -1), 1,
               c(1, 2, 3), FALSE, 0, 1e-10, 1e-10, 1e8, 100L)
}

test_that("sparse slots of the wrong type, removed or far too short fail with a message", {
  A <- mal_sparse()
  cases <- list(
    list("p", c("0", "2", "3", "5"),
         "Not compatible with requested type: [type=character; target=integer].",
         "Rcpp::not_compatible"),
    list("i", as.list(A@i), "Not compatible with requested type: [type=list; target=integer].",
         "Rcpp::not_compatible"),
    list("x", as.list(A@x), "Not compatible with requested type: [type=list; target=double].",
         "Rcpp::not_compatible"),
    list("Dim", c("3", "3"), "Not compatible with requested type: [type=character; target=integer].",
         "Rcpp::not_compatible"),
    list("x", NULL, "No such slot: x.", "Rcpp::no_such_slot"),
    list("p", NULL, "No such slot: p.", "Rcpp::no_such_slot"),
    list("Dim", NULL, "No such slot: Dim.", "Rcpp::no_such_slot"),
    # ncol + 1 computed without 32-bit overflow
    list("Dim", c(3L, .Machine$integer.max),
         "Invalid dgCMatrix: slot p must hold ncol + 1 = 2147483648 entries, it holds 4.",
         "Rcpp::exception"))
  for (case in cases) {
    B <- mal_with_slot(A, case[[1]], case[[2]])
    expect_cpp_error(mal_lsqr_sparse(B), case[[3]], case[[4]])
    expect_cpp_error(mal_lsqr_M(B), case[[3]], case[[4]])
  }
  # a double slot is coerced like any integer argument: 0.7 truncates to 0
  B <- mal_with_slot(A, "i", as.numeric(A@i) + 0.7)
  expect_identical(mal_lsqr_sparse(B), mal_lsqr_sparse(A))
  # a class attribute naming no class at all
  expect_cpp_error(mal_lsqr_sparse(mal_with_slot(A, "class", "korvan_not_a_class")),
                   "Need S4 class dgCMatrix for a mapped sparse matrix", "std::invalid_argument")
  # the S4 bit removed: a plain object
  expect_cpp_error(mal_lsqr_sparse(asS3(A, complete = FALSE)), "Not an S4 object.", "Rcpp::not_s4")
})

test_that("unsorted and duplicated row indices, and i longer than x, stay within bounds", {
  A <- mal_sparse()
  dense <- as.matrix(A)
  # column 1 with rows (2, 0) and column 3 with row 0 twice: products still
  # add every stored entry, as the mapped matrix reads it
  B <- mal_with_slot(A, "i", c(2L, 0L, 1L, 0L, 0L))
  r <- mal_lsqr_sparse(B, iter_lim = 50L)
  expect_length(r$solution, 3)
  expect_true(r$istop %in% 0:7)
  # i one longer than x, x as long as p announces: the extra index is unused
  C <- mal_with_slot(A, "i", c(A@i, 99L))
  expect_identical(mal_lsqr_sparse(C), mal_lsqr_sparse(A))
  expect_equal(mal_lsqr_sparse(A)$solution, solve(dense, c(1, 2, 3)), tolerance = 1e-8)
})

test_that("vector, matrix and scalar arguments of every R type convert or name their type", {
  A <- mal_sparse()
  others <- list(
    list(sum, "builtin"), list(new.env(), "environment"), list(expression(1), "expression"),
    list(methods::new("externalptr"), "externalptr"), list(y ~ x, "language"))
  for (case in others) {
    msg <- function(target) {
      sprintf("Not compatible with requested type: [type=%s; target=%s].", case[[2]], target)
    }
    n <- length(case[[1]])
    expect_cpp_error(call_routine("cpp_in_exp", case[[1]]), msg("double"), "Rcpp::not_compatible")
    expect_cpp_error(call_routine("cpp_dprojection_dense", case[[1]], list(), FALSE),
                     msg("double"), "Rcpp::not_compatible")
    expect_cpp_error(mal_lsqr_sparse(A, b = case[[1]]), msg("double"), "Rcpp::not_compatible")
    scalar_msg <- if (n != 1L) sprintf("Expecting a single value: [extent=%d].", n) else msg("double")
    expect_cpp_error(mal_lsqr_sparse(A, damp = case[[1]]), scalar_msg, "Rcpp::not_compatible")
    expect_cpp_error(call_routine("cpp_solve_derivative_dense", case[[1]], diag(2), 1:2),
                     "Not a matrix.", "Rcpp::not_a_matrix")
  }
  # complex values are coerced like the other atomic types
  expect_identical(call_routine("cpp_project_exp_cone", c(1, 1, 1) + 0i),
                   call_routine("cpp_project_exp_cone", c(1, 1, 1)))
  # matrices of the wrong type, or of a class without a dim attribute
  expect_cpp_error(call_routine("cpp_M_dense", matrix("a"), list(), numeric(0), numeric(0), 1),
                   "Not compatible with requested type: [type=character; target=double].",
                   "Rcpp::not_compatible")
  expect_cpp_error(call_routine("cpp_M_dense", matrix(list(1)), list(), numeric(0), numeric(0), 1),
                   "Not compatible with requested type: [type=list; target=double].",
                   "Rcpp::not_compatible")
  expect_cpp_error(call_routine("cpp_M_dense", data.frame(a = 1), list(), numeric(0), numeric(0), 1),
                   "Not a matrix.", "Rcpp::not_a_matrix")
  expect_cpp_error(call_routine("cpp_solve_derivative_dense", A, diag(3), 1:3),
                   "Not a matrix.", "Rcpp::not_a_matrix")
})

test_that("cone descriptions that are not lists of lists go through as.list or fail", {
  x3 <- c(1, -2, 3)
  dp <- function(cones, x = x3) call_routine("cpp_dprojection_dense", x, cones, FALSE)
  # NULL is the empty list; an environment holding name and size is a block
  expect_identical(dp(NULL, numeric(0)), matrix(0, 0, 0))
  e <- new.env()
  e$name <- "l"
  e$size <- 3
  expect_identical(dp(list(e)), diag(c(1, 0, 1)))
  for (cones in list("l", sum, list(NULL), list(1:3), list(sum))) {
    expect_cpp_error(dp(cones), "Object was created without names.", "Rcpp::index_out_of_bounds")
  }
  # objects that as.list cannot convert fail with R's own error
  for (cones in list(quote(x), methods::new("externalptr"))) {
    err <- error_of(dp(cones))
    expect_false(inherits(err, "C++Error"))
  }
  # NaN and infinite sizes become NA, with R's coercion warning for Inf
  expect_cpp_error_match(dp(list(list(name = "l", size = NaN))), "a size is NA")
  expect_warning(expect_error(dp(list(list(name = "l", size = Inf))), "a size is NA"),
                 "NAs introduced by coercion")
  # many blocks and many sizes are fine
  many <- rep(list(list(name = "l", size = 0)), 1e4)
  expect_identical(dp(c(many, list(list(name = "l", size = 3)))), diag(c(1, 0, 1)))
  expect_identical(dp(list(list(name = "z", size = c(rep(0, 1e5), 3)))), matrix(0, 3, 3))
})

test_that("a very long vector fails with the length message", {
  x <- numeric(1e6)
  for (r in c("cpp_in_exp", "cpp_in_exp_dual", "cpp_project_exp_cone")) {
    expect_cpp_error(call_routine(r, x), paste0(r, " requires length-3 input"))
  }
  expect_cpp_error_match(call_routine("cpp_dprojection_dense", x, list(), TRUE),
                         "x has 1000000 elements, but the total length of the cone list is 0")
})

test_that("NA, negative and out-of-range iteration limits perform no iteration", {
  A <- mal_sparse()
  for (it in list(NA_integer_, -2L, -.Machine$integer.max, NaN, -Inf)) {
    r <- suppressWarnings(mal_lsqr_sparse(A, iter_lim = it))
    expect_identical(r$itn, 0L)
    expect_identical(r$istop, 0L)
    expect_identical(r$solution, c(0, 0, 0))
  }
  # beyond the integer range: NA through R's coercion, which warns
  expect_warning(r <- mal_lsqr_sparse(A, iter_lim = 1e10), "NAs introduced by coercion")
  expect_identical(r$itn, 0L)
})

test_that("NA, NaN and infinite values give results of the documented kind", {
  odd <- c(NA, NaN, Inf, -Inf, 1e308, -1e308, 5e-324, 0)
  grid <- as.matrix(expand.grid(odd, odd, odd))
  for (k in seq_len(nrow(grid))) {
    x <- unname(grid[k, ])
    for (r in c("cpp_in_exp", "cpp_in_exp_dual")) {
      v <- call_routine(r, x)
      expect_true(is.logical(v) && length(v) == 1L && !is.na(v))
    }
    p <- call_routine("cpp_project_exp_cone", x)
    expect_true(is.double(p) && length(p) == 3L)
  }
  K <- list(list(name = "q", size = 3), list(name = "s", size = 2), list(name = "ep", size = 1),
            list(name = "ed", size = 1))
  A <- mal_sparse()
  for (v in odd) {
    for (dual in c(FALSE, TRUE)) {
      expect_identical(dim(call_routine("cpp_dprojection_dense", rep(v, 12), K, dual)), c(12L, 12L))
    }
    r <- mal_lsqr_sparse(mal_with_slot(A, "x", rep(v, 5)), b = rep(v, 3), iter_lim = 50L)
    expect_true(r$istop %in% 0:7)
    expect_length(r$solution, 3)
    s <- call_routine("cpp_solve_derivative_dense", matrix(v, 3, 2), matrix(v, 2, 3), c(1, 2, 3))
    expect_true(is.double(s) && length(s) == 2L)
    m <- call_routine("cpp_M_dense", matrix(v, 13, 13), K, numeric(0), rep(v, 12), v)
    expect_identical(dim(m), c(13L, 13L))
  }
})

test_that("malformed Matrix objects are rejected before Matrix's compiled code reads them", {
  bad <- Matrix::sparseMatrix(i = c(1, 2, 3), j = c(1, 2, 3), x = c(1, 2, 3))
  bad@x <- 1  # x shorter than i: slot assignment does not validate
  expect_error(M_dense(bad, list(list(name = "l", size = 1)), 1, 1, 1), "`Q` is a malformed")
  expect_error(lsqr_sparse(bad, c(1, 1, 1)), "`A` is a malformed")
  expect_error(solve_derivative_dense(bad, c(1, 1, 1)), "`M` is a malformed")
  expect_error(solve_cone_program(bad, c(1, 1, 1), c(1, 1, 1), cones(l = 3)),
               "`A` is a malformed")
  expect_identical(project_exp_cone(c(0, 0, 0)), c(0, 0, 0))  # R still works
})

test_that("a solution object whose lengths were changed is rejected", {
  skip_if_not(length(available_solvers()) > 0)
  A <- Matrix::Matrix(rbind(diag(2), -c(1, 1)), sparse = TRUE)
  sol <- solve_cone_program(A, b = c(1, 1, -1), c = c(1, 2), cones = cones(l = 3))
  bad_dA <- A
  bad_dA@x <- 1
  expect_error(derivative(sol, dA = bad_dA), "`dA` is a malformed")
  # a copy that shares the cache of a differentiated solution gets its A
  # checked all the same (only the very matrix the cache was made from is not)
  derivative(sol, db = c(1, 0, 0))
  broken <- sol
  broken$A@x <- 1
  expect_error(derivative(broken, db = c(1, 0, 0)), "`sol\\$A` is a malformed")
  sol$y <- sol$y[-1]
  expect_error(adjoint_derivative(sol, dx = c(1, 1)), "`sol` is inconsistent")
})

test_that("the user API validates what arrives, whatever its class, and leaks no warning", {
  # a korvan_cones edited by hand is checked like any other description
  K <- cones(l = 2)
  K[[1]]$size <- -3L
  expect_match(conditionMessage(error_of(cone_dim(K))),
               "`cones` block 1 \\(\"l\"\\) needs sizes")
  K[[1]]$size <- 2.5
  expect_error(project_cone(c(1, 2), K), "non-negative whole numbers")
  K <- cones(l = 2)
  K[[1]]$size <- NULL
  expect_error(project_cone(c(1, 2), K), "must be a list with elements \"name\" and \"size\"")
  # iteration limits beyond the integer range are refused by name
  A <- rbind(c(1, 2), c(3, 1), -diag(2))
  sol <- cone_solution(A, c(4, 6, 0, 0), c(-1, -1), cones(l = 4), x = c(1.6, 1.2),
                       y = c(0.4, 0.2, 0, 0), s = c(0, 0, 1.6, 1.2))
  for (it in list(Inf, 1e10, 2^31, NA, 0.5)) {
    err <- error_of(derivative(sol, db = c(1, 0, 0, 0), method = "lsqr", iter_lim = it))
    expect_match(conditionMessage(err), "`iter_lim` must be a single whole number")
  }
  # cone_solution() checks its data as solve_cone_program() does
  bad <- A
  bad[1, 1] <- NaN
  err <- error_of(cone_solution(bad, c(4, 6, 0, 0), c(-1, -1), cones(l = 4), x = c(1.6, 1.2),
                                y = c(0.4, 0.2, 0, 0), s = c(0, 0, 1.6, 1.2)))
  expect_match(conditionMessage(err), "`A` contains non-finite values")
  # vector arguments where a single value belongs
  expect_match(conditionMessage(error_of(in_cone(c(1, 2, 3), cones(l = 3), tol = c(1, 2)))),
               "`tol` must be a single number")
  # a solution whose vectors were lengthened or shortened prints and summarises
  # without base R's warnings, or is refused by name
  for (edit in list(function(s) { s$x <- c(s$x, 1); s }, function(s) { s$b <- s$b[-1]; s })) {
    s2 <- edit(sol)
    expect_warning(capture.output(print(s2)), NA)
    expect_match(conditionMessage(error_of(summary(s2))), "`sol` is inconsistent")
  }
})

test_that("projections hold at every finite scale", {
  for (scale in c(1e-300, 1e-150, 1, 1e150, 1e300)) {
    v <- c(-1, 2, 1) * scale
    p <- project_cone(v, cones(q = 3))
    expect_true(all(is.finite(p)), info = format(scale))
    expect_equal(p / scale, project_cone(c(-1, 2, 1), cones(q = 3)), tolerance = 1e-14)
    X <- matrix(c(2, 1, 1, 1, 3, 2, 2, 1, 3), 3) - 2 * diag(3)
    P <- project_cone(scale * X[lower.tri(X, diag = TRUE)] * c(1, sqrt(2), sqrt(2), 1,
                                                                 sqrt(2), 1), cones(s = 3))
    expect_true(all(is.finite(P)), info = format(scale))
  }
})

# Cases found by the fuzz of the user API (fuzz/api.R).

mal_lp_solution <- function() {
  A <- rbind(c(1, 2), c(3, 1), -diag(2))
  cone_solution(A, c(4, 6, 0, 0), c(-1, -1), cones(l = 4), x = c(1.6, 1.2),
                y = c(0.4, 0.2, 0, 0), s = c(0, 0, 1.6, 1.2))
}

test_that("a second-order cone of dimension 1 projects without base R's warnings", {
  K <- cones(q = c(2, 1), z = 2)
  x <- c(-1, -0.46, 0.38, 1.87, -0.47)
  expect_warning(p <- project_cone(x, K, dual = TRUE), NA)
  expect_identical(p, c(0, 0, 0.38, 1.87, -0.47))
  expect_warning(expect_false(in_cone(c(-0.5, 1), cones(q = 1, l = 1))), NA)
})

test_that("projection and membership near the largest double", {
  big <- .Machine$double.xmax
  # ||z|| overflows; the exact projection's first entry exceeds the largest
  # double, the others do not
  p <- project_cone(rep(big, 3), cones(q = 3))
  expect_identical(p[1], Inf)
  expect_equal(p[2:3] / big, rep((1 + sqrt(2)) / (2 * sqrt(2)), 2), tolerance = 1e-14)
  expect_false(in_cone(rep(big, 3), cones(q = 3), dual = TRUE, tol = 1e-300))
  expect_true(in_cone(c(big, big / 2, big / 2), cones(q = 3)))
})

test_that("derivatives of data near overflow or with infinite LSQR tolerances warn, not fail", {
  sol <- mal_lp_solution()
  expect_warning(derivative(sol, db = c(1, 0, 0, 0), method = "lsqr", atol = Inf),
                 class = "korvan_inaccurate_derivative")
  huge <- sol
  huge$b <- huge$b * 1e300
  g <- withCallingHandlers(adjoint_derivative(huge, dx = c(1, 1)), warning = function(c) {
    expect_s3_class(c, "korvan_warning")
    invokeRestart("muffleWarning")
  })
  expect_s3_class(g, "korvan_gradient")
})

test_that("an empty list of dA or dP directions is no direction, as NULL", {
  sol <- mal_lp_solution()
  ref <- derivative(sol, db = c(1, 0, 0, 0))$dx
  expect_equal(derivative(sol, dA = list(), db = c(1, 0, 0, 0))$dx[, 1], ref)
  expect_equal(derivative(sol, dP = list(), db = c(1, 0, 0, 0))$dx[, 1], ref)
})

test_that("print and summary of an edited solution or result say what is wrong", {
  sol <- mal_lp_solution()
  edits <- list(
    c = as.POSIXct(c(1, 2), origin = "1970-01-01", tz = "UTC"), c = c("-1", "-1"),
    status = c("optimal", "failed"), info = 1:3, solver = sum, timing = "fast",
    quality = 1, info = list(refine = 3))
  for (k in seq_along(edits)) {
    s2 <- sol
    s2[names(edits)[k]] <- list(edits[[k]])
    expect_warning(out <- capture.output(v <- print(s2)), NA)
    expect_identical(v, s2)
    err <- tryCatch(capture.output(print(summary(s2))), error = function(e) e)
    if (inherits(err, "error")) expect_match(conditionMessage(err), "`sol` is inconsistent")
  }
  expect_warning(capture.output(print(structure(1, class = "korvan_solution"))), NA)
  d <- derivative(sol, db = c(1, 0, 0, 0), method = "lsqr")
  for (edit in list(list(info = 1:3), list(info = list(method = sum, condition = "a", lsqr = sum)))) {
    d2 <- d
    d2[names(edit)] <- edit
    expect_warning(capture.output(v <- print(d2)), NA)
    expect_identical(v, d2)
  }
})

test_that("a forged cache token, whatever its id, leaves the cache working", {
  sol <- mal_lp_solution()
  ref <- derivative(sol, db = c(1, 0, 0, 0))$dx
  for (id in list(".count", "", NA_character_, c("a", "b"), 7)) {
    s2 <- sol
    s2$cache <- new.env()
    s2$cache$id <- id
    expect_equal(derivative(s2, db = c(1, 0, 0, 0))$dx, ref)
  }
  expect_s3_class(mal_lp_solution(), "korvan_solution")   # new tokens still work
})

test_that("a Matrix object whose class attribute is NA is refused by name", {
  A <- mal_sparse()
  attr(A, "class") <- NA_character_
  expect_error(solve_cone_program(A, c(1, 1, 1), c(1, 1, 1), cones(l = 3)), "`A`",
               class = "korvan_argument_error")
})

test_that("a data frame dA is one direction: its column names do not name directions", {
  sol <- mal_lp_solution()
  dA <- as.data.frame(matrix(1, 4, 2))
  d <- derivative(sol, dA = dA, dc = Matrix::Matrix(c(1, 0), 2, 1, sparse = TRUE))
  expect_identical(dim(d$dx), c(2L, 1L))
  expect_null(colnames(d$dx))
  expect_equal(d$dx[, 1], derivative(sol, dA = as.matrix(dA), dc = c(1, 0))$dx)
})

test_that("quality measures whose terms overflow are Inf, not NaN, and derivatives still warn", {
  # min ½x'x - x1 - x2 subject to x >= 0: x = s = (1, 1), y = 0
  sol <- cone_solution(-diag(2), c(0, 0), c(-1, -1), cones(l = 2), x = c(1, 1), y = c(0, 0),
                       s = c(1, 1), P = diag(2))
  sol$x <- c(1e300, -1e300)
  q <- solution_quality(sol)
  expect_false(anyNA(unlist(q)))
  expect_identical(q$max, Inf)
  classes <- character()
  # (the dense road's equilibration overflows: it hands over to the sparse one)
  suppressMessages(withCallingHandlers(adjoint_derivative(sol, dx = c(1, 1)), warning = function(w) {
    classes <<- c(classes, class(w))
    invokeRestart("muffleWarning")
  }))
  expect_true("korvan_inaccurate_solution" %in% classes)
})

test_that("a sparse vector or direction announcing 2^31 - 1 rows is refused before a dense copy", {
  sol <- mal_lp_solution()
  huge <- methods::new("dgCMatrix", i = c(0L, 2L), p = c(0L, 2L), x = c(1, 2),
                       Dim = c(.Machine$integer.max, 1L))
  expect_true(methods::validObject(huge))
  expect_error(derivative(sol, dc = huge), "`dc` has 2147483647 rows")
  expect_error(adjoint_derivative(sol, ds = huge), "`ds` has 2147483647 rows")
  expect_error(project_cone(huge, cones(l = 3)), "`x` has length 2147483647")
  expect_error(cone_solution(diag(1), 1, 1, cones(l = 1), x = huge, y = 1, s = 0),
               "`x` has length 2147483647")
})

test_that("data near overflow give a warned derivative with no range, not an internal error", {
  sol <- cone_solution(-diag(3), c(0, 0, 0), c(1e300, 2e300, 5e299), cones(l = 3),
                       x = c(0, 0, 0), y = c(1e300, 2e300, 5e299), s = c(0, 0, 0))
  dc <- cbind(c(1, 0, 0), c(0, 1, 0))
  for (method in c("lsqr", "sparse")) {
    w <- character()
    d <- withCallingHandlers(derivative(sol, dc = dc, method = method), warning = function(c) {
      expect_s3_class(c, "korvan_warning")
      w <<- c(w, class(c)[1])
      invokeRestart("muffleWarning")
    })
    bad <- !apply(is.finite(d$dx), 2, all)
    if (any(bad)) {
      expect_true("korvan_inaccurate_derivative" %in% w)
      expect_true(all(is.na(d$range[, bad])))
    } else {
      # x = 0 stays at its bound and y = c follows c
      expect_equal(d$dx, matrix(0, 3, 2), ignore_attr = TRUE, info = method)
      expect_equal(d$dy, dc, ignore_attr = TRUE, tolerance = 1e-8, info = method)
    }
  }
})

test_that("a huge y far from optimal leaves the dense and sparse factors of J in agreement", {
  # (a bordered dense M would hold y and meet a zero pivot; J does not hold y)
  sol <- mal_lp_solution()
  sol$y[1] <- 1e200
  quiet <- function(expr) withCallingHandlers(expr, warning = function(w) {
    expect_s3_class(w, "korvan_warning")
    invokeRestart("muffleWarning")
  })
  d <- quiet(derivative(sol, db = c(1, 0, 0, 0), method = "dense"))
  expect_identical(d$info$method, "dense")
  sol2 <- mal_lp_solution()
  sol2$y[1] <- 1e200
  expect_equal(d$dx, quiet(derivative(sol2, db = c(1, 0, 0, 0), method = "sparse"))$dx)
  g <- quiet(adjoint_derivative(sol, dx = c(1, 0), method = "dense"))
  expect_equal(g$db, quiet(adjoint_derivative(sol2, dx = c(1, 0), method = "sparse"))$db)
})

test_that("the steps to a kink scale with the point and the direction, up to the largest double", {
  # along v + t dv, the first kink of a cone: v scaled by a and dv by b moves it
  # to t a / b, whatever the scales
  cases <- list(
    q = list(v = c(2, 1, -1), dv = c(-1, 0.5, 2), size = 3),
    q = list(v = c(0, 0, 0), dv = c(1, 2, 0.5), size = 3),     # at the apex
    s = list(v = c(2, 0.3, 0.1, 1, 0.2, 3), dv = c(-1, 0.5, 0, 2, -0.4, -3), size = 3),
    l = list(v = c(1, -2, 0.5, 3), dv = c(-1, 1, 2, 0), size = 4),
    ep = list(v = c(-1, 2, 0.5), dv = c(1, 0.3, -0.2), size = 1))
  steps <- function(name, v, dv, size) {
    st <- korvan:::cpp_cone_kink_steps(v, matrix(dv), list(list(name = name, size = size)), TRUE)
    c(st$lower, st$upper)
  }
  for (k in seq_along(cases)) {
    nm <- names(cases)[k]
    cs <- cases[[k]]
    ref <- steps(nm, cs$v, cs$dv, cs$size)
    expect_true(all(is.finite(ref)) || all(ref == 0), info = nm)
    for (sc in list(c(1e300, 1), c(1, 1e300), c(1e-300, 1e10), c(1e150, 1e-150))) {
      expect_equal(steps(nm, cs$v * sc[1], cs$dv * sc[2], cs$size), ref * sc[1] / sc[2],
                   tolerance = 1e-10, info = paste(nm, k, sc[1], sc[2]))
    }
  }
})

test_that("every print method returns its argument and shows an edited field as what it is", {
  sol <- mal_lp_solution()
  K <- cones(l = 2, q = 3)
  attr(K, "note") <- "mine"
  objects <- list(
    solution = sol, summary = summary(sol), cones = K,
    lsqr = lsqr_sparse(Matrix::Diagonal(3, c(1, 2, 4)), c(1, 1, 1)),
    derivative = derivative(sol, db = c(1, 0, 0, 0)),
    gradient = adjoint_derivative(sol, dx = c(1, 0)))
  junk <- list(NULL, "a", 1:2, list(), sum, NA, new.env(), list(list()))
  for (nm in names(objects)) {
    obj <- objects[[nm]]
    capture.output(expect_invisible(v <- print(obj)))
    expect_identical(v, obj)
    for (f in names(obj)) {
      for (j in junk) {
        edited <- obj
        edited[f] <- list(j)
        expect_warning(capture.output(v <- print(edited)), NA)
        expect_identical(v, edited, info = paste(nm, f))
      }
    }
  }
  # the object as a whole replaced: a classed number or environment
  for (cl in c(vapply(objects, function(o) class(o)[1], ""), "korvan_kkt")) {
    expect_warning(capture.output(print(structure(1, class = cl))), NA)
    expect_warning(capture.output(print(structure(new.env(), class = cl))), NA)
  }
  # what was edited is named
  fit <- objects$lsqr
  fit$istop <- 1:2
  expect_match(capture.output(print(fit)),
               "An edited korvan_lsqr that korvan cannot print: `x\\$istop` is not a single number")
  s <- objects$summary
  s$quality <- "junk"
  expect_match(capture.output(print(s)), "`x\\$quality` is not NULL or a list", all = FALSE)
  K[[1]]$size <- -1
  expect_match(capture.output(print(K)), "An edited korvan_cones .* needs sizes")
})

test_that("an object whose class says dgCMatrix but is not S4 is refused by name", {
  sol <- mal_lp_solution()
  A0 <- asS4(sol$A, FALSE, complete = FALSE)
  A1 <- structure(list(i = 0L, p = c(0L, 1L, 1L), x = 1, Dim = c(4L, 2L)), class = "dgCMatrix")
  for (imp in list(A0, A1)) {
    for (call in list(
      function() solve_cone_program(imp, sol$b, sol$c, cones(l = 4)),
      function() cone_solution(imp, sol$b, sol$c, cones(l = 4), sol$x, sol$y, sol$s),
      function() lsqr_sparse(imp, rep(1, 4)))) {
      expect_error(call(), "^`A` claims the Matrix class \"dgCMatrix\" but is not an S4 object",
                   class = "korvan_argument_error")
    }
    bad <- sol
    bad$A <- imp
    for (call in list(function() solution_quality(bad),
                      function() derivative(bad, db = c(1, 0, 0, 0)),
                      function() adjoint_derivative(bad, dx = c(1, 0)),
                      function() jacobian(bad), function() summary(bad))) {
      expect_error(call(), "^`sol` is inconsistent: `sol\\$A`", class = "korvan_argument_error")
    }
    expect_match(capture.output(v <- print(bad)), "An edited korvan_solution")
    expect_identical(v, bad)
  }
  # (a list classed dgCMatrix, as dA, is a list of directions)
  expect_error(derivative(sol, dA = A0), "^`dA` claims", class = "korvan_argument_error")
  P0 <- asS4(Matrix::forceSymmetric(Matrix::Diagonal(2) * 1), FALSE, complete = FALSE)
  expect_error(cone_solution(sol$A, sol$b, sol$c, cones(l = 4), sol$x, sol$y, sol$s, P = P0),
               "^`P` claims", class = "korvan_argument_error")
})

test_that("the compiled check of a dgCMatrix passes only what validObject() passes", {
  A <- Matrix::sparseMatrix(i = c(1, 3, 2, 3), j = c(1, 1, 2, 3), x = c(1, 2, 3, 4),
                            dimnames = list(letters[1:3], NULL))
  set <- function(B, slot, value) { attr(B, slot) <- value; B }   # (no validity check)
  cases <- list(
    valid = A, empty = Matrix::sparseMatrix(i = integer(0), j = integer(0), x = numeric(0),
                                            dims = c(2, 0)),
    dim = set(A, "Dim", c(3L, 4L)), dim_na = set(A, "Dim", c(NA, 3L)),
    p_start = set(A, "p", c(1L, 2L, 3L, 4L)), p_down = set(A, "p", c(0L, 3L, 2L, 4L)),
    i_short = set(A, "i", c(0L, 2L, 1L)), i_long = set(A, "i", c(0L, 2L, 1L, 2L, 0L)),
    x_short = set(A, "x", c(1, 2, 3)), i_range = set(A, "i", c(0L, 2L, 1L, 3L)),
    i_unsorted = set(A, "i", c(2L, 0L, 1L, 2L)), i_repeated = set(A, "i", c(2L, 2L, 1L, 2L)),
    x_int = set(A, "x", 1:4), dimnames = set(A, "Dimnames", list(letters[1:2], NULL)),
    dimnames_one = set(A, "Dimnames", list(NULL)), factors = set(A, "factors", 1))
  for (nm in names(cases)) {
    B <- cases[[nm]]
    valid <- isTRUE(tryCatch(methods::validObject(B, test = TRUE, complete = TRUE),
                             error = function(e) FALSE))
    fast <- korvan:::cpp_valid_dgc(B)
    # never more lenient than validObject(), and as lenient on valid objects
    if (!valid) expect_false(fast, label = nm) else expect_true(fast, label = nm)
  }
  expect_false(korvan:::cpp_valid_dgc(1:3))
})
