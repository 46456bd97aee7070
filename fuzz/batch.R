# One fuzz batch, run in its own R process by fuzz/run.sh:
#
#   Rscript fuzz/batch.R SEED BATCH FROM TO LOG RESULT [show]
#
# Runs cases FROM..TO of batch BATCH: batches below 1000 call the compiled
# routines and the kernel functions, batches from 1000 on the user-facing API
# (api.R). Case k is generated from its own seed (SEED, BATCH, k), so any case
# can be rerun alone. Before each call the case is appended to LOG (and
# flushed), so after a crash or a hang the last line of LOG names the
# offending case. At the end RESULT gets the counts and one "FAIL" line per
# failed call. With "show", each case's arguments are printed in full (dput)
# and its outcome too.
#
# Every call is also checked for what it must leave alone: each argument is
# unchanged bit for bit (serialize() before and after), the options() and
# the output diversions (sinks) are as they were, and, for R functions,
# .Random.seed is unchanged or still absent (it is removed before 3 calls in
# 10). For the user API no condition may leak but korvan's own classed
# warnings (class korvan_warning) and messages (korvan_message), an error
# must name an argument that was broken, and a call with nothing broken must
# not fail. The compiled routines may also give R's documented coercion
# warnings.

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
part <- if (batch >= 1000L) "api" else "routines"
if (part == "api") {
  source(file.path(here, "api.R"))
  source(file.path(here, "..", "tests", "testthat", "helper-planted.R"))
}

setClass("fuzzDgC", contains = "dgCMatrix")
options(warn = 0)
# the cases make closures by the hundred: compiling each one costs more than
# running it
invisible(compiler::enableJIT(0))

ns <- asNamespace("korvan")
targets <- fuzz_targets(ns, part)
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

# Every registered routine has a target: one without is a failure (of the
# first routine batch, so counted once).
uncovered <- if (part == "routines" && batch == 1L && from == 1L) {
  reg <- sub("^_korvan_", "", names(getDLLRegisteredRoutines("korvan")$.Call))
  setdiff(reg, names(routine_specs))
}
fails <- sprintf("FAIL the routine %s has no fuzz target (fuzz/generators.R)", uncovered)

log_con <- file(log_file, open = "a")
note <- function(...) {
  cat(..., "\n", sep = "", file = log_con)
  flush(log_con)
}

counts <- c(calls = 0, ok = 0, errors = 0, warnings = 0, coercion_warnings = 0, bad_results = 0,
            suspicious_errors = 0, canary_failures = 0, leaks = 0, inputs_changed = 0,
            state_changed = 0, unexpected_errors = 0, unnamed_errors = 0)
messages <- character(0)
slowest <- c(time = 0, case = NA)

# serialize() of an argument, where an environment counts by what it holds
# (compared by value, not by address), except the process stamp `pid` that
# korvan writes on a solution's cache token (an environment with an `id`)
# that came from another process: the token is the solution's handle on its
# cache, which korvan keeps up to date by design.
# Version 2 of the format writes ALTREP objects as plain vectors: a compact
# sequence or a deferred string expanded by reading it is the same value.
snapshot <- function(x) serialize(x, NULL, version = 2L, refhook = env_hook)
env_depth <- 0L
env_hook <- function(e) {
  if (!is.environment(e)) return(NULL)
  if (env_depth > 4L) return("<deep environment>")
  env_depth <<- env_depth + 1L
  on.exit(env_depth <<- env_depth - 1L)
  nms <- sort(ls(e, all.names = TRUE))
  if ("id" %in% nms) nms <- setdiff(nms, "pid")
  vals <- vapply(nms, function(nm) {
    v <- get0(nm, envir = e, inherits = FALSE)
    paste(as.character(snapshot(v)), collapse = "")
  }, "")
  paste0("<environment ", paste(nms, vals, sep = "=", collapse = ";"), ">")
}

rng_state <- function() get0(".Random.seed", envir = globalenv(), inherits = FALSE)

