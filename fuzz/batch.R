# One fuzz batch, run in its own R process by fuzz/run.sh:
#
#   Rscript fuzz/batch.R SEED BATCH FROM TO LOG RESULT [show]
#
# Runs cases FROM..TO of batch BATCH. Case k is generated from its own seed
# (SEED, BATCH, k), so any case can be rerun alone. Before each call the case
# is appended to LOG (and flushed), so after a crash or a hang the last line of
# LOG names the offending case. At the end RESULT gets the counts and one
# "FAIL" line per wrong result, R warning or suspicious error. With "show",
# each case's arguments are printed in full (dput) and its outcome too.

argv <- commandArgs(trailingOnly = TRUE)
if (length(argv) < 6L) stop("usage: batch.R SEED BATCH FROM TO LOG RESULT [show]")
seed <- as.integer(argv[1]); batch <- as.integer(argv[2])
from <- as.integer(argv[3]); to <- as.integer(argv[4])
log_file <- argv[5]; result_file <- argv[6]
show <- length(argv) >= 7L && argv[7] == "show"

here <- if (nzchar(Sys.getenv("FUZZ_HERE"))) Sys.getenv("FUZZ_HERE") else local({
  a <- commandArgs(FALSE)
  f <- c(sub("^--file=", "", grep("^--file=", a, value = TRUE)), a[which(a == "-f") + 1L])
  dirname(normalizePath(f[1]))
})

suppressPackageStartupMessages({
  library(methods)
  library(Matrix)
  library(korvan)
})
source(file.path(here, "generators.R"))
source(file.path(here, "targets.R"))

setClass("fuzzDgC", contains = "dgCMatrix")
options(warn = 0)

ns <- asNamespace("korvan")
targets <- fuzz_targets(ns)
# Under gctorture (a collection at every allocation, which exposes values
# left unprotected) only the compiled routines are called: it is slow.
torture <- nzchar(Sys.getenv("FUZZ_GCTORTURE"))
if (torture) targets <- targets[grepl("^cpp_", names(targets))]

# Warnings that R's own coercion gives for documented conversions (a double
# outside the integer range becomes NA, a complex loses its imaginary part).
# Every other warning is a failure.
coercion_warning <- "NAs introduced by coercion|imaginary parts discarded|out-of-range values treated as 0"
# Errors that mean the library tried what it should have refused.
# A large negative length or total in a message means a 32-bit size
# overflowed.
suspicious_error <- "(length|total|elements|entries|size|rows|columns)[^.]* (is|of|has) -[0-9]{6}|bad_alloc|unknown reason|cannot allocate|length_error|subscript out of bounds|stack imbalance|INTEGER\\(\\) can only|REAL\\(\\) can only"

log_con <- file(log_file, open = "a")
note <- function(...) {
  cat(..., "\n", sep = "", file = log_con)
  flush(log_con)
}

counts <- c(calls = 0, ok = 0, errors = 0, warnings = 0, coercion_warnings = 0, bad_results = 0,
            suspicious_errors = 0, canary_failures = 0)
fails <- character(0)
messages <- character(0)
slowest <- c(time = 0, case = NA)

# Runs one call; returns list(kind, value or condition, warnings).
run_call <- function(fun, args) {
  env <- list2env(args, parent = emptyenv())
  call <- as.call(c(list(fun), stats::setNames(lapply(names(args), as.name), names(args))))
  warns <- character(0)
  if (torture) {
    gctorture(TRUE)
    on.exit(gctorture(FALSE))
  }
  out <- tryCatch(
    withCallingHandlers(
      list(kind = "value", value = eval(call, env)),
      warning = function(w) warns <<- c(warns, conditionMessage(w))),
    error = function(e) list(kind = "error", value = e))
  if (torture) gctorture(FALSE)
  out$warnings <- warns
  out
}

# Fixed well-formed calls whose results must never change within a process:
# a failed call must leave nothing behind.
canaries <- list(
  function() .Call(ns[["_korvan_cpp_project_exp_cone"]], c(1, 1, 1)),
  function() .Call(ns[["_korvan_cpp_in_exp"]], c(0, 1, 1)),
  function() .Call(ns[["_korvan_cpp_dprojection_dense"]], c(1, -2, 3),
                   list(list(name = "q", size = 3)), FALSE),
  function() .Call(ns[["_korvan_cpp_lsqr_sparse"]],
                   methods::as(Matrix::Matrix(c(2, 1, 0, 1, 3, 1), 3, 2, sparse = TRUE), "generalMatrix"),
                   c(1, 2, 3), 0, 1e-10, 1e-10, 1e8, -1L)
)
canary_ref <- lapply(canaries, function(f) f())

