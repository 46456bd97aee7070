# The adapter of SCS (R package scs): one call on data already in its layout
# (solver_run.R); its registry entry and statuses are in solvers.R.

call_scs <- function(d, control) {
  res <- scs::scs(A = d$A, b = d$b, obj = d$c, P = d$P, cone = nonempty_cones(d$sizes),
                  control = control)
  list(x = res$x, y = res$y, s = res$s, code = as.character(res$info$status_val),
       raw = res$info$status, iterations = res$info$iter)
}
