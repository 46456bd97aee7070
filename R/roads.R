# Three roads to the solution of the derivative system M X = R (or M'X = R):
#
# - "sparse": the linearised optimality conditions at the solution, in the
#   unknowns (dx, dv) with dy = D dv and ds = (D - I) dv (derivative-qp.md),
#       J = [[P, A'D], [A, D - I]],
#   nonsingular exactly when the derivative exists. M dz = -g reduces to
#   J (dx, dv) = (-g1, g2) with dz = (dx, dv, 0), and M'r = (h1, h2, h3) to
#   J'(p, q) = (h1, h2) with r = (p, -q, 0); the last rows of both are implied
#   at a solution. J is assembled as a sparse matrix (D from the accurate
#   projections; a large second-order cone as a diagonal plus two extra rows
#   and columns, see dproj_sparse()) and factored once per solution by a
#   sparse LU; every later call, forward or transposed, any number of
#   right-hand sides, costs triangular solves. Unlike M, J has no dense row or
#   column for b and c (and no border), which would make the LU fill.
# - "dense": M itself, dense from the kernels, bordered to
#   B = [[M, l], [z', 0]] with l = (x, y, 1) and z = (x, v, 1) (normalised),
#   nonsingular exactly when the derivative exists, equilibrated and factored
#   once per solution by a pivoted QR; its solution is the one orthogonal to z.
# - "lsqr": LSQR on the matrix-free M of the kernels, one right-hand side at a
#   time; started at 0 it returns the minimum-norm solution.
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

# The road "auto" takes: the dense one for tiny systems without exponential
# cones (there it is faster, bench/roads.R: 0.5-0.8 times the sparse road's
# time up to N = 150; with exponential cones the dense road's kernel blocks
# are less accurate than the sparse road's), else the sparse one (which hands
# over to LSQR itself when its factor would not fit the budget).
auto_road <- function(sys) {
  tiny <- sys$N <= getOption("korvan.dense_max", 150)
  if (tiny && !any(sys$lay$name %in% c("ep", "ed"))) "dense" else "sparse"
}

factor_budget <- function() {
  b <- getOption("korvan.max_factor_nnz", 5e7)
  if (!is.numeric(b) || length(b) != 1L || is.na(b) || b <= 0) {
    stop(errorCondition("option `korvan.max_factor_nnz` must be a single positive number",
                        class = "korvan_error", call = NULL))
  }
  b
}

# Unit border vectors: l = (x, y, 1) (left null vector of M), z = (x, v, 1)
# (right null vector).
border_vectors <- function(sys) {
  l <- c(sys$x, sys$y, 1)
  z <- c(sys$x, sys$v, 1)
  list(l = l / sqrt(sum(l^2)), z = z / sqrt(sum(z^2)))
}

# `R` is the right-hand side, or a function of the blocks of D that gives it
# (the adjoint's right-hand side holds D, and each road has its own D).
solve_system <- function(entry, R, adjoint, settings) {
  if (!is.function(R)) R <- local({
    rhs <- R
    function(blocks) rhs
  })
  sys <- entry$sys
  road <- settings$method
  if (road == "auto") road <- auto_road(sys)
  out <- switch(road,
    dense = dense_road(entry, R, adjoint),
    sparse = sparse_road(entry, R, adjoint),
    lsqr = NULL)
  if (is.null(out) || is.null(out$X)) {
    # LSQR, asked for or handed over to (a factor too large, or singular)
    handed <- out
    out <- lsqr_road(entry, R, adjoint, settings$lsqr)
    if (!is.null(handed$nonunique)) {
      out$nonunique <- handed$nonunique
      out$nonunique_road <- handed$road
    }
  }
  out
}

dense_road <- function(entry, R, adjoint) {
  sys <- entry$sys
  blocks <- kernel_blocks(entry)
  R <- R(blocks)
  # the bordered B equilibrated, S = diag(r) B diag(c) (rows, then columns, to
  # 1-norm 1), factored by a pivoted QR: S[, pivot] = Q R; its condition is
  # that of R
  fac <- cached(entry, "dense", {
    M <- cpp_M_dense(as.matrix(sys$Q), sys$raw, sys$x, sys$v, 1)
    bv <- border_vectors(sys)
    B <- rbind(cbind(M, bv$l, deparse.level = 0), c(bv$z, 0), deparse.level = 0)
    r <- 1 / pmax(rowSums(abs(B)), .Machine$double.xmin)
    B <- r * B
    c <- 1 / pmax(colSums(abs(B)), .Machine$double.xmin)
    F <- qr(B * rep(c, each = nrow(B)), LAPACK = TRUE)
    rc <- rcond(qr.R(F), triangular = TRUE)
    list(F = F, r = r, c = c, rcond = if (is.finite(rc)) rc else 0)
  })
  N <- sys$N
  nonunique <- fac$rcond <= singular_rcond()
  if (nonunique) return(list(X = NULL, nonunique = fac$rcond, road = "dense"))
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
  c(road_result(sys, blocks, X, R, adjoint),
    list(condition = 1 / fac$rcond, road = "dense", nonunique = NULL))
}

