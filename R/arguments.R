# Argument checks of the user-facing kernel functions. Each says what is wrong
# in the user's words and names the argument; the compiled routines re-check
# every size before touching memory.

arg_error <- function(arg, ...) {
  stop("`", arg, "` ", ..., call. = FALSE)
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
arg_valid_matrix_object <- function(x, arg) {
  if (isS4(x) && methods::is(x, "Matrix")) {
    ok <- tryCatch(methods::validObject(x, test = TRUE), error = function(e) conditionMessage(e))
    if (!isTRUE(ok)) {
      arg_error(arg, "is a malformed ", class(x)[1], " object: ", paste(ok, collapse = "; "))
    }
  }
  invisible(x)
}

# A numeric vector (or a one-column matrix), returned as a plain double vector.
arg_vector <- function(x, arg) {
  arg_valid_matrix_object(x, arg)
  if (methods::is(x, "Matrix")) x <- methods::as(x, "matrix")
  d <- dim(x)
  ok <- is.numeric(x) && (length(d) <= 1L || (length(d) == 2L && d[2] == 1L))
  if (!ok) arg_error(arg, "must be a numeric vector, not ", describe_value(x))
  as.double(x)
}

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

# Any matrix that Matrix coerces to a general dgCMatrix (symmetric and
# triangular classes are expanded to general form, unit diagonals included).
arg_sparse_matrix <- function(x, arg) {
  arg_valid_matrix_object(x, arg)
  if (methods::is(x, "dgCMatrix") && class(x)[1] == "dgCMatrix") return(x)
  ok <- (is.matrix(x) && (is.numeric(x) || is.logical(x))) || methods::is(x, "Matrix")
  A <- if (ok) {
    tryCatch({
      A <- methods::as(x, "CsparseMatrix")
      A <- methods::as(A, "generalMatrix")
      A <- methods::as(A, "dMatrix")
      if (class(A)[1] != "dgCMatrix") stop("not a dgCMatrix")
      A
    }, error = function(e) NULL)
  }
  if (is.null(A)) {
    arg_error(arg, "must be a numeric matrix, base or from the Matrix package, that ",
              "converts to a sparse dgCMatrix; got ", describe_value(x))
  }
  A
}

# A single number (not NA).
arg_number <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x)) {
    arg_error(arg, "must be a single number, not ", describe_value(x))
  }
  as.double(x)
}

# TRUE or FALSE.
arg_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    arg_error(arg, "must be TRUE or FALSE, not ", describe_value(x))
  }
  x
}

# A single whole number in the 32-bit integer range.
arg_int <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x != trunc(x) ||
      abs(x) > .Machine$integer.max) {
    arg_error(arg, "must be a single whole number, not ", describe_value(x))
  }
  as.integer(x)
}

korvan_cone_codes <- c("z", "f", "l", "q", "s", "ep", "ed")

# A cone description: a list of blocks list(name = <code>, size = <sizes>),
# possibly with a class attribute. Returns the total length of a vector over
# it (as a double; the compiled decoder rejects totals beyond 32 bits).
arg_cones_length <- function(cones, arg = "cones") {
  if (!is.list(cones)) {
    arg_error(arg, "must be a list of cone blocks such as ",
              "list(list(name = \"l\", size = 3)), not ", describe_value(cones))
  }
  total <- 0
  for (k in seq_along(cones)) {
    block <- cones[[k]]
    if (!is.list(block) || !all(c("name", "size") %in% names(block))) {
      arg_error(arg, "block ", k, " must be a list with elements \"name\" and \"size\"")
    }
    name <- block[["name"]]
    size <- block[["size"]]
    if (!is.character(name) || length(name) != 1L || !(name %in% korvan_cone_codes)) {
      arg_error(arg, "block ", k, " has an unknown cone code; use one of ",
                paste0("\"", korvan_cone_codes, "\"", collapse = ", "))
    }
    if (!is.numeric(size) || anyNA(size) || any(size < 0) || any(size != trunc(size)) ||
        any(size > .Machine$integer.max)) {
      arg_error(arg, "block ", k, " (\"", name, "\") needs sizes that are ",
                "non-negative whole numbers below 2^31")
    }
    size <- as.double(size)
    if (sum(size) == 0) next
    total <- total + sum(switch(name, s = size * (size + 1) / 2, ep = , ed = 3 * size, size))
  }
  total
}

# The stacked point (u, v, w) and the N x N matrix Q over it: v must span the
# cones and Q must be N x N, N = length(u) + length(v) + 1. Returns N.
check_stacked_point <- function(Q, u, v, total) {
  if (length(v) != total) {
    arg_error("v", "has length ", length(v), ", but the cones have total length ", total)
  }
  n <- length(u) + length(v) + 1
  if (nrow(Q) != n || ncol(Q) != n) {
    arg_error("Q", "is ", nrow(Q), " x ", ncol(Q), ", but must be ", n, " x ", n,
              " (length(u) + length(v) + 1)")
  }
  n
}
