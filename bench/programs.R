# Programs of the derivative benchmarks (refine.R, roads.R, quadratic.R,
# system.R), with fixed seeds: the lasso written with one second-order cone,
# whose derivative has a closed form, an l1-regularised logistic regression
# written with exponential cones, a mean-variance portfolio with a quadratic
# objective, and the max-cut relaxation with one PSD cone. Sourced after
# common.R.

# The lasso ½||F x - g||² + λ||x||₁ in the variables (x, t, r): minimise
# r/2 + λ·1't subject to ||F x - g||² <= r, i.e. the second-order cone
# (r + 1, r - 1, 2(F x - g)), and -t <= x <= t (orthant rows). A is sparse
# with 2·nnz(F) + 4p + 2 stored entries. g comes from a third of the features
# plus noise, so the solution is sparse.
lasso_program <- function(nobs, p, lambda = 0.2 * sqrt(nobs), seed = 1) {
  set.seed(seed)
  F <- matrix(rnorm(nobs * p), nobs, p)
  g <- as.numeric(F %*% c(rnorm(p %/% 3) * 2, numeric(p - p %/% 3)) + rnorm(nobs))
  Ip <- Diagonal(p)
  A <- rbind(cbind(Ip, -Ip, sparseMatrix(i = integer(), j = integer(), dims = c(p, 1))),
             cbind(-Ip, -Ip, sparseMatrix(i = integer(), j = integer(), dims = c(p, 1))),
             sparseMatrix(i = c(1, 2), j = c(2 * p + 1, 2 * p + 1), x = c(-1, -1),
                          dims = c(2, 2 * p + 1)),
             cbind(Matrix(-2 * F, sparse = TRUE),
                   sparseMatrix(i = integer(), j = integer(), dims = c(nobs, p + 1))))
  A <- as(as(A, "CsparseMatrix"), "generalMatrix")
  list(A = A, b = c(numeric(2 * p), 1, -1, -2 * g), c = c(numeric(p), rep(lambda, p), 0.5),
       cones = cones(l = 2 * p, q = nobs + 2), F = F, g = g, p = p, nobs = nobs,
       lambda = lambda)
}

# The perturbation (dg, dλ) of the lasso as (db, dc) of its cone program.
lasso_direction <- function(L, dg, dlambda) {
  list(db = c(numeric(2 * L$p + 2), -2 * dg),
       dc = c(numeric(L$p), rep(dlambda, L$p), 0))
}

# Closed form on the active set S of x: dx_S = (F_S'F_S)^-1 (F_S'dg - sign(x_S) dλ).
lasso_closed_form <- function(L, x, dg, dlambda) {
  S <- which(abs(x) > 1e-6 * max(abs(x)))
  dx <- numeric(L$p)
  if (!length(S)) return(dx)
  FS <- L$F[, S, drop = FALSE]
  dx[S] <- solve(crossprod(FS), crossprod(FS, dg) - sign(x[S]) * dlambda)
  dx
}

# Full Jacobian of the lasso's x with respect to g: (F_S'F_S)^-1 F_S' on S.
lasso_jacobian_g <- function(L, x) {
  S <- which(abs(x) > 1e-6 * max(abs(x)))
  J <- matrix(0, L$p, L$nobs)
  FS <- L$F[, S, drop = FALSE]
  J[S, ] <- solve(crossprod(FS), t(FS))
  J
}

