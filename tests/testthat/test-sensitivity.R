# The sensitivity report: rates against the solution, and every from/to of
# LPs and QPs against the breakpoints found by re-solving on both sides of
# them (an infinite end by a re-solve far out); an ROI model's report against
# an LP solver's ranging.

# A planted program: rows `active` bind at x (with duals y > 0 there), the
# others have slack; c = -(P x + A'y). Nondegenerate by construction.
planted_qp <- function(m, n, n_active, quadratic, seed) {
  set.seed(seed)
  A <- matrix(round(rnorm(m * n), 2), m, n)
  x <- rnorm(n)
  s <- runif(m, 0.5, 2); y <- numeric(m)
  act <- sample(m, n_active)
  s[act] <- 0; y[act] <- runif(n_active, 0.5, 2)
  P <- if (quadratic) { M <- matrix(rnorm(n * n), n); crossprod(M) + 0.5 * diag(n) }
  Px <- if (quadratic) as.numeric(P %*% x) else 0
  list(A = A, b = as.numeric(A %*% x + s), c = -as.numeric(Px + crossprod(A, y)), P = P,
       cones = cones(l = m))
}

# (a solver that stalls at the tight tolerance gets korvan's default, then
# the other solvers are tried: Clarabel stops at its iteration limit on one
# re-solve far out, which SCS solves)
solve_planted <- function(pr, solver) {
  for (s in unique(c(solver, intersect(c("clarabel", "scs"), available_solvers())))) {
    for (tol in c(1e-11, 1e-9)) {
      r <- suppressWarnings(solve_cone_program(pr$A, pr$b, pr$c, pr$cones, P = pr$P,
                                               solver = s, tol = tol))
      if (r$status == "optimal") return(r)
    }
  }
  r
}

test_that("the ranges of LPs and QPs are the breakpoints re-solves find, on both sides", {
  solver <- intersect(c("clarabel", "scs"), available_solvers())[1]
  skip_if(is.na(solver))
  cases <- list(lp = list(8, 3, 3, FALSE, 1), lp_wide = list(10, 4, 4, FALSE, 2),
                qp = list(8, 4, 2, TRUE, 3), qp_free = list(6, 3, 1, TRUE, 4))
  for (nm in names(cases)) {
    pr <- do.call(planted_qp, cases[[nm]])
    sol <- solve_planted(pr, solver)
    rep <- sensitivity(sol)
    m <- nrow(pr$A); n <- ncol(pr$A)
    expect_equal(nrow(rep), m + n, info = nm)
    expect_true(all(rep$exact), info = nm)
    # rates: the shadow prices -y (korvan minimises) and the values of x
    expect_equal(rep$rate, c(-unname(sol$y), unname(sol$x)), tolerance = 1e-12, info = nm)
    ends <- 0
    for (i in seq_len(nrow(rep))) {
      row <- rep$parameter[i] == "rhs"
      j <- if (row) i else i - m
      dir <- numeric(if (row) m else n); dir[j] <- 1
      d <- if (row) derivative(sol, db = dir) else derivative(sol, dc = dir)
      at <- function(t) {
        p <- pr
        if (row) p$b[j] <- t else p$c[j] <- t
        r <- suppressWarnings(solve_planted(p, solver))
        if (r$status != "optimal") return(Inf)
        # the distance of the re-solve from the linear prediction
        dt <- t - rep$value[i]
        max(abs(c(r$x - sol$x - dt * d$dx, r$y - sol$y - dt * d$dy)))
      }
      for (side in c("from", "to")) {
        end <- rep[[side]][i]
        sg <- if (side == "to") 1 else -1
        expect_true(sg * (end - rep$value[i]) > 0, info = paste(nm, i, side))
        if (is.finite(end)) {
          delta <- 1e-3 * (1 + abs(end - rep$value[i]))
          inside <- at(end - sg * delta); outside <- at(end + sg * delta)
          expect_lt(inside, 1e-7, label = paste(nm, rep$parameter[i], j, side, "inside"))
          expect_gt(outside, 1e-6, label = paste(nm, rep$parameter[i], j, side, "outside"))
          ends <- ends + 1
        } else {
          far <- rep$value[i] + sg * 100 * (1 + abs(rep$value[i]))
          expect_lt(at(far), 1e-6 * (1 + 100 * abs(rep$rate[i])),
                    label = paste(nm, rep$parameter[i], j, side, "infinite end"))
        }
      }
    }
    expect_gt(ends, m, label = paste(nm, "finite ends checked"))
  }
})

