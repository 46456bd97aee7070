# The roads to the solution of the linearised optimality system J (kkt.R, its
# one owner) for a block of right-hand sides in J's unknowns, J Y = B or
# J'Y = B (B and Y with n + m rows: (dx, dv) forward, (p, q) reverse):
#
# - "sparse" and "dense": J's factor, made by its sparse or its dense backend
#   once per solution (or borrowed from refinement's last step); every later
#   call, forward or transposed, any number of right-hand sides, costs
#   triangular solves with a step of iterative refinement;
# - the regularised solve of a singular J (kkt_regularised_solve()), which
#   every road takes once the verdict is in (one element of a set, warned
#   about);
# - "lsqr": LSQR on J as a matrix-free operator (built once per solution and
#   kept; D applied cone by cone without forming it), one right-hand side
#   after another, where its factor would cost more or not fit.
#
# All of them solve the same system, with one derivative D of the projection
# per solution (each kind's accurate one). Every road returns Y, each
# column's relative residual ||B - J Y|| / ||B||, a condition estimate and
# what the warnings need.

# Settings of a derivative solve, checked once per call.
solve_settings <- function(method, damp, atol, btol, conlim, iter_lim, N) {
  method <- arg_choice(method, "method", c("auto", "sparse", "dense", "lsqr"))
  lsqr <- lsqr_settings(damp, atol, btol, conlim, iter_lim,
                        default_iter = as.integer(min(10 * N, 100000)), min_iter = 1L)
  list(method = method, lsqr = lsqr)
}

# The road "auto" takes for k right-hand sides, by estimated cost:
# - J's factor when the solution has one already (its own, or refinement's
#   last), whichever backend made it;
# - the dense backend of J for tiny systems (N at most
#   getOption("korvan.dense_max")): a dense LU in compiled code;
# - the sparse one when the factor is cheap: without PSD cones it costs
#   about one interior-point iteration, and LSQR takes thousands of
#   iterations on these systems;
# - with PSD cones, whose dense blocks dominate the factor ((2/3) L^3 flops
#   for a block of length L), LSQR when its k + 1 solves (one more checks
#   uniqueness) are expected to cost less than the factor: about 0.7 N
#   iterations each (measured on max-cut SDPs of N = 961 to 3136), each two
#   products with the PSD blocks' derivative (8 n^3 flops for order n) and
#   with A (bench/system.R).
auto_road <- function(entry, k = 1L) {
  sys <- entry$sys
  if (has_factor(entry)) return("sparse")
  if (sys$N <= getOption("korvan.dense_max", 150)) return("dense")
  psd <- kind_flag(sys$lay$name, "dense_block")
  if (!any(psd)) return("sparse")
  factor <- kkt_factor_seconds(sys$lay, length(sys$A@x),
                               if (is.null(sys$P)) 0 else 2 * length(sys$P@x))
  per_iteration <- 6.5e-10 * 8 * sum(sys$lay$size[psd]^3) + 5e-9 * (2 * length(sys$A@x) + sys$N)
  lsqr <- (k + 1) * 0.7 * sys$N * per_iteration
  if (lsqr < factor) "lsqr" else "sparse"
}

# The solution's linearised system has a factor, or refinement left one.
has_factor <- function(entry) {
  identical(entry$kkt$lu$status, "ok") || identical(entry$kkt_hint$lu$status, "ok")
}

# Y with J Y = B (J'Y = B with `transpose`) by the road the settings ask for.
solve_system <- function(entry, B, transpose, settings, k = ncol(B)) {
  road <- settings$method
  # J's backend: the one asked for, or under "auto" the factor the solution
  # has (or the one its size calls for)
  backend <- if (road == "auto") NULL else road
  if (road == "auto") road <- auto_road(entry, k)
  k_sys <- solution_kkt(entry)
  # a singular system (decided once per solution, from the factor) has no
  # derivative: every road returns the same regularised solution
  if (road != "lsqr" && isTRUE(kkt_singular(k_sys, backend))) {
    out <- singular_road(k_sys, B, transpose)
    if (!is.null(out)) return(out)
    road <- "lsqr"
  }
  out <- if (road != "lsqr") kkt_road(k_sys, B, transpose, backend)
  # LSQR, asked for or handed over to (a factor too large)
  if (is.null(out)) out <- lsqr_road(entry, B, transpose, settings$lsqr)
  out
}

