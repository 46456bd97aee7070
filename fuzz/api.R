# The user-facing API under fuzz: cones(), as_cones(), cone_dim(),
# project_cone(), in_cone(), the exponential-cone functions,
# solve_cone_program(), cone_solution(), solution_quality(), derivative(),
# adjoint_derivative(), jacobian(), and print()/summary() of solutions and of
# derivative results. Sourced by fuzz/batch.R after generators.R.
#
# Each case starts from a valid call on a small planted program (a unique,
# strictly complementary solution known in advance) and breaks 0, 1 or 2 of
# its arguments: every R type, NA/NaN/Inf, lengths 0/1/2/large, mismatched
# shapes, every Matrix class and broken slots, data frames, forged cone
# objects and solution objects. A case is list(desc, args, broken): `broken`
# names the arguments that were broken, and an error must name one of them
# (see api_error_names()). An error in a case with nothing broken is a
# failure, and so is a well-formed solve whose answer is not the planted one.

# ---------------------------------------------------------------------------
# Draws that do not shift the case's random stream

# Evaluates `expr` under set.seed(seed) and puts the random-number state back
# as it was: the memoised pool below is built on first use, whichever case
# that is, and must not change the cases after it.
with_seed <- function(seed, expr) {
  genv <- globalenv()
  had <- exists(".Random.seed", envir = genv, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = genv, inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", old, envir = genv)
          else if (exists(".Random.seed", envir = genv, inherits = FALSE))
            rm(".Random.seed", envir = genv))
  set.seed(seed)
  expr
}

# A small LP with a known solution: minimise -x1 - x2 subject to
# x1 + 2 x2 <= 4, 3 x1 + x2 <= 6, x >= 0.
lp_data <- function() {
  A <- rbind(c(1, 2), c(3, 1), -diag(2))
  list(A = A, b = c(4, 6, 0, 0), c = c(-1, -1), x = c(1.6, 1.2),
       y = c(0.4, 0.2, 0, 0), s = c(0, 0, 1.6, 1.2))
}

# ---------------------------------------------------------------------------
# The pool: small planted programs and their solutions, built once per
# process (each batch is its own process).

api_pool <- new.env(parent = emptyenv())

pool_get <- function(name, build) {
  if (!exists(name, envir = api_pool, inherits = FALSE)) {
    assign(name, build(), envir = api_pool)
  }
  get(name, envir = api_pool, inherits = FALSE)
}

# The planted programs: an LP with a known vertex, one per cone family, a
# program whose A is diagonal (square, so symmetric, triangular and diagonal
# Matrix classes fit it) and a quadratic program.
api_programs <- function() {
  pool_get("programs", function() with_seed(20240601, {
    lp <- lp_data()
    progs <- list(
      lp = list(A = lp$A, b = lp$b, c = lp$c, cones = cones(l = 4), x = lp$x, y = lp$y,
                s = lp$s),
      diag = list(A = -diag(3), b = c(0, 0, 0), c = c(1, 2, 0.5), cones = cones(l = 3),
                  x = c(0, 0, 0), y = c(1, 2, 0.5), s = c(0, 0, 0)),
      eq_lp = plant_program(cones(z = 1, l = 3), 11),
      socp = plant_program(cones(l = 1, q = 3), 12),
      exp = plant_program(cones(l = 1, ep = 1), 13),
      dual_exp = plant_program(cones(ed = 1, l = 1), 14),
      psd = plant_program(cones(l = 1, s = 2), 15),
      mixed = plant_program(cones(z = 1, l = 2, q = 3, s = 2, ep = 1, ed = 1), 16),
      qp = plant_qp(cones(l = 3), 17, extra = 1))
    progs$qp$B <- NULL
    progs
  }))
}

# The exact solution of each planted program as a korvan_solution.
api_solutions <- function() {
  pool_get("solutions", function() {
    progs <- api_programs()
    lapply(progs, function(p) {
      cone_solution(p$A, p$b, p$c, p$cones, p$x, p$y, p$s, solver = "planted", P = p$P)
    })
  })
}

# Solutions computed by each installed solver (LP and SOCP), and one of an
# infeasible program (no solution: a derivative is an error naming `sol`).
api_solved <- function() {
  pool_get("solved", function() {
    progs <- api_programs()
    out <- list()
    for (s in available_solvers()) {
      for (p in c("lp", "socp")) {
        P <- progs[[p]]
        out[[paste(s, p)]] <- solve_cone_program(P$A, P$b, P$c, P$cones, solver = s)
      }
    }
    if (length(available_solvers())) {
      out$infeasible <- suppressWarnings(solve_cone_program(
        matrix(c(1, -1), 2), c(-1, 0), 1, cones(l = 2), solver = available_solvers()[1]))
    }
    out
  })
}

# A solution from the pool: list(name, sol, program, usable), where `usable`
# is FALSE for the infeasible one (a derivative of it must fail).
pick_solution <- function() {
  sols <- api_solutions()
  solved <- if (coin(0.15)) api_solved() else list()
  all <- c(sols, solved)
  nm <- pick(names(all))
  prog <- if (nm %in% names(sols)) api_programs()[[nm]] else
    api_programs()[[sub("^.* ", "", nm)]]
  list(name = nm, sol = all[[nm]], program = prog, usable = nm != "infeasible")
}

# ---------------------------------------------------------------------------
# Matrices in every class

# `A` (a base matrix) in another class with the same values, and the class's
# label. Square, symmetric, triangular and diagonal classes only where A has
# that shape.
matrix_in_class <- function(A) {
  m <- nrow(A); n <- ncol(A)
  forms <- list(
    base = function() A,
    integer_if_whole = function() if (all(A == round(A))) { B <- A; storage.mode(B) <- "integer"; B } else A,
    dgC = function() methods::as(Matrix::Matrix(A, sparse = TRUE), "generalMatrix"),
    dgT = function() methods::as(methods::as(Matrix::Matrix(A, sparse = TRUE), "generalMatrix"),
                                 "TsparseMatrix"),
    dge = function() methods::as(Matrix::Matrix(A, sparse = FALSE), "generalMatrix"),
    data.frame = function() as.data.frame(A),
    named = function() { B <- A; dimnames(B) <- list(paste0("r", seq_len(m)), paste0("c", seq_len(n))); B })
  if (m == n && isSymmetric(unname(A))) {
    forms$dsC <- function() Matrix::forceSymmetric(Matrix::Matrix(A, sparse = TRUE))
    forms$dsy <- function() Matrix::forceSymmetric(Matrix::Matrix(A, sparse = FALSE))
  }
  if (m == n && all(A[lower.tri(A)] == 0)) {
    forms$dtC <- function() methods::as(Matrix::Matrix(A, sparse = TRUE), "triangularMatrix")
  }
  if (m == n && all(A[row(A) != col(A)] == 0)) {
    forms$ddi <- function() Matrix::Diagonal(x = diag(A))
  }
  if (all(A %in% c(0, 1)) && all(rowSums(A) == 1)) {
    forms$indMatrix <- function() methods::new("indMatrix", perm = as.integer(max.col(A)),
                                               Dim = as.integer(c(m, n)))
  }
  k <- sample.int(length(forms), 1L)
  list(names(forms)[k], forms[[k]]())
}

