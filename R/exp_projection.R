# Temporary stand-in until the accurate projection lands: the kernel's.
exp_project <- function(V) {
  V <- matrix(V, 3L)
  vapply(seq_len(ncol(V)), function(k) cpp_project_exp_cone(V[, k]), numeric(3))
}
exp_project_dual <- function(V) V + exp_project(-V)
exp_dproj <- function(V, dual = FALSE) {
  V <- matrix(V, 3L)
  code <- if (dual) "ed" else "ep"
  vapply(seq_len(ncol(V)), function(k)
    as.numeric(cpp_dprojection_dense(V[, k], list(list(name = code, size = 1L)), FALSE)),
    numeric(9))
}
exp_nondiff_margin <- function(V, dual = FALSE) rep(1, ncol(matrix(V, 3L)))
