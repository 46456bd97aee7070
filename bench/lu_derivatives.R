# How far the derivatives moved when J's sparse LU changed: forward
# derivatives (dx, dy, ds along a fixed random direction of A, b, c) of the
# test suite's programs, every J taken by the sparse backend
# (options(korvan.dense_max = 0)), written by one installed korvan and
# compared with those of another:
#   (method = "sparse")
#   - the planted programs of tests/testthat/helper-planted.R (each family,
#     three seeds, LPs and QPs), as cone_solution()s at their exact points;
#   - the small programs of tests/testthat/test-program.R and the QPs
#     DUALC1 and PRIMALC1, solved by Clarabel and refined (the refined point
#     is the LU's too, so these measure both).
#
#   KORVAN_LIB=old Rscript bench/lu_derivatives.R write old.rds
#   KORVAN_LIB=new Rscript bench/lu_derivatives.R write new.rds
#   Rscript bench/lu_derivatives.R compare old.rds new.rds
args <- commandArgs(TRUE)
if (length(args) && args[1] == "compare") {
  a <- readRDS(args[2]); b <- readRDS(args[3])
  rel <- function(x, y) sqrt(sum((x - y)^2)) / max(sqrt(sum(y^2)), 1e-300)
  out <- do.call(rbind, lapply(names(a), function(nm) {
    da <- a[[nm]]; db <- b[[nm]]
    data.frame(program = nm,
               point = if (is.null(da$x)) NA else rel(db$x, da$x),
               dx = rel(db$dx, da$dx), dy = rel(db$dy, da$dy), ds = rel(db$ds, da$ds))
  }))
  print(out, digits = 2)
  cat(sprintf("largest relative change of a derivative: %.2g (of a refined point: %.2g)\n",
              max(unlist(out[c("dx", "dy", "ds")])), max(out$point, na.rm = TRUE)))
  quit(save = "no")
}
lib <- Sys.getenv("KORVAN_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(korvan))
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
root <- normalizePath(file.path(dirname(script), ".."))
source(file.path(root, "tests", "testthat", "helper-planted.R"))
options(korvan.dense_max = 0)

direction <- function(m, n, seed) {
  set.seed(seed)
  list(dA = matrix(rnorm(m * n), m, n), db = rnorm(m), dc = rnorm(n))
}
derivs <- function(sol, seed = 99) {
  d <- direction(nrow(sol$A), ncol(sol$A), seed)
  r <- suppressWarnings(derivative(sol, dA = d$dA, db = d$db, dc = d$dc, method = "sparse"))
  stopifnot(identical(korvan:::solution_kkt(korvan:::solution_entry(sol))$lu$backend, "sparse"))
  list(dx = r$dx, dy = r$dy, ds = r$ds)
}
res <- list()
for (fam in names(planted_families)) {
  for (seed in 1:3) {
    P <- plant_program(planted_families[[fam]], seed)
    res[[sprintf("planted %s %d", fam, seed)]] <- derivs(planted_solution(P))
    Q <- plant_qp(planted_families[[fam]], seed)
    res[[sprintf("planted QP %s %d", fam, seed)]] <- derivs(planted_qp_solution(Q))
  }
}
# the test suite's small programs and two real QPs, solved and refined
set.seed(11)
n <- 6
G <- matrix(rnorm(12 * n), 12)
F <- matrix(rnorm(n * n), n)
lp_A <- rbind(matrix(rnorm(2 * n), 2), -diag(n))
x0 <- runif(n, 0.5, 1)
solved <- list(
  lp = list(A = lp_A, b = c(as.numeric(lp_A[1:2, ] %*% x0) * 1.1, numeric(n)),
            c = runif(n, 0.2, 1), cones = cones(z = 2, l = n), P = NULL),
  qp = list(A = G, b = runif(12, 0.5, 1.5), c = rnorm(n), cones = cones(l = 12),
            P = crossprod(F) / n + diag(0.1, n)),
  socp = list(A = rbind(rep(1, n), -diag(n), 0, -F / 5), b = c(1, numeric(n), 0.22, numeric(n)),
              c = -runif(n, 0.01, 0.1), cones = cones(z = 1, l = n, q = n + 1), P = NULL))
fixtures <- file.path(root, "..", "shared", "fixtures", "qp")
if (!dir.exists(fixtures)) fixtures <- "/work/shared/fixtures/qp"
for (nm in c("DUALC1", "PRIMALC1")) {
  dir <- file.path(fixtures, nm)
  A <- methods::as(Matrix::readMM(file.path(dir, "A.mtx")), "CsparseMatrix")
  Pm <- methods::as(Matrix::readMM(file.path(dir, "P.mtx")), "CsparseMatrix")
  rd <- function(f) scan(file.path(dir, f), quiet = TRUE)
  q <- rd("q.txt"); l <- rd("l.txt"); u <- rd("u.txt")
  eq <- is.finite(l) & is.finite(u) & l == u
  up <- !eq & is.finite(u); lo <- !eq & is.finite(l)
  solved[[nm]] <- list(A = rbind(A[eq, , drop = FALSE], A[up, , drop = FALSE], -A[lo, , drop = FALSE]),
                       b = c(u[eq], u[up], -l[lo]), c = q, P = Pm,
                       cones = cones(z = sum(eq), l = sum(up) + sum(lo)))
}
for (nm in names(solved)) {
  pr <- solved[[nm]]
  sol <- suppressWarnings(solve_cone_program(pr$A, pr$b, pr$c, pr$cones, P = pr$P,
                                             solver = "clarabel"))
  r <- derivs(sol)
  r$x <- c(sol$x, sol$y, sol$s)
  res[[paste("solved", nm)]] <- r
}
saveRDS(res, args[2])
cat("wrote", length(res), "programs to", args[2], "\n")
