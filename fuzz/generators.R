# Seeded generators of well-formed, malformed and extreme arguments for the
# compiled routines and the R functions of korvan, and the checks of what
# each call may return. Sourced by fuzz/batch.R; needs korvan and Matrix.

# ---------------------------------------------------------------------------
# Small random helpers

coin <- function(p = 0.5) stats::runif(1) < p
pick <- function(xs) xs[[sample.int(length(xs), 1L)]]
rint <- function(lo, hi) if (hi <= lo) lo else lo + sample.int(hi - lo + 1L, 1L) - 1L

# Doubles that break naive arithmetic.
extreme_pool <- c(NaN, NA, Inf, -Inf, 0, -0, 1e308, -1e308, .Machine$double.xmax,
                  1e154, -1e154, 1e-308, 5e-324, -5e-324, .Machine$double.eps,
                  1e20, -1e20, 1, -1, 709.8, -745.2)

# n doubles: plain, or with a share of extreme values, or all of one kind.
num_values <- function(n, mode = pick(c("plain", "plain", "mixed", "extreme", "const"))) {
  if (n == 0L) return(numeric(0))
  switch(mode,
    plain = stats::rnorm(n) * pick(c(1, 1, 1e-3, 1e3)),
    mixed = {
      v <- stats::rnorm(n)
      k <- sample.int(n, rint(1L, n))
      v[k] <- sample(extreme_pool, length(k), replace = TRUE)
      v
    },
    extreme = sample(extreme_pool, n, replace = TRUE),
    const = rep(pick(extreme_pool), n),
    # the same with finite values only (for functions that refuse NA and Inf)
    mixed_finite = {
      v <- stats::rnorm(n)
      k <- sample.int(n, rint(1L, n))
      v[k] <- sample(finite_pool, length(k), replace = TRUE)
      v
    },
    const_finite = rep(pick(finite_pool), n))
}

finite_pool <- extreme_pool[is.finite(extreme_pool)]

# ---------------------------------------------------------------------------
# Values of every R type

# An environment with "name" and "size" in it (as.list() turns it into a
# cone block).
block_env <- function() {
  e <- new.env()
  assign("name", "l", envir = e)
  assign("size", 2, envir = e)
  e
}

any_value <- function() {
  pick(list(
    NULL, logical(0), NA, TRUE, c(TRUE, NA, FALSE), NA_integer_, -1L, 0L, 1L, 3L,
    .Machine$integer.max, -.Machine$integer.max, 1:3, c(1L, NA, 3L), integer(0),
    numeric(0), NaN, Inf, -Inf, 1e308, -0, 2.9, c(1, 2, 3), c(NaN, Inf, -Inf),
    stats::rnorm(rint(0L, 6L)), 1e10, -1e10, 2^31, -2^31,
    complex(0), 1 + 2i, NA_complex_, c(1i, 2, 3), as.raw(c(1, 2, 3)), raw(0),
    character(0), "", "a", NA_character_, c("1", "2", "3"), "3", "l",
    list(), list(1, 2, 3), list(NULL), list(name = "l", size = 3), list(list()),
    function(x) x, sum, new.env(), quote(x), quote(f(x)), expression(1 + 2),
    y ~ x, factor(c("l", "q")), data.frame(a = 1:3), matrix(letters[1:4], 2),
    matrix(list(1, 2, 3, 4), 2), array(1:8, c(2, 2, 2)), pairlist(1, 2),
    structure(1:3, class = "foo"), structure(list(1), class = "bar"),
    as.POSIXct("2020-01-01", tz = "UTC"), Matrix::Diagonal(3),
    methods::new("dgTMatrix", i = 0:1, j = 0:1, x = c(1, 2), Dim = c(2L, 2L)),
    numeric(1e5), rep(NA_real_, 1e4), seq_len(1e5), rep("x", 1e4),
    asS4(list(1)), methods::new("externalptr")
  ))
}

# ---------------------------------------------------------------------------
# Cone descriptions

cone_code_pool <- c("z", "f", "l", "q", "s", "ep", "ed")

# Total length of a well-formed description (same skip rule as the core:
# a block whose sizes are empty or add up to 0 contributes nothing).
cone_total <- function(K) {
  total <- 0
  for (b in K) {
    if (identical(b$name, "p")) {
      # power cones: one parameter per cone of 3 entries
      total <- total + 3 * length(b$size)
      next
    }
    s <- as.integer(b$size)
    if (length(s) == 0L || sum(s) == 0) next
    total <- total + sum(switch(b$name, s = s * (s + 1) / 2, ep = , ed = 3 * s, s))
  }
  total
}

# A well-formed random description, small: total at most about 30.
valid_cones <- function(max_blocks = 4L) {
  nb <- rint(0L, max_blocks)
  lapply(seq_len(nb), function(k) {
    code <- pick(cone_code_pool)
    ns <- rint(1L, 2L)
    size <- switch(code,
      q = sample(1:4, ns, TRUE), s = sample(1:3, ns, TRUE),
      ep = , ed = sample(0:2, ns, TRUE), sample(0:4, ns, TRUE))
    if (coin(0.1)) size <- integer(0)
    if (coin(0.1) && code %in% c("q", "s")) size <- rep(0L, ns)   # skipped record
    if (coin(0.5)) size <- as.numeric(size)
    if (coin(0.5)) list(name = code, size = size) else list(size = size, name = code)
  })
}

# One malformed cone block, with a short label of what is wrong.
bad_block <- function() {
  pick(list(
    function() list("unknown code", list(name = pick(c("Q", "L", "psd", "", " l", "ep ", "e",
                                                       "edx", "zz", "NA", "\u00e9", "l\n")),
                                         size = 3)),
    function() list("NA code", list(name = NA_character_, size = 3)),
    function() list("name not a string", list(name = pick(list(1, 1L, TRUE, NULL, factor("l"),
                                                               c("q", "l"), character(0),
                                                               list("l"), quote(l))),
                                              size = 3)),
    function() list("missing size", list(name = "q")),
    function() list("missing name", list(size = 3)),
    function() list("no names", list("q", 3)),
    function() list("partly named", stats::setNames(list("l", 3), c("name", ""))),
    function() list("names NA", stats::setNames(list("l", 3), c(NA, "size"))),
    function() list("duplicated names", list(name = "l", size = 3, name = "zz", size = -1)),
    function() list("size wrong type", list(name = pick(cone_code_pool),
                                            size = pick(list("3", NULL, list(3), quote(x),
                                                             sum, new.env(), factor(3))))),
    function() list("size NA", list(name = pick(cone_code_pool),
                                    size = pick(list(NA, NA_integer_, NA_real_, NaN,
                                                     c(2, NA), Inf, -Inf)))),
    function() list("size negative", list(name = pick(cone_code_pool),
                                          size = pick(list(-1, -1L, c(3, -3), -2^31 + 1,
                                                           -.Machine$integer.max, -0.5)))),
    function() list("size zero q/s", list(name = pick(c("q", "s")), size = c(pick(c(3, 2)), 0))),
    function() list("size huge", list(name = pick(cone_code_pool),
                                      size = pick(list(.Machine$integer.max, 2^31, 1e10, 1e300,
                                                       1e6, 3e4, 2^30)))),
    function() list("block length overflows 32 bits",
                    pick(list(list(name = "s", size = 65536), list(name = "s", size = 46341),
                              list(name = "s", size = 2^31 - 1), list(name = "ep", size = 715827883),
                              list(name = "ed", size = 1e9), list(name = "q", size = c(2^30, 2^30)),
                              list(name = "l", size = c(.Machine$integer.max, 1)),
                              list(name = "l", size = rep(2^28, 9))))),
    function() list("size odd type", list(name = pick(cone_code_pool),
                                          size = pick(list(TRUE, 2.9, 3 + 0i, 3 + 1i, as.raw(3),
                                                           integer(0), matrix(1:4, 2),
                                                           stats::setNames(3, "x"))))),
    function() list("block not a list", pick(list(c(name = "l", size = "3"), "l", 3, NULL, sum,
                                                  block_env(), quote(x), NA, factor("l"),
                                                  c(name = 1, size = 3), y ~ x))),
    function() list("block S4 / classed", pick(list(structure(list(name = "l", size = 3),
                                                              class = "foo"),
                                                    Matrix::Diagonal(2),
                                                    data.frame(name = "l", size = 3)))),
    function() list("many sizes", list(name = pick(c("l", "z", "q")),
                                       size = rep(pick(c(0, 1)), 1e5)))
  ))()
}

