# The three roads to the derivative system: the sparse direct road against the
# dense one and against closed forms, its factor reused and kept sparse, and
# several directions at once.

test_that("the three roads agree, and forward with reverse", {
  # one derivative of each kind's projection on every road: sparse, dense and
  # LSQR (at a tight tolerance) solve the same system
  programs <- lapply(planted_families, plant_program, seed = 11)
  programs$power <- plant_power(c(0.3, 0.65, 0.5), seed = 7, kinds = c("both", "both", "y"))
  for (fam in names(programs)) {
    P <- programs[[fam]]
    sol <- planted_solution(P)
    d <- random_direction(P, 12)
    set.seed(13)
    g <- list(dx = rnorm(length(P$x)), dy = rnorm(length(P$y)), ds = rnorm(length(P$s)))
    fs <- derivative(sol, d$dA, d$db, d$dc, method = "sparse")
    fd <- derivative(sol, d$dA, d$db, d$dc, method = "dense")
    fl <- derivative(sol, d$dA, d$db, d$dc, method = "lsqr", atol = 1e-15, btol = 1e-15,
                     iter_lim = 10000L)
    bs <- adjoint_derivative(sol, g$dx, g$dy, g$ds, method = "sparse")
    bd <- adjoint_derivative(sol, g$dx, g$dy, g$ds, method = "dense")
    for (v in c("dx", "dy", "ds")) {
      expect_lt(rel_err(fs[[v]], fd[[v]]), 1e-10, label = paste(fam, v, "dense"))
      expect_lt(rel_err(fs[[v]], fl[[v]]), 1e-10, label = paste(fam, v, "lsqr"))
    }
    for (v in c("db", "dc")) expect_lt(rel_err(bs[[v]], bd[[v]]), 1e-10, label = paste(fam, v))
    expect_identical(fs$info$method, "sparse")
    expect_lt(max(fs$info$residual, bs$info$residual), 1e-10)
    lhs <- sum(g$dx * fs$dx) + sum(g$dy * fs$dy) + sum(g$ds * fs$ds)
    rhs <- sum(as.matrix(bs$dA) * d$dA) + sum(bs$db * d$db) + sum(bs$dc * d$dc)
    expect_equal(lhs, rhs, tolerance = 1e-9, info = fam)
  }
})

test_that("the sparse road matches the lasso's closed-form derivative", {
  L <- lasso_program(120, 6, lambda = 4, seed = 21)
  sol <- cone_solution_from(L, "ecos")
  set.seed(22)
  dg <- rnorm(120)
  d <- derivative(sol, db = c(numeric(2 * L$p), 0, 0, -2 * dg),
                  dc = c(numeric(L$p), rep(1, L$p), 0), method = "sparse")
  x <- sol$x[seq_len(L$p)]
  expect_lt(rel_err(d$dx[seq_len(L$p)], lasso_derivative(L, x, dg, 1)), 1e-9)
})

test_that("the factor is made once per solution and reused, forward and reverse", {
  P <- plant_program(planted_families$SOCP, 14)
  sol <- planted_solution(P)
  counts <- korvan:::work_counts
  before <- counts$factorisations
  invisible(derivative(sol, db = P$b, method = "sparse"))
  entry <- korvan:::solution_cache(sol)
  lu <- entry$kkt$lu
  expect_identical(lu$status, "ok")
  invisible(adjoint_derivative(sol, dx = P$x, method = "sparse"))
  invisible(jacobian(sol, "x", "b", method = "sparse"))
  expect_identical(entry$kkt$lu, lu)
  expect_identical(counts$factorisations - before, 1)
})

