# Projection onto the exponential cone to full double precision, vectorised
# over the columns of a 3 x k matrix, with its Jacobian, the distance to the
# cone and a margin to the points where the projection is not differentiable.
# The compiled projection (cpp_project_exp_cone, and the derivative built on
# it) works to fixed absolute tolerances; these functions are its accurate R
# counterpart for residuals, refinement and the derivative's exponential
# blocks, and leave the compiled routines untouched.
#
# K  = closure{(x, y, z): y > 0, y exp(x / y) <= z}, the exponential cone;
# K* = closure{(u, v, w): u < 0, -u exp(v / u) <= e w}, its dual;
# K^o = -K*, its polar: (r, s, t) with r > 0, r exp(s / r) <= -e t, or r = 0,
#      s <= 0, t <= 0.
# Moreau: v = P_K(v) + P_K^o(v) with the two parts orthogonal, hence
# P_K*(v) = v + P_K(-v) and DP_K*(v) = I - DP_K(-v).
#
# Closed forms, for v = (r, s, t):
#   v in K                      P(v) = v
#   v in K^o                    P(v) = 0
#   r <= 0 and s <= 0 (else)    P(v) = (r, 0, max(t, 0)), the nearest point of
#                               the face {(x, 0, z): x <= 0, z >= 0}; v - P(v)
#                               = (0, s, min(t, 0)) lies in K^o.
# Every other point (r > 0 or s > 0, in neither cone) projects onto the curved
# surface, P(v) = y a(rho) with y > 0, and v - P(v) = mu b(rho) with mu > 0:
#   a(rho) = (rho, 1, e^rho)                 (the surface's ray of slope rho)
#   b(rho) = (e^rho, (1 - rho) e^rho, -1)    (the polar's ray normal to it)
# (a . b = 0). So v lies in the plane of a(rho) and b(rho): v . (a x b) = 0.
# Solving the first two coordinates of v = y a + mu b for y and mu,
#   y  = L1 / q,            L1 = (rho - 1) r + s,
#   mu = L2 / (e^rho q),    L2 = r - rho s,       q = rho^2 - rho + 1 > 0,
# and the third coordinate gives the equation in rho alone,
#   f(rho) = e^rho L1 - e^-rho L2 - t q = 0     (f = v . (a x b) / e^rho).
# y > 0 and mu > 0 confine rho to the interval where L1 > 0 and L2 > 0:
#   below: rho > rho_L = 1 - s / r  if r > 0 (no bound if r <= 0),
#   above: rho < rho_R = r / s      if s > 0 (no bound if s <= 0).
# At rho_L (y = 0) f = -q (r exp(s / r - 1) + t) < 0 because v is not in K^o;
# at rho_R (mu = 0) f = q (s exp(r / s) - t) > 0 because v is not in K; f
# tends to -inf as rho -> -inf (s > 0) and to +inf as rho -> +inf (r > 0).
# The projection is unique, so f has exactly one root in the interval and the
# interval's ends always bracket it. The root lies within about 1000 of rho_L
# when r > 0 and s <= r, and within about 1000 of rho_R otherwise (for a point
# of norm about 1 whose coordinates are at least the smallest double), so the
# bracket is narrowed by probing into the interval from that end with steps
# 1, 2, 4, ..., then the root is found by Newton's method safeguarded by
# bisection.
#
# Every quantity is computed scaled by a power of e^-|rho|, so nothing
# overflows at any rho; and points are scaled by a power of 2 near their
# largest coordinate before solving (the projection is positively
# homogeneous), so 1e-300 and 1e300 work like 1. The projection is then
# recomputed from the root as the orthogonal projection of v onto the ray
# a(rho): P(v) = max(v . ahat, 0) ahat with ahat = a / |a|. This is on the
# surface and orthogonal to v - P(v) to rounding by construction, and its
# error is of the order of eps |v| whatever the curvature at rho.