# A matrix of shape m x n with random entries in a random class (indMatrix,
# pattern and diagonal classes where the shape allows).
random_matrix <- function(m, n) {
  r <- stats::runif(1)
  if (r < 0.12 && m >= 1L && n >= 1L) {
    return(list("indMatrix", methods::new("indMatrix", perm = sample.int(n, m, TRUE),
                                          Dim = as.integer(c(m, n)))))
  }
  if (r < 0.18 && m >= 1L && n >= 1L) {
    P <- Matrix::rsparsematrix(m, n, 0.5)
    return(list("pattern ngC", methods::as(methods::as(P, "generalMatrix"), "nMatrix")))
  }
  if (r < 0.26 && m == n && m >= 1L) {
    return(list("ddi", Matrix::Diagonal(x = stats::rnorm(m))))
  }
  if (r < 0.3 && m == n && m >= 1L) {
    return(list("identity ddi", Matrix::Diagonal(m)))
  }
  if (r < 0.36 && m == n && m >= 1L) {
    S <- crossprod(matrix(stats::rnorm(m * m), m))
    return(list("dsC", Matrix::forceSymmetric(Matrix::Matrix(S, sparse = TRUE))))
  }
  matrix_in_class(matrix(stats::rnorm(m * n), m, n))
}

# ---------------------------------------------------------------------------
# Forged cone objects and forged solutions

# A korvan_cones object edited by hand.
forged_cones <- function(K = as_cones(valid_cones(3L))) {
  if (length(K) == 0L) K <- cones(l = 2)
  i <- sample.int(length(K), 1L)
  pick(list(
    function() { K[[i]]$size <- pick(list(-1L, -3, 2.5, NA_integer_, NaN, Inf, -Inf, 2^31,
                                          1e300, "2", list(2), NULL, TRUE, 2 + 0i,
                                          c(1L, NA), integer(0), -0))
                 list("size edited", K) },
    function() { K[[i]]$name <- pick(list("x", "Q", NA_character_, "", "L", c("l", "q"), 1,
                                          NULL, factor("l"), "ep "))
                 list("code edited", K) },
    function() { K[[i]] <- pick(list(NULL, "l", 3, list(), list(3, "l"), sum))
                 list("block replaced", K) },
    function() { K[[i]]$extra <- 1; list("block with an extra element", K) },
    function() { K[[length(K) + 1L]] <- list(name = "l", size = 2L)
                 list("block appended (dimension changed)", K) },
    function() list("class on a number", structure(3, class = "korvan_cones")),
    function() list("class on a character", structure(c(l = "3"), class = "korvan_cones")),
    function() list("class on a function", structure(function() 1, class = "korvan_cones")),
    function() list("class on a data frame",
                    structure(data.frame(name = "l", size = 3), class = "korvan_cones")),
    function() list("unclassed", unclass(K)),
    function() { attr(K, "dim") <- c(length(K), 1L); list("dim attribute on the list", K) },
    function() { names(K) <- rep("q", length(K)); list("blocks named", K) },
    function() list("block sizes as doubles",
                    structure(lapply(K, function(b) { b$size <- as.numeric(b$size) + 0; b }),
                              class = "korvan_cones")),
    function() list("nested korvan_cones", structure(list(K), class = "korvan_cones")),
    function() list("S4 object classed", structure(Matrix::Diagonal(2), class = "korvan_cones"))
  ))()
}

# Values that a solution field may be replaced with, by field.
tamper_value <- function(sol, el) {
  v <- sol[[el]]
  how <- pick(c("shortened", "lengthened", "any value", "NA inserted", "wrong type",
                "special"))
  val <- switch(how,
    shortened = if (is.atomic(v) && length(v)) v[-length(v)] else v,
    lengthened = if (is.atomic(v)) c(v, 1) else v,
    `any value` = any_value(),
    `NA inserted` = if (is.double(v) && length(v)) replace(v, sample.int(length(v), 1L),
                                                          pick(c(NA, NaN, Inf))) else v,
    `wrong type` = if (is.atomic(v) && length(v)) pick(list(as.integer(v), as.character(v),
                                                            as.list(v), matrix(v, 1L),
                                                            as.complex(v))) else v,
    special = switch(el,
      status = pick(list("optimal", "optimal_inaccurate", "infeasible", "unbounded", "failed",
                         "OPTIMAL", NA_character_, "", 1L, c("optimal", "failed"), NULL)),
      A = pick(list(bad_dgc(nrow(v), ncol(v))[[2]], as.matrix(v), Matrix::t(v),
                    v[, 1, drop = FALSE], methods::as(v, "TsparseMatrix"),
                    asS4(v, FALSE, complete = FALSE))),
      P = pick(list(NULL, Matrix::Diagonal(length(sol$x)), as.matrix(if (is.null(v)) diag(length(sol$x)) else v),
                    methods::as(Matrix::Matrix(diag(length(sol$x) + 1), sparse = TRUE), "symmetricMatrix"),
                    Matrix::forceSymmetric(Matrix::Matrix(-diag(length(sol$x)), sparse = TRUE)),
                    if (!is.null(v)) asS4(v, FALSE, complete = FALSE))),
      cones = forged_cones(if (inherits(v, "korvan_cones")) v else cones(l = 2))[[2]],
      cache = pick(list(NULL, new.env(), list(id = "x"), "token", 1,
                        local({ e <- new.env(); e$id <- NA_character_; e }),
                        local({ e <- new.env(); e$id <- ".count"; e }),
                        local({ e <- new.env(); e$id <- c("a", "b"); e }),
                        local({ e <- new.env(); e$id <- 7; e }),
                        local({ e <- new.env(); e$id <- "fuzz-token"; e$pid <- -1L; e }),
                        api_solutions()[[pick(names(api_solutions()))]]$cache)),
      info = pick(list(NULL, list(), list(status = NULL), 1:3, "info",
                       list(status = 1:3, iterations = "a", refine = list(before = "x")),
                       list(refine = 3))),
      quality = pick(list(NULL, list(), list(max = "a"), 1, list(max = NA_real_))),
      solver = pick(list(NULL, 1, NA_character_, c("a", "b"), sum, character(0))),
      timing = pick(list(NULL, "fast", NA, c(1, 2), -1, Inf)),
      x = , y = , s = , b = , c = pick(list(NULL, numeric(0), stats::setNames(v, NULL),
                                             stats::setNames(v, paste0("n", seq_along(v))),
                                             if (length(v)) v * 1e300 else v)),
      any_value()))
  list(how = how, value = val)
}

