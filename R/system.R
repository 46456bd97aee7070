# The residual map's derivative M of a solved cone program, in the convention
# of derivative.md and derivative-qp.md: the embedding matrix, the right-hand
# sides of forward and reverse mode for any number of directions, and the
# recovery of the derivatives from the solution. The roads (roads.R) solve it
# through the linearised system J (kkt.R), or by LSQR on M itself.
#
#   Q_P = [ P             A'    c   ]      z = (x, y - s, 1),  D = DΠ_K*(y - s),
#         [ -A            0     b   ]      dpi = blockdiag(I, D, 1),
#         [ -(c + 2Px)'   -b'   x'Px]      M = (Q_P - I)·dpi + I
#
#   forward:  M dz = -g,  g = (dP x + dA'y + dc, -dA x + db, -x'dP x - dc'x - db'y)
#             dx = du - x dw,  dy = D dv - y dw,  ds = D dv - dv - s dw
#   reverse:  M' r = (gx, D(gy + gs) - gs, -x'gx - y'gy - s'gs)
#             dA = r2 x' - y r1',  db = -r2 + r3 y,  dc = -r1 + r3 x,
#             dP = ½(dc x' + x dc')
#
# M is singular at every solution: M z = 0 and l'M = 0 with l = (x, y, 1).

# Q_P as a dgCMatrix (Q when P is NULL), from the triplets of A and P.
embedding_matrix <- function(A, b, c, P = NULL, x = NULL) {
  m <- nrow(A); n <- ncol(A); N <- n + m + 1L
  ai <- A@i + 1L
  aj <- rep.int(seq_len(n), diff(A@p))
  ax <- A@x
  bi <- which(b != 0); ci <- which(c != 0)
  i <- c(aj, n + ai, ci, rep(N, length(ci)), n + bi, rep(N, length(bi)))
  j <- c(n + ai, aj, rep(N, length(ci)), ci, rep(N, length(bi)), n + bi)
  v <- c(ax, -ax, c[ci], -c[ci], b[bi], -b[bi])
  if (!is.null(P)) {
    G <- methods::as(P, "generalMatrix")   # both triangles
    pi <- G@i + 1L
    pj <- rep.int(seq_len(n), diff(G@p))
    Px <- as.numeric(P %*% x)
    i <- c(i, pi, rep(N, n), N)
    j <- c(j, pj, seq_len(n), N)
    v <- c(v, G@x, -2 * Px, sum(x * Px))
  }
  dgc_from_triplets(i, j, v, N, N)
}

# A dgCMatrix from 1-based triplets (duplicates summed), without the checks
# of Matrix::sparseMatrix() (the indices are korvan's own).
dgc_from_triplets <- function(i, j, x, nrow, ncol) {
  triplets <- methods::new("dgTMatrix", i = as.integer(i) - 1L, j = as.integer(j) - 1L,
                           x = as.double(x), Dim = as.integer(c(nrow, ncol)))
  methods::as(triplets, "CsparseMatrix")
}

# The fixed data of a solution's derivative system.
system_of <- function(sol) {
  x <- sol$x; y <- sol$y; s <- sol$s
  n <- length(x); m <- length(y)
  lay <- cone_layout(sol$cones)
  list(n = n, m = m, N = n + m + 1L, x = unname(x), y = unname(y), s = unname(s),
       v = unname(y - s), lay = lay, raw = cones_raw(sol$cones), P = sol$P, A = sol$A,
       b = unname(sol$b), c = unname(sol$c),
       Px = if (is.null(sol$P)) NULL else as.numeric(sol$P %*% unname(x)))
}

# Q_P of a solution's system (built on first use: only the dense and LSQR
# roads need it as a matrix).
system_Q <- function(entry) {
  cached(entry, "Q", with(entry$sys, embedding_matrix(A, b, c, P, x)))
}

# Q_P X, or Q_P'X with `transpose`, for the columns of X, from the data:
#   Q_P (u, v, w) = (P u + A'v + c w, -A u + b w, -(c + 2Px)'u - b'v + x'Px w),
#   Q_P'(a, b', d) = (P a - A'b' - (c + 2Px) d, A a - b d, c'a + b'b' + x'Px d).
Q_apply <- function(sys, X, transpose = FALSE) {
  n <- sys$n; m <- sys$m
  U <- X[seq_len(n), , drop = FALSE]
  V <- X[n + seq_len(m), , drop = FALSE]
  w <- X[sys$N, ]
  PU <- if (is.null(sys$P)) 0 else as.matrix(sys$P %*% U)
  xPx <- if (is.null(sys$P)) 0 else sum(sys$x * sys$Px)
  g <- if (is.null(sys$P)) sys$c else sys$c + 2 * sys$Px
  if (!transpose) {
    top <- PU + as.matrix(Matrix::crossprod(sys$A, V)) + outer(sys$c, w)
    mid <- -as.matrix(sys$A %*% U) + outer(sys$b, w)
    bot <- -colSums(g * U) - colSums(sys$b * V) + xPx * w
  } else {
    top <- PU - as.matrix(Matrix::crossprod(sys$A, V)) - outer(g, w)
    mid <- as.matrix(sys$A %*% U) - outer(sys$b, w)
    bot <- colSums(sys$c * U) + colSums(sys$b * V) + xPx * w
  }
  rbind(top, mid, bot, deparse.level = 0)
}

