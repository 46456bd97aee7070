# Describing product cones: the table of cone kinds, the one validation every
# function applies to a cone description (the kernels and the cone-program API
# alike), the layout of a vector over a product cone, and the print method.
#
# Each kind of cone is one file, R/cone_<kind>.R, that makes its record with
# cone_kind(): its codes, label, size rules, block length, how it prints and
# how each solver takes its rows; its mathematics (projection, the derivative
# of the projection, the margin from its kinks and the steps to them) is
# compiled code, in the C++ twin that the file names (src/cones/<kind>.cpp),
# reached through the routines of cone_product.R, J's cone part (kkt.R) and
# derivative_range(). The
# generic code below reads the table and never switches on a cone code.

# A kind's record.
#   codes         its codes (the first is the one korvan writes);
#   label         what a cone of the kind is called in messages;
#   one_per_size  each size is one cone (a dimension or order), else the sizes
#                 of a block add up;
#   block_len     length of the vector over one cone of each size;
#   cone_len      entries per cone for kinds whose size counts cones of a
#                 fixed dimension (3 for the exponential cone), else NULL;
#   check_size    the kind's own rules for validated sizes: NULL or a message;
#   sizes_are     "counts" (whole numbers) or "parameters" (numbers);
#   describe      its part of the print of a cone description;
#   dual_code     the code of its dual cone when that is another kind;
#   kernels       known to the registered kernels (the nine routines of
#                 kernels.cpp, e.g. cpp_M_dense()); a kind they do not know is
#                 reached through the routines of cone_product.R only;
#   solver        per solver, the solver's key for it and the map of its rows
#                 (`rows`: a matrix T, or a function of the size giving T,
#                 with solver rows = T korvan rows; none for T = I), and for
#                 a kind whose sizes are parameters the solver's parameter
#                 (`size`: a function of korvan's; none for the same);
#   polyhedral    the cone is polyhedral (its projection is piecewise
#                 linear): a derivative holds exactly until the active set
#                 changes;
#   dense_block   the derivative of its projection is a dense block over each
#                 cone (its length squared entries; a factor of J costs the
#                 cube of that length);
#   kinks         its projections have points where they are not
#                 differentiable (every kind but the zero cone); the compiled
#                 kind has the steps to them (its kink_step), which
#                 derivative_range() reads (of the polyhedral kinds, the
#                 orthant has them, at 0 of each entry);
cone_kind <- function(codes, label, block_len, one_per_size = FALSE, cone_len = NULL,
                      check_size = function(size) NULL, sizes_are = "counts",
                      describe = NULL, dual_code = codes[1], kernels = TRUE,
                      polyhedral = FALSE, dense_block = FALSE, kinks = TRUE,
                      solver = list()) {
  if (is.null(describe)) {
    describe <- if (one_per_size) function(size) paste0("(", paste(size, collapse = ", "), ")")
                else function(size) paste0("(", sum(size), ")")
  }
  list(codes = codes, label = label, one_per_size = one_per_size, block_len = block_len,
       cone_len = cone_len, check_size = check_size, sizes_are = sizes_are,
       describe = describe, dual_code = dual_code, kernels = kernels, polyhedral = polyhedral,
       dense_block = dense_block, kinks = kinks, solver = solver)
}

# The table: one entry per code (a kind with two codes appears twice), made
# on first use.
cone_kinds <- function() {
  if (is.null(kind_table$codes)) {
    kinds <- list(kind_zero, kind_orthant, kind_soc, kind_psd, kind_exp, kind_exp_dual,
                  kind_power, kind_power_dual)
    out <- list()
    for (k in kinds) for (code in k$codes) out[[code]] <- k
    kind_table$codes <- out
  }
  kind_table$codes
}
kind_table <- new.env(parent = emptyenv())

cone_codes <- function() names(cone_kinds())

cone_kind_of <- function(code) cone_kinds()[[code]]

# A logical field of the kind of each code in `codes` (a layout's names).
kind_flag <- function(codes, field) {
  vapply(codes, function(code) isTRUE(cone_kind_of(code)[[field]]), logical(1),
         USE.NAMES = FALSE)
}

