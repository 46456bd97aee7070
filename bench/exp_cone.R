# Exponential-cone projection through R, per point, and the fixed cost of one
# routine call from R.
#
#   Rscript bench/exp_cone.R [points]     (default 10000 points)
source(file.path(Sys.getenv("BENCH_DIR", "bench"), "common.R"))
load_helpers()
args <- commandArgs(TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 10000L
set.seed(99)
P <- matrix(rnorm(3 * n), 3, n)
one <- c(0.3, -1.2, 0.8)
inside <- c(1, 1, 3)

per_point <- function(f) short_time(f, min_time = 1) / n
t_user <- per_point(function() project_exp_cone(P))
t_call <- per_point(function() for (k in seq_len(n)) korvan:::cpp_project_exp_cone(P[, k]))
fixed_in <- short_time(function() .Call(korvan:::`_korvan_cpp_in_exp`, inside), 1)
fixed_proj <- short_time(function() .Call(korvan:::`_korvan_cpp_project_exp_cone`, one), 1)
user_in <- short_time(function() in_exp_cone(inside), 1)
empty_rng <- short_time(function() empty_with_rng(inside), 1)
empty_norng <- short_time(function() empty_without_rng(inside), 1)
loop_cost <- short_time(function() for (k in seq_len(n)) P[, k], 1) / n

machine_line()
md_table(data.frame(
  what = c("project_exp_cone(3 x n matrix), per point",
           "loop of .Call(cpp_project_exp_cone) over the columns, per point",
           "of which the R loop and column extraction, per point",
           "one .Call of _korvan_cpp_in_exp (fixed cost of a routine call)",
           "one .Call of _korvan_cpp_project_exp_cone on one point",
           "in_exp_cone(x) for one point (R argument checks + call)",
           "an empty Rcpp routine with the random-number scope (Rcpp's default)",
           "an empty Rcpp routine without it (rng = false)"),
  time = fmt_time(c(t_user, t_call, loop_cost, fixed_in, fixed_proj, user_in, empty_rng,
                    empty_norng))))
cat(sprintf("%d points with N(0, 1) coordinates; medians from bench::mark.\n", n))