# A malformed description (or a well-formed one whose total is tampered by
# the caller), with a label.
bad_cones <- function() {
  r <- stats::runif(1)
  if (r < 0.55) {
    K <- valid_cones(3L)
    b <- bad_block()
    pos <- rint(1L, length(K) + 1L)
    K <- append(K, list(b[[2]]), after = pos - 1L)
    list(paste("block", pos, ":", b[[1]]), K)
  } else if (r < 0.8) {
    pick(list(
      list("cones NULL", NULL), list("cones atomic", c(name = "l", size = 3)),
      list("cones character", "l"), list("cones number", 3), list("cones function", sum),
      list("cones environment", block_env()), list("cones symbol", quote(x)),
      list("cones data.frame", data.frame(name = "l", size = 3)),
      list("cones S4", Matrix::Diagonal(2)), list("cones one block unwrapped",
                                                    list(name = "l", size = 3)),
      list("cones many empty blocks", rep(list(list(name = "l", size = 0)), 1e4)),
      list("cones deeply nested", list(list(list(list(name = "l", size = 1))))),
      list("cones external pointer", methods::new("externalptr")),
      list("cones expression", expression(list(name = "l", size = 3))),
      list("cones pairlist", pairlist(list(name = "l", size = 3)))
    ))
  } else {
    list("cones from any value", any_value())
  }
}

# ---------------------------------------------------------------------------
# Sparse matrices

# A well-formed random dgCMatrix (duplicates and unsorted rows are avoided;
# Matrix keeps them sorted).
valid_dgc <- function(m, n, density = stats::runif(1, 0, 0.6), values = NULL) {
  if (m == 0L || n == 0L) {
    return(methods::new("dgCMatrix", Dim = c(as.integer(m), as.integer(n)),
                        p = integer(as.integer(n) + 1L)))
  }
  A <- Matrix::rsparsematrix(m, n, density)
  A <- methods::as(A, "CsparseMatrix")
  if (!methods::is(A, "dgCMatrix")) A <- methods::as(A, "generalMatrix")
  if (!is.null(values) && length(A@x)) A@x <- values(length(A@x))
  A
}

# Slot surgery through attr(), which bypasses the slot type checks of @<-.
set_slot <- function(A, slot, value) {
  attr(A, slot) <- value
  A
}

# A malformed or odd sparse argument built from a valid m x n matrix.
bad_dgc <- function(m, n) {
  A <- valid_dgc(max(m, 1L), max(n, 1L), density = 0.5)
  nnz <- length(A@x)
  nc <- A@Dim[2]
  pick(list(
    function() list("p short", set_slot(A, "p", A@p[-length(A@p)])),
    function() list("p empty", set_slot(A, "p", integer(0))),
    function() list("p long", set_slot(A, "p", c(A@p, A@p[length(A@p)]))),
    function() list("p not starting at 0", set_slot(A, "p", A@p + 1L)),
    function() list("p first NA", set_slot(A, "p", replace(A@p, 1L, NA_integer_))),
    function() list("p non-monotone", set_slot(A, "p", if (nc >= 2) replace(A@p, 2L, A@p[nc + 1L] + 1L) else c(0L, -1L))),
    function() list("p decreasing to negative", set_slot(A, "p", replace(A@p, length(A@p), -5L))),
    function() list("p with NA", set_slot(A, "p", replace(A@p, length(A@p), NA_integer_))),
    function() list("p beyond i", set_slot(A, "p", replace(A@p, length(A@p), nnz + 5L))),
    function() list("p huge last", set_slot(A, "p", replace(A@p, length(A@p), .Machine$integer.max))),
    function() list("p double", set_slot(A, "p", as.numeric(A@p) + 0.5)),
    function() list("p character", set_slot(A, "p", as.character(A@p))),
    function() list("p list", set_slot(A, "p", as.list(A@p))),
    function() list("i short", set_slot(A, "i", A@i[-1L])),
    function() list("i empty", set_slot(A, "i", integer(0))),
    function() list("i longer than x", set_slot(A, "i", c(A@i, 0L))),
    function() list("x short", set_slot(A, "x", A@x[-1L])),
    function() list("x empty", set_slot(A, "x", numeric(0))),
    function() list("x longer than i", set_slot(A, "x", c(A@x, 1))),
    function() list("i out of range", set_slot(A, "i", replace(A@i, length(A@i), A@Dim[1] + pick(c(0L, 1L, 1000000L))))),
    function() list("i negative", set_slot(A, "i", replace(A@i, 1L, pick(c(-1L, -.Machine$integer.max))))),
    function() list("i NA", set_slot(A, "i", replace(A@i, 1L, NA_integer_))),
    function() list("i double", set_slot(A, "i", as.numeric(A@i) + 0.7)),
    function() list("i character", set_slot(A, "i", as.character(A@i))),
    function() list("i unsorted / duplicated", set_slot(A, "i", if (nnz >= 2) rev(A@i) else A@i)),
    function() list("i all zero (duplicates)", set_slot(A, "i", integer(nnz))),
    function() list("x character", set_slot(A, "x", as.character(A@x))),
    function() list("x complex", set_slot(A, "x", A@x + 1i)),
    function() list("x logical", set_slot(A, "x", A@x > 0)),
    function() list("x extreme", set_slot(A, "x", num_values(nnz, "extreme"))),
    function() list("Dim length 0", set_slot(A, "Dim", integer(0))),
    function() list("Dim length 1", set_slot(A, "Dim", A@Dim[1])),
    function() list("Dim length 3", set_slot(A, "Dim", c(A@Dim, 1L))),
    function() list("Dim NA", set_slot(A, "Dim", c(NA_integer_, A@Dim[2]))),
    function() list("Dim negative", set_slot(A, "Dim", c(-1L, A@Dim[2]))),
    function() list("Dim rows too small", set_slot(A, "Dim", c(0L, A@Dim[2]))),
    function() list("Dim huge rows", set_slot(A, "Dim", c(.Machine$integer.max, A@Dim[2]))),
    function() list("Dim huge cols", set_slot(A, "Dim", c(A@Dim[1], .Machine$integer.max))),
    function() list("Dim double", set_slot(A, "Dim", as.numeric(A@Dim) + 0.5)),
    function() list("Dim character", set_slot(A, "Dim", as.character(A@Dim))),
    function() list("Dim swapped", set_slot(A, "Dim", rev(A@Dim))),
    function() list("slot i missing", set_slot(A, "i", NULL)),
    function() list("slot p missing", set_slot(A, "p", NULL)),
    function() list("slot x missing", set_slot(A, "x", NULL)),
    function() list("slot Dim missing", set_slot(A, "Dim", NULL)),
    function() list("class changed", set_slot(A, "class", pick(list("dgTMatrix", "foo", "dgCMatrix ",
                                                                    structure("nope", package = "korvan"),
                                                                    NA_character_, c("dgCMatrix", "x"))))),
    function() list("subclass of dgCMatrix", methods::new("fuzzDgC", A)),
    function() list("S4 bit removed", unclass(asS3(A, complete = FALSE))),
    # impostors: the class says dgCMatrix, the object is not S4
    function() list("S4 bit cleared, class kept", asS4(A, FALSE, complete = FALSE)),
    function() list("list classed dgCMatrix", structure(list(i = A@i, p = A@p, x = A@x, Dim = A@Dim),
                                                        class = "dgCMatrix")),
    function() list("base matrix", as.matrix(A)),
    function() list("dgTMatrix", methods::as(A, "TsparseMatrix")),
    function() list("dsCMatrix", Matrix::forceSymmetric(Matrix::Matrix(diag(2), sparse = TRUE))),
    function() list("pattern matrix", methods::as(A, "nMatrix")),
    function() list("diagonal", Matrix::Diagonal(max(m, 1L))),
    function() list("any value", any_value())
  ))()
}

# ---------------------------------------------------------------------------
# Malformed arguments by kind

