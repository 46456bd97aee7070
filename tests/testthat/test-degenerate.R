# Real programs and the degeneracies they bring: healthy rows next to large
# slacks are not kinks, ill-conditioned systems are not singular, singular
# ones are decided once and answered at the cost of solves, and forward and
# reverse agree on every road.

# A QP of the Maros-Meszaros set (fixtures/qp/: minimise ½x'Px + q'x subject
# to l <= A x <= u) in korvan's form.
read_qp <- function(name) {
  dir <- test_path("fixtures", "qp", name)
  A <- methods::as(Matrix::readMM(file.path(dir, "A.mtx")), "CsparseMatrix")
  P <- methods::as(Matrix::readMM(file.path(dir, "P.mtx")), "CsparseMatrix")
  rd <- function(f) scan(file.path(dir, f), quiet = TRUE)
  q <- rd("q.txt"); l <- rd("l.txt"); u <- rd("u.txt")
  eq <- is.finite(l) & is.finite(u) & l == u
  up <- !eq & is.finite(u); lo <- !eq & is.finite(l)
  list(A = rbind(A[eq, , drop = FALSE], A[up, , drop = FALSE], -A[lo, , drop = FALSE]),
       b = c(u[eq], u[up], -l[lo]), c = q, P = P,
       cones = cones(z = sum(eq), l = sum(up) + sum(lo)))
}

test_that("real QPs with large slacks beside healthy rows are silent and right", {
  skip_if_not_installed("clarabel")
  for (name in c("DUALC1", "PRIMALC1")) {
    pr <- read_qp(name)
    solve <- function(b) solve_cone_program(pr$A, b, pr$c, pr$cones, P = pr$P,
                                            solver = "clarabel", tol = 1e-10)
    sol <- solve(pr$b)
    set.seed(1)
    db <- rnorm(length(pr$b))
    d <- expect_silent(derivative(sol, db = db))
    h <- 1e-6
    fd <- (solve(pr$b + h * db)$x - solve(pr$b - h * db)$x) / (2 * h)
    expect_lt(max(abs(d$dx - fd)) / max(abs(fd)), 1e-8, label = name)
  }
  # without data: x <= 1 binds; the other rows have slacks 2 and about 1e8
  sol <- solve_cone_program(rbind(1, -1, 1), b = c(1, 1, 1e8), c = -2, cones = cones(l = 3),
                            P = matrix(1), solver = "clarabel")
  expect_equal(expect_silent(derivative(sol, db = c(1, 0, 0)))$dx, 1, tolerance = 1e-12,
               ignore_attr = TRUE)
})

test_that("an ill-conditioned nonsingular system gets its exact answer on every road", {
  skip_if_not_installed("clarabel")
  # x close to a point below a concave-down line, every second difference
  # active: the KKT system of 10^4 rows is nonsingular but has a reciprocal
  # condition near 50 eps
  n <- 10002
  A <- -Matrix::bandSparse(n - 2, n, k = 0:2,
                           diagonals = list(rep(1, n - 2), rep(-2, n - 2), rep(1, n - 2)))
  x0 <- -((1:n) / n)^2 * 1e3
  sol <- solve_cone_program(A, rep(0, n - 2), c = -x0, cones = cones(l = n - 2),
                            P = Matrix::Diagonal(n), solver = "clarabel")
  set.seed(1)
  db <- rnorm(n - 2)
  d <- expect_silent(derivative(sol, db = db))
  K <- rbind(cbind(Matrix::Diagonal(n), Matrix::t(A)), cbind(A, Matrix::Matrix(0, n - 2, n - 2)))
  dx <- as.vector(Matrix::solve(K, c(numeric(n), db)))[seq_len(n)]
  expect_lt(max(abs(d$dx - dx)) / max(abs(dx)), 1e-8)
  # two equality rows that differ by 2^-23: a large derivative that exists;
  # neither road calls it singular, and each is right or says how far off it
  # may be
  A3 <- rbind(c(1, 1, 1), c(1, 1 + 2^-23, 1))
  x <- rep(1 / 3, 3); y <- c(0.5, -0.5)
  sol <- cone_solution(A3, as.numeric(A3 %*% x), -x - as.numeric(crossprod(A3, y)),
                       cones(z = 2), x = x, y = y, s = c(0, 0), P = diag(3))
  K3 <- rbind(cbind(diag(3), t(A3)), cbind(A3, matrix(0, 2, 2)))
  exact <- solve(K3, c(0, 0, 0, 1, 0))[1:3]
  for (method in c("sparse", "dense")) {
    d <- with_warnings(derivative(sol, db = c(1, 0), method = method))
    expect_false("korvan_nonunique_solution" %in% d$info$warnings, info = method)
    err <- max(abs(d$dx - exact)) / max(abs(exact))
    expect_true(err < 1e-6 || ("korvan_inaccurate_derivative" %in% d$info$warnings &&
                                 err < 10 * max(d$info$residual)), info = method)
  }
})

