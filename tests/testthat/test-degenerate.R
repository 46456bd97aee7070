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
  expect_identical(first, c(2, 0))   # J, and the regularised system once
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

test_that("a degenerate QP is polished to rounding level past its singular Newton system", {
  skip_if_not_installed("clarabel")
  pr <- repeated_rows_qp()
  raw <- solve_cone_program(pr$A, pr$b, pr$c, pr$cones, P = pr$P, solver = "clarabel",
                            refine = FALSE)
  sol <- solve_cone_program(pr$A, pr$b, pr$c, pr$cones, P = pr$P, solver = "clarabel")
  ref <- sol$info$refine
  expect_gt(raw$quality$max, 1e-12)              # the solver stops short of rounding
  expect_match(ref$reason, "singular")            # Newton cannot go on ...
  expect_match(ref$reason, "regularised steps reached rounding level")   # ... the polish can
  expect_lt(ref$after, 1e-13)
  expect_lt(solution_quality(sol)$max, 1e-13)
  expect_identical(sol$status, "optimal")
  expect_lt(max(abs(sol$x - pr$x)), 1e-10)        # the planted primal, which is unique
  # the singular-J verdict for the derivative stays
  d <- with_warnings(derivative(sol, dc = rep(1, length(pr$x))))
  expect_true("korvan_nonunique_solution" %in% attr(d, "warned"))
  # the polish counts against refinement's work budget, and says when it is spent
  prog <- korvan:::check_program(pr$A, pr$b, pr$c, pr$cones, pr$P)
  ref1 <- korvan:::refine_solution(prog, raw$x, raw$y, raw$s, budget = 1)
  expect_match(ref1$info$reason, "regularised steps: its work budget \\(1 factorisation ")
  expect_identical(ref1$info$factorisations, 1L)
  expect_identical(ref1$info$after, raw$quality$max)
  # the same call, the same point, bit for bit
  ref2 <- korvan:::refine_solution(prog, raw$x, raw$y, raw$s)
  expect_identical(ref2[c("x", "y", "s", "info")],
                   korvan:::refine_solution(prog, raw$x, raw$y, raw$s)[c("x", "y", "s", "info")])
})

test_that("a singular program's derivative costs one factorisation of J's size, later ones solves", {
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
  # the regularised system, of J's own size: not one of twice its size
  expect_identical(c(counts$factorisations, counts$factor_rows, counts$lsqr) - before,
                   c(2, 2 * size, 0))
  before <- c(counts$factorisations, counts$factor_rows, counts$lsqr)
  d2 <- with_warnings(derivative(sol, dc = rnorm(length(pr$x)), method = "sparse"))
  gx <- rnorm(length(pr$x))
  g <- with_warnings(adjoint_derivative(sol, dx = gx, method = "sparse"))
  expect_identical(c(counts$factorisations, counts$factor_rows, counts$lsqr) - before,
                   c(0, 0, 0))
  # the first call (solved beside the fallback's probes) and a later one with
  # the same direction give the same numbers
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
                          y = c(0.5, 0.5), s = c(0, 0)))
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
    expect_lt(max(abs(c(d$dx, d$dy, d$ds))), 1e3, label = nm)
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

# The singular fallback's conjugate gradients as they were written in R (one
# pair of solves with the regularised factor and products with S per
# iteration, each crossing into R), kept as the reference for the compiled
# iteration: the same stopping rules, column by column.
reference_cgls <- function(S, F, mu, T, transpose = FALSE, tol = 1e-14, max_iter = 100L) {
  N <- nrow(S)
  k <- ncol(T)
  solve <- function(B, t) {
    korvan:::cpp_lu_solve(korvan:::empty_dgc(), numeric(), numeric(), F$L, F$U, F$p, F$q,
                          numeric(), numeric(), as.matrix(B), t, 0L)$X
  }
  prod <- function(V, t) as.matrix(if (t) Matrix::crossprod(S, V) else S %*% V)
  op <- function(V) {
    Z <- solve(V, transpose)
    rbind(prod(Z, transpose), mu * Z)
  }
  op_t <- function(Rs) {
    solve(prod(Rs[seq_len(N), , drop = FALSE], !transpose) +
            mu * Rs[N + seq_len(N), , drop = FALSE], !transpose)
  }
  W <- matrix(0, N, k)
  R <- rbind(T, matrix(0, N, k))
  Sg <- op_t(R)
  P <- Sg
  gamma <- colSums(Sg^2)
  gamma0 <- gamma
  err <- ifelse(gamma0 > 0, 1, 0)
  best <- err
  since <- integer(k)
  active <- which(gamma0 > 0)
  for (it in seq_len(max_iter)) {
    if (!length(active)) break
    Pa <- P[, active, drop = FALSE]
    Q <- op(Pa)
    alpha <- gamma[active] / colSums(Q^2)
    W[, active] <- W[, active, drop = FALSE] + rep(alpha, each = N) * Pa
    R[, active] <- R[, active, drop = FALSE] - rep(alpha, each = 2L * N) * Q
    Sa <- op_t(R[, active, drop = FALSE])
    g_new <- colSums(Sa^2)
    e <- sqrt(g_new / gamma0[active])
    err[active] <- e
    improved <- e < best[active]
    best[active] <- pmin(best[active], e)
    since[active] <- ifelse(improved, 0L, since[active] + 1L)
    P[, active] <- Sa + rep(g_new / gamma[active], each = N) * Pa
    gamma[active] <- g_new
    active <- active[is.finite(e) & e > tol & since[active] < 5L]
  }
  list(Z = solve(W, transpose), error = err)
}

