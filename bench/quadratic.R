# Quadratic objectives on the derivative roads: what P costs a product with M
# (the LSQR road) and a sparse factorisation of J (the sparse road; timed with
# Matrix's sparse LU, sparse_lu_factor() in common.R, as this comparison has always
# been made: bench/lu.R sets korvan's own LU beside it) against the same
# program with P removed, at equal N, and LSQR's iteration counts with and
# without P.
#
#   Rscript bench/quadratic.R [rounds]
#
# KORVAN_LIB (environment) names the library holding the installed korvan.
# Programs: planted, in the nonnegative orthant, with A (m = 3n/2 rows, about
# 6 stored entries per column, banded) and P = S + diag (S sparse symmetric and
# banded, P strictly diagonally dominant, so P ≻ 0) with nnz(P) about nnz(A). Exactly n rows are
# active, so the same point (x, y, s) is the unique, strictly complementary
# solution of the quadratic program (c = -P x - A'y) and of the linear program
# with P removed (c = -A'y): same A, same D, same N; only P differs.
# Times per LSQR iteration are (t(3k) − t(k)) / 2k from two calls of the
# routine cpp_lsqr_M run to exactly that many iterations; the two contenders
# alternate, ratios within a round, median [min, max].
source(file.path(Sys.getenv("BENCH_DIR", "bench"), "common.R"))
source(file.path(bench_dir, "programs.R"))
args <- commandArgs(TRUE)
rounds <- if (length(args)) as.integer(args[1]) else 7L
machine_line()

planted_qp <- function(n, per_col = 5, seed = 1) {
  set.seed(seed)
  m <- (3L * n) %/% 2L
  # banded (row i near column i n / m, P's entries near the diagonal), so that
  # the sparse factor stays sparse, as it does for programs with local structure
  i <- rep(seq_len(m), each = 4)
  j <- pmin(n, pmax(1L, round(i * n / m) + sample(-4:4, 4 * m, replace = TRUE)))
  A <- sparseMatrix(i = i, j = j, x = rnorm(4 * m), dims = c(m, n))
  A <- as(A, "generalMatrix")
  # P = S + diag(|S| row sums + 1): symmetric, strictly diagonally dominant (P ≻ 0)
  k <- n * (per_col - 1) %/% 2
  pi <- sample.int(n, k, replace = TRUE)
  pj <- pmin(n, pmax(1L, pi + sample(c(-6:-1, 1:6), k, replace = TRUE)))
  S <- sparseMatrix(i = pi, j = pj, x = rnorm(k), dims = c(n, n))
  S <- S + t(S)
  P <- S + Diagonal(n, x = rowSums(abs(S)) + 1)
  P <- as(as(P, "CsparseMatrix"), "symmetricMatrix")
  # n active rows, one per column along the band, with a strong entry on the
  # column, so that the active rows of A are nonsingular
  active <- sort(sample.int(m, n))
  A[cbind(active, seq_len(n))] <- A[cbind(active, seq_len(n))] + 4 * sign(rnorm(n))
  y <- s <- numeric(m)
  y[active] <- runif(n, 0.5, 2)
  s[-active] <- runif(m - n, 0.5, 2)
  x <- rnorm(n)
  b <- as.numeric(A %*% x) + s
  Aty <- as.numeric(crossprod(A, y))
  qp <- cone_solution(A, b, -as.numeric(P %*% x) - Aty, cones(l = m), x, y, s,
                      solver = "planted", P = P)
  lp <- cone_solution(A, b, -Aty, cones(l = m), x, y, s, solver = "planted")
  list(qp = qp, lp = lp, P = P, A = A, n = n, m = m)
}