sparse_road <- function(entry, R, adjoint) {
  sys <- entry$sys
  fac <- sparse_factor(entry)
  if (fac$lu$status == "too_large") {
    message(structure(class = c("korvan_road_message", "korvan_message", "message",
                                "condition"),
      list(message = sprintf(paste0(
        "korvan: the sparse factor of the derivative system %s %.3g nonzeros, more than the ",
        "budget of %.3g (option korvan.max_factor_nnz); solving by LSQR instead\n"),
        if (is.na(fac$lu$nnz_factor)) "would hold at least" else "holds", fac$lu$estimate,
        factor_budget()), call = NULL)))
    return(list(X = NULL, road = "sparse"))
  }
  if (fac$lu$status == "singular" || fac$lu$rcond <= singular_rcond()) {
    return(list(X = NULL, nonunique = if (is.na(fac$lu$rcond)) 0 else fac$lu$rcond,
                road = "sparse"))
  }
  blocks <- accurate_blocks(entry)
  R <- R(blocks)
  n <- sys$n; m <- sys$m; k <- ncol(R)
  pad <- matrix(0, fac$extra, k)
  if (!adjoint) {
    # J (dx, dv) = (-g1, g2), with R = -g
    Y <- sparse_lu_solve(fac$lu, rbind(R[seq_len(n), , drop = FALSE],
                                       -R[n + seq_len(m), , drop = FALSE], pad))
    X <- rbind(Y[seq_len(n + m), , drop = FALSE], 0)
  } else {
    # J'(p, q) = (h1, h2); r = (p, -q, 0)
    Y <- sparse_lu_solve(fac$lu, rbind(R[seq_len(n + m), , drop = FALSE], pad),
                         transpose = TRUE)
    X <- rbind(Y[seq_len(n), , drop = FALSE], -Y[n + seq_len(m), , drop = FALSE], 0)
  }
  c(road_result(sys, blocks, X, R, adjoint),
    list(condition = 1 / fac$lu$rcond, road = "sparse", nonunique = NULL))
}

sparse_factor <- function(entry) {
  cached(entry, "sparse", {
    kkt_factor(kkt_matrix(entry$data$A, entry$sys$P, accurate_blocks(entry)))
  })
}

# The factor of J from kkt_matrix(): list(lu, extra), `extra` the rows of J
# beyond n + m (the right-hand sides' zero padding).
kkt_factor <- function(J, rcond = TRUE) {
  list(lu = sparse_lu_factor(J$J, max_factor_nnz = factor_budget(), rcond = rcond),
       extra = J$extra)
}

# J = [[P, A'Δ, A'W C], [A, Δ - I, W C], [0, W', -I]] in (dx, dv, η), η = W'dv,
# for D = Δ + W C W' (dproj_sparse()): eliminating η leaves
# [[P, A'D], [A, D - I]]. Returns J and its number of rows beyond n + m.
kkt_matrix <- function(A, P, blocks) {
  n <- ncol(A); m <- nrow(A)
  sp <- dproj_sparse(blocks)
  k <- sp$W$ncol
  D0 <- dgc_from_triplets(sp$i, sp$j, sp$x, m, m)
  trip <- function(S, row0 = 0L, col0 = 0L) {
    S <- methods::as(S, "CsparseMatrix")
    list(i = S@i + 1L + row0, j = rep.int(seq_len(ncol(S)), diff(S@p)) + col0, x = S@x)
  }
  parts <- list(trip(Matrix::crossprod(A, D0), col0 = n), trip(A, row0 = n),
                trip(D0, row0 = n, col0 = n),
                list(i = n + seq_len(m), j = n + seq_len(m), x = rep(-1, m)))
  if (!is.null(P)) parts <- c(parts, list(trip(methods::as(P, "generalMatrix"))))
  if (k > 0L) {
    W <- dgc_from_triplets(sp$W$i, sp$W$j, sp$W$x, m, k)
    WC <- W %*% Matrix::bdiag(sp$C)
    parts <- c(parts, list(trip(Matrix::crossprod(A, WC), col0 = n + m),
                           trip(WC, row0 = n, col0 = n + m),
                           trip(Matrix::t(W), row0 = n + m, col0 = n),
                           list(i = n + m + seq_len(k), j = n + m + seq_len(k),
                                x = rep(-1, k))))
  }
  J <- dgc_from_triplets(unlist(lapply(parts, `[[`, "i")), unlist(lapply(parts, `[[`, "j")),
                         unlist(lapply(parts, `[[`, "x")), n + m + k, n + m + k)
  list(J = J, extra = k)
}

lsqr_road <- function(entry, R, adjoint, st) {
  sys <- entry$sys
  blocks <- kernel_blocks(entry)
  R <- R(blocks)
  k <- ncol(R)
  X <- matrix(0, sys$N, k)
  stats <- vector("list", k)
  for (l in seq_len(k)) {
    r <- cpp_lsqr_M(sys$Q, sys$raw, sys$x, sys$v, 1, R[, l], adjoint, st$damp, st$atol,
                    st$btol, st$conlim, st$iter_lim)
    X[, l] <- r$solution
    r$solution <- NULL
    stats[[l]] <- structure(r, class = "korvan_lsqr")
  }
  acond <- max(vapply(stats, `[[`, numeric(1), "acond"))
  c(road_result(sys, blocks, X, R, adjoint),
    list(condition = acond, road = "lsqr", lsqr = stats, settings = st, nonunique = NULL))
}

# Below this reciprocal condition estimate the bordered system counts as
# singular: a second null direction of M (a solution that is not unique).
singular_rcond <- function() 100 * .Machine$double.eps

kernel_blocks <- function(entry) {
  cached(entry, "blocks_kernel", dproj_blocks(entry$sys$v, entry$sys$lay, exp = "kernel"))
}

accurate_blocks <- function(entry) {
  cached(entry, "blocks_accurate", dproj_blocks(entry$sys$v, entry$sys$lay, exp = "accurate"))
}