# Runs one call; returns list(kind, value or condition, warnings, messages,
# changes to the state the call must leave alone). The arguments reach the
# function under their own names (several may share one, or have none)
# through variables of an environment, so that a symbol or a call as a value
# stays a value.
run_call <- function(fun, args, target, drop_seed = FALSE) {
  vars <- sprintf(".arg%d", seq_along(args))
  env <- list2env(stats::setNames(args, vars), parent = emptyenv())
  call <- as.call(c(list(fun), stats::setNames(lapply(vars, as.name), names(args))))
  warns <- list()
  msgs <- list()
  before <- lapply(args, snapshot)
  if (drop_seed) rm(".Random.seed", envir = globalenv())
  seed0 <- rng_state()
  opts0 <- options()
  sinks0 <- sink.number()
  if (torture) {
    gctorture(TRUE)
    on.exit(gctorture(FALSE))
  }
  run <- function() tryCatch(
    withCallingHandlers(
      list(kind = "value", value = eval(call, env)),
      warning = function(w) {
        warns[[length(warns) + 1L]] <<- w
        invokeRestart("muffleWarning")
      },
      message = function(m) {
        msgs[[length(msgs) + 1L]] <<- m
        invokeRestart("muffleMessage")
      }),
    error = function(e) list(kind = "error", value = e))
  # the user API prints (print methods, solver output): kept out of the logs
  if (isTRUE(target$api)) utils::capture.output(out <- run()) else out <- run()
  if (torture) gctorture(FALSE)
  out$warnings <- warns
  out$messages <- msgs
  idx <- which(!vapply(seq_along(args), function(i) identical(before[[i]], snapshot(args[[i]])),
                       logical(1)))
  labels <- if (is.null(names(args))) rep("", length(args)) else names(args)
  labels[!nzchar(labels)] <- paste0("argument ", seq_along(args))[!nzchar(labels)]
  out$changed_args <- labels[idx]
  out$state <- c(
    if (!isTRUE(target$rng_touched) && !identical(rng_state(), seed0))
      if (is.null(seed0)) "created .Random.seed" else "changed .Random.seed",
    if (!identical(options(), opts0)) {
      o <- options(); k <- union(names(o), names(opts0))
      paste0("changed options(", paste(k[!mapply(identical, o[k], opts0[k])], collapse = ", "), ")")
    },
    if (sink.number() != sinks0) "left an output diversion (sink) open")
  out
}