bad_numvec <- function(len) {
  pick(list(
    function() list("length 0", numeric(0)),
    function() list("length 1", stats::rnorm(1)),
    function() list("length 2", stats::rnorm(2)),
    function() list("length - 1", stats::rnorm(max(len - 1L, 0L))),
    function() list("length + 1", stats::rnorm(len + 1L)),
    function() list("length 1e6", numeric(1e6)),
    function() list("right length, extreme", num_values(len, "extreme")),
    function() list("right length, integer", sample(-3:3, len, TRUE)),
    function() list("right length, NA integer", rep(NA_integer_, len)),
    function() list("right length, logical", sample(c(TRUE, FALSE, NA), len, TRUE)),
    function() list("right length, complex", stats::rnorm(len) + 1i),
    function() list("right length, raw", as.raw(sample(0:255, len, TRUE))),
    function() list("right length, character", as.character(stats::rnorm(len))),
    function() list("right length, list", as.list(stats::rnorm(len))),
    function() list("right length, factor", factor(seq_len(len))),
    function() list("right length, as matrix", matrix(stats::rnorm(len), ncol = 1)),
    function() list("right length, named", stats::setNames(stats::rnorm(len), seq_len(len))),
    function() list("any value", any_value())
  ))()
}

bad_matrix <- function(r, c) {
  pick(list(
    function() list("no dim", stats::rnorm(r * c)),
    function() list("transposed", matrix(stats::rnorm(r * c), c, r)),
    function() list("one more row", matrix(stats::rnorm((r + 1) * c), r + 1, c)),
    function() list("one more column", matrix(stats::rnorm(r * (c + 1)), r, c + 1)),
    function() list("0 x 0", matrix(numeric(0), 0, 0)),
    function() list("0 rows", matrix(numeric(0), 0, c)),
    function() list("1 x 1", matrix(1)),
    function() list("3-d array", array(stats::rnorm(r * c), c(r, c, 1))),
    function() list("character matrix", matrix(as.character(stats::rnorm(r * c)), r, c)),
    function() list("list matrix", matrix(as.list(stats::rnorm(r * c)), r, c)),
    function() list("logical matrix", matrix(sample(c(TRUE, FALSE, NA), r * c, TRUE), r, c)),
    function() list("integer NA matrix", matrix(NA_integer_, r, c)),
    function() list("complex matrix", matrix(stats::rnorm(r * c) + 1i, r, c)),
    function() list("extreme values", matrix(num_values(r * c, "extreme"), r, c)),
    function() list("data.frame", as.data.frame(matrix(stats::rnorm(max(r * c, 1)), max(r, 1)))),
    function() list("sparse instead", valid_dgc(r, c)),
    function() list("long and thin", matrix(0, 1e5, 1)),
    function() list("wide", matrix(0, 1, 1e5)),
    function() list("any value", any_value())
  ))()
}

bad_scalar <- function(kind) {
  pick(list(
    function() list("length 0", pick(list(logical(0), numeric(0), integer(0)))),
    function() list("length 2", pick(list(c(TRUE, FALSE), c(1, 2), 1:2))),
    function() list("NA", pick(list(NA, NA_integer_, NA_real_, NaN))),
    function() list("infinite", pick(list(Inf, -Inf))),
    function() list("huge", pick(list(1e308, -1e308, 2^31, -2^31, 1e10, .Machine$integer.max))),
    function() list("fraction", pick(list(0.5, -0.5, 2.9, 5e-324))),
    function() list("negative", pick(list(-1, -1L, -2L, -100))),
    function() list("character", pick(list("1", "TRUE", NA_character_, ""))),
    function() list("complex", pick(list(1 + 0i, 1 + 1i, NA_complex_))),
    function() list("raw", as.raw(1)),
    function() list("list", list(1)),
    function() list("NULL", NULL),
    function() list("matrix 1x1", matrix(1)),
    function() list("any value", any_value())
  ))()
}

# ---------------------------------------------------------------------------
# Well-formed cases of the routines: the nine, then those after them. Each
# builder returns a named list of arguments; `kinds` says how each argument
# may be broken.

valid_exp3 <- function() {
  pick(list(
    function() num_values(3L, pick(c("plain", "plain", "mixed", "extreme", "const"))),
    function() { r <- stats::rnorm(1); stats::runif(1, 0.1, 3) * c(r, 1, exp(r)) },       # boundary
    function() { r <- stats::rnorm(1); stats::runif(1, 0.1, 3) * c(-exp(r), (r - 1) * exp(r), 1) },
    function() c(stats::rnorm(1) * 1e3, 0, stats::rnorm(1) * 1e3),
    function() c(0, 0, 0),
    function() c(stats::rnorm(1), stats::rnorm(1) * 1e-12, abs(stats::rnorm(1))),
    function() c(-abs(stats::rnorm(1)) * 1e6, stats::rnorm(1), stats::rnorm(1)),
    function() c(700, 1, 1e304), function() c(-1e300, 1e-300, 0),
    function() stats::rnorm(3) * 10^rint(-300, 300)
  ))()
}