# A solution edited by hand: fields changed, removed, its class changed.
tamper_solution <- function(sol) {
  fields <- c("x", "y", "s", "A", "b", "c", "P", "cones", "status", "solver", "info",
              "quality", "cache", "timing")
  r <- stats::runif(1)
  if (r < 0.08) {
    return(pick(list(
      list("sol unclassed", unclass(sol)),
      list("sol with another class first", structure(sol, class = c("foo", "korvan_solution"))),
      list("sol empty", structure(list(), class = "korvan_solution")),
      list("sol a classed number", structure(1, class = "korvan_solution")),
      list("sol an environment", structure(new.env(), class = "korvan_solution")),
      list("sol a data frame", structure(data.frame(x = 1), class = c("korvan_solution", "data.frame"))),
      list("sol any value", any_value()))))
  }
  el <- pick(fields)
  if (r < 0.25) {
    sol[[el]] <- NULL
    return(list(paste0("sol$", el, " removed"), sol))
  }
  t <- tamper_value(sol, el)
  sol[el] <- list(t$value)
  list(paste0("sol$", el, ": ", t$how), sol)
}

# ---------------------------------------------------------------------------
# Breaking the arguments of a valid call

# Breaks 0, 1 or 2 of `args` with the generators in `bad` (named like the
# arguments they break; each returns list(label, value)). An argument may also
# be left out (`missing` lists those that have no default). Returns list(desc,
# args, broken).
api_mutate <- function(args, bad, missing = character(0), p0 = 0.2) {
  r <- stats::runif(1)
  nmut <- if (r < p0) 0L else if (r < p0 + (1 - p0) * 0.8) 1L else 2L
  nmut <- min(nmut, length(bad))
  descs <- character(0)
  broken <- character(0)
  for (nm in sample(names(bad), nmut)) {
    if (nm %in% missing && coin(0.08)) {
      args[[nm]] <- NULL
      descs <- c(descs, paste0(nm, ": left out"))
    } else {
      b <- bad[[nm]]()
      args[nm] <- list(b[[2]])
      descs <- c(descs, paste0(nm, ": ", b[[1]]))
    }
    broken <- c(broken, nm)
  }
  list(desc = if (length(descs)) paste(descs, collapse = "; ") else "well-formed",
       args = args, broken = broken)
}

bad_flag <- function() bad_scalar("lgl1")
bad_number <- function() bad_scalar("dbl1")
bad_choice <- function(choices) {
  function() pick(list(
    list("misspelt", paste0(pick(choices), "x")), list("upper case", toupper(pick(choices))),
    list("several", choices), list("NA", NA_character_), list("empty", ""),
    list("number", 1), list("factor", factor(pick(choices))), list("NULL", NULL),
    list("any value", any_value())))
}

# A numeric vector for an argument of length `len`, broken.
bad_vec <- function(len) function() bad_numvec(len)

# A cone description broken in any way, or forged.
bad_any_cones <- function() {
  if (coin(0.5)) forged_cones() else bad_cones()
}

# Directions or loss gradients: k columns of length `len`, as a vector (k = 1),
# a matrix, a data frame or a one-column Matrix.
direction <- function(len, k) {
  if (k == 1L && coin(0.6)) {
    v <- stats::rnorm(len)
    return(if (coin(0.15) && len > 0L) methods::as(Matrix::Matrix(v, ncol = 1L), "generalMatrix") else v)
  }
  M <- matrix(stats::rnorm(len * k), len, k)
  if (coin(0.2)) colnames(M) <- paste0("d", seq_len(k))
  M
}

bad_direction <- function(len, k) {
  function() pick(list(
    function() list("wrong length", stats::rnorm(len + pick(c(-1L, 1L, 3L)))),
    function() list("wrong rows", matrix(stats::rnorm((len + 1L) * k), len + 1L, k)),
    function() list("other count of directions", matrix(stats::rnorm(len * (k + 1L)), len, k + 1L)),
    function() list("non-finite", replace(stats::rnorm(len), 1L, pick(c(NA, NaN, Inf)))),
    function() list("character", as.character(stats::rnorm(len))),
    function() list("list", as.list(stats::rnorm(len))),
    function() list("3-d array", array(stats::rnorm(len * k), c(len, k, 1L))),
    function() list("data frame", as.data.frame(matrix(stats::rnorm(len * k), len, k))),
    function() list("sparse", methods::as(Matrix::Matrix(matrix(stats::rnorm(len * k), len, k),
                                                         sparse = TRUE), "generalMatrix")),
    function() list("broken sparse", bad_dgc(len, k)[[2]]),
    function() bad_numvec(len)))()
}

# dA (or dP): one m x n matrix in any class, or a list of k of them.
bad_dA <- function(m, n, k) {
  function() pick(list(
    function() list("transposed", matrix(stats::rnorm(m * n), n, m)),
    function() list("one more row", matrix(stats::rnorm((m + 1) * n), m + 1, n)),
    function() list("non-finite entry", replace(matrix(stats::rnorm(m * n), m, n), 1L, pick(c(NA, NaN, Inf, -Inf)))),
    function() list("list with a broken matrix", c(replicate(max(k - 1L, 0L), matrix(0, m, n), simplify = FALSE),
                                                   list(bad_matrix(m, n)[[2]]))),
    function() list("list of the wrong count", replicate(k + 1L, matrix(0, m, n), simplify = FALSE)),
    function() list("empty list", list()),
    function() list("list of NULL", list(NULL)),
    function() list("data frame of characters", as.data.frame(matrix(letters[seq_len(m * n) %% 26 + 1], m, n))),
    function() list("broken sparse", bad_dgc(m, n)),
    function() bad_matrix(m, n),
    function() list("any value", any_value())))()
}

good_dA <- function(m, n, k, single) {
  if (single) return(random_matrix(m, n)[[2]])
  lapply(seq_len(k), function(l) random_matrix(m, n)[[2]])
}

good_dP <- function(n, k, single) {
  one <- function() {
    S <- crossprod(matrix(stats::rnorm(n * n), n)) - diag(n)
    pick(list(S, Matrix::forceSymmetric(Matrix::Matrix(S, sparse = TRUE)),
              Matrix::forceSymmetric(Matrix::Matrix(S, sparse = FALSE)),
              Matrix::Diagonal(x = stats::rnorm(n))))
  }
  if (single) one() else lapply(seq_len(k), function(l) one())
}

bad_dP <- function(n, k) {
  function() pick(list(
    function() list("not symmetric", matrix(stats::rnorm(n * n), n, n)),
    function() list("wrong order", diag(n + 1L)),
    function() list("non-finite", replace(diag(n), 1L, NaN)),
    function() list("dsC with broken slots", set_slot(Matrix::forceSymmetric(Matrix::Matrix(diag(n), sparse = TRUE)),
                                                      "x", numeric(0))),
    function() list("general sparse, not symmetric", Matrix::rsparsematrix(n, n, 0.9)),
    function() list("list of the wrong count", replicate(k + 1L, diag(n), simplify = FALSE)),
    function() bad_dA(n, n, k)()))()
}

