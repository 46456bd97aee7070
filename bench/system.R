# The linearised system in compiled code, end to end: the first derivative
# against the solver's own time, its peak memory against A and the factor,
# later directions, many directions at once and the full Jacobian against one
# later direction, the refinement's cost against the solve alone, and the
# road that "auto" takes on a PSD program.
#
#   Rscript bench/system.R                      every family, every table
#   QUICK=1 Rscript bench/system.R              small sizes, one round (checks the script)
#   Rscript bench/system.R family NAME OUT.rds  one family's process (run by the above)
#   Rscript bench/system.R peak MODE IN OUT     one child of the memory table
#
# KORVAN_LIB (environment) names the library holding the installed korvan.
# Families (programs.R), each at three sizes: the smallest where Clarabel's
# solve (refine = FALSE) takes about 0.1 s, the largest where it takes at
# least 10 s, one in between (measured on a busy 2-core machine):
#   lasso      lasso_program(nobs, 100)       LASSO_SIZES     (nobs)   200 1500 12000
#   logistic   logistic_program(nobs, 20)     LOGISTIC_SIZES  (nobs)   400 2500 14000
#   portfolio  portfolio_program(n, 20)       PORTFOLIO_SIZES (assets) 2000 15000 200000
#   maxcut     maxcut_program(order)          MAXCUT_ORDERS   (order)  40 55
# Other settings (environment):
#   ROUNDS      rounds (default 3; QUICK: 1); everything of a family runs in
#               each round, sizes in turn, and ratios are taken within a round
#   FAMILIES    regex of the families to run (default all four)
#   SCS_SIZES   which sizes (1, 2, 3: smallest to largest) SCS solves (default
#               "1 2": SCS at korvan's default tol takes minutes at the largest)
#   ECOS_SIZES  the same for ECOS (default "1 2 3")
#   JAC_MAX_MB  the full Jacobian only where its dense result is at most this
#               many MB (default 300; QUICK: 2.5)
#   PEAK=0      skips the memory table (child processes)
#   PROFILE=0   skips the Rprof tables
# Tables (one per measure, median [min, max] over rounds of ratios taken
# within a round):
#   T1 first derivative / Clarabel's solve time (sol$timing, refine = FALSE);
#   T2 peak memory of a first derivative against bytes(A) + bytes(factor);
#   T3 later direction / first; 20 directions at once / 20 later ones;
#      jacobian(of = "x", wrt = "b") / (min(n, m) later ones), and its memory;
#   T4 solve with refine = TRUE / refine = FALSE, per solver;
#   T5 max-cut: method "sparse", "lsqr" and "auto", and their agreement
#      (max-cut runs T1, T3 without the Jacobian, T4 and T5; no memory table);
# and Rprof of a first derivative at the smallest and largest sizes, of later
# derivatives and of 20 directions at once at the largest.
source(file.path(Sys.getenv("BENCH_DIR", "bench"), "common.R"))
source(file.path(bench_dir, "programs.R"))
args <- commandArgs(TRUE)
script <- file.path(bench_dir, "system.R")

env_num <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (nzchar(v)) as.numeric(strsplit(trimws(v), "[ ,]+")[[1]]) else default
}
quick <- Sys.getenv("QUICK", "0") == "1"

bytes_sparse <- function(S) 12 * length(S@x) + 4 * (ncol(S) + 1)
# the factor a solution keeps in J's compiled object (R/kkt.R): L and U,
# the permutations, the equilibration's scalings (from its record)
nnz_factor <- function(lu) if (is.null(lu) || is.null(lu$nnz_factor)) NA_real_ else lu$nnz_factor
bytes_factor <- function(lu) {
  if (is.na(nnz_factor(lu))) return(NA_real_)
  12 * lu$nnz_factor + 8 * (lu$n + 1) + 8 * lu$n + 16 * lu$n
}

warned_of <- function(v) {
  w <- attr(v, "warned")
  if (length(w)) paste(sub("^korvan_", "", w), collapse = ", ") else ""
}

fmt_mb <- function(b) sprintf("%.1f MB", b / 1e6)
fmt_int <- function(x) format(x, big.mark = ",", scientific = FALSE, trim = TRUE)

# Memory now: the process's resident set and its peak (kB from /proc), R's heap
# (Mb from gc()).
proc_kb <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep(paste0("^", field, ":"), s, value = TRUE)))
}

