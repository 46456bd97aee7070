# The power cone K_a = {(x, y, z): x^a y^(1-a) >= |z|, x, y >= 0} as a kind of
# cone: its projection and derivative pieces through the compiled walks, the
# solvers that take it (on programs with closed-form answers), derivatives on
# every road against re-solves, the kink warning, and what is refused.

# g*(u, v) = (u/a)^a (v/(1-a))^(1-a) >= |w|, u, v >= 0 is the dual cone; both
# are {u, v >= 0, (u/sa)^a (v/sb)^(1-a) >= |w|}, with sa = sb = 1 for K.
#
# An upper bound on the distance from c to K_a (or to K_a* with dual): clip the
# first two entries at 0, then, if |w| exceeds the bound, the least of lowering
# |w| to it or raising one of the first two entries until the bound reaches
# |w| (for a or 1 - a tiny an entry rounded to 0 is far from the bound but not
# from the cone).
power_gap <- function(c, a, dual = FALSE) {
  sa <- if (dual) a else 1
  sb <- if (dual) 1 - a else 1
  u <- max(c[1], 0); v <- max(c[2], 0)
  clip <- sqrt((c[1] - u)^2 + (c[2] - v)^2)
  w <- abs(c[3])
  h <- w - (u / sa)^a * (v / sb)^(1 - a)
  if (h <= 0) return(clip)
  raise_u <- if (v > 0) sa * (w / (v / sb)^(1 - a))^(1 / a) - u else Inf
  raise_v <- if (u > 0) sb * (w / (u / sa)^a)^(1 / (1 - a)) - v else Inf
  clip + min(h, raise_u, raise_v)
}

# Test points of norm about 1, each family aimed at one piece of the boundary
# between the cases of the projection: the surfaces of K and of -K*, their
# interiors, the plane z = 0 and the axes.
power_points <- function(a, k) {
  surface <- function(polar) {
    x <- exp(rnorm(1, sd = 3)); y <- exp(rnorm(1, sd = 3))
    z <- sample(c(-1, 1), 1) * (if (polar) (x / a)^a * (y / (1 - a))^(1 - a) else x^a * y^(1 - a))
    p <- if (polar) c(-x, -y, z) else c(x, y, z)
    p / sqrt(sum(p^2)) + 10^-runif(1, 0, 16) * rnorm(3)
  }
  families <- list(
    generic = function() rnorm(3),
    surface_K = function() surface(FALSE),
    surface_polar = function() surface(TRUE),
    inside_K = function() { p <- abs(rnorm(3)); p[3] <- p[3] * p[1]^a * p[2]^(1 - a) / (1 + p[3]); p },
    inside_polar = function() -abs(rnorm(3)) * c(1, 1, 1e-3),
    near_z0 = function() rnorm(3) * c(1, 1, 10^-runif(1, 0, 30)),
    near_axis = function() { p <- rnorm(3); i <- sample(3, 2); p[i] <- p[i] * 10^-runif(2, 0, 30); p })
  pts <- lapply(names(families), function(f) replicate(k, families[[f]]()))
  names(pts) <- names(families)
  pts
}

test_that("the projection satisfies its optimality conditions at every scale, onto K and K*", {
  set.seed(1)
  for (a in c(1e-6, 1e-3, 0.3, 0.5, 0.8, 0.999, 1 - 1e-6)) {
    pts <- power_points(a, 8)
    for (dual in c(FALSE, TRUE)) {
      worst <- list(r = 0)
      for (fam in names(pts)) {
        K <- cones(p = rep(a, ncol(pts[[fam]])))
        for (e in c(-1000, -300, 0, 300, 1000)) {   # powers of 2: exact scalings
          Vs <- pts[[fam]] * 2^e
          V <- Vs / 2^e                            # as rounded at that scale
          Pj <- matrix(project_cone(as.numeric(Vs), K, dual = dual), 3) / 2^e
          for (i in seq_len(ncol(V))) {
            v <- V[, i]; p <- Pj[, i]; nv <- sqrt(sum(v^2))
            # p in the cone, p - v in its dual, <p, v - p> = 0: relative to eps ||v||
            r <- c(power_gap(p, a, dual), power_gap(p - v, a, !dual),
                   abs(sum(p * (v - p))) / nv) / (nv * .Machine$double.eps)
            if (max(r) > worst$r) worst <- list(r = max(r), at = sprintf("%s, 2^%d", fam, e))
          }
        }
      }
      expect_lt(worst$r, 8, label = sprintf("a = %g, dual = %s, worst at %s: residual / eps",
                                             a, dual, worst$at))
    }
  }
})

