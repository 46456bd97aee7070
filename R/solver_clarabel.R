# The adapter of Clarabel (R package clarabel): one call on data already in
# its layout (solver_run.R); its registry entry and statuses are in
# solvers.R.

call_clarabel <- function(d, control) {
  res <- clarabel::clarabel(A = d$A, b = d$b, q = d$c, P = d$P,
                            cones = nonempty_cones(d$sizes),
                            control = control)
  raw <- names(clarabel::solver_status_descriptions())[res$status]
  list(x = res$x, y = res$z, s = res$s, code = raw, raw = raw, iterations = res$iterations)
}
