# Three roads to the solution of the derivative system M X = R (or M'X = R):
#
# - "sparse": M assembled as a sparse matrix (D from the accurate projections,
#   large second-order cones as a diagonal plus two extra rows and columns),
#   bordered to B = [[M, l], [z', 0]] with l = (x, y, 1) and z = (x, v, 1)
#   (normalised), factored once per solution by a sparse LU and then solved
#   for any number of right-hand sides, forward or transposed. B is
#   nonsingular exactly when the derivative exists; its solution is the one
#   orthogonal to z (the multiplier of l vanishes for a consistent system).
# - "dense": the same bordered system with the dense M of the kernels, factored
#   once per solution by a pivoted QR.
# - "lsqr": LSQR on the matrix-free M of the kernels, one right-hand side at a
#   time; started at 0 it returns the minimum-norm solution.
#
# Every road returns the solution X, each column's relative residual
# ||M X - R|| / ||R|| (computed with the road's own D), a condition estimate of
# the system and what the warnings need.

# Settings of a derivative solve, checked once per call.
solve_settings <- function(method, damp, atol, btol, conlim, iter_lim, N) {
  method <- arg_choice(method, "method", c("auto", "sparse", "dense", "lsqr"))
  lsqr <- lsqr_settings(damp, atol, btol, conlim, iter_lim,
                        default_iter = as.integer(min(10 * N, 100000)), min_iter = 1L)
  list(method = method, lsqr = lsqr)
}