test_that("an ROI model's report gives its shadow prices and ranges, bounds included", {
  skip_if_not_installed("ROI")
  solver <- intersect(c("clarabel", "scs", "ecos"), available_solvers())[1]
  skip_if(is.na(solver))
  op <- ROI::OP(c(3, 2), ROI::L_constraint(rbind(c(1, 1), c(1, 3)), c("<=", "<="), c(4, 6)),
                maximum = TRUE)
  rep <- sensitivity(solve_cone_program(op, solver = solver))
  expect_s3_class(rep, "korvan_sensitivity")
  expect_equal(rep$parameter, c("rhs", "rhs", "objective", "objective", "lower", "lower"))
  expect_equal(rep$name, c("1", "2", "1", "2", "1", "2"))
  # x = (4, 0): the first constraint binds with price 3; raising x2's lower
  # bound costs 1 per unit; the ranges, worked by hand (and lpSolve's, below)
  expect_equal(rep$rate, c(3, 0, 4, 0, 0, -1), tolerance = 1e-9)
  expect_equal(rep$from, c(0, 4, 2, -Inf, -Inf, -Inf), tolerance = 1e-9)
  expect_equal(rep$to, c(6, Inf, Inf, 3, 4, 1), tolerance = 1e-9)
  expect_true(all(rep$exact))
  if (requireNamespace("lpSolve", quietly = TRUE)) {
    lp <- lpSolve::lp("max", c(3, 2), rbind(c(1, 1), c(1, 3)), c("<=", "<="), c(4, 6),
                      compute.sens = 1)
    big <- function(v) ifelse(abs(v) >= 1e30, sign(v) * Inf, v)
    expect_equal(rep$rate[1:2], lp$duals[1:2], tolerance = 1e-9)
    expect_equal(rep$from[3:4], big(lp$sens.coef.from), tolerance = 1e-9)
    expect_equal(rep$to[3:4], big(lp$sens.coef.to), tolerance = 1e-9)
    expect_equal(rep$from[1], lp$duals.from[1], tolerance = 1e-9)
    expect_equal(rep$to[1], lp$duals.to[1], tolerance = 1e-9)
  }
  out <- capture.output(print(rep))
  expect_match(out[1], "6 parameters \\(2 rhs, 2 objective, 2 lower\\); ranges exact")
})

test_that("ranges of curved cones and of points warned about are not called exact", {
  solver <- intersect(c("clarabel", "scs", "ecos"), available_solvers())[1]
  skip_if(is.na(solver))
  # min x1 + 2 x2 s.t. ||x|| <= 1: a first-order estimate
  sol <- solve_cone_program(rbind(c(0, 0), -diag(2)), c(1, 0, 0), c(1, 2), cones(q = 3),
                            solver = solver)
  rep <- sensitivity(sol)
  expect_false(any(rep$exact))
  expect_equal(rep$rate[1], -sqrt(5), tolerance = 1e-8)   # d(optimum)/d(radius)
  # a degenerate vertex (three constraints through x = (1, 1) in the plane):
  # the derivative does not exist, and no range is exact
  A <- rbind(c(1, 0), c(0, 1), c(1, 1))
  deg <- cone_solution(A, b = c(1, 1, 2), c = c(-1, -1), cones = cones(l = 3), x = c(1, 1),
                       y = c(1, 1, 0), s = c(0, 0, 0))
  rep <- suppressWarnings(sensitivity(deg))
  expect_false(any(rep$exact))
  expect_warning(sensitivity(cone_solution(A, b = c(1, 1, 2), c = c(-1, -1), cones = cones(l = 3),
                                           x = c(1, 1), y = c(1, 1, 0), s = c(0, 0, 0))),
                 class = "korvan_not_differentiable")
  expect_error(sensitivity(deg, block = 0), class = "korvan_argument_error")
})

