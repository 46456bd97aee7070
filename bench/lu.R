# J's sparse LU in compiled code against Matrix's sparse LU (CSparse), on the
# linearised systems J of korvan's real programs at their solutions: the
# families of bench/system.R (lasso, logistic regression with exponential
# cones, portfolio with a second-order cone, max-cut with a PSD cone) at a
# few sizes, and the nonsingular Maros-Meszaros QPs DUALC1, PRIMALC1,
# AUG3DCQP and CONT-100 (../shared/fixtures/qp/). Each program is solved once
# (Clarabel, refined); its J is assembled and equilibrated in compiled code
# (as the derivative does), and factored:
#   Matrix     Matrix::lu() of the equilibrated S (what korvan used before),
#              on a copy made in R (the copy not timed)
#   new        cpp_kkt_factor_sparse() with a new column order (the analysis
#              timed with the factorisation)
#   reused     the same with the order of the first (the second solve of a
#              program, refinement's later systems)
# Columns: N (order of J), nnz(J), nnz(L + U) of each and their ratio, time of
# one factorisation (median of ROUNDS), and the relative residual of a solve
# with a random right-hand side (one solve, no refinement). A second table
# gives nnz(L + U) with the other column orders the compiled LU offers (S + S'
# by minimum degree, COLAMD) and with a pivot threshold of 0.1 that prefers
# the diagonal, which is how the default was chosen.
#
#   KORVAN_LIB=/path/to/lib Rscript bench/lu.R
# Environment: QUICK=1 (small sizes, one round), ROUNDS (default 3), FAMILIES
# (a regex of lasso, logistic, portfolio, maxcut, qp), LOOP_ONLY=1 (the last
# table alone).
source(file.path(Sys.getenv("BENCH_DIR", "bench"), "common.R"))
source(file.path(bench_dir, "programs.R"))
quick <- Sys.getenv("QUICK", "0") == "1"
rounds <- as.integer(Sys.getenv("ROUNDS", if (quick) "1" else "3"))
fixtures <- normalizePath(file.path(bench_dir, "..", "..", "shared", "fixtures", "qp"),
                          mustWork = FALSE)
if (!dir.exists(fixtures)) fixtures <- "/work/shared/fixtures/qp"

read_qp <- function(name) {
  dir <- file.path(fixtures, name)
  A <- methods::as(Matrix::readMM(file.path(dir, "A.mtx")), "CsparseMatrix")
  P <- methods::as(Matrix::readMM(file.path(dir, "P.mtx")), "CsparseMatrix")
  rd <- function(f) scan(file.path(dir, f), quiet = TRUE)
  q <- rd("q.txt"); l <- rd("l.txt"); u <- rd("u.txt")
  eq <- is.finite(l) & is.finite(u) & l == u
  up <- !eq & is.finite(u); lo <- !eq & is.finite(l)
  list(A = rbind(A[eq, , drop = FALSE], A[up, , drop = FALSE], -A[lo, , drop = FALSE]),
       b = c(u[eq], u[up], -l[lo]), c = q, P = P,
       cones = cones(z = sum(eq), l = sum(up) + sum(lo)))
}

cases <- if (quick) {
  list(lasso = c(200), logistic = c(400), portfolio = c(2000), maxcut = c(40),
       qp = c("DUALC1", "PRIMALC1"))
} else {
  list(lasso = c(200, 1500, 5000), logistic = c(400, 1500, 2500),
       portfolio = c(2000, 15000), maxcut = c(40, 55),
       qp = c("DUALC1", "PRIMALC1", "AUG3DCQP", "CONT-100"))
}

only <- Sys.getenv("FAMILIES", "")
if (nzchar(only)) cases <- cases[grepl(only, names(cases))]

program_of <- function(family, size) {
  switch(family,
    lasso = lasso_program(size, 100),
    logistic = logistic_program(size, 20),
    portfolio = portfolio_program(size, 20),
    maxcut = maxcut_program(size),
    qp = read_qp(size))
}

# J at the program's refined solution, as the derivative makes it.
system_at <- function(pr) {
  sol <- quietly(solve_cone_program(pr$A, pr$b, pr$c, pr$cones, P = pr$P, solver = "clarabel"))
  P <- sol$P
  korvan:::kkt_system(sol$A, P, korvan:::cones_raw(sol$cones), sol$x, sol$y - sol$s)
}

# Seconds of one call of f: the median of ROUNDS rounds, each of as many calls
# as take at least 0.2 s (elapsed time by proc.time(); the bench package is
# not needed here).
med <- function(f) {
  once <- function(reps) {
    gc(FALSE)
    t0 <- proc.time()[["elapsed"]]
    for (i in seq_len(reps)) f()
    (proc.time()[["elapsed"]] - t0) / reps
  }
  first <- once(1)
  reps <- max(1L, min(1000L, as.integer(ceiling(0.2 / max(first, 1e-4)))))
  median(vapply(seq_len(rounds), function(i) once(reps), 0))
}

fmt_int <- function(x) format(x, big.mark = ",", scientific = FALSE, trim = TRUE)

relres <- function(S, X, B) max(abs(as.matrix(S %*% X) - B)) / max(abs(B))

