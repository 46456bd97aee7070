# Programs with a quadratic objective ½x'Px + c'x: the derivative with respect
# to P, A, b, c in both modes, on every road, against closed forms and
# re-solves.

qp_families <- list(
  orthant = cones(l = 6),
  second_order = cones(l = 2, q = c(3, 4)),
  exponential = cones(l = 1, ep = 2),
  psd = cones(l = 1, s = 3),
  mixed = cones(z = 1, l = 2, q = 3, s = 2, ep = 1, ed = 1)
)

random_symmetric <- function(n, seed) {
  set.seed(seed)
  S <- matrix(rnorm(n * n), n)
  (S + t(S)) / 2
}

test_that("forward and reverse mode agree through every entry of P, on every road", {
  for (fam in names(qp_families)) {
    P <- plant_qp(qp_families[[fam]], seed = 3)
    sol <- planted_qp_solution(P)
    n <- length(P$x)
    d <- random_direction(P, 4)
    dP <- random_symmetric(n, 5)
    set.seed(6)
    g <- list(dx = rnorm(n), dy = rnorm(length(P$y)), ds = rnorm(length(P$s)))
    fw <- derivative(sol, d$dA, d$db, d$dc, method = "sparse", dP = dP)
    bw <- adjoint_derivative(sol, g$dx, g$dy, g$ds, method = "sparse", dA_form = "dense")
    expect_s4_class(bw$dP, "dsCMatrix")
    lhs <- sum(g$dx * fw$dx) + sum(g$dy * fw$dy) + sum(g$ds * fw$ds)
    dPm <- as.matrix(bw$dP)
    rhs <- sum(dPm * dP) + sum(bw$dA * d$dA) + sum(bw$db * d$db) + sum(bw$dc * d$dc)
    expect_equal(lhs, rhs, tolerance = 1e-9, info = fam)
    # through the numbers of P's upper triangle: 2 dP[i, j] off the diagonal
    up <- upper.tri(dPm, diag = TRUE)
    theta_grad <- (2 - diag(n))[up] * dPm[up]
    lhs_P <- sum(g$dx * derivative(sol, dP = dP, method = "sparse")$dx) +
      sum(g$dy * derivative(sol, dP = dP, method = "sparse")$dy) +
      sum(g$ds * derivative(sol, dP = dP, method = "sparse")$ds)
    expect_equal(lhs_P, sum(theta_grad * dP[up]), tolerance = 1e-9, info = fam)
    # the other roads give the same derivative
    tol <- if (fam %in% c("exponential", "mixed")) 1e-5 else 1e-9
    for (method in c("dense", "lsqr")) {
      other <- derivative(sol, d$dA, d$db, d$dc, method = method, dP = dP)
      expect_lt(rel_err(other$dx, fw$dx), if (method == "lsqr") max(tol, 1e-7) else tol,
                label = paste(fam, method))
    }
  }
})

test_that("an interior solution has the closed form dx = -P^-1 (dc + dP x)", {
  set.seed(7)
  n <- 4; m <- 5
  B <- matrix(rnorm(n * n), n)
  Pm <- tcrossprod(B) + diag(n)
  A <- matrix(rnorm(m * n), m, n)
  x <- rnorm(n); s <- runif(m, 1, 2)
  sol <- cone_solution(A, as.numeric(A %*% x + s), -as.numeric(Pm %*% x), cones(l = m),
                       x = x, y = numeric(m), s = s, P = Pm)
  dc <- rnorm(n); dP <- random_symmetric(n, 8); dA <- matrix(rnorm(m * n), m); db <- rnorm(m)
  d <- derivative(sol, dA, db, dc, dP = dP)
  dx <- -solve(Pm, dc + dP %*% x)
  expect_equal(unname(d$dx), as.numeric(dx), tolerance = 1e-10)
  expect_equal(unname(d$dy), numeric(m), tolerance = 1e-10)
  expect_equal(unname(d$ds), as.numeric(db - dA %*% x - A %*% dx), tolerance = 1e-10)
})

test_that("P = 0 gives the linear program's derivatives", {
  P <- plant_program(planted_families$SOCP, 9)
  lin <- planted_solution(P)
  quad <- cone_solution(P$A, P$b, P$c, P$cones, P$x, P$y, P$s,
                        P = Matrix::Matrix(0, length(P$x), length(P$x)))
  d <- random_direction(P, 10)
  for (v in c("dx", "dy", "ds")) {
    expect_equal(derivative(quad, d$dA, d$db, d$dc)[[v]],
                 derivative(lin, d$dA, d$db, d$dc)[[v]], tolerance = 1e-12)
  }
  g <- adjoint_derivative(quad, dx = rep(1, length(P$x)))
  expect_equal(g$db, adjoint_derivative(lin, dx = rep(1, length(P$x)))$db, tolerance = 1e-12)
  # the gradient with respect to adding a quadratic term is sym(dc x') on P's pattern
  expect_equal(length(g$dP@x), 0L)
})

test_that("forward mode matches central differences of re-solves in P, A, b and c", {
  solver <- intersect(c("clarabel", "scs"), available_solvers())[1]
  skip_if(is.na(solver), "no solver that takes P")
  for (fam in c("orthant", "second_order", "psd")) {
    P <- plant_qp(qp_families[[fam]], seed = 11, rank = 3)   # P = B B' singular
    n <- length(P$x)
    d <- random_direction(P, 12)
    set.seed(13)
    Delta <- matrix(rnorm(n * ncol(P$B)), n)
    # P(t) = (B + t Delta)(B + t Delta)' stays positive semidefinite; its
    # tangent at t = 0 is B Delta' + Delta B'
    P_at <- function(t) tcrossprod(P$B + t * Delta)
    dP <- P$B %*% t(Delta) + Delta %*% t(P$B)
    sol <- solve_cone_program(P$A, P$b, P$c, P$cones, solver = solver, P = P$P)
    for (what in c("all", "P alone")) {
      s <- if (what == "all") 1 else 0
      fw <- derivative(sol, s * d$dA, s * d$db, s * d$dc, dP = dP)
      at <- function(t) solve_cone_program(P$A + t * s * d$dA, P$b + t * s * d$db,
                                           P$c + t * s * d$dc, P$cones, solver = solver,
                                           P = P_at(t))
      h <- 1e-4
      # Richardson extrapolation removes the t^2 term of the curve P(t)
      fd <- function(v) {
        c1 <- (at(h)[[v]] - at(-h)[[v]]) / (2 * h)
        c2 <- (at(h / 2)[[v]] - at(-h / 2)[[v]]) / h
        (4 * c2 - c1) / 3
      }
      for (v in c("x", "y")) {
        expect_lt(rel_err(fw[[paste0("d", v)]], fd(v)), 1e-5,
                  label = paste(fam, what, v))
      }
    }
  }
})