make_program <- function(family, size) {
  switch(family,
    lasso = lasso_program(size, 100),
    logistic = logistic_program(size, 20),
    portfolio = portfolio_program(size, 20),
    maxcut = maxcut_program(size))
}
# ---- one child of the memory table -------------------------------------------
# MODE: "load" (stop after loading the solution), "derivative" (one first
# derivative), "jacobian" (jacobian(of = "x", wrt = "b") on a fresh solution).
# Writes the in-process figures to OUT.
if (length(args) && args[1] == "peak") {
  mode <- args[2]
  dat <- readRDS(args[3])
  sol <- dat$sol
  # warm-up on a tiny program of the same family, so that neither child counts
  # what the first call in a process loads (lazy-loaded code, method tables)
  W <- make_program(dat$family, c(lasso = 40, logistic = 20, portfolio = 60)[[dat$family]])
  ws <- quietly(solve_cone_program(W$A, W$b, W$c, W$cones, solver = "clarabel",
                                   refine = FALSE, P = W$P))
  invisible(quietly(derivative(ws, db = rnorm(nrow(W$A)), dc = rnorm(ncol(W$A)))))
  invisible(quietly(jacobian(fresh(ws), of = "x", wrt = "b")))
  rm(W, ws)
  invisible(gc(full = TRUE))
  out <- list(mode = mode)
  if (mode != "load") {
    g0 <- gc(reset = TRUE, full = TRUE)
    rss0 <- proc_kb("VmRSS")
    cat("5", file = "/proc/self/clear_refs")   # resets VmHWM to the current RSS
    v <- if (mode == "derivative") {
      quietly(derivative(sol, db = dat$db, dc = dat$dc))
    } else {
      quietly(jacobian(sol, of = "x", wrt = "b"))
    }
    hwm <- proc_kb("VmHWM")
    g1 <- gc()
    lu <- korvan:::solution_cache(sol)$kkt$lu
    out <- c(out, list(rss_before = rss0 * 1024, hwm = hwm * 1024,
                       r_before = sum(g0[, 2]) * 1048576, r_max = sum(g1[, 6]) * 1048576,
                       bytes_factor = bytes_factor(lu), nnz_factor = nnz_factor(lu),
                       bytes_result = if (mode == "jacobian") as.numeric(object.size(v)) else NA,
                       road = if (mode == "derivative") v$info$method else NA,
                       warned = warned_of(v)))
  }
  saveRDS(out, args[4])
  quit(save = "no")
}

# ---- settings --------------------------------------------------------------------
rounds <- as.integer(env_num("ROUNDS", if (quick) 1L else 3L))
sizes_of <- list(
  lasso = env_num("LASSO_SIZES", if (quick) c(50, 100, 200) else c(200, 1500, 12000)),
  logistic = env_num("LOGISTIC_SIZES", if (quick) c(50, 100, 200) else c(400, 2500, 14000)),
  portfolio = env_num("PORTFOLIO_SIZES", if (quick) c(300, 600, 1200) else c(2000, 15000, 200000)),
  maxcut = env_num("MAXCUT_ORDERS", if (quick) c(12, 20) else c(40, 55)))
scs_sizes <- env_num("SCS_SIZES", if (quick) 1 else c(1, 2))
ecos_sizes <- env_num("ECOS_SIZES", if (quick) 1 else c(1, 2, 3))
jac_max_mb <- env_num("JAC_MAX_MB", if (quick) 2.5 else 300)
do_peak <- Sys.getenv("PEAK", "1") != "0" && file.exists("/usr/bin/time")
do_profile <- Sys.getenv("PROFILE", "1") != "0"

size_label <- function(family, size) {
  switch(family, lasso = sprintf("nobs %s", fmt_int(size)),
         logistic = sprintf("nobs %s", fmt_int(size)),
         portfolio = sprintf("n %s", fmt_int(size)), maxcut = sprintf("order %d", size))
}
# ECOS takes no P and no PSD cone
solvers_of <- function(family, k) {
  s <- "clarabel"
  if (family %in% c("lasso", "logistic") && k %in% ecos_sizes) s <- c(s, "ecos")
  if (k %in% scs_sizes) s <- c(s, "scs")
  intersect(s, available_solvers())
}

