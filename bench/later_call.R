# What a later derivative on a solution costs on the logistic family, the
# sparse road's parts one at a time (R/kkt.R): the first
# derivative (empty cache), a later one, a pair of triangular solves (the
# factor alone: cpp_kkt_solve() with no refinement step), one product with J,
# and kkt_solve() (the solve, the residual of J and its refinement steps).
# Medians, gc() before each call.
#
#   KORVAN_LIB=... Rscript bench/later_call.R [nobs ...]    (default 1500 5000)
source(file.path(Sys.getenv("BENCH_DIR", "bench"), "common.R"))
source(file.path(bench_dir, "programs.R"))
args <- commandArgs(TRUE)
sizes <- if (length(args)) as.integer(args) else c(1500L, 5000L)
k <- asNamespace("korvan")
med <- function(f, n) {
  f()
  median(replicate(n, {
    gc(FALSE)
    t0 <- bench::hires_time(); f(); as.numeric(bench::hires_time() - t0)
  })) * 1000
}
cat("| exp. cones | N | first (ms) | later (ms) | later / first | triangular pair (ms) | J x (ms) | kkt_solve (ms) |\n")
cat("| --- | --- | --- | --- | --- | --- | --- | --- |\n")
for (nobs in sizes) {
  P <- logistic_program(nobs, 20)
  sol <- quietly(solve_cone_program(P$A, P$b, P$c, P$cones, solver = "ecos"))
  set.seed(2)
  db <- rnorm(length(P$b)); dc <- rnorm(length(P$c))
  first <- med(function() {
    s2 <- sol
    s2$cache <- k$new_cache_token()
    quietly(derivative(s2, db = db, dc = dc))
  }, 5)
  later <- med(function() quietly(derivative(sol, db = db, dc = dc)), 21)
  sys <- k$solution_kkt(k$solution_entry(sol))
  k$kkt_factor(sys)
  ptr <- k$kkt_ptr(sys)
  B <- matrix(rnorm(k$cpp_kkt_info(ptr)$order))
  # the factor alone, no refinement step (the residual of J is still formed)
  pair <- med(function() k$cpp_kkt_solve(ptr, B, FALSE, 0L, FALSE, 1L)$X, 21)
  jx <- med(function() k$kkt_product(sys, B), 21)
  sls <- med(function() k$kkt_solve(sys, B[seq_len(sys$n + sys$m), , drop = FALSE]), 21)
  cat(sprintf("| %d | %d | %.1f | %.2f | %.1f %% | %.2f | %.2f | %.2f |\n", 2 * nobs,
              sum(dim(P$A)) + 1L, first, later, 100 * later / first, pair, jx, sls))
}