routine_specs <- list(
  cpp_in_exp = list(
    kinds = c(x = "numvec"), build = function() list(x = valid_exp3())),
  cpp_in_exp_dual = list(
    kinds = c(x = "numvec"), build = function() list(x = valid_exp3())),
  cpp_project_exp_cone = list(
    kinds = c(x = "numvec"), build = function() list(x = valid_exp3())),
  cpp_dprojection_dense = list(
    kinds = c(x = "numvec", cones = "cones", dual = "lgl1"),
    build = function() {
      K <- valid_cones()
      list(x = num_values(cone_total(K)), cones = K, dual = coin())
    }),
  cpp_M_dense = list(
    kinds = c(Q = "matrix", cones = "cones", u = "numvec", v = "numvec", w = "dbl1"),
    build = function() {
      K <- valid_cones()
      nu <- rint(0L, 5L); nv <- cone_total(K); N <- nu + nv + 1
      list(Q = matrix(num_values(N * N), N, N), cones = K, u = num_values(nu),
           v = num_values(nv), w = pick(c(stats::rnorm(1), 0, -1, 1, NaN, Inf)))
    }),
  cpp_solve_derivative_dense = list(
    kinds = c(M = "matrix", MT = "matrix", rhs = "numvec"),
    build = function() {
      r <- rint(0L, 8L); c <- rint(0L, 8L)
      M <- matrix(num_values(r * c), r, c)
      list(M = M, MT = if (coin(0.8)) t(M) else matrix(num_values(r * c), c, r),
           rhs = num_values(r))
    }),
  cpp_solve_adjoint_derivative_dense = list(
    kinds = c(M = "matrix", MT = "matrix", dz = "numvec"),
    build = function() {
      r <- rint(0L, 8L); c <- rint(0L, 8L)
      M <- matrix(num_values(r * c), r, c)
      list(M = M, MT = if (coin(0.8)) t(M) else matrix(num_values(r * c), c, r),
           dz = num_values(c))
    }),
  cpp_lsqr_M = list(
    kinds = c(Q = "sparse", cones = "cones", u = "numvec", v = "numvec", w = "dbl1",
              rhs = "numvec", adjoint = "lgl1", damp = "dbl1", atol = "dbl1", btol = "dbl1",
              conlim = "dbl1", iter_lim = "int1"),
    build = function() {
      K <- valid_cones()
      nu <- rint(0L, 5L); nv <- cone_total(K); N <- nu + nv + 1
      list(Q = valid_dgc(N, N, values = function(k) num_values(k)), cones = K,
           u = num_values(nu), v = num_values(nv), w = pick(c(stats::rnorm(1), 0, 1, NaN)),
           rhs = num_values(N), adjoint = coin(), damp = pick(c(0, 0, 1e-3, 1, Inf, NaN, -1)),
           atol = pick(c(1e-8, 0, 1, Inf, NaN, -1)), btol = pick(c(1e-8, 0, 1, Inf, NaN)),
           conlim = pick(c(1e8, 0, -1, Inf, NaN, 1)), iter_lim = valid_iter_lim(N))
    }),
  cpp_lsqr_sparse = list(
    kinds = c(A = "sparse", b = "numvec", damp = "dbl1", atol = "dbl1", btol = "dbl1",
              conlim = "dbl1", iter_lim = "int1"),
    build = function() {
      m <- rint(0L, 12L); n <- rint(0L, 12L)
      list(A = valid_dgc(m, n, values = function(k) num_values(k)), b = num_values(m),
           damp = pick(c(0, 0, 1e-3, 1, Inf, NaN, -1)), atol = pick(c(1e-8, 0, 1, Inf, NaN, -1)),
           btol = pick(c(1e-8, 0, 1, Inf, NaN)), conlim = pick(c(1e8, 0, -1, Inf, NaN, 1)),
           iter_lim = valid_iter_lim(n))
    }),
  # the routines after the nine: every cone kind (power cones included), the
  # linearised system, the solves with its factor
  cpp_cone_project = list(
    kinds = c(x = "numvec", cones = "cones", dual = "lgl1"), build = function() point_on_cones()),
  cpp_cone_dprojection = list(
    kinds = c(x = "numvec", cones = "cones", dual = "lgl1", kernel = "lgl1",
              soc_lowrank_min = "int1"),
    build = function() {
      c(point_on_cones(), list(kernel = coin(),
                               soc_lowrank_min = pick(c(16L, 1L, 2L, 0L, -1L, NA_integer_))))
    }),
  cpp_cone_margins = list(
    kinds = c(x = "numvec", cones = "cones", dual = "lgl1"), build = function() point_on_cones()),
  cpp_cone_kink_steps = list(
    kinds = c(x = "numvec", dV = "matrix", cones = "cones", dual = "lgl1"),
    build = function() {
      p <- point_on_cones()
      k <- rint(0L, 3L)
      list(x = p$x, dV = matrix(num_values(length(p$x) * k), length(p$x), k), cones = p$cones,
           dual = p$dual)
    }),
  # J's compiled object (src/system_kkt.cpp): made from the same arguments,
  # then asked what it holds, factored (dense, sparse, regularised; with a
  # column order handed from another system or junk in its place), solved
  # (refined, regularised, Tikhonov), multiplied, lent a factor, with a
  # pointer that is not a system (or that did not survive serialisation) in
  # place of `k`
  cpp_kkt_new = list(
    kinds = c(A = "sparse", P = "sparse", delta = "sparse", W = "sparse", C = "sparse"),
    build = function() kkt_pieces()),
  cpp_kkt_info = list(
    weight = 2, kinds = c(k = "kkt"), build = function() list(k = kkt_case(any_factor())$k)),
  cpp_kkt_matrix_of = list(
    weight = 2, kinds = c(k = "kkt"), build = function() list(k = kkt_case(any_factor())$k)),
  cpp_kkt_factor_dense = list(
    weight = 2, kinds = c(k = "kkt"), build = function() list(k = kkt_case(any_factor())$k)),
  cpp_kkt_rcond = list(
    weight = 2, kinds = c(k = "kkt"),
    build = function() list(k = kkt_case(a_factor(), coin(0.8))$k)),
  cpp_kkt_factor_sparse = list(
    kinds = c(k = "kkt", max_entries = "dbl1", ordering = "ordering", pivot_tol = "dbl1",
              method = "str1"),
    build = function() {
      s <- kkt_case(any_factor(), coin(0.8))
      list(k = s$k, max_entries = factor_budget_value(s), ordering = an_ordering(s),
           pivot_tol = pick(c(1, 0.1, 0, 0, 1e-3)),
           method = pick(c("normal_equations", "normal_equations", "symmetric", "colamd",
                           "natural")))
    }),
  cpp_kkt_factor_regularised = list(
    kinds = c(k = "kkt", n = "int1", mu = "dbl1", max_entries = "dbl1", ordering = "ordering"),
    build = function() {
      s <- kkt_case(any_factor())
      list(k = s$k, n = if (coin(0.8)) s$n else rint(0L, s$order), mu = pick(c(1e-8, 1e-3, 1)),
           max_entries = factor_budget_value(s), ordering = an_ordering(s, regularised = TRUE))
    }),
  cpp_kkt_regularised_solve = list(
    kinds = c(k = "kkt", mu = "dbl1", B = "matrix", steps = "int1"),
    build = function() {
      s <- kkt_case(any_factor(), coin(0.8))
      mu <- pick(c(1e-8, 1e-3, 1))
      # mostly with the regularised factor of that mu
      if (coin(0.85)) korvan:::cpp_kkt_factor_regularised(s$k, s$n, mu, Inf, NULL)
      kk <- rint(0L, 3L)
      list(k = s$k, mu = if (coin(0.9)) mu else mu * 2, B = matrix(num_values(s$order * kk), s$order, kk),
           steps = pick(c(0L, 1L, 3L, 20L, -1L, NA_integer_)))
    }),
  cpp_kkt_factor_parts = list(
    weight = 2, kinds = c(k = "kkt", regularised = "lgl1"),
    build = function() {
      s <- kkt_case(any_factor())
      if (coin()) korvan:::cpp_kkt_factor_regularised(s$k, s$n, 1e-3, Inf, NULL)
      list(k = s$k, regularised = coin())
    }),
  cpp_kkt_borrow = list(
    kinds = c(k = "kkt", from = "kkt"),
    build = function() {
      s <- kkt_case(any_factor(), coin(0.8))
      # the lender: a system of the same pieces (its values a little off), or
      # another one (which may differ in order), mostly factored
      from <- if (coin(0.8)) korvan:::cpp_kkt_new(s$pieces$A, s$pieces$P, nudged(s$pieces$delta),
                                                   s$pieces$W, s$pieces$C)
              else kkt_case("none")$k
      factor_system(from, a_factor())
      list(k = s$k, from = from)
    }),
  cpp_kkt_solve = list(
    kinds = c(k = "kkt", B = "matrix", transpose = "lgl1", steps = "int1", extended = "lgl1",
              threads = "int1"),
    build = function() {
      s <- kkt_case(a_factor(), coin(0.8))
      kk <- rint(0L, 3L)
      list(k = s$k, B = matrix(num_values(s$order * kk), s$order, kk), transpose = coin(),
           steps = pick(c(0L, 1L, 4L, 10L, -1L, NA_integer_)), extended = coin(),
           threads = pick(c(1L, 2L, 0L, -3L, 64L, NA_integer_)))
    }),
  cpp_kkt_product = list(
    kinds = c(k = "kkt", X = "matrix", transpose = "lgl1"),
    build = function() {
      s <- kkt_case(any_factor())
      kk <- rint(0L, 3L)
      list(k = s$k, X = matrix(num_values(s$order * kk), s$order, kk), transpose = coin())
    }),
  cpp_kkt_tikhonov_solve = list(
    kinds = c(k = "kkt", B = "matrix", transpose = "lgl1", mu = "dbl1", max_entries = "dbl1",
              steps = "int1"),
    build = function() {
      s <- kkt_case(any_factor())
      # sometimes with K's factor made already (for the same mu or another)
      if (coin(0.3)) korvan:::cpp_kkt_tikhonov_solve(s$k, matrix(0, s$order, 0L), FALSE,
                                                     pick(c(1e-6, 1e-3)), Inf, 0L)
      kk <- rint(0L, 3L)
      list(k = s$k, B = matrix(num_values(s$order * kk), s$order, kk), transpose = coin(),
           mu = pick(c(1e-6, 1e-6, 1e-3, 1)), max_entries = factor_budget_value(s),
           steps = pick(c(0L, 1L, 10L)))
    }),
  # the equality-constrained QP of an active set (refinement's polish)
  cpp_active_set_solve = list(
    kinds = c(P = "sparse", A = "sparse", q = "numvec", b = "numvec", x0 = "numvec",
              y0 = "numvec", delta = "dbl1", steps = "int1", max_entries = "dbl1"),
    build = function() {
      n <- rint(0L, 6L); k <- rint(0L, n + 1L)
      list(P = if (coin(0.3)) valid_dgc(0L, 0L) else symmetric_dgc(n),
           A = valid_dgc(k, n, values = function(j) num_values(j)), q = num_values(n),
           b = num_values(k), x0 = if (coin()) numeric(n) else num_values(n),
           y0 = if (coin()) numeric(k) else num_values(k),
           delta = pick(c(1e-8, 1e-6, 1e-2, 1)), steps = pick(c(0L, 1L, 5L, 30L)),
           max_entries = pick(c(Inf, Inf, 1e6, 20, 1)))
    }),
  cpp_dpieces_apply = list(
    kinds = c(delta = "sparse", W = "sparse", C = "sparse", X = "matrix"),
    build = function() {
      m <- rint(0L, 8L); r <- rint(0L, 2L); k <- rint(0L, 3L)
      list(delta = valid_dgc(m, m, values = function(k) num_values(k)),
           W = valid_dgc(m, r, values = function(k) num_values(k)),
           C = valid_dgc(r, r, values = function(k) num_values(k)),
           X = matrix(num_values(m * k), m, k))
    }),
  # the kept operators (M of the derivative system, J matrix-free), their
  # products and LSQR on them, with junk or a pointer that did not survive
  # serialisation in place of `op`
  cpp_M_operator = list(
    kinds = c(Q = "sparse", cones = "cones", u = "numvec", v = "numvec", w = "dbl1"),
    build = function() M_operator_args()),
  cpp_J_operator = list(
    kinds = c(A = "sparse", P = "sparse", cones = "cones", v = "numvec"),
    build = function() J_operator_args()),
  cpp_operator_product = list(
    kinds = c(op = "operator", X = "matrix", transpose = "lgl1"),
    build = function() {
      o <- kept_operator()
      kk <- rint(0L, 3L)
      list(op = o$op, X = matrix(num_values(o$N * kk), o$N, kk), transpose = coin())
    }),
  cpp_lsqr_operator = list(
    kinds = c(op = "operator", R = "matrix", adjoint = "lgl1", damp = "dbl1", atol = "dbl1",
              btol = "dbl1", conlim = "dbl1", iter_lim = "int1"),
    build = function() {
      o <- kept_operator()
      kk <- rint(0L, 3L)
      list(op = o$op, R = matrix(num_values(o$N * kk), o$N, kk), adjoint = coin(),
           damp = pick(c(0, 0, 1e-3, 1, Inf, NaN, -1)), atol = pick(c(1e-8, 0, 1, Inf, NaN, -1)),
           btol = pick(c(1e-8, 0, 1, Inf, NaN)), conlim = pick(c(1e8, 0, -1, Inf, NaN, 1)),
           iter_lim = valid_iter_lim(o$N))
    }),
  # the optimality residuals from the slots of A and of one triangle of P
  cpp_solution_quality = list(
    kinds = c(m = "int1", n = "int1", Ap = "intvec", Ai = "intvec", Ax = "numvec",
              Pp = "intvec", Pi = "intvec", Px = "numvec", b = "numvec", c = "numvec",
              cones = "cones", x = "numvec", y = "numvec", s = "numvec", full = "lgl1"),
    build = function() {
      K <- valid_cones_all()
      d <- program_slots(cone_total(K))
      c(d, list(b = num_values(d$m), c = num_values(d$n), cones = K, x = num_values(d$n),
                y = num_values(d$m), s = num_values(d$m), full = coin()))[
        c("m", "n", "Ap", "Ai", "Ax", "Pp", "Pi", "Px", "b", "c", "cones", "x", "y", "s", "full")]
    }),
  cpp_residual_products = list(
    kinds = c(m = "int1", n = "int1", Ap = "intvec", Ai = "intvec", Ax = "numvec",
              Pp = "intvec", Pi = "intvec", Px = "numvec", x = "numvec", y = "numvec"),
    build = function() {
      d <- program_slots(rint(0L, 8L))
      c(d, list(x = num_values(d$n), y = num_values(d$m)))
    }),
  # whether two lists hold the very same objects by name (a cache's check)
  cpp_same_objects = list(
    weight = 2, kinds = c(data = "any", x = "any"),
    build = function() {
      x <- list(A = valid_dgc(2L, 2L), b = stats::rnorm(2), c = "c", P = NULL)
      data <- x[sample(c("A", "b", "c", "P"), rint(0L, 4L))]
      if (coin(0.3) && length(data)) data[[1]] <- unserialize(serialize(data[[1]], NULL))   # a copy
      list(data = data, x = x)
    }),
  # Newton refinement of a point of a program given by slots: random points,
  # every cone kind, budgets from none to unbounded, a column order or none
  cpp_refine_newton = list(
    kinds = c(m = "int1", n = "int1", Ap = "intvec", Ai = "intvec", Ax = "numvec",
              Pp = "intvec", Pi = "intvec", Px = "numvec", b = "numvec", c = "numvec",
              cones = "cones", x = "numvec", y = "numvec", s = "numvec", steps = "int1",
              budget = "dbl1", dense_max = "int1", max_entries = "dbl1", ordering = "ordering"),
    build = function() {
      K <- valid_cones_all()
      d <- program_slots(cone_total(K))
      c(d[c("m", "n", "Ap", "Ai", "Ax", "Pp", "Pi", "Px")],
        list(b = num_values(d$m), c = num_values(d$n), cones = K, x = num_values(d$n),
             y = num_values(d$m), s = num_values(d$m), steps = pick(c(0L, 1L, 3L, 10L)),
             budget = pick(c(0, 1, 4, Inf)), dense_max = pick(c(0L, 40L, 1000L, -1L)),
             max_entries = pick(c(Inf, 1e6, 10, 1)),
             ordering = if (coin(0.2)) an_order() else NULL))
    }),
  # whether a dgCMatrix is valid, in one compiled pass: valid ones and (as
  # mutations) the malformed ones of bad_dgc(), checked against validObject()
  cpp_valid_dgc = list(
    weight = 3, kinds = c(x = "sparse"),
    build = function() list(x = valid_dgc(rint(0L, 5L), rint(0L, 5L)))),
  # the table of cone kinds (no arguments)
  cpp_cone_kinds = list(
    weight = 2, kinds = stats::setNames(character(0), character(0)), build = function() list())
)

