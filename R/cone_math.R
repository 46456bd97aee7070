# Cone mathematics in R: projections onto a product cone and its dual, the
# derivative D of the projection, applied to vectors and assembled as sparse
# pieces, and the margin of a point from the places where the projection is
# not differentiable.
#
# Why R has its own copy. The compiled kernels export the projection onto the
# exponential cone and the derivative D only inside M or as a dense matrix; the
# R layer also needs projections onto every cone (solution quality,
# refinement, project_cone()), D applied to a few vectors at a time (recovering
# dy and ds from dz, the adjoint's right-hand side, the residual of a
# derivative solve), D as sparse pieces (the sparse direct road) and an
# exponential-cone projection accurate to rounding (exp_projection.R). Each R
# function below has the C++ twin named in this table; test-cone-math.R checks
# every pair against each other.
#
# | R                        | C++ twin (src/cones/)            | formula                                |
# |--------------------------|----------------------------------|----------------------------------------|
# | psd_pack, psd_unpack     | cone.cpp (packed lower triangle) | lower triangle by columns, off-diag √2 |
# | proj_soc                 | (none; D only)                   | ((t + ‖z‖)/2)·(1, z/‖z‖) outside ±K    |
# | proj_psd                 | (none; D only)                   | Q·diag(max(λ, 0))·Qᵀ                   |
# | exp_project              | exp_cone.cpp `_proj_exp_cone`    | exp_projection.R (accurate)            |
# | dproj_blocks: "l"        | dprojection.cpp `_dprojection_pos` | diag((sign(v) + 1)/2)                |
# | soc_dproj_apply          | dprojection.cpp `_dprojection_soc` | (1/2‖z‖)[[‖z‖, zᵀ], [z, (t+‖z‖)I − t·uuᵀ]] |
# | psd_dproj_apply          | dprojection.cpp `_dprojection_psd` | Y ↦ Q(W ∘ QᵀYQ)Qᵀ                   |
# | exp_dproj (accurate) / kernel blocks | dprojection_exp.cpp | implicit derivative of the projection |
#
# D is the derivative of the projection onto the dual cone K* (derivative.md):
# the zero cone's dual is the whole space (D = I), the orthant, second-order
# and PSD cones are self-dual, and for the exponential cone
# D Π_K*(v) = I − D Π_K(−v).

# Packed lower triangle (columns, off-diagonals times sqrt(2)) <-> matrix.
psd_unpack <- function(p, n) {
  X <- matrix(0, n, n)
  low <- lower.tri(X, diag = TRUE)
  X[low] <- p
  off <- lower.tri(X)
  X[off] <- X[off] / sqrt(2)
  X[upper.tri(X)] <- t(X)[upper.tri(X)]
  X
}

psd_pack <- function(X) {
  off <- lower.tri(X)
  X[off] <- X[off] * sqrt(2)
  X[lower.tri(X, diag = TRUE)]
}

# ‖x‖ without overflow or underflow (0 for an empty x, such as the z of a
# second-order cone of dimension 1).
safe_norm <- function(x) {
  if (length(x) == 0L) return(0)
  a <- max(abs(x))
  if (!is.finite(a) || a == 0) return(a)
  a * sqrt(sum((x / a)^2))
}

proj_soc <- function(v) {
  t <- v[1]; z <- v[-1]; nz <- safe_norm(z)
  if (nz <= t) return(v)
  if (nz <= -t) return(0 * v)
  # in units of the largest entry (a power of 2, so the scaling is exact):
  # ‖z‖ itself may exceed the largest double
  scale <- 2^min(floor(log2(max(abs(v)))), 1023)
  t <- t / scale; z <- z / scale; nz <- safe_norm(z)
  a <- t / 2 + nz / 2
  scale * c(a, a * (z / nz))
}

proj_psd <- function(p, n) {
  scale <- max(abs(p))
  if (!is.finite(scale) || scale == 0) return(p * 0)
  e <- eigen(psd_unpack(p / scale, n), symmetric = TRUE)
  scale * psd_pack(e$vectors %*% (pmax(e$values, 0) * t(e$vectors)))
}

