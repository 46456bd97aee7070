# Shared set-up of the R benchmark scripts: the private library, fixed-seed
# problems with the same shape as the C++ ones, the C++ helpers compiled with
# Rcpp::sourceCpp, and markdown output.
#
# KORVAN_LIB (environment) names the library holding the installed korvan.
lib <- Sys.getenv("KORVAN_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(Matrix)
  library(korvan)
})
bench_dir <- Sys.getenv("BENCH_DIR", "")
if (!nzchar(bench_dir)) {
  bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
}
bench_dir <- normalizePath(bench_dir)

# C++ helpers: the LSQR floor, plain copies, and the conversion steps of the
# sparse-matrix argument taken one at a time.
load_helpers <- function() {
  old <- Sys.getenv("PKG_CPPFLAGS")
  src <- normalizePath(file.path(bench_dir, "..", "src"))
  Sys.setenv(PKG_CPPFLAGS = paste0("-I", src, " -I", bench_dir, " -DEIGEN_NO_DEBUG -w"))
  on.exit(Sys.setenv(PKG_CPPFLAGS = old))
  Rcpp::sourceCpp(file.path(bench_dir, "helpers_r.cpp"), env = globalenv(),
                  cacheDir = Sys.getenv("KORVAN_BENCH_CACHE", "/tmp/korvan-bench-cache"))
}

# n x n dgCMatrix with (about) per_col stored entries per column.
random_sparse <- function(n, per_col = 10, seed = 1) {
  set.seed(seed)
  k <- min(per_col, n)
  Matrix::sparseMatrix(i = sample.int(n, n * k, replace = TRUE), j = rep(seq_len(n), each = k),
                       x = rnorm(n * k) / sqrt(k), dims = c(n, n))
}

# The mixed cone list of the C++ benchmarks: of n_v entries, 10% zero cone,
# 10% second-order cones of dimension 20, 5% PSD cones of order 5, 2.5% each
# primal and dual exponential cones, the rest nonnegative.
cone_mix <- function(n_v) {
  z <- n_v %/% 10; q <- n_v %/% 10 %/% 20; s <- n_v %/% 20 %/% 15
  ep <- n_v %/% 40 %/% 3; ed <- ep
  l <- n_v - z - 20 * q - 15 * s - 3 * ep - 3 * ed
  list(list(name = "z", size = z), list(name = "l", size = l),
       list(name = "q", size = rep(20L, q)), list(name = "s", size = rep(5L, s)),
       list(name = "ep", size = ep), list(name = "ed", size = ed))
}

random_point <- function(N, seed = 2) {
  set.seed(seed)
  n_u <- N %/% 4; n_v <- N - n_u - 1
  list(u = rnorm(n_u), v = rnorm(n_v), w = 1, cones = cone_mix(n_v))
}

# Seconds for one call of f (a function of no arguments), on a monotonic clock.
timed <- function(f) {
  t0 <- bench::hires_time()
  f()
  as.numeric(bench::hires_time() - t0)
}

# Finer clock for short calls: bench::mark's median over many iterations.
short_time <- function(expr_fn, min_time = 0.2) {
  as.numeric(bench::mark(expr_fn(), min_time = min_time, check = FALSE,
                         filter_gc = FALSE)$median)
}

fmt_time <- function(s) {
  ifelse(s < 1e-6, sprintf("%.1f ns", s * 1e9),
  ifelse(s < 1e-3, sprintf("%.2f µs", s * 1e6),
  ifelse(s < 1, sprintf("%.2f ms", s * 1e3), sprintf("%.2f s", s))))
}

spread_txt <- function(r) sprintf("%.2f [%.2f, %.2f]", median(r), min(r), max(r))

md_table <- function(df) {
  cat("|", paste(names(df), collapse = " | "), "|\n")
  cat("|", paste(rep("---", ncol(df)), collapse = " | "), "|\n")
  for (i in seq_len(nrow(df))) cat("|", paste(unlist(df[i, ]), collapse = " | "), "|\n")
  cat("\n")
}