# Forward right-hand sides -g, one column per direction. dA and dP are lists
# of k sparse matrices (or NULL), db an m x k and dc an n x k matrix (or NULL).
forward_rhs <- function(sys, k, dA, db, dc, dP) {
  x <- sys$x; y <- sys$y
  g1 <- matrix(0, sys$n, k); g2 <- matrix(0, sys$m, k); g3 <- numeric(k)
  if (!is.null(dc)) { g1 <- g1 + dc; g3 <- g3 - colSums(dc * x) }
  if (!is.null(db)) { g2 <- g2 + db; g3 <- g3 - colSums(db * y) }
  for (l in seq_len(k)) {
    if (!is.null(dA)) {
      g1[, l] <- g1[, l] + as.numeric(Matrix::crossprod(dA[[l]], y))
      g2[, l] <- g2[, l] - as.numeric(dA[[l]] %*% x)
    }
    if (!is.null(dP)) {
      dPx <- as.numeric(dP[[l]] %*% x)
      g1[, l] <- g1[, l] + dPx
      g3[l] <- g3[l] - sum(x * dPx)
    }
  }
  -rbind(g1, g2, g3, deparse.level = 0)
}

# dx, dy, ds from the solutions dz (N x k) of M dz = -g (D dv as the road
# computed it, see road_result()).
forward_recover <- function(sys, d, dz,
                            Ddv = D_apply(d, dz[sys$n + seq_len(sys$m), , drop = FALSE])) {
  n <- sys$n; m <- sys$m
  du <- dz[seq_len(n), , drop = FALSE]
  dv <- dz[n + seq_len(m), , drop = FALSE]
  dw <- dz[sys$N, ]
  if (isTRUE(all(dw == 0))) return(list(dx = du, dy = Ddv, ds = Ddv - dv))
  list(dx = du - outer(sys$x, dw), dy = Ddv - outer(sys$y, dw),
       ds = Ddv - dv - outer(sys$s, dw))
}

# Reverse right-hand sides from the loss gradients (n x k, m x k, m x k).
adjoint_rhs <- function(sys, d, gx, gy, gs) {
  rbind(gx, D_apply(d, gy + gs) - gs,
        -colSums(sys$x * gx) - colSums(sys$y * gy) - colSums(sys$s * gs),
        deparse.level = 0)
}

# db, dc and the pieces of dA (and dP) from the solutions r (N x k) of M'r = rhs.
adjoint_recover <- function(sys, r) {
  n <- sys$n; m <- sys$m
  r1 <- r[seq_len(n), , drop = FALSE]
  r2 <- r[n + seq_len(m), , drop = FALSE]
  r3 <- r[sys$N, ]
  list(r1 = r1, r2 = r2, db = -r2 + outer(sys$y, r3), dc = -r1 + outer(sys$x, r3))
}

# dA = r2 x' - y r1' in the requested form: on A's pattern, dense, or as the
# factors (left, right) with dA = left %*% t(right).
gradient_A <- function(A, x, y, r1, r2, form) {
  switch(form,
    pattern = {
      i <- A@i + 1L
      j <- rep.int(seq_len(ncol(A)), diff(A@p))
      dA <- A
      dA@x <- r2[i] * x[j] - y[i] * r1[j]
      dA
    },
    dense = {
      out <- outer(r2, x) - outer(y, r1)
      dimnames(out) <- dimnames(A)
      out
    },
    factors = list(left = cbind(r2, -y, deparse.level = 0),
                   right = cbind(x, r1, deparse.level = 0)))
}

# dP = ½(dc x' + x dc') on P's pattern, as a symmetric matrix like P.
gradient_P <- function(P, x, dc) {
  i <- P@i + 1L
  j <- rep.int(seq_len(ncol(P)), diff(P@p))
  dP <- P
  dP@x <- (dc[i] * x[j] + dc[j] * x[i]) / 2
  dP
}

# M X (or M'X with adjoint) for the columns of X, with the D of pieces `d`:
#   M X = (Q - I)(dpi X) + X,   M'X = dpi((Q' - I) X) + X.
M_apply <- function(sys, d, X, adjoint = FALSE, Ddv = NULL) {
  n <- sys$n; m <- sys$m
  vi <- n + seq_len(m)
  if (!adjoint) {
    Y <- X
    Y[vi, ] <- if (is.null(Ddv)) D_apply(d, X[vi, , drop = FALSE]) else Ddv
    Q_apply(sys, Y) - Y + X
  } else {
    Y <- Q_apply(sys, X, transpose = TRUE) - X
    Y[vi, ] <- D_apply(d, Y[vi, , drop = FALSE])
    Y + X
  }
}

# What every road returns with its solution X of the M-system: the pieces of
# D it used, each column's relative residual ||M X - R|| / ||R|| (0 when
# R = 0) and, forward, D dv (which the residual and forward_recover() share).
road_result <- function(sys, d, X, R, adjoint) {
  Ddv <- if (!adjoint) D_apply(d, X[sys$n + seq_len(sys$m), , drop = FALSE])
  E <- M_apply(sys, d, X, adjoint, Ddv) - R
  nr <- sqrt(colSums(R^2))
  ne <- sqrt(colSums(E^2))
  list(X = X, d = d, Ddv = Ddv, residual = ifelse(nr > 0, ne / nr, ne))
}