# Rprof of `reps` calls of `call(i)` (after `setup()`): korvan's functions
# (and Matrix::lu, .Call: all compiled code) by total time, with their self
# time and R allocations, per call.
profile_calls <- function(call, reps, what, label, N) {
  f <- tempfile()
  gc(FALSE)
  Rprof(f, interval = 0.005, memory.profiling = TRUE)
  for (i in seq_len(reps)) invisible(call(i))
  Rprof(NULL)
  pr <- summaryRprof(f, memory = "both")
  unlink(f)
  tot <- pr$by.total
  fn <- gsub("\"", "", rownames(tot))
  ns <- ls(asNamespace("korvan"), all.names = TRUE)
  keep <- fn %in% ns | fn %in% c("Matrix::lu", "methods::as", "methods::new", "validObject",
                                 ".Call")
  tot <- tot[keep, , drop = FALSE]
  st <- pr$by.self[match(rownames(tot), rownames(pr$by.self)), "self.time"]
  st[is.na(st)] <- 0
  nr <- seq_len(min(nrow(tot), 20L))
  list(what = what, size = label, N = N, reps = reps, total = pr$sampling.time / reps,
       rows = data.frame("function" = gsub("\"", "", rownames(tot)),
                         "seconds per call" = sprintf("%.3f", tot$total.time / reps),
                         "% of time" = sprintf("%.0f", tot$total.pct),
                         "self seconds per call" = sprintf("%.3f", st / reps),
                         "MB allocated per call" = sprintf("%.1f", tot$mem.total / reps),
                         check.names = FALSE)[nr, ])
}

# First derivatives on fresh copies of `sol` (reps of them); at `later`, also
# ten later derivatives and two calls with 20 directions on one copy.
profile_family <- function(sol, reps, label, later = FALSE) {
  set.seed(11)
  m <- nrow(sol$A); n <- ncol(sol$A); N <- n + m + 1L
  db <- rnorm(m); dc <- rnorm(n)
  copies <- lapply(seq_len(reps), function(i) fresh(sol))
  out <- list(first = profile_calls(function(i) quietly(derivative(copies[[i]], db = db, dc = dc)),
                                    reps, "first derivative", label, N))
  if (later) {
    s <- copies[[1]]
    DB <- matrix(rnorm(m * 20), m, 20); DC <- matrix(rnorm(n * 20), n, 20)
    out$later <- profile_calls(function(i) quietly(derivative(s, db = DB[, i], dc = DC[, i])),
                               10L, "later derivative (one direction)", label, N)
    out$k20 <- profile_calls(function(i) quietly(derivative(s, db = DB, dc = DC)), 2L,
                             "later derivative, 20 directions at once", label, N)
  }
  out
}

