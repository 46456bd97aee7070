# The accurate exponential-cone projection of the R layer: optimality
# conditions to rounding at every scale, the Jacobian against central
# differences, the compiled kernel where it is accurate, and the conventions
# at points where the projection is not differentiable.

exp_project <- korvan:::exp_project

# The accurate projection's Jacobian, distance and margin over the columns of
# a 3 x k matrix, from the compiled routines that every road uses.
exp_project_dual <- function(V) exp_project(V, dual = TRUE)

# The Jacobians, as a 9 x k matrix: matrix(J[, i], 3, 3) is the i-th.
exp_dproj <- function(V, dual = FALSE) {
  X <- korvan:::exp_point_matrix(V, "V")
  k <- ncol(X)
  dual <- korvan:::arg_flag(dual, "dual")
  d <- korvan:::cpp_cone_dprojection(as.numeric(X), korvan:::exp_cones_of(X), dual, FALSE, 16L)
  t <- Matrix::summary(d$delta)
  J <- matrix(0, 9L, k)
  J[cbind(((t$j - 1L) %% 3L) * 3L + (t$i - 1L) %% 3L + 1L, (t$i - 1L) %/% 3L + 1L)] <- t$x
  J[, !is.finite(colSums(X))] <- NaN
  J
}

exp_dist <- function(V, dual = FALSE) {
  X <- korvan:::exp_point_matrix(V, "V")
  D <- X - matrix(exp_project(X, korvan:::arg_flag(dual, "dual")), 3L)
  # the norm of each column without overflow
  a <- pmax(abs(D[1L, ]), abs(D[2L, ]), abs(D[3L, ]))
  out <- a * sqrt(colSums((D / rep(pmax(a, .Machine$double.xmin), each = 3L))^2))
  out[!is.finite(colSums(X))] <- NaN
  out
}

# The margin, relative to each point's norm: 0 on the kinks and at the
# origin, of order 1 far from them.
exp_nondiff_margin <- function(V, dual = FALSE) {
  X <- korvan:::exp_point_matrix(V, "V")
  # scale-free: each point scaled by a power of 2 to largest entry about 1
  a <- pmax(abs(X[1L, ]), abs(X[2L, ]), abs(X[3L, ]))
  X <- X / rep(ifelse(is.finite(a) & a > 0, 2^floor(log2(a)), 1), each = 3L)
  mg <- korvan:::cpp_cone_margins(as.numeric(X), korvan:::exp_cones_of(X),
                                  korvan:::arg_flag(dual, "dual"))
  out <- ifelse(mg$scale == 0, 0, mg$margin / mg$scale)
  out[!is.finite(colSums(X))] <- NaN
  out
}

kernel_projection <- function(v) call_routine("cpp_project_exp_cone", v)
kernel_jacobian <- function(v, dual = FALSE) {
  call_routine("cpp_dprojection_dense", v, list(list(name = "ep", size = 1)), dual)
}

# Upper bounds on the distance of each column of Q to K, and of each column
# of D to the polar K^o = -K*, from explicit points of the set: moving one
# coordinate onto the boundary (z up to y exp(x / y), x down to
# y log(z / y); for K^o, c down to -a exp(b / a - 1), b down to
# a (1 + log(-c / a)), a up to the root of a (1 + log(-c / a)) = b), or the
# nearest point of the flat face. Exact formulas, no tolerance inside.
dist_to_K <- function(Q) {
  x <- Q[1, ]; y <- Q[2, ]; z <- Q[3, ]
  d <- sqrt(pmax(x, 0)^2 + y^2 + pmin(z, 0)^2)
  i <- which(y > 0)
  d[i] <- pmin(d[i], pmax(y[i] * exp(x[i] / y[i]) - z[i], 0))
  i <- which(y > 0 & z > 0)
  d[i] <- pmin(d[i], pmax(x[i] - y[i] * (log(z[i]) - log(y[i])), 0))
  d
}
dist_to_polar <- function(D) {
  a <- D[1, ]; b <- D[2, ]; c <- D[3, ]
  d <- sqrt(a^2 + pmax(b, 0)^2 + pmax(c, 0)^2)
  i <- which(a > 0)
  d[i] <- pmin(d[i], pmax(c[i] + a[i] * exp(b[i] / a[i] - 1), 0))
  i <- which(a > 0 & c < 0)
  d[i] <- pmin(d[i], pmax(b[i] - a[i] * (1 + log(-c[i]) - log(a[i])), 0))
  i <- which(b > 0 & c < 0 & b <= -c)
  root <- b[i]
  for (it in 1:60) root <- b[i] / (1 + log(-c[i]) - log(root))
  d[i] <- pmin(d[i], pmax(root - a[i], 0))
  d
}

