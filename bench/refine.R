# Refinement of a solver's point by Newton steps on the optimality conditions
# (solve_cone_program(refine = TRUE), R/refine.R): its cost against the solve
# alone, the largest relative KKT residual before and after, the steps taken,
# and, on the lasso, what it does to the derivative's error against the
# closed form.
#
#   Rscript bench/refine.R [rounds]
#
# KORVAN_LIB (environment) names the library holding the installed korvan.
# Programs: an l1-regularised logistic regression (1500 observations, 20
# features, 3000 exponential cones) and the lasso (F 5000 x 60,
# λ = 0.2·sqrt(5000), one second-order cone of dimension 5002). Times are
# medians over `rounds` calls, refine = FALSE and TRUE alternating; the ratio
# is taken per round. On the logistic case (PROFILE_REFINE=1: on every case)
# the refinement's pieces are counted and timed, and Rprof tells what it
# spends its time on. ONLY=<regex> runs only the programs whose name matches.
# SCS runs one round (tens of seconds per solve at the default tolerance).
source(file.path(Sys.getenv("BENCH_DIR", "bench"), "common.R"))
source(file.path(bench_dir, "programs.R"))
args <- commandArgs(TRUE)
rounds <- if (length(args)) as.integer(args[1]) else 7L
machine_line()

# Medians over rounds, the two calls alternating (order swapped every round).
solve_pair <- function(P, solver, rounds, ...) {
  t <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, c("plain", "refined")))
  sols <- list()
  for (r in seq_len(rounds)) {
    for (rf in if (r %% 2) c(FALSE, TRUE) else c(TRUE, FALSE)) {
      gc(FALSE)
      t0 <- bench::hires_time()
      s <- quietly(solve_cone_program(P$A, P$b, P$c, P$cones, solver = solver, refine = rf,
                                      ...))
      t[r, if (rf) 2 else 1] <- as.numeric(bench::hires_time() - t0)
      sols[[if (rf) "refined" else "plain"]] <- s
    }
  }
  list(t = t, sols = sols)
}

# What the refinement spends its time on, from the solver's point: Rprof over
# `reps` calls of refine_solution() (functions by total time), and the calls
# of its pieces (counted with trace()) times the median cost of one call.
profile_refine <- function(P, sol_plain, reps = 10L) {
  prog <- korvan:::check_program(P$A, P$b, P$c, P$cones)
  x <- sol_plain$x; y <- sol_plain$y; s <- sol_plain$s
  f <- tempfile()
  Rprof(f, interval = 0.005)
  for (k in seq_len(reps)) korvan:::refine_solution(prog, x, y, s)
  Rprof(NULL)
  pr <- summaryRprof(f)$by.total
  unlink(f)
  keep <- c("korvan:::refine_solution", "kkt_newton_step", "kkt_S", "cpp_kkt_new",
            "kkt_sparse_factor", "cpp_kkt_factor_sparse", "kkt_solve", "cone_dproj", "cone_project",
            "kkt_residuals", "quality_of")
  pr <- pr[rownames(pr) %in% paste0("\"", keep, "\""), c("total.time", "total.pct")]
  pr$total.time <- pr$total.time / reps
  # calls of the pieces in one refinement
  ns <- asNamespace("korvan")
  pieces <- c("cone_project", "cone_dproj", "kkt_S", "kkt_sparse_factor", "kkt_solve",
              "kkt_residuals", "quality_of")
  calls <- new.env()
  for (fn in pieces) {
    calls[[fn]] <- 0L
    suppressMessages(trace(fn, tracer = bquote(assign(.(fn), get(.(fn), envir = .(calls)) + 1L, envir = .(calls))),
                           where = ns, print = FALSE))
  }
  total <- median_time(function() korvan:::refine_solution(prog, x, y, s), 1L)$time
  for (fn in pieces) suppressMessages(untrace(fn, where = ns))
  # one call of each piece at the solver's point
  raw <- korvan:::cones_raw(prog$cones)
  v <- y - s
  sys <- korvan:::kkt_system(prog$A, prog$P, raw, x, v)
  eq <- korvan:::kkt_S(sys)
  korvan:::kkt_factor(sys, rcond = FALSE)
  rhs <- rnorm(sys$n + sys$m)
  unit <- list(
    cone_project = function() korvan:::cone_project(v, raw, dual = TRUE),
    cone_dproj = function() korvan:::cone_dproj(v, raw),
    kkt_S = function() korvan:::kkt_S(korvan:::kkt_system(prog$A, prog$P, raw, x, v)),
    # J's sparse LU with the column order refinement's systems share, and
    # with a new one
    kkt_sparse_factor = function() {
      korvan:::kkt_sparse_factor(korvan:::kkt_ptr(sys), korvan:::cpp_kkt_info(sys$ptr),
                                 orderings = sys$orderings)
    },
    "  with a new column order" = function() {
      korvan:::kkt_sparse_factor(korvan:::kkt_ptr(sys), korvan:::cpp_kkt_info(sys$ptr))
    },
    kkt_solve = function() korvan:::kkt_solve(sys, rhs),
    kkt_residuals = function() korvan:::kkt_residuals(prog$A, prog$b, prog$c, prog$P, x, y, s),
    quality_of = function() korvan:::quality_of(prog$A, prog$b, prog$c, prog$P, raw, x, y, s))
  each <- vapply(unit, function(fn) median_time(fn, 5L)$time, 0)
  n_calls <- vapply(names(unit), function(fn) if (fn %in% pieces) calls[[fn]] else NA_integer_,
                    0L)
  list(rprof = pr, total = total,
       pieces = data.frame(piece = names(unit), calls = ifelse(is.na(n_calls), "", n_calls),
                           "one call" = fmt_time(each),
                           "calls × one call" = ifelse(is.na(n_calls), "",
                                                       fmt_time(n_calls * each)),
                           check.names = FALSE))
}

