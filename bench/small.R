# Small programs: korvan's cost around the solver it calls, in CPU time of
# this process, as ratios to the raw clarabel::clarabel() call on the same
# data (same settings as korvan passes). Four programs of the kinds an
# optimisation layer or a tuning loop solves many times:
#   QP 40 x 20 (P dense PSD, 40 inequality rows);
#   LP 150 x 100 (50 equality rows, x >= 0);
#   portfolio 62 x 30 (budget, long only, a second-order-cone risk cap);
#   l1-regularised logistic regression, 40 samples, 5 features (80
#   exponential cones), 290 x 130.
# Measured: raw solve, solve_cone_program(refine = FALSE), the default solve,
# the first forward and first reverse derivative on a fresh solution, a later
# direction, k = 20 directions at once against 20 later directions, and a
# loop of 100 programs of one structure (new b and c each; solve + reverse
# each), one-shot and through the program object when the package has one;
# Rprof of the QP's solve + reverse.
#
#   KORVAN_LIB=/path/to/lib Rscript bench/small.R [reps]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                    value = TRUE)[1])), "common.R"))
args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[1]) else 200L

cpu <- function() { t <- proc.time(); t[["user.self"]] + t[["sys.self"]] }
# CPU seconds per call of f(i), over `n` calls (after two warm-up calls)
per_call <- function(f, n = reps) {
  f(1L); f(2L)
  gc(FALSE)
  t0 <- cpu()
  for (i in seq_len(n)) f(i)
  (cpu() - t0) / n
}

small_programs <- function() {
  set.seed(42)
  out <- list()
  # QP: min 1/2 x'Px + c'x, G x <= h
  n <- 20; m <- 40
  F <- matrix(rnorm(n * n), n); P <- crossprod(F) / n + diag(0.1, n)
  G <- matrix(rnorm(m * n), m)
  out$qp <- list(label = "QP 40 x 20", A = G, b = runif(m, 0.5, 1.5), c = rnorm(n),
                 P = P, cones = cones(l = m), rc = list(l = m))
  # LP: 50 equality rows, x >= 0
  n <- 100; me <- 50
  Aeq <- matrix(rnorm(me * n), me); x0 <- runif(n, 0.5, 1.5)
  out$lp <- list(label = "LP 150 x 100", A = rbind(Aeq, -diag(n)),
                 b = c(as.numeric(Aeq %*% x0), numeric(n)), c = runif(n, 0.1, 1),
                 P = NULL, cones = cones(z = me, l = n), rc = list(z = me, l = n))
  # portfolio: max mu'w s.t. 1'w = 1, w >= 0, ||F w|| <= sigma
  n <- 30
  Fm <- matrix(rnorm(n * n), n) / sqrt(n) * 0.2
  mu <- runif(n, 0.01, 0.1)
  A <- rbind(rep(1, n), -diag(n), c(rep(0, n)), -Fm)
  out$socp <- list(label = "SOCP 62 x 30", A = A, b = c(1, numeric(n), 0.12, numeric(n)),
                   c = -mu, P = NULL, cones = cones(z = 1, l = n, q = n + 1),
                   rc = list(z = 1, l = n, q = n + 1))
  # l1-regularised logistic regression: variables (beta 5, t 40, u 40, v 40, r 5)
  ns <- 40; p <- 5; lambda <- 0.1
  X <- matrix(rnorm(ns * p), ns); yl <- ifelse(X %*% rnorm(p) + rnorm(ns) > 0, 1, -1)
  nv <- p + 3 * ns + p
  ib <- seq_len(p); it <- p + seq_len(ns); iu <- p + ns + seq_len(ns)
  iv <- p + 2 * ns + seq_len(ns); ir <- p + 3 * ns + seq_len(p)
  rows <- list(); bs <- list()
  # orthant: u + v <= 1; beta - r <= 0; -beta - r <= 0
  L1 <- matrix(0, ns, nv); L1[cbind(seq_len(ns), iu)] <- 1; L1[cbind(seq_len(ns), iv)] <- 1
  L2 <- matrix(0, p, nv); L2[cbind(seq_len(p), ib)] <- 1; L2[cbind(seq_len(p), ir)] <- -1
  L3 <- matrix(0, p, nv); L3[cbind(seq_len(p), ib)] <- -1; L3[cbind(seq_len(p), ir)] <- -1
  # exponential cones (a, 1, e) with e >= exp(a): (-t, 1, u) and (z - t, 1, v),
  # z = -y x'beta; s = b - A x row by row
  E <- matrix(0, 6 * ns, nv); be <- numeric(6 * ns)
  for (i in seq_len(ns)) {
    r0 <- 6 * (i - 1)
    E[r0 + 1, it[i]] <- 1; be[r0 + 2] <- 1; E[r0 + 3, iu[i]] <- -1
    E[r0 + 4, ib] <- yl[i] * X[i, ]; E[r0 + 4, it[i]] <- 1; be[r0 + 5] <- 1
    E[r0 + 6, iv[i]] <- -1
  }
  out$exp <- list(label = "exp 290 x 130", A = rbind(L1, L2, L3, E),
                  b = c(rep(1, ns), numeric(2 * p), be),
                  c = c(numeric(p), rep(1, ns), numeric(2 * ns), rep(lambda, p)), P = NULL,
                  cones = cones(l = ns + 2 * p, ep = 2 * ns),
                  rc = list(l = ns + 2 * p, ep = 2 * ns))
  out
}