test_that("the compiled conjugate gradients of the singular fallback give the R iteration's results", {
  pr <- repeated_rows_qp()
  qp <- read_qp("DUALC1")
  qsol <- solve_cone_program(qp$A, qp$b, qp$c, qp$cones, P = qp$P, solver = "clarabel")
  cases <- list(
    repeated_rows = list(A = pr$A, P = methods::as(Matrix::Matrix(pr$P, sparse = TRUE),
                                                    "generalMatrix"),
                         cones = pr$cones, x = pr$x, v = pr$y - pr$s),
    twice = list(A = matrix(-1, 2, 1), P = NULL, cones = cones(l = 2), x = 1,
                 v = c(0.5, 0.5)),
    DUALC1 = list(A = qp$A, P = methods::as(qp$P, "generalMatrix"), cones = qp$cones,
                  x = qsol$x, v = qsol$y - qsol$s))
  mu <- korvan:::regularised_mu
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    A <- methods::as(methods::as(Matrix::Matrix(cs$A, sparse = TRUE), "CsparseMatrix"),
                     "generalMatrix")
    k <- korvan:::kkt_system(A, cs$P, korvan:::cones_raw(cs$cones), cs$x, cs$v)
    eq <- korvan:::kkt_S(k)
    F <- korvan:::kkt_regularised_factor(k, mu)
    expect_identical(F$status, "ok", label = nm)
    F <- c(F, korvan:::cpp_kkt_factor_parts(korvan:::kkt_ptr(k), TRUE))
    korvan:::cpp_kkt_regularised_factor(korvan:::kkt_ptr(k), mu, F$L, F$U, F$p, F$q)
    N <- nrow(eq$S)
    set.seed(5)
    # a block whose columns stop at different iterations, and a zero column
    T <- cbind(matrix(rnorm(3 * N), N), 0, eq$S %*% rnorm(N))
    for (transpose in c(FALSE, TRUE)) {
      lab <- sprintf("%s, transpose = %s", nm, transpose)
      ref <- reference_cgls(eq$S, F, mu, as.matrix(T), transpose)
      got <- korvan:::cpp_kkt_regularised_cgls(korvan:::kkt_ptr(k), as.matrix(T), transpose,
                                               1e-14, 100L)
      scale <- pmax(sqrt(colSums(ref$Z^2)), 1e-300)
      expect_lt(max(sqrt(colSums((got$Z - ref$Z)^2)) / scale), 1e-12, label = lab)
      expect_equal(got$error, ref$error, tolerance = 1e-6, label = lab)
      expect_identical(got$error[4], 0, label = lab)
      # a block gives what separate calls give
      one <- korvan:::cpp_kkt_regularised_cgls(korvan:::kkt_ptr(k), as.matrix(T[, 2]), transpose,
                                               1e-14, 100L)
      expect_identical(one$Z[, 1], got$Z[, 2], label = lab)
      # the iteration cap and the tolerance are the R version's too
      ref3 <- reference_cgls(eq$S, F, mu, as.matrix(T), transpose, tol = 1e-6, max_iter = 3L)
      got3 <- korvan:::cpp_kkt_regularised_cgls(korvan:::kkt_ptr(k), as.matrix(T), transpose,
                                                1e-6, 3L)
      expect_equal(got3$Z, ref3$Z, tolerance = 1e-12, label = lab)
      expect_equal(got3$error, ref3$error, tolerance = 1e-9, label = lab)
    }
  }
  k <- korvan:::kkt_system(Matrix::sparseMatrix(1, 1, x = 1), NULL, korvan:::cones_raw(cones(l = 1)),
                           1, 1)
  ptr <- korvan:::kkt_ptr(k)
  expect_error(korvan:::cpp_kkt_regularised_cgls(ptr, matrix(1, 2, 1), FALSE, 1e-14, 100L),
               "no regularised factor")
  # bad arguments are refused before anything is kept or iterated
  I2 <- methods::as(Matrix::Diagonal(2), "CsparseMatrix")
  I2 <- methods::as(methods::as(I2, "generalMatrix"), "dMatrix")
  bad_factor <- list(
    list(-1, I2, I2, 0:1, 0:1, "`mu` must be a positive number"),
    list(1e-6, I2[1, 1, drop = FALSE], I2, 0:1, 0:1, "L"),
    list(1e-6, I2, I2, c(0L, 5L), 0:1, "zero-based indices"),
    list(1e-6, I2, I2, 0:1, c(0L, NA), "zero-based indices"))
  for (a in bad_factor) {
    expect_error(korvan:::cpp_kkt_regularised_factor(ptr, a[[1]], a[[2]], a[[3]], a[[4]], a[[5]]),
                 a[[6]])
  }
  korvan:::cpp_kkt_regularised_factor(ptr, 1e-6, I2, I2, 0:1, 0:1)
  expect_error(korvan:::cpp_kkt_regularised_cgls(ptr, matrix(1, 3, 1), FALSE, 1e-14, 100L), "T")
  expect_error(korvan:::cpp_kkt_regularised_cgls(ptr, matrix(1, 2, 1), FALSE, NaN, 100L), "tol")
  expect_error(korvan:::cpp_kkt_regularised_cgls(ptr, matrix(1, 2, 1), FALSE, 1e-14, -1L),
               "max_iter")
  # with a factor of the right order (here the identity's) a valid call goes through
  expect_true(all(is.finite(korvan:::cpp_kkt_regularised_cgls(ptr, matrix(1, 2, 1), FALSE,
                                                               1e-14, 100L)$Z)))
})
