# Planted cone programs with a known unique, strictly complementary solution.
#
# Per cone, a complementary pair (s in K, y in K*, s'y = 0, s + y in the
# interior of the pair's faces) is drawn directly, so y = P_K*(v) and
# s = y - v for v = y - s. The number of columns n equals the number of
# directions the active faces fix (the codimension of the face of s), which
# makes the solution unique and nondegenerate for a generic A:
# b = A x + s, c = -A'y.

plant_pair <- function(code, size) {
  switch(code,
    z = list(s = numeric(size), y = rnorm(size), active = size),
    l = {
      on <- sample(c(TRUE, FALSE), size, replace = TRUE)
      mag <- runif(size, 0.5, 2)
      list(s = ifelse(on, 0, mag), y = ifelse(on, mag, 0), active = sum(on))
    },
    q = {
      kind <- if (size == 1L) sample(c("s", "y"), 1) else sample(c("s", "y", "both"), 1)
      u <- rnorm(size - 1L); u <- u / sqrt(sum(u^2))
      a <- runif(1, 0.5, 2); bb <- runif(1, 0.5, 2)
      if (size == 1L) u <- numeric(0)
      interior <- c(a * 1.5, a * 0.5 * u)
      switch(kind,
        s = list(s = interior, y = numeric(size), active = 0L),
        y = list(s = numeric(size), y = interior, active = size),
        both = list(s = a * c(1, u), y = bb * c(1, -u), active = 1L))
    },
    s = {
      n <- size
      Qm <- qr.Q(qr(matrix(rnorm(n * n), n)))
      r <- sample(0:n, 1)
      ls <- c(runif(r, 0.5, 2), numeric(n - r))
      ly <- c(numeric(r), runif(n - r, 0.5, 2))
      S <- Qm %*% (ls * t(Qm)); Y <- Qm %*% (ly * t(Qm))
      list(s = korvan:::psd_pack(S), y = korvan:::psd_pack(Y),
           active = (n - r) * (n - r + 1) / 2)
    },
    ep = , ed = {
      s <- y <- numeric(3 * size)
      for (t in seq_len(size)) {
        r <- runif(1, -1, 1); a <- runif(1, 0.5, 2); bb <- runif(1, 0.5, 2)
        p <- a * c(r, 1, exp(r))                    # boundary of K_exp
        d <- bb * c(-exp(r), (r - 1) * exp(r), 1)   # boundary of K_exp*, p'd = 0
        i <- 3 * t - (2:0)
        if (code == "ep") { s[i] <- p; y[i] <- d } else { s[i] <- d; y[i] <- p }
      }
      list(s = s, y = y, active = size)
    })
}

plant_program <- function(K, seed = 1) {
  set.seed(seed)
  K <- as_cones(K)
  lay <- korvan:::cone_layout(K)
  repeat {
    pairs <- lapply(seq_len(nrow(lay)), function(r) plant_pair(lay$name[r], lay$size[r]))
    n <- sum(vapply(pairs, `[[`, numeric(1), "active"))
    if (n >= 1) break
  }
  s <- unlist(lapply(pairs, `[[`, "s")); y <- unlist(lapply(pairs, `[[`, "y"))
  m <- length(s)
  A <- matrix(rnorm(m * n), m, n)
  x <- rnorm(n)
  list(A = A, b = as.numeric(A %*% x + s), c = -as.numeric(crossprod(A, y)),
       cones = K, x = x, y = y, s = s)
}

planted_solution <- function(P) {
  cone_solution(P$A, P$b, P$c, P$cones, P$x, P$y, P$s, solver = "planted")
}

# Random perturbation direction of the data.
random_direction <- function(P, seed = 2) {
  set.seed(seed)
  m <- nrow(P$A); n <- ncol(P$A)
  list(dA = matrix(rnorm(m * n), m, n), db = rnorm(m), dc = rnorm(n))
}

