# korvan draws no random numbers, but the call frame of the compiled routines
# (Rcpp's) calls GetRNGstate()/PutRNGstate() around every routine, and
# GetRNGstate() creates .Random.seed where there was none (the routines after
# the nine are exported without it, as they draw nothing). The user functions
# therefore put the random-number state back as they found it, so a call
# changes neither a seeded stream nor the absence of one (future and other
# frameworks check this).
keep_rng_state <- function(frame = parent.frame()) {
  genv <- globalenv()
  had <- exists(".Random.seed", envir = genv, inherits = FALSE)
  seed <- if (had) get(".Random.seed", envir = genv, inherits = FALSE)
  restore <- function() {
    if (had) {
      assign(".Random.seed", seed, envir = genv)
    } else if (exists(".Random.seed", envir = genv, inherits = FALSE)) {
      rm(".Random.seed", envir = genv)
    }
  }
  do.call(base::on.exit, list(as.call(list(restore)), TRUE, FALSE), envir = frame)
  invisible()
}