# Patterns an error message must hold to name argument `nm`: `nm`, `nm$...`,
# `nm[...]`, "nm" or 'nm', or the word nm for names of two letters or more
# (but "of").
names_argument <- function(msg, nm) {
  if (!nzchar(nm)) return(FALSE)
  forms <- c(paste0("`", nm, "`"), paste0("`", nm, "$"), paste0("`", nm, "["),
             paste0("\"", nm, "\""), paste0("'", nm, "'"))
  any(vapply(forms, grepl, logical(1), x = msg, fixed = TRUE)) ||
    (nchar(nm) >= 2L && nm != "of" && grepl(paste0("\\b", gsub("([.])", "\\\\\\1", nm), "\\b"), msg))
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
if (part == "api") {
  # a new solution (the cache registry still works) and its derivatives
  canaries <- c(canaries, list(
    function() project_cone(c(1, -2, 3, 1, 0.5), cones(l = 2, q = 3)),
    function() {
      lp <- lp_data()
      sol <- cone_solution(lp$A, lp$b, lp$c, cones(l = 4), lp$x, lp$y, lp$s)
      d <- derivative(sol, db = c(1, 0, 0, 0), method = "dense")
      g <- adjoint_derivative(sol, dx = c(1, 1), method = "sparse")
      list(d$dx, d$dy, g$db, g$dc, round(solution_quality(sol)$max, 12))
    }))
}
canary_ref <- lapply(canaries, function(f) f())

fail <- function(what, ...) {
  counts[[what]] <<- counts[[what]] + 1
  fails <<- c(fails, paste0(...))
}
cond_text <- function(conds) {
  paste(unique(vapply(conds, function(w) paste0(class(w)[1], ": ", conditionMessage(w)), "")),
        collapse = " / ")
}
target_time <- numeric(0)
target_calls <- numeric(0)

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
  drop_seed <- coin(0.3)
  if (torture && (utils::object.size(case$args) > 1e5 ||
                  any(vapply(case$args, function(a) is.list(a) && length(a) > 20, logical(1))))) {
    next   # too slow when every allocation collects
  }
  if (nzchar(skip) && grepl(skip, target$name)) next   # debugging: leave out some targets
  desc <- sprintf("case %d/%d %s: %s", batch, k, target$name, case$desc)
  note("CASE ", desc, " :: ", describe_args(case$args))
  if (show) {
    cat("\n", desc, "\n", sep = "")
    for (i in seq_along(case$args)) {
      cat(names(case$args)[i], "= ")
      tryCatch(dput(case$args[[i]]), error = function(e) {
        cat("<not deparsable: ", conditionMessage(e), ">\n", sep = "")
        str(unclass(case$args[[i]]))
      })
    }
  }
  # the compiled routines' call frame (Rcpp's) draws the random-number state
  target$rng_touched <- grepl("^cpp_", target$name)
  t0 <- proc.time()[["elapsed"]]
  out <- run_call(target$fun, case$args, target, drop_seed)
  dt <- proc.time()[["elapsed"]] - t0
  if (gc_each) invisible(gc(full = TRUE))   # debugging: a corrupted heap shows at once
  if (dt > slowest[["time"]]) slowest <- c(time = dt, case = k)
  target_time[target$name] <- sum(target_time[target$name], dt, na.rm = TRUE)
  target_calls[target$name] <- sum(target_calls[target$name], 1, na.rm = TRUE)
  counts[["calls"]] <- counts[["calls"]] + 1
  if (show) {
    cat("->", out$kind, if (out$kind == "error") conditionMessage(out$value), "\n")
    if (out$kind == "value") str(out$value)
    if (length(out$warnings)) cat("warnings:", cond_text(out$warnings), "\n")
    if (length(out$messages)) cat("messages:", cond_text(out$messages), "\n")
  }
  api <- isTRUE(target$api)
  wmsg <- vapply(out$warnings, conditionMessage, "")
  if (api) {
    # only korvan's own classed warnings
    ok_w <- vapply(out$warnings, inherits, logical(1), "korvan_warning")
  } else {
    allowed <- paste(c(coercion_warning, target$warning_ok), collapse = "|")
    ok_w <- grepl(allowed, wmsg)
    if (any(ok_w)) counts[["coercion_warnings"]] <- counts[["coercion_warnings"]] + 1
  }
  if (!all(ok_w)) fail("warnings", "FAIL warning [", cond_text(out$warnings[!ok_w]), "] in ", desc)
  ok_m <- vapply(out$messages, inherits, logical(1), "korvan_message")
  if (!all(ok_m)) fail("leaks", "FAIL message [", cond_text(out$messages[!ok_m]), "] in ", desc)
  if (length(out$changed_args)) {
    fail("inputs_changed", "FAIL the call changed its argument(s) ",
         paste(out$changed_args, collapse = ", "), " in ", desc)
  }
  if (length(out$state)) {
    fail("state_changed", "FAIL the call ", paste(out$state, collapse = " and "), " in ", desc)
  }
  if (out$kind == "error") {
    counts[["errors"]] <- counts[["errors"]] + 1
    msg <- conditionMessage(out$value)
    cls <- paste(class(out$value), collapse = ",")
    if (!nzchar(msg) || grepl(suspicious_error, paste(msg, cls))) {
      fail("suspicious_errors", "FAIL suspicious error [", cls, ": ", msg, "] in ", desc)
    } else if (api && !length(case$broken)) {
      fail("unexpected_errors", "FAIL error from a well-formed call [", cls, ": ", msg, "] in ", desc)
    } else if (api && !any(vapply(case$broken, names_argument, logical(1), msg = msg)) &&
               !any(vapply(target$aliases, grepl, logical(1), x = msg))) {
      fail("unnamed_errors", "FAIL error that names no broken argument (",
           paste(case$broken, collapse = ", "), ") [", cls, ": ", msg, "] in ", desc)
    }
    messages <- c(messages, paste0(target$name, "\t", gsub("[0-9]+", "#", gsub("\n", " ", substr(msg, 1, 200)))))
  } else if (!isTRUE(tryCatch(if (api) target$check(case$args, out$value, case)
                              else target$check(case$args, out$value),
                              error = function(e) FALSE))) {
    fail("bad_results", "FAIL result of the wrong kind (",
         paste(utils::capture.output(utils::str(out$value, max.level = 1, vec.len = 2)),
               collapse = " "), ") in ", desc)
  } else {
    counts[["ok"]] <- counts[["ok"]] + 1
  }
  if (k %% 20L == 0L || k == to) {
    now <- lapply(canaries, function(f) tryCatch(f(), error = function(e) e))
    if (!identical(now, canary_ref)) {
      fail("canary_failures", "FAIL a well-formed call changed its result after ", desc)
      canary_ref <- now
    }
  }
}
note("DONE batch ", batch, " cases ", from, "..", to)
close(log_con)

res <- c(sprintf("count %s %d", names(counts), as.integer(counts)),
         sprintf("slowest %.3f %s", slowest[["time"]], slowest[["case"]]),
         sprintf("target %s %d %.3f", names(target_time), as.integer(target_calls[names(target_time)]),
                 target_time),
         fails, paste0("MSG ", unique(messages)))
cat(res, sep = "\n", file = result_file, append = TRUE)
