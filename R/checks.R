# Argument checks, one family for every function a user calls: the kernels and
# the cone-program API alike. Each check runs before anything reaches a solver,
# the Matrix package's compiled code or a compiled routine; it says what is
# wrong in the user's words, names the argument, and returns the value in the
# form the caller works with. The compiled routines re-check every size before
# touching memory. At the end, the one other rule every user function follows:
# it leaves the random-number state as it found it.

# Raises an error of class "korvan_argument_error" whose message starts with
# the argument's name in backticks.
arg_error <- function(arg, ...) {
  stop(errorCondition(paste0("`", arg, "` ", ...), class = c("korvan_argument_error", "korvan_error"),
                      call = NULL))
}

describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  d <- dim(x)
  shape <- if (length(d) == 2L) paste0("a ", d[1], " x ", d[2], " ") else
    paste0("a length-", length(x), " ")
  paste0(shape, class(x)[1])
}

# A Matrix object must pass its class's validity check before anything reads
# its slots: the Matrix package's compiled code trusts them, and a hand-built
# object with, say, an `x` slot shorter than `i` would be read past its end.
#
# An object whose class names a Matrix class but which is not an S4 object
# (its S4 bit cleared, or a list or vector given the class by hand) has no
# slots to check or read: it is refused here, before anything reads one.
arg_valid_matrix_object <- function(x, arg) {
  # a plain vector or matrix (no class attribute, not S4) has nothing to check
  if (!isS4(x) && is.null(attr(x, "class"))) return(invisible(x))
  if (!isS4(x) && claims_matrix_class(x)) {
    arg_error(arg, "claims the Matrix class \"", class(x)[1], "\" but is not an S4 object ",
              "(an object whose S4 bit was cleared, or a class set by hand)")
  }
  # a dgCMatrix (the common case) whose slots pass the compiled check is
  # valid (the check is as strict as validObject() on that class); anything
  # else gets validObject(), whose message names what is wrong
  if (identical(class(x)[1], "dgCMatrix") && cpp_valid_dgc(x)) return(invisible(x))
  if (isS4(x) && methods::is(x, "Matrix")) {
    ok <- tryCatch(methods::validObject(x, test = TRUE, complete = TRUE),
                   error = function(e) conditionMessage(e))
    if (!isTRUE(ok)) {
      arg_error(arg, "is a malformed ", class(x)[1], " object: ", paste(ok, collapse = "; "))
    }
  }
  invisible(x)
}

# TRUE when the class attribute of `x` names a class of the Matrix package.
claims_matrix_class <- function(x) {
  cl <- attr(x, "class")
  is.character(cl) && !anyNA(cl) &&
    isTRUE(tryCatch(methods::extends(cl[1], "Matrix"), error = function(e) FALSE))
}

check_finite <- function(values, arg) {
  if (!all(is.finite(values))) arg_error(arg, "contains non-finite values (NA, NaN or Inf)")
}

check_length <- function(x, arg, len, len_what) {
  if (!is.null(len) && length(x) != len) {
    arg_error(arg, "has length ", length(x), ", but ", len_what)
  }
}

# A numeric vector (or a one-column matrix), returned as a plain double vector
# with its names. `len_what` completes "`x` has length 2, but ...".
arg_vector <- function(x, arg, len = NULL,
                       len_what = paste0("must have length ", len), finite = FALSE) {
  if (is.double(x) && is.null(attributes(x)) && (is.null(len) || length(x) == len)) {
    # a plain double vector (the common case): only its values to check
    if (finite) check_finite(x, arg)
    return(x)
  }
  arg_valid_matrix_object(x, arg)
  if (methods::is(x, "Matrix")) {
    # the shape before the dense copy: a valid sparse object may announce
    # 2^31 - 1 rows
    if (ncol(x) != 1L) arg_error(arg, "must be a numeric vector, not ", describe_value(x))
    check_length(x, arg, len, len_what)
    x <- methods::as(x, "matrix")
  }
  d <- dim(x)
  ok <- is.numeric(x) && (length(d) <= 1L || (length(d) == 2L && d[2] == 1L))
  if (!ok) arg_error(arg, "must be a numeric vector, not ", describe_value(x))
  check_length(x, arg, len, len_what)
  nm <- if (length(d) == 2L) rownames(x) else names(x)
  x <- as.double(x)
  names(x) <- nm
  if (finite) check_finite(x, arg)
  x
}