test_that("the derivative pieces agree with central differences of the projection", {
  set.seed(2)
  # several alphas in one block, an orthant between them (the walk's offsets),
  # and a point whose negative lies on the half-plane z = 0, x > 0 > y, a
  # differentiable point (at a = 1/2 the projection is smooth there)
  K <- cones(p = c(0.05, 0.3, 0.5), l = 2, p = c(0.5, 0.8, 0.97))
  raw <- korvan:::cones_raw(K)
  checked <- 0
  while (checked < 12) {
    v <- rnorm(cone_dim(K))
    if (checked == 0) v[12:14] <- c(-1, 2, 0)
    # away from the kinks (the half-plane is not one)
    mg <- korvan:::cone_margins(v, raw)
    if (any(mg$margin[mg$len == 3] < 0.05 * mg$scale[mg$len == 3])) next
    d <- korvan:::cone_dproj(v, raw)
    H <- matrix(rnorm(length(v) * 3), length(v))
    h <- 1e-6
    fd <- sapply(seq_len(ncol(H)), function(j) {
      (project_cone(v + h * H[, j], K, dual = TRUE) -
         project_cone(v - h * H[, j], K, dual = TRUE)) / (2 * h)
    })
    expect_lt(max(abs(korvan:::D_apply(d, H) - fd)), 1e-8)
    # D is symmetric and 0 <= D <= I
    Dm <- as.matrix(d$delta)
    expect_equal(Dm, t(Dm), tolerance = 1e-14)
    ev <- eigen(Dm, symmetric = TRUE, only.values = TRUE)$values
    expect_true(all(ev > -1e-12 & ev < 1 + 1e-12))
    checked <- checked + 1
  }
})

# max t1 - t2 subject to (x1, y1, t1) in K_0.3, x1 + y1 <= 1, (x2, y2, t2) in
# K_0.8, x2 + y2 <= 2: x = a B, y = (1 - a) B, t = +-g B with g = a^a (1-a)^(1-a);
# the multipliers of x + y <= B and of (x, y, t) are g and (g, g, -+1). The
# power cones come first in korvan's order, after the orthant in the solvers'.
geometric_mean_program <- function() {
  closed <- function(a, B, sign) {
    g <- a^a * (1 - a)^(1 - a)
    list(x = c(a * B, (1 - a) * B, sign * g * B), y = c(g, g, -sign), yl = g)
  }
  c1 <- closed(0.3, 1, 1); c2 <- closed(0.8, 2, -1)
  x <- c(c1$x, c2$x)
  list(A = rbind(-diag(6), c(1, 1, 0, 0, 0, 0), c(0, 0, 0, 1, 1, 0)),
       b = c(numeric(6), 1, 2), c = c(0, 0, -1, 0, 0, 1), cones = cones(p = c(0.3, 0.8), l = 2),
       x = x, y = c(c1$y, c2$y, c1$yl, c2$yl), s = c(x, 0, 0))
}

test_that("Clarabel and SCS take the power cone as korvan writes it, and refine to rounding", {
  G <- geometric_mean_program()
  solvers <- intersect(c("clarabel", "scs"), available_solvers())
  skip_if(length(solvers) == 0L, "neither Clarabel nor SCS is installed")
  for (solver in solvers) {
    raw <- solve_cone_program(G$A, G$b, G$c, G$cones, solver = solver, refine = FALSE)
    expect_identical(raw$status, "optimal")
    # to the solver's accuracy (the objective is flat to second order in x)
    for (v in c("x", "y", "s")) expect_lt(max(abs(raw[[v]] - G[[v]])), 1e-4, label = paste(solver, v))
    sol <- solve_cone_program(G$A, G$b, G$c, G$cones, solver = solver)
    for (v in c("x", "y", "s")) expect_lt(max(abs(sol[[v]] - G[[v]])), 1e-14, label = paste(solver, v))
    expect_lt(solution_quality(sol)$max, 1e-14)
  }
})

