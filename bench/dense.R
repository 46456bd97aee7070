# Dense road from R: M_dense and the two direct solves against R's own
# solve(crossprod(M), crossprod(M, rhs)) route (and tcrossprod for the adjoint).
#
#   Rscript bench/dense.R [rounds] [N ...]    (default 3 rounds, N = 250, 500, 1000, 2000)
source(file.path(Sys.getenv("BENCH_DIR", "bench"), "common.R"))
args <- commandArgs(TRUE)
rounds <- if (length(args) >= 1) as.integer(args[1]) else 3L
Ns <- if (length(args) >= 2) as.numeric(args[-1]) else c(250, 500, 1000, 2000)

rows <- list()
for (N in Ns) {
  set.seed(N)
  Q <- matrix(rnorm(N * N) / sqrt(N), N, N)
  p <- random_point(N, seed = N + 1)
  rhs <- rnorm(N)
  M <- M_dense(Q, p$cones, p$u, p$v, p$w)
  MT <- t(M)
  jobs <- list(
    M_dense = function() M_dense(Q, p$cones, p$u, p$v, p$w),
    solve = function() solve_derivative_dense(M, rhs, MT),
    solve_R = function() solve(crossprod(M), crossprod(M, rhs)),
    adjoint = function() solve_adjoint_derivative_dense(M, rhs, MT),
    adjoint_R = function() solve(tcrossprod(M), M %*% rhs))
  t <- matrix(NA, rounds, length(jobs), dimnames = list(NULL, names(jobs)))
  for (r in seq_len(rounds)) {
    order <- (seq_along(jobs) + r - 2) %% length(jobs) + 1
    for (j in order) t[r, j] <- timed(jobs[[j]])
  }
  med <- apply(t, 2, median)
  rows[[length(rows) + 1]] <- data.frame(
    N = N, M_dense = fmt_time(med["M_dense"]),
    `solve_derivative_dense` = fmt_time(med["solve"]), `R solve(crossprod)` = fmt_time(med["solve_R"]),
    `R / korvan` = spread_txt(t[, "solve_R"] / t[, "solve"]),
    `solve_adjoint_derivative_dense` = fmt_time(med["adjoint"]), `R solve(tcrossprod)` = fmt_time(med["adjoint_R"]),
    `R / korvan ` = spread_txt(t[, "adjoint_R"] / t[, "adjoint"]), check.names = FALSE)
  message("done N = ", N)
}
machine_line()
md_table(do.call(rbind, rows))
cat(sprintf(paste0("Medians of %d rounds; 'R / korvan' above 1 means korvan is faster (median ",
                   "[min, max] over rounds, within a round). korvan called through its R ",
                   "functions (argument checks and conversions included).\n"), rounds))