# Beyond these values of rho nothing that the projection, its Jacobian or the
# margin use changes in double precision: e^-rho underflows for rho > 745,
# and a(rho) / |a| = (-1, 1 / |rho|, 0) to within 1 / rho^2 for rho < -1e100.
exp_rho_max <- 1000
exp_rho_min <- -1e100

# Columns of V as points (exp_cone_points()), where a numeric vector of
# length 3k, as callers that hold cones end to end have it, is read as
# matrix(V, 3).
exp_point_matrix <- function(V, arg = "V") {
  if (is.numeric(V) && is.null(dim(V)) && length(V) %% 3L == 0L) V <- matrix(V, nrow = 3L)
  exp_cone_points(V, arg)
}

# Result X (3 x k) in the shape of the argument V, names and dimnames kept.
exp_point_shape <- function(X, V) {
  out <- V
  storage.mode(out) <- "double"
  out[] <- X
  out
}

# Classification of the columns of X (3 x k, finite or not), and each finite
# nonzero column scaled by a power of 2 near its largest magnitude.
#   region: "nan" (an NA or NaN entry), "inf" (an infinite entry, no NaN),
#           "K", "polar", "face" (r <= 0 and s <= 0, in neither cone) or
#           "surface" (all others, projected onto the curved surface);
#   U, scale: U = X / scale column by column (exact), scale = 1 where the
#           column is zero or not finite.
# The membership tests are exact formulas, written with logarithms so that
# they neither overflow nor lose points of subnormal coordinates: a point
# that rounding puts on the wrong side of a boundary is within rounding of
# it, and the surface solve handles points just outside K or K^o as well.
exp_classify <- function(X) {
  k <- ncol(X)
  nan <- is.na(X[1L, ]) | is.na(X[2L, ]) | is.na(X[3L, ])
  inf <- !nan & (is.infinite(X[1L, ]) | is.infinite(X[2L, ]) | is.infinite(X[3L, ]))
  fin <- !nan & !inf
  m <- pmax(abs(X[1L, ]), abs(X[2L, ]), abs(X[3L, ]))
  scale <- rep(1, k)
  big <- fin & m > 0
  scale[big] <- 2^floor(log2(m[big]))
  U <- X / rep(scale, each = 3L)
  r <- U[1L, ]
  s <- U[2L, ]
  t <- U[3L, ]
  region <- rep("surface", k)
  region[nan] <- "nan"
  region[inf] <- "inf"
  f <- which(fin)
  rf <- r[f]
  sf <- s[f]
  tf <- t[f]
  in_K <- sf == 0 & rf <= 0 & tf >= 0
  j <- which(sf > 0 & tf > 0)
  in_K[j] <- rf[j] <= sf[j] * (log(tf[j]) - log(sf[j]))
  in_polar <- rf == 0 & sf <= 0 & tf <= 0
  j <- which(rf > 0 & tf < 0)
  in_polar[j] <- sf[j] <= rf[j] * (1 + log(-tf[j]) - log(rf[j]))
  in_polar <- in_polar & !in_K # the origin is in K
  face <- !in_K & !in_polar & rf <= 0 & sf <= 0
  region[f[in_K]] <- "K"
  region[f[in_polar]] <- "polar"
  region[f[face]] <- "face"
  list(region = region, U = U, scale = scale)
}

# f(rho) and f'(rho) (see the top of the file), both multiplied by e^-|rho|:
#   rho >= 0: f = L1 - e^-2rho L2 - t q e^-rho,
#   rho <  0: f = e^2rho L1 - L2 - t q e^rho,
# and f' = e^rho (L1 + r) + e^-rho (L2 + s) - t (2 rho - 1) scaled alike.
exp_root_function <- function(rho, r, s, t) {
  w <- exp(-abs(rho))
  w2 <- w * w
  pos <- rho >= 0
  c1 <- w2 # the factors of L1 and L2: (1, e^-2rho) or (e^2rho, 1)
  c1[pos] <- 1
  c2 <- w2
  c2[!pos] <- 1
  L1 <- (rho - 1) * r + s
  L2 <- r - rho * s
  q <- rho * rho - rho + 1
  list(f = c1 * L1 - c2 * L2 - t * q * w,
       fp = c1 * (L1 + r) + c2 * (L2 + s) - t * (2 * rho - 1) * w)
}