machine_line <- function() {
  cpu <- tryCatch(sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
                  error = function(e) "?")
  cat(sprintf("R %s, korvan %s, Matrix %s; %s, %d cores; BLAS %s\n\n",
              getRversion(), packageVersion("korvan"), packageVersion("Matrix"), cpu,
              parallel::detectCores(), sessionInfo()$BLAS))
}

# A copy of a solution with an empty derivative cache (no factor borrowed from
# refinement either): its next derivative is a first one.
fresh <- function(sol) {
  sol$cache <- korvan:::new_cache_token()
  sol
}

# The value of f() and its wall time, after a garbage collection.
timed_value <- function(f) {
  gc(FALSE)
  t0 <- bench::hires_time()
  v <- f()
  list(t = as.numeric(bench::hires_time() - t0), v = v)
}

# The embedding matrix of the residual map's derivative M = (Q_P − I) dpi + I
# (derivative.md, derivative-qp.md) as a dgCMatrix, for the benchmarks of the
# kernels' M (korvan's own roads solve J and do not form it):
#   Q_P = [[P, A', c], [-A, 0, b], [-(c + 2Px)', -b', x'Px]]  (Q when P is NULL).
embedding_matrix <- function(A, b, c, P = NULL, x = NULL) {
  A <- methods::as(methods::as(A, "CsparseMatrix"), "generalMatrix")
  m <- nrow(A); n <- ncol(A); N <- n + m + 1L
  ai <- A@i + 1L
  aj <- rep.int(seq_len(n), diff(A@p))
  bi <- which(b != 0); ci <- which(c != 0)
  i <- c(aj, n + ai, ci, rep(N, length(ci)), n + bi, rep(N, length(bi)))
  j <- c(n + ai, aj, rep(N, length(ci)), ci, rep(N, length(bi)), n + bi)
  v <- c(A@x, -A@x, c[ci], -c[ci], b[bi], -b[bi])
  if (!is.null(P)) {
    G <- methods::as(methods::as(P, "CsparseMatrix"), "generalMatrix")
    Px <- as.numeric(P %*% x)
    i <- c(i, G@i + 1L, rep(N, n), N)
    j <- c(j, rep.int(seq_len(n), diff(G@p)), seq_len(n), N)
    v <- c(v, G@x, -2 * Px, sum(x * Px))
  }
  Matrix::sparseMatrix(i = i, j = j, x = v, dims = c(N, N))
}

# Matrix's sparse LU (CSparse), for the benchmarks that compare it with
# korvan's own.
# Factors S unless it holds more than `max_factor_nnz` nonzeros or its factor
# would. Returns a list of class korvan_sparse_lu with `status` ("ok",
# "singular" or "too_large"), `n`, `nnz` (of S), `nnz_factor` (of L and U),
# `estimate` (the number of nonzeros that made it too large), and the factor.
# `eq` is the equilibrated matrix: list(S, r, c, norm1) with
# S = diag(r) J diag(c) (cpp_kkt_matrix_of()).
sparse_lu_factor <- function(eq, max_factor_nnz = Inf) {
  S <- eq$S
  out <- structure(list(status = "ok", n = nrow(S), nnz = length(S@x),
                        nnz_factor = NA_real_, estimate = NA_real_),
                   class = "korvan_sparse_lu")
  if (out$nnz > max_factor_nnz) {
    out$status <- "too_large"
    out$estimate <- out$nnz
    return(out)
  }
  F <- tryCatch(Matrix::lu(S, errSing = TRUE), error = function(e) e)
  if (inherits(F, "error")) {
    # CSparse fails on an exactly singular matrix (a zero pivot) and when it
    # runs out of memory
    out$status <- if (grepl("singular", conditionMessage(F))) "singular" else "too_large"
    return(out)
  }
  out$nnz_factor <- length(F@L@x) + length(F@U@x)
  if (out$nnz_factor > max_factor_nnz) {
    out$status <- "too_large"
    out$estimate <- out$nnz_factor
    return(out)
  }
  # the permutations zero-based, as Matrix gives them
  out$L <- F@L
  out$U <- F@U
  out$p <- F@p
  out$q <- F@q
  out$norm1 <- eq$norm1
  out$r <- eq$r
  out$c <- eq$c
  out
}
