# The test suite's planted programs (every family, three seeds, every road)
# differentiated forward and reverse by two installed versions of korvan, and
# the largest relative difference of each result, road by road.
#
#   Rscript bench/equivalence.R OLD_LIB NEW_LIB
#
# (Run from the repository's root: it reads the planted programs from
# tests/testthat/helper-planted.R.)
args <- commandArgs(TRUE)
if (length(args) == 1L && !identical(args[1], "--run")) stop("give two libraries")
if (length(args) >= 3L && args[1] == "--run") {
  # one version, in a process of its own: its results to the file args[3]
  library(korvan, lib.loc = args[2])
  source(file.path("tests", "testthat", "helper-planted.R"))
  quiet <- function(expr) {
    withCallingHandlers(expr, warning = function(w) invokeRestart("muffleWarning"),
                        message = function(m) invokeRestart("muffleMessage"))
  }
  out <- list()
  for (fam in names(planted_families)) for (seed in 1:3) {
    P <- plant_program(planted_families[[fam]], seed)
    sol <- planted_solution(P)
    d <- random_direction(P, seed + 10)
    set.seed(seed + 20)
    g <- list(dx = rnorm(length(P$x)), dy = rnorm(length(P$y)), ds = rnorm(length(P$s)))
    for (method in c("sparse", "dense", "lsqr")) {
      fw <- quiet(derivative(sol, d$dA, d$db, d$dc, method = method))
      bw <- quiet(adjoint_derivative(sol, g$dx, g$dy, g$ds, method = method))
      out[[paste(fam, seed, method)]] <- list(dx = fw$dx, dy = fw$dy, ds = fw$ds,
                                              range = fw$range, db = bw$db, dc = bw$dc,
                                              dA = bw$dA@x)
    }
  }
  saveRDS(out, args[3])
  quit(save = "no")
}
files <- c(tempfile(), tempfile())
for (i in 1:2) {
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                        value = TRUE)[1])),
                      "--run", shQuote(args[i]), shQuote(files[i])))
  if (status != 0) stop("the run with ", args[i], " failed")
}
a <- readRDS(files[1]); b <- readRDS(files[2])
rel <- function(u, v) {
  u <- as.numeric(u); v <- as.numeric(v)
  if (!length(u)) return(0)
  max(abs(u - v)) / max(1e-300, max(abs(u)))
}
res <- sapply(names(a), function(k) sapply(names(a[[k]]), function(f) rel(a[[k]][[f]], b[[k]][[f]])))
exp_cones <- grepl("exponential|mixed", colnames(res))
cat("| road | families without exponential cones | with exponential cones |\n|---|---|---|\n")
for (road in c("sparse", "dense", "lsqr")) {
  sel <- grepl(paste0(" ", road, "$"), colnames(res))
  cat(sprintf("| %s | %.2g | %.2g |\n", road, max(res[, sel & !exp_cones]),
              max(res[, sel & exp_cones])))
}