# A loop of solves through a program object and a first derivative of each
# solution (refined), on small programs where the overhead of a factorisation
# matters: seconds per solve + derivative, median over ROUNDS rounds of 10;
# and one factorisation of J from R (kkt_sparse_factor()).
# It runs on any installed korvan (LOOP_ONLY=1 runs this table alone, e.g.
# with the previous version's library, to compare).
loop_table <- function() {
  progs <- list("lasso 200" = program_of("lasso", 200), "logistic 400" = program_of("logistic", 400),
                "portfolio 2000" = program_of("portfolio", 2000),
                "qp DUALC1" = program_of("qp", "DUALC1"), "qp PRIMALC1" = program_of("qp", "PRIMALC1"))
  do.call(rbind, lapply(names(progs), function(nm) {
    pr <- progs[[nm]]
    prog <- cone_program(pr$A, pr$cones, P = pr$P, solver = "clarabel")
    set.seed(2)
    db <- rnorm(nrow(pr$A))
    one <- function() {
      sol <- quietly(solve(prog, pr$b, pr$c))
      quietly(derivative(sol, db = db))
    }
    one()
    t <- median(vapply(seq_len(rounds), function(r) {
      gc(FALSE)
      t0 <- proc.time()[["elapsed"]]
      for (i in 1:10) one()
      (proc.time()[["elapsed"]] - t0) / 10
    }, 0))
    # one factorisation of the solution's J as the R layer asks for it
    # (kkt_sparse_factor(): with Matrix's LU, the copies of J and of L and U
    # across the boundary included), with a new column order and, where the
    # version keeps one, with the order reused
    sol <- quietly(solve(prog, pr$b, pr$c))
    k <- korvan:::kkt_system(sol$A, sol$P, korvan:::cones_raw(sol$cones), sol$x, sol$y - sol$s)
    ptr <- korvan:::kkt_ptr(k)
    info <- korvan:::cpp_kkt_info(ptr)
    t_factor <- med(function() korvan:::kkt_sparse_factor(ptr, info, 5e7))
    t_reused <- if ("orderings" %in% names(formals(korvan:::kkt_sparse_factor))) {
      store <- korvan:::lu_orderings()
      korvan:::kkt_sparse_factor(ptr, info, 5e7, orderings = store)
      fmt_time(med(function() korvan:::kkt_sparse_factor(ptr, info, 5e7, orderings = store)))
    } else "-"
    data.frame(program = nm, N = info$order, solve_and_derivative = fmt_time(t),
               kkt_sparse_factor = fmt_time(t_factor), reused_order = t_reused)
  }))
}
if (Sys.getenv("LOOP_ONLY", "0") == "1") {
  machine_line()
  cat("### A loop of solve() and a first derivative through a program object\n\n")
  md_table(loop_table())
  quit(save = "no")
}

rows <- list()
orders <- list()
for (family in names(cases)) {
  for (size in cases[[family]]) {
    label <- sprintf("%s %s", family, size)
    k <- system_at(program_of(family, size))
    ptr <- korvan:::kkt_ptr(k)
    eq <- korvan:::cpp_kkt_matrix_of(ptr)
    S <- eq$S
    N <- nrow(S)
    set.seed(1)
    B <- matrix(rnorm(N), N)
    # Matrix's LU (its cached factor cleared for each round)
    t_matrix <- med(function() {
      S2 <- S
      S2@factors <- list()
      Matrix::lu(S2)
    })
    Fm <- Matrix::lu(S)
    nnz_matrix <- length(Fm@L@x) + length(Fm@U@x)
    Xm <- B
    Xm[Fm@q + 1L, ] <- as.matrix(Matrix::solve(Fm@U, Matrix::solve(Fm@L, B[Fm@p + 1L, , drop = FALSE])))
    res_matrix <- relres(S, Xm, B)
    # the compiled LU: a new order, then the first one's order reused
    t_new <- med(function() korvan:::cpp_kkt_factor_sparse(ptr, Inf, NULL))
    F <- korvan:::cpp_kkt_factor_sparse(ptr, Inf, NULL)
    t_reused <- med(function() korvan:::cpp_kkt_factor_sparse(ptr, Inf, F$ordering))
    stopifnot(isTRUE(korvan:::cpp_kkt_factor_sparse(ptr, Inf, F$ordering)$reused))
    # S z = B by the factor: J x = B / r scaled, z = x / c
    X <- korvan:::cpp_kkt_solve(ptr, B / eq$r, FALSE, 0L, FALSE, 1L)$X / eq$c
    res_new <- relres(S, X, B)
    rows[[label]] <- data.frame(
      system = label, N = fmt_int(N), nnz_J = fmt_int(length(S@x)),
      LU_Matrix = fmt_int(nnz_matrix), LU_new = fmt_int(F$entries),
      ratio = sprintf("%.2f", F$entries / nnz_matrix),
      t_Matrix = fmt_time(t_matrix), t_new = fmt_time(t_new), t_reused = fmt_time(t_reused),
      res_Matrix = sprintf("%.0e", res_matrix), res_new = sprintf("%.0e", res_new))
    alt <- vapply(c("symmetric", "colamd"), function(m) {
      korvan:::cpp_kkt_factor_sparse(ptr, Inf, NULL, 1, m)$entries
    }, 0)
    diag_pref <- korvan:::cpp_kkt_factor_sparse(ptr, Inf, NULL, 0.1)$entries
    orders[[label]] <- data.frame(
      system = label, Matrix = fmt_int(nnz_matrix), SS_min_degree = fmt_int(F$entries),
      S_plus_St = fmt_int(alt[["symmetric"]]), colamd = fmt_int(alt[["colamd"]]),
      SS_tol_0.1 = fmt_int(diag_pref))
    cat(label, "done\n", file = stderr())
  }
}

machine_line()
cat("### One factorisation of J at the solution: entries of L + U and time\n\n")
md_table(do.call(rbind, rows))
cat("\n### nnz(L + U) by column order and pivot threshold\n\n")
md_table(do.call(rbind, orders))
cat("\n### A loop of solve() and a first derivative through a program object\n\n")
md_table(loop_table())
