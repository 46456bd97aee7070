# A user interrupt stops korvan's long compiled work (here an LSQR solve that
# would run for a long time) at its next interruption point, reaches R as an
# interrupt condition, and leaves the session and the solution usable: a
# later derivative on the same solution, by its factor and by LSQR, is right.
#
# The interrupt is raised by setTimeLimit(): R checks its time limits where it
# checks for a user interrupt (R_CheckUserInterrupt(), which korvan's poll
# calls), so the compiled LSQR sees it exactly as it sees Ctrl-C. A time limit
# met in R code is an error, not an interrupt: the class of the condition says
# that the compiled loop was the one stopped.

# A linear program with a known unique nondegenerate solution: the first n
# rows active (s = 0, y > 0), the other n inactive; its columns scaled over
# six orders of magnitude so that LSQR on its derivative system needs a great
# many iterations.
badly_scaled_lp <- function(n, seed = 1) {
  set.seed(seed)
  A1 <- Matrix::Diagonal(n) + Matrix::rsparsematrix(n, n, 3 / n) * 0.1
  A2 <- Matrix::rsparsematrix(n, n, 4 / n)
  scale <- 10^seq(-3, 3, length.out = n)
  A <- methods::as(rbind(A1, A2) %*% Matrix::Diagonal(x = scale), "generalMatrix")
  x <- rnorm(n)
  y <- c(runif(n, 0.5, 2), numeric(n))
  s <- c(numeric(n), runif(n, 0.5, 2))
  list(A = A, b = as.numeric(A %*% x) + s, c = -as.numeric(Matrix::crossprod(A, y)),
       x = x, y = y, s = s, A1 = A[seq_len(n), ], n = n)
}

test_that("an interrupt stops a long LSQR solve and leaves the solution usable", {
  lp <- badly_scaled_lp(1500)
  sol <- cone_solution(lp$A, lp$b, lp$c, cones(l = 2 * lp$n), lp$x, lp$y, lp$s)
  db <- c(rnorm(lp$n), numeric(lp$n))
  # the matrix-free operator is built (and kept) by a short first call
  expect_no_error(suppressWarnings(derivative(sol, db = db, method = "lsqr", iter_lim = 2)))
  on.exit(setTimeLimit(), add = TRUE)
  setTimeLimit(elapsed = 0.5, transient = TRUE)
  got <- tryCatch(
    derivative(sol, db = db, method = "lsqr", atol = 0, btol = 0, conlim = 0,
               iter_lim = 1e8),
    interrupt = function(e) "interrupt",
    error = function(e) paste("error:", conditionMessage(e)))
  setTimeLimit()
  expect_identical(got, "interrupt")
  # the session and the solution go on: the derivative by the factor is the
  # LP's closed form (the active rows stay active: A1 dx = db1) ...
  d <- derivative(sol, db = db, method = "sparse")
  dx_exact <- as.numeric(solve(lp$A1, db[seq_len(lp$n)]))
  expect_lt(max(abs(d$dx - dx_exact)) / max(abs(dx_exact)), 1e-8)
  # ... and the kept LSQR operator still works
  short <- suppressWarnings(derivative(sol, db = db, method = "lsqr", iter_lim = 5))
  expect_true(all(is.finite(short$dx)))
})

# A planted SDP whose J holds a dense block of order 1275 (a PSD cone of
# order 50 at a point with eigenvalues of both signs): its sparse LU takes
# (2/3) 1275^3 flops, about a second here, while everything before it takes
# milliseconds.
planted_sdp <- function(p = 50, free = 10, seed = 7) {
  set.seed(seed)
  r <- p - free
  Q <- qr.Q(qr(matrix(rnorm(p * p), p)))
  s <- korvan:::psd_pack(Q %*% (c(runif(r, 0.5, 2), numeric(free)) * t(Q)))
  y <- korvan:::psd_pack(Q %*% (c(numeric(r), runif(free, 0.5, 2)) * t(Q)))
  m <- length(s); n <- free * (free + 1) / 2
  A <- matrix(rnorm(m * n), m, n)
  x <- rnorm(n)
  cone_solution(A, as.numeric(A %*% x + s), -as.numeric(crossprod(A, y)), cones(s = p), x, y, s)
}

test_that("an interrupt stops a long sparse factorisation and leaves the solution usable", {
  sol <- planted_sdp()
  db <- rnorm(nrow(sol$A))
  # J is assembled (and kept) before the clock starts
  k <- korvan:::solution_kkt(korvan:::solution_entry(sol))
  expect_identical(korvan:::cpp_kkt_info(korvan:::kkt_ptr(k))$order, 1330L)
  on.exit(setTimeLimit(), add = TRUE)
  setTimeLimit(elapsed = 0.25, transient = TRUE)
  got <- tryCatch(derivative(sol, db = db, method = "sparse"),
                  interrupt = function(e) "interrupt",
                  error = function(e) paste("error:", conditionMessage(e)))
  setTimeLimit()
  expect_identical(got, "interrupt")
  # no factor was left behind, and the next derivative factors J afresh: the
  # one an independent factorisation (the dense road's) gives
  expect_null(k$lu)
  d <- derivative(sol, db = db, method = "sparse")
  expect_identical(k$lu$status, "ok")
  ref <- derivative(sol, db = db, method = "dense")
  expect_lt(max(abs(d$dx - ref$dx)) / max(abs(ref$dx)), 1e-10)
})
