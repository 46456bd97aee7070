# Medium programs: k directions at once against k later single directions,
# and a batch of programs over future on two workers against the same batch
# in sequence.
#
#   KORVAN_LIB=/path/to/lib Rscript bench/batch.R [nobs]
#
# The programs are bench/programs.R's l1-regularised logistic regressions
# (nobs samples, 20 features, 2 nobs exponential cones). The batch solves and
# differentiates (first reverse derivative) 8 of them, with different seeds,
# through future.apply::future_lapply() on future::multisession with 2
# workers, against lapply() in this process; wall time, median of 3 rounds.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                    value = TRUE)[1])), "common.R"))
source(file.path(bench_dir, "programs.R"))
args <- commandArgs(TRUE)
nobs <- if (length(args)) as.integer(args[1]) else 1500L

machine_line()
cpu <- function(f) {
  t0 <- proc.time(); f(); t1 <- proc.time()
  (t1[["user.self"]] + t1[["sys.self"]]) - (t0[["user.self"]] + t0[["sys.self"]])
}
wall <- function(f) { t0 <- proc.time()[["elapsed"]]; f(); proc.time()[["elapsed"]] - t0 }

# k directions at once against k later directions
rows <- list()
for (size in c(nobs %/% 3L, nobs)) {
  L <- logistic_program(size, 20)
  sol <- quietly(solve_cone_program(L$A, L$b, L$c, L$cones, solver = "clarabel"))
  m <- nrow(L$A); n <- ncol(L$A)
  set.seed(5)
  DB <- matrix(rnorm(m * 20), m)
  invisible(quietly(derivative(sol, db = DB[, 1])))
  # CPU time of this process (robust to a busy machine), rounds alternating
  # 20 later single directions and the 20 at once
  singles <- block <- numeric()
  for (r in 1:5) {
    gc(FALSE)
    singles[r] <- cpu(function() for (t in 1:3) for (j in 1:20) quietly(derivative(sol, db = DB[, j]))) / 3
    gc(FALSE)
    block[r] <- cpu(function() for (t in 1:3) quietly(derivative(sol, db = DB))) / 3
  }
  rows[[length(rows) + 1L]] <- data.frame(
    program = sprintf("logistic %d x %d", m, n), N = m + n + 1,
    later = fmt_time(median(singles) / 20), k20 = fmt_time(median(block)),
    ratio = spread_txt(block / singles))
}
cat(paste0("20 directions at once against 20 later single directions (CPU time of this ",
           "process, 5 rounds; ratio median [min, max]):\n\n"))
md_table(do.call(rbind, rows))

# a batch of 8 programs: sequential against future on 2 workers
progs <- lapply(1:8, function(seed) logistic_program(nobs, 20, seed = seed))
one <- function(L) {
  sol <- solve_cone_program(L$A, L$b, L$c, L$cones, solver = "clarabel")
  adjoint_derivative(sol, dx = rep(1, ncol(L$A)))$db
}
libs <- .libPaths()
seq_t <- par_t <- numeric()
future::plan(future::multisession, workers = 2)
# the workers load korvan once before the clock starts
invisible(future.apply::future_lapply(1:2, function(i) {
  .libPaths(libs); suppressPackageStartupMessages(library(korvan)); i
}))
for (r in 1:3) {
  seq_t[r] <- wall(function() lapply(progs, function(L) quietly(one(L))))
  par_t[r] <- wall(function() future.apply::future_lapply(progs, function(L) {
    .libPaths(libs)
    suppressWarnings(one(L))
  }, future.seed = NULL))
}
future::plan(future::sequential)
cat(sprintf(paste0("a batch of 8 logistic programs (%d samples, 20 features; solve + first ",
                   "reverse derivative each), wall time, median of 3 rounds:\n\n"), nobs))
md_table(data.frame(sequential = fmt_time(median(seq_t)), future_2_workers = fmt_time(median(par_t)),
                    ratio = sprintf("%.2f", median(par_t) / median(seq_t)),
                    ratio_range = sprintf("[%.2f, %.2f]", min(par_t / seq_t), max(par_t / seq_t))))
