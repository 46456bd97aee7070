# The dual power cone K_a* = {(u, v, w): (u/a)^a (v/(1-a))^(1-a) >= |w|, u, v
# >= 0} as a kind of cone ("pd"): its projection against its optimality
# conditions, the solvers that take it against closed forms, and derivatives
# against re-solves.

# An upper bound on the distance of c from K_a (dual = FALSE) or K_a* (dual =
# TRUE): the clipped part of the first two entries plus the least of lowering
# |w| to the bound or raising one of the first two entries until the bound
# reaches |w| (as in test-power.R).
pd_gap <- function(c, a, dual) {
  sa <- if (dual) a else 1; sb <- if (dual) 1 - a else 1
  u <- max(c[1], 0); v <- max(c[2], 0)
  clip <- sqrt((c[1] - u)^2 + (c[2] - v)^2)
  w <- abs(c[3])
  h <- w - (u / sa)^a * (v / sb)^(1 - a)
  if (h <= 0) return(clip)
  raise_u <- if (v > 0) sa * (w / (v / sb)^(1 - a))^(1 / a) - u else Inf
  raise_v <- if (u > 0) sb * (w / (u / sa)^a)^(1 / (1 - a)) - v else Inf
  clip + min(h, raise_u, raise_v)
}

test_that("the projection onto the dual power cone meets its optimality conditions", {
  set.seed(11)
  for (a in c(0.01, 0.3, 0.5, 0.9)) {
    V <- cbind(matrix(rnorm(60), 3), c(1, 1, 0), c(-1, -1, 0.1), c(a, 1 - a, 1), c(0, 0, 0))
    K <- cones(pd = rep(a, ncol(V)))
    P <- matrix(project_cone(as.numeric(V), K), 3)
    Pd <- matrix(project_cone(as.numeric(V), K, dual = TRUE), 3)
    for (i in seq_len(ncol(V))) {
      v <- V[, i]; p <- P[, i]; nv <- max(1, sqrt(sum(v^2)))
      # p in K_a*, p - v in K_a (the dual of K_a*), orthogonal
      expect_lt(max(pd_gap(p, a, TRUE), pd_gap(p - v, a, FALSE), abs(sum(p * (p - v)))) / nv,
                1e-12, label = sprintf("a = %g, point %d", a, i))
      # the dual of "pd" is the power cone, and Moreau: v = P_K*(v) - P_K(-v)
      expect_equal(Pd[, i], as.numeric(project_cone(v, cones(p = a))), tolerance = 1e-14)
      expect_equal(P[, i] - as.numeric(project_cone(-v, cones(p = a))), v, tolerance = 1e-12)
    }
    expect_true(in_cone(c(a, 1 - a, 1), cones(pd = a)))
    expect_false(in_cone(c(a, 1 - a, 1.01), cones(pd = a)))
  }
  expect_error(cones(pd = 1), class = "korvan_argument_error")
})

test_that("solvers take the dual power cone in their conventions; derivatives match re-solves", {
  solvers <- intersect(c("clarabel", "scs"), available_solvers())
  skip_if(length(solvers) == 0L)
  # min c1 u + c2 v s.t. (u, v, w0) in K_a*: by weighted AM-GM the optimum is
  # g(c1, c2) |w0| = c1^a c2^(1-a) |w0| at u = a c2^(1-a) c1^(a-1) |w0|, ...
  a <- 0.35
  prog <- function(cc, w0) list(A = rbind(-diag(2), c(0, 0)), b = c(0, 0, w0), c = cc,
                                cones = cones(pd = a))
  closed <- function(cc, w0) {
    g <- cc[1]^a * cc[2]^(1 - a) * abs(w0)
    c(a * g / cc[1], (1 - a) * g / cc[2])
  }
  cc <- c(1.3, 0.6); w0 <- 0.8
  for (s in solvers) {
    p <- prog(cc, w0)
    sol <- solve_cone_program(p$A, p$b, p$c, p$cones, solver = s)
    expect_equal(sol$status, "optimal", info = s)
    expect_equal(unname(sol$x), closed(cc, w0), tolerance = 1e-9, info = s)
    # the dual lies in K_a
    expect_true(in_cone(sol$y, cones(p = a), tol = 1e-9), info = s)
    # derivatives in c and b against the closed form's differences
    h <- 1e-6
    for (j in 1:3) {
      e <- numeric(3); e[j] <- 1
      fd <- (closed(cc + h * e[1:2], w0 + h * e[3]) - closed(cc - h * e[1:2], w0 - h * e[3])) /
        (2 * h)
      d <- derivative(sol, dc = e[1:2], db = c(0, 0, e[3]))
      expect_equal(unname(d$dx), fd, tolerance = 1e-7, info = paste(s, j))
    }
  }
  expect_error(solve_cone_program(prog(cc, w0)$A, prog(cc, w0)$b, cc, cones(pd = a),
                                  solver = "ecos"), "does not support dual power")
})