# A point over a cone list of every kind, and which projection (x, cones, dual).
point_on_cones <- function() {
  K <- valid_cones_all()
  list(x = num_values(cone_total(K)), cones = K, dual = coin())
}

# Cone lists as the routines after the nine take them: also power cones,
# whose "size" holds one parameter per cone (sometimes out of range).
# With `in_range`, only parameters in (0, 1) (for objects that must be made).
valid_cones_all <- function(in_range = FALSE) {
  K <- valid_cones()
  if (coin(0.4)) {
    alpha <- if (in_range) pick(list(stats::runif(rint(1L, 2L)), c(0.5, 1e-9), 1 - 1e-12))
             else pick(list(stats::runif(rint(1L, 2L)), c(0.5, 1e-9), 1 - 1e-12, 0, 1, -0.5, NaN,
                            numeric(0)))
    K[[length(K) + 1L]] <- list(name = "p", size = alpha)
  }
  K
}

# Iteration limits that end quickly whatever the data: LSQR runs up to the
# limit on non-finite data, so the fuzz never asks for a long run.
valid_iter_lim <- function(n) {
  pick(list(-1L, 0L, 1L, 2L, 3L, 10L, 100L, 1000L, -2L, NA_integer_, 10, 2.9, -1e10, 1e10,
            NaN, Inf, -Inf, TRUE, 5000L))
}

# LSQR runs up to its iteration limit on non-finite data, without polling
# for interrupts; a limit in the billions is a run the caller asked for, not a
# fault, so the fuzz caps the limits it passes at 100000.
bounded_iter_lim <- function(b) {
  v <- b[[2]]
  if (is.numeric(v) && length(v) == 1L && !is.na(v) && v > 1e5 && v < 2^31) b[[2]] <- 1e5
  b
}