# Largest violation, relative to |v|, of p in K, v - p in K^o and
# <p, v - p> = 0 over the columns, each column scaled by a power of 2 first
# (exactly) so that the checks themselves neither overflow nor underflow.
optimality_violation <- function(V, P) {
  m <- 2^floor(log2(pmax(abs(V[1, ]), abs(V[2, ]), abs(V[3, ]))))
  V <- V / rep(m, each = 3)
  P <- P / rep(m, each = 3)
  nv <- sqrt(colSums(V^2))
  c(in_K = max(dist_to_K(P) / nv), in_polar = max(dist_to_polar(V - P) / nv),
    orthogonal = max(abs(colSums(P * (V - P))) / nv^2))
}

unit_columns <- function(V) V / rep(sqrt(colSums(V^2)), each = 3)

# Points on the surface ray a(rho) plus a multiple of the polar ray b(rho)
# normal to it: v = cos(theta) a / |a| + sin(theta) b / |b| projects onto
# cos(theta) a / |a| (0 < theta < pi / 2).
planted <- function(rho, theta) {
  a <- rbind(rho, 1, exp(rho))
  b <- rbind(exp(rho), (1 - rho) * exp(rho), -1)
  a <- unit_columns(a)
  b <- unit_columns(b)
  list(V = a * rep(cos(theta), each = 3) + b * rep(sin(theta), each = 3),
       P = a * rep(cos(theta), each = 3))
}

# Points next to every piece of the boundary of K and of K^o and of the
# regions where the projection has a closed form.
boundary_points <- function() {
  e <- exp(1)
  d <- 1e-12
  cbind(
    c(0.1713, -2.2248, 2.0090),               # far up the surface (rho ~ 14)
    c(1, 1, e), c(1, 1, e * (1 - d)), c(0, 1, 1 - d), c(-50, 1, 1e-22),  # surface of K
    c(-1, d, -1), c(-1, -d, -1), c(-1, d, 1), c(-1, 1e-300, -1),  # ray (x, 0, 0), face
    c(d, -1, 1), c(-d, -1, 1), c(1e-300, -1, 1), c(d, d, 1),        # ray (0, 0, z)
    c(-1, -1, d), c(-1, -1, -d), c(d, -1, d),                       # face region edges
    c(1, 0, -1 / e), c(1, -1, -exp(-2) * (1 - d)), c(d, -1, -1),    # boundary of K^o
    c(1, d, -d), c(1, 1e-200, 0), c(1e-200, 1, 0), c(-1e-200, 1, 0),
    c(2, 1e-300, 1), c(1, -1e-15, 1e-300), c(0, 1, 0), c(1, 0, 0), c(1, 1, 1))
}