skip <- Sys.getenv("FUZZ_SKIP")
gc_each <- nzchar(Sys.getenv("FUZZ_GC_EACH"))
only <- as.integer(strsplit(Sys.getenv("FUZZ_ONLY"), ",")[[1]])   # debugging: a subset
for (k in seq.int(from, to)) {
  if (length(only) && !(k %in% only)) next
  set.seed((seed * 1000003 + batch * 10007 + k) %% .Machine$integer.max)
  target <- pick_target(targets)
  case <- tryCatch(target$make(), error = function(e) e)
  if (inherits(case, "error")) {
    fails <- c(fails, sprintf("FAIL fuzz generator of %s stopped in case %d/%d: %s",
                              target$name, batch, k, conditionMessage(case)))
    next
  }
  if (torture && (utils::object.size(case$args) > 1e5 ||
                  any(vapply(case$args, function(a) is.list(a) && length(a) > 20, logical(1))))) {
    next   # too slow when every allocation collects
  }
  if (nzchar(skip) && grepl(skip, target$name)) next   # debugging: leave out some targets
  desc <- sprintf("case %d/%d %s: %s", batch, k, target$name, case$desc)
  note("CASE ", desc, " :: ", describe_args(case$args))
  if (show) {
    cat("\n", desc, "\n", sep = "")
    for (nm in names(case$args)) {
      cat(nm, "= "); dput(case$args[[nm]])
    }
  }
  t0 <- proc.time()[["elapsed"]]
  out <- run_call(target$fun, case$args)
  dt <- proc.time()[["elapsed"]] - t0
  if (gc_each) invisible(gc(full = TRUE))   # debugging: a corrupted heap shows at once
  if (dt > slowest[["time"]]) slowest <- c(time = dt, case = k)
  counts[["calls"]] <- counts[["calls"]] + 1
  if (show) {
    cat("->", out$kind, if (out$kind == "error") conditionMessage(out$value), "\n")
    if (out$kind == "value") str(out$value)
    if (length(out$warnings)) cat("warnings:", out$warnings, sep = "\n  ")
  }
  allowed <- paste(c(coercion_warning, target$warning_ok), collapse = "|")
  bad_warns <- out$warnings[!grepl(allowed, out$warnings)]
  if (length(out$warnings) > length(bad_warns)) {
    counts[["coercion_warnings"]] <- counts[["coercion_warnings"]] + 1
  }
  if (length(bad_warns)) {
    counts[["warnings"]] <- counts[["warnings"]] + 1
    fails <- c(fails, paste0("FAIL warning [", paste(unique(bad_warns), collapse = " / "), "] in ", desc))
  }
  if (out$kind == "error") {
    counts[["errors"]] <- counts[["errors"]] + 1
    msg <- conditionMessage(out$value)
    cls <- paste(class(out$value), collapse = ",")
    if (!nzchar(msg) || grepl(suspicious_error, paste(msg, cls))) {
      counts[["suspicious_errors"]] <- counts[["suspicious_errors"]] + 1
      fails <- c(fails, paste0("FAIL suspicious error [", cls, ": ", msg, "] in ", desc))
    }
    messages <- c(messages, paste0(target$name, "\t", gsub("[0-9]+", "#", gsub("\n", " ", substr(msg, 1, 200)))))
  } else if (!isTRUE(tryCatch(target$check(case$args, out$value), error = function(e) FALSE))) {
    counts[["bad_results"]] <- counts[["bad_results"]] + 1
    fails <- c(fails, paste0("FAIL result of the wrong kind (",
                             paste(utils::capture.output(utils::str(out$value, max.level = 1, vec.len = 2)),
                                   collapse = " "), ") in ", desc))
  } else {
    counts[["ok"]] <- counts[["ok"]] + 1
  }
  if (k %% 20L == 0L || k == to) {
    now <- lapply(canaries, function(f) tryCatch(f(), error = function(e) e))
    if (!identical(now, canary_ref)) {
      counts[["canary_failures"]] <- counts[["canary_failures"]] + 1
      fails <- c(fails, paste0("FAIL a well-formed call changed its result after ", desc))
      canary_ref <- now
    }
  }
}
note("DONE batch ", batch, " cases ", from, "..", to)
close(log_con)

res <- c(sprintf("count %s %d", names(counts), as.integer(counts)),
         sprintf("slowest %.3f %s", slowest[["time"]], slowest[["case"]]),
         fails, paste0("MSG ", unique(messages)))
cat(res, sep = "\n", file = result_file, append = TRUE)