# ---- one family's process ---------------------------------------------------------
run_family <- function(family, out_file) {
  sizes <- sizes_of[[family]]
  progs <- lapply(sizes, function(sz) make_program(family, sz))
  T1 <- T3 <- T4 <- T5 <- list()
  add <- function(lst, row) c(lst, list(row))
  last_plain <- first_plain <- NULL
  for (r in seq_len(rounds)) {
    for (k in seq_along(sizes)) {
      P <- progs[[k]]
      n <- ncol(P$A); m <- nrow(P$A); N <- n + m + 1L
      base <- data.frame(family = family, k = k, size = size_label(family, sizes[k]),
                         nnzA = length(P$A@x), N = N, n = n, m = m, round = r)
      sols <- list()
      # T4: each solver with refine = FALSE and TRUE, the order swapped every round
      for (solver in solvers_of(family, k)) {
        res <- list()
        for (rf in if (r %% 2) c(FALSE, TRUE) else c(TRUE, FALSE)) {
          a <- timed_value(function() tryCatch(
            quietly(solve_cone_program(P$A, P$b, P$c, P$cones, solver = solver, refine = rf,
                                       P = P$P)),
            error = function(e) e))
          res[[if (rf) "refined" else "plain"]] <- a
        }
        sp <- res$plain$v; sr <- res$refined$v
        if (inherits(sp, "error") || inherits(sr, "error")) {
          T4 <- add(T4, cbind(base, solver = solver, plain = NA, refined = NA, timing = NA,
                              status = paste("error:", conditionMessage(if (inherits(sp, "error")) sp else sr)),
                              iters = NA, steps = NA, reason = "", before = NA, after = NA,
                              warned = ""))
          next
        }
        ri <- sr$info$refine
        T4 <- add(T4, cbind(base, solver = solver, plain = res$plain$t, refined = res$refined$t,
                            timing = sp$timing, status = paste(sp$status, "/", sr$status),
                            iters = paste(format(sp$info$iterations), collapse = " "),
                            steps = if (is.null(ri)) NA else ri$steps,
                            reason = if (is.null(ri)) "" else ri$reason,
                            before = if (is.null(ri)) NA else ri$before,
                            after = if (is.null(ri)) NA else ri$after,
                            warned = warned_of(sp)))
        if (solver == "clarabel") sols <- list(plain = sp, refined = sr, quality = sp$quality$max)
      }
      if (is.null(sols$plain)) next
      s0 <- sols$plain; s1 <- sols$refined
      set.seed(100 * r + k)
      db <- rnorm(m); dc <- rnorm(n)
      # T1 (a): the first derivative on the solution of refine = FALSE
      a <- timed_value(function() quietly(derivative(s0, db = db, dc = dc)))
      lu <- korvan:::solution_cache(s0)$kkt$lu
      # T3: later directions on the same solution (median of three), 20 at once,
      # the full Jacobian of x with respect to b (where its result fits)
      later <- vapply(1:3, function(i) {
        db2 <- rnorm(m); dc2 <- rnorm(n)
        timed_value(function() quietly(derivative(s0, db = db2, dc = dc2)))$t
      }, 0)
      DB <- matrix(rnorm(m * 20), m, 20); DC <- matrix(rnorm(n * 20), n, 20)
      k20 <- timed_value(function() quietly(derivative(s0, db = DB, dc = DC)))
      rm(DB, DC)
      jac_mb <- 8 * n * m / 1e6
      jac <- if (jac_mb <= jac_max_mb && family != "maxcut") timed_value(function() quietly(
        jacobian(s0, of = "x", wrt = "b"))) else NULL
      # T1 (b): a fresh copy of the refined solution (refined point, own factor);
      # (c): the refined solution as returned (borrows refinement's last factor)
      s1f <- fresh(s1)
      b <- timed_value(function() quietly(derivative(s1f, db = db, dc = dc)))
      # later directions on the refined point (its residual is at rounding level:
      # no estimate of the solution's error per direction)
      later_ref <- vapply(1:3, function(i) {
        db2 <- rnorm(m); dc2 <- rnorm(n)
        timed_value(function() quietly(derivative(s1f, db = db2, dc = dc2)))$t
      }, 0)
      cc <- timed_value(function() quietly(derivative(s1, db = db, dc = dc)))
      T1 <- add(T1, cbind(base, timing = s0$timing, status = s0$status, quality = s0$quality$max,
                          first = a$t, road = a$v$info$method, warned = warned_of(a$v),
                          nnz_factor = nnz_factor(lu), bytes_factor = bytes_factor(lu),
                          bytesA = bytes_sparse(s0$A),
                          first_refined = b$t, road_refined = b$v$info$method,
                          warned_refined = warned_of(b$v),
                          first_borrowed = cc$t, road_borrowed = cc$v$info$method,
                          warned_borrowed = warned_of(cc$v)))
      T3 <- add(T3, cbind(base, first = a$t, later = median(later), k20 = k20$t,
                          first_ref = b$t, later_ref = median(later_ref),
                          k20_road = k20$v$info$method, warned_k20 = warned_of(k20$v),
                          jac = if (is.null(jac)) NA else jac$t, jac_mb = jac_mb,
                          warned_jac = if (is.null(jac)) "" else warned_of(jac$v)))
      rm(a, b, cc, k20, jac)
      # T5: the three roads on a fresh copy of the refined solution, order rotated
      if (family == "maxcut") {
        meths <- c("sparse", "lsqr", "auto")
        meths <- meths[(seq_along(meths) + r - 2L) %% 3L + 1L]
        tt <- list()
        for (meth in meths) {
          tt[[meth]] <- timed_value(function() quietly(derivative(fresh(s1), db = db, dc = dc,
                                                                   method = meth)))
        }
        T5 <- add(T5, cbind(base, sparse = tt$sparse$t, lsqr = tt$lsqr$t, auto = tt$auto$t,
                            auto_road = tt$auto$v$info$method,
                            diff_dx = rel_err(tt$lsqr$v$dx, tt$sparse$v$dx),
                            diff_auto = rel_err(tt$auto$v$dx, tt$sparse$v$dx),
                            lsqr_itn = tt$lsqr$v$info$lsqr[[1]]$itn,
                            residual_sparse = max(tt$sparse$v$info$residual),
                            residual_lsqr = max(tt$lsqr$v$info$residual),
                            warned = paste(vapply(names(tt), function(mt) {
                              w <- warned_of(tt[[mt]]$v)
                              if (nzchar(w)) paste0(mt, ": ", w) else ""
                            }, ""), collapse = " ")))
        rm(tt)
      }
      if (k == length(sizes)) last_plain <- s0
      if (k == 1L) first_plain <- s0
      rm(sols, s0, s1)
    }
  }
  out <- list(family = family, T1 = do.call(rbind, T1), T3 = do.call(rbind, T3),
              T4 = do.call(rbind, T4), T5 = if (length(T5)) do.call(rbind, T5))

  # T2: peak memory in child processes, at the largest size (the derivative),
  # and the Jacobian at the largest size where it fits
  if (do_peak && family != "maxcut" && !is.null(last_plain)) {
    tmp <- tempfile("system-peak"); dir.create(tmp)
    child <- function(mode, file) {
      res <- file.path(tmp, paste0(mode, ".rds"))
      err <- system2("/usr/bin/time", c("-v", "Rscript", shQuote(script), "peak", mode,
                                        shQuote(file), shQuote(res)), stdout = TRUE,
                     stderr = TRUE, env = c(paste0("BENCH_DIR=", bench_dir),
                                            paste0("KORVAN_LIB=", Sys.getenv("KORVAN_LIB"))))
      kb <- as.numeric(sub(".*: ", "", grep("Maximum resident set size", err, value = TRUE)))
      c(readRDS(res), list(gnu_max = kb * 1024))
    }
    peak_case <- function(sol, what) {
      file <- file.path(tmp, "sol.rds")
      set.seed(7)
      saveRDS(list(sol = fresh(sol), family = family, db = rnorm(nrow(sol$A)),
                   dc = rnorm(ncol(sol$A))), file, compress = FALSE)
      # (QUICK: no second process; the in-process figure only)
      ld <- if (quick) list(gnu_max = NA_real_) else child("load", file)
      dv <- child(what, file)
      unlink(file)
      data.frame(family = family, what = what, nnzA = length(sol$A@x),
                 N = sum(dim(sol$A)) + 1L, n = ncol(sol$A), m = nrow(sol$A),
                 bytesA = bytes_sparse(sol$A), bytes_factor = dv$bytes_factor,
                 nnz_factor = dv$nnz_factor, bytes_result = dv$bytes_result,
                 rss_before = dv$rss_before, hwm = dv$hwm, r_before = dv$r_before,
                 r_max = dv$r_max, gnu_load = ld$gnu_max, gnu_call = dv$gnu_max,
                 road = if (is.null(dv$road)) NA else dv$road, warned = dv$warned)
    }
    rows <- list(peak_case(last_plain, "derivative"))
    ks <- which(vapply(progs, function(P) 8 * prod(dim(P$A)) / 1e6 <= jac_max_mb, TRUE))
    if (length(ks)) {
      kj <- max(ks)
      P <- progs[[kj]]
      sj <- if (kj == length(sizes)) last_plain else
        quietly(solve_cone_program(P$A, P$b, P$c, P$cones, solver = "clarabel",
                                   refine = FALSE, P = P$P))
      rows <- c(rows, list(peak_case(sj, "jacobian")))
    }
    out$T2 <- do.call(rbind, rows)
    unlink(tmp, recursive = TRUE)
  }

  # where one first derivative spends its time and allocations: at the
  # smallest size (Rprof over 20 first derivatives) and at the largest (one)
  if (do_profile) {
    out$profile <- list()
    if (!is.null(first_plain)) out$profile <- c(out$profile, profile_family(
      first_plain, if (quick) 5L else 20L, size_label(family, sizes[1])))
    if (!is.null(last_plain)) out$profile <- c(out$profile, profile_family(
      last_plain, 1L, size_label(family, sizes[length(sizes)]), later = TRUE))
  }
  saveRDS(out, out_file)
}