test_that("projections meet the optimality conditions to rounding, at every scale", {
  set.seed(1)
  grid <- expand.grid(rho = c(-30, -5, -1, 0, 2, 10, 30), theta = c(1e-12, 0.5, 1.2, 1.5707963))
  V0 <- cbind(matrix(rnorm(3 * 60), 3), boundary_points(), planted(grid$rho, grid$theta)$V)
  for (scale in 10^c(-300, -6, 0, 6, 300)) {
    V <- V0 * scale
    viol <- optimality_violation(V, exp_project(V))
    label <- paste(names(viol), signif(viol, 3), collapse = ", ")
    expect_true(all(viol <= 2e-15), label = paste("scale", scale, ":", label))
  }
  # mixed magnitudes within a point
  mag <- matrix(10^runif(3 * 100, -200, 200), 3) * sample(c(-1, 1), 300, TRUE)
  expect_true(all(optimality_violation(mag, exp_project(mag)) <= 2e-15))
})

test_that("planted points project onto their surface point", {
  set.seed(2)
  rho <- c(runif(100, -30, 30), -300, -100, 100, 300)
  theta <- c(runif(50, 0, pi / 2), 10^-runif(27, 1, 14), pi / 2 - 10^-runif(27, 1, 14))
  pl <- planted(rho, theta)
  expect_true(all(colSums(pl$V^2) > 0.99))
  err <- sqrt(colSums((exp_project(pl$V) - pl$P)^2))
  expect_lt(max(err), 1e-15)
})

test_that("closed-form regions: the cone, its polar and the face", {
  cases <- list(
    list(c(0, 0, 0), c(0, 0, 0)),
    list(c(-0, 0, -0), c(-0, 0, -0)),
    list(c(-1, 0, 1), c(-1, 0, 1)),
    list(c(0, 1, 1), c(0, 1, 1)),
    list(c(-3, 2, 0.5), c(-3, 2, 0.5)),
    list(c(1, -1, -1), c(0, 0, 0)),
    list(c(0, -1, -1), c(0, 0, 0)),
    list(c(0, 0, -1), c(0, 0, 0)),
    list(c(-1, -1, -3), c(-1, 0, 0)),
    list(c(-2, -1, 4), c(-2, 0, 4)),
    list(c(-2, 0, -4), c(-2, 0, 0)),
    list(c(0, -1, 4), c(0, 0, 4)),
    list(c(-5e-7, -1, 2), c(-5e-7, 0, 2)))
  V <- vapply(cases, `[[`, numeric(3), 1)
  P <- exp_project(V)
  for (i in seq_along(cases)) {
    expect_identical(P[, i], cases[[i]][[2]], info = paste(cases[[i]][[1]], collapse = ", "))
  }
  # the dual cone by Moreau: P_K*(v) = v + P_K(-v), in K* and complementary
  expect_identical(exp_project_dual(V), V + exp_project(-V))
  expect_identical(exp_project_dual(cbind(c(-1, 0, 1))), cbind(c(-1, 0, 1)))
})

test_that("the compiled kernel agrees where it is accurate, and not in its known corners", {
  set.seed(3)
  V <- cbind(matrix(rnorm(3 * 100), 3), c(1, 1, 1), c(2, 1, -1), c(0, 1, 0), c(0, 1, -1))
  P <- exp_project(V)
  K <- vapply(seq_len(ncol(V)), function(i) kernel_projection(V[, i]), numeric(3))
  # the kernel meets the optimality conditions to about 1e-8 at most points;
  # there it agrees to the accuracy its tolerances give
  kernel_violation <- vapply(seq_len(ncol(V)), function(i)
    max(optimality_violation(V[, i, drop = FALSE], K[, i, drop = FALSE])), numeric(1))
  accurate <- kernel_violation <= 1e-8
  expect_gt(mean(accurate), 0.8)
  expect_lt(max(abs(P - K)[, accurate]), 1e-6)

  # far up the surface its bisection stops short of the root, and near 1e200
  # its fixed tolerances lose the point (it returns the origin)
  corner <- c(0.1713, -2.2248, 2.0090)
  pk <- kernel_projection(corner)
  p <- exp_project(cbind(corner))
  expect_gt(max(abs(pk - p)), 1e-5)
  expect_gt(max(optimality_violation(cbind(corner), cbind(pk))), 1e-8)
  expect_lt(max(optimality_violation(cbind(corner), p)), 2e-15)
  p <- exp_project(cbind(1e200 * c(1, 1, 1)))
  expect_equal(p, 1e200 * exp_project(cbind(c(1, 1, 1))), tolerance = 1e-15)
  expect_gt(max(abs(kernel_projection(1e200 * c(1, 1, 1)) - p)), 1e199)
})