test_that("ECOS declines the power cone by name and auto takes a solver that has it", {
  G <- geometric_mean_program()
  expect_error(solve_cone_program(G$A, G$b, G$c, G$cones, solver = "ecos"),
               "does not support power cones \\(\"p\"\\); use \"clarabel\" or \"scs\"")
  skip_if(!any(c("clarabel", "scs") %in% available_solvers()), "no solver takes power cones")
  sol <- solve_cone_program(G$A, G$b, G$c, G$cones)
  expect_true(sol$solver %in% c("clarabel", "scs"))
  expect_lt(max(abs(sol$x - G$x)), 1e-12)
})

test_that("derivatives agree with re-solves on every road, forward and reverse", {
  solver <- intersect(c("clarabel", "scs"), available_solvers())[1]
  skip_if(is.na(solver), "no solver takes power cones")
  P <- plant_power(c(0.3, 0.65, 0.5), seed = 7, kinds = c("both", "both", "y"))
  sol <- planted_solution(P)
  d <- random_direction(P, 8)
  fd <- fd_resolve(P, d, solver, t = 1e-6)   # error O(t^2): about 3e-9 here
  set.seed(9)
  g <- list(dx = rnorm(length(P$x)), dy = rnorm(length(P$y)), ds = rnorm(length(P$s)))
  for (method in c("sparse", "dense", "lsqr")) {
    f <- with_warnings(derivative(sol, d$dA, d$db, d$dc, method = method))
    expect_identical(attr(f, "warned"), character(), info = method)
    expect_identical(f$info$method, method)
    for (v in c("dx", "dy", "ds")) expect_lt(rel_err(f[[v]], fd[[v]]), 1e-7, label = paste(method, v))
    r <- with_warnings(adjoint_derivative(sol, g$dx, g$dy, g$ds, method = method,
                                          dA_form = "dense"))
    expect_identical(attr(r, "warned"), character(), info = method)
    lhs <- sum(g$dx * f$dx) + sum(g$dy * f$dy) + sum(g$ds * f$ds)
    rhs <- sum(r$dA * d$dA) + sum(r$db * d$db) + sum(r$dc * d$dc)
    expect_equal(lhs, rhs, tolerance = 1e-9, info = method)
  }
})

test_that("a power cone on a kink is warned about, with its rows", {
  # s on the boundary of K with y = 0, and y on the boundary of K* with s = 0:
  # v = y - s lies on the boundary of -K or of K*, where the projection onto K*
  # is not differentiable
  a <- 0.4
  cases <- list(
    s_on_boundary = list(s = c(1, 1, 1), y = c(0, 0, 0)),
    y_on_boundary = list(s = c(0, 0, 0), y = c(a, 1 - a, -1)))
  for (nm in names(cases)) {
    set.seed(11)
    s <- c(0, 1.5, cases[[nm]]$s); y <- c(0.8, 0, cases[[nm]]$y)
    A <- matrix(rnorm(5 * 2), 5, 2)
    x <- rnorm(2)
    sol <- cone_solution(A, as.numeric(A %*% x + s), -as.numeric(crossprod(A, y)),
                         cones(l = 2, p = a), x, y, s)
    msgs <- character()
    withCallingHandlers(derivative(sol, db = rnorm(5)), warning = function(w) {
      if (inherits(w, "korvan_not_differentiable")) msgs <<- c(msgs, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    expect_length(msgs, 1L)
    expect_match(msgs, "the power cone on row\\(s\\) 3, 4, 5 of A", info = nm)
  }
})

test_that("cones() takes one power cone per parameter in (0, 1) and names a bad one", {
  K <- cones(l = 1, p = c(0.3, 0.5))
  expect_identical(cone_dim(K), 7)
  expect_output(print(K), "power (alpha = 0.3, 0.5)", fixed = TRUE)
  lay <- korvan:::cone_layout(K)
  expect_identical(lay$start, c(1, 2, 5))
  expect_identical(lay$len, c(1, 3, 3))
  for (bad in list(0, 1, -0.5, 1.5, Inf, NaN, NA_real_)) {
    expect_error(cones(p = c(0.5, bad)),
                 paste0("a power cone needs a parameter strictly between 0 and 1, got ",
                        format(bad)), fixed = TRUE, class = "korvan_argument_error")
  }
  expect_error(cones(p = "0.5"), "needs numbers", class = "korvan_argument_error")
  # the registered kernels do not know the kind
  expect_error(dprojection_dense(c(1, 2, 3), cones(p = 0.5)), "Unknown cone name: 'p'")
})
