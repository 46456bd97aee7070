# The program object: its solves agree with the one-shot call, new values of
# A and P on the structure's patterns are taken, and bad new values are
# refused by name.

skip_if_not(requireNamespace("clarabel", quietly = TRUE))

# Small programs of four kinds (LP with equality rows, QP, SOCP, exponential
# cones), each with a function that draws new data of the same structure.
program_cases <- function() {
  set.seed(11)
  n <- 6
  G <- matrix(rnorm(12 * n), 12)
  F <- matrix(rnorm(n * n), n)
  lp_A <- rbind(matrix(rnorm(2 * n), 2), -diag(n))
  x0 <- runif(n, 0.5, 1)
  list(
    lp = list(A = lp_A, cones = cones(z = 2, l = n), P = NULL,
              data = function(i) list(b = c(as.numeric(lp_A[1:2, ] %*% x0) * (1 + i / 10),
                                            numeric(n)), c = runif(n, 0.2, 1))),
    qp = list(A = G, cones = cones(l = 12), P = crossprod(F) / n + diag(0.1, n),
              data = function(i) list(b = runif(12, 0.5, 1.5), c = rnorm(n))),
    socp = list(A = rbind(rep(1, n), -diag(n), 0, -F / 5), cones = cones(z = 1, l = n, q = n + 1),
                P = NULL,
                data = function(i) list(b = c(1, numeric(n), 0.2 + i / 50, numeric(n)),
                                        c = -runif(n, 0.01, 0.1))),
    exp = list(A = rbind(c(-1, 0, 0), c(0, -1, 0), c(0, 0, -1)), cones = cones(ep = 1),
               P = NULL,
               data = function(i) list(b = c(0, 0, 0), c = c(-1, 1, 1 + i / 10)))
  )
}

test_that("a loop of solves through the program object equals one-shot solves", {
  for (case in program_cases()) {
    prog <- cone_program(case$A, case$cones, P = case$P, solver = "clarabel")
    for (i in 1:3) {
      d <- case$data(i)
      one <- suppressWarnings(solve_cone_program(case$A, d$b, d$c, case$cones,
                                                 solver = "clarabel", P = case$P))
      obj <- suppressWarnings(solve(prog, d$b, d$c))
      expect_identical(obj$status, one$status)
      for (v in c("x", "y", "s")) expect_lt(max(abs(obj[[v]] - one[[v]])), 1e-12)
      if (obj$status == "optimal") {
        g1 <- suppressWarnings(adjoint_derivative(one, dx = rep(1, ncol(case$A))))
        g2 <- suppressWarnings(adjoint_derivative(obj, dx = rep(1, ncol(case$A))))
        expect_lt(max(abs(g1$db - g2$db)), 1e-12)
        expect_lt(max(abs(g1$dc - g2$dc)), 1e-12)
      }
    }
  }
})

test_that("a program's later solves reuse the column order of J's sparse factor", {
  # a QP whose J takes the sparse backend (order above korvan.dense_max);
  # J's pattern is the program's and its active set's (D's zeros are not
  # stored), so data near each other (the same active rows) share it
  set.seed(3)
  n <- 60; m <- 150
  G <- methods::as(methods::as(rbind(Matrix::rsparsematrix(m, n, 0.05), -Matrix::Diagonal(n)),
                               "CsparseMatrix"), "generalMatrix")
  F <- matrix(rnorm(n * n), n)
  P <- crossprod(F) / n + diag(0.1, n)
  prog <- cone_program(G, cones(l = m + n), P = P, solver = "clarabel")
  b0 <- c(runif(m, 0.5, 1.5), runif(n, 0, 1)); c0 <- rnorm(n)
  db <- rnorm(m + n); dc <- rnorm(n)
  data <- lapply(0:2, function(i) list(b = b0 + 1e-4 * i * db, c = c0 + 1e-4 * i * dc))
  counts <- korvan:::work_counts
  made <- factored <- numeric(3)
  sols <- list()
  for (i in 1:3) {
    o0 <- counts$orderings; f0 <- counts$factorisations
    sols[[i]] <- solve(prog, data[[i]]$b, data[[i]]$c)
    expect_identical(sols[[i]]$status, "optimal")
    # (the derivative's system at the solution takes the order too)
    g <- adjoint_derivative(sols[[i]], dx = rep(1, n))
    made[i] <- counts$orderings - o0
    factored[i] <- counts$factorisations - f0
  }
  active <- vapply(sols, function(s) sum(s$y > 0), 0)
  expect_identical(active, rep(active[1], 3))
  expect_identical(made, c(1, 0, 0))
  expect_true(all(factored >= 1))
  # a copy of the program with no order kept analyses again and returns the
  # same solution and derivative, bit for bit
  fresh <- prog
  fresh$structure$orderings <- korvan:::lu_orderings()
  o0 <- counts$orderings
  again <- solve(fresh, data[[3]]$b, data[[3]]$c)
  expect_identical(counts$orderings - o0, 1)
  expect_identical(again$x, sols[[3]]$x)
  expect_identical(adjoint_derivative(again, dx = rep(1, n))$db,
                   adjoint_derivative(sols[[3]], dx = rep(1, n))$db)
  # other active rows: another pattern, a new order (for the union of the
  # two patterns, which then serves both)
  o0 <- counts$orderings
  other <- solve(prog, b0, -3 * c0)
  expect_false(sum(other$y > 0) == active[1])
  expect_identical(counts$orderings - o0, 1)
  o0 <- counts$orderings
  expect_identical(solve(prog, data[[1]]$b, data[[1]]$c)$x, sols[[1]]$x)
  expect_identical(solve(prog, b0, -3 * c0)$x, other$x)
  expect_identical(counts$orderings - o0, 0)
  # an order that did not survive serialisation is no order
  prog$structure$orderings$sparse <- unserialize(serialize(prog$structure$orderings$sparse, NULL))
  o0 <- counts$orderings
  expect_identical(solve(prog, data[[1]]$b, data[[1]]$c)$x, sols[[1]]$x)
  expect_identical(counts$orderings - o0, 1)
})