test_that("a singular system is decided once and answered at the cost of solves", {
  # x >= 1 written twice: the dual is not unique, J has a zero pivot
  sol <- cone_solution(matrix(-1, 2, 1), c(-1, -1), 1, cones(l = 2), x = 1, y = c(0.5, 0.5),
                       s = c(0, 0))
  counts <- korvan:::work_counts
  before <- c(counts$factorisations, counts$lsqr)
  d1 <- with_warnings(derivative(sol, db = c(1, 0)))
  expect_true("korvan_nonunique_solution" %in% attr(d1, "warned"))
  first <- c(counts$factorisations, counts$lsqr) - before
  expect_identical(first, c(2, 0))   # J, and its augmented system once
  before <- c(counts$factorisations, counts$lsqr)
  d2 <- with_warnings(derivative(sol, db = c(0, 1)))
  g <- with_warnings(adjoint_derivative(sol, dx = 1))
  expect_identical(c(counts$factorisations, counts$lsqr) - before, c(0, 0))
  # not signalled again, but recorded
  expect_false("korvan_nonunique_solution" %in% attr(d2, "warned"))
  expect_true("korvan_nonunique_solution" %in% d2$info$warnings)
  # forward and reverse results are adjoints of each other
  expect_equal(sum(g$db * c(0, 1)), d2$dx * 1, tolerance = 1e-10)
})

test_that("forward and reverse agree by the dot-product identity on every road", {
  P <- plant_program(cones(z = 1, l = 3, q = 3, s = 2), 31)
  sol <- planted_solution(P)
  set.seed(2)
  db <- rnorm(length(P$b)); dc <- rnorm(length(P$c))
  wx <- rnorm(length(P$x)); wy <- rnorm(length(P$y))
  for (method in c("sparse", "dense", "lsqr")) {
    d <- derivative(sol, db = db, dc = dc, method = method)
    g <- adjoint_derivative(sol, dx = wx, dy = wy, method = method)
    lhs <- sum(wx * d$dx) + sum(wy * d$dy)
    rhs <- sum(g$db * db) + sum(g$dc * dc)
    expect_lt(abs(lhs - rhs) / max(abs(lhs), 1), 1e-8, label = method)
  }
})

test_that("a solve's status tells the truth about the point it returns", {
  skip_if_not_installed("clarabel")
  P <- plant_program(planted_families$SOCP, 32)
  # below what any refined point reaches: the status says so, with the figure
  old <- options(korvan.derivative_tolerance = 1e-300)
  on.exit(options(old))
  expect_warning(sol <- solve_cone_program(P$A, P$b, P$c, P$cones, solver = "clarabel"),
                 "optimal_inaccurate", class = "korvan_inaccurate_solution")
  expect_identical(sol$status, "optimal_inaccurate")
  expect_identical(sol$info$status, "Solved")
  options(old)
  expect_silent(sol <- solve_cone_program(P$A, P$b, P$c, P$cones, solver = "clarabel"))
  expect_identical(sol$status, "optimal")
})

