# The three roads of a derivative (R/roads.R): "sparse" (J factored once per
# solution), "lsqr" (matrix-free LSQR per direction) and "dense" (the bordered
# dense M, QR-factored once per solution).
#
#   Rscript bench/roads.R [rounds]
#   Rscript bench/roads.R peak MODE FILE.rds     (one process of the memory table)
#
# KORVAN_LIB (environment) names the library holding the installed korvan.
# Tables:
# 1. The lasso family, nnz(A) from 1e3 to 2e6 (solutions to rounding level in
#    closed form, see lasso_solution()): per road the time of the first
#    derivative on a solution (everything cached per solution built: Q, D, the
#    factor, the checks) and of a later one on the same solution, medians over
#    `rounds`, and the error of dx against the closed form. The dense road runs
#    up to N = DENSE_MAX_N (default 2500; its QR is O(N³) on R's reference BLAS).
# 2. The full Jacobian of x with respect to b at 1e5 nonzeros against 20 LSQR
#    derivatives on the same (cached) solution.
# 3. The logistic family (2N exponential cones, solved by ECOS and refined):
#    the same times; no closed form, so the difference from the sparse road.
# 4. Tiny programs (N = 9 … 500): dense against sparse, the first and a later
#    derivative, for the choice of getOption("korvan.dense_max").
# 5. What one first derivative spends at the largest lasso (Rprof: time and
#    R allocations by function), sparse and LSQR.
# 6. Peak memory (/usr/bin/time -v, one child Rscript per size and road)
#    against the bytes of A and of Q. PEAK=0 skips it.
# ONLY=<regex> runs only the tables whose name (lasso, jacobian, logistic,
# tiny, profile, peak) matches.
source(file.path(Sys.getenv("BENCH_DIR", "bench"), "common.R"))
source(file.path(bench_dir, "programs.R"))
args <- commandArgs(TRUE)

bytes_sparse <- function(S) 12 * length(S@x) + 4 * (ncol(S) + 1)

warned_txt <- function(d) {
  w <- attr(d, "warned")
  if (length(w)) paste0(" (", paste(sub("korvan_", "", w), collapse = ", "), ")") else ""
}

# ---- child process of the peak-memory table ---------------------------------
if (length(args) && args[1] == "peak") {
  mode <- args[2]
  dat <- readRDS(args[3])
  sol <- dat$sol
  if (mode != "load") {
    d <- quietly(derivative(sol, db = dat$db, dc = dat$dc, method = mode))
  }
  quit(save = "no")
}

rounds <- if (length(args)) as.integer(args[1]) else 3L
dense_max_n <- as.numeric(Sys.getenv("DENSE_MAX_N", "2500"))
only <- Sys.getenv("ONLY", "")
want <- function(name) !nzchar(only) || grepl(only, name)
machine_line()

# The first and the later derivatives of every road on one solution, over
# `rounds` rounds (roads in rotated order). `dir1`, `dir2`: lists of derivative()
# arguments. Returns per road the times, the first derivative and its factor size.
time_roads <- function(sol, roads, dir1, dir2, rounds) {
  out <- lapply(stats::setNames(roads, roads), function(r) list(first = numeric(),
                                                                later = numeric()))
  for (k in seq_len(rounds)) {
    for (road in roads[(seq_along(roads) + k - 2L) %% length(roads) + 1L]) {
      s <- fresh(sol)
      a <- timed_value(function() quietly(do.call(derivative, c(list(s, method = road), dir1))))
      b <- timed_value(function() quietly(do.call(derivative, c(list(s, method = road), dir2))))
      out[[road]]$first <- c(out[[road]]$first, a$t)
      out[[road]]$later <- c(out[[road]]$later, b$t)
      out[[road]]$d <- a$v
      if (road == "sparse") {
        out[[road]]$nnz_factor <- korvan:::solution_entry(s)$kkt$lu$nnz_factor
      }
    }
  }
  out
}

# ---- 1. lasso family ---------------------------------------------------------
lasso_sizes <- list(c(50, 20), c(200, 50), c(2000, 50), c(6000, 50), c(20000, 50),
                    c(40000, 50))