test_that("new values of A and P on their patterns solve the program they state", {
  case <- program_cases()$qp
  prog <- cone_program(case$A, case$cones, P = case$P, solver = "clarabel")
  d <- case$data(1)
  A2 <- case$A * 1.2
  P2 <- case$P * 2
  ref <- solve_cone_program(A2, d$b, d$c, case$cones, solver = "clarabel", P = P2)
  # by values in the patterns' order, by matrices, and by update()
  by_values <- solve(prog, d$b, d$c, A = A_values(prog) * 1.2, P = P_values(prog) * 2)
  by_matrix <- solve(prog, d$b, d$c, A = A2, P = P2)
  by_update <- solve(update(prog, A = A2, P = P2), d$b, d$c)
  for (s in list(by_values, by_matrix, by_update)) {
    expect_lt(max(abs(s$x - ref$x)), 1e-12)
    expect_identical(s$A, ref$A)
  }
  # the program itself is unchanged
  expect_identical(A_values(prog), A_values(cone_program(case$A, case$cones, P = case$P,
                                                         solver = "clarabel")))
  # a matrix with zeros inside the pattern is on the pattern
  A3 <- case$A; A3[1, 1] <- 0
  s3 <- solve(prog, d$b, d$c, A = A3)
  ref3 <- solve_cone_program(A3, d$b, d$c, case$cones, solver = "clarabel", P = case$P)
  expect_lt(max(abs(s3$x - ref3$x)), 1e-12)
})

test_that("the derivative in A's values matches finite differences of the program's solves", {
  case <- program_cases()$socp
  prog <- cone_program(case$A, case$cones, solver = "clarabel")
  d <- case$data(1)
  sol <- solve(prog, d$b, d$c)
  set.seed(3)
  dv <- rnorm(length(A_values(prog)))
  dA <- prog$A; dA@x <- dv
  t <- 1e-6
  xp <- solve(prog, d$b, d$c, A = A_values(prog) + t * dv)$x
  xm <- solve(prog, d$b, d$c, A = A_values(prog) - t * dv)$x
  fd <- (xp - xm) / (2 * t)
  dx <- derivative(sol, dA = dA)$dx
  expect_lt(max(abs(dx - fd)) / max(1, max(abs(fd))), 1e-5)
})

test_that("bad new values are refused by name and the program is left as it was", {
  case <- program_cases()$qp
  prog <- cone_program(case$A, case$cones, P = case$P, solver = "clarabel")
  keep <- prog
  d <- case$data(1)
  bad <- list(
    list(quote(solve(prog, d$b[-1], d$c)), "^`b` has length 11"),
    list(quote(solve(prog, d$b, c(d$c[-1], NA))), "^`c` contains non-finite"),
    list(quote(solve(prog, d$b, d$c, A = 1:3)), "^`A` has 3 values, but A has 72"),
    list(quote(solve(prog, d$b, d$c, A = c(A_values(prog)[-1], Inf))), "^`A` contains non-finite"),
    list(quote(solve(prog, d$b, d$c, A = matrix(1, 12, 5))), "^`A` is 12 x 5, but must be 12 x 6"),
    list(quote(solve(prog, d$b, d$c, P = diag(-1, 6))), "^`P` must be positive semidefinite"),
    list(quote(solve(prog, d$b, d$c, P = matrix(1:36, 6))), "^`P` must be symmetric"),
    list(quote(solve(prog, d$b, d$c, tol = 1e-6)), "^`...` must be empty: `tol`"),
    list(quote(solve(prog, d$b, d$c, refine = NA)), "^`refine` must be TRUE or FALSE"),
    list(quote(update(prog, A = "a")), "^`A` must be a numeric matrix"),
    list(quote(solve(unclass(prog), d$b, d$c)), NULL)
  )
  for (b in bad) {
    if (is.null(b[[2]])) {
      expect_error(eval(b[[1]]))
    } else {
      expect_error(eval(b[[1]]), b[[2]], class = "korvan_argument_error")
    }
  }
  expect_identical(prog, keep)
  # a pattern the program does not have, and P on a linear program
  sparse_case <- program_cases()$socp
  sp <- cone_program(sparse_case$A, sparse_case$cones, solver = "clarabel")
  full <- matrix(1, nrow(sparse_case$A), ncol(sparse_case$A))
  expect_error(solve(sp, sparse_case$data(1)$b, sparse_case$data(1)$c, A = full),
               "^`A` has \\d+ nonzero entries outside the pattern of A",
               class = "korvan_argument_error")
  expect_error(update(sp, P = diag(6)), "^`P` cannot be given: the program has a linear",
               class = "korvan_argument_error")
  edited <- prog; edited$structure$idxA <- 1:3
  expect_error(solve(edited, d$b, d$c), "^`a` must be a cone program made by cone_program",
               class = "korvan_argument_error")
})