# LSQR settings and methods: valid ones, and broken ones for the bad list.
# Iteration limits stay small enough to end quickly on the fuzz's programs
# (a limit in the billions with zero tolerances is a run the caller asked for).
good_settings <- function() {
  out <- list()
  if (coin(0.7)) out$method <- pick(c("auto", "sparse", "dense", "lsqr", "lsqr"))
  if (coin(0.2)) out$damp <- pick(list(0, 1e-8, 1e-3))
  if (coin(0.2)) out$atol <- pick(list(0, 1e-12, 1e-6))
  if (coin(0.2)) out$btol <- pick(list(0, 1e-12, 1e-6))
  if (coin(0.2)) out$conlim <- pick(list(0, -1, 1e12, 1e4))
  if (coin(0.3)) out$iter_lim <- pick(list(NULL, -1, 1L, 5, 50L, 1000L, 1e5))
  out
}

bad_settings <- list(
  method = bad_choice(c("auto", "sparse", "dense", "lsqr")),
  damp = function() pick(list(list("negative", -1), list("NaN", NaN), list("vector", c(0, 1)),
                              bad_number())),
  atol = function() pick(list(list("negative", -1e-8), list("Inf", Inf), bad_number())),
  btol = function() pick(list(list("character", "1e-8"), bad_number())),
  conlim = function() pick(list(list("NA", NA_real_), list("vector", c(1, 2)), bad_number())),
  iter_lim = function() pick(list(list("Inf", Inf), list("1e10", 1e10), list("2^31", 2^31),
                                  list("0", 0), list("-2", -2), list("fraction", 2.5),
                                  list("NA", NA), list("NaN", NaN), list("-Inf", -Inf),
                                  list("character", "10"), list("vector", c(10, 20)),
                                  list("complex", 10 + 0i))))

# ---------------------------------------------------------------------------
# What a successful call returns

is_cones_value <- function(v) {
  inherits(v, "korvan_cones") && is.list(v) &&
    all(vapply(v, function(b) {
      is.list(b) && identical(names(b), c("name", "size")) && is.character(b$name) &&
        length(b$name) == 1L && b$name %in% cone_code_pool && is.integer(b$size) &&
        length(b$size) >= 1L && !anyNA(b$size) && all(b$size > 0L)
    }, logical(1)))
}

is_solution_value <- function(v, ns) {
  if (!inherits(v, "korvan_solution")) return(FALSE)
  ok <- tryCatch({ ns$check_solution(v, differentiable = FALSE); TRUE },
                 error = function(e) FALSE)
  ok && v$status %in% c("optimal", "optimal_inaccurate", "infeasible", "unbounded", "failed") &&
    is.list(v$quality) == v$status %in% c("optimal", "optimal_inaccurate")
}

shape_ok <- function(v, len, k, single) {
  if (single) is.double(v) && is.null(dim(v)) && length(v) == len
  else is.double(v) && identical(dim(v), c(as.integer(len), as.integer(k)))
}

# ---------------------------------------------------------------------------
# The targets