test_that("the range a derivative holds over is exact for an LP in b and c, an estimate otherwise", {
  skip_if_not_installed("clarabel")
  # maximise x1 + x2 subject to x1 + 2 x2 <= 4, 3 x1 + x2 <= 6, x >= 0
  A <- rbind(c(1, 2), c(3, 1), -diag(2)); b <- c(4, 6, 0, 0); cc <- c(-1, -1)
  resolve <- function(db = 0, dc = 0) {
    solve_cone_program(A, b + db, cc + dc, cones(l = 4), solver = "clarabel", tol = 1e-10)$x
  }
  sol <- solve_cone_program(A, b, cc, cones(l = 4), solver = "clarabel", tol = 1e-10)
  dirs <- list(db = list(db = c(1, 0, 0, 0)), dc = list(dc = c(0.3, -1)))
  for (nm in names(dirs)) {
    d <- do.call(derivative, c(list(sol), dirs[[nm]]))
    expect_true(d$info$range_exact, info = nm)
    expect_true(d$range[1] < 0 && d$range[2] > 0, info = nm)
    step <- function(t) {
      x <- if (nm == "db") resolve(db = t * dirs$db$db) else resolve(dc = t * dirs$dc$dc)
      max(abs(x - sol$x - t * d$dx))
    }
    for (end in d$range[is.finite(d$range)]) {
      expect_lt(step(0.99 * end), 1e-8)       # on the line just inside
      expect_gt(step(1.01 * end), 1e-4)       # off it just outside
    }
  }
  # a direction in A, or a curved cone: a first-order estimate
  d <- derivative(sol, dA = rbind(c(1, 0), 0, 0, 0))
  expect_false(d$info$range_exact)
  P <- plant_program(planted_families$SOCP, 33)
  d <- derivative(planted_solution(P), db = P$b)
  expect_false(d$info$range_exact)
  expect_true(all(d$range[1] <= 0, d$range[2] >= 0))
  expect_output(print(d), "first-order estimate")
})

# A QP whose first rows are active and repeated (the dual is not unique, J has
# a zero pivot at every point): minimise ½||x - x0||² subject to G x <= h,
# with the active rows of G written twice, and an inactive row.
repeated_rows_qp <- function(n = 12, active = 4) {
  set.seed(7)
  G <- matrix(rnorm(active * n), active, n)
  x <- rnorm(n)
  lam <- runif(active, 0.5, 2)
  x0 <- x + as.numeric(crossprod(G, lam))   # x - x0 + G'lam = 0 at the optimum
  A <- rbind(G, G, rep(1, n) / n)
  b <- c(as.numeric(G %*% x), as.numeric(G %*% x), mean(x) + 1)
  list(A = A, b = b, c = -x0, P = diag(n), cones = cones(l = nrow(A)), x = x,
       y = c(lam / 2, lam / 2, 0), s = b - as.numeric(A %*% x))
}

# An LP with its one binding row written twice: minimise -x1 - x2 subject to
# x1 + x2 <= 2 (twice), x1 - x2 <= 0, x >= 0, at the vertex x = (1, 1) where
# x1 - x2 <= 0 is weakly active too.
twice_active_lp <- function() {
  cone_solution(rbind(c(1, 1), c(1, 1), c(1, -1), -diag(2)), c(2, 2, 0, 0, 0), c(-1, -1),
                cones(l = 5), x = c(1, 1), y = c(0.5, 0.5, 0, 0, 0), s = c(0, 0, 0, 1, 1))
}

# A planted degenerate LP with dependent active rows: minimise c'x subject to
# G x <= h, where n independent rows are active at the vertex x (their duals
# positive), two more active rows depend on them (a sum and a multiple, dual
# 0: weakly active), and the others are inactive with slack 1.
dependent_rows_lp <- function(n = 8, inactive = 6) {
  set.seed(12)
  G <- matrix(rnorm(n * n), n)
  G <- rbind(G, G[1, ] + G[2, ], 2 * G[3, ], matrix(rnorm(inactive * n), inactive))
  x <- rnorm(n)
  y <- c(runif(n, 0.5, 2), 0, 0, numeric(inactive))
  h <- as.numeric(G %*% x) + c(numeric(n + 2), rep(1, inactive))
  list(A = G, b = h, c = -as.numeric(crossprod(G, y)), cones = cones(l = nrow(G)), x = x)
}