# the raw call, on the same data in the same order
raw_solve <- function(pr, b = pr$b, c = pr$c) {
  clarabel::clarabel(A = pr$As, b = b, q = c, P = pr$Pu, cones = pr$rc,
                     control = pr$control)
}

prepare <- function(pr) {
  pr$As <- methods::as(methods::as(Matrix::Matrix(pr$A, sparse = TRUE), "CsparseMatrix"),
                       "generalMatrix")
  pr$Pu <- if (!is.null(pr$P))
    Matrix::forceSymmetric(methods::as(Matrix::Matrix(pr$P, sparse = TRUE), "CsparseMatrix"),
                           uplo = "U")
  pr$control <- clarabel::clarabel_control(verbose = FALSE, tol_gap_abs = 1e-9,
                                           tol_gap_rel = 1e-9, tol_feas = 1e-9)
  pr
}

korvan_solve <- function(pr, refine = TRUE, b = pr$b, c = pr$c) {
  solve_cone_program(pr$As, b, c, pr$cones, solver = "clarabel", refine = refine, P = pr$P)
}

perturbed <- function(pr, i) {
  set.seed(1000 + i)
  list(b = pr$b * (1 + 0.01 * runif(length(pr$b))), c = pr$c + 0.01 * rnorm(length(pr$c)))
}

has_object <- exists("cone_program", envir = asNamespace("korvan"), inherits = FALSE) &&
  "cone_program" %in% getNamespaceExports("korvan")

run_program <- function(pr) {
  pr <- prepare(pr)
  n <- ncol(pr$A); m <- nrow(pr$A)
  set.seed(7)
  db <- rnorm(m); dx <- rnorm(n)
  DB <- matrix(rnorm(m * 20), m)
  raw <- per_call(function(i) raw_solve(pr))
  nore <- per_call(function(i) korvan_solve(pr, refine = FALSE))
  def <- per_call(function(i) korvan_solve(pr))
  # a first derivative: on a solution just solved (its cache holds only what
  # the solve left: the quality and refinement's factor)
  sols <- lapply(seq_len(reps + 2L), function(i) korvan_solve(pr))
  fwd <- per_call(function(i) derivative(sols[[i + 2L]], db = db))
  sols <- lapply(seq_len(reps + 2L), function(i) korvan_solve(pr))
  rev <- per_call(function(i) adjoint_derivative(sols[[i + 2L]], dx = dx))
  sol <- korvan_solve(pr)
  derivative(sol, db = db)
  later <- per_call(function(i) derivative(sol, db = db))
  later_rev <- per_call(function(i) adjoint_derivative(sol, dx = dx))
  block <- per_call(function(i) derivative(sol, db = DB), n = max(20L, reps %/% 5L))
  # loops of 100 programs of one structure
  data <- lapply(seq_len(100), function(i) perturbed(pr, i))
  loops <- 3L
  raw100 <- per_call(function(j) for (d in data) raw_solve(pr, d$b, d$c), n = loops)
  one100 <- per_call(function(j) for (d in data) {
    s <- korvan_solve(pr, b = d$b, c = d$c)
    adjoint_derivative(s, dx = dx)
  }, n = loops)
  obj100 <- NA_real_
  if (has_object) {
    prog <- korvan::cone_program(pr$As, pr$cones, P = pr$P, solver = "clarabel")
    obj100 <- per_call(function(j) for (d in data) {
      s <- solve(prog, b = d$b, c = d$c)
      adjoint_derivative(s, dx = dx)
    }, n = loops)
  }
  data.frame(program = pr$label, raw = fmt_time(raw),
             no_refine = sprintf("%.2f", nore / raw), default = sprintf("%.2f", def / raw),
             first_fwd = sprintf("%.2f", fwd / raw), first_rev = sprintf("%.2f", rev / raw),
             later = sprintf("%.2f", later / raw), later_rev = sprintf("%.2f", later_rev / raw),
             k20_vs_20later = sprintf("%.2f", block / (20 * later)),
             loop_oneshot = sprintf("%.2f", one100 / raw100),
             loop_object = if (is.na(obj100)) "-" else sprintf("%.2f", obj100 / raw100),
             stringsAsFactors = FALSE)
}

machine_line()
progs <- small_programs()
cat(sprintf("CPU time of this process, %d calls per figure (loops: 3 x 100 programs); ", reps),
    "ratios to the raw clarabel::clarabel() call\n\n")
tab <- do.call(rbind, lapply(progs, run_program))
md_table(tab)

# where the time of the QP's solve + reverse goes
pr <- prepare(progs$qp)
dx <- rnorm(ncol(pr$A))
prof <- tempfile()
Rprof(prof, interval = 0.002)
for (i in seq_len(5 * reps)) {
  s <- korvan_solve(pr)
  adjoint_derivative(s, dx = dx)
}
Rprof(NULL)
sp <- summaryRprof(prof)
tot <- sp$by.total
cat("Rprof of the QP's solve + reverse (", 5 * reps, " rounds), by total time, top 25:\n\n", sep = "")
md_table(data.frame(fn = rownames(tot)[1:25], total_pct = sprintf("%.1f", tot$total.pct[1:25]),
                    self_pct = sprintf("%.1f", tot$self.pct[1:25])))
self <- sp$by.self
cat("by self time, top 15:\n\n")
md_table(data.frame(fn = rownames(self)[1:15], self_pct = sprintf("%.1f", self$self.pct[1:15])))