api_targets <- function(ns) {
  out <- list()
  # `aliases`: patterns that also count as naming a broken argument
  tg <- function(name, weight, fun, make, check, aliases = character(0)) {
    chk <- if (length(formals(check)) >= 3L) check else function(args, value, case) check(args, value)
    out[[name]] <<- list(name = name, weight = weight, fun = fun, make = make, check = chk,
                         warning_ok = NULL, api = TRUE, aliases = aliases)
  }
  # as the user writes it, sizes of any kind under cone codes or other names
  tg("cones", 2, function(...) cones(...), function() {
    k <- rint(0L, 4L)
    args <- lapply(seq_len(k), function(i) {
      if (coin(0.65)) sample(0:4, rint(1L, 2L), TRUE) + pick(list(0L, 0))
      else if (coin(0.5)) bad_scalar("int1")[[2]] else bad_block()[[2]]
    })
    broken <- character(0)
    if (k) {
      nms <- sample(c(cone_code_pool, cone_code_pool, cone_code_pool, "", "x", "Q", "size"), k, TRUE)
      names(args) <- nms
      if (coin(0.05)) names(args) <- NULL
    }
    good <- k == 0L || (!is.null(names(args)) && all(names(args) %in% cone_code_pool) &&
      all(mapply(function(s, code) {
        is.numeric(s) && is.null(dim(s)) && length(s) > 0 && !anyNA(s) && all(s >= 0) &&
          all(s <= 4) && all(s == round(s)) &&
          !(code %in% c("q", "s") && any(s == 0) && any(s > 0))
      }, args, names(args))))
    if (!good) broken <- "cones"
    list(desc = if (good) "well-formed sizes" else "random sizes", args = args, broken = broken)
  }, function(args, value) is_cones_value(value), aliases = c("`cones`", "cones\\(\\)"))

  cone_input <- function() {
    r <- stats::runif(1)
    if (r < 0.35) list(desc = "well-formed", x = pick(list(as_cones(valid_cones(3L)), valid_cones(3L))),
                       broken = character(0))
    else if (r < 0.4) list(desc = "named sizes", x = list(l = 2, q = c(3, 3), ep = 1), broken = character(0))
    else {
      b <- bad_any_cones()
      list(desc = b[[1]], x = b[[2]], broken = "x")
    }
  }
  tg("as_cones", 2, as_cones, function() {
    ci <- cone_input()
    list(desc = ci$desc, args = list(x = ci$x), broken = ci$broken)
  }, function(args, value) is_cones_value(value), aliases = "`cones`")
  tg("cone_dim", 1, cone_dim, function() {
    ci <- cone_input()
    list(desc = ci$desc, args = list(x = ci$x), broken = ci$broken)
  }, function(args, value) {
    is.numeric(value) && length(value) == 1L && is.finite(value) && value >= 0 &&
      value == cone_total(as_cones(args$x))
  }, aliases = "`cones`")

  # projections and membership on a product cone
  proj_case <- function(with_tol) {
    K <- as_cones(valid_cones(4L))
    if (length(K) == 0L) K <- cones(q = 3)
    L <- cone_total(K)
    args <- list(x = if (coin(0.4)) stats::rnorm(L) * 10^rint(-300, 300) else
                   num_values(L, pick(c("plain", "plain", "mixed_finite", "const_finite"))),
                 cones = pick(list(K, unclass(K))), dual = coin())
    if (with_tol) args$tol <- pick(list(1e-8, 0, 1, 1e-300))
    bad <- list(x = bad_vec(L), cones = function() {
      if (coin(0.4)) { K2 <- K; K2[[length(K2) + 1L]] <- list(name = "l", size = 1L)
                        list("one more block", K2) } else bad_any_cones() },
      dual = bad_flag)
    if (with_tol) bad$tol <- function() pick(list(list("vector", c(1, 2)), list("negative", -1),
                                                 bad_number()))
    api_mutate(args, bad, missing = c("x", "cones"))
  }
  # x and cones that do not fit: the error may name either
  # finite, but where the exact projection exceeds the largest double
  tg("project_cone", 3, project_cone, function() proj_case(FALSE), function(args, value) {
    is.double(value) && length(value) == cone_total(as_cones(args$cones)) &&
      (all(is.finite(value)) || max(abs(args$x)) > .Machine$double.xmax / 64)
  }, aliases = "the dimension of the cone")
  tg("in_cone", 2, in_cone, function() proj_case(TRUE), function(args, value) {
    is.logical(value) && length(value) == 1L && !is.na(value)
  }, aliases = "the dimension of the cone")

  exp_points <- function() {
    x <- if (coin(0.6)) valid_exp3() else {
      k <- rint(0L, 4L)
      matrix(vapply(seq_len(k), function(i) valid_exp3(), numeric(3)), 3L)
    }
    if (coin(0.15)) { if (is.matrix(x)) dimnames(x) <- list(c("r", "s", "t"), NULL) else names(x) <- c("r", "s", "t") }
    if (coin(0.1) && all(is.finite(x) & abs(x) < 1e6)) storage.mode(x) <- "integer"
    x
  }
  bad_points <- function() pick(list(
    function() list("length 2", c(1, 2)), function() list("length 4", 1:4 + 0),
    function() list("2 rows", matrix(1, 2, 3)), function() list("4 rows", matrix(1, 4, 2)),
    function() list("character", c("1", "2", "3")), function() list("list", list(1, 2, 3)),
    function() list("data frame", data.frame(a = 1:3)), function() list("3-d array", array(1, c(3, 1, 1))),
    function() list("logical", c(TRUE, FALSE, NA)), function() list("complex", c(1, 2, 3) + 0i),
    function() list("sparse 3 x 2", Matrix::Matrix(matrix(1, 3, 2), sparse = TRUE)),
    function() bad_numvec(3L)))()
  tg("project_exp_cone", 2, project_exp_cone, function() {
    args <- list(x = exp_points())
    if (coin(0.6)) args$method <- pick(c("accurate", "kernel"))
    api_mutate(args, list(x = bad_points, method = bad_choice(c("accurate", "kernel"))),
               missing = "x")
  }, function(args, value) {
    # the shape, names and dimnames of x; finite points project to finite
    # points, but for the kernel beyond 1e269, where its documentation gives
    # up (it returns NaN there for some points: left to the core)
    x <- args$x
    X <- matrix(x, nrow = 3L)
    fin <- colSums(!is.finite(X)) == 0
    if (identical(args$method, "kernel")) fin <- fin & colSums(abs(X) > 1e269) == 0
    is.double(value) && identical(dim(value), dim(x)) && identical(dimnames(value), dimnames(x)) &&
      identical(names(value), names(x)) && length(value) == length(x) &&
      all(is.finite(matrix(value, nrow = 3L)[, fin]))
  })
  member_check <- function(args, value) {
    is.logical(value) && !anyNA(value) && is.null(attributes(value)) &&
      length(value) == length(args$x) / 3
  }
  tg("in_exp_cone", 1, in_exp_cone, function() {
    api_mutate(list(x = exp_points()), list(x = bad_points), missing = "x")
  }, member_check)
  tg("in_exp_dual_cone", 1, in_exp_dual_cone, function() {
    api_mutate(list(x = exp_points()), list(x = bad_points), missing = "x")
  }, member_check)

  # solving the planted programs, in every matrix class, with every solver
  if (length(available_solvers())) {
    tg("solve_cone_program", 3, solve_cone_program, function() solve_case(), function(args, value) {
      is_solution_value(value, ns) && solve_answer_ok(args, value)
    }, aliases = c("option", "`\\.\\.\\.`"))
  }
  tg("cone_solution", 2, cone_solution, function() {
    progs <- api_programs()
    nm <- pick(names(progs))
    p <- progs[[nm]]
    m <- nrow(p$A); n <- ncol(p$A)
    args <- list(A = matrix_in_class(p$A)[[2]], b = p$b, c = p$c,
                 cones = pick(list(p$cones, unclass(p$cones))), x = p$x, y = p$y, s = p$s)
    if (!is.null(p$P)) args$P <- p$P
    if (coin(0.2)) args$solver <- "mine"
    bad <- list(A = function() if (coin()) bad_matrix(m, n) else bad_dgc(m, n),
                b = bad_vec(m), c = bad_vec(n), cones = bad_any_cones, x = bad_vec(n),
                y = bad_vec(m), s = bad_vec(m),
                solver = function() pick(list(list("NA", NA_character_), list("number", 1),
                                              list("two strings", c("a", "b")))),
                P = bad_dP(n, 1L))
    c(api_mutate(args, bad, missing = c("A", "b", "c", "cones", "x", "y", "s")),
      list(program = nm))
  }, function(args, value) is_solution_value(value, ns))

  tg("solution_quality", 1, solution_quality, function() {
    ps <- pick_solution()
    sol_case(ps, list(sol = ps$sol), list())
  }, function(args, value) {
    is.list(value) && identical(names(value), c(quality_names, "max")) &&
      all(vapply(value, function(q) is.double(q) && length(q) == 1L && !is.na(q) && q >= 0, logical(1)))
  }, aliases = "^cannot differentiate: solver")

  # with a broken argument that still gave a value, the shapes are only
  # checked loosely (how many directions it holds is the argument's affair),
  # and values need not be finite (a solution edited to entries near the
  # largest double)
  tg("derivative", 4, derivative, function() forward_case(), function(args, value, case) {
    sol <- args$sol
    m <- length(sol$y); n <- length(sol$x)
    k <- attr(args, "k"); single <- attr(args, "single")
    if (length(case$broken)) {
      return(inherits(value, "korvan_derivative") && NROW(value$dx) == n && NROW(value$dy) == m &&
               NROW(value$ds) == m && is.double(value$dx))
    }
    inherits(value, "korvan_derivative") && shape_ok(value$dx, n, k, single) &&
      shape_ok(value$dy, m, k, single) && shape_ok(value$ds, m, k, single) &&
      all(is.finite(c(value$dx, value$dy, value$ds))) && is.list(value$info)
  }, aliases = "^cannot differentiate: solver")
  tg("adjoint_derivative", 4, adjoint_derivative, function() adjoint_case(), function(args, value, case) {
    sol <- args$sol
    m <- length(sol$y); n <- length(sol$x)
    k <- attr(args, "k"); single <- attr(args, "single")
    if (length(case$broken)) {
      return(inherits(value, "korvan_gradient") && NROW(value$db) == m && NROW(value$dc) == n &&
               is.double(value$db))
    }
    form <- if (is.null(args$dA_form)) "pattern" else args$dA_form
    dA_ok <- function(dA) switch(form,
      pattern = inherits(dA, "dgCMatrix") && identical(dim(dA), dim(sol$A)) && all(is.finite(dA@x)),
      dense = is.double(dA) && identical(dim(dA), c(as.integer(m), as.integer(n))) && all(is.finite(dA)),
      factors = is.list(dA) && identical(dim(dA$left), c(as.integer(m), 2L)) &&
        identical(dim(dA$right), c(as.integer(n), 2L)))
    inherits(value, "korvan_gradient") && shape_ok(value$db, m, k, single) &&
      shape_ok(value$dc, n, k, single) && all(is.finite(c(value$db, value$dc))) &&
      (if (single) dA_ok(value$dA) else is.list(value$dA) && length(value$dA) == k &&
         all(vapply(value$dA, dA_ok, logical(1)))) &&
      is.null(value$dP) == is.null(sol$P)
  }, aliases = "^cannot differentiate: solver")
  tg("jacobian", 2, jacobian, function() jacobian_case(), function(args, value, case) {
    # (the whole vector of choices is the default: its first)
    of <- if (is.null(args$of)) "x" else args$of[1]
    wrt <- if (is.null(args$wrt)) "b" else args$wrt[1]
    is.double(value) && identical(dim(value), c(length(args$sol[[of]]), length(args$sol[[wrt]]))) &&
      (length(case$broken) > 0L || all(is.finite(value)))
  }, aliases = c("unused argument", "matched by multiple", "^cannot differentiate: solver"))

  # print and summary of solutions, and print of derivative results: print
  # returns its argument
  tg("print_solution", 2, function(x) print(x), function() {
    ps <- pick_solution()
    sol_case(ps, list(x = ps$sol), list(), sol_arg = "x")
  }, function(args, value) identical(value, args$x), aliases = "`sol")
  # (an object that lost its class goes to another method: any value will do)
  tg("summary_solution", 2, function(object) print(summary(object)), function() {
    ps <- pick_solution()
    sol_case(ps, list(object = ps$sol), list(), sol_arg = "object")
  }, function(args, value) {
    inherits(value, "summary.korvan_solution") || !inherits(args$object, "korvan_solution")
  }, aliases = "`sol")
  tg("print_derivative", 2, function(x) print(x), function() {
    r <- derivative_result()
    list(desc = r$desc, args = list(x = r$value), broken = if (r$forged) "x" else character(0))
  }, function(args, value) identical(value, args$x), aliases = "`x")

  # print of korvan's other results, edited by hand: print shows what it can
  # and returns its argument
  tg("print_edited", 2, function(x) print(x), function() {
    r <- edited_result()
    list(desc = r$desc, args = list(x = r$value), broken = character(0))
  }, function(args, value) identical(value, args$x))

  tg("fixtures", 1, function(case) known_fixture(case), function() {
    k <- sample.int(length(fixture_calls), 1L)
    list(desc = names(fixture_calls)[k], args = list(case = k), broken = fixture_broken[[k]])
  }, function(args, value) identical(value, "skipped") || isTRUE(fixture_checks[[args$case]](value)),
  aliases = c("`iter_lim`", "`tol`", "`sol`", "`max_iter`", "`A`"))
  out
}

