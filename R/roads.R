# Three roads to the solution of the derivative system M X = R (or M'X = R):
#
# - "sparse": the linearised optimality conditions J at the solution
#   (kkt.R, their one owner), nonsingular exactly when the derivative exists.
#   M dz = -g reduces to J (dx, dv) = (-g1, g2) with dz = (dx, dv, 0), and
#   M'r = (h1, h2, h3) to J'(p, q) = (h1, h2) with r = (p, -q, 0); the last
#   rows of both are implied at a solution. J is factored once per solution
#   (or the factor of refinement's last step is borrowed); every later call,
#   forward or transposed, any number of right-hand sides, costs triangular
#   solves. Unlike M, J has no dense row or column for b and c (and no
#   border), which would make the LU fill.
# - "dense": M itself, dense from the kernels (or, for a program with a kind
#   the kernels do not know, from Q and the kinds' derivative pieces), bordered to
#   B = [[M, l], [z', 0]] with l = (x, y, 1) and z = (x, v, 1) (normalised),
#   nonsingular exactly when the derivative exists, equilibrated and factored
#   once per solution by a pivoted QR; its solution is the one orthogonal to z.
# - "lsqr": LSQR on the matrix-free M of the kernels (built once per solution
#   and kept), one right-hand side after another; started at 0 it returns the
#   minimum-norm solution.
#
# Every road returns the solution X of the M-system, each column's relative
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
# - the dense one for tiny systems without exponential cones (there it is
#   faster, bench/roads.R: 0.5-0.8 times the sparse road's time up to N = 150,
#   when the sparse road has to factor: a solution that has a factor already
#   takes the sparse road at every size;
#   with exponential cones the dense road's kernel blocks are less accurate
#   than the sparse road's);
# - the sparse one when the solution has a factor already (its own, or
#   refinement's last; checked first), or when the factor is cheap: without PSD cones it
#   costs about one interior-point iteration, and LSQR takes thousands of
#   iterations on these systems;
# - with PSD cones, whose dense blocks dominate the factor ((2/3) L^3 flops
#   for a block of length L), LSQR when its k + 1 solves (one more checks
#   uniqueness) are expected to cost less than the factor: about 0.7 N
#   iterations each (measured on max-cut SDPs of N = 961 to 3136), each two
#   products with the PSD blocks' derivative (8 n^3 flops for order n) and
#   with Q (bench/system.R).
# Power cones have one form of their blocks on every road; their dense M is
# built from Q and those blocks (dense_M()), a few milliseconds at N = 150.
auto_road <- function(entry, k = 1L) {
  sys <- entry$sys
  # a solution refined by solve_cone_program() arrives with refinement's
  # factor: triangular solves with it cost less than forming and factoring
  # the dense M, whatever the size (bench/small.R)
  if (has_factor(entry)) return("sparse")
  tiny <- sys$N <= getOption("korvan.dense_max", 150)
  if (tiny && !any(sys$lay$name %in% c("ep", "ed"))) return("dense")
  psd <- sys$lay$name == "s"
  if (!any(psd) || has_factor(entry)) return("sparse")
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

# Unit border vectors: l = (x, y, 1) (left null vector of M), z = (x, v, 1)
# (right null vector).
border_vectors <- function(sys) {
  l <- c(sys$x, sys$y, 1)
  z <- c(sys$x, sys$v, 1)
  list(l = l / sqrt(sum(l^2)), z = z / sqrt(sum(z^2)))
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
  if (road == "auto") road <- auto_road(entry, k)
  # a singular system (decided once per solution, from the factor) has no
  # derivative: every road returns the same regularised solution
  if (road != "lsqr" && isTRUE(solution_singular(entry))) {
    out <- singular_road(entry, R, adjoint)
    if (!is.null(out)) return(out)
    road <- "lsqr"
  }
  out <- switch(road,
    dense = dense_road(entry, R, adjoint),
    sparse = sparse_road(entry, R, adjoint),
    lsqr = NULL)
  # LSQR, asked for or handed over to (a factor too large)
  if (is.null(out) || is.null(out$X)) out <- lsqr_road(entry, R, adjoint, settings$lsqr)
  out
}

# The verdict on the solution's linearised system: TRUE (singular), FALSE, or
# NA when it has no factor (it would not fit the budget).
solution_singular <- function(entry) kkt_singular(solution_kkt(entry))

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
    list(condition = if (is.na(lu$rcond)) Inf else 1 / lu$rcond, road = "sparse",
         nonunique = list(zero_pivot = identical(lu$status, "singular"), rcond = lu$rcond)))
}