if (length(args) && args[1] == "family") {
  run_family(args[2], args[3])
  quit(save = "no")
}

# ---- the parent: one process per family, then the tables ---------------------------
cat(sprintf("%s; %s\n\n", format(Sys.time(), "%Y-%m-%d %H:%M %Z"),
            paste(sprintf("load average %s", paste(scan("/proc/loadavg", what = "",
                                                        n = 3, quiet = TRUE),
                                                   collapse = " ")))))
machine_line()
families <- c("lasso", "logistic", "portfolio", "maxcut")
only <- Sys.getenv("FAMILIES", "")
if (nzchar(only)) families <- families[grepl(only, families)]
cat(sprintf("Rounds: %d%s. Sizes: %s. SCS at sizes %s, ECOS at sizes %s (of 1 to 3).\n\n",
            rounds, if (quick) " (QUICK)" else "",
            paste(vapply(families, function(f) paste0(f, " ", paste(fmt_int(sizes_of[[f]]),
                                                                   collapse = "/")), ""),
                  collapse = ", "),
            paste(scs_sizes, collapse = " "), paste(ecos_sizes, collapse = " ")))
res <- list()
loads <- character()
for (fam in families) {
  f <- tempfile(paste0("system-", fam), fileext = ".rds")
  t0 <- bench::hires_time()
  st <- system2("Rscript", c(shQuote(script), "family", fam, shQuote(f)),
                env = c(paste0("BENCH_DIR=", bench_dir),
                        paste0("KORVAN_LIB=", Sys.getenv("KORVAN_LIB"))))
  loads[fam] <- sprintf("%s: %.0f s, load average after %s", fam,
                        as.numeric(bench::hires_time() - t0),
                        scan("/proc/loadavg", what = "", n = 1, quiet = TRUE))
  if (st != 0 || !file.exists(f)) {
    cat(sprintf("**%s: the family's process failed (status %s)**\n\n", fam, st))
    next
  }
  res[[fam]] <- readRDS(f)
  unlink(f)
}
cat("Family processes:", paste(loads, collapse = "; "), "\n\n")
collect <- function(name) do.call(rbind, lapply(res, `[[`, name))

