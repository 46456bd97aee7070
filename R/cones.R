# Describing product cones: the table of cone codes, the one validation every
# function applies to a cone description (the kernels and the cone-program API
# alike), the layout of a vector over a product cone, and the print method.
#
# The compiled decoder knows the same codes and rejects the same sizes; this
# file says everything the R layer knows about a cone type except its
# mathematics (projections and their derivatives), which is in cone_math.R.

# Codes, their labels, and what a size means: for "q" and "s" each size is one
# cone (its dimension, its matrix order); for the others the sizes of a block
# add up (a dimension, or a number of 3-dimensional cones).
cone_codes <- c("z", "f", "l", "q", "s", "ep", "ed")
cone_labels <- c(z = "zero", f = "zero", l = "nonnegative", q = "second-order",
                 s = "PSD", ep = "exponential", ed = "dual exponential")
cone_one_per_size <- c("q", "s")

# Length of a vector over one cone of each size (`name` one code, or one
# code per size).
block_len <- function(name, size) {
  size <- as.numeric(size)
  name <- rep_len(name, length(size))
  psd <- name == "s"
  exp <- name %in% c("ep", "ed")
  size[psd] <- size[psd] * (size[psd] + 1) / 2
  size[exp] <- 3 * size[exp]
  size
}

#' Describe a product cone
#'
#' `cones()` builds the description of a product cone K from named sizes, in
#' the order given. Vectors over K (the slack `s` and the dual `y` of a cone
#' program) are the concatenation of the blocks in that order.
#'
#' Codes and the meaning of their sizes:
#' * `z` (or `f`): zero cone of that dimension (equality rows);
#' * `l`: nonnegative orthant of that dimension;
#' * `q`: one second-order cone \{(t, z): ||z|| <= t\} per entry, of that
#'   dimension, `t` first;
#' * `s`: one positive semidefinite cone per entry, of that matrix order n,
#'   stored as the lower triangle by columns with off-diagonal entries times
#'   `sqrt(2)` (length n(n+1)/2);
#' * `ep`: that many 3-dimensional exponential cones, each
#'   \{(x, y, z): y exp(x/y) <= z, y > 0\} (closure);
#' * `ed`: that many 3-dimensional dual exponential cones.
#'
#' Every function of korvan that takes a cone (the kernels such as
#' [dprojection_dense()] and [lsqr_M()] as well as [solve_cone_program()])
#' accepts the same descriptions and checks them the same way: a
#' `korvan_cones`, a list of blocks `list(list(name = "q", size = c(3, 4)))`,
#' or a named list `list(l = 3, q = 4)`. `as_cones()` validates any of them,
#' whatever its class, and returns a `korvan_cones`. Sizes of 0 are dropped; a
#' second-order or PSD block mixing sizes 0 and positive sizes is an error (a
#' second-order cone of dimension 0 does not exist).
#'
#' @param ... Named sizes, e.g. `z = 2, l = 10, q = c(3, 3)`. Names are cone
#'   codes, each may appear more than once; order is kept.
#' @param x A cone description: `korvan_cones`, a list of blocks each with
#'   `name` and `size`, or a named list of sizes.
#' @return An object of class `korvan_cones`: a list of blocks
#'   `list(name = , size = )` with integer sizes.
#' @examples
#' K <- cones(z = 2, l = 3, q = c(3, 4), s = 2, ep = 2, ed = 1)
#' K
#' cone_dim(K)
#' as_cones(list(list(name = "l", size = 3), list(name = "q", size = 3)))
#' @export
cones <- function(...) {
  args <- list(...)
  if (length(args) == 0L) return(structure(list(), class = "korvan_cones"))
  nms <- names(args)
  if (is.null(nms) || any(nms == "")) {
    stop(errorCondition(paste0("every argument of cones() must be named with a cone code (",
                               paste(cone_codes, collapse = ", "), ")"),
                        class = "korvan_argument_error", call = NULL))
  }
  as_cones(args)
}

#' @rdname cones
#' @export
as_cones <- function(x) check_cones(x, "cones")