# Directions: NULL (zero), a vector (one direction) or a matrix with one column
# per direction. Returns a double matrix with `len` rows.
arg_directions <- function(x, arg, len, len_what) {
  if (is.null(x)) return(NULL)
  arg_valid_matrix_object(x, arg)
  if (methods::is(x, "Matrix")) {
    # the rows before the dense copy (see arg_vector())
    if (nrow(x) != len) arg_error(arg, "has ", nrow(x), " rows, but ", rows_what(len_what))
    x <- methods::as(x, "matrix")
  }
  if (!is.numeric(x) || length(dim(x)) > 2L) {
    arg_error(arg, "must be a numeric vector or a matrix with one column per direction, not ",
              describe_value(x))
  }
  if (is.null(dim(x))) {
    check_length(x, arg, len, len_what)
    x <- matrix(as.double(x), ncol = 1L)
  } else if (nrow(x) != len) {
    arg_error(arg, "has ", nrow(x), " rows, but ", rows_what(len_what))
  } else {
    storage.mode(x) <- "double"
  }
  check_finite(x, arg)
  x
}

# "must have length 10 (...)" as "must have 10 rows (...)".
rows_what <- function(len_what) sub("length ([0-9]+)", "\\1 rows", len_what)

# A numeric base matrix or Matrix object, returned as a base matrix.
arg_dense_matrix <- function(x, arg) {
  arg_valid_matrix_object(x, arg)
  if (methods::is(x, "Matrix")) {
    x <- tryCatch(methods::as(x, "matrix"), error = function(e) NULL)
  }
  if (!is.matrix(x) || !is.numeric(x)) {
    arg_error(arg, "must be a numeric matrix (base or Matrix), not ", describe_value(x))
  }
  x
}

# Any matrix that Matrix coerces to a general dgCMatrix (base matrices, data
# frames of numbers, symmetric, triangular and diagonal classes, which are
# expanded). `dims` (optional) is the required shape and `dims_what` says
# where it comes from.
arg_sparse_matrix <- function(x, arg, dims = NULL, dims_what = NULL, finite = FALSE) {
  arg_valid_matrix_object(x, arg)
  A <- if (identical(class(x)[1], "dgCMatrix")) x else as_dgc_or_null(x)
  if (is.null(A)) {
    arg_error(arg, "must be a numeric matrix, base or from the Matrix package, that ",
              "converts to a sparse dgCMatrix; got ", describe_value(x))
  }
  if (!is.null(dims) && !identical(as.integer(dim(A)), as.integer(dims))) {
    arg_error(arg, "is ", nrow(A), " x ", ncol(A), ", but must be ", dims[1], " x ", dims[2],
              if (!is.null(dims_what)) paste0(" (", dims_what, ")"))
  }
  if (finite) check_finite(A@x, arg)
  A
}

as_dgc_or_null <- function(x) {
  if (is.data.frame(x)) {
    if (!all(vapply(x, is.numeric, logical(1)))) return(NULL)
    x <- as.matrix(x)
  }
  ok <- (is.matrix(x) && (is.numeric(x) || is.logical(x))) || methods::is(x, "Matrix")
  if (!ok) return(NULL)
  tryCatch({
    A <- methods::as(x, "CsparseMatrix")
    A <- methods::as(A, "generalMatrix")
    A <- methods::as(A, "dMatrix")
    if (class(A)[1] != "dgCMatrix") NULL else A
  }, error = function(e) NULL, warning = function(w) NULL)
}