lasso_sols <- list()
if (want("lasso") || want("jacobian") || want("peak") || want("profile")) {
  for (sz in lasso_sizes) {
    L <- lasso_program(sz[1], sz[2])
    lasso_sols[[length(lasso_sols) + 1L]] <- list(L = L, sol = lasso_solution(L))
  }
}
if (want("lasso")) {
  rows <- list(); cmp <- list()
  for (ls in lasso_sols) {
    L <- ls$L; sol <- ls$sol
    N <- sum(dim(L$A)) + 1L
    set.seed(3)
    dg1 <- rnorm(L$nobs); dg2 <- rnorm(L$nobs)
    d1 <- lasso_direction(L, dg1, 1); d2 <- lasso_direction(L, dg2, -1)
    roads <- c("sparse", "lsqr", if (N <= dense_max_n) "dense")
    tr <- time_roads(sol, roads, d1, d2, if (N > 30000) max(2L, rounds - 1L) else rounds)
    cf <- lasso_closed_form(L, sol$x[seq_len(L$p)], dg1, 1)
    for (road in roads) {
      d <- tr[[road]]$d
      rows[[length(rows) + 1L]] <- data.frame(
        "nnz(A)" = format(length(L$A@x), big.mark = ","), N = N, road = road,
        "nnz(L + U)" = if (road == "sparse") format(tr$sparse$nnz_factor, big.mark = ",") else "",
        first = fmt_time(median(tr[[road]]$first)), later = fmt_time(median(tr[[road]]$later)),
        "later / first" = sprintf("%.1f %%", 100 * median(tr[[road]]$later / tr[[road]]$first)),
        "dx error" = sprintf("%.1e", rel_err(d$dx[seq_len(L$p)], cf)),
        "residual" = sprintf("%.1e", max(d$info$residual)),
        "LSQR iterations" = if (road == "lsqr") d$info$lsqr[[1]]$itn else "",
        warnings = sub("^ \\((.*)\\)$", "\\1", warned_txt(d)), check.names = FALSE)
    }
    cmp[[length(cmp) + 1L]] <- data.frame(
      "nnz(A)" = format(length(L$A@x), big.mark = ","), N = N,
      "sparse first / LSQR later" = spread_txt(tr$sparse$first / tr$lsqr$later),
      "sparse first / LSQR first" = spread_txt(tr$sparse$first / tr$lsqr$first),
      "sparse later / sparse first" = spread_txt(tr$sparse$later / tr$sparse$first),
      "dense first / sparse first" = if ("dense" %in% roads)
        spread_txt(tr$dense$first / tr$sparse$first) else "", check.names = FALSE)
  }
  cat("### Lasso family: time per derivative by road\n\n")
  cat(sprintf("Medians of %d rounds (2 at N > 30000). 'first': on a solution with an empty",
              rounds),
      "cache (builds Q, D, the factor, the checks); 'later': a new direction on the same",
      "solution. dx error against the closed form on the lasso's x, direction (dg, dλ = 1);",
      "residual: ||M dz + g|| / ||g||. The LSQR road's first call includes its one extra",
      "solve per solution that checks for a second null direction.\n\n")
  md_table(do.call(rbind, rows))
  cat("Ratios within a round, median [min, max]; 'LSQR later' is one LSQR derivative",
      "(one LSQR solve).\n\n")
  md_table(do.call(rbind, cmp))
}

# ---- 2. Jacobian at 1e5 nonzeros ----------------------------------------------
if (want("jacobian")) {
  ls <- lasso_sols[[3]]
  L <- ls$L; sol <- ls$sol
  rows <- list()
  Jg <- lasso_jacobian_g(L, sol$x[seq_len(L$p)])
  tail_rows <- 2L * L$p + 2L + seq_len(L$nobs)
  set.seed(5)
  DB <- matrix(0, nrow(L$A), 20); DB[tail_rows, ] <- rnorm(20 * L$nobs)
  s_lsqr <- fresh(sol)
  invisible(quietly(derivative(s_lsqr, db = DB[, 1], method = "lsqr")))   # per-solution work
  t_jac <- t_lsqr <- numeric()
  for (k in seq_len(rounds)) {
    a <- timed_value(function() quietly(jacobian(fresh(sol), of = "x", wrt = "b",
                                                 method = "sparse")))
    b <- timed_value(function() quietly(derivative(s_lsqr, db = DB, method = "lsqr")))
    t_jac <- c(t_jac, a$t); t_lsqr <- c(t_lsqr, b$t)
  }
  Jx <- a$v
  err_jac <- rel_err(-2 * Jx[seq_len(L$p), tail_rows], Jg)
  err_lsqr <- rel_err(b$v$dx[seq_len(L$p), ], -0.5 * Jg %*% DB[tail_rows, ])   # db = -2 dg
  cat("### Full Jacobian against 20 LSQR derivatives (lasso, nnz(A) = ",
      format(length(L$A@x), big.mark = ","), ", N = ", sum(dim(L$A)) + 1, ")\n\n", sep = "")
  md_table(data.frame(
    what = c(sprintf("jacobian(of = \"x\", wrt = \"b\"), sparse, first call (%d × %d: %d reverse solves)",
                     ncol(L$A), nrow(L$A), ncol(L$A)),
             "derivative(db = 20 columns, method = \"lsqr\"), solution cached"),
    time = fmt_time(c(median(t_jac), median(t_lsqr))),
    "error against the closed form" = sprintf("%.1e", c(err_jac, err_lsqr)),
    check.names = FALSE))
  cat(sprintf("Jacobian / 20 LSQR derivatives: %s (median [min, max] over %d rounds).\n\n",
              spread_txt(t_jac / t_lsqr), rounds))
}