quality_names <- c("primal", "dual", "gap", "s_cone", "y_cone", "complementarity")

# The sol argument of a case, maybe tampered (or the infeasible solution,
# which no derivative can be taken of): `args` with it, and the arguments in
# `bad` broken too.
sol_case <- function(ps, args, bad, sol_arg = "sol", missing = character(0)) {
  case <- api_mutate(args, bad, missing = missing, p0 = if (length(bad)) 0.25 else 1)
  tampered <- if (coin(0.35)) tamper_solution(ps$sol)
  if (!is.null(tampered)) {
    case$args[[sol_arg]] <- tampered[[2]]
    case$broken <- c(case$broken, sol_arg)
  }
  if (!ps$usable && sol_arg == "sol") case$broken <- c(case$broken, "sol")
  case$desc <- paste0(ps$name, ": ", paste(c(if (!is.null(tampered)) tampered[[1]], case$desc),
                                           collapse = "; "))
  case
}

solve_case <- function() {
  progs <- api_programs()
  nm <- pick(names(progs))
  p <- progs[[nm]]
  m <- nrow(p$A); n <- ncol(p$A)
  solvers <- available_solvers()
  # ECOS takes no P and no PSD cone: "auto" then, or a solver that takes them
  fit <- setdiff(solvers, c(if (!is.null(p$P) || "s" %in% vapply(p$cones, `[[`, "", "name")) "ecos"))
  solver <- pick(c("auto", fit))
  cls <- matrix_in_class(p$A)
  args <- list(A = cls[[2]], b = p$b, c = p$c, cones = p$cones)
  if (solver != "auto" || coin(0.3)) args$solver <- solver
  if (coin(0.3)) args$refine <- coin(0.7)
  if (coin(0.2)) args$tol <- pick(list(1e-9, 1e-10, 1e-7))
  if (coin(0.15)) args$refine_steps <- pick(list(1L, 3, 10L))
  if (!is.null(p$P)) args$P <- pick(list(p$P, Matrix::forceSymmetric(Matrix::Matrix(p$P, sparse = TRUE))))
  opt <- if (solver != "auto" && coin(0.3)) good_option(solver)
  if (!is.null(opt)) args <- c(args, opt)
  bad <- list(
    A = function() pick(list(function() bad_matrix(m, n), function() bad_dgc(m, n),
                             function() list("another class, wrong shape", random_matrix(m, n + 1L)[[2]])))(),
    b = bad_vec(m), c = bad_vec(n),
    cones = function() if (coin(0.3)) list("cones one block too long",
                                           c(p$cones, list(list(name = "l", size = 1L))))
                       else bad_any_cones(),
    solver = function() pick(list(list("unknown", "gurobi"), list("upper case", "SCS"),
                                  list("NA", NA_character_), list("vector", solvers),
                                  list("number", 1), list("NULL", NULL),
                                  list("ecos for a cone or P it lacks", "ecos"))),
    refine = bad_flag, tol = function() pick(list(list("zero", 0), list("negative", -1e-9),
                                                  list("Inf", Inf), bad_number())),
    refine_steps = function() pick(list(list("0", 0L), list("101", 101L), list("fraction", 2.5),
                                        bad_scalar("int1"))),
    P = function() {
      if (is.null(p$P) && coin(0.5)) pick(list(list("P for an LP", diag(n)), list("P not PSD", -diag(n))))
      else bad_dP(n, 1L)()
    })
  if (solver != "auto" || coin(0.3)) bad$`...` <- function() bad_option(if (solver == "auto") pick(solvers) else solver)
  case <- splice_dots(api_mutate(args, bad, missing = c("A", "b", "c", "cones")))
  case$desc <- paste0(nm, " (A ", cls[[1]], ", ", solver, "): ", case$desc)
  attr(case$args, "planted") <- if (!length(case$broken)) p
  case
}