# l1-regularised logistic regression, minimise sum_i log(1 + exp(-y_i a_i'θ))
# + λ||θ||₁, in the variables (θ, t, u, w, r) (p, N, N, N, p): minimise
# 1't + λ 1'r subject to, per observation, (-t_i, 1, u_i) and
# (z_i - t_i, 1, w_i) in the exponential cone (exp(-t_i) <= u_i,
# exp(z_i - t_i) <= w_i), z_i = -y_i a_i'θ, u_i + w_i <= 1, and -r <= θ <= r.
# Rows: N + 2p orthant, then 2N exponential cones. λ is a fraction of the
# smallest λ with θ = 0.
logistic_program <- function(nobs, p, frac = 0.1, seed = 1) {
  set.seed(seed)
  X <- matrix(rnorm(nobs * p), nobs, p)
  theta0 <- c(rnorm(max(1, p %/% 4)) * 2, numeric(p - max(1, p %/% 4)))
  yl <- ifelse(runif(nobs) < 1 / (1 + exp(-as.numeric(X %*% theta0))), 1, -1)
  lambda <- frac * max(abs(crossprod(X, yl))) / 2
  it <- p; iu <- p + nobs; iw <- p + 2 * nobs; ir <- p + 3 * nobs
  n <- 2 * p + 3 * nobs
  obs <- seq_len(nobs); feat <- seq_len(p)
  # orthant: 1 - u - w >= 0; r - θ >= 0; r + θ >= 0
  i_l <- c(obs, obs, nobs + feat, nobs + feat, nobs + p + feat, nobs + p + feat)
  j_l <- c(iu + obs, iw + obs, feat, ir + feat, feat, ir + feat)
  x_l <- c(rep(1, 2 * nobs), rep(1, p), rep(-1, p), rep(-1, p), rep(-1, p))
  b_l <- c(rep(1, nobs), numeric(2 * p))
  # exponential cones: s = b - A x, rows (3(k-1) + 1:3) after the orthant
  r0 <- nobs + 2 * p
  e1 <- r0 + 6 * (obs - 1)          # first cone of observation i: rows e1 + 1:3
  e2 <- e1 + 3                      # second cone
  Xy <- X * yl                      # s1 of the second cone = -y a'θ - t: A row = y a', +1 at t
  i_e <- c(e1 + 1, e1 + 3, rep(e2 + 1, p), e2 + 1, e2 + 3)
  j_e <- c(it + obs, iu + obs, rep(feat, each = nobs), it + obs, iw + obs)
  x_e <- c(rep(1, nobs), rep(-1, nobs), as.numeric(Xy), rep(1, nobs), rep(-1, nobs))
  m <- r0 + 6 * nobs
  b_e <- numeric(6 * nobs)
  b_e[6 * (obs - 1) + 2] <- 1
  b_e[6 * (obs - 1) + 5] <- 1
  A <- sparseMatrix(i = c(i_l, i_e), j = c(j_l, j_e), x = c(x_l, x_e), dims = c(m, n))
  list(A = as(A, "generalMatrix"), b = c(b_l, b_e),
       c = c(numeric(p), rep(1, nobs), numeric(2 * nobs), rep(lambda, p)),
       cones = cones(l = nobs + 2 * p, ep = 2 * nobs), nobs = nobs, p = p, lambda = lambda)
}

# Mean-variance portfolio over n assets with a factor model of k factors:
# maximise μ'w − γ(f'f + w'Dw) with f = F'w, 1'w = 1 and 0 <= w <= u (a
# position limit u = cap / n). In the variables (w, f) (n + k): minimise
# ½ (w, f)' P (w, f) + c'(w, f) with P = 2γ diag(D, I) (diagonal) and
# c = (−μ, 0); rows: k + 1 equalities (F'w − f = 0, 1'w = 1), then 2n orthant
# rows (w >= 0, u − w >= 0). m = 2n + k + 1, N = n + m + 1 = 3n + 2k + 2 (6042
# at n = 2000, k = 20); nnz(A) = n k + k + 3n. F has entries N(0, 1)/sqrt(k),
# D is uniform on [0.1, 0.5] (idiosyncratic variances), μ = F μ_f + noise.
portfolio_program <- function(n, k = 20, gamma = 1, cap = 10, seed = 1) {
  set.seed(seed)
  F <- matrix(rnorm(n * k) / sqrt(k), n, k)
  Dv <- runif(n, 0.1, 0.5)
  mu <- as.numeric(F %*% rnorm(k, sd = 0.1)) + rnorm(n, sd = 0.1)
  u <- cap / n
  # rows: 1..k  F'w - f = 0;  k + 1  1'w = 1;  then -w <= 0;  then w <= u
  i <- c(rep(seq_len(k), each = n), seq_len(k), rep(k + 1L, n), k + 1L + seq_len(n),
         k + 1L + n + seq_len(n))
  j <- c(rep(seq_len(n), k), n + seq_len(k), seq_len(n), seq_len(n), seq_len(n))
  x <- c(as.numeric(F), rep(-1, k), rep(1, n), rep(-1, n), rep(1, n))
  A <- sparseMatrix(i = i, j = j, x = x, dims = c(2L * n + k + 1L, n + k))
  P <- Diagonal(n + k, 2 * gamma * c(Dv, rep(1, k)))
  list(A = as(A, "generalMatrix"), b = c(numeric(k), 1, numeric(n), rep(u, n)),
       c = c(-mu, numeric(k)), P = as(as(P, "CsparseMatrix"), "symmetricMatrix"),
       cones = cones(z = k + 1L, l = 2L * n), n = n, k = k, gamma = gamma)
}

