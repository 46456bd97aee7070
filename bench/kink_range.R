# The steps to each cone's kinks after a derivative (derivative_range(), the
# `range` of every forward result) on the four small programs of small.R, for
# one direction and for 20 directions at once; and, on an LP, the sensitivity
# report's orthant shortcut (orthant_range(), over the report's many
# directions given as triplets) against derivative_range() on the same
# directions. Time per call: the median over 7 batches of calls, each batch
# about 0.1 s (no package beyond korvan's own needed).
#
#   KORVAN_LIB=/path/to/lib Rscript bench/kink_range.R
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                    value = TRUE)[1])), "common.R"))
# small.R's programs, without running its tables
local({
  exprs <- parse(file.path(bench_dir, "small.R"))
  keep <- vapply(exprs, function(e) {
    is.call(e) && identical(e[[1]], as.name("<-")) &&
      as.character(e[[2]]) %in% c("small_programs", "prepare", "korvan_solve")
  }, logical(1))
  for (e in exprs[keep]) eval(e, globalenv())
})
k <- asNamespace("korvan")
per_call <- function(f) {
  f()
  n <- 1L
  repeat {   # a batch long enough for the clock
    t <- system.time(for (i in seq_len(n)) f())[["elapsed"]]
    if (t >= 0.1) break
    n <- n * 2L
  }
  median(replicate(7L, system.time(for (i in seq_len(n)) f())[["elapsed"]])) / n
}

machine_line()
rows <- list()
for (pr in small_programs()) {
  pr <- prepare(pr)
  sol <- suppressWarnings(korvan_solve(pr))
  m <- nrow(pr$A)
  set.seed(7)
  db <- rnorm(m)
  DB <- matrix(rnorm(m * 20), m)
  d1 <- derivative(sol, db = db)
  d20 <- derivative(sol, db = DB)
  sys <- k$solution_entry(sol)$sys
  dv1 <- matrix(d1$dy - d1$ds)
  dv20 <- d20$dy - d20$ds
  t1 <- per_call(function() k$derivative_range(sys, dv1, exact = TRUE))
  t20 <- per_call(function() k$derivative_range(sys, dv20, exact = TRUE))
  rows[[length(rows) + 1L]] <- data.frame(
    program = pr$label,
    cones = paste(vapply(unclass(sol$cones), function(b) {
      paste0(b$name, " ", if (length(b$size) > 1L) paste0(length(b$size), " cones") else b$size)
    }, ""), collapse = ", "),
    one_direction = fmt_time(t1), k20 = fmt_time(t20), stringsAsFactors = FALSE)
}
cat("derivative_range() after a derivative (db random), median of 7 batches\n\n")
md_table(do.call(rbind, rows))

# the sensitivity report's directions: sparse columns of dv, one or a few
# entries each, as triplets for orthant_range() and dense for
# derivative_range(); on the LP of small.R and on a larger point of zero and
# orthant rows (no program: the steps need v alone)
pr <- prepare(small_programs()$lp)
sol <- suppressWarnings(korvan_solve(pr))
cases <- list(list(label = "LP 150 x 100", sys = k$solution_entry(sol)$sys, nnz = 5L,
                   k = c(1L, 20L, 250L)))
set.seed(4)
K <- cones(z = 1000, l = 9000)
cases[[2]] <- list(label = "z 1000, l 9000 (v random)",
                   sys = list(m = 10000L, v = rnorm(10000) * (runif(10000) < 0.7),
                              raw = k$cones_raw(K), lay = k$cone_layout(K)),
                   nnz = 1L, k = c(20L, 1000L))
out <- list()
for (cs in cases) for (kd in cs$k) {
  sys <- cs$sys
  lay <- sys$lay
  orth <- rep(FALSE, sys$m)
  for (r in which(lay$name == "l")) orth[k$block_index(lay, r)] <- TRUE
  set.seed(3)
  nnz <- cs$nnz
  trip <- list(i = unlist(lapply(seq_len(kd), function(j) sample.int(sys$m, nnz))),
               j = rep(seq_len(kd), each = nnz), x = rnorm(kd * nnz))
  dv <- matrix(0, sys$m, kd)
  dv[cbind(trip$i, trip$j)] <- trip$x
  a <- k$orthant_range(sys$v, trip, kd, orth)$range
  b <- k$derivative_range(sys, dv, exact = TRUE)$range
  stopifnot(isTRUE(all.equal(a, b)))
  to <- per_call(function() k$orthant_range(sys$v, trip, kd, orth))
  td <- per_call(function() {
    dv <- matrix(0, sys$m, kd)
    dv[cbind(trip$i, trip$j)] <- trip$x
    k$derivative_range(sys, dv, exact = TRUE)
  })
  out[[length(out) + 1L]] <- data.frame(point = cs$label, entries = nnz, directions = kd,
                                        orthant_range = fmt_time(to),
                                        derivative_range_dense = fmt_time(td),
                                        stringsAsFactors = FALSE)
}
cat("Sparse directions (entries of each): orthant_range() on triplets against ",
    "derivative_range() on the dense dv (forming it included)\n\n", sep = "")
md_table(do.call(rbind, out))