# Each road reports, for each column, the backward error of its solve: the
# relative change of J and B for which Y is exact. It is at rounding level
# (about 1e-16) when the column was solved as accurately as the system's
# condition allows, however ill-conditioned the system (where ||B|| alone
# would make a huge Y's rounding look like a failed solve); times the
# condition estimate it bounds the relative error of Y (trust.R). J's factor
# gives it in the equilibrated system its condition is of (kkt_solve()); the
# other roads in J's own scaling, from the norms `res` of the residuals:
# ||B - J Y|| / (||J||_F ||Y|| + ||B||) (the residual itself where Y and B
# are 0).
backward_error <- function(res, B, Y, normJ) {
  scale <- normJ * sqrt(colSums(Y^2)) + sqrt(colSums(B^2))
  ifelse(scale > 0, res / scale, res)
}

# J's road, by its factor (the one the solution's system has, or one made by
# `backend`); NULL, with a message, when the factor would not fit.
kkt_road <- function(k, B, transpose, backend = NULL) {
  lu <- kkt_factor(k, backend = backend)
  if (lu$status == "too_large") {
    message(structure(class = c("korvan_road_message", "korvan_message", "message",
                                "condition"),
      list(message = sprintf(paste0(
        "korvan: the sparse factor of the derivative system %s %.3g nonzeros, more than the ",
        "budget of %.3g (option korvan.max_factor_nnz); solving by LSQR instead\n"),
        if (is.na(lu$nnz_factor)) "would hold at least" else "holds", lu$estimate,
        factor_budget()), call = NULL)))
    return(NULL)
  }
  Y <- kkt_solve(k, B, transpose)
  list(Y = Y, residual = attr(Y, "backward"), error = attr(Y, "error"),
       condition = 1 / lu$rcond, road = lu$backend, nonunique = NULL)
}

# The regularised solution of a singular system (kkt_regularised_solve()),
# with what the warning says.
singular_road <- function(k, B, transpose) {
  Y <- kkt_regularised_solve(k, B, transpose)
  if (is.null(Y)) return(NULL)
  lu <- k$lu
  list(Y = Y, residual = backward_error(attr(Y, "residual"), B, Y, kkt_frobenius(k)),
       condition = if (is.na(lu$rcond)) Inf else 1 / lu$rcond, road = lu$backend,
       nonunique = list(zero_pivot = identical(lu$status, "singular"), rcond = lu$rcond,
                        adjoint_error = kkt_regularised_adjoint(k)))
}

# The linearised system at the solution (kkt.R): the one the solution arrived
# with from refinement, or one that borrows refinement's last factor, or a
# new one; it shares the column orders of refinement's systems (and of the
# program's earlier solves).
solution_kkt <- function(entry) {
  k <- entry$kkt
  if (is.null(k)) {
    sys <- entry$sys
    hint <- entry$kkt_hint
    orderings <- if (!is.null(entry$orderings)) entry$orderings else hint$orderings
    k <- kkt_system(sys$A, sys$P, sys$raw, sys$x, sys$v, orderings = orderings)
    if (!is.null(hint)) kkt_borrow_factor(k, hint)
    entry$kkt <- k
  }
  k
}

lsqr_road <- function(entry, B, transpose, st) {
  fit <- lsqr_solve(entry, B, transpose, st)
  stats <- lapply(seq_len(ncol(B)), function(l) {
    structure(lapply(fit[c("istop", "itn", "r1norm", "r2norm", "anorm", "acond", "arnorm",
                           "xnorm")], `[[`, l), class = "korvan_lsqr")
  })
  Y <- fit$solution
  res <- sqrt(colSums((B - cpp_operator_product(lsqr_operator(entry), Y, transpose))^2))
  # (LSQR's estimate of ||J||_F)
  list(Y = Y, residual = backward_error(res, B, Y, max(fit$anorm)), condition = max(fit$acond),
       road = "lsqr",
       lsqr = stats, settings = st, nonunique = NULL)
}

# J as a matrix-free operator (cpp_J_operator()), built once per solution.
lsqr_operator <- function(entry) {
  op <- entry$J_operator
  if (is.null(op)) {
    sys <- entry$sys
    op <- cpp_J_operator(sys$A, if (is.null(sys$P)) empty_dgc() else general_P(sys$P),
                         sys$raw, sys$v)
    entry$J_operator <- op
  }
  op
}

# LSQR on J (or J') for the columns of B.
lsqr_solve <- function(entry, B, transpose, st) {
  op <- lsqr_operator(entry)
  work_counts$lsqr <- work_counts$lsqr + ncol(B)
  cpp_lsqr_operator(op, B, transpose, st$damp, st$atol, st$btol, st$conlim, st$iter_lim)
}