# Elementwise choice between two vectors of equal length.
exp_pick <- function(cond, yes, no) {
  no[cond] <- yes[cond]
  no
}

# The root rho of f for points (r, s, t) of the surface region, scaled to
# norm about 1 (vectors of equal length).
exp_solve_rho <- function(r, s, t) {
  eps <- .Machine$double.eps
  has_lo <- r > 0
  has_hi <- s > 0
  lo <- rep(exp_rho_min, length(r))
  hi <- rep(exp_rho_max, length(r))
  lo[has_lo] <- 1 - s[has_lo] / r[has_lo]
  hi[has_hi] <- r[has_hi] / s[has_hi]
  lo <- pmin(pmax(lo, exp_rho_min), exp_rho_max)
  hi <- pmin(pmax(hi, exp_rho_min), exp_rho_max)

  # 1. Narrow the bracket: probe up from rho_L (r > 0 and s <= r) or down
  #    from rho_R (otherwise) with steps 1, 2, 4, ..., until f changes sign,
  #    the probe passes the far end, or the step is lost in rounding (the end
  #    is then the root to within 1e-15 relative: |rho| > 2^53). lo_f and
  #    hi_f record which ends are points where f was evaluated.
  lo_f <- hi_f <- rep(FALSE, length(r))
  up <- has_lo & (!has_hi | s <= r)
  act <- which(hi > lo)
  delta <- 1
  for (step in 1:24) {
    if (length(act) == 0L) break
    ua <- up[act]
    anchor <- exp_pick(ua, lo[act], hi[act])
    x <- exp_pick(ua, anchor + delta, anchor - delta)
    past <- exp_pick(ua, x >= hi[act], x <= lo[act])
    lost <- !past & x == anchor
    probe <- !past & !lost
    ip <- act[probe]
    xp <- x[probe]
    f <- exp_root_function(xp, r[ip], s[ip], t[ip])$f
    neg <- !is.na(f) & f <= 0
    pos <- !is.na(f) & f >= 0
    lo[ip[neg]] <- xp[neg]
    hi[ip[pos]] <- xp[pos]
    lo_f[ip[neg]] <- TRUE
    hi_f[ip[pos]] <- TRUE
    il <- act[lost]
    hi[il[ua[lost]]] <- lo[il[ua[lost]]]
    lo[il[!ua[lost]]] <- hi[il[!ua[lost]]]
    # go on while f keeps the anchor's sign
    cont <- rep(FALSE, length(act))
    cont[probe] <- exp_pick(ua[probe], neg & !pos, pos & !neg)
    act <- act[cont]
    delta <- 2 * delta
  }

  # 2. Newton's method on f inside [lo, hi], with a bisection step whenever
  #    the Newton step leaves the bracket or does not halve the step before;
  #    except that a Newton step beyond an end where f has not been evaluated
  #    (rho_L or rho_R) goes to that end: the root can lie within rounding of
  #    it (points within rounding of K or of K^o), and bisection would take
  #    some 50 steps to get there.
  x <- 0.5 * lo + 0.5 * hi
  dx_old <- hi - lo
  act <- which(hi > lo)
  for (iter in 1:100) {
    if (length(act) == 0L) break
    xa <- x[act]
    ff <- exp_root_function(xa, r[act], s[act], t[act])
    f <- ff$f
    fp <- ff$fp
    la <- lo[act]
    ha <- hi[act]
    neg <- !is.na(f) & f < 0
    pos <- !is.na(f) & f > 0
    la[neg] <- xa[neg]
    ha[pos] <- xa[pos]
    lo_f[act[neg]] <- TRUE
    hi_f[act[pos]] <- TRUE
    newton <- xa - f / fp
    inside <- !is.na(newton) & newton >= la & newton <= ha
    tol <- 4 * eps * pmax(1, abs(xa))
    small <- inside & abs(newton - xa) <= tol
    bisect <- !small & (!inside | abs(2 * f) > abs(dx_old[act] * fp))
    xn <- exp_pick(bisect, 0.5 * la + 0.5 * ha, newton)
    to_hi <- bisect & !inside & !is.na(newton) & newton > ha & !hi_f[act]
    to_lo <- bisect & !inside & !is.na(newton) & newton < la & !lo_f[act]
    xn[to_hi] <- ha[to_hi]
    xn[to_lo] <- la[to_lo]
    root <- !is.na(f) & f == 0
    xn[root] <- xa[root]
    dx <- xn - xa
    done <- root | small | ha - la <= tol
    lo[act] <- la
    hi[act] <- ha
    x[act] <- xn
    dx_old[act] <- dx
    act <- act[!done]
  }
  x
}