test_that("a Jacobian of selected entries is that block of the full one, by either mode", {
  solver <- intersect(c("clarabel", "scs"), available_solvers())[1]
  skip_if(is.na(solver))
  pr <- planted_qp(9, 4, 3, TRUE, 5)
  rownames(pr$A) <- paste0("r", 1:9); colnames(pr$A) <- paste0("w", 1:4)
  sol <- solve_planted(pr, solver)
  for (of in c("x", "y")) for (wrt in c("b", "c")) {
    full <- jacobian(sol, of = of, wrt = wrt)
    # fewer outputs than inputs (reverse mode) and the other way round (forward)
    oe <- if (of == "x") c(4, 2) else c("r7", "r1", "r3")
    we <- if (wrt == "b") c(1, 5, 9, 2, 6) else "w3"
    sub <- jacobian(sol, of = of, wrt = wrt, of_entries = oe, wrt_entries = we)
    expect_equal(sub, full[oe, we, drop = FALSE], tolerance = 1e-12, info = paste(of, wrt))
  }
  # an unknown argument is refused by its name; so are bad selections
  expect_error(jacobian(sol, foo = 1), class = "korvan_argument_error", regexp = "`foo`")
  expect_error(jacobian(sol, of_entries = 5), class = "korvan_argument_error",
               regexp = "of_entries")
  expect_error(jacobian(sol, wrt_entries = "nope"), class = "korvan_argument_error",
               regexp = "nope")
})

test_that("a Jacobian at a point whose error cannot be estimated warns as derivative() does", {
  # an LP point off its optimum (dual residual 1/3) with one active row for
  # two unknowns: J is singular, so the solution's error has no estimate
  point <- function() suppressWarnings(cone_solution(
    rbind(c(1, 0), c(0, 1), c(1, 1)), b = c(1, 1, 1), c = c(-1, -2), cones = cones(l = 3),
    x = c(0.5, 0.5), y = c(0, 0, 1), s = c(0.5, 0.5, 0)))
  classes <- function(expr) {
    got <- character()
    withCallingHandlers(expr, warning = function(w) {
      got <<- c(got, class(w)[1])
      invokeRestart("muffleWarning")
    })
    got
  }
  want <- classes(derivative(point(), dc = c(1, 0), method = "sparse"))
  expect_true("korvan_inaccurate_solution" %in% want)
  for (mode in list(c("x", "c"), c("x", "b"))) {   # a forward block, a reverse one
    expect_identical(classes(jacobian(point(), mode[1], mode[2], method = "sparse")), want,
                     info = paste(mode, collapse = " of "))
  }
})

test_that("the report's shortcuts give the ranges derivative() gives, direction by direction", {
  skip_if_not_installed("ROI")
  solver <- intersect(c("clarabel", "scs"), available_solvers())[1]
  skip_if(is.na(solver))
  # an LP with box bounds, where most variables sit at a bound: slack rows,
  # objective coefficients of variables held at a bound and the bounds
  # themselves (combinations of other rows) all take the shortcuts
  set.seed(7)
  n <- 12; nc <- 5
  L <- matrix(round(runif(nc * n, -1, 2), 2), nc)
  op <- ROI::OP(-runif(n), ROI::L_constraint(L, rep("<=", nc), runif(nc, 2, 4)),
                bounds = ROI::V_bound(li = 1:3, lb = rep(-1, 3), ui = 1:n, ub = runif(n, 0.5, 2),
                                      nobj = n))
  sol <- solve_cone_program(op, solver = solver, tol = 1e-11)
  rep <- sensitivity(sol)
  mp <- sol$map
  f <- mp$rows$factor
  rows <- c(mp$constraint_row, mp$lower_row[!is.na(mp$lower_row)],
            mp$upper_row[!is.na(mp$upper_row)])
  expect_equal(nrow(rep), nc + n + length(rows) - nc)
  is_row <- rep$parameter != "objective"
  for (i in seq_len(nrow(rep))) {
    if (is_row[i]) {
      k <- rows[sum(is_row[seq_len(i)])]
      db <- numeric(nrow(mp$rows)); db[k] <- f[k]
      d <- derivative(sol, db = db)
    } else {
      dc <- numeric(n); dc[i - nc] <- 1
      d <- derivative(sol, dc = dc)
    }
    expect_equal(c(rep$from[i], rep$to[i]) - rep$value[i], unname(d$range), tolerance = 1e-8,
                 info = paste(rep$parameter[i], rep$name[i]))
  }
  expect_true(all(rep$exact))
})