test_that("a degenerate LP or QP is polished to rounding level past its singular Newton system", {
  skip_if_not_installed("clarabel")
  qb <- read_qp("QBORE3D")
  rr <- repeated_rows_qp()
  lp <- dependent_rows_lp()
  cases <- list(repeated_rows = rr, dependent_rows_lp = lp,
                QBORE3D = list(A = qb$A, b = qb$b, c = qb$c, cones = qb$cones, P = qb$P))
  for (nm in names(cases)) {
    pr <- cases[[nm]]
    solve <- function(refine) suppressWarnings(
      solve_cone_program(pr$A, pr$b, pr$c, pr$cones, P = pr$P, solver = "clarabel",
                         refine = refine))
    raw <- solve(FALSE)
    sol <- solve(TRUE)
    ref <- sol$info$refine
    expect_gt(raw$quality$max, 1e-12, label = nm)       # the solver stops short of rounding
    expect_match(ref$reason, "singular", label = nm)    # Newton cannot go on ...
    expect_match(ref$reason, "the active-set polish lowered it", label = nm)   # ... the polish can
    expect_lt(ref$after, 1e-10, label = nm)
    expect_lt(solution_quality(sol)$max, 1e-10, label = nm)
    expect_identical(sol$status, "optimal", label = nm)
    if (!is.null(pr$x)) expect_lt(max(abs(sol$x - pr$x)), 1e-10, label = nm)   # the planted primal
    # the singular-J verdict for the derivative stays
    d <- with_warnings(derivative(sol, dc = rep(1, length(sol$x))))
    expect_true("korvan_nonunique_solution" %in% attr(d, "warned"), info = nm)
  }
  # QBORE3D: before this polish, three regularised steps did not lower its
  # residual (1.1e-5); the regularised steps alone still polish the repeated rows
  pr <- rr
  raw <- solve_cone_program(pr$A, pr$b, pr$c, pr$cones, P = pr$P, solver = "clarabel",
                            refine = FALSE)
  prog <- korvan:::check_program(pr$A, pr$b, pr$c, pr$cones, pr$P)
  craw <- korvan:::cones_raw(prog$cones)
  q0 <- max(unlist(korvan:::kkt_residuals(prog$A, prog$b, prog$c, prog$P, raw$x, raw$y, raw$s)))
  best <- list(x = raw$x, y = raw$y, s = raw$s, q = q0, k = 0L, v = raw$y - raw$s)
  pol <- korvan:::polish_regularised(prog, craw, best, steps = 12L, budget = Inf)
  expect_match(pol$reason, "regularised steps reached rounding level")
  expect_lt(pol$best$q, 1e-13)
  # the polish counts against refinement's work budget, and says when it is spent
  ref1 <- korvan:::refine_solution(prog, raw$x, raw$y, raw$s, budget = 1)
  expect_match(ref1$info$reason, "no active-set polish: its work budget \\(1 factorisation ")
  expect_identical(ref1$info$factorisations, 1L)
  expect_identical(ref1$info$after, raw$quality$max)
  # a budget for the Newton step and one solve of the polish
  ref2 <- korvan:::refine_solution(prog, raw$x, raw$y, raw$s, budget = 2)
  expect_identical(ref2$info$factorisations, 2L)
  expect_lt(ref2$info$after, 1e-10)
  # the same call, the same point, bit for bit
  ref3 <- korvan:::refine_solution(prog, raw$x, raw$y, raw$s)
  expect_identical(ref3[c("x", "y", "s", "info")],
                   korvan:::refine_solution(prog, raw$x, raw$y, raw$s)[c("x", "y", "s", "info")])
})

test_that("the active-set solve refuses bad arguments and solves the equality-constrained QP", {
  # minimise (x1^2 + x2^2) / 2 - x1 subject to x1 + x2 = 1 written twice:
  # x = (1/2, -1/2)... with y1 + y2 = 1/2 (the split between the two rows is
  # not unique): against a dense check of the KKT equations
  A <- methods::as(Matrix::Matrix(rbind(c(1, 1), c(1, 1)), sparse = TRUE), "generalMatrix")
  P <- methods::as(Matrix::Matrix(diag(2), sparse = TRUE), "generalMatrix")
  q <- c(-1, 0); b <- c(1, 1)
  out <- korvan:::cpp_active_set_solve(P, A, q, b, c(0, 0), c(0, 0), 1e-5, 30L, 1e9)
  expect_identical(out$status, "ok")
  K <- rbind(cbind(diag(2), t(as.matrix(A))), cbind(as.matrix(A), matrix(0, 2, 2)))
  z <- c(out$x, out$y)
  expect_lt(max(abs(K %*% z - c(-q, b))), 1e-14)
  expect_equal(out$x, c(1, 0), tolerance = 1e-13)
  expect_equal(sum(out$y), 0, tolerance = 1e-13)
  expect_lt(out$residual, 1e-14)
  E <- korvan:::empty_dgc()
  bad <- list(
    list(P, A, c(1, 2, 3), b, c(0, 0), c(0, 0), 1e-5, 30L, 1e9, "q"),
    list(P, A, q, 1, c(0, 0), c(0, 0), 1e-5, 30L, 1e9, "b"),
    list(P, A, q, b, 0, c(0, 0), 1e-5, 30L, 1e9, "x0"),
    list(P, A, q, b, c(0, 0), 0, 1e-5, 30L, 1e9, "y0"),
    list(P[1, 1, drop = FALSE], A, q, b, c(0, 0), c(0, 0), 1e-5, 30L, 1e9, "P"),
    list(P, A, q, b, c(0, 0), c(0, 0), 0, 30L, 1e9, "`delta` must be a positive number"),
    list(P, A, q, b, c(0, 0), c(0, 0), Inf, 30L, 1e9, "`delta` must be a positive number"),
    list(P, A, q, b, c(0, 0), c(0, 0), 1e-5, -1L, 1e9, "`steps` must be a nonnegative"),
    list(P, A, q, b, c(0, 0), c(0, 0), 1e-5, 30L, NaN, "`max_entries` must be a positive"))
  for (a in bad) {
    expect_error(do.call(korvan:::cpp_active_set_solve, a[1:9]), a[[10]])
  }
  # no P (an LP's system) and a budget too small
  expect_identical(korvan:::cpp_active_set_solve(E, A, q, b, c(0, 0), c(0, 0), 1e-5, 30L,
                                                 2)$status, "too_large")
})