rows <- list()
profiles <- list()
logit <- logistic_program(1500, 20)
cat(sprintf("Logistic: %d x %d, nnz(A) = %d, %d exponential cones. ", nrow(logit$A),
            ncol(logit$A), length(logit$A@x), 2 * logit$nobs))
lasso <- lasso_program(5000, 60)
cat(sprintf("Lasso: %d x %d, nnz(A) = %d, λ = %.2f.\n\n", nrow(lasso$A), ncol(lasso$A),
            length(lasso$A@x), lasso$lambda))
set.seed(7)
dg <- rnorm(lasso$nobs)
dir <- lasso_direction(lasso, dg, 1)

cases <- list(list(name = "logistic", P = logit, solvers = c("ecos", "clarabel")),
              list(name = "lasso", P = lasso, solvers = c("ecos", "clarabel", "scs")))
only <- Sys.getenv("ONLY", "")   # e.g. ONLY=logistic
for (cs in cases) {
  if (nzchar(only) && !grepl(only, cs$name)) next
  for (solver in intersect(cs$solvers, available_solvers())) {
    # SCS needs tens of seconds on the lasso at the default tolerance: one round
    rr <- solve_pair(cs$P, solver, if (solver == "scs") 1L else rounds)
    ratio <- rr$t[, 2] / rr$t[, 1]
    sp <- rr$sols$plain; sr <- rr$sols$refined
    err <- c(plain = "", refined = "")
    if (cs$name == "lasso") {
      for (k in c("plain", "refined")) {
        s <- rr$sols[[k]]
        d <- quietly(derivative(s, db = dir$db, dc = dir$dc))
        cf <- lasso_closed_form(cs$P, s$x[seq_len(cs$P$p)], dg, 1)
        e <- rel_err(d$dx[seq_len(cs$P$p)], cf)
        w <- attr(d, "warned")
        err[k] <- sprintf("%.1e%s", e, if (length(w)) paste0(" (", paste(sub(
          "korvan_", "", w), collapse = ", "), ")") else "")
      }
    }
    rows[[length(rows) + 1L]] <- data.frame(
      program = cs$name, solver = solver, status = paste(sp$status, "/", sr$status),
      "solve, refine = FALSE" = fmt_time(median(rr$t[, 1])),
      "solve, refined" = fmt_time(median(rr$t[, 2])),
      "refined / plain" = spread_txt(ratio),
      "KKT residual before → after" = sprintf("%.1e → %.1e", sr$info$refine$before,
                                              sr$info$refine$after),
      steps = sr$info$refine$steps, "stopped" = sr$info$refine$reason,
      "dx error, plain" = err[["plain"]], "dx error, refined" = err[["refined"]],
      check.names = FALSE)
    if (cs$name == "logistic" || Sys.getenv("PROFILE_REFINE") == "1") {
      profiles[[paste(cs$name, solver)]] <- profile_refine(cs$P, sp)
    }
  }
}
md_table(do.call(rbind, rows))
cat("Target: refined ≤ 2× refine = FALSE on the logistic case, for ECOS and for Clarabel.",
    "The dx error is ||dx - closed form|| / ||closed form|| on the lasso's x, direction",
    "(dg ~ N(0, I), dλ = 1), method \"auto\" (sparse), default tolerances; the warning",
    "classes raised are in parentheses.\n\n")
for (nm in names(profiles)) {
  pr <- profiles[[nm]]
  cat(sprintf(paste0("What refine_solution() spends on %s, from the solver's point (one call: ",
                     "%s). Its pieces, calls × cost of one call:\n\n"), nm, fmt_time(pr$total)))
  md_table(pr$pieces)
  cat("Rprof (per call, total time of each function, 10 calls):\n\n")
  md_table(data.frame(`function` = gsub("\"", "", rownames(pr$rprof)),
                      "seconds per call" = sprintf("%.3f", pr$rprof$total.time),
                      "% of the samples" = sprintf("%.0f", pr$rprof$total.pct),
                      check.names = FALSE))
}
