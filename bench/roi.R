# ROI models: the netlib LPs of ROI.models.netlib with fewer than 1000 rows
# solved by korvan against the collection's reference optimum, the cost of
# the whole sensitivity report against the solve, and the Jacobian of the 20
# weights of an l1-regularised logistic regression against its solve.
#
#   KORVAN_LIB=/path/to/lib Rscript bench/roi.R [solver] [max_rows] [seconds per LP]
#   KORVAN_LIB=/path/to/lib Rscript bench/roi.R --logistic     (the Jacobian part only)
#
# Each LP is solved and reported in a process of its own, stopped after the
# time limit (default 120 s). Prints markdown tables; one line per LP also
# goes to $ROI_BENCH_CSV (default /tmp/korvan-roi-bench.csv) as it completes.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                 value = TRUE)[1])), "common.R"))
suppressPackageStartupMessages({
  library(ROI)
  library(ROI.models.netlib)
})
args <- commandArgs(TRUE)
this_file <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))

# One LP, in its own process (so that a limit on its time can stop it):
# prints one line "lp,status,rel_error,solve,report,exact,warnings".
if (length(args) >= 1 && args[1] == "--one") {
  key <- args[2]; solver <- args[3]; ref <- as.numeric(args[4])
  op <- netlib(key)
  gc()
  t0 <- proc.time()[["elapsed"]]
  sol <- tryCatch(suppressWarnings(solve_cone_program(op, solver = solver)),
                  error = function(e) e)
  t_solve <- proc.time()[["elapsed"]] - t0
  if (inherits(sol, "error")) {
    cat(sprintf("RESULT,%s,error,NA,%.4f,NA,NA,%s\n", key, t_solve,
                gsub(",", ";", conditionMessage(sol))))
    quit(save = "no")
  }
  rel <- NA; t_rep <- NA; exact <- NA; warned <- character()
  if (sol$status %in% c("optimal", "optimal_inaccurate")) {
    rel <- abs(sol$model$objective - ref) / abs(ref)
    t0 <- proc.time()[["elapsed"]]
    rep <- withCallingHandlers(sensitivity(sol), warning = function(w) {
      warned <<- c(warned, class(w)[1]); invokeRestart("muffleWarning")
    })
    t_rep <- proc.time()[["elapsed"]] - t0
    exact <- mean(rep$exact)
  }
  cat(sprintf("RESULT,%s,%s,%.3e,%.4f,%.4f,%.3f,%s\n", key, sol$status, rel, t_solve, t_rep,
              exact, paste(sub("korvan_", "", unique(warned)), collapse = " ")))
  quit(save = "no")
}

logistic_only <- length(args) >= 1 && args[1] == "--logistic"
if (!logistic_only) {
solver <- if (length(args) >= 1) args[1] else "clarabel"
max_rows <- if (length(args) >= 2) as.numeric(args[2]) else 1000
limit <- if (length(args) >= 3) as.numeric(args[3]) else 120
csv <- Sys.getenv("ROI_BENCH_CSV", "/tmp/korvan-roi-bench.csv")

meta <- netlib("metainfo")
meta$rows <- as.numeric(meta$rows)
meta$cols <- as.numeric(meta$cols)
meta <- meta[meta$rows < max_rows, ]
meta <- meta[order(meta$rows), ]
cat(sprintf("# netlib LPs with fewer than %g rows: %d, solver %s, %g s per LP at most\n\n",
            max_rows, nrow(meta), solver, limit))
cat("| LP | rows | cols | status | rel. error of optimum | solve (s) | report (s) | report / solve | exact ranges | warned |\n")
cat("|---|---|---|---|---|---|---|---|---|---|\n")
out <- list()
rscript <- file.path(R.home("bin"), "Rscript")
for (key in rownames(meta)) {
  ref <- meta[key, "optimal_value"]
  line <- suppressWarnings(system2(rscript, c(this_file, "--one", key, solver,
                                              format(ref, digits = 17)),
                                   stdout = TRUE, stderr = FALSE, timeout = limit))
  line <- grep("^RESULT,", line, value = TRUE)
  rec <- if (length(line)) {
    f <- strsplit(line[1], ",")[[1]]
    list(lp = key, rows = meta[key, "rows"], cols = meta[key, "cols"], status = f[3],
         rel_error = as.numeric(f[4]), solve = as.numeric(f[5]), report = as.numeric(f[6]),
         exact = as.numeric(f[7]), note = if (length(f) >= 8) f[8] else "")
  } else {
    list(lp = key, rows = meta[key, "rows"], cols = meta[key, "cols"],
         status = paste0("over ", limit, " s"), rel_error = NA, solve = NA, report = NA,
         exact = NA, note = "")
  }
  out[[key]] <- rec
  cat(sprintf("| %s | %d | %d | %s | %.1e | %.3f | %.3f | %.2f | %.0f%% | %s |\n", key,
              as.integer(rec$rows), as.integer(rec$cols), rec$status, rec$rel_error, rec$solve,
              rec$report, rec$report / rec$solve, 100 * rec$exact, rec$note))
  write.table(as.data.frame(rec), csv, append = length(out) > 1, sep = ",",
              col.names = length(out) == 1, row.names = FALSE)
}
res <- do.call(rbind, lapply(out, as.data.frame))
ok <- !is.na(res$rel_error)
cat(sprintf("\n%d of %d LPs solve to an optimal status; %d agree with the reference optimum to 1e-8 relative (%d to 1e-6)\n",
            sum(res$status == "optimal"), nrow(res), sum(ok & res$rel_error <= 1e-8),
            sum(ok & res$rel_error <= 1e-6)))
ok <- ok & !is.na(res$report)
ratio <- res$report / res$solve
cat(sprintf("report / solve: median %.2f, quartiles %.2f, %.2f, max %.2f; <= 2 for %d of %d\n",
            median(ratio[ok]), quantile(ratio[ok], 0.25), quantile(ratio[ok], 0.75),
            max(ratio[ok]), sum(ratio[ok] <= 2), sum(ok)))

}