test_that("a singular program's derivative costs J's factorisation and one of K, later ones solves", {
  pr <- repeated_rows_qp()
  sol <- cone_solution(pr$A, pr$b, pr$c, pr$cones, P = pr$P, x = pr$x, y = pr$y, s = pr$s)
  counts <- korvan:::work_counts
  size <- length(pr$x) + length(pr$b)
  before <- c(counts$factorisations, counts$factor_rows, counts$lsqr)
  set.seed(3)
  db <- rnorm(length(pr$b))
  d1 <- with_warnings(derivative(sol, db = db, method = "sparse"))
  expect_true("korvan_nonunique_solution" %in% attr(d1, "warned"))
  # the verdict's factorisation of J (which meets the zero pivot) and one of
  # the augmented system K, of twice its size
  expect_identical(c(counts$factorisations, counts$factor_rows, counts$lsqr) - before,
                   c(2, 3 * size, 0))
  before <- c(counts$factorisations, counts$factor_rows, counts$lsqr)
  d2 <- with_warnings(derivative(sol, dc = rnorm(length(pr$x)), method = "sparse"))
  gx <- rnorm(length(pr$x))
  g <- with_warnings(adjoint_derivative(sol, dx = gx, method = "sparse"))
  expect_identical(c(counts$factorisations, counts$factor_rows, counts$lsqr) - before,
                   c(0, 0, 0))
  # the first call and a later one with the same direction give the same
  # numbers
  d3 <- suppressWarnings(derivative(sol, db = db, method = "sparse"))
  expect_identical(d3[c("dx", "dy", "ds")], d1[c("dx", "dy", "ds")])
  # the same for a fresh solution whose first call is a reverse one
  sol2 <- cone_solution(pr$A, pr$b, pr$c, pr$cones, P = pr$P, x = pr$x, y = pr$y, s = pr$s)
  g2 <- suppressWarnings(adjoint_derivative(sol2, dx = gx, method = "sparse"))
  g3 <- suppressWarnings(adjoint_derivative(sol2, dx = gx, method = "sparse"))
  expect_identical(g2[c("dA", "db", "dc")], g3[c("dA", "db", "dc")])
})