# per (family, size), in order of appearance
by_case <- function(df) split(df, factor(paste(df$family, df$k), levels = unique(paste(df$family, df$k))))
warn_union <- function(w) { w <- unique(unlist(strsplit(w[nzchar(w)], ", "))); paste(w, collapse = ", ") }
verdict <- function(x, lim) if (is.na(x)) "n/a" else if (x <= lim) "holds" else "misses"
targets <- list()
target <- function(what, case, fig, lim) {
  targets[[length(targets) + 1L]] <<- data.frame(target = what, case = case,
                                                 "median" = sprintf("%.3g", fig),
                                                 limit = sprintf("≤ %g", lim),
                                                 verdict = verdict(fig, lim), check.names = FALSE)
}

# ---- T1 -------------------------------------------------------------------------
T1 <- collect("T1")
if (!is.null(T1)) {
  rows <- lapply(by_case(T1), function(d) {
    nk <- length(sizes_of[[d$family[1]]])
    rA <- d$first / d$timing
    lim <- if (d$k[1] == nk) 0.1 else if (d$k[1] == 1) 0.25 else NA
    if (!is.na(lim) && d$family[1] != "maxcut") {
      target("T1 first derivative / solve", paste(d$family[1], d$size[1]), median(rA), lim)
    }
    data.frame(family = d$family[1], size = d$size[1], "nnz(A)" = fmt_int(d$nnzA[1]),
               N = fmt_int(d$N[1]), "nnz(L + U)" = fmt_int(d$nnz_factor[1]),
               "Clarabel solve (sol$timing)" = fmt_time(median(d$timing)),
               "status, KKT residual" = sprintf("%s, %.0e", d$status[1], median(d$quality)),
               "first derivative" = fmt_time(median(d$first)), road = d$road[1],
               "first / solve" = spread_txt(rA),
               target = if (is.na(lim) || d$family[1] == "maxcut") "" else sprintf("≤ %g", lim),
               "refined point, own factor / solve" = spread_txt(d$first_refined / d$timing),
               "refined, borrowed factor / solve" = spread_txt(d$first_borrowed / d$timing),
               warnings = warn_union(d$warned),
               "warnings (refined)" = warn_union(c(d$warned_refined, d$warned_borrowed)),
               check.names = FALSE)
  })
  cat("### T1. First derivative against Clarabel's solve\n\n")
  cat("Per round: solve with Clarabel (refine = FALSE and the default refine = TRUE); the",
      "first derivative `derivative(sol, db, dc)` (random N(0, 1) directions) on the solution",
      "of refine = FALSE, whose cache is empty (it builds J, factors it, checks the point),",
      "divided by that solve's `sol$timing` (Clarabel's own time). Also on a fresh copy of",
      "the refined solution (a point at rounding level, own factor) and on the refined",
      "solution as returned (it borrows refinement's last factor). Target: ≤ 0.1 at the",
      "largest sizes, ≤ 0.25 at the ≈0.1 s sizes (max-cut: not a target). Warnings: the",
      "korvan warning classes any round raised.\n\n")
  md_table(do.call(rbind, rows))
}