# The projection of v onto the product cone (dual = FALSE) or onto its dual,
# block by block along a layout (see cone_layout()).
project_blocks <- function(v, lay, dual = FALSE) {
  out <- v
  for (r in seq_len(nrow(lay))) {
    i <- block_index(lay, r)
    vb <- v[i]
    code <- lay$name[r]
    if (dual) code <- switch(code, z = "free", ep = "ed", ed = "ep", code)
    out[i] <- switch(code,
      free = vb,
      z = 0 * vb,
      l = pmax(vb, 0),
      q = proj_soc(vb),
      s = proj_psd(vb, lay$size[r]),
      ep = as.numeric(exp_project(matrix(vb, 3L))),
      ed = as.numeric(exp_project_dual(matrix(vb, 3L))))
  }
  out
}

#' Project onto a product cone or its dual
#'
#' Euclidean projection of `x` onto the product cone K described by `cones`
#' (or onto its dual K* when `dual = TRUE`). The dual of the zero cone is the
#' whole space; the orthant, second-order and PSD cones are self-dual; the
#' exponential and dual exponential cones are each other's duals.
#'
#' The projection is accurate to rounding at every finite scale: second-order
#' and PSD blocks are scaled before they are projected (the projection onto a
#' cone is positively homogeneous), and exponential blocks use the accurate
#' projection of [project_exp_cone()].
#'
#' @param x Numeric vector of length `cone_dim(cones)`.
#' @param cones A cone description (see [cones()]).
#' @param dual Project onto K* instead of K.
#' @return The projection, a numeric vector.
#' @examples
#' K <- cones(z = 1, l = 2, q = 3)
#' project_cone(c(5, -1, 2, 1, 3, 0), K)
#' project_cone(c(5, -1, 2, 1, 3, 0), K, dual = TRUE)
#' @export
project_cone <- function(x, cones, dual = FALSE) {
  keep_rng_state()
  K <- as_cones(cones)
  x <- arg_vector(x, "x", cones_length(K), paste0("must have length ", cones_length(K),
                                                   " (the dimension of the cone)"), finite = TRUE)
  project_blocks(x, cone_layout(K), arg_flag(dual, "dual"))
}

#' Test membership in a product cone or its dual
#'
#' `TRUE` when `x` lies within distance `tol` of the product cone (or of its
#' dual cone) in every block: the distance of a block is the norm of the
#' block minus its projection (see [project_cone()]).
#'
#' @inheritParams project_cone
#' @param tol Absolute tolerance on the distance of each block, a single
#'   non-negative number.
#' @return A logical scalar.
#' @examples
#' in_cone(c(0, 1, 2, 1, 1), cones(z = 1, l = 1, q = 3))
#' @export
in_cone <- function(x, cones, dual = FALSE, tol = 1e-8) {
  keep_rng_state()
  K <- as_cones(cones)
  x <- arg_vector(x, "x", cones_length(K), paste0("must have length ", cones_length(K),
                                                   " (the dimension of the cone)"), finite = TRUE)
  dual <- arg_flag(dual, "dual")
  tol <- arg_number(tol, "tol", lower = 0)
  lay <- cone_layout(K)
  d <- x - project_blocks(x, lay, dual)
  for (r in seq_len(nrow(lay))) {
    db <- d[block_index(lay, r)]
    # per cone: "l" and "z" entries are cones of their own, "ep"/"ed" 3-blocks
    per <- switch(lay$name[r], l = , z = abs(db),
                  ep = , ed = sqrt(colSums(matrix(db, 3L)^2)), safe_norm(db))
    # (NaN where the projection exceeds the largest double: such a point is
    # outside the cone)
    if (!isTRUE(all(per <= tol))) return(FALSE)
  }
  TRUE
}

# Distance of v to the product cone (or its dual): ‖v − Π(v)‖.
cone_distance <- function(v, lay, dual = FALSE) safe_norm(v - project_blocks(v, lay, dual))

# D = DΠ_K*(v), block by block. `exp` chooses the exponential-cone blocks:
# "kernel" from the compiled derivative (the one inside the kernels' M, accurate
# to the kernel projection's tolerance), "accurate" from the accurate
# projection. PSD blocks of packed length up to psd_dense_max are kept as
# dense matrices (from the kernel, which is exact for them), larger ones by
# their eigen-decomposition (a dense block would hold n^4/4 entries).
dproj_blocks <- function(v, lay, exp = c("kernel", "accurate"), psd_dense_max = 496L) {
  exp <- match.arg(exp)
  lapply(seq_len(nrow(lay)), function(r) {
    idx <- block_index(lay, r)
    vb <- v[idx]
    blk <- list(name = lay$name[r], idx = idx)
    switch(blk$name,
      l = blk$d <- (sign(vb) + 1) * 0.5,
      q = blk$v <- vb,
      s = if (lay$len[r] <= psd_dense_max) {
        blk$mat <- cpp_dprojection_dense(vb, list(list(name = "s", size = lay$size[r])), TRUE)
      } else {
        blk$eig <- psd_dproj_setup(vb, lay$size[r])
      },
      ep = , ed = {
        blk$jac <- if (exp == "accurate") {
          # D Π_K*(v) for "ep" blocks; the dual of "ed" is K itself
          exp_dproj(matrix(vb, 3L), dual = blk$name == "ep")
        } else {
          vapply(seq_len(lay$size[r]), function(t) {
            as.numeric(cpp_dprojection_dense(vb[3 * t - (2:0)],
                                             list(list(name = blk$name, size = 1L)), TRUE))
          }, numeric(9))
        }
      })
    blk
  })
}