test_that("the singular fallback's forward and reverse results obey the dot-product identity", {
  skip_if_not_installed("clarabel")
  cases <- list(
    repeated_rows = {
      pr <- repeated_rows_qp()
      solve_cone_program(pr$A, pr$b, pr$c, pr$cones, P = pr$P, solver = "clarabel")
    },
    # x >= 1 written twice, a linear objective
    twice = cone_solution(matrix(-1, 2, 1), c(-1, -1), 1, cones(l = 2), x = 1,
                          y = c(0.5, 0.5), s = c(0, 0)),
    twice_active_lp = twice_active_lp(),
    QBORE3D = {
      qp <- read_qp("QBORE3D")
      suppressWarnings(solve_cone_program(qp$A, qp$b, qp$c, qp$cones, P = qp$P,
                                          solver = "clarabel"))
    })
  for (nm in names(cases)) {
    sol <- cases[[nm]]
    n <- length(sol$x); m <- length(sol$y)
    set.seed(11)
    db <- rnorm(m); dc <- rnorm(n); gx <- rnorm(n); gy <- rnorm(m); gs <- rnorm(m)
    d <- with_warnings(derivative(sol, db = db, dc = dc, method = "sparse"))
    g <- with_warnings(adjoint_derivative(sol, dx = gx, dy = gy, ds = gs, method = "sparse"))
    expect_true("korvan_nonunique_solution" %in% d$info$warnings, info = nm)
    lhs <- sum(gx * d$dx) + sum(gy * d$dy) + sum(gs * d$ds)
    rhs <- sum(g$db * db) + sum(g$dc * dc)
    scale <- sqrt(sum(gx^2) + sum(gy^2) + sum(gs^2)) *
      sqrt(sum(d$dx^2) + sum(d$dy^2) + sum(d$ds^2))
    expect_lt(abs(lhs - rhs) / scale, 1e-10, label = nm)
    # the least-squares element: bounded, not amplified by the regularisation
    # (up to 1 / (2 mu) along J's near-null directions)
    expect_lt(max(abs(c(d$dx, d$dy, d$ds))), 1e3 * max(1, abs(sol$b), abs(sol$c)), label = nm)
  }
  # the warning says to what accuracy the identity holds
  sol <- cases$twice
  sol2 <- cone_solution(sol$A, sol$b, sol$c, sol$cones, x = sol$x, y = sol$y, s = sol$s)
  expect_warning(derivative(sol2, db = c(1, 0)), "adjoints of each other \\(to 1e-10 relative\\)",
                 class = "korvan_nonunique_solution")
})

test_that("a derivative warned as not existing holds over no range called exact", {
  cases <- list(
    # not unique: x >= 1 written twice
    nonunique = list(sol = cone_solution(matrix(-1, 2, 1), c(-1, -1), 1, cones(l = 2), x = 1,
                                         y = c(0.5, 0.5), s = c(0, 0)),
                     warning = "korvan_nonunique_solution", db = c(1, 0), dc = 1),
    # not differentiable: minimise x^2 / 2 subject to x >= 0, whose bound is
    # weakly active (y = s = 0: the projection's kink)
    kink = list(sol = cone_solution(matrix(-1), 0, 0, cones(l = 1), x = 0, y = 0, s = 0,
                                    P = matrix(1)),
                warning = "korvan_not_differentiable", db = 1, dc = 1),
    # healthy: an LP vertex, strictly complementary and unique
    healthy = list(sol = cone_solution(rbind(c(1, 2), c(3, 1), -diag(2)), c(4, 6, 0, 0),
                                       c(-1, -1), cones(l = 4), x = c(1.6, 1.2),
                                       y = c(0.4, 0.2, 0, 0), s = c(0, 0, 1.6, 1.2)),
                   warning = NULL, db = c(1, 0, 0, 0), dc = c(0.3, -1)))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    d <- with_warnings(derivative(cs$sol, db = cs$db, dc = cs$dc))
    warned <- intersect(d$info$warnings, c("korvan_nonunique_solution",
                                           "korvan_not_differentiable"))
    if (!is.null(cs$warning)) expect_true(cs$warning %in% warned, info = nm)
    if (length(warned)) {
      expect_false(d$info$range_exact, info = nm)
      expect_true(all(is.na(d$range)), info = nm)
      expect_output(print(d), "no range")
    } else {
      expect_true(d$info$range_exact, info = nm)
      expect_true(d$range[1] < 0 && d$range[2] > 0, info = nm)
    }
  }
})

# The Tikhonov solution of J X = B (J'X = B with `transpose`) in J's scaling,
# computed densely from the SVD of the equilibrated S = diag(r) J diag(c):
# X = c o V diag(sigma / (sigma^2 + mu^2)) U'(r o B). Singular values that are
# zero to rounding (below 1e-12 of the largest) are taken as 0, the exactly
# singular S that the fallback's answer is compared with (their rounding
# would add about eps / mu^2 along the null space). An empty row of S is
# scaled by 1/tiny; it reaches nothing, and its entry is left out.
tikhonov_reference <- function(k, B, transpose = FALSE) {
  eq <- korvan:::kkt_S(k)
  S <- as.matrix(eq$S)
  inn <- eq$r; out <- eq$c
  if (transpose) {
    S <- t(S); inn <- eq$c; out <- eq$r
  }
  Bs <- inn * B
  Bs[rowSums(S != 0) == 0, ] <- 0
  sv <- svd(S)
  d <- ifelse(sv$d < 1e-12 * max(sv$d), 0, sv$d)
  out * (sv$v %*% ((d / (d^2 + korvan:::regularised_mu^2)) * crossprod(sv$u, Bs)))
}