# A symmetric n x n matrix, returned as a dsCMatrix holding its upper triangle.
# A general matrix must be symmetric to rounding (relative 1e-10).
arg_symmetric_matrix <- function(x, arg, n) {
  if (is.double(x) && is.matrix(x) && !isS4(x) && is.null(attr(x, "class")) &&
      is.null(dimnames(x)) && nrow(x) == n && ncol(x) == n && all(is.finite(x))) {
    # a plain numeric base matrix of the right shape (the common case): its
    # symmetry and upper triangle by base R, with the checks and the result
    # of the general path below (a dsCMatrix of the stored upper triangle)
    asym <- if (n) max(abs(x - t(x))) else 0
    if (asym > 1e-10 * max(1, abs(x))) {
      arg_error(arg, "must be symmetric: it differs from its transpose by up to ",
                format(asym, digits = 3))
    }
    return(upper_dsc(x))
  }
  if (methods::is(x, "symmetricMatrix")) {
    arg_valid_matrix_object(x, arg)
    S <- tryCatch(methods::as(methods::as(methods::as(x, "CsparseMatrix"), "dMatrix"),
                              "generalMatrix"), error = function(e) NULL)
    if (is.null(S)) arg_error(arg, "must be a numeric symmetric matrix, not ", describe_value(x))
  } else {
    S <- arg_sparse_matrix(x, arg)
  }
  if (nrow(S) != n || ncol(S) != n) {
    arg_error(arg, "is ", nrow(S), " x ", ncol(S), ", but must be ", n, " x ", n,
              " (one row and column per variable)")
  }
  check_finite(S@x, arg)
  D <- S - Matrix::t(S)
  asym <- if (length(D@x)) max(abs(D@x)) else 0
  if (asym > 1e-10 * max(1, abs(S@x))) {
    arg_error(arg, "must be symmetric: it differs from its transpose by up to ",
              format(asym, digits = 3))
  }
  Matrix::forceSymmetric(Matrix::triu(S), uplo = "U")
}

# The upper triangle of a square base matrix, its nonzero entries stored, as
# a dsCMatrix (what forceSymmetric(triu(as(x, "CsparseMatrix"))) gives).
upper_dsc <- function(x) {
  n <- ncol(x)
  keep <- upper.tri(x, diag = TRUE) & x != 0
  w <- which(keep)   # column-major: by column, rows ascending
  j <- (w - 1L) %/% n
  # the slots of an empty one set as the attributes they are: what is set is
  # valid by construction, and new() with its validity check costs as much
  # as a small solve
  out <- empty_dsc()
  attr(out, "i") <- as.integer((w - 1L) %% n)
  attr(out, "p") <- c(0L, cumsum(tabulate(j + 1L, n)))
  attr(out, "x") <- x[w]
  attr(out, "Dim") <- c(n, n)
  out
}

empty_dsc <- local({
  empty <- NULL
  function() {
    if (is.null(empty)) empty <<- methods::new("dsCMatrix", Dim = c(0L, 0L), p = 0L, uplo = "U")
    empty
  }
})

# A single number, not NA, within [lower, upper].
arg_number <- function(x, arg, lower = -Inf, upper = Inf) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < lower || x > upper) {
    range <- if (lower > -Inf && upper < Inf) paste0(" in [", lower, ", ", upper, "]")
             else if (lower > -Inf) paste0(" >= ", lower)
             else if (upper < Inf) paste0(" <= ", upper) else ""
    arg_error(arg, "must be a single number", range, ", not ", describe_value_short(x))
  }
  as.double(x)
}

describe_value_short <- function(x) {
  if (is.numeric(x) && length(x) == 1L) format(x) else describe_value(x)
}

# TRUE or FALSE.
arg_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    arg_error(arg, "must be TRUE or FALSE, not ", describe_value_short(x))
  }
  x
}

# A single whole number in [lower, upper] (within the 32-bit integer range),
# returned as an integer.
arg_int <- function(x, arg, lower = -.Machine$integer.max, upper = .Machine$integer.max) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x != trunc(x) || x < lower ||
      x > upper) {
    arg_error(arg, "must be a single whole number in [", format(lower), ", ", format(upper),
              "], not ", describe_value_short(x))
  }
  as.integer(x)
}