# ---- 3. logistic family --------------------------------------------------------
if (want("logistic")) {
  rows <- list()
  for (nobs in c(200, 1500, 5000)) {
    P <- logistic_program(nobs, 20)
    sol <- quietly(solve_cone_program(P$A, P$b, P$c, P$cones, solver = "ecos"))
    N <- sum(dim(P$A)) + 1L
    set.seed(4)
    d1 <- list(db = rnorm(nrow(P$A)), dc = rnorm(ncol(P$A)))
    d2 <- list(db = rnorm(nrow(P$A)), dc = rnorm(ncol(P$A)))
    roads <- c("sparse", "lsqr", if (N <= dense_max_n) "dense")
    tr <- time_roads(sol, roads, d1, d2, if (N > 30000) max(2L, rounds - 1L) else rounds)
    for (road in roads) {
      d <- tr[[road]]$d
      rows[[length(rows) + 1L]] <- data.frame(
        "exp. cones" = 2 * nobs, "nnz(A)" = format(length(P$A@x), big.mark = ","), N = N,
        "KKT residual" = sprintf("%.0e", sol$quality$max), road = road,
        "nnz(L + U)" = if (road == "sparse") format(tr$sparse$nnz_factor, big.mark = ",") else "",
        first = fmt_time(median(tr[[road]]$first)), later = fmt_time(median(tr[[road]]$later)),
        "sparse first / this later" = spread_txt(tr$sparse$first / tr[[road]]$later),
        "dx: difference from sparse" = sprintf("%.1e", rel_err(d$dx, tr$sparse$d$dx)),
        residual = sprintf("%.1e", max(d$info$residual)),
        "LSQR iterations" = if (road == "lsqr") d$info$lsqr[[1]]$itn else "",
        warnings = sub("^ \\((.*)\\)$", "\\1", warned_txt(d)), check.names = FALSE)
    }
  }
  cat("### Logistic family (p = 20 features; ECOS, refined)\n\n")
  cat(sprintf("Medians of %d rounds (2 at N > 30000); random direction (db, dc).\n\n", rounds))
  md_table(do.call(rbind, rows))
}

# ---- 4. tiny programs: dense against sparse --------------------------------------
if (want("tiny")) {
  rows <- list()
  reps <- 11L
  tiny <- list()
  for (N in c(9, 20, 40, 60, 100, 150, 200, 250, 300, 400, 500)) {
    p <- max(1L, round(N / 25)); nobs <- N - 4L * p - 4L
    tiny[[length(tiny) + 1L]] <- list(kind = "lasso", p = p,
                                     L = lasso_program(nobs, p, lambda = 0.05 * sqrt(nobs)))
  }
  for (nobs in c(2, 5, 10, 15, 20, 30, 50)) {
    tiny[[length(tiny) + 1L]] <- list(kind = "logistic", L = logistic_program(nobs, 2))
  }
  for (tc in tiny) {
    L <- tc$L
    sol <- if (tc$kind == "lasso") lasso_solution(L)
           else quietly(solve_cone_program(L$A, L$b, L$c, L$cones, solver = "ecos"))
    N <- sum(dim(L$A)) + 1L
    set.seed(6)
    d1 <- list(db = rnorm(nrow(L$A)), dc = rnorm(ncol(L$A)))
    d2 <- list(db = rnorm(nrow(L$A)), dc = rnorm(ncol(L$A)))
    tr <- time_roads(sol, c("dense", "sparse"), d1, d2, reps)
    rows[[length(rows) + 1L]] <- data.frame(
      program = tc$kind, N = N,
      "dense first" = fmt_time(median(tr$dense$first)),
      "sparse first" = fmt_time(median(tr$sparse$first)),
      "dense / sparse, first" = spread_txt(tr$dense$first / tr$sparse$first),
      "dense later" = fmt_time(median(tr$dense$later)),
      "sparse later" = fmt_time(median(tr$sparse$later)),
      "dense / sparse, later" = spread_txt(tr$dense$later / tr$sparse$later),
      "dx: dense vs sparse" = sprintf("%.0e", rel_err(tr$dense$d$dx, tr$sparse$d$dx)),
      check.names = FALSE)
  }
  cat(sprintf(paste0("### Tiny programs: dense against sparse (medians of %d rounds; ratios ",
                     "within a round)\n\n"), reps))
  md_table(do.call(rbind, rows))
}

