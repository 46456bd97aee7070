# Degenerate programs at the cost of a factorisation: a second-difference
# program of 10^4 rows (every row active, a nonsingular but ill-conditioned
# linearised system) and the same with one active row repeated (a singular
# system: the dual is not unique). For each, the first derivative, a second
# direction and a reverse call on the same solution: time, the road, the
# factorisations and LSQR runs each call made, the warnings, and the error
# against the direct solve of the KKT system (the nonsingular one).
#
#   KORVAN_LIB=/path/to/lib Rscript bench/degenerate.R [n]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                   value = TRUE)[1])), "common.R"))
source(file.path(bench_dir, "programs.R"))
args <- commandArgs(TRUE)
n <- if (length(args)) as.integer(args[1]) else 10002L

second_difference <- function(n, repeat_row = FALSE) {
  A <- -Matrix::bandSparse(n - 2, n, k = 0:2,
                           diagonals = list(rep(1, n - 2), rep(-2, n - 2), rep(1, n - 2)))
  if (repeat_row) A <- rbind(A, A[1, , drop = FALSE])
  x0 <- -((1:n) / n)^2 * 1e3
  list(A = methods::as(A, "generalMatrix"), b = numeric(nrow(A)), c = -x0,
       cones = cones(l = nrow(A)), P = Matrix::Diagonal(n))
}

timed_value <- function(f) {
  t0 <- proc.time()[["elapsed"]]
  v <- f()
  list(t = proc.time()[["elapsed"]] - t0, v = v)
}

counts <- korvan:::work_counts
call_row <- function(label, f) {
  before <- c(counts$factorisations, counts$lsqr)
  t <- timed_value(function() quietly(f()))
  used <- c(counts$factorisations, counts$lsqr) - before
  d <- t$v
  list(call = label, time = fmt_time(t$t), road = d$info$method, factorisations = used[1],
       "LSQR runs" = used[2],
       warned = paste(sub("^korvan_", "", attr(d, "warned")), collapse = ", "))
}

machine_line()
cat("Second-difference programs of", n - 2, "rows (Clarabel, default refinement)\n\n")
rows <- list()
for (singular in c(FALSE, TRUE)) {
  pr <- second_difference(n, singular)
  t_solve <- timed_value(function() quietly(solve_cone_program(pr$A, pr$b, pr$c, pr$cones,
                                                               P = pr$P, solver = "clarabel")))
  sol <- t_solve$v
  set.seed(1)
  db <- rnorm(length(pr$b))
  label <- if (singular) "one row repeated (singular)" else "every row once (nonsingular)"
  r1 <- call_row("first derivative", function() derivative(sol, db = db))
  r2 <- call_row("second direction", function() derivative(sol, db = -db))
  r3 <- call_row("reverse", function() adjoint_derivative(sol, dx = rnorm(n)))
  err <- ""
  if (!singular) {
    d <- quietly(derivative(sol, db = db))
    K <- rbind(cbind(Matrix::Diagonal(n), Matrix::t(pr$A)),
               cbind(pr$A, Matrix::Matrix(0, nrow(pr$A), nrow(pr$A))))
    dx <- as.vector(Matrix::solve(K, c(numeric(n), db)))[seq_len(n)]
    err <- sprintf("%.1e", max(abs(d$dx - dx)) / max(abs(dx)))
  }
  for (r in list(r1, r2, r3)) {
    rows[[length(rows) + 1L]] <- c(list(program = label, solve = fmt_time(t_solve$t)), r,
                                   list("dx error" = if (identical(r$call, "first derivative")) err else ""))
  }
}
md_table(do.call(rbind, lapply(rows, as.data.frame, check.names = FALSE)))