# The one validation of a cone description; `arg` names it in messages.
check_cones <- function(x, arg = "cones") {
  if (!is.list(x) || is.data.frame(x)) {
    arg_error(arg, "must be a list of cone blocks such as list(list(name = \"l\", size = 3)), ",
              "or a cone description made by cones(); not ", describe_value(x))
  }
  nms <- names(x)
  blocks <- vector("list", length(x))
  total <- 0
  for (i in seq_along(x)) {
    el <- x[[i]]
    if (is.list(el)) {
      if (!all(c("name", "size") %in% names(el))) {
        arg_error(arg, "block ", i, " must be a list with elements \"name\" and \"size\"")
      }
      name <- el[["name"]]
      size <- el[["size"]]
    } else if (!is.null(nms) && nzchar(nms[i])) {
      name <- nms[i]
      size <- el
    } else {
      arg_error(arg, "block ", i, " must be a list with elements \"name\" and \"size\" ",
                "(or name its sizes, as in list(l = 3))")
    }
    if (!is.character(name) || length(name) != 1L || is.na(name) || !name %in% cone_codes) {
      shown <- if (is.character(name) && length(name) == 1L) paste0(" \"", name, "\"") else ""
      arg_error(arg, "block ", i, " has an unknown cone code", shown, "; use one of ",
                paste0("\"", cone_codes, "\"", collapse = ", "))
    }
    if (!is.numeric(size) || anyNA(size) || any(!is.finite(size)) || any(size < 0) ||
        any(size != trunc(size)) || any(size > .Machine$integer.max)) {
      arg_error(arg, "block ", i, " (\"", name, "\") needs sizes that are non-negative ",
                "whole numbers below 2^31")
    }
    if (sum(size) == 0) next
    if (name %in% cone_one_per_size && any(size == 0)) {
      arg_error(arg, "block ", i, " (\"", name, "\"): ",
                if (name == "q") "a second-order cone needs size >= 1"
                else "a semidefinite cone needs order >= 1", ", got 0")
    }
    if (name == "s" && any(size > 46340)) {
      arg_error(arg, "block ", i, " (\"s\"): order ", max(size), " is too large; the largest ",
                "supported order is 46340")
    }
    size <- as.integer(size[size > 0])
    total <- total + sum(block_len(name, size))
    blocks[[i]] <- list(name = name, size = size)
  }
  if (total > .Machine$integer.max) {
    arg_error(arg, "spans ", format(total, big.mark = ","), " entries, more than 2^31 - 1")
  }
  structure(blocks[!vapply(blocks, is.null, logical(1))], class = "korvan_cones")
}

#' @rdname cones
#' @return `cone_dim()`: the total length of a vector over the cone.
#' @export
cone_dim <- function(x) cones_length(as_cones(x))

# Length of a vector over a validated cone description.
cones_length <- function(K) {
  if (length(K) == 0L) return(0)
  sum(vapply(K, function(b) sum(block_len(b$name, b$size)), numeric(1)))
}

#' @export
print.korvan_cones <- function(x, ...) {
  x <- as_cones(x)
  if (length(x) == 0L) {
    cat("Empty product cone (dimension 0)\n")
    return(invisible(x))
  }
  parts <- vapply(x, function(b) {
    lab <- cone_labels[[b$name]]
    sz <- b$size
    switch(b$name,
      s = sprintf("%s (order %s)", lab, paste(sz, collapse = ", ")),
      ep = , ed = sprintf("%s x %d", lab, sum(sz)),
      q = sprintf("%s (%s)", lab, paste(sz, collapse = ", ")),
      sprintf("%s (%d)", lab, sum(sz)))
  }, character(1))
  cat("Product cone of dimension ", cones_length(x), ":\n  ",
      paste(parts, collapse = ",\n  "), "\n", sep = "")
  invisible(x)
}

# One row per cone of a validated description: code (zero cones as "z"),
# size, 1-based start and length within the vector. Blocks of "z", "l", "ep"
# and "ed" stay whole (an "ep" block of size k is one row of length 3k).
cone_layout <- function(K) {
  name <- rep(vapply(K, `[[`, "", "name"),
              vapply(K, function(b) if (b$name %in% cone_one_per_size) length(b$size) else 1L,
                     integer(1)))
  size <- unlist(lapply(K, function(b) {
    if (b$name %in% cone_one_per_size) b$size else sum(b$size)
  }), use.names = FALSE)
  if (is.null(size)) size <- integer()
  name[name == "f"] <- "z"
  len <- block_len(name, size)
  start <- cumsum(c(1, len))[seq_along(len)]
  data.frame(name = name, size = as.integer(size), start = start, len = len,
             stringsAsFactors = FALSE)
}

block_index <- function(lay, r) seq.int(lay$start[r], length.out = lay$len[r])

# The raw list of blocks handed to the compiled routines.
cones_raw <- function(K) unclass(K)