# A valid solver option of `solver` with a valid value.
good_option <- function(solver) {
  switch(solver,
    clarabel = pick(list(list(max_iter = 200L), list(verbose = FALSE), list(tol_ktratio = 1e-7),
                         list(equilibrate_enable = TRUE))),
    ecos = pick(list(list(maxit = 100L), list(feastol = 1e-9), list(verbose = 0L))),
    scs = pick(list(list(max_iters = 50000L), list(acceleration_lookback = 0L),
                    list(normalize = TRUE))))
}

# A misspelt, unknown, unnamed or badly valued solver option: list(label,
# list of options) (spliced into the call's arguments).
bad_option <- function(solver) {
  name <- switch(solver, clarabel = "max_iter", ecos = "maxit", scs = "max_iters")
  pick(list(
    list("misspelt option", stats::setNames(list(100L), paste0(name, "s"))),
    list("option of another solver", list(eps_abs = 1e-5, maxit = 3L, max_iter = 4L)[pick(1:3)]),
    list("option value a string", stats::setNames(list("a"), name)),
    list("option value NA", stats::setNames(list(NA), name)),
    list("option value negative", stats::setNames(list(-5), name)),
    list("option value a vector", stats::setNames(list(c(1L, 2L)), name)),
    list("option value huge", stats::setNames(list(1e12), name)),
    list("option value fraction", stats::setNames(list(2.5), name)),
    list("option given twice", stats::setNames(list(10L, 20L), c(name, name))),
    list("option any value", stats::setNames(list(any_value()), name))))
}

# The answer of a well-formed solve: the planted solution (unique, strictly
# complementary), to the accuracy refinement reaches.
solve_answer_ok <- function(args, value) {
  p <- attr(args, "planted")
  if (is.null(p) || !identical(value$status, "optimal")) return(TRUE)
  if (isFALSE(args$refine)) return(TRUE)
  err <- max(abs(c(value$x - p$x, value$y - p$y, value$s - p$s))) /
    (1 + max(abs(c(p$x, p$y, p$s))))
  err < 1e-6
}

# derivative(): directions in every form for a pooled (maybe tampered)
# solution, with LSQR settings.
forward_case <- function() {
  ps <- pick_solution()
  sol <- ps$sol
  m <- length(sol$y); n <- length(sol$x)
  k <- if (coin(0.7)) 1L else rint(1L, 3L)
  single <- k == 1L && coin(0.8)
  args <- list(sol = sol)
  which <- sample(c("dA", "db", "dc", "dP"), rint(0L, 3L))
  if (is.null(sol$P) && coin(0.7)) which <- setdiff(which, "dP")
  if ("dA" %in% which) args$dA <- good_dA(m, n, k, single)
  if ("db" %in% which) args$db <- if (single) stats::rnorm(m) else direction(m, k)
  if ("dc" %in% which) args$dc <- if (single) stats::rnorm(n) else direction(n, k)
  if ("dP" %in% which) args$dP <- good_dP(n, k, single)
  if (!single && !any(c("dA", "db", "dc", "dP") %in% which)) single <- TRUE
  if (!single && length(intersect(which, c("db", "dc"))) == 0L) {
    args$db <- direction(m, k)
    if (is.null(dim(args$db))) args$db <- matrix(args$db, ncol = 1L)
  }
  # a matrix with one column is k = 1 directions, not a single one
  if (!single && k == 1L) for (d in c("db", "dc")) if (!is.null(args[[d]]) && is.null(dim(args[[d]]))) args[[d]] <- matrix(args[[d]], ncol = 1L)
  args <- c(args, good_settings())
  bad <- c(list(dA = bad_dA(m, n, k), db = bad_direction(m, k), dc = bad_direction(n, k),
                dP = bad_dP(n, k)), bad_settings)
  case <- sol_case(ps, args, bad[sample(names(bad), 4L)])
  attr(case$args, "k") <- k
  attr(case$args, "single") <- single
  case
}

adjoint_case <- function() {
  ps <- pick_solution()
  sol <- ps$sol
  m <- length(sol$y); n <- length(sol$x)
  k <- if (coin(0.7)) 1L else rint(1L, 3L)
  single <- k == 1L && coin(0.8)
  args <- list(sol = sol)
  which <- sample(c("dx", "dy", "ds"), rint(0L, 3L))
  if (!single && length(which) == 0L) which <- "dx"
  for (d in which) {
    len <- if (d == "dx") n else m
    args[[d]] <- if (single) stats::rnorm(len) else matrix(stats::rnorm(len * k), len, k)
  }
  if (coin(0.4)) args$dA_form <- pick(c("pattern", "dense", "factors"))
  args <- c(args, good_settings())
  bad <- c(list(dx = bad_direction(n, k), dy = bad_direction(m, k), ds = bad_direction(m, k),
                dA_form = bad_choice(c("pattern", "dense", "factors"))), bad_settings)
  case <- sol_case(ps, args, bad[sample(names(bad), 4L)])
  attr(case$args, "k") <- k
  attr(case$args, "single") <- single
  case
}

jacobian_case <- function() {
  ps <- pick_solution()
  args <- list(sol = ps$sol)
  if (coin(0.7)) args$of <- pick(c("x", "y", "s"))
  if (coin(0.7)) args$wrt <- pick(c("b", "c"))
  s <- good_settings()
  args <- c(args, s)
  bad <- list(of = bad_choice(c("x", "y", "s")), wrt = bad_choice(c("b", "c")),
              method = bad_settings$method, iter_lim = bad_settings$iter_lim,
              `...` = function() pick(list(list("misspelt setting", list(iter_limit = 10L)),
                                           list("setting of another function", list(dA_form = "dense")),
                                           list("direction given", list(db = 1)))))
  splice_dots(sol_case(ps, args, bad))
}

# A case whose argument "..." holds a list of extra arguments: spliced into
# the call, each named one counting as broken.
splice_dots <- function(case) {
  if (!"..." %in% names(case$args)) return(case)
  o <- case$args[["..."]]
  case$args[["..."]] <- NULL
  case$args <- c(case$args, o)
  nms <- names(o)
  case$broken <- c(case$broken, if (!is.null(nms)) nms[nzchar(nms)])
  case
}

