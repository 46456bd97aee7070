# korvan's own time around each solver: run_solver() (layout, padding checks,
# copies, output capture, status, mapping back) against the time spent in the
# solver call alone, on programs with many cones.
#
#   Rscript bench/solver_overhead.R [rounds]
#
# KORVAN_LIB (environment) names the library holding the installed korvan.
# Prints a markdown table: per solver and program, the median over `rounds`
# of the seconds per call in the solver and of korvan's around it, and their
# ratio.
lib <- Sys.getenv("KORVAN_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(Matrix)
  library(korvan)
})
args <- commandArgs(TRUE)
rounds <- if (length(args)) as.integer(args[1]) else 5L

# A feasible, bounded program over K with about `per_row` stored entries per
# row, near the diagonal: b = A x0 + s0 with s0 in the interior of K, c = -A'y0 with y0 in the
# interior of K* (strictly feasible primal and dual).
interior_point <- function(K, dual = FALSE) {
  lay <- korvan:::cone_layout(K)
  v <- numeric(sum(lay$len))
  for (r in seq_len(nrow(lay))) {
    i <- seq.int(lay$start[r], length.out = lay$len[r])
    code <- lay$name[r]
    if (dual) code <- switch(code, z = "free", ep = "ed", ed = "ep", code)
    v[i] <- switch(code,
      free = 0, z = 0, l = 1,
      q = c(1, numeric(lay$size[r] - 1L)),
      s = { n <- lay$size[r]; korvan:::psd_pack(diag(n)) },
      ep = rep(c(-1, 1, 1), lay$size[r]),   # 1 * exp(-1) < 1
      ed = rep(c(-1, 1, 1), lay$size[r]))   # -1 exp(1/-1) < e * 1
  }
  v
}

program <- function(K, n, per_row = 3, seed = 1) {
  set.seed(seed)
  K <- as_cones(K)
  m <- cone_dim(K)
  # banded (row i near column i n / m), so that the solvers' factorisations
  # stay sparse and the solver time grows about linearly with the size
  i <- rep(seq_len(m), each = per_row)
  j <- pmin(n, pmax(1L, round(i * n / m) + sample(-3:3, m * per_row, replace = TRUE)))
  A <- sparseMatrix(i = i, j = j, x = rnorm(m * per_row), dims = c(m, n))
  A <- as(A, "generalMatrix")
  s0 <- interior_point(K); y0 <- interior_point(K, dual = TRUE)
  list(A = A, b = as.numeric(A %*% rnorm(n)) + s0, c = -as.numeric(crossprod(A, y0)),
       cones = K)
}

cases <- list(
  "small: 10 rows" = list(K = cones(z = 2, l = 4, q = 4), n = 5,
                          solvers = c("ecos", "clarabel", "scs")),
  "4000 exponential" = list(K = cones(l = 100, ep = 4000), n = 2000,
                            solvers = c("ecos", "clarabel", "scs")),
  "2000 dual exponential" = list(K = cones(l = 100, ed = 2000), n = 1000,
                                 solvers = c("ecos", "clarabel", "scs")),
  "3000 second-order (dim 4)" = list(K = cones(z = 50, l = 200, q = rep(4, 3000)), n = 3000,
                                     solvers = c("ecos", "clarabel", "scs")),
  "500 PSD (order 3)" = list(K = cones(l = 50, s = rep(3, 500)), n = 1000,
                             solvers = c("clarabel", "scs")),
  "LP 20000 rows" = list(K = cones(z = 1000, l = 19000), n = 5000,
                         solvers = c("ecos", "clarabel", "scs"))
)

# Per call of run_solver(), over at least `reps` calls and 0.2 s: the seconds
# in the solver (its `timing`, taken around the solver call alone) and the
# seconds of korvan around it (the wall time of the whole call less that).
# Both clocks round to milliseconds; averaged over many calls the difference
# is unbiased.
per_call <- function(run, reps) {
  k <- 0L; in_solver <- 0; t0 <- proc.time()[["elapsed"]]
  repeat {
    res <- run()
    in_solver <- in_solver + res$timing
    k <- k + 1L
    if (k >= reps && proc.time()[["elapsed"]] - t0 > 0.2) break
  }
  total <- proc.time()[["elapsed"]] - t0
  list(solver = in_solver / k, korvan = (total - in_solver) / k, status = res$status)
}

cat(sprintf("R %s, %s; median of %d rounds\n\n", getRversion(),
            paste(vapply(c("clarabel", "ECOSolveR", "scs"), function(p)
              paste(p, format(utils::packageVersion(p))), ""), collapse = ", "), rounds))
cat("| program | solver | status | rows | solver s | korvan s around it | korvan / solver |\n")
cat("|---|---|---|---|---|---|---|\n")
only <- Sys.getenv("ONLY", "")
for (nm in names(cases)) {
  if (nzchar(only) && !grepl(only, nm)) next
  cs <- cases[[nm]]
  p <- program(cs$K, cs$n)
  for (solver in intersect(cs$solvers, available_solvers())) {
    # SCS to a bounded number of iterations: a first-order method needs
    # minutes on the larger programs, and korvan's time does not depend on it
    opts <- if (solver == "scs") list(max_iters = 2000L) else list()
    settings <- korvan:::solver_settings(solver, tol = 1e-6, opts = opts)
    t <- lapply(seq_len(rounds), function(r) per_call(function()
      korvan:::run_solver(solver, p$A, p$b, p$c, p$cones, NULL, settings), 3L))
    s <- stats::median(vapply(t, `[[`, 0, "solver"))
    k <- stats::median(vapply(t, `[[`, 0, "korvan"))
    cat(sprintf("| %s | %s | %s | %d | %.4f | %.4f | %.0f %% |\n", nm, solver,
                t[[1]]$status, nrow(p$A), s, k, 100 * k / s))
  }
}
cat("\n")