test_that("the singular fallback gives the Tikhonov solution of the equilibrated system", {
  skip_if_not_installed("clarabel")
  qp <- read_qp("QBORE3D")
  cases <- list(
    QBORE3D = suppressWarnings(solve_cone_program(qp$A, qp$b, qp$c, qp$cones, P = qp$P,
                                                  solver = "clarabel")),
    twice_active_lp = twice_active_lp())
  for (nm in names(cases)) {
    k <- korvan:::solution_kkt(korvan:::solution_entry(cases[[nm]]))
    expect_true(korvan:::kkt_singular(k), label = nm)
    N <- k$n + k$m
    set.seed(4)
    B <- cbind(matrix(rnorm(2 * N), N), 0)
    for (transpose in c(FALSE, TRUE)) {
      lab <- sprintf("%s, transpose = %s", nm, transpose)
      X <- korvan:::kkt_regularised_solve(k, B, transpose)
      ref <- tikhonov_reference(k, B, transpose)
      err <- sqrt(colSums((X - ref)^2)) / pmax(sqrt(colSums(ref^2)), 1e-300)
      expect_lt(max(err), 1e-8, label = lab)
      expect_identical(X[, 3], numeric(N), label = lab)   # a zero column
      # the residual it reports is J's
      JX <- korvan:::kkt_product(k, X, transpose)
      expect_equal(attr(X, "residual"), sqrt(colSums((B - JX)^2)), tolerance = 1e-8, label = lab)
      # a block gives what separate calls give
      expect_identical(korvan:::kkt_regularised_solve(k, B[, 2], transpose)[, 1], X[, 2],
                       label = lab)
    }
  }
})

test_that("the singular fallback's routine refuses bad arguments and keeps its factor", {
  sol <- twice_active_lp()
  k <- korvan:::solution_kkt(korvan:::solution_entry(sol))
  ptr <- korvan:::kkt_ptr(k)
  N <- k$n + k$m
  B <- matrix(1, N, 1)
  bad <- list(
    list(matrix(1, N + 1, 1), 1e-6, 1e9, 10L, "B"),
    list(B, 0, 1e9, 10L, "`mu` must be a positive number"),
    list(B, NaN, 1e9, 10L, "`mu` must be a positive number"),
    list(B, 1e-6, -1, 10L, "`max_entries` must be a positive number"),
    list(B, 1e-6, NaN, 10L, "`max_entries` must be a positive number"),
    list(B, 1e-6, 1e9, -1L, "`steps` must be a nonnegative integer"),
    list(B, 1e-6, 1e9, NA_integer_, "`steps` must be a nonnegative integer"))
  for (a in bad) {
    expect_error(korvan:::cpp_kkt_tikhonov_solve(ptr, a[[1]], FALSE, a[[2]], a[[3]], a[[4]]),
                 a[[5]])
  }
  expect_error(korvan:::cpp_kkt_tikhonov_solve(NULL, B, FALSE, 1e-6, 1e9, 10L),
               "must be a system made by cpp_kkt_new")
  # over the budget: no factor, and no solution; under a larger one, made once
  small <- korvan:::cpp_kkt_tikhonov_solve(ptr, B, FALSE, 1e-6, 1, 10L)
  expect_identical(small[c("status", "factored", "X")],
                   list(status = "too_large", factored = FALSE, X = NULL))
  expect_gt(small$entries, 1)
  first <- korvan:::cpp_kkt_tikhonov_solve(ptr, B, FALSE, 1e-6, 1e9, 10L)
  again <- korvan:::cpp_kkt_tikhonov_solve(ptr, B, TRUE, 1e-6, 1e9, 10L)
  expect_identical(c(first$status, again$status), c("ok", "ok"))
  expect_identical(c(first$factored, again$factored), c(TRUE, FALSE))
  expect_lt(max(first$residual_K, again$residual_K), 1e-14)
  # the budget of korvan.max_factor_nnz: the fallback hands over to LSQR
  sol2 <- twice_active_lp()
  old <- options(korvan.max_factor_nnz = 2)
  on.exit(options(old))
  k2 <- korvan:::solution_kkt(korvan:::solution_entry(sol2))
  expect_null(korvan:::kkt_regularised_solve(k2, B))
})