# ---- T2 -------------------------------------------------------------------------
T2 <- collect("T2")
if (!is.null(T2)) {
  rows <- lapply(seq_len(nrow(T2)), function(i) {
    d <- T2[i, ]
    budget <- if (d$what == "jacobian") 4 * (d$bytes_result + d$bytes_factor)
              else 4 * (d$bytesA + d$bytes_factor)
    base_b <- if (d$what == "jacobian") d$bytes_result + d$bytes_factor else d$bytesA + d$bytes_factor
    in_proc <- d$hwm - d$rss_before
    two_proc <- d$gnu_call - d$gnu_load
    r_peak <- d$r_max - d$r_before
    target(if (d$what == "jacobian") "T3 jacobian memory / (result + factor)"
           else "T2 derivative memory / (A + factor)",
           sprintf("%s N %s", d$family, fmt_int(d$N)), in_proc / base_b, 4)
    data.frame(family = d$family, call = d$what, "nnz(A)" = fmt_int(d$nnzA), N = fmt_int(d$N),
               "nnz(L + U)" = fmt_int(d$nnz_factor), "bytes of A" = fmt_mb(d$bytesA),
               "bytes of factor" = fmt_mb(d$bytes_factor),
               "bytes of result" = if (is.na(d$bytes_result)) "" else fmt_mb(d$bytes_result),
               "budget (4 ×)" = fmt_mb(budget),
               "RSS before call" = fmt_mb(d$rss_before),
               "peak RSS − RSS before" = fmt_mb(in_proc),
               "/ budget base" = sprintf("%.2f", in_proc / base_b),
               "max RSS: with − without call" = if (is.na(two_proc)) "" else fmt_mb(two_proc),
               "R heap: max used − used before" = fmt_mb(r_peak),
               road = if (is.na(d$road)) "" else d$road, warnings = d$warned,
               check.names = FALSE)
  })
  cat("### T2. Peak memory of a first derivative (one child Rscript per case)\n\n")
  cat("'peak RSS − RSS before': in the child, VmHWM reset (/proc/self/clear_refs) just",
      "before the call, VmHWM after it minus VmRSS before. 'max RSS: with − without call':",
      "GNU time's maximum resident set of the child against the same child stopped after",
      "loading the solution (both first warm up on a tiny program of the family, so neither",
      "counts what a first call loads; the figure means something only where the call's",
      "peak exceeds the loading's; QUICK runs no second child). 'R heap': gc(reset = TRUE) before, gc() 'max used' after",
      "(R's own allocations only, not the compiled code's). The factor is",
      "`solution_cache(sol)$kkt$lu` after the call (L and U at 12 bytes per stored entry",
      "plus column pointers, the permutations, the scalings). '/ budget base' divides the",
      "in-process figure by bytes(A) + bytes(factor) (derivative) or bytes(result) +",
      "bytes(factor) (jacobian, on a fresh solution: it builds the factor too); target ≤ 4.",
      "The derivative runs at the largest size of each family on Clarabel's refine = FALSE",
      "solution; the Jacobian at the largest size where its dense result fits JAC_MAX_MB.\n\n")
  md_table(do.call(rbind, rows))
}

# ---- T3 -------------------------------------------------------------------------
T3 <- collect("T3")
if (!is.null(T3)) {
  rows <- lapply(by_case(T3), function(d) {
    big <- d$N[1] >= 5000
    r_later <- d$later / d$first
    r_k20 <- d$k20 / (20 * d$later)
    r_jac <- d$jac / (pmin(d$n, d$m) * d$later)
    if (big) {
      target("T3 later / first", paste(d$family[1], d$size[1]), median(r_later), 0.05)
      target("T3 20 at once / 20 later", paste(d$family[1], d$size[1]), median(r_k20), 1)
      if (!all(is.na(r_jac))) target("T3 jacobian / (min(n, m) later)",
                                     paste(d$family[1], d$size[1]), median(r_jac), 1)
    }
    data.frame(family = d$family[1], size = d$size[1], N = fmt_int(d$N[1]),
               "N ≥ 5000" = if (big) "yes" else "no",
               first = fmt_time(median(d$first)), "later (one direction)" = fmt_time(median(d$later)),
               "later / first" = sprintf("%.1f %% [%.1f, %.1f]", 100 * median(r_later),
                                         100 * min(r_later), 100 * max(r_later)),
               "refined point: later / first" = sprintf("%.1f %% [%.1f, %.1f]",
                 100 * median(d$later_ref / d$first_ref), 100 * min(d$later_ref / d$first_ref),
                 100 * max(d$later_ref / d$first_ref)),
               "20 at once" = fmt_time(median(d$k20)), "20 at once / (20 × later)" = spread_txt(r_k20),
               "min(n, m)" = fmt_int(min(d$n[1], d$m[1])),
               jacobian = if (all(is.na(d$jac))) {
                 if (d$family[1] == "maxcut") "(not run)" else sprintf("(result %.0f MB: skipped)", d$jac_mb[1])
               }
                          else fmt_time(median(d$jac)),
               "jacobian / (min(n, m) × later)" = if (all(is.na(r_jac))) "" else spread_txt(r_jac),
               warnings = warn_union(c(d$warned_k20, d$warned_jac)), check.names = FALSE)
  })
  cat("### T3. Later directions, many directions, the full Jacobian\n\n")
  cat("On the solution of T1 (refine = FALSE) after its first derivative: 'later' is the",
      "median of three derivatives with new random directions; '20 at once' one call with",
      "db and dc of 20 columns; jacobian(of = \"x\", wrt = \"b\") takes min(n, m) solves.",
      "'refined point': the same ratio on a fresh copy of the refined solution (T1's",
      "second figure), whose residual is at rounding level, so that a later call makes no",
      "estimate of the solution's error (a second solve per direction).",
      "Targets at N ≥ 5000: later / first ≤ 5 %, 20 at once / (20 × later) ≤ 1, jacobian /",
      "(min(n, m) × later) ≤ 1 (its memory: T2).\n\n")
  md_table(do.call(rbind, rows))
}