# The road "auto" takes: the dense one for tiny systems, else the sparse one
# (which hands over to LSQR itself when its factor would not fit the budget).
auto_road <- function(N) {
  if (N <= getOption("korvan.dense_max", 60)) "dense" else "sparse"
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

solve_system <- function(entry, R, adjoint, settings) {
  sys <- entry$sys
  road <- settings$method
  if (road == "auto") road <- auto_road(sys$N)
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
  fac <- cached(entry, "dense", {
    M <- cpp_M_dense(as.matrix(sys$Q), sys$raw, sys$x, sys$v, 1)
    bv <- border_vectors(sys)
    B <- rbind(cbind(M, bv$l, deparse.level = 0), c(bv$z, 0), deparse.level = 0)
    F <- qr(B, LAPACK = TRUE)
    rc <- rcond(qr.R(F), triangular = TRUE)
    list(F = F, rcond = if (is.finite(rc)) rc else 0)
  })
  N <- sys$N
  nonunique <- fac$rcond <= singular_rcond()
  if (nonunique) return(list(X = NULL, nonunique = fac$rcond, road = "dense"))
  Rb <- rbind(R, 0, deparse.level = 0)
  X <- if (!adjoint) {
    qr.coef(fac$F, Rb)
  } else {
    Rf <- qr.R(fac$F)
    w <- backsolve(Rf, Rb[fac$F$pivot, , drop = FALSE], transpose = TRUE)
    qr.qy(fac$F, w)
  }
  X <- X[seq_len(N), , drop = FALSE]
  blocks <- kernel_blocks(entry)
  list(X = X, residual = system_residual(sys, blocks, X, R, adjoint), blocks = blocks,
       condition = 1 / fac$rcond, road = "dense", nonunique = NULL)
}

sparse_road <- function(entry, R, adjoint) {
  sys <- entry$sys
  fac <- sparse_factor(entry)
  if (fac$lu$status == "too_large") {
    message(messageCondition(sprintf(paste0(
      "korvan: the sparse factor of the derivative system would hold about %.3g nonzeros, ",
      "more than the budget of %.3g (option korvan.max_factor_nnz); solving by LSQR instead"),
      fac$lu$estimate, factor_budget()), class = c("korvan_road_message", "korvan_message"),
      call = NULL))
    return(list(X = NULL, road = "sparse"))
  }
  if (fac$lu$status == "singular" || fac$lu$rcond <= singular_rcond()) {
    return(list(X = NULL, nonunique = if (is.na(fac$lu$rcond)) 0 else fac$lu$rcond,
                road = "sparse"))
  }
  k <- ncol(R)
  Rb <- rbind(R, matrix(0, fac$extra, k), deparse.level = 0)
  X <- sparse_solve_cached(entry, fac, Rb, adjoint)[seq_len(sys$N), , drop = FALSE]
  blocks <- accurate_blocks(entry)
  list(X = X, residual = system_residual(sys, blocks, X, R, adjoint), blocks = blocks,
       condition = 1 / fac$lu$rcond, road = "sparse", nonunique = NULL)
}

# Solves with the cached factor; a factor that no longer lives (the solution
# came from another R process) is rebuilt once.
sparse_solve_cached <- function(entry, fac, Rb, adjoint) {
  tryCatch(sparse_lu_solve(fac$lu, Rb, transpose = adjoint),
           korvan_stale_factor = function(e) {
             rm("sparse", envir = entry)
             fac <- sparse_factor(entry)
             sparse_lu_solve(fac$lu, Rb, transpose = adjoint)
           })
}

sparse_factor <- function(entry) {
  fac <- get0("sparse", envir = entry, inherits = FALSE)
  if (!is.null(fac) && (fac$lu$status != "ok" || sparse_lu_valid(fac$lu))) return(fac)
  B <- bordered_matrix(entry$sys, accurate_blocks(entry))
  lu <- sparse_lu_factor(B$B, max_factor_nnz = factor_budget())
  fac <- list(lu = lu, extra = B$extra)
  assign("sparse", fac, envir = entry)
  fac
}

# B = [[M0, Cx, l], [W', -I, 0], [z', 0, 0]] with M0 = (Q - I)·dpi_Δ + I and
# Cx = (Q - I)·W·C, so that eliminating the extra unknowns η = W'dz leaves
# M0 + Cx W' = M (see dproj_sparse()). Returns B and the number of rows it has
# beyond N.
bordered_matrix <- function(sys, blocks) {
  n <- sys$n; N <- sys$N
  sp <- dproj_sparse(blocks)
  di <- c(seq_len(n), n + sp$i, N); dj <- c(seq_len(n), n + sp$j, N)
  dx <- c(rep(1, n), sp$x, 1)
  dpi <- dgc_from_triplets(di, dj, dx, N, N)
  QD <- sys$Q %*% dpi
  k <- sp$W$ncol
  bv <- border_vectors(sys)
  trip <- function(S, row0 = 0L, col0 = 0L) {
    S <- methods::as(S, "CsparseMatrix")
    list(i = S@i + 1L + row0, j = rep.int(seq_len(ncol(S)), diff(S@p)) + col0, x = S@x)
  }
  M <- trip(QD)
  # M0 = Q·dpi + (I - dpi) and the border column l, row z
  ti <- c(M$i, seq_len(N), di, seq_len(N), rep(N + k + 1L, N))
  tj <- c(M$j, seq_len(N), dj, rep(N + k + 1L, N), seq_len(N))
  tx <- c(M$x, rep(1, N), -dx, bv$l, bv$z)
  if (k > 0L) {
    W <- dgc_from_triplets(n + sp$W$i, sp$W$j, sp$W$x, N, k)
    WC <- W %*% Matrix::bdiag(sp$C)
    Cx <- trip(sys$Q %*% WC, col0 = N)     # (Q - I)·W·C
    WCt <- trip(WC, col0 = N)
    Wt <- trip(Matrix::t(W), row0 = N)     # the rows W'
    ti <- c(ti, Cx$i, WCt$i, Wt$i, N + seq_len(k))
    tj <- c(tj, Cx$j, WCt$j, Wt$j, N + seq_len(k))
    tx <- c(tx, Cx$x, -WCt$x, Wt$x, rep(-1, k))
  }
  B <- dgc_from_triplets(ti, tj, tx, N + k + 1L, N + k + 1L)
  list(B = B, extra = k + 1L)
}

lsqr_road <- function(entry, R, adjoint, st) {
  sys <- entry$sys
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
  blocks <- kernel_blocks(entry)
  acond <- max(vapply(stats, `[[`, numeric(1), "acond"))
  list(X = X, residual = system_residual(sys, blocks, X, R, adjoint), blocks = blocks,
       condition = acond, road = "lsqr", lsqr = stats, settings = st, nonunique = NULL)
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
