# Degenerate real QPs: the Maros-Meszaros fixtures in ../shared/fixtures/qp/
# (relative to the repository's root; minimise ½x'Px + q'x subject to
# l <= A x <= u), solved with Clarabel through solve_cone_program() at its
# defaults and differentiated. Per problem, one row:
#   solve      seconds of solve_cone_program() (Clarabel and refinement)
#   refined    refinement's largest relative KKT residual, before -> after,
#              and its factorisations
#   reason     why refinement stopped (shortened)
#   first      first derivative (db, random direction) / solve
#   later      a later direction (dc) / first
#   warnings   the derivative's warning classes (nonunique, not_diff, ...)
#   fd         relative error of dx against central differences of tight
#              re-solves (tol 1e-10, step 1e-6 of the direction's scale),
#              where the solve took at most `KORVAN_FD_MAX` seconds (default 5)
#   adjoint    the dot-product identity's relative mismatch, forward against
#              reverse on the same solution
#   verdict    "ok", "warned", "SILENT WRONG" (no warning, fd error above
#              1e-5), "FALSE ALARM" (warned on DUALC1 or PRIMALC1, whose
#              derivatives exist)
# Timings are wall seconds on this machine; figures for the ratios need a
# quiet machine. The problems run small to large; the three large ones
# (CVXQP2_L, AUG2DQP, CONT-100) only when asked for ("all" or by name).
#
#   KORVAN_LIB=/path/to/lib Rscript bench/degenerate_qp.R [small | all | NAME ...]
lib <- Sys.getenv("KORVAN_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(Matrix)
  library(korvan)
})
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
root <- normalizePath(file.path(dirname(script), ".."))
fixtures <- normalizePath(file.path(root, "..", "shared", "fixtures", "qp"), mustWork = FALSE)
if (!dir.exists(fixtures)) stop("the fixtures are not at ", fixtures)

small <- c("DUALC1", "PRIMALC1", "QSCTAP1", "QBORE3D", "QSCSD1", "CVXQP3_M", "Q25FV47",
           "QSCTAP3", "QPILOTNO", "QSCSD8", "AUG3DCQP", "STCQP1", "QSHIP08L")
large <- c("CVXQP2_L", "AUG2DQP", "CONT-100")
args <- commandArgs(TRUE)
names_run <- if (!length(args) || identical(args, "small")) small else
  if (identical(args, "all")) c(small, large) else args
fd_max <- as.numeric(Sys.getenv("KORVAN_FD_MAX", "5"))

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

# value, wall seconds and the warning classes of f()
run <- function(f) {
  warned <- character()
  t0 <- proc.time()[["elapsed"]]
  v <- withCallingHandlers(f(), warning = function(w) {
    warned <<- c(warned, setdiff(class(w), c("korvan_warning", "warning", "condition")))
    invokeRestart("muffleWarning")
  })
  list(v = v, t = proc.time()[["elapsed"]] - t0, warned = unique(warned))
}

short_reason <- function(r) {
  r <- gsub("the optimality conditions are singular at this point", "J singular", r)
  r <- gsub("two Newton steps in a row did not lower the residual", "Newton stalled", r)
  r <- gsub("regularised steps reached rounding level", "polished to rounding", r)
  r <- gsub("the residual is at rounding level", "rounding", r)
  r <- gsub("three regularised steps in a row \\(delta up to ([^)]*)\\) did not lower the residual",
            "polish rejected (delta \\1)", r)
  r <- gsub("the active-set polish lowered it to [^ ]* \\(([0-9]+) solves?\\)", "active-set polish (\\1)", r)
  r <- gsub("the active-set polish did not lower it \\(([0-9]+) solves?\\)", "active-set polish failed (\\1)", r)
  r <- gsub("regularised steps: ", "polish: ", r)
  r <- gsub("its work budget \\(([^ ]*) factorisations? of the optimality conditions\\) is spent; raise options\\(korvan.refine_budget\\) to refine further",
            "work budget (\\1) spent", r)
  r
}

