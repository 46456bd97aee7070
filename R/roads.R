# Three roads to the solution of the derivative system M X = R (or M'X = R):
#
# - "sparse" and "dense": the linearised optimality conditions J at the
#   solution (kkt.R, their one owner), nonsingular exactly when the
#   derivative exists, factored by its sparse or its dense backend.
#   M dz = -g reduces to J (dx, dv) = (-g1, g2) with dz = (dx, dv, 0), and
#   M'r = (h1, h2, h3) to J'(p, q) = (h1, h2) with r = (p, -q, 0); the last
#   rows of both are implied at a solution. J is factored once per solution
#   (or the factor of refinement's last step is borrowed); every later call,
#   forward or transposed, any number of right-hand sides, costs triangular
#   solves. Unlike M, J has no dense row or column for b and c (and no
#   border), which would make the LU fill.
# - "lsqr": LSQR on the matrix-free M (built once per solution and kept), one
#   right-hand side after another; started at 0 it returns the minimum-norm
#   solution.
#
# All of them use one derivative D of the projection per solution (the
# kinds' accurate one, the D of J), so they solve the same system. Every
# road returns the solution X of the M-system, each column's relative
# residual ||M X - R|| / ||R|| (computed with the road's own D), a condition
# estimate and what the warnings need.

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
#   with Q (bench/system.R).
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

# `R` is the right-hand side, or a function of the pieces of D that gives it
# (the adjoint's right-hand side holds D, and each road has its own D).
solve_system <- function(entry, R, adjoint, settings, k = 1L) {
  if (!is.function(R)) R <- local({
    rhs <- R
    function(d) rhs
  })
  sys <- entry$sys
  road <- settings$method
  # J's backend: the one asked for, or under "auto" the factor the solution
  # has (or the one its size calls for)
  backend <- if (road == "auto") NULL else road
  if (road == "auto") road <- auto_road(entry, k)
  # a singular system (decided once per solution, from the factor) has no
  # derivative: every road returns the same regularised solution
  if (road != "lsqr" && isTRUE(solution_singular(entry, backend))) {
    out <- singular_road(entry, R, adjoint)
    if (!is.null(out)) return(out)
    road <- "lsqr"
  }
  out <- if (road != "lsqr") kkt_road(entry, R, adjoint, backend)
  # LSQR, asked for or handed over to (a factor too large)
  if (is.null(out) || is.null(out$X)) out <- lsqr_road(entry, R, adjoint, settings$lsqr)
  out
}

# The verdict on the solution's linearised system: TRUE (singular), FALSE, or
# NA when it has no factor (it would not fit the budget).
solution_singular <- function(entry, backend = NULL) kkt_singular(solution_kkt(entry), backend)

# The regularised solution of a singular system (kkt_regularised_solve()), in
# M's convention as the sparse road gives it, with what the warning says.
singular_road <- function(entry, R, adjoint) {
  sys <- entry$sys
  k <- solution_kkt(entry)
  d <- k$D
  R <- R(d)
  n <- sys$n; m <- sys$m
  B <- if (!adjoint) rbind(R[seq_len(n), , drop = FALSE], -R[n + seq_len(m), , drop = FALSE])
       else R[seq_len(n + m), , drop = FALSE]
  Y <- kkt_regularised_solve(k, B, adjoint)
  if (is.null(Y)) return(NULL)
  X <- if (!adjoint) rbind(Y, 0, deparse.level = 0)
       else rbind(Y[seq_len(n), , drop = FALSE], -Y[n + seq_len(m), , drop = FALSE], 0,
                  deparse.level = 0)
  lu <- k$lu
  c(road_result(sys, d, X, R, adjoint),
    list(condition = if (is.na(lu$rcond)) Inf else 1 / lu$rcond, road = lu$backend,
         nonunique = list(zero_pivot = identical(lu$status, "singular"), rcond = lu$rcond,
                          adjoint_error = kkt_regularised_adjoint(k))))
}