# A derivative or gradient result (of a pooled solution), maybe edited.
derivative_result <- function() {
  sols <- api_solutions()
  nm <- pick(names(sols))
  sol <- sols[[nm]]
  method <- pick(c("dense", "sparse", "lsqr"))
  res <- pool_get(paste("result", nm, method), function() suppressWarnings(list(
    forward = derivative(sol, db = rep(1, length(sol$y)), method = method),
    forward2 = derivative(sol, db = matrix(1, length(sol$y), 2), method = method),
    adjoint = adjoint_derivative(sol, dx = rep(1, length(sol$x)), method = method),
    adjoint2 = adjoint_derivative(sol, dx = matrix(1, length(sol$x), 2), method = method))))
  kind <- pick(names(res))
  r <- res[[kind]]
  forged <- coin(0.35)
  desc <- paste(nm, method, kind)
  if (forged) {
    el <- pick(c(names(r), "info$residual", "info$method", "info$condition", "info$lsqr"))
    v <- pick(list(NULL, "a", NA, 1:3, list(), sum, numeric(0), any_value()))
    if (startsWith(el, "info$")) {
      f <- sub("info\\$", "", el)
      if (is.list(r$info)) r$info[f] <- list(v)
    } else {
      r[el] <- list(v)
    }
    desc <- paste0(desc, ", ", el, " replaced")
  }
  list(desc = desc, value = r, forged = forged)
}

# A summary, an LSQR result or a cone description, maybe with a field (or a
# block's entry) replaced by any value, or the whole object by another kind.
edited_result <- function() {
  sols <- api_solutions()
  nm <- pick(names(sols))
  kind <- pick(c("summary", "lsqr", "cones"))
  r <- pool_get(paste("edited", nm, kind), function() suppressWarnings(switch(kind,
    summary = summary(sols[[nm]]),
    lsqr = lsqr_sparse(sols[[nm]]$A, rep(1, length(sols[[nm]]$y)), iter_lim = 20L),
    cones = sols[[nm]]$cones)))
  desc <- paste(nm, kind)
  if (coin(0.1)) {
    return(list(desc = paste(desc, "replaced whole"),
                value = structure(pick(list(1, "a", new.env(), list(), sum)), class = class(r))))
  }
  if (coin(0.7) && length(r)) {
    el <- pick(if (is.null(names(r))) seq_along(r) else names(r))
    v <- pick(list(NULL, "a", NA, 1:3, list(), sum, numeric(0), new.env(), any_value(),
                   if (kind == "cones") list(name = "q", size = -1)))
    if (kind == "cones" && coin(0.5)) {
      r[[el]]$size <- v
      desc <- paste0(desc, ", size of block ", el, " replaced")
    } else {
      r[el] <- list(v)
      desc <- paste0(desc, ", ", el, " replaced")
    }
  }
  if (coin(0.2)) attr(r, "note") <- "an attribute of the user's"
  list(desc = desc, value = r)
}

# ---------------------------------------------------------------------------
# Calls that used to fail, kept as cases

fixture_sol <- function() {
  lp <- lp_data()
  cone_solution(lp$A, lp$b, lp$c, cones(l = 4), x = lp$x, y = lp$y, s = lp$s)
}
fixture_calls <- list(
  `ecos, zero A, unbounded` = function() solve_cone_program(matrix(0, 5, 1), c(0, 1, -1, 1, 1), 2,
                                                        cones(z = 1, l = 4), solver = "ecos"),
  `ecos, zero A, two rows` = function() solve_cone_program(matrix(0, 2, 1), c(1, 1), 1,
                                                        cones(z = 1, l = 1), solver = "ecos"),
  `q projection at 1e155` = function() project_cone(1e155 * c(-1, 2, 1), cones(q = 3)),
  `ep projection at 1e200` = function() project_cone(1e200 * c(1.3, -0.7, 0.4), cones(ep = 1)),
  `iter_lim Inf` = function() derivative(fixture_sol(), iter_lim = Inf, method = "lsqr"),
  `iter_lim 1e10` = function() derivative(fixture_sol(), iter_lim = 1e10, method = "lsqr"),
  `iter_lim 2^31` = function() derivative(fixture_sol(), iter_lim = 2^31, method = "lsqr"),
  `tol of length 2` = function() in_cone(c(1, 2, 3), cones(l = 3), tol = c(1, 2)),
  `print, x lengthened` = function() { s <- fixture_sol(); s$x <- c(s$x, 1); print(s) },
  `print, b shortened` = function() { s <- fixture_sol(); s$b <- s$b[-1]; print(s) },
  `summary, x lengthened` = function() { s <- fixture_sol(); s$x <- c(s$x, 1); print(summary(s)) },
  `summary, b shortened` = function() { s <- fixture_sol(); s$b <- s$b[-1]; print(summary(s)) },
  `clarabel max_iter "a"` = function() {
    lp <- lp_data()
    solve_cone_program(lp$A, lp$b, lp$c, cones(l = 4), solver = "clarabel", max_iter = "a")
  },
  `print of cones with an attribute` = function() {
    K <- cones(l = 2); attr(K, "note") <- "mine"; identical(print(K), K)
  },
  `print of an LSQR result, istop 1:2` = function() {
    fit <- lsqr_sparse(Matrix::Diagonal(3, c(1, 2, 4)), c(1, 1, 1)); fit$istop <- 1:2
    identical(print(fit), fit)
  },
  `print of a summary, timing "slow"` = function() {
    s <- summary(fixture_sol()); s$timing <- "slow"; identical(print(s), s)
  },
  `A not S4, class dgCMatrix` = function() {
    lp <- lp_data()
    A0 <- asS4(methods::as(methods::as(lp$A, "CsparseMatrix"), "generalMatrix"), FALSE, complete = FALSE)
    solve_cone_program(A0, lp$b, lp$c, cones(l = 4))
  },
  `sol$A not S4` = function() {
    s <- fixture_sol(); s$A <- asS4(s$A, FALSE, complete = FALSE); derivative(s, db = c(1, 0, 0, 0))
  })
fixture_broken <- list(character(0), character(0), character(0), character(0), "iter_lim",
                       "iter_lim", "iter_lim", "tol", "sol", "sol", "sol", "sol", "max_iter",
                       character(0), character(0), character(0), "A", "sol")
fixture_checks <- list(
  function(v) inherits(v, "korvan_solution") && v$status == "unbounded",
  function(v) inherits(v, "korvan_solution") && v$status %in% c("unbounded", "infeasible", "optimal"),
  function(v) all(is.finite(v)) && length(v) == 3L,
  function(v) all(is.finite(v)) && length(v) == 3L,
  function(v) FALSE, function(v) FALSE, function(v) FALSE, function(v) FALSE,
  function(v) inherits(v, "korvan_solution"), function(v) inherits(v, "korvan_solution"),
  function(v) FALSE, function(v) FALSE, function(v) FALSE,
  isTRUE, isTRUE, isTRUE, function(v) FALSE, function(v) FALSE)

known_fixture <- function(case) {
  f <- fixture_calls[[case]]
  if (grepl("ecos|clarabel", names(fixture_calls)[case]) &&
      !all(c("ecos", "clarabel") %in% available_solvers())) {
    return("skipped")
  }
  f()
}