test_that("a large second-order cone keeps the factor sparse", {
  plant_big_soc <- function(q, seed) {
    set.seed(seed)
    u <- rnorm(q - 1); u <- u / sqrt(sum(u^2))
    s <- c(1.5, 1.5 * u, 0, 0.7, 0)   # s on the boundary of K, orthant part
    y <- c(0.8, -0.8 * u, 0.9, 0, 1.1)  # y on the opposite ray, complementary
    m <- q + 3; n <- 3
    A <- Matrix::rsparsematrix(m, n, density = 0.5)
    A[1, ] <- c(1, 0.5, -0.3)
    x <- rnorm(n)
    list(A = A, b = as.numeric(A %*% x + s), c = -as.numeric(Matrix::crossprod(A, y)),
         cones = cones(q = q, l = 3), x = x, y = y, s = s)
  }
  P <- plant_big_soc(1e4, 15)
  sol <- planted_solution(P)
  d <- derivative(sol, db = rep(1, length(P$b)), method = "sparse")
  lu <- korvan:::solution_cache(sol)$kkt$lu
  nnz_Q <- 2 * length(sol$A@x) + length(P$b) + length(P$c)
  expect_lt(lu$nnz_factor, 10 * nnz_Q)
  # the low-rank form equals the dense one on a smaller cone
  P <- plant_big_soc(60, 16)
  sol <- planted_solution(P)
  dr <- random_direction(P, 17)
  fs <- derivative(sol, dr$dA, dr$db, dr$dc, method = "sparse")
  fd <- derivative(sol, dr$dA, dr$db, dr$dc, method = "dense")
  for (v in c("dx", "dy", "ds")) expect_lt(rel_err(fs[[v]], fd[[v]]), 1e-9)
})

test_that("a factor that would not fit the budget hands over to LSQR with a message", {
  P <- plant_program(planted_families$PSD, 18)
  sol <- planted_solution(P)
  old <- options(korvan.max_factor_nnz = 10)
  on.exit(options(old))
  expect_message(d <- derivative(sol, db = P$b, method = "sparse"),
                 "more than the budget", class = "korvan_road_message")
  expect_identical(d$info$method, "lsqr")
})

test_that("several directions at once equal one call per direction", {
  P <- plant_program(planted_families$mixed, 19)
  sol <- planted_solution(P)
  m <- length(P$b); n <- length(P$c)
  set.seed(20)
  DB <- matrix(rnorm(3 * m), m, 3, dimnames = list(NULL, c("u", "v", "w")))
  DC <- matrix(rnorm(3 * n), n, 3)
  DA <- lapply(1:3, function(k) matrix(rnorm(m * n), m, n))
  for (method in c("sparse", "dense", "lsqr")) {
    many <- derivative(sol, DA, DB, DC, method = method)
    expect_identical(dim(many$dx), c(n, 3L))
    expect_identical(colnames(many$dy), c("u", "v", "w"))
    for (k in 1:3) {
      one <- derivative(sol, DA[[k]], DB[, k], DC[, k], method = method)
      for (v in c("dx", "dy", "ds")) {
        expect_equal(unname(many[[v]][, k]), unname(one[[v]]), tolerance = 1e-9,
                     info = paste(method, v, k))
      }
    }
    G <- adjoint_derivative(sol, dx = DC, method = method)
    expect_length(G$dA, 3L)
    one <- adjoint_derivative(sol, dx = DC[, 2], method = method)
    expect_equal(unname(G$db[, 2]), unname(one$db), tolerance = 1e-9)
    expect_equal(G$dA[[2]]@x, one$dA@x, tolerance = 1e-9)
  }
  expect_error(derivative(sol, db = DB, dc = DC[, 1:2]), "`dc` holds 2 direction")
})