# Unit vectors of the surface ray ahat = a / |a| and of the plane's normal
# nhat = (a x b) / |a x b| at each rho (3 x k matrices, one column per rho),
# and log(|a| / |b|), computed from a, b and a x b scaled by powers of
# e^-|rho|.
exp_surface_frame <- function(rho) {
  pos <- rho >= 0
  w <- exp(-abs(rho))
  w2 <- w * w
  q <- rho * rho - rho + 1
  # a e^-rho, b e^-rho and (a x b) e^-2rho where rho >= 0; a, b, a x b else:
  # a = (rho al, al, be), b = (be, (1 - rho) be, -al),
  # a x b = (-(1 - rho) ga - de, ga + rho de, -q w) with
  # (al, be, ga, de) = (w, 1, 1, w^2) where rho >= 0 and (1, w, w^2, 1) else
  al <- be <- ga <- de <- rep(1, length(rho))
  al[pos] <- w[pos]
  be[!pos] <- w[!pos]
  ga[!pos] <- w2[!pos]
  de[pos] <- w2[pos]
  A <- rbind(rho * al, al, be)
  B <- rbind(be, (1 - rho) * be, -al)
  N <- rbind(-(1 - rho) * ga - de, ga + rho * de, -q * w)
  na <- sqrt(colSums(A * A))
  nn <- sqrt(colSums(N * N))
  list(a = A / rep(na, each = 3L), n = N / rep(nn, each = 3L),
       log_ab = log(na) - 0.5 * log(colSums(B * B)))
}

# Projection of the surface-region columns U (scaled, 3 x k): the root rho,
# the frame at rho, P = max(u . ahat, 0) ahat and D = U - P.
exp_surface_project <- function(U) {
  rho <- exp_solve_rho(U[1L, ], U[2L, ], U[3L, ])
  fr <- exp_surface_frame(rho)
  y <- pmax(colSums(U * fr$a), 0)
  P <- fr$a * rep(y, each = 3L)
  list(rho = rho, frame = fr, P = P, D = U - P)
}

