# One process for the peak-memory table (run by bench/run_peak.sh under
# /usr/bin/time -v): loads Q from an uncompressed .rds file, then by mode
#   load   nothing more (R with Q: the floor of the process)
#   M      lsqr_M on Q with the mixed cone list, 5 iterations
#   S      lsqr_sparse on Q, 5 iterations
#   make   writes the .rds file (N = nnz / 10)
#
#   Rscript bench/peak.R make|load|M|S nnz file.rds
source(file.path(Sys.getenv("BENCH_DIR", "bench"), "common.R"))
args <- commandArgs(TRUE)
mode <- args[1]; nnz <- as.numeric(args[2]); file <- args[3]
N <- nnz / 10
if (mode == "make") {
  Q <- random_sparse(N, 10, seed = 42)
  saveRDS(Q, file, compress = FALSE)
  quit(save = "no")
}
Q <- readRDS(file)
p <- random_point(N, seed = 43)
b <- rnorm(N)
res <- switch(mode,
  load = NULL,
  M = lsqr_M(Q, p$cones, p$u, p$v, p$w, b, atol = 0, btol = 0, conlim = 0, iter_lim = 5L),
  S = lsqr_sparse(Q, b, atol = 0, btol = 0, conlim = 0, iter_lim = 5L))
cat(sprintf("mode=%s N=%d nnz=%d bytes_Q=%.0f\n", mode, N, length(Q@x),
            4 * (N + 1) + 12 * length(Q@x)))