short_warn <- function(w) {
  w <- sub("^korvan_", "", w)
  w <- sub("nonunique_solution", "nonunique", w)
  w <- sub("not_differentiable", "not_diff", w)
  w <- sub("inaccurate_solution", "inacc_sol", w)
  w <- sub("inaccurate_derivative", "inacc_deriv", w)
  if (!length(w)) "-" else paste(sort(unique(w)), collapse = ", ")
}

rows <- list()
cat(sprintf("machine: %s, %d cores, R %s, %s\n", Sys.info()[["nodename"]],
            parallel::detectCores(), getRversion(), format(Sys.time(), "%Y-%m-%d %H:%M UTC",
                                                           tz = "UTC")))
cat("| problem | n | m | solve s | status | refined | reason | first / solve | later / first |",
    "warnings | fd err | adjoint | verdict |\n")
cat("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n")
for (name in names_run) {
  pr <- read_qp(name)
  s <- run(function() solve_cone_program(pr$A, pr$b, pr$c, pr$cones, P = pr$P,
                                         solver = "clarabel"))
  sol <- s$v
  ref <- sol$info$refine
  if (!sol$status %in% c("optimal", "optimal_inaccurate")) {
    cat(sprintf("| %s | %d | %d | %.3g | %s | - | - | - | - | - | - | - | not solved |\n",
                name, ncol(pr$A), nrow(pr$A), s$t, sol$status))
    next
  }
  set.seed(1)
  db <- rnorm(length(pr$b)) * pmax(abs(pr$b), 1)
  dc <- rnorm(length(pr$c)) * pmax(abs(pr$c), 1)
  gx <- rnorm(length(pr$c))
  d1 <- run(function() derivative(sol, db = db))
  d2 <- run(function() derivative(sol, dc = dc))
  g <- run(function() adjoint_derivative(sol, dx = gx))
  warned <- unique(c(d1$warned, d2$warned, g$warned, d1$v$info$warnings))
  lhs <- sum(gx * d1$v$dx)
  rhs <- sum(g$v$db * db)
  adjoint <- abs(lhs - rhs) / max(abs(lhs), abs(rhs), 1e-300)
  fd_err <- NA_real_
  if (s$t <= fd_max) {
    h <- 1e-6
    re <- function(t) suppressWarnings(solve_cone_program(pr$A, pr$b + t * db, pr$c, pr$cones,
                                                          P = pr$P, solver = "clarabel",
                                                          tol = 1e-10))
    p <- re(h); q <- re(-h)
    if (all(c(p$status, q$status) %in% c("optimal", "optimal_inaccurate"))) {
      fd <- (p$x - q$x) / (2 * h)
      fd_err <- sqrt(sum((d1$v$dx - fd)^2)) / max(sqrt(sum(fd^2)), 1e-300)
    }
  }
  warned_d <- any(c("korvan_nonunique_solution", "korvan_not_differentiable",
                    "korvan_inaccurate_solution", "korvan_inaccurate_derivative") %in% warned)
  verdict <- if (name %in% c("DUALC1", "PRIMALC1") && warned_d) "FALSE ALARM" else
    if (!warned_d && isTRUE(fd_err > 1e-5)) "SILENT WRONG" else
      if (warned_d) "warned" else "ok"
  cat(sprintf("| %s | %d | %d | %.3g | %s | %.1e -> %.1e (%d f) | %s | %.2f | %.3f | %s | %s | %.1e | %s |\n",
              name, ncol(pr$A), nrow(pr$A), s$t, sol$status, ref$before, ref$after,
              ref$factorisations, short_reason(ref$reason), d1$t / s$t, d2$t / d1$t,
              short_warn(warned), if (is.na(fd_err)) "-" else sprintf("%.1e", fd_err),
              adjoint, verdict))
  rows[[name]] <- data.frame(name = name, solve = s$t, after = ref$after,
                             first = d1$t / s$t, later = d2$t / d1$t)
  rm(sol, s, d1, d2, g); invisible(gc())
}
if (length(rows)) {
  tab <- do.call(rbind, rows)
  cat(sprintf(paste0("\nrefined to <= 1e-10: %d of %d; first / solve: median %.2f, max %.2f; ",
                     "later / first: median %.3f, max %.3f\n"),
              sum(tab$after <= 1e-10), nrow(tab), stats::median(tab$first), max(tab$first),
              stats::median(tab$later), max(tab$later)))
}