# The pieces of a small J: A, P, and D = delta + W C W'. Well-posed ones (by
# default half) make a nonsingular J (P positive definite, delta diagonal in [0, 1), W C W' small),
# so that its solves are reached; the others are anything, often singular.
kkt_pieces <- function(well_posed = coin()) {
  m <- rint(0L, 8L); n <- rint(0L, 6L); r <- rint(0L, 2L)
  if (well_posed) {
    return(list(A = valid_dgc(m, n),
                P = methods::as(methods::as(Matrix::Diagonal(n, x = stats::runif(n, 1, 2)) +
                                              symmetric_dgc(n, function(k) 0.1 * stats::rnorm(k)),
                                            "CsparseMatrix"),
                                "generalMatrix"),
                delta = methods::as(methods::as(Matrix::Diagonal(m, x = stats::runif(m, 0, 0.9)),
                                                "CsparseMatrix"), "generalMatrix"),
                W = valid_dgc(m, r, values = function(k) 0.1 * stats::rnorm(k)),
                C = valid_dgc(r, r, values = function(k) 0.1 * stats::rnorm(k))))
  }
  list(A = valid_dgc(m, n, values = function(k) num_values(k)),
       P = if (coin()) valid_dgc(0L, 0L) else valid_dgc(n, n, values = function(k) num_values(k)),
       delta = valid_dgc(m, m, values = function(k) num_values(k)),
       W = valid_dgc(m, r, values = function(k) num_values(k)),
       C = valid_dgc(r, r, values = function(k) num_values(k)))
}

# J's compiled object over well-formed pieces, with a factor of `factor`
# ("none", "dense" or "sparse"; either may meet a zero pivot, and the solves
# are then an R error; a factorisation that fails leaves none), over pieces
# that make a nonsingular J when `well_posed`: list(k, n (the unknowns of x),
# order, pieces).
kkt_case <- function(factor = "none", well_posed = coin()) {
  pieces <- kkt_pieces(well_posed)
  # row indices out of order or repeated within a column: accepted (and
  # summed), so every later routine meets them
  if (coin(0.15)) pieces$A <- scrambled_rows(pieces$A)
  # entries stored as 0 (kept in J's pattern, as zeros on its diagonal)
  if (coin(0.3)) pieces$P <- stored_zeros(pieces$P)
  k <- do.call(korvan:::cpp_kkt_new, pieces)
  factor_system(k, factor)
  list(k = k, n = ncol(pieces$A), order = korvan:::cpp_kkt_info(k)$order, pieces = pieces)
}

any_factor <- function() pick(c("none", "dense", "sparse"))
# (for the solves: mostly factored)
a_factor <- function() pick(c("dense", "sparse", "sparse", "sparse", "none"))

factor_system <- function(k, factor) {
  switch(factor,
    dense = korvan:::cpp_kkt_factor_dense(k),
    sparse = korvan:::cpp_kkt_factor_sparse(k, Inf, NULL))
  invisible(k)
}

# A's row indices reversed, or all 0 (duplicates), within each column's range.
scrambled_rows <- function(A) {
  if (length(A@i) < 2L) return(A)
  set_slot(A, "i", if (coin()) rev(A@i) else integer(length(A@i)))
}

# Some of A's stored entries, or those of its diagonal, set to 0 (they stay
# stored).
stored_zeros <- function(A) {
  if (!length(A@x)) return(A)
  col <- rep(seq_len(ncol(A)) - 1L, diff(A@p))
  A@x[if (coin()) A@i == col else stats::runif(length(A@x)) < 0.5] <- 0
  A
}

# The same sparse matrix with its values a little off (the same pattern).
nudged <- function(A) {
  if (length(A@x)) A@x <- A@x * (1 + 1e-3 * stats::rnorm(length(A@x)))
  A
}

# A factor budget for the system of case `s`: mostly none, sometimes one that
# J or its factor passes.
factor_budget_value <- function(s) {
  nnz <- korvan:::cpp_kkt_info(s$k)$nnz
  pick(c(Inf, Inf, 1e6, max(nnz, 1), max(nnz %/% 2, 1), 1))
}

# A column order for the system of case `s` (or its regularised system): none,
# the order of a system of the same pattern (as the order or as that system),
# an order made for another pattern, or one that did not survive
# serialisation (which counts as none).
an_ordering <- function(s, regularised = FALSE) {
  same <- function() {
    k2 <- korvan:::cpp_kkt_new(s$pieces$A, s$pieces$P, nudged(s$pieces$delta), s$pieces$W,
                               s$pieces$C)
    F <- if (regularised) korvan:::cpp_kkt_factor_regularised(k2, s$n, 1e-3, Inf, NULL)
         else korvan:::cpp_kkt_factor_sparse(k2, Inf, NULL)
    list(k2 = k2, order = F$ordering)
  }
  pick(list(
    function() NULL,
    function() NULL,
    function() same()$order,
    function() same()$k2,
    function() korvan:::cpp_kkt_factor_sparse(kkt_case()$k, Inf, NULL)$ordering,
    function() unserialize(serialize(same()$order, NULL)),
    function() s$k
  ))()
}

# A pointer of each kind made by the routines: a system, a column order, a
# kept operator.
a_system <- function() kkt_case(pick(c("none", "dense")))$k
an_order <- function() korvan:::cpp_kkt_factor_sparse(kkt_case()$k, Inf, NULL)$ordering
an_operator <- function() {
  korvan:::cpp_M_operator(valid_dgc(2L, 2L), list(list(name = "l", size = 1L)), numeric(0), 1, 1)
}

# Something passed where J's object belongs: junk, another kind of pointer,
# or a pointer that did not survive serialisation.
bad_kkt <- function() {
  pick(list(
    function() bad_scalar("dbl1"),
    function() list("NULL", NULL),
    function() list("an environment", new.env()),
    function() list("a kept operator", an_operator()),
    function() list("a column order", an_order()),
    function() list("a bare external pointer", methods::new("externalptr")),
    function() list("a serialised system", unserialize(serialize(a_system(), NULL))),
    function() list("a list holding a system", list(a_system()))
  ))()
}

# Something passed where a column order belongs (NULL, an order and a system
# are all fine).
bad_ordering <- function() {
  pick(list(
    function() bad_scalar("dbl1"),
    function() list("an environment", new.env()),
    function() list("a kept operator", an_operator()),
    function() list("a bare external pointer", methods::new("externalptr")),
    function() list("a serialised system", unserialize(serialize(a_system(), NULL))),
    function() list("any value", any_value())
  ))()
}

# A kept operator, M or J (list(op, N), N its order), over small well-formed
# arguments.
kept_operator <- function() {
  if (coin()) {
    a <- M_operator_args(TRUE)
    list(op = do.call(korvan:::cpp_M_operator, a), N = length(a$u) + length(a$v) + 1L)
  } else {
    a <- J_operator_args(TRUE)
    list(op = do.call(korvan:::cpp_J_operator, a), N = sum(dim(a$A)))
  }
}

M_operator_args <- function(in_range = FALSE) {
  K <- valid_cones_all(in_range)
  nu <- rint(0L, 5L); nv <- cone_total(K); N <- nu + nv + 1
  list(Q = valid_dgc(N, N, values = function(k) num_values(k)), cones = K, u = num_values(nu),
       v = num_values(nv), w = pick(c(stats::rnorm(1), 0, -1, 1, NaN, Inf)))
}

J_operator_args <- function(in_range = FALSE) {
  K <- valid_cones_all(in_range)
  m <- cone_total(K); n <- rint(0L, 6L)
  list(A = valid_dgc(m, n, values = function(k) num_values(k)),
       P = if (coin(0.4)) valid_dgc(0L, 0L) else symmetric_dgc(n), cones = K, v = num_values(m))
}

# Something passed where a kept operator belongs.
bad_operator <- function() {
  pick(list(
    function() bad_scalar("dbl1"),
    function() list("NULL", NULL),
    function() list("a system", a_system()),
    function() list("a column order", an_order()),
    function() list("a bare external pointer", methods::new("externalptr")),
    function() list("a serialised operator", unserialize(serialize(kept_operator()$op, NULL))),
    function() list("an operator's class only", structure(list(), class = "korvan_operator")),
    function() list("any value", any_value())
  ))()
}

# A symmetric n x n dgCMatrix (both triangles stored).
symmetric_dgc <- function(n, values = function(k) num_values(k)) {
  M <- valid_dgc(n, n, values = values)
  if (n == 0L) return(M)
  methods::as(methods::as(M + Matrix::t(M), "CsparseMatrix"), "generalMatrix")
}