# The 20 weights of an l1-regularised logistic regression (1000 samples):
#   minimise sum_i t_i + lambda sum_j r_j,
#   t_i >= log(1 + exp(z_i)), z_i = -y_i a_i'w: u_i + v_i <= 1,
#   (z_i - t_i, 1, u_i) and (-t_i, 1, v_i) in the exponential cone,
#   -r <= w <= r;  variables (w, r, t, u, v).
logistic_program <- function(N = 1000, p = 20, lambda = 5, seed = 1) {
  set.seed(seed)
  Aw <- matrix(rnorm(N * p), N, p)
  y <- ifelse(Aw %*% c(rnorm(5), numeric(p - 5)) + rnorm(N) > 0, 1, -1)
  n <- 2 * p + 3 * N
  iw <- seq_len(p); ir <- p + iw; it <- 2 * p + seq_len(N); iu <- it + N; iv <- iu + N
  trip <- list()
  add <- function(i, j, x) trip[[length(trip) + 1L]] <<- list(i = i, j = j, x = rep_len(x, length(i)))
  # orthant rows: w - r <= 0, -w - r <= 0, u + v <= 1
  add(iw, iw, 1); add(iw, ir, -1); add(p + iw, iw, -1); add(p + iw, ir, -1)
  add(2 * p + seq_len(N), iu, 1); add(2 * p + seq_len(N), iv, 1)
  m_l <- 2 * p + N
  # exponential cones, 6 rows per sample
  base <- m_l + 6 * (seq_len(N) - 1)
  W <- -as.numeric(y) * Aw        # z_i = W[i, ] w; s1 = z_i - t_i = -(A row) x
  add(rep(base + 1, p), rep(iw, each = N), -as.numeric(W)); add(base + 1, it, 1)
  add(base + 3, iu, -1)
  add(base + 4, it, 1); add(base + 6, iv, -1)
  m <- m_l + 6 * N
  b <- numeric(m); b[2 * p + seq_len(N)] <- 1; b[base + 2] <- 1; b[base + 5] <- 1
  A <- Matrix::sparseMatrix(i = unlist(lapply(trip, `[[`, "i")),
                            j = unlist(lapply(trip, `[[`, "j")),
                            x = unlist(lapply(trip, `[[`, "x")), dims = c(m, n))
  cc <- c(numeric(p), rep(lambda, p), rep(1, N), numeric(2 * N))
  list(A = A, b = b, c = cc, cones = cones(l = m_l, ep = 2 * N), p = p)
}
lg <- logistic_program()
lsolver <- intersect(c("clarabel", "ecos", "scs"), available_solvers())[1]
times <- matrix(NA_real_, 3, 3, dimnames = list(NULL, c("solve", "jacobian_20", "derivative_1")))
for (r in 1:3) {
  t0 <- proc.time()[["elapsed"]]
  sol <- solve_cone_program(lg$A, lg$b, lg$c, lg$cones, solver = lsolver)
  t1 <- proc.time()[["elapsed"]]
  J <- jacobian(sol, of = "x", wrt = "b", of_entries = seq_len(lg$p))
  t2 <- proc.time()[["elapsed"]]
  d <- derivative(sol, db = rnorm(length(lg$b)))
  t3 <- proc.time()[["elapsed"]]
  times[r, ] <- c(t1 - t0, t2 - t1, t3 - t2)
}
cat(sprintf(paste0("\nl1 logistic regression, 1000 samples, 20 features (%d x %d, solver %s): ",
                   "solve %.3f s, Jacobian of the 20 weights w.r.t. all %d entries of b %.3f s ",
                   "(%.2f x the solve), one more forward derivative %.3f s (medians of 3)\n"),
            nrow(lg$A), ncol(lg$A), lsolver, median(times[, 1]), length(lg$b),
            median(times[, 2]), median(times[, 2] / times[, 1]), median(times[, 3])))