# The max-cut relaxation of a weighted graph on `order` nodes: minimise
# tr(C X) subject to diag(X) = 1, X PSD, with C = −L/4 (L the graph's
# Laplacian; edges with probability `density`, weights uniform on [0, 1]).
# In the variable x = svec(X) (lower triangle by columns, off-diagonal
# entries times sqrt(2), as cones(s = ) stores them): rows diag(X) = 1 (zero
# cone, `order` rows), then s = x in the PSD cone (A = −I). n = order(order +
# 1)/2, m = n + order, N = 2n + order + 1 (1681 at order 40, 3136 at 55).
maxcut_program <- function(order, density = 0.5, seed = 1) {
  set.seed(seed)
  W <- matrix(0, order, order)
  up <- upper.tri(W)
  W[up] <- runif(sum(up)) * (runif(sum(up)) < density)
  W <- W + t(W)
  L <- diag(rowSums(W)) - W
  C <- -L / 4
  nv <- order * (order + 1L) / 2L
  pos <- matrix(0L, order, order)
  pos[lower.tri(pos, diag = TRUE)] <- seq_len(nv)
  cvec <- C
  cvec[lower.tri(cvec)] <- cvec[lower.tri(cvec)] * sqrt(2)
  A <- rbind(sparseMatrix(i = seq_len(order), j = diag(pos), x = 1, dims = c(order, nv)),
             -Diagonal(nv))
  list(A = as(as(A, "CsparseMatrix"), "generalMatrix"), b = c(rep(1, order), numeric(nv)),
       c = cvec[lower.tri(cvec, diag = TRUE)], cones = cones(z = order, s = order),
       order = order)
}

# Median seconds of `rounds` calls of f; also the last value.
median_time <- function(f, rounds) {
  val <- NULL
  t <- vapply(seq_len(rounds), function(r) {
    gc(FALSE)
    t0 <- bench::hires_time(); val <<- f(); as.numeric(bench::hires_time() - t0)
  }, 0)
  list(time = median(t), times = t, value = val)
}

# Runs expr with korvan's warnings and messages muffled; returns the value
# with the classes of the korvan conditions as attribute "warned".
quietly <- function(expr) {
  classes <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    classes <<- c(classes, setdiff(class(w), c("korvan_warning", "warning", "condition")))
    invokeRestart("muffleWarning")
  }, message = function(m) {
    classes <<- c(classes, "message")
    invokeRestart("muffleMessage")
  })
  attr(value, "warned") <- unique(classes)
  value
}

rel_err <- function(a, b) sqrt(sum((a - b)^2)) / max(sqrt(sum(b^2)), 1e-300)

# The lasso's solution to rounding level without a solver: coordinate descent
# on the Gram matrix, then Newton on the active set until the signs settle;
# the cone program's (x, t, r) and its dual follow in closed form:
#   e = F x - g,  r = ||e||²,  s = b - A (x, |x|, r),
#   y = ((λ - F'e) / 2, (λ + F'e) / 2, ((r + 1) / 4, (1 - r) / 4, -e / 2)).
lasso_solution <- function(L) {
  G <- crossprod(L$F); Fg <- as.numeric(crossprod(L$F, L$g)); lam <- L$lambda
  x <- numeric(L$p)
  for (sweep in 1:500) {
    x_old <- x
    for (j in seq_len(L$p)) {
      rho <- Fg[j] - sum(G[j, -j] * x[-j])
      x[j] <- sign(rho) * max(abs(rho) - lam, 0) / G[j, j]
    }
    if (max(abs(x - x_old)) <= 1e-12 * max(1, max(abs(x)))) break
  }
  for (it in 1:20) {
    S <- which(x != 0)
    if (!length(S)) break
    xs <- numeric(L$p)
    xs[S] <- solve(G[S, S, drop = FALSE], Fg[S] - lam * sign(x[S]))
    if (all(sign(xs[S]) == sign(x[S]))) { x <- xs; break }
    x <- xs
  }
  e <- as.numeric(L$F %*% x) - L$g
  r <- sum(e^2)
  Fe <- as.numeric(crossprod(L$F, e))
  z <- c(x, abs(x), r)
  y <- c((lam - Fe) / 2, (lam + Fe) / 2, (r + 1) / 4, (1 - r) / 4, -e / 2)
  s <- L$b - as.numeric(L$A %*% z)
  s[seq_len(2 * L$p)] <- pmax(s[seq_len(2 * L$p)], 0)   # exact zeros on the active rows
  cone_solution(L$A, L$b, L$c, L$cones, x = z, y = y, s = s, solver = "closed form")
}