# Length of a vector over one cone of each size (`name` one code, or one
# code per size).
block_len <- function(name, size) {
  size <- as.numeric(size)
  name <- rep_len(name, length(size))
  out <- size
  for (code in unique(name)) {
    at <- name == code
    out[at] <- cone_kind_of(code)$block_len(size[at])
  }
  out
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
#' * `ed`: that many 3-dimensional dual exponential cones;
#' * `p`: one 3-dimensional power cone per entry, the entry being its
#'   parameter a, strictly between 0 and 1: \{(x, y, z): x^a y^(1-a) >= |z|,
#'   x >= 0, y >= 0\}. `cones(p = c(0.3, 0.5))` is two power cones (6
#'   entries). Its dual cone, \{(u, v, w): (u/a)^a (v/(1-a))^(1-a) >= |w|,
#'   u >= 0, v >= 0\}, is the power cone K_a after the map
#'   (u, v, w) -> (u/a, v/(1-a), w).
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
#' The power cone and its dual are known to the cone-program functions
#' ([solve_cone_program()], [derivative()], [project_cone()] and the rest) but
#' not to the kernels ([dprojection_dense()], [M_dense()], [lsqr_M()] and the
#' others that take `cones` with `u`, `v` and `w`), which reject the codes
#' `"p"` and `"pd"`.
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
#' cones(p = c(0.3, 0.5))
#' cones(pd = 0.4)
#' cone_dim(K)
#' as_cones(list(list(name = "l", size = 3), list(name = "q", size = 3)))
#' @export
cones <- function(...) {
  args <- list(...)
  if (length(args) == 0L) return(structure(list(), class = "korvan_cones"))
  nms <- names(args)
  if (is.null(nms) || any(nms == "")) {
    stop(errorCondition(paste0("every argument of cones() must be named with a cone code (",
                               paste(cone_codes(), collapse = ", "), ")"),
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
    codes <- cone_codes()
    if (!is.character(name) || length(name) != 1L || is.na(name) || !name %in% codes) {
      shown <- if (is.character(name) && length(name) == 1L) paste0(" \"", name, "\"") else ""
      arg_error(arg, "block ", i, " has an unknown cone code", shown, "; use one of ",
                paste0("\"", codes, "\"", collapse = ", "))
    }
    kind <- cone_kind_of(name)
    if (kind$sizes_are == "counts") {
      if (!is.numeric(size) || anyNA(size) || any(!is.finite(size)) || any(size < 0) ||
          any(size != trunc(size)) || any(size > .Machine$integer.max)) {
        arg_error(arg, "block ", i, " (\"", name, "\") needs sizes that are non-negative ",
                  "whole numbers below 2^31")
      }
      if (sum(size) == 0) next
      why <- kind$check_size(size)
      if (!is.null(why)) arg_error(arg, "block ", i, " (\"", name, "\"): ", why)
      size <- as.integer(size[size > 0])
    } else {
      # (NA and NaN are the kind's to reject, naming the value)
      if (!is.numeric(size)) {
        arg_error(arg, "block ", i, " (\"", name, "\") needs numbers (", kind$label,
                  " cone parameters)")
      }
      if (length(size) == 0L) next
      why <- kind$check_size(size)
      if (!is.null(why)) arg_error(arg, "block ", i, " (\"", name, "\"): ", why)
      size <- as.double(size)
    }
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
  K <- tryCatch(as_cones(x), korvan_argument_error = function(e) e)
  if (inherits(K, "error")) {
    print_edited(x, sub("^`cones` ", "", conditionMessage(K)))
  } else if (length(K) == 0L) {
    cat("Empty product cone (dimension 0)\n")
  } else {
    parts <- vapply(K, function(b) {
      kind <- cone_kind_of(b$name)
      paste(kind$label, kind$describe(b$size))
    }, character(1))
    cat("Product cone of dimension ", cones_length(K), ":\n  ",
        paste(parts, collapse = ",\n  "), "\n", sep = "")
  }
  invisible(x)
}

# One row per cone of a validated description: code (a kind's first code),
# size, 1-based start and length within the vector. Blocks of kinds whose
# size adds up (zero, orthant, exponential) stay whole (an exponential block
# of size k is one row of length 3k); a kind with one cone per size has a row
# per cone, whose size is its dimension, order or parameter.
cone_layout <- local({
  # (the layout of the last description asked for is kept: a program object
  # asks for the layout of its one description at every solve and derivative)
  last_K <- NULL
  last <- NULL
  function(K) {
    if (!is.null(last_K) && identical(K, last_K)) return(last)
    kinds <- lapply(K, function(b) cone_kind_of(b$name))
    per <- vapply(kinds, `[[`, logical(1), "one_per_size")
    name <- rep(vapply(K, `[[`, "", "name"),
                ifelse(per, vapply(K, function(b) length(b$size), integer(1)), 1L))
    size <- unlist(lapply(seq_along(K), function(i) {
      if (per[i]) K[[i]]$size else sum(K[[i]]$size)
    }), use.names = FALSE)
    if (is.null(size)) size <- numeric()
    name <- vapply(name, function(code) cone_kind_of(code)$codes[1], "", USE.NAMES = FALSE)
    len <- block_len(name, size)
    start <- cumsum(c(1, len))[seq_along(len)]
    last <<- plain_data_frame(list(name = name, size = size, start = start, len = len))
    last_K <<- K
    last
  }
})

# The data frame data.frame() makes of equal-length plain columns, without
# its checks (a call of data.frame() costs as much as a small solve).
plain_data_frame <- function(columns) {
  structure(columns, class = "data.frame",
            row.names = .set_row_names(length(columns[[1L]])))
}

block_index <- function(lay, r) seq.int(lay$start[r], length.out = lay$len[r])

# The map of a permutation of a cone's coordinates, for a kind's `solver`
# entry: solver row i of the cone holds its korvan row p[i].
perm_map <- function(p) {
  Matrix::sparseMatrix(i = seq_along(p), j = p, x = 1, dims = c(length(p), length(p)))
}

# The raw list of blocks handed to the compiled routines.
cones_raw <- function(K) unclass(K)
