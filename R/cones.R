# Describing product cones: constructor, validation, layout, projections and
# membership tests used by the solver adapters and the derivative code.

cone_codes <- c("z", "f", "l", "q", "s", "ep", "ed")

cone_labels <- c(z = "zero", f = "zero", l = "nonnegative", q = "second-order",
                 s = "PSD", ep = "exponential", ed = "dual exponential")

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
#' The compiled routines accept the same description as a plain list of
#' blocks `list(name = "q", size = c(3, 4))`; `as_cones()` turns such a list
#' (or a named list `list(l = 3, q = 4)`) into a validated `korvan_cones`.
#' Sizes of 0 are dropped.
#'
#' @param ... Named sizes, e.g. `z = 2, l = 10, q = c(3, 3)`. Names are cone
#'   codes, each may appear more than once; order is kept.
#' @param x A cone description: `korvan_cones`, a list of blocks each with
#'   `name` and `size`, or a named list of sizes.
#' @return An object of class `korvan_cones`: a list of blocks
#'   `list(name = , size = )`.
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
  if (is.null(nms) || any(nms == ""))
    stop("every argument of cones() must be named with a cone code (",
         paste(cone_codes, collapse = ", "), ")", call. = FALSE)
  as_cones(args)
}

#' @rdname cones
#' @export
as_cones <- function(x) {
  if (inherits(x, "korvan_cones")) return(x)
  if (!is.list(x))
    stop("`cones` must be a cone description made by cones() or a list of ",
         "blocks list(name = , size = ), not ", class(x)[1], call. = FALSE)
  nms <- names(x)
  blocks <- list()
  for (i in seq_along(x)) {
    el <- x[[i]]
    if (is.list(el)) {
      if (!all(c("name", "size") %in% names(el)))
        stop("block ", i, " of `cones` must have elements \"name\" and ",
             "\"size\"", call. = FALSE)
      name <- el[["name"]]
      size <- el[["size"]]
    } else {
      name <- if (is.null(nms)) "" else nms[i]
      size <- el
    }
    if (!is.character(name) || length(name) != 1L || !name %in% cone_codes)
      stop("unknown cone code ", encodeString(as.character(name)[1], quote = "\""),
           " in `cones` (block ", i, "); use one of ",
           paste(cone_codes, collapse = ", "), call. = FALSE)
    if (!is.numeric(size) || anyNA(size) || any(!is.finite(size)) ||
        any(size < 0) || any(size != round(size)) || any(size > .Machine$integer.max))
      stop("sizes of cone \"", name, "\" (block ", i, ") must be ",
           "nonnegative whole numbers", call. = FALSE)
    size <- as.integer(size[size > 0])
    if (name == "s" && any(size > 46340L))
      stop("PSD cone order too large (block ", i, ")", call. = FALSE)
    if (length(size) == 0L) next
    blocks[[length(blocks) + 1L]] <- list(name = name, size = size)
  }
  out <- structure(blocks, class = "korvan_cones")
  if (cone_dim(out) > .Machine$integer.max)
    stop("total dimension of `cones` exceeds 2^31 - 1", call. = FALSE)
  out
}

#' @rdname cones
#' @return `cone_dim()`: the total length of a vector over the cone.
#' @export
cone_dim <- function(x) {
  x <- as_cones(x)
  if (length(x) == 0L) return(0)
  sum(vapply(x, function(b) sum(block_len(b$name, b$size)), numeric(1)))
}

block_len <- function(name, size) {
  size <- as.numeric(size)
  switch(name, s = size * (size + 1) / 2, ep = , ed = 3 * size, size)
}

#' @export
print.korvan_cones <- function(x, ...) {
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
  cat("Product cone of dimension ", cone_dim(x), ":\n  ",
      paste(parts, collapse = ",\n  "), "\n", sep = "")
  invisible(x)
}

# One row per cone of the product: code (zero cones as "z"), size, 1-based
# start and length within the vector. "ep"/"ed" blocks stay whole (3 * count).
cone_layout <- function(x) {
  x <- as_cones(x)
  name <- character(); size <- integer(); len <- numeric()
  for (b in x) {
    code <- if (b$name == "f") "z" else b$name
    if (code %in% c("z", "l", "ep", "ed")) {
      sz <- sum(b$size)
      name <- c(name, code); size <- c(size, sz); len <- c(len, block_len(code, sz))
    } else {
      name <- c(name, rep(code, length(b$size))); size <- c(size, b$size)
      len <- c(len, block_len(code, b$size))
    }
  }
  start <- cumsum(c(1, len))[seq_along(len)]
  data.frame(name = name, size = size, start = start, len = len,
             stringsAsFactors = FALSE)
}

block_index <- function(row) seq.int(row$start, length.out = row$len)

# The raw list of blocks handed to the compiled routines.
cones_raw <- function(x) unclass(as_cones(x))