dense_road <- function(entry, R, adjoint) {
  sys <- entry$sys
  d <- kernel_dpieces(entry)
  rhs <- R
  R <- R(d)
  # the bordered B equilibrated, S = diag(r) B diag(c) (rows, then columns, to
  # 1-norm 1), factored by a pivoted QR: S[, pivot] = Q R; its condition is
  # that of R
  fac <- cached(entry, "dense", {
    M <- dense_M(entry, d)
    bv <- border_vectors(sys)
    B <- rbind(cbind(M, bv$l, deparse.level = 0), c(bv$z, 0), deparse.level = 0)
    r <- 1 / pmax(rowSums(abs(B)), .Machine$double.xmin)
    B <- r * B
    c <- 1 / pmax(colSums(abs(B)), .Machine$double.xmin)
    F <- qr(B * rep(c, each = nrow(B)), LAPACK = TRUE)
    rc <- rcond(qr.R(F), triangular = TRUE)
    list(F = F, r = r, c = c, rcond = if (is.finite(rc)) rc else 0)
  })
  if (!(fac$rcond > 0)) {
    # a zero pivot: the bordered system is singular to working precision,
    # which J need not be (a solution far from optimal, with a huge y, puts
    # it there); the sparse road solves with J, or regularises a singular J
    message(structure(class = c("korvan_road_message", "korvan_message", "message",
                                "condition"),
      list(message = paste0("korvan: the dense derivative system is singular to working ",
                            "precision (its QR met a zero pivot); solving with the sparse ",
                            "factor of the linearised system instead\n"), call = NULL)))
    return(sparse_road(entry, rhs, adjoint))
  }
  N <- sys$N
  Rb <- rbind(R, 0, deparse.level = 0)
  X <- if (!adjoint) {
    # B x = b: S (x / c) = r b
    fac$c * qr.coef(fac$F, fac$r * Rb)
  } else {
    # B'x = b: S'(x / r) = c b
    Rf <- qr.R(fac$F)
    w <- backsolve(Rf, (fac$c * Rb)[fac$F$pivot, , drop = FALSE], transpose = TRUE)
    fac$r * qr.qy(fac$F, w)
  }
  X <- X[seq_len(N), , drop = FALSE]
  c(road_result(sys, d, X, R, adjoint),
    list(condition = 1 / fac$rcond, road = "dense", nonunique = NULL))
}

# M = (Q - I) blockdiag(I, D, 1) + I as a base matrix, with the D of pieces
# `d`: from the registered cpp_M_dense() when the kernels know every kind of
# the program (its D is the one of kernel_dpieces()), else from Q and `d`.
dense_M <- function(entry, d) {
  sys <- entry$sys
  Q <- dense_Q(sys)
  known <- vapply(unique(sys$lay$name), function(code) cone_kind_of(code)$kernels, logical(1))
  if (all(known)) return(cpp_M_dense(Q, sys$raw, sys$x, sys$v, 1))
  # (Q - I) dpi + I is Q on the columns of u and w; on those of v it is
  # Q[, v] D with I - D added to its diagonal block
  vi <- sys$n + seq_len(sys$m)
  D <- d$delta
  if (ncol(d$W) > 0L) D <- D + d$W %*% d$C %*% Matrix::t(d$W)
  D <- as.matrix(D)
  M <- Q
  M[, vi] <- M[, vi, drop = FALSE] %*% D
  M[vi, vi] <- M[vi, vi, drop = FALSE] - D + diag(length(vi))
  dimnames(M) <- NULL
  M
}

sparse_road <- function(entry, R, adjoint) {
  sys <- entry$sys
  k <- solution_kkt(entry)
  lu <- kkt_factor(k)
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
       condition = 1 / lu$rcond, road = "sparse", nonunique = NULL)
}

# The linearised system at the solution (kkt.R): the one the solution arrived
# with from refinement, or one that borrows refinement's last factor, or a
# new one.
solution_kkt <- function(entry) {
  cached(entry, "kkt", {
    sys <- entry$sys
    k <- kkt_system(sys$A, sys$P, sys$raw, sys$x, sys$v)
    hint <- entry$kkt_hint
    if (!is.null(hint)) kkt_borrow_factor(k, hint)
    k
  })
}

lsqr_road <- function(entry, R, adjoint, st) {
  sys <- entry$sys
  d <- kernel_dpieces(entry)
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

# D from the kernels (the derivative inside their M), for the dense and LSQR
# roads; the sparse road's system holds the accurate one.
kernel_dpieces <- function(entry) {
  cached(entry, "dpieces_kernel", cone_dproj(entry$sys$v, entry$sys$raw, kernel = TRUE))
}
