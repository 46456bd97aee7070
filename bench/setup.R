# Set-up cost of one lsqr_M call from R against one plain copy of Q, and the
# conversion of the sparse-matrix argument taken apart step by step.
#
#   Rscript bench/setup.R [rounds] [N ...]     (default 9 rounds, N = 1e3 … 1e6)
#
# The routine calls run with rhs = 0 and iter_lim = 0: LSQR stops in its
# set-up, so the time is the call's conversion, checks, copy of Q, building M
# (lsqr_M) and returning the result list.
source(file.path(Sys.getenv("BENCH_DIR", "bench"), "common.R"))
load_helpers()
args <- commandArgs(TRUE)
rounds <- if (length(args) >= 1) as.integer(args[1]) else 9L
Ns <- if (length(args) >= 2) as.numeric(args[-1]) else c(1e3, 1e4, 1e5, 1e6)

rows <- list()
for (N in Ns) {
  Q <- random_sparse(N, 10, seed = N)
  p <- random_point(N, seed = N + 1)
  zero <- numeric(N)
  reps <- max(1L, as.integer(2e5 / N))  # calls per sample, for small N
  jobs <- list(
    copy = function() plain_copy_r(Q),
    view = function() view_only_r(Q),
    view_copy = function() view_copy_r(Q),
    eigen_map = function() eigen_map_copy_r(Q),
    sparse = function() korvan:::cpp_lsqr_sparse(Q, zero, 0, 0, 0, 0, 0L),
    M = function() korvan:::cpp_lsqr_M(Q, p$cones, p$u, p$v, p$w, zero, FALSE, 0, 0, 0, 0, 0L),
    M_user = function() lsqr_M(Q, p$cones, p$u, p$v, p$w, zero, iter_lim = 0L))
  t <- matrix(NA, rounds, length(jobs), dimnames = list(NULL, names(jobs)))
  for (r in seq_len(rounds)) {
    order <- (seq_along(jobs) + r - 2) %% length(jobs) + 1
    for (j in order) {
      f <- jobs[[j]]
      t[r, j] <- timed(function() for (i in seq_len(reps)) f()) / reps
    }
  }
  med <- apply(t, 2, median)
  rows[[length(rows) + 1]] <- data.frame(
    N = format(N, scientific = TRUE), `nnz(Q)` = length(Q@x), check.names = FALSE,
    `plain copy` = fmt_time(med["copy"]),
    `checks only` = fmt_time(med["view"]),
    `checks + copy` = fmt_time(med["view_copy"]),
    `Eigen Map → copy` = fmt_time(med["eigen_map"]),
    `cpp_lsqr_sparse set-up` = fmt_time(med["sparse"]),
    `cpp_lsqr_M set-up` = fmt_time(med["M"]),
    `lsqr_M() set-up` = fmt_time(med["M_user"]),
    `checks+copy / copy` = spread_txt(t[, "view_copy"] / t[, "copy"]),
    `lsqr_sparse / copy` = spread_txt(t[, "sparse"] / t[, "copy"]),
    `lsqr_M / copy` = spread_txt(t[, "M"] / t[, "copy"]))
  message("done N = ", N)
}
machine_line()
md_table(do.call(rbind, rows))
cat(sprintf(paste0("Medians of %d rounds (ratios median [min, max], within a round). 'plain copy': ",
                   "fresh matrix + three memcpy from the dgCMatrix slots; 'checks only': korvan's ",
                   "conversion of the argument (slots, class, whole-object checks); 'checks + copy': ",
                   "what the LSQR routines do before building the operator; 'Eigen Map → copy': ",
                   "RcppEigen's mapped matrix assigned to an owned one.\n"), rounds))