rows_it <- list(); rows_fac <- list(); rows_lsqr <- list(); rows_mem <- list()
for (n in c(2000, 20000)) {
  pr <- planted_qp(n)
  N <- n + pr$m + 1L
  nnzP <- length(as(pr$P, "generalMatrix")@x)
  ent <- list(qp = korvan:::solution_entry(fresh(pr$qp)),
              lp = korvan:::solution_entry(fresh(pr$lp)))
  sys <- lapply(ent, `[[`, "sys")
  set.seed(9)
  rhs <- rnorm(N)
  # one LSQR iteration: a product with M and one with M'
  Q <- lapply(ent, function(e) with(e$sys, embedding_matrix(A, b, c, P, x)))
  k <- max(20L, round(2e6 / length(Q$qp@x)))
  run <- function(w, kk) korvan:::cpp_lsqr_M(Q[[w]], sys[[w]]$raw, sys[[w]]$x, sys[[w]]$v, 1,
                                             rhs, FALSE, 0, 0, 0, 0, as.integer(kk))
  per_iter <- function(w) (timed(function() run(w, 3 * k)) - timed(function() run(w, k))) / (2 * k)
  t_it <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, c("qp", "lp")))
  # one sparse factorisation of J, with P and with P removed
  kk <- list(qp = korvan:::kkt_system(pr$A, sys$qp$P, sys$qp$raw, sys$qp$x, sys$qp$v),
             lp = korvan:::kkt_system(pr$A, NULL, sys$qp$raw, sys$qp$x, sys$qp$v))
  Jq <- korvan:::kkt_S(kk$qp); Jl <- korvan:::kkt_S(kk$lp)
  t_fac <- t_kkt <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, c("qp", "lp")))
  fq <- sparse_lu_factor(Jq); fl <- sparse_lu_factor(Jl)
  for (r in seq_len(rounds)) {
    for (w in if (r %% 2) c("qp", "lp") else c("lp", "qp")) {
      t_it[r, w] <- per_iter(w)
      J <- if (w == "qp") Jq else Jl
      t_fac[r, w] <- timed(function() { S <- J; S$S@factors <- list(); sparse_lu_factor(S) })
      t_kkt[r, w] <- timed(function() {
        korvan:::kkt_S(korvan:::kkt_system(pr$A, if (w == "qp") sys$qp$P, sys$qp$raw, sys$qp$x,
                                           sys$qp$v))
      })
    }
  }
  rows_it[[length(rows_it) + 1L]] <- data.frame(
    n = n, m = pr$m, N = N, "nnz(A)" = length(pr$A@x), "nnz(P)" = nnzP,
    "nnz(Q)" = length(Q$lp@x), "nnz(Q_P)" = length(Q$qp@x),
    "iteration, P removed" = fmt_time(median(t_it[, "lp"])),
    "iteration, with P" = fmt_time(median(t_it[, "qp"])),
    "with P / removed" = spread_txt(t_it[, "qp"] / t_it[, "lp"]), check.names = FALSE)
  rows_fac[[length(rows_fac) + 1L]] <- data.frame(
    N = N, "nnz(J), P removed" = length(Jl$S@x), "nnz(J), with P" = length(Jq$S@x),
    "nnz(L + U), P removed" = fl$nnz_factor, "nnz(L + U), with P" = fq$nnz_factor,
    "factor, P removed" = fmt_time(median(t_fac[, "lp"])),
    "factor, with P" = fmt_time(median(t_fac[, "qp"])),
    "with P / removed" = spread_txt(t_fac[, "qp"] / t_fac[, "lp"]),
    "assembling J: with P / removed" = spread_txt(t_kkt[, "qp"] / t_kkt[, "lp"]),
    check.names = FALSE)
  # LSQR on the two programs' own systems, the same direction
  set.seed(10)
  db <- rnorm(pr$m); dc <- rnorm(n)
  ref <- quietly(derivative(pr$qp, db = db, dc = dc, method = "sparse"))
  ref_lp <- quietly(derivative(pr$lp, db = db, dc = dc, method = "sparse"))
  for (w in c("qp", "lp")) {
    sol <- if (w == "qp") pr$qp else pr$lp
    d2 <- quietly(derivative(sol, db = db, dc = dc, method = "lsqr"))   # first: with the probe
    st <- d2$info$lsqr[[1]]
    rows_lsqr[[length(rows_lsqr) + 1L]] <- data.frame(
      N = N, program = if (w == "qp") "with P" else "P removed (LP)",
      "LSQR iterations" = st$itn, "stop" = korvan:::lsqr_stop_name(st$istop),
      "condition estimate" = sprintf("%.2g", st$acond),
      "time of one derivative" = fmt_time(timed(function()
        quietly(derivative(sol, db = db, dc = dc, method = "lsqr")))),
      "dx: difference from sparse" = sprintf("%.1e", rel_err(d2$dx,
                                                             (if (w == "qp") ref else ref_lp)$dx)),
      warnings = sub("^ \\((.*)\\)$", "\\1", {
        wc <- attr(d2, "warned")
        if (length(wc)) paste0(" (", paste(sub("korvan_", "", wc), collapse = ", "), ")") else ""
      }), check.names = FALSE)
  }
  # what the set-up holds: one Q_P (and P by reference), not Q and Q_P
  e <- korvan:::solution_entry(pr$qp)
  Q_plain <- embedding_matrix(pr$A, pr$qp$b, pr$qp$c)
  sparse_in <- function(obj) {
    # every dgCMatrix held by the system, with its size
    out <- character()
    for (nm in names(obj)) if (inherits(obj[[nm]], "sparseMatrix")) {
      out <- c(out, sprintf("%s (%s, %s)", nm, class(obj[[nm]])[1],
                            format(object.size(obj[[nm]]), units = "MB", digits = 3)))
    }
    paste(out, collapse = "; ")
  }
  rows_mem[[length(rows_mem) + 1L]] <- data.frame(
    N = N, "sparse matrices in the derivative system" = sparse_in(e$sys),
    "size of Q_P" = format(object.size(e$sys$Q), units = "MB", digits = 3),
    "size of Q (no P)" = format(object.size(Q_plain), units = "MB", digits = 3),
    "size of P" = format(object.size(pr$P), units = "MB", digits = 3),
    "system's P identical to the solution's" = identical(e$sys$P, pr$qp$P),
    check.names = FALSE)
}

cat("### One LSQR iteration (one product with M and one with M'), with P and with P removed\n\n")
md_table(do.call(rbind, rows_it))
cat("### One sparse factorisation of J = [[P, A'D], [A, D - I]], with P and with P removed\n\n")
md_table(do.call(rbind, rows_fac))
cat("Target: with P ≤ 1.2× P removed, for the iteration and for the factorisation.\n\n")
cat("### LSQR on each program's own derivative system (same direction (db, dc))\n\n")
md_table(do.call(rbind, rows_lsqr))
cat("### What the derivative system holds (the solution's cache after its LSQR derivatives)\n\n")
md_table(do.call(rbind, rows_mem))