# The compressed-column slots of a random m x n A and of the upper triangle of
# a symmetric P (or none): list(m, n, Ap, Ai, Ax, Pp, Pi, Px).
program_slots <- function(m) {
  n <- rint(0L, 6L)
  A <- valid_dgc(m, n, values = function(k) num_values(k))
  U <- if (coin(0.3)) NULL else Matrix::triu(symmetric_dgc(n))
  list(m = as.integer(m), n = n, Ap = A@p, Ai = A@i, Ax = A@x,
       Pp = if (is.null(U)) integer(0) else U@p, Pi = if (is.null(U)) integer(0) else U@i,
       Px = if (is.null(U)) numeric(0) else U@x)
}

# An index vector (column pointers or row indices) broken in one place, or
# any bad vector.
bad_intvec <- function(v) {
  n <- length(v)
  at <- if (n) rint(1L, n) else 1L
  pick(list(
    function() list("an entry NA", replace(v, at, NA_integer_)),
    function() list("an entry negative", replace(v, at, pick(c(-1L, -.Machine$integer.max)))),
    function() list("an entry huge", replace(v, at, .Machine$integer.max)),
    function() list("an entry one larger", replace(v, at, if (n) v[at] + 1L else 1L)),
    function() list("reversed", rev(v)),
    function() list("as doubles", as.numeric(v) + pick(c(0, 0.5))),
    function() bad_numvec(n)
  ))()
}

# Something passed where a single string belongs.
bad_string <- function() {
  pick(list(
    function() list("unknown", pick(list("", "NA", "Natural", "natural ", "amd", "\u00e9"))),
    function() list("NA", NA_character_),
    function() list("two strings", c("natural", "colamd")),
    function() list("no string", character(0)),
    function() list("a factor", factor("natural")),
    function() bad_scalar("dbl1")
  ))()
}

# Breaks 1 or 2 arguments of a valid case; returns list(desc, args).
mutate_case <- function(args, kinds) {
  r <- stats::runif(1)
  nmut <- if (r < 0.2) 0L else if (r < 0.85) 1L else 2L
  nmut <- min(nmut, length(args))
  descs <- character(0)
  # dimensions that a malformed argument of the right kind would have had
  vec_len <- function(nm) length(args[[nm]])
  for (nm in sample(names(args), nmut)) {
    kind <- kinds[[nm]]
    b <- switch(kind,
      numvec = bad_numvec(vec_len(nm)),
      matrix = {
        d <- dim(args[[nm]]); if (is.null(d)) d <- c(1L, 1L)
        bad_matrix(d[1], d[2])
      },
      sparse = {
        d <- dim_of(args[[nm]], 1:2)
        bad_dgc(d[1], d[2])
      },
      cones = {
        if (coin(0.3)) {
          # the right codes, but sizes whose total does not match the vectors
          K <- args[[nm]]
          K[[length(K) + 1L]] <- list(name = pick(c("l", "z", "q", "ep", "s")), size = rint(1L, 3L))
          list("cones total one block too long", K)
        } else bad_cones()
      },
      matrix_or_sparse = {
        d <- dim_of(args[[nm]], 1:2)
        if (coin()) bad_matrix(d[1], d[2]) else bad_dgc(d[1], d[2])
      },
      kkt = bad_kkt(),
      ordering = bad_ordering(),
      operator = bad_operator(),
      intvec = bad_intvec(args[[nm]]),
      str1 = bad_string(),
      any = list("any value", any_value()),
      lgl1 = , dbl1 = bad_scalar(kind),
      int1 = bounded_iter_lim(bad_scalar(kind)))
    # a NULL from a generator must stay an argument, not drop it
    args[nm] <- list(b[[2]])
    descs <- c(descs, paste0(nm, ": ", b[[1]]))
  }
  if (nmut == 0L) descs <- "well-formed"
  list(desc = paste(descs, collapse = "; "), args = args)
}

# ---------------------------------------------------------------------------
# What a successful call may return

no_attrs <- function(v) is.null(attributes(v))
is_flag <- function(v) is.logical(v) && length(v) == 1L && !is.na(v)
# A factor said to be ok of a finite J holds finite entries (a zero pivot
# taken would put Inf in L).
finite_factor <- function(k, regularised) {
  if (!all(is.finite(korvan:::cpp_kkt_matrix_of(k)$S@x))) return(TRUE)
  F <- korvan:::cpp_kkt_factor_parts(k, regularised)
  !is.null(F) && all(is.finite(F$L@x)) && all(is.finite(F$U@x))
}
as_int <- function(v) suppressWarnings(as.integer(v))   # as an int argument is read
is_count <- function(v) is.integer(v) && length(v) == 1L && !is.na(v) && v >= 0L

dim_of <- function(a, which) {
  d <- if (isS4(a)) tryCatch(a@Dim, error = function(e) NULL) else dim(a)
  # a double Dim is truncated by the conversion, as here
  if (length(d) == 2L) suppressWarnings(as.integer(d))[which] else NA
}