#' Accurate projection onto the exponential cone and its dual
#'
#' `exp_project(V)` projects each column of V onto K, the closure of
#' \{(x, y, z): y > 0, y exp(x / y) <= z\}; `exp_project_dual(V)` onto the
#' dual cone K* (= V + exp_project(-V)). Accurate to about 1e-15 relative to
#' the column's norm at every finite scale; columns in K come back unchanged
#' (signed zeros included). Columns with an NA or NaN give NaN (NA through
#' `exp_project_dual`).
#' A column with an infinite entry is projected in the limit along the
#' direction u of its infinite entries (their signs, with 0 for the finite
#' ones): the result is Inf * P(u), so entries where P(u) is nonzero are
#' +-Inf and the others, which stay bounded but depend on the finite entries,
#' are NaN; `exp_project_dual` adds V to that (Inf - Inf is NaN).
#'
#' @param V A numeric 3 x k matrix (one point per column), or a numeric
#'   vector of length 3k read as `matrix(V, 3)`.
#' @return The projections, in the shape of `V`.
#' @noRd
exp_project <- function(V) {
  X <- exp_point_matrix(V, "V")
  cl <- exp_classify(X)
  P <- X
  region <- cl$region
  P[, region == "nan"] <- NaN
  P[, region == "polar"] <- 0
  face <- region == "face"
  P[2L, face] <- 0
  P[3L, face] <- pmax(X[3L, face], 0)
  surf <- which(region == "surface")
  if (length(surf)) {
    sp <- exp_surface_project(cl$U[, surf, drop = FALSE])
    P[, surf] <- sp$P * rep(cl$scale[surf], each = 3L)
  }
  inf <- which(region == "inf")
  if (length(inf)) {
    dir <- X[, inf, drop = FALSE]
    dir[] <- ifelse(is.infinite(dir), sign(dir), 0)
    P[, inf] <- Inf * exp_project(dir)
  }
  exp_point_shape(P, V)
}

#' @rdname exp_project
#' @noRd
exp_project_dual <- function(V) {
  X <- exp_point_matrix(V, "V")
  exp_point_shape(X + exp_project(-X), V)
}

#' Jacobian of the projection onto the exponential cone or its dual
#'
#' The Jacobian of P_K (or of P_K* with `dual = TRUE`, I - DP_K(-v)) at each
#' column of V, as a 9 x k matrix: `matrix(J[, i], 3, 3)` is the i-th
#' Jacobian, symmetric with 0 <= J <= I. NaN for a column with an NA, NaN or
#' infinite entry.
#'
#' Where P_K is differentiable: I in the interior of K, 0 in the interior of
#' K^o, diag(1, 0, 1) where r < 0, s < 0, t > 0 (projections on the face
#' \{(x, 0, z): x < 0, z > 0\}) and diag(1, 0, 0) where r < 0, s < 0, t < 0
#' (projections on the ray \{(x, 0, 0): x < 0\}). On the surface region,
#' differentiating v = y a(rho) + mu b(rho) gives
#' [a, b, y a' + mu b'] (dy, dmu, drho) = dv and dP = a dy + y a' drho. With
#' n = a x b, a' = (1, 0, e^rho) and b' = (e^rho, -rho e^rho, 0): a' . b = 0,
#' so y a' - ahat (ahat . (y a' + mu b')) is normal to the plane of a and b, and
#'   DP = ahat ahat^T + kappa nhat nhat^T,   kappa = y A / (y A + mu B),
#' with A = -a' . n = 1 + e^2rho ((rho - 1)^2 + 1) = |b|^2 and
#' B = -b' . n = e^rho (1 + rho^2 + e^2rho) = e^rho |a|^2, so that
#' kappa = 1 / (1 + (|D| / |P|) e^rho (|a| / |b|)^3), in (0, 1).
#'
#' Where P_K is not differentiable, the one-sided choices of the compiled
#' derivative (cpp_dprojection_dense) are used:
#' * v on the boundary of K (in K): I, the Jacobian from inside K;
#' * v on the boundary of K^o, origin excepted (in K^o): 0, from inside K^o;
#' * r < 0, s < 0, t = 0: diag(1, 0, 1), as the face region with t > 0;
#' * r < 0, s = 0, t < 0 (the projection lies on the ray
#'   \{(x, 0, 0): x < 0\} and the surface region meets the ray's region):
#'   diag(1, 0, 0), the Jacobian of the projection moving along the ray;
#' * r = 0, s < 0, t > 0 (the projection lies on the ray
#'   \{(0, 0, z): z > 0\}, where the surface region meets the face region):
#'   diag(0, 0, 1), likewise moving along that ray.
#'
#' @param V A numeric 3 x k matrix, or a vector of length 3k.
#' @param dual Differentiate the projection onto the dual cone K*.
#' @return A 9 x k matrix.
#' @noRd
exp_dproj <- function(V, dual = FALSE) {
  X <- exp_point_matrix(V, "V")
  arg_flag(dual, "dual")
  if (dual) X <- -X
  cl <- exp_classify(X)
  region <- cl$region
  k <- ncol(X)
  J <- matrix(0, 9L, k)
  J[, region == "nan" | region == "inf"] <- NaN
  J[c(1L, 5L, 9L), region == "K"] <- 1
  face <- which(region == "face")
  # diag([r < 0], 0, [t >= 0]); r = 0 with t > 0 is the ray (0, 0, z)
  J[1L, face] <- as.double(X[1L, face] < 0)
  J[9L, face] <- as.double(X[3L, face] >= 0)
  surf <- which(region == "surface")
  if (length(surf)) {
    U <- cl$U[, surf, drop = FALSE]
    sp <- exp_surface_project(U)
    fr <- sp$frame
    log_ratio <- log(sqrt(colSums(sp$D^2))) - log(sqrt(colSums(sp$P^2))) +
      sp$rho + 3 * fr$log_ab
    kappa <- 1 / (1 + exp(log_ratio))
    i <- rep(1:3, 3L)
    j <- rep(1:3, each = 3L)
    J[, surf] <- fr$a[i, , drop = FALSE] * fr$a[j, , drop = FALSE] +
      rep(kappa, each = 9L) * fr$n[i, , drop = FALSE] * fr$n[j, , drop = FALSE]
  }
  if (dual) {
    J <- -J
    J[c(1L, 5L, 9L), ] <- J[c(1L, 5L, 9L), ] + 1
  }
  J
}