# Central differences of the accurate projection, step 1e-6 |v|.
fd_jacobian <- function(V, dual) {
  f <- if (dual) exp_project_dual else exp_project
  h <- 1e-6 * sqrt(colSums(V^2))
  J <- matrix(0, 9, ncol(V))
  for (j in 1:3) {
    E <- matrix(0, 3, ncol(V))
    E[j, ] <- h
    J[3 * (j - 1) + 1:3, ] <- (f(V + E) - f(V - E)) / rep(2 * h, each = 3)
  }
  J
}

test_that("the Jacobian matches central differences in every region, primal and dual", {
  set.seed(4)
  regions <- cbind(c(-1, 2, 3), c(1, -2, -3), c(-1, -2, 3), c(-1, -2, -3), c(1, 1, 1),
                   c(0.1713, -2.2248, 2.0090), c(-1, 0.3, -1), c(3, 1, -1))
  V <- cbind(regions, matrix(rnorm(3 * 40), 3)) * rep(10^runif(48, -6, 6), each = 3)
  for (dual in c(FALSE, TRUE)) {
    J <- exp_dproj(V, dual = dual)
    # away from the points where the projection is not differentiable
    smooth <- exp_nondiff_margin(V, dual = dual) > 1e-3
    expect_gt(sum(smooth), 40)
    expect_lt(max(abs(J - fd_jacobian(V, dual))[, smooth]), 1e-7, label = paste("dual", dual))
    # symmetric, 0 <= J <= I
    expect_lt(max(abs(J[c(2, 3, 6), ] - J[c(4, 7, 8), ])), 1e-15)
    ev <- apply(J, 2, function(j) eigen(matrix(j, 3), symmetric = TRUE, only.values = TRUE)$values)
    expect_gt(min(ev), -1e-15)
    expect_lt(max(ev), 1 + 1e-15)
  }
  expect_identical(exp_dproj(V, dual = TRUE), {
    D <- -exp_dproj(-V)
    D[c(1, 5, 9), ] <- D[c(1, 5, 9), ] + 1
    D
  })
})

test_that("the Jacobian agrees with the compiled one, including its one-sided conventions", {
  set.seed(5)
  # smooth points of every region, where the kernel's projection is accurate
  V <- cbind(c(1, 1, 1), c(2, 1, -1), c(0, 1, 0), c(0, 1, -1), c(1, 0, 0), c(-1, 2, 3),
             c(1, -2, -3), c(-1, -2, 3), c(-1, -2, -3), matrix(rnorm(3 * 25), 3))
  kernel_error <- function(V) {
    P <- exp_project(V)
    vapply(seq_len(ncol(V)), function(i) max(abs(kernel_projection(V[, i]) - P[, i])), 1)
  }
  accurate <- kernel_error(V) <= 1e-8 & kernel_error(-V) <= 1e-8
  expect_gt(sum(accurate), 25)
  V <- V[, accurate]
  # points where P_K is not differentiable: on the boundary of K (the
  # surface, the face, the origin), on the boundary of K^o, where the face
  # region meets the surface region (r = 0 or s = 0) and where the face's
  # part of that region meets the ray's part (t = 0)
  N <- cbind(c(0, 1, 1), c(-1, 0, 1), c(-1, 0, 0), c(0, 0, 1), c(0, 0, 0), c(0, -1, -1),
             c(0, 0, -1), c(0, -1, 0), c(-1, 0, -1), c(0, -1, 1), c(-1, -1, 0))
  kernel <- function(V, dual) {
    vapply(seq_len(ncol(V)), function(i) as.vector(kernel_jacobian(V[, i], dual)), numeric(9))
  }
  for (dual in c(FALSE, TRUE)) {
    # (far up the surface the kernel's Jacobian amplifies its projection's
    # 1e-8 error to a few 1e-6)
    expect_lt(max(abs(exp_dproj(V, dual = dual) - kernel(V, dual))), 2e-5)
    # the dual projection is not differentiable at -N
    Nd <- if (dual) -N else N
    expect_identical(exp_dproj(Nd, dual = dual), kernel(Nd, dual))
    expect_identical(exp_nondiff_margin(Nd, dual = dual), numeric(ncol(N)))
  }
})