check_result <- function(routine, args, value) {
  ok <- switch(routine,
    cpp_in_exp = , cpp_in_exp_dual =
      is.logical(value) && length(value) == 1L && !is.na(value) && no_attrs(value),
    cpp_project_exp_cone =
      is.double(value) && length(value) == 3L && no_attrs(value),
    cpp_dprojection_dense = {
      L <- length(args$x)
      is.double(value) && identical(dim(value), c(L, L))
    },
    cpp_M_dense = {
      N <- length(args$u) + length(args$v) + 1L
      is.double(value) && identical(dim(value), c(N, N))
    },
    cpp_solve_derivative_dense =
      is.double(value) && no_attrs(value) && length(value) == dim_of(args$M, 2L),
    cpp_solve_adjoint_derivative_dense =
      is.double(value) && no_attrs(value) && length(value) == dim_of(args$M, 1L),
    cpp_cone_project = is.double(value) && no_attrs(value) && length(value) == length(args$x),
    cpp_cone_dprojection = {
      L <- length(args$x)
      is.list(value) && identical(names(value), c("delta", "W", "C")) &&
        identical(dim(value$delta), c(L, L)) && nrow(value$W) == L &&
        identical(dim(value$C), rep(ncol(value$W), 2L))
    },
    cpp_cone_margins = is.list(value) &&
      identical(names(value), c("start", "len", "margin", "scale")) &&
      all(value$start >= 1L & value$start + value$len - 1L <= length(args$x)),
    cpp_cone_kink_steps = is.list(value) &&
      identical(names(value), c("lower", "upper", "exact")) &&
      length(value$lower) == ncol(args$dV) && length(value$upper) == ncol(args$dV) &&
      isTRUE(all(value$lower <= 0 & value$upper >= 0 | is.na(value$lower) & is.na(value$upper))) &&
      is.logical(value$exact) && length(value$exact) == 1L && !is.na(value$exact),
    cpp_dpieces_apply = is.double(value) && identical(dim(value), dim(args$X)),
    cpp_kkt_new = typeof(value) == "externalptr",
    cpp_kkt_info = is.list(value) &&
      identical(names(value), c("order", "nnz", "norm1", "frobenius", "backend", "zero_pivot",
                                "factor_entries", "shares")) &&
      is_count(value$order) && is.double(value$nnz) && length(value$nnz) == 1L &&
      is.character(value$backend) && length(value$backend) == 1L &&
      value$backend %in% c(NA, "dense", "sparse") && is_flag(value$zero_pivot) &&
      is_flag(value$shares) && is.double(value$factor_entries),
    cpp_kkt_matrix_of = is.list(value) && identical(names(value), c("S", "r", "c", "norm1")) &&
      methods::is(value$S, "dgCMatrix") && nrow(value$S) == ncol(value$S) &&
      is.double(value$r) && length(value$r) == nrow(value$S) &&
      is.double(value$c) && length(value$c) == nrow(value$S) && length(value$norm1) == 1L,
    cpp_kkt_factor_dense = is_flag(value),
    cpp_kkt_rcond = is.double(value) && length(value) == 1L && !is.na(value) && value >= 0,
    cpp_kkt_factor_sparse = , cpp_kkt_factor_regularised = is.list(value) &&
      identical(names(value), c("status", "entries", "reused", "ordering")) &&
      length(value$status) == 1L && value$status %in% c("ok", "singular", "too_large") &&
      is.double(value$entries) && length(value$entries) == 1L && !is.na(value$entries) &&
      is_flag(value$reused) &&
      (is.null(value$ordering) || typeof(value$ordering) == "externalptr") &&
      (value$status != "ok" || finite_factor(args$k, routine == "cpp_kkt_factor_regularised")),
    cpp_kkt_solve = is.list(value) &&
      identical(names(value), c("X", "residual", "backward", "error", "steps")) &&
      is.double(value$X) && identical(dim(value$X), dim(args$B)) &&
      all(lengths(value[2:4]) == ncol(args$B)) && length(value$steps) == 1L &&
      value$steps >= 0,
    cpp_refine_newton = is.list(value) &&
      identical(names(value), c("x", "y", "s", "v", "q", "k", "before", "factorisations",
                                "orderings_made", "ordering", "factor_rows", "stop", "handed",
                                "handed_x", "handed_v", "handed_backend", "handed_entries")) &&
      length(value$x) == args$n && length(value$y) == args$m && length(value$s) == args$m &&
      value$stop %in% c("step_limit", "rounding", "stalled", "budget", "singular") &&
      value$k <= args$steps && value$factorisations <= args$budget &&
      (is.null(value$handed) || typeof(value$handed) == "externalptr"),
    cpp_valid_dgc = is_flag(value) &&
      (!isS4(args$x) || !identical(class(args$x), structure("dgCMatrix", package = "Matrix")) ||
         value == isTRUE(tryCatch(methods::validObject(args$x), error = function(e) FALSE))),
    cpp_kkt_regularised_solve = is.list(value) && identical(names(value), c("X", "residual")) &&
      is.double(value$X) && identical(dim(value$X), dim(args$B)) &&
      length(value$residual) == ncol(args$B),
    cpp_kkt_factor_parts = is.null(value) || {
      n <- nrow(value$L)
      identical(names(value), c("L", "U", "p", "q")) &&
        methods::is(value$L, "dgCMatrix") && identical(dim(value$L), c(n, n)) &&
        methods::is(value$U, "dgCMatrix") && identical(dim(value$U), c(n, n)) &&
        is.integer(value$p) && identical(sort(value$p), seq_len(n) - 1L) &&
        is.integer(value$q) && identical(sort(value$q), seq_len(n) - 1L)
    },
    cpp_kkt_borrow = is.null(value),
    cpp_kkt_product = is.double(value) && identical(dim(value), dim(args$X)),
    cpp_kkt_tikhonov_solve = is.list(value) &&
      identical(names(value), c("status", "factored", "entries", "X", "residual", "residual_K")) &&
      length(value$status) == 1L && value$status %in% c("ok", "zero_pivot", "too_large") &&
      is_flag(value$factored) && is.double(value$entries) && length(value$entries) == 1L &&
      if (value$status == "ok") {
        is.double(value$X) && identical(dim(value$X), dim(args$B)) &&
          length(value$residual) == ncol(args$B) && length(value$residual_K) == ncol(args$B)
      } else is.null(value$X) && is.null(value$residual) && is.null(value$residual_K),
    cpp_active_set_solve = is.list(value) &&
      identical(names(value), c("status", "x", "y", "residual", "steps")) &&
      length(value$status) == 1L && value$status %in% c("ok", "zero_pivot", "too_large") &&
      is_count(value$steps) && is.double(value$residual) && length(value$residual) == 1L &&
      if (value$status == "ok") {
        is.double(value$x) && length(value$x) == dim_of(args$A, 2L) &&
          is.double(value$y) && length(value$y) == dim_of(args$A, 1L)
      } else is.null(value$x) && is.null(value$y),
    cpp_M_operator = , cpp_J_operator =
      typeof(value) == "externalptr" && identical(class(value), "korvan_operator"),
    cpp_operator_product = is.double(value) && identical(dim(value), dim(args$X)),
    cpp_lsqr_operator = {
      k <- ncol(args$R)
      is.list(value) &&
        identical(names(value), c("solution", "istop", "itn", "r1norm", "r2norm", "anorm",
                                  "acond", "arnorm", "xnorm")) &&
        is.double(value$solution) && identical(dim(value$solution), dim(args$R)) &&
        is.integer(value$istop) && length(value$istop) == k && all(value$istop %in% 0:7) &&
        is.integer(value$itn) && length(value$itn) == k && all(value$itn >= 0L) &&
        all(vapply(value[4:9], function(s) is.double(s) && length(s) == k, logical(1)))
    },
    cpp_solution_quality = {
      # (`full` as the routine reads it: any nonzero number is TRUE)
      nms <- c("primal", "dual", "gap")
      full <- identical(names(value), c(nms, "s_cone", "y_cone", "complementarity", "max",
                                        "rebuilt_y"))
      is.list(value) && (full || identical(names(value), nms)) &&
        all(vapply(value[1:(length(value) - full)],
                   function(s) is.double(s) && length(s) == 1L, logical(1))) &&
        (!full || is.double(value$rebuilt_y) && length(value$rebuilt_y) == as_int(args$m))
    },
    cpp_residual_products = is.list(value) && identical(names(value), c("Ax", "Aty", "Px")) &&
      is.double(value$Ax) && length(value$Ax) == as_int(args$m) &&
      is.double(value$Aty) && length(value$Aty) == as_int(args$n) &&
      is.double(value$Px) && length(value$Px) == if (length(args$Pp)) as_int(args$n) else 0L,
    cpp_same_objects = is_flag(value),
    cpp_cone_kinds = is.list(value) && length(value) > 0L &&
      all(vapply(value, function(kd) identical(names(kd), c(
        "codes", "label", "size_word", "min_size", "max_size", "in_kernels", "kernel_accurate",
        "kinks", "block_length")) && is.character(kd$codes) && length(kd$codes) >= 1L, logical(1))),
    cpp_lsqr_sparse = , cpp_lsqr_M = {
      ncols <- if (routine == "cpp_lsqr_M") dim_of(args$Q, 2L) else dim_of(args$A, 2L)
      is.list(value) &&
        identical(names(value), c("solution", "istop", "itn", "r1norm", "r2norm", "anorm",
                                  "acond", "arnorm", "xnorm")) &&
        identical(names(attributes(value)), "names") &&
        is.double(value$solution) && no_attrs(value$solution) &&
        length(value$solution) == ncols &&
        is.integer(value$istop) && length(value$istop) == 1L &&
        value$istop %in% 0:7 &&
        is.integer(value$itn) && length(value$itn) == 1L && value$itn >= 0L &&
        all(vapply(value[4:9], function(s) is.double(s) && length(s) == 1L, logical(1)))
    },
    stop("no check of what ", routine, " returns"))
  isTRUE(ok)
}

# ---------------------------------------------------------------------------
# Describing a case in one line (logged before the call)

describe_value <- function(v) {
  if (is.null(v)) return("NULL")
  cl <- class(v)[1]
  d <- if (isS4(v)) {
    parts <- vapply(c("Dim", "p", "i", "x"), function(s) {
      a <- attr(v, s, exact = TRUE)
      if (is.null(a)) paste0(s, "=<none>") else paste0(s, "=", short_vals(a))
    }, "")
    paste(parts, collapse = " ")
  } else if (is.list(v) && !is.data.frame(v)) {
    # (deparse() fails on an S4 object whose slots were removed)
    paste0("len ", length(v), if (length(v)) paste0(" ", substr(paste(tryCatch(
      deparse(v, nlines = 2L, width.cutoff = 60L), error = function(e) "<not deparsable>"),
      collapse = ""), 1L, 160L)))
  } else if (is.atomic(v)) {
    paste0(typeof(v), if (!is.null(dim(v))) paste0(" dim ", paste(dim(v), collapse = "x")),
           " ", short_vals(v))
  } else typeof(v)
  paste0("<", cl, "> ", d)
}

short_vals <- function(a) {
  n <- length(a)
  # format only the first few: formatting a long vector takes seconds
  head_vals <- if (is.atomic(a)) paste(format(a[seq_len(min(6L, n))], digits = 4), collapse = ",") else typeof(a)
  paste0("[", n, "]", head_vals, if (n > 6) ",...")
}

describe_args <- function(args) {
  paste(vapply(names(args), function(nm) paste0(nm, "=", describe_value(args[[nm]])), ""),
        collapse = " | ")
}