# ---- 4b. what a first derivative spends, at the largest lasso --------------------
if (want("profile")) {
  ls <- lasso_sols[[length(lasso_sols)]]
  L <- ls$L
  set.seed(3)
  d1 <- lasso_direction(L, rnorm(L$nobs), 1)
  keep <- c("derivative", "system_of", "solution_kkt", "kkt_S",
            "cpp_kkt_new", "kkt_sparse_factor", "cpp_kkt_rcond", "kkt_solve",
            "point_error", "point_correction",
            "complementarity_check", "solution_quality_entry", "lsqr_road", "lsqr_solve",
            "cpp_lsqr_operator", "lsqr_nonunique_check", "cone_dproj", "kernel_dpieces")
  rows <- list()
  for (road in c("sparse", "lsqr")) {
    f <- tempfile()
    s <- fresh(ls$sol)
    Rprof(f, interval = 0.005, memory.profiling = TRUE)
    invisible(quietly(derivative(s, db = d1$db, dc = d1$dc, method = road)))
    Rprof(NULL)
    pr <- summaryRprof(f, memory = "both")$by.total
    unlink(f)
    pr <- pr[rownames(pr) %in% paste0("\"", keep, "\""), ]
    rows[[road]] <- data.frame(road = road, "function" = gsub("\"", "", rownames(pr)),
                               seconds = sprintf("%.2f", pr$total.time),
                               "% of time" = sprintf("%.0f", pr$total.pct),
                               "MB allocated" = sprintf("%.0f", pr$mem.total),
                               check.names = FALSE)
  }
  cat(sprintf(paste0("### What one first derivative spends (Rprof, lasso nnz(A) = %s, ",
                     "N = %d; total time and R allocations of each function)\n\n"),
              format(length(L$A@x), big.mark = ","), sum(dim(L$A)) + 1L))
  md_table(do.call(rbind, rows))
}

# ---- 6. peak memory ----------------------------------------------------------------
if (want("peak") && Sys.getenv("PEAK", "1") != "0" && file.exists("/usr/bin/time")) {
  tmp <- tempfile("roads-peak"); dir.create(tmp)
  script <- file.path(bench_dir, "roads.R")
  peak_mb <- function(mode, file) {
    out <- system2("/usr/bin/time", c("-v", "Rscript", shQuote(script), "peak", mode,
                                      shQuote(file)), stdout = FALSE, stderr = TRUE,
                   env = c(paste0("BENCH_DIR=", bench_dir),
                           paste0("KORVAN_LIB=", Sys.getenv("KORVAN_LIB"))))
    kb <- as.numeric(sub(".*: ", "", grep("Maximum resident set size", out, value = TRUE)))
    kb * 1024 / 1e6
  }
  rows <- list()
  for (ls in lasso_sols[3:6]) {
    L <- ls$L; sol <- ls$sol
    N <- sum(dim(L$A)) + 1L
    file <- file.path(tmp, "sol.rds")
    set.seed(3)
    saveRDS(c(list(sol = sol), lasso_direction(L, rnorm(L$nobs), 1)), file, compress = FALSE)
    Q <- embedding_matrix(sol$A, sol$b, sol$c)
    base <- peak_mb("load", file)
    for (road in c("sparse", "lsqr", if (N <= dense_max_n) "dense")) {
      pk <- peak_mb(road, file)
      rows[[length(rows) + 1L]] <- data.frame(
        "nnz(A)" = format(length(L$A@x), big.mark = ","), N = N, road = road,
        "bytes of A" = sprintf("%.1f MB", bytes_sparse(sol$A) / 1e6),
        "bytes of Q" = sprintf("%.1f MB", bytes_sparse(Q) / 1e6),
        "peak: load only" = sprintf("%.0f MB", base), "peak: derivative" = sprintf("%.0f MB", pk),
        "(peak − load) / bytes of A" = sprintf("%.1f", (pk - base) * 1e6 / bytes_sparse(sol$A)),
        check.names = FALSE)
    }
  }
  unlink(tmp, recursive = TRUE)
  cat("### Peak memory of one first derivative (lasso; one child Rscript each)\n\n")
  cat("'load only': the same process stopped after loading the solution.\n\n")
  md_table(do.call(rbind, rows))
}