# Norms of the two parts of each column x of X in Moreau's decomposition,
# |P_K(x)| and |P_K^o(x)| = |x - P_K(x)| (NaN where x has an NA, NaN or
# infinite entry), of the scaled columns U = X / scale of exp_classify(), to
# be multiplied by scale.
exp_part_norms <- function(X) {
  cl <- exp_classify(X)
  region <- cl$region
  U <- cl$U
  nu <- sqrt(colSums(U^2))
  p <- d <- rep(NaN, ncol(X))
  K <- region == "K"
  p[K] <- nu[K]
  d[K] <- 0
  polar <- region == "polar"
  p[polar] <- 0
  d[polar] <- nu[polar]
  face <- region == "face"
  p[face] <- sqrt(U[1L, face]^2 + pmax(U[3L, face], 0)^2)
  d[face] <- sqrt(U[2L, face]^2 + pmin(U[3L, face], 0)^2)
  surf <- which(region == "surface")
  if (length(surf)) {
    sp <- exp_surface_project(U[, surf, drop = FALSE])
    p[surf] <- sqrt(colSums(sp$P^2))
    d[surf] <- sqrt(colSums(sp$D^2))
  }
  list(p = p, d = d, scale = cl$scale, region = region, U = U, norm = nu)
}

#' Distance to the exponential cone or its dual
#'
#' ||v - P(v)|| for each column v of V, with P the projection onto K (or K*
#' with `dual = TRUE`); NaN for a column with an NA, NaN or infinite entry.
#'
#' @param V A numeric 3 x k matrix, or a vector of length 3k.
#' @param dual Distance to the dual cone K*.
#' @return A numeric vector of length k.
#' @noRd
exp_dist <- function(V, dual = FALSE) {
  X <- exp_point_matrix(V, "V")
  arg_flag(dual, "dual")
  # ||v - P_K(v)|| = ||P_K^o(v)||; ||v - P_K*(v)|| = ||P_K(-v)||
  parts <- exp_part_norms(if (dual) -X else X)
  (if (dual) parts$p else parts$d) * parts$scale
}