# J's road, by its factor (the one the solution's system has, or one made by
# `backend`).
kkt_road <- function(entry, R, adjoint, backend = NULL) {
  sys <- entry$sys
  k <- solution_kkt(entry)
  lu <- kkt_factor(k, backend = backend)
  if (lu$status == "too_large") {
    message(structure(class = c("korvan_road_message", "korvan_message", "message",
                                "condition"),
      list(message = sprintf(paste0(
        "korvan: the sparse factor of the derivative system %s %.3g nonzeros, more than the ",
        "budget of %.3g (option korvan.max_factor_nnz); solving by LSQR instead\n"),
        if (is.na(lu$nnz_factor)) "would hold at least" else "holds", lu$estimate,
        factor_budget()), call = NULL)))
    return(list(X = NULL, road = "sparse"))
  }
  d <- k$D
  R <- R(d)
  n <- sys$n; m <- sys$m
  N <- sys$N
  if (!adjoint) {
    # J (dx, dv) = (-g1, g2), with R = -g
    Y <- kkt_solve(k, rbind(R[seq_len(n), , drop = FALSE], -R[n + seq_len(m), , drop = FALSE]))
    X <- rbind(Y, 0, deparse.level = 0)
    Ddv <- D_apply(d, Y[n + seq_len(m), , drop = FALSE])
    # M X - R: its first n + m rows are J's residual (up to sign), and its
    # last row -(c + 2Px)'dx - b'D dv - R_N
    g <- if (is.null(sys$P)) sys$c else sys$c + 2 * sys$Px
    last <- -colSums(g * Y[seq_len(n), , drop = FALSE]) - colSums(sys$b * Ddv) - R[N, ]
  } else {
    # J'(p, q) = (h1, h2); r = (p, -q, 0)
    Y <- kkt_solve(k, R[seq_len(n + m), , drop = FALSE], transpose = TRUE)
    X <- rbind(Y[seq_len(n), , drop = FALSE], -Y[n + seq_len(m), , drop = FALSE], 0,
               deparse.level = 0)
    Ddv <- NULL
    # M'r - h: J''s residual, and the last row c'p - b'q - h_N
    last <- colSums(sys$c * Y[seq_len(n), , drop = FALSE]) -
      colSums(sys$b * Y[n + seq_len(m), , drop = FALSE]) - R[N, ]
  }
  nr <- sqrt(colSums(R^2))
  ne <- sqrt(attr(Y, "residual")^2 + last^2)
  list(X = X, d = d, Ddv = Ddv, residual = ifelse(nr > 0, ne / nr, ne),
       condition = 1 / lu$rcond, road = lu$backend, nonunique = NULL)
}

# The linearised system at the solution (kkt.R): the one the solution arrived
# with from refinement, or one that borrows refinement's last factor, or a
# new one; it shares the column orders of refinement's systems (and of the
# program's earlier solves).
solution_kkt <- function(entry) {
  cached(entry, "kkt", {
    sys <- entry$sys
    hint <- entry$kkt_hint
    orderings <- if (!is.null(entry$orderings)) entry$orderings else hint$orderings
    k <- kkt_system(sys$A, sys$P, sys$raw, sys$x, sys$v, orderings = orderings)
    if (!is.null(hint)) kkt_borrow_factor(k, hint)
    k
  })
}

lsqr_road <- function(entry, R, adjoint, st) {
  sys <- entry$sys
  d <- road_dpieces(entry)
  R <- R(d)
  fit <- lsqr_solve(entry, R, adjoint, st)
  k <- ncol(R)
  stats <- lapply(seq_len(k), function(l) {
    structure(lapply(fit[c("istop", "itn", "r1norm", "r2norm", "anorm", "acond", "arnorm",
                           "xnorm")], `[[`, l), class = "korvan_lsqr")
  })
  acond <- max(fit$acond)
  c(road_result(sys, d, fit$solution, R, adjoint),
    list(condition = acond, road = "lsqr", lsqr = stats, settings = st, nonunique = NULL))
}

# LSQR on M (or M') for the columns of R, with M built once per solution.
lsqr_solve <- function(entry, R, adjoint, st) {
  op <- cached(entry, "M_operator", {
    sys <- entry$sys
    cpp_M_operator(system_Q(entry), sys$raw, sys$x, sys$v, 1)
  })
  work_counts$lsqr <- work_counts$lsqr + ncol(R)
  cpp_lsqr_operator(op, R, adjoint, st$damp, st$atol, st$btol, st$conlim, st$iter_lim)
}

# D at the solution, as pieces (the accurate derivative of every kind, the
# one J holds): the dense and LSQR roads and their checks use it too.
road_dpieces <- function(entry) solution_kkt(entry)$D