# One of `choices` (the first is the default when `x` is the whole vector, as
# for a formal argument with several values).
arg_choice <- function(x, arg, choices) {
  if (identical(x, choices)) return(choices[1])
  if (!is.character(x) || length(x) != 1L || is.na(x) || !x %in% choices) {
    arg_error(arg, "must be one of ", paste0("\"", choices, "\"", collapse = ", "),
              ", not ", if (is.character(x) && length(x) == 1L) paste0("\"", x, "\"")
                        else describe_value(x))
  }
  x
}

# The settings of an LSQR solve, shared by the kernels and the derivative API.
# `iter_lim`: NULL or -1 for the default (`default_iter`), else a whole number
# >= 0 within the 32-bit range.
lsqr_settings <- function(damp, atol, btol, conlim, iter_lim, default_iter = -1L,
                          min_iter = 0L) {
  if (is.null(iter_lim) || (is.numeric(iter_lim) && length(iter_lim) == 1L &&
                            !is.na(iter_lim) && iter_lim == -1)) {
    iter_lim <- default_iter
  } else {
    iter_lim <- arg_int(iter_lim, "iter_lim", lower = min_iter)
  }
  list(damp = arg_number(damp, "damp", lower = 0), atol = arg_number(atol, "atol", lower = 0),
       btol = arg_number(btol, "btol", lower = 0), conlim = arg_number(conlim, "conlim"),
       iter_lim = iter_lim)
}

# The stacked point (u, v, w) and the N x N matrix Q over it: v must span the
# cones and Q must be N x N, N = length(u) + length(v) + 1. Returns N.
check_stacked_point <- function(Q, u, v, total) {
  check_length(v, "v", total, paste0("the cones have total length ", total))
  n <- length(u) + length(v) + 1
  if (nrow(Q) != n || ncol(Q) != n) {
    arg_error("Q", "is ", nrow(Q), " x ", ncol(Q), ", but must be ", n, " x ", n,
              " (length(u) + length(v) + 1)")
  }
  n
}

# Print methods and objects edited by hand. A korvan result is a list that
# users may change; its print method shows what it can and, when a field it
# shows has been replaced by something it cannot show, says so instead of
# failing inside base R. `fields` maps each field to the test it must pass;
# the first that fails is named (NULL when all pass).
edited_field <- function(x, fields) {
  if (!is.list(x)) return("is not a list")
  for (f in names(fields)) {
    if (!isTRUE(fields[[f]](x[[f]]))) return(paste0("`x$", f, "` ", attr(fields[[f]], "what")))
  }
  NULL
}

# Field tests for edited_field(), each with the words that say what it wants.
field_test <- function(test, what) structure(test, what = what)
is_number1 <- field_test(function(v) is.numeric(v) && !is.object(v) && length(v) == 1L,
                         "is not a single number")
is_label <- field_test(function(v) is.null(v) || (is.atomic(v) && !is.object(v) && length(v) == 1L),
                       "is not a single value")

# The line a print method shows for an object it cannot print.
print_edited <- function(x, problem) {
  cat("An edited ", class(x)[1], " that korvan cannot print: ", problem, "\n", sep = "")
  invisible(x)
}

# Random-number state --------------------------------------------------------
#
# korvan draws no random numbers, but the call frame of the compiled routines
# (Rcpp's) calls GetRNGstate()/PutRNGstate() around every routine, and
# GetRNGstate() creates .Random.seed where there was none (the routines after
# the nine are exported without it, as they draw nothing). The user functions
# therefore put the random-number state back as they found it, so a call
# changes neither a seeded stream nor the absence of one (future and other
# frameworks check this).
keep_rng_state <- function(frame = parent.frame()) {
  genv <- globalenv()
  had <- exists(".Random.seed", envir = genv, inherits = FALSE)
  seed <- if (had) get(".Random.seed", envir = genv, inherits = FALSE)
  restore <- function() {
    if (had) {
      assign(".Random.seed", seed, envir = genv)
    } else if (exists(".Random.seed", envir = genv, inherits = FALSE)) {
      rm(".Random.seed", envir = genv)
    }
  }
  do.call(base::on.exit, list(as.call(list(restore)), TRUE, FALSE), envir = frame)
  invisible()
}