test_that("the margin is zero on the nondifferentiable set and grows like the distance to it", {
  rho <- c(-5, -1, 0, 1, 5)
  a <- unit_columns(rbind(rho, 1, exp(rho)))
  b <- unit_columns(rbind(exp(rho), (1 - rho) * exp(rho), -1))
  expect_lt(max(exp_nondiff_margin(cbind(a, b))), 1e-15)
  for (delta in c(1e-4, 1e-9)) {
    # just outside K (distance delta) and just outside K^o (distance delta)
    out <- exp_nondiff_margin(cbind(a + delta * b, b + delta * a)) * sqrt(1 + delta^2)
    expect_equal(out, rep(delta, 10), tolerance = 1e-6)
    # just inside K and inside K^o: between the true distance and twice it
    inside <- exp_nondiff_margin(cbind(a - delta * b, b - delta * a)) * sqrt(1 + delta^2)
    expect_true(all(inside > 0.5 * delta & inside < 2 * delta))
  }
  # the surface region next to where it meets the face region, at (0, -1, 1)
  # and at (-1, 0, -1): the margin is the distance to those points
  for (delta in c(1e-3, 1e-12)) {
    near <- cbind(c(delta, -1, 1), c(-1, delta, -1))
    expect_equal(exp_nondiff_margin(near) * sqrt(2 + delta^2), c(delta, delta),
                 tolerance = 1e-12)
  }
  # far from the set, of order 1, and the same for the dual at -v
  far <- cbind(c(-1, 1, 1), c(1, -1, -1), c(-1, -1, 1), c(1, 1, 1), c(0, 1, 0))
  m <- exp_nondiff_margin(far)
  expect_true(all(m > 0.3 & m <= 1))
  expect_identical(exp_nondiff_margin(-far, dual = TRUE), m)
  expect_equal(exp_nondiff_margin(1e-300 * far), m, tolerance = 1e-14)
})

test_that("distances to the cone and its dual", {
  set.seed(6)
  V <- matrix(rnorm(3 * 50), 3)
  expect_equal(exp_dist(V), sqrt(colSums((V - exp_project(V))^2)), tolerance = 1e-14)
  expect_equal(exp_dist(V, dual = TRUE), sqrt(colSums((V - exp_project_dual(V))^2)),
               tolerance = 1e-14)
  expect_equal(exp_dist(1e300 * V), 1e300 * exp_dist(V), tolerance = 1e-14)
  expect_identical(exp_dist(cbind(c(-1, 0, 1), c(1, -1, -1))), c(0, sqrt(3)))
})

test_that("the projection is positively homogeneous from 1e-300 to 1e300", {
  set.seed(7)
  V <- cbind(matrix(rnorm(3 * 50), 3), boundary_points())
  P <- exp_project(V)
  # the Jacobian is homogeneous of degree 0 where it is continuous
  smooth <- exp_nondiff_margin(V) > 1e-9
  J <- exp_dproj(V[, smooth])
  for (alpha in 10^c(-300, -6, 6, 300)) {
    expect_equal(exp_project(alpha * V) / alpha, P, tolerance = 1e-14, info = paste(alpha))
    expect_equal(exp_dproj(alpha * V[, smooth]), J, tolerance = 1e-12, info = paste(alpha))
  }
  # exactly so for powers of 2 (away from subnormal numbers)
  for (alpha in 2^c(-900, 900)) expect_identical(exp_project(alpha * V[, 1:50]), alpha * P[, 1:50])
})