test_that("a block of directions on two threads is what it is on one, bit for bit", {
  skip_if_not_installed("clarabel")
  # a program large enough that a block of 20 directions is split between
  # threads (rows times directions above 4e4)
  set.seed(21)
  n <- 600; m <- 1600
  A <- Matrix::rsparsematrix(m, n, 0.01) + Matrix::sparseMatrix(1:n, 1:n, x = 1, dims = c(m, n))
  sol <- suppressWarnings(solve_cone_program(A, runif(m, 1, 2), rnorm(n), cones(l = m),
                                             P = Matrix::Diagonal(n), solver = "clarabel"))
  DB <- matrix(rnorm(m * 20), m)
  G <- matrix(rnorm(n * 20), n)
  runs <- lapply(1:2, function(t) {
    old <- options(korvan.threads = t)
    on.exit(options(old))
    s <- unserialize(serialize(sol, NULL))   # a fresh cache, the same data
    list(fw = derivative(s, db = DB), bw = adjoint_derivative(s, dx = G))
  })
  expect_identical(runs[[1]]$fw$dx, runs[[2]]$fw$dx)
  expect_identical(runs[[1]]$fw$dy, runs[[2]]$fw$dy)
  expect_identical(runs[[1]]$bw$db, runs[[2]]$bw$db)
  expect_identical(runs[[1]]$fw$info$residual, runs[[2]]$fw$info$residual)
  old <- options(korvan.threads = 3)
  on.exit(options(old))
  expect_error(derivative(sol, db = DB), "korvan.threads")
})

test_that("the Jacobian of x with respect to b matches finite differences of re-solves", {
  skip_if(length(available_solvers()) == 0L)
  P <- plant_program(planted_families$SOCP, 23)
  rownames(P$A) <- paste0("r", seq_len(nrow(P$A)))
  names(P$b) <- rownames(P$A)
  sol <- solve_cone_program(P$A, P$b, P$c, P$cones)
  J <- jacobian(sol, of = "x", wrt = "b")
  expect_identical(dim(J), c(length(P$x), length(P$b)))
  expect_identical(colnames(J), rownames(P$A))
  t <- 1e-5
  for (j in c(1, 4, length(P$b))) {
    e <- replace(numeric(length(P$b)), j, t)
    xp <- solve_cone_program(P$A, P$b + e, P$c, P$cones)$x
    xm <- solve_cone_program(P$A, P$b - e, P$c, P$cones)$x
    expect_lt(rel_err(J[, j], (xp - xm) / (2 * t)), 1e-5, label = paste("column", j))
  }
  # reverse mode gives the same matrix (the cheaper one is chosen by shape)
  Jy <- jacobian(sol, of = "y", wrt = "c")
  Jy_rows <- t(vapply(seq_along(P$y), function(i) {
    adjoint_derivative(sol, dy = replace(numeric(length(P$y)), i, 1))$dc
  }, numeric(length(P$c))))
  expect_equal(unname(Jy), unname(Jy_rows), tolerance = 1e-9)
})

test_that("auto weighs the factor of large PSD blocks against LSQR, and uses a factor it has", {
  # the shape of a max-cut relaxation: X of order 40 packed (820 entries),
  # diag(X) = 1 and X in the PSD cone, so J holds a dense block of 820^2;
  # the road depends on the shapes only
  n <- 40; L <- n * (n + 1) / 2
  A <- rbind(Matrix::sparseMatrix(i = 1:n, j = cumsum(c(1, n:2)), x = 1, dims = c(n, L)),
             -Matrix::Diagonal(L))
  X <- korvan:::psd_pack(diag(n))
  sol <- suppressWarnings(cone_solution(A, c(rep(1, n), numeric(L)), rnorm(L),
                                        cones(z = n, s = n), x = X, y = rnorm(n + L),
                                        s = c(numeric(n), X)))
  entry <- korvan:::solution_entry(sol)
  expect_identical(korvan:::auto_road(entry, 1L), "lsqr")
  expect_identical(korvan:::auto_road(entry, 100L), "sparse")
  entry$kkt_hint <- list(lu = list(status = "ok"))   # a factor from refinement
  expect_identical(korvan:::auto_road(entry, 1L), "sparse")
  # without PSD cones the factor is always taken
  old <- options(korvan.dense_max = 0)
  on.exit(options(old))
  Q <- plant_program(planted_families$SOCP, 22)
  expect_identical(korvan:::auto_road(korvan:::solution_entry(planted_solution(Q)), 1L),
                   "sparse")
})