# Central finite difference of re-solving along a direction.
fd_resolve <- function(P, d, solver, t = 1e-5) {
  sol_at <- function(h) {
    r <- solve_cone_program(P$A + h * d$dA, P$b + h * d$db, P$c + h * d$dc,
                            P$cones, solver = solver)
    stopifnot(r$status == "optimal")
    r
  }
  p <- sol_at(t); q <- sol_at(-t)
  list(dx = (p$x - q$x) / (2 * t), dy = (p$y - q$y) / (2 * t),
       ds = (p$s - q$s) / (2 * t))
}

rel_err <- function(a, b) sqrt(sum((a - b)^2)) / max(1, sqrt(sum(b^2)))

# Families of planted programs, one per cone family.
planted_families <- list(
  LP = cones(z = 2, l = 8),
  SOCP = cones(l = 2, q = c(3, 4, 5)),
  exponential = cones(l = 1, ep = 3),
  dual_exponential = cones(z = 1, ed = 2, q = 3),
  PSD = cones(l = 1, s = c(3, 2)),
  mixed = cones(z = 1, l = 3, q = 3, s = 2, ep = 1, ed = 1)
)

# A planted program with a quadratic objective ½x'Px: P = B B' (B n x r, r = n
# by default: P positive definite), n = (directions the active faces fix) +
# `extra` (curvature from P makes the primal unique), b = A x + s,
# c = -P x - A'y.
plant_qp <- function(K, seed = 1, extra = 2, rank = NULL) {
  P0 <- plant_program(K, seed)
  n <- ncol(P0$A) + extra
  m <- nrow(P0$A)
  A <- cbind(P0$A, matrix(rnorm(m * extra), m, extra))
  B <- matrix(rnorm(n * (if (is.null(rank)) n else rank)), n)
  Pm <- tcrossprod(B)
  x <- rnorm(n)
  list(A = A, b = as.numeric(A %*% x + P0$s),
       c = -as.numeric(Pm %*% x + crossprod(A, P0$y)), cones = P0$cones, P = Pm, B = B,
       x = x, y = P0$y, s = P0$s)
}

planted_qp_solution <- function(P) {
  cone_solution(P$A, P$b, P$c, P$cones, P$x, P$y, P$s, solver = "planted", P = P$P)
}

# A planted program over power cones (and an orthant): per power cone a
# strictly complementary pair, s on the surface of K with y on that of K*
# (s'y = 0), or one of them interior with the other 0; n = the number of
# directions the active faces fix.
plant_power <- function(alphas, seed, kinds = NULL) {
  set.seed(seed)
  if (is.null(kinds)) kinds <- sample(c("both", "both", "s", "y"), length(alphas), replace = TRUE)
  s <- y <- numeric(0); n <- 0
  for (i in seq_along(alphas)) {
    a <- alphas[i]
    x0 <- exp(rnorm(1, sd = 0.5)); y0 <- exp(rnorm(1, sd = 0.5)); sg <- sample(c(-1, 1), 1)
    g <- x0^a * y0^(1 - a)
    pair <- switch(kinds[i],
      both = list(s = c(x0, y0, sg * g), y = runif(1, 0.5, 2) * c(a * g / x0, (1 - a) * g / y0, -sg), n = 1),
      s = list(s = c(x0, y0, sg * g / 2), y = numeric(3), n = 0),
      y = list(s = numeric(3), y = c(x0, y0, sg * (x0 / a)^a * (y0 / (1 - a))^(1 - a) / 2), n = 3))
    s <- c(s, pair$s); y <- c(y, pair$y); n <- n + pair$n
  }
  s <- c(s, 0, 1.3); y <- c(y, 0.7, 0); n <- n + 1   # the orthant: one active row
  m <- length(s)
  A <- matrix(rnorm(m * n), m, n)
  x <- rnorm(n)
  list(A = A, b = as.numeric(A %*% x + s), c = -as.numeric(crossprod(A, y)),
       cones = cones(p = alphas, l = 2), x = x, y = y, s = s)
}