# Derivative of the projection onto the PSD cone at X = Q diag(l) Q':
# Y -> Q (W o (Q'YQ)) Q' with W(i, j) = 1 for l_i, l_j >= 0, 0 for both
# negative, and l+ / (l+ - l-) for one of each.
psd_dproj_setup <- function(p, n) {
  e <- eigen(psd_unpack(p, n), symmetric = TRUE)
  l <- e$values
  pos <- l >= 0
  lp <- pmax(l, 0); lm <- pmin(l, 0)
  W <- outer(pos, pos, `&`) * 1
  mixed <- outer(pos, !pos, `&`)
  W[mixed] <- (outer(lp, lm, function(a, b) a / (a - b)))[mixed]
  W[t(mixed)] <- t(W)[t(mixed)]
  list(Q = e$vectors, W = W, n = n)
}

psd_dproj_apply <- function(eig, Y) {
  Q <- eig$Q
  apply(Y, 2L, function(y) psd_pack(Q %*% (eig$W * (crossprod(Q, psd_unpack(y, eig$n)) %*% Q))
                                    %*% t(Q)))
}

# Derivative of the projection onto the second-order cone at v = (t, z),
# applied to the columns of Y = (y0, W).
soc_dproj_apply <- function(v, Y) {
  t <- v[1]; z <- v[-1]; nz <- sqrt(sum(z^2))
  if (t >= nz) return(Y)
  if (-t >= nz) return(0 * Y)
  u <- z / nz
  W <- Y[-1, , drop = FALSE]
  y0 <- Y[1, ]
  r0 <- y0 * nz + colSums(z * W)
  rz <- W * (t + nz) + outer(z, y0) - outer(u * t, colSums(u * W))
  rbind(r0, rz, deparse.level = 0) / (2 * nz)
}

# 3 x 3 Jacobians (stored as columns of a 9 x k matrix) applied to a 3k x p
# matrix, cone by cone.
exp_jac_apply <- function(J, X) {
  k <- ncol(J)
  p <- ncol(X)
  Xr <- array(X, c(3L, k, p))
  out <- array(0, c(3L, k, p))
  for (i in 1:3) {
    acc <- 0
    for (j in 1:3) acc <- acc + J[(j - 1L) * 3L + i, ] * Xr[j, , ]
    out[i, , ] <- acc
  }
  matrix(out, 3L * k, p)
}

# D applied to the columns of X (a vector is one column); returns the shape of X.
apply_dproj <- function(blocks, X) {
  vec <- is.null(dim(X))
  if (vec) X <- matrix(X, ncol = 1L)
  out <- X
  for (blk in blocks) {
    idx <- blk$idx
    Xb <- X[idx, , drop = FALSE]
    out[idx, ] <- switch(blk$name,
      z = Xb,
      l = blk$d * Xb,
      q = soc_dproj_apply(blk$v, Xb),
      s = if (is.null(blk$mat)) psd_dproj_apply(blk$eig, Xb) else blk$mat %*% Xb,
      ep = , ed = exp_jac_apply(blk$jac, Xb))
  }
  if (vec) out[, 1L] else out
}

