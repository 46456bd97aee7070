# The adapter of ECOS (R package ECOSolveR): one call on data already in its
# layout (solver_run.R), with the equality rows apart and its cone sizes as
# its `dims`; its registry entry and statuses are in solvers.R.

call_ecos <- function(d, control) {
  meq <- d$sizes$z
  m <- nrow(d$A)
  eq <- seq_len(meq)
  cone <- seq.int(meq + 1L, length.out = m - meq)
  part <- function(rows) methods::as(d$A[rows, , drop = FALSE], "CsparseMatrix")
  dims <- list(l = d$sizes$l, q = if (length(d$sizes$q)) d$sizes$q else NULL,
               e = d$sizes$ep)
  res <- ECOSolveR::ECOS_csolve(
    c = d$c, G = if (length(cone)) part(cone), h = d$b[cone], dims = dims,
    A = if (meq) part(eq), b = d$b[eq],
    control = do.call(ECOSolveR::ecos.control, control))
  if (is.null(res)) solver_stop("failed", "ECOS returned no solution (its set-up failed)")
  list(x = res$x, y = c(res$y, res$z), s = c(numeric(meq), res$s),
       code = as.character(res$retcodes[["exitFlag"]]), raw = res$infostring,
       iterations = res$retcodes[["iter"]])
}