#' Margin to the points where the projection is not differentiable
#'
#' For each column v of V, a distance-like measure, relative to ||v||, from v
#' to the set N where P_K (or P_K* with `dual = TRUE`, through v -> -v) is
#' not differentiable: 0 on N and at the origin, of order 1 (at most about
#' 0.7) far from it.
#' A small margin at the point v = y - s of a solution means the exponential
#' block is not strictly complementary. NaN for a column with an NA, NaN or
#' infinite entry.
#'
#' N is where the pieces of the projection meet: the boundary of K, the
#' boundary of K^o, and the boundaries between the face region
#' \{r <= 0, s <= 0\} and the surface region, namely
#' \{r = 0, s <= 0, t >= 0\} (projections on the ray (0, 0, z)) and
#' \{s = 0, r <= 0, t <= 0\} (projections on the ray (x, 0, 0)), together
#' with \{r <= 0, s <= 0, t = 0\}, where the face's part of the region meets
#' the ray's part. The measure, region by region:
#' * surface region: min(|P(v)|, |v - P(v)|, distances to the two quadrants
#'   above); |P(v)| is the exact distance to K^o (hence to its boundary) and
#'   |v - P(v)| to K; no other part of N is nearer.
#' * face region: min(|r|, |s|, |t|), the exact distance to N.
#' * interior of K: min(-g / |grad g|, s, t) with g(v) = r - s log(t / s),
#'   convex, with K = \{g <= 0\} where s, t > 0: the distances to the
#'   supporting planes at the surface point (s log(t / s), s, t) and to the
#'   planes y = 0 and z = 0 that bound K. Each is at least the distance to
#'   the boundary, and the minimum tends to it to first order near the
#'   boundary.
#' * interior of K^o: likewise with h(v) = s - r + r log(r / -t), K^o = \{h <= 0\}
#'   where r > 0 and t < 0, and the planes x = 0 and z = 0.
#'
#' @param V A numeric 3 x k matrix, or a vector of length 3k.
#' @param dual Measure for the projection onto the dual cone K*.
#' @return A numeric vector of length k, in [0, 1].
#' @noRd
exp_nondiff_margin <- function(V, dual = FALSE) {
  X <- exp_point_matrix(V, "V")
  arg_flag(dual, "dual")
  if (dual) X <- -X
  parts <- exp_part_norms(X)
  region <- parts$region
  U <- parts$U
  nu <- parts$norm
  r <- U[1L, ]
  s <- U[2L, ]
  t <- U[3L, ]
  out <- numeric(ncol(X))
  out[region == "nan" | region == "inf"] <- NaN

  i <- which(region == "K" & s > 0 & t > 0)
  lr <- log(t[i]) - log(s[i])
  g <- r[i] - s[i] * lr
  grad <- sqrt(1 + (1 - lr)^2 + (s[i] / t[i])^2)
  out[i] <- pmin(pmax(-g, 0) / grad, s[i], t[i]) / nu[i]

  i <- which(region == "polar" & r > 0 & t < 0)
  lr <- log(r[i]) - log(-t[i])
  h <- s[i] - r[i] + r[i] * lr
  grad <- sqrt(lr^2 + 1 + (r[i] / t[i])^2)
  out[i] <- pmin(pmax(-h, 0) / grad, r[i], -t[i]) / nu[i]

  i <- which(region == "face")
  out[i] <- pmin(abs(r[i]), abs(s[i]), abs(t[i])) / nu[i]

  i <- which(region == "surface")
  ri <- r[i]
  si <- s[i]
  ti <- t[i]
  to_ray_z <- sqrt(ri^2 + pmax(si, 0)^2 + pmax(-ti, 0)^2)
  to_ray_x <- sqrt(si^2 + pmax(ri, 0)^2 + pmax(ti, 0)^2)
  out[i] <- pmin(parts$p[i], parts$d[i], to_ray_z, to_ray_x) / nu[i]
  out
}