test_that("k points at once give what one point at a time gives", {
  set.seed(8)
  V <- cbind(matrix(rnorm(3 * 2950), 3) * rep(10^runif(2950, -3, 3), each = 3),
             boundary_points(), -boundary_points())
  P <- exp_project(V)
  J <- exp_dproj(V, dual = TRUE)
  m <- exp_nondiff_margin(V)
  # no column's result depends on the others: reorder them, and recompute a
  # sample of them alone
  perm <- sample(ncol(V))
  expect_identical(exp_project(V[, perm]), P[, perm])
  expect_identical(exp_dproj(V[, perm], dual = TRUE), J[, perm])
  one <- c(sample(2950, 20), 2951:ncol(V))
  one_at_a_time <- function(f, rows) {
    vapply(one, function(i) as.vector(f(V[, i, drop = FALSE])), numeric(rows))
  }
  expect_identical(one_at_a_time(exp_project, 3), P[, one])
  expect_identical(one_at_a_time(function(v) exp_dproj(v, dual = TRUE), 9), J[, one])
  expect_identical(one_at_a_time(exp_nondiff_margin, 1), m[one])
  # a vector of k stacked points is read as matrix(v, 3)
  x <- c(a = 1, b = 1, c = 1, d = -1, e = -1, f = -3)
  expect_identical(exp_project(x), setNames(as.vector(exp_project(matrix(x, 3))), names(x)))
})

test_that("NaN, NA and infinite entries, and empty input", {
  X <- cbind(c(NaN, 1, 1), c(1, NA, 1), c(1, 1, 1), c(Inf, 0, 0), c(0, 0, Inf),
             c(1, -Inf, 2))
  P <- expect_silent(exp_project(X))
  expect_true(all(is.na(P[, 1:2])))
  expect_identical(P[, 3], exp_project(cbind(c(1, 1, 1)))[, 1])
  # infinite entries: Inf * P(u), u the direction of the infinite entries
  expect_identical(P[, 4], c(Inf, Inf, Inf))
  expect_identical(P[, 5], c(NaN, NaN, Inf))
  expect_identical(P[, 6], c(NaN, NaN, NaN))
  for (f in list(exp_dproj, exp_nondiff_margin, exp_dist)) {
    out <- expect_silent(f(X))
    out <- matrix(out, ncol = ncol(X))
    expect_true(all(is.nan(out[, c(1, 2, 4, 5, 6)])))
    expect_false(anyNA(out[, 3]))
  }
  expect_identical(dim(exp_project(matrix(0, 3, 0))), c(3L, 0L))
  expect_identical(dim(exp_dproj(matrix(0, 3, 0))), c(9L, 0L))
  expect_identical(exp_nondiff_margin(matrix(0, 3, 0)), numeric(0))
})

test_that("malformed arguments fail with an error naming them", {
  bad <- list(c(1, 2), "abc", NULL, matrix(0, 2, 3), array(0, c(3, 1, 1)), c(TRUE, FALSE, TRUE))
  message <- "`V` must be a numeric vector of length 3 or a numeric matrix with 3 rows"
  for (V in bad) {
    for (f in list(exp_project, exp_project_dual, exp_dproj, exp_dist, exp_nondiff_margin)) {
      expect_error(f(V), message)
    }
  }
  for (dual in list(NA, "yes", c(TRUE, FALSE))) {
    for (f in list(exp_dproj, exp_dist, exp_nondiff_margin)) {
      expect_error(f(diag(3), dual = dual), "`dual` must be TRUE or FALSE")
    }
  }
})