# ---- T4 -------------------------------------------------------------------------
T4 <- collect("T4")
if (!is.null(T4)) {
  T4$key <- paste(T4$family, T4$k, T4$solver)
  rows <- lapply(split(T4, factor(T4$key, levels = unique(T4$key))), function(d) {
    ratio <- d$refined / d$plain
    lim <- if (d$solver[1] == "scs") 3 else 1.3
    if (!all(is.na(ratio))) target(sprintf("T4 refined / plain, %s", d$solver[1]),
                                   paste(d$family[1], d$size[1]), median(ratio, na.rm = TRUE), lim)
    data.frame(family = d$family[1], size = d$size[1], N = fmt_int(d$N[1]), solver = d$solver[1],
               "status plain / refined" = d$status[nrow(d)], iterations = d$iters[nrow(d)],
               "refine = FALSE" = fmt_time(median(d$plain)),
               "refine = TRUE" = fmt_time(median(d$refined)),
               "TRUE / FALSE" = if (all(is.na(ratio))) "" else spread_txt(ratio),
               target = sprintf("≤ %g", lim), steps = d$steps[nrow(d)], stopped = d$reason[nrow(d)],
               "KKT residual before → after" = sprintf("%.1e → %.1e", d$before[nrow(d)],
                                                       d$after[nrow(d)]),
               warnings = warn_union(d$warned), check.names = FALSE)
  })
  cat("### T4. Refinement: solve with refine = TRUE against refine = FALSE\n\n")
  cat("Wall time of solve_cone_program() (default tol), the two calls back to back, order",
      "swapped every round. Refinement's record (`info$refine`) of the last round. Targets:",
      "≤ 1.3 for Clarabel and ECOS, ≤ 3 for SCS. ECOS takes no P and no PSD cone; SCS runs",
      "at the sizes of SCS_SIZES only.\n\n")
  md_table(do.call(rbind, rows))
}

# ---- T5 -------------------------------------------------------------------------
T5 <- collect("T5")
if (!is.null(T5)) {
  rows <- lapply(by_case(T5), function(d) {
    best <- pmin(d$sparse, d$lsqr)
    r_auto <- d$auto / best
    target("T5 auto / faster road", paste("max-cut", d$size[1]), median(r_auto), 1.2)
    data.frame(size = d$size[1], N = fmt_int(d$N[1]), "nnz(A)" = fmt_int(d$nnzA[1]),
               sparse = fmt_time(median(d$sparse)), lsqr = fmt_time(median(d$lsqr)),
               "LSQR iterations" = d$lsqr_itn[nrow(d)],
               auto = fmt_time(median(d$auto)), "auto took" = d$auto_road[1],
               "lsqr / sparse" = spread_txt(d$lsqr / d$sparse),
               "auto / faster" = spread_txt(r_auto),
               "dx: lsqr vs sparse" = sprintf("%.1e", max(d$diff_dx)),
               "dx: auto vs sparse" = sprintf("%.1e", max(d$diff_auto)),
               "residual sparse / lsqr" = sprintf("%.0e / %.0e", max(d$residual_sparse),
                                                  max(d$residual_lsqr)),
               warnings = d$warned[nrow(d)], check.names = FALSE)
  })
  cat("### T5. Road choice on the max-cut relaxation (one PSD cone)\n\n")
  cat("First derivative on a fresh copy of Clarabel's refined solution, by each method,",
      "order rotated every round. Target: auto ≤ 1.2 × the faster road; dx relative",
      "difference (largest over rounds).\n\n")
  md_table(do.call(rbind, rows))
}

# ---- profiles ---------------------------------------------------------------------
for (fam in names(res)) {
  for (pr in res[[fam]]$profile) {
    cat(sprintf(paste0("### Where the time goes: %s, %s, %s, N = %s ",
                       "(Rprof over %d call%s, %s sampled per call)\n\n"), pr$what, fam,
                pr$size, fmt_int(pr$N), pr$reps, if (pr$reps > 1) "s" else "",
                fmt_time(pr$total)))
    md_table(pr$rows)
  }
}
if (length(res) && any(lengths(lapply(res, `[[`, "profile")) > 0)) cat("(korvan's functions, Matrix::lu, methods::new, validObject and .Call (all compiled",
    "code), by total time; self time and R allocations per call.)\n\n")

# ---- targets --------------------------------------------------------------------
if (length(targets)) {
  cat("### Targets\n\n")
  md_table(do.call(rbind, targets))
}