# D as sparse pieces for the sparse direct road: D = Δ + W·C·Wᵀ over the
# coordinates of v. Δ is block diagonal (as triplets); a second-order cone of
# dimension q >= soc_lowrank_min that is neither inside K nor inside −K
# contributes Δ = diag(1/2, β, ..., β) and two columns of W, e0 and (0, u), with
# C = [[0, 1/2], [1/2, −γ]], β = (t + ‖z‖)/(2‖z‖), γ = t/(2‖z‖), since
#   D = diag(1/2, βI) + ½(e0·ũᵀ + ũ·e0ᵀ) − γ·ũũᵀ,   ũ = (0, u),
# instead of a dense q × q block. Returns list(i, j, x, W = list(i, j, x,
# ncol), C = list of 2 x 2 blocks).
dproj_sparse <- function(blocks, soc_lowrank_min = 16L) {
  ti <- list(); tj <- list(); tx <- list()
  wi <- list(); wj <- list(); wx <- list(); C <- list()
  nw <- 0L
  add <- function(i, j, x) {
    ti[[length(ti) + 1L]] <<- i; tj[[length(tj) + 1L]] <<- j; tx[[length(tx) + 1L]] <<- x
  }
  dense_block <- function(idx, mat) {
    nz <- which(mat != 0, arr.ind = TRUE)
    add(idx[nz[, 1]], idx[nz[, 2]], mat[nz])
  }
  for (blk in blocks) {
    idx <- blk$idx
    switch(blk$name,
      z = add(idx, idx, rep(1, length(idx))),
      l = { keep <- blk$d != 0; add(idx[keep], idx[keep], blk$d[keep]) },
      q = {
        v <- blk$v; t <- v[1]; z <- v[-1]; nz <- sqrt(sum(z^2)); q <- length(v)
        if (t >= nz) add(idx, idx, rep(1, q))
        else if (-t >= nz) NULL
        else if (q >= soc_lowrank_min) {
          beta <- (t + nz) / (2 * nz)
          add(idx, idx, c(0.5, rep(beta, q - 1L)))
          wi[[length(wi) + 1L]] <- c(idx[1], idx[-1])
          wj[[length(wj) + 1L]] <- c(nw + 1L, rep(nw + 2L, q - 1L))
          wx[[length(wx) + 1L]] <- c(1, z / nz)
          C[[length(C) + 1L]] <- matrix(c(0, 0.5, 0.5, -t / (2 * nz)), 2L)
          nw <- nw + 2L
        } else {
          dense_block(idx, soc_dproj_apply(v, diag(q)))
        }
      },
      s = dense_block(idx, if (is.null(blk$mat)) psd_dproj_apply(blk$eig, diag(length(idx)))
                           else blk$mat),
      ep = , ed = {
        k <- ncol(blk$jac)
        base <- rep(idx[3L * seq_len(k) - 2L] - 1L, each = 9L)
        i <- base + rep(rep(1:3, 3L), k)
        j <- base + rep(rep(1:3, each = 3L), k)
        x <- as.numeric(blk$jac)
        keep <- x != 0
        add(i[keep], j[keep], x[keep])
      })
  }
  list(i = unlist(ti), j = unlist(tj), x = unlist(tx),
       W = list(i = unlist(wi), j = unlist(wj), x = unlist(wx), ncol = nw), C = C)
}

# How far v is, per cone, from the points where Π_K* is not differentiable
# (strict complementarity fails there: y and s = y − v both lie on the boundary
# of their cones in a way that leaves no room, e.g. yᵢ = sᵢ = 0 in the orthant),
# relative to the size of the cone's block, with a floor `floor` on that size
# (a block whose v is negligible next to the whole solution has y = s = 0).
# Returns a data frame with one row per cone: layout row, index within the
# block, margin.
nondiff_margins <- function(v, lay, floor) {
  out <- vector("list", nrow(lay))
  for (r in seq_len(nrow(lay))) {
    vb <- v[block_index(lay, r)]
    margin <- switch(lay$name[r],
      z = Inf,
      l = abs(vb) / max(max(abs(vb)), floor),
      q = { t <- vb[1]; nz <- safe_norm(vb[-1])
            # kinks: t = ‖z‖ (boundary of K*) and t = −‖z‖ (boundary of −K)
            abs(abs(t) - nz) / max(safe_norm(vb), floor) },
      s = { l <- eigen(psd_unpack(vb, lay$size[r]), symmetric = TRUE, only.values = TRUE)$values
            min(abs(l)) / max(max(abs(l)), floor) },
      ep = exp_margin(matrix(vb, 3L), dual = TRUE, floor),
      ed = exp_margin(matrix(vb, 3L), dual = FALSE, floor))
    out[[r]] <- data.frame(block = r, index = seq_along(margin), margin = margin)
  }
  do.call(rbind, out)
}

# exp_nondiff_margin() is relative to each point's norm; measured against the
# floor instead when the point is smaller than it.
exp_margin <- function(V, dual, floor) {
  nv <- sqrt(colSums(V^2))
  exp_nondiff_margin(V, dual = dual) * nv / pmax(nv, floor)
}