test_that("the residuals' compiled products equal dense products and refuse bad slots", {
  set.seed(4)
  A <- Matrix::rsparsematrix(9, 7, 0.4)
  P <- methods::as(Matrix::forceSymmetric(Matrix::crossprod(Matrix::rsparsematrix(7, 7, 0.3)),
                                          "U"), "CsparseMatrix")
  x <- rnorm(7); y <- rnorm(9)
  f <- korvan:::cpp_residual_products
  pr <- f(9L, 7L, A@p, A@i, A@x, P@p, P@i, P@x, x, y)
  expect_equal(pr$Ax, as.numeric(as.matrix(A) %*% x), tolerance = 1e-14)
  expect_equal(pr$Aty, as.numeric(crossprod(as.matrix(A), y)), tolerance = 1e-14)
  expect_equal(pr$Px, as.numeric(as.matrix(P) %*% x), tolerance = 1e-14)
  none <- f(9L, 7L, A@p, A@i, A@x, integer(), integer(), numeric(), x, y)
  expect_length(none$Px, 0)
  for (bad in list(list(p = A@p[-1], i = A@i, msg = "n \\+ 1 column pointers"),
                   list(p = A@p, i = A@i + 9L, msg = "row index of A is out of range"),
                   list(p = rev(A@p), i = A@i, msg = "n \\+ 1 column pointers starting at 0|decrease"))) {
    expect_error(f(9L, 7L, bad$p, bad$i, A@x, integer(), integer(), numeric(), x, y), bad$msg)
  }
  expect_error(f(9L, 7L, A@p, A@i, A@x[1:2], integer(), integer(), numeric(), x, y),
               "fewer entries")
  expect_error(f(9L, 7L, A@p, A@i, A@x, integer(), integer(), numeric(), x[-1], y), "x must")
})

test_that("the quality routine names the argument whose size does not fit", {
  set.seed(5)
  A <- Matrix::rsparsematrix(4, 3, 0.6)
  K <- list(list(name = "z", size = 1L), list(name = "l", size = 3L))
  b <- rnorm(4); c <- rnorm(3); x <- rnorm(3); y <- rnorm(4); s <- rnorm(4)
  f <- function(cones = K, x_ = x, y_ = y, p = A@p) {
    korvan:::cpp_solution_quality(4L, 3L, p, A@i, A@x, integer(), integer(), numeric(), b, c,
                                  cones, x_, y_, s, TRUE)
  }
  expect_named(f(), c("primal", "dual", "gap", "s_cone", "y_cone", "complementarity", "max",
                      "rebuilt_y"))
  # the cones describe A's rows: a list of x's length is refused by its own
  # name, not x's
  for (bad in list(list(args = list(cones = K[2]), msg = "`cones` spans 3 entries, but A has 4 rows"),
                   list(args = list(x_ = y), msg = "x has 4 elements, but the number of columns"),
                   list(args = list(y_ = x), msg = "y has 3 elements, but the number of rows"),
                   list(args = list(p = rev(A@p)), msg = "A must have 3 \\+ 1 column pointers"))) {
    expect_cpp_error_match(do.call(f, bad$args), bad$msg)
  }
})

test_that("a plain symmetric P is checked and stored as the general path does", {
  slow <- function(x) {
    S <- korvan:::arg_sparse_matrix(x, "P")
    Matrix::forceSymmetric(Matrix::triu(S), uplo = "U")
  }
  set.seed(8)
  for (n in c(0L, 1L, 4L, 9L)) {
    x <- crossprod(matrix(rnorm(n * n), n))
    if (n > 2) x[1, 3] <- x[3, 1] <- 0
    got <- korvan:::arg_symmetric_matrix(x, "P", n)
    expect_identical(got, slow(x))
    expect_true(methods::validObject(got, test = TRUE, complete = TRUE))
  }
  x <- diag(3); x[1, 2] <- 1e-3
  expect_error(korvan:::arg_symmetric_matrix(x, "P", 3L), "^`P` must be symmetric",
               class = "korvan_argument_error")
})