# Packed lower triangle (columns, off-diagonals times sqrt(2)) <-> matrix.
psd_unpack <- function(p, n) {
  X <- matrix(0, n, n)
  low <- lower.tri(X, diag = TRUE)
  X[low] <- p
  off <- lower.tri(X)
  X[off] <- X[off] / sqrt(2)
  X[upper.tri(X)] <- t(X)[upper.tri(X)]
  X
}

psd_pack <- function(X) {
  Y <- X
  off <- lower.tri(Y)
  Y[off] <- Y[off] * sqrt(2)
  Y[lower.tri(Y, diag = TRUE)]
}

soc_project <- function(v) {
  t <- v[1]; z <- v[-1]; nz <- sqrt(sum(z^2))
  if (nz <= t) return(v)
  if (nz <= -t) return(0 * v)
  a <- (t + nz) / 2
  c(a, a * z / nz)
}

psd_project <- function(p, n) {
  e <- eigen(psd_unpack(p, n), symmetric = TRUE)
  psd_pack(e$vectors %*% (pmax(e$values, 0) * t(e$vectors)))
}

exp_project <- function(v) as.numeric(project_exp_cone(matrix(v, 3L)))

#' Project onto a product cone or its dual
#'
#' Euclidean projection of `x` onto the product cone K described by `cones`
#' (or onto its dual K* when `dual = TRUE`). The dual of the zero cone is the
#' whole space; the orthant, second-order and PSD cones are self-dual; the
#' exponential and dual exponential cones are each other's duals.
#'
#' @param x Numeric vector of length `cone_dim(cones)`.
#' @param cones A cone description (see [cones()]).
#' @param dual Project onto K* instead of K.
#' @return The projection, a numeric vector.
#' @examples
#' K <- cones(z = 1, l = 2, q = 3)
#' project_cone(c(5, -1, 2, 1, 3, 0), K)
#' project_cone(c(5, -1, 2, 1, 3, 0), K, dual = TRUE)
#' @export
project_cone <- function(x, cones, dual = FALSE) {
  lay <- cone_layout(cones)
  check_cone_vector(x, lay, "x")
  out <- as.numeric(x)
  for (r in seq_len(nrow(lay))) {
    row <- lay[r, ]
    i <- block_index(row)
    v <- out[i]
    code <- row$name
    if (dual) code <- switch(code, z = "free", ep = "ed", ed = "ep", code)
    out[i] <- switch(code,
      free = v,
      z = 0 * v,
      l = pmax(v, 0),
      q = soc_project(v),
      s = psd_project(v, row$size),
      ep = exp_project(v),
      ed = v + exp_project(-v))   # Moreau: v = P_K*(v) - P_K(-v)
  }
  out
}

#' Test membership in a product cone or its dual
#'
#' `TRUE` when every block of `x` lies in its cone (or dual cone), within a
#' tolerance: zero-cone entries of size at most `tol`, orthant entries at least
#' `-tol`, second-order blocks with ||z|| - t at most `tol`, PSD blocks with
#' smallest eigenvalue at least `-tol`, and exponential blocks that pass
#' [in_exp_cone()] / [in_exp_dual_cone()] (tolerance 1e-6 on the cone's
#' inequality) or lie within distance `tol` of the cone.
#'
#' @inheritParams project_cone
#' @param tol Absolute tolerance.
#' @return A logical scalar.
#' @examples
#' in_cone(c(0, 1, 2, 1, 1), cones(z = 1, l = 1, q = 3))
#' @export
in_cone <- function(x, cones, dual = FALSE, tol = 1e-8) {
  lay <- cone_layout(cones)
  check_cone_vector(x, lay, "x")
  for (r in seq_len(nrow(lay))) {
    row <- lay[r, ]
    v <- x[block_index(row)]
    code <- row$name
    if (dual) code <- switch(code, z = "free", ep = "ed", ed = "ep", code)
    ok <- switch(code,
      free = TRUE,
      z = all(abs(v) <= tol),
      l = all(v >= -tol),
      q = sqrt(sum(v[-1]^2)) - v[1] <= tol,
      s = min(eigen(psd_unpack(v, row$size), symmetric = TRUE,
                    only.values = TRUE)$values) >= -tol,
      ep = {
        P <- matrix(v, 3L)
        all(in_exp_cone(P) | sqrt(colSums((P - project_exp_cone(P))^2)) <= tol)
      },
      ed = {
        P <- matrix(v, 3L)
        # distance to the dual cone: ||p - P_K*(p)|| = ||P_K(-p)||
        all(in_exp_dual_cone(P) | sqrt(colSums(project_exp_cone(-P)^2)) <= tol)
      })
    if (!isTRUE(ok)) return(FALSE)
  }
  TRUE
}

check_cone_vector <- function(x, lay, what) {
  d <- if (nrow(lay)) sum(lay$len) else 0
  if (!is.numeric(x) || length(x) != d)
    stop("`", what, "` must be a numeric vector of length ", d,
         " (the dimension of the cone), not of length ", length(x), call. = FALSE)
  if (anyNA(x)) stop("`", what, "` contains NA or NaN", call. = FALSE)
  invisible(TRUE)
}
