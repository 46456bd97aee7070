# J's sparse LU made in its compiled object, seen from R: the factor against
# base R's dense solve (of J and of the regularised J + delta Sigma), its
# budget passed in the middle of a factorisation, its column order handed
# from one system to another, and bad arguments refused by name.

# The system of a planted QP (nonsingular J) with a fill-in of a few times J.
lu_system <- function(seed = 4) {
  P <- plant_qp(cones(z = 2, l = 30, q = c(4, 5)), seed)
  A <- methods::as(methods::as(Matrix::Matrix(P$A, sparse = TRUE), "CsparseMatrix"),
                   "generalMatrix")
  Pm <- methods::as(Matrix::Matrix(P$P, sparse = TRUE), "generalMatrix")
  korvan:::kkt_system(A, Pm, korvan:::cones_raw(P$cones), P$x, P$y - P$s)
}

test_that("the compiled factor solves with J and with J + delta Sigma as base R does", {
  k <- lu_system()
  ptr <- korvan:::kkt_ptr(k)
  eq <- korvan:::kkt_S(k)
  S <- as.matrix(eq$S)
  J <- S / outer(eq$r, eq$c)
  N <- nrow(S)
  F <- korvan:::cpp_kkt_factor_sparse(ptr, Inf, NULL)
  expect_identical(F$status, "ok")
  parts <- korvan:::cpp_kkt_factor_parts(ptr, FALSE)
  expect_equal(as.matrix(parts$L %*% parts$U), S[parts$p + 1L, parts$q + 1L], tolerance = 1e-13)
  expect_identical(F$entries, as.numeric(length(parts$L@x) + length(parts$U@x)))
  set.seed(1)
  B <- matrix(rnorm(2 * N), N)
  for (transpose in c(FALSE, TRUE)) {
    Jt <- if (transpose) t(J) else J
    got <- korvan:::cpp_kkt_solve(ptr, B, transpose, 0L, FALSE, 1L)$X
    expect_lt(max(abs(Jt %*% got - B)) / max(abs(B)), 1e-10)
    expect_equal(got, solve(Jt, B), tolerance = 1e-9)
  }
  # the regularised factor: its own solve (no refinement) is that of
  # diag(1/r) (S + delta Sigma) diag(1/c); refined against J, J's solution
  delta <- 1e-3
  R <- korvan:::cpp_kkt_factor_regularised(ptr, k$n, delta, Inf, NULL)
  expect_identical(R$status, "ok")
  Sd <- S + diag(c(rep(delta, k$n), rep(-delta, N - k$n)))
  raw <- korvan:::cpp_kkt_regularised_solve(ptr, delta, B, 0L)$X
  expect_equal(raw, solve(Sd / outer(eq$r, eq$c), B), tolerance = 1e-9)
  refined <- korvan:::cpp_kkt_regularised_solve(ptr, delta, B, 20L)
  expect_lt(max(refined$residual), 1e-12)
  expect_equal(refined$X, solve(J, B), tolerance = 1e-9)
  regs <- korvan:::cpp_kkt_factor_parts(ptr, TRUE)
  expect_equal(as.matrix(regs$L %*% regs$U), Sd[regs$p + 1L, regs$q + 1L], tolerance = 1e-13)
})

test_that("the budget is met in the middle of a factorisation, and an order is handed on", {
  k <- lu_system()
  ptr <- korvan:::kkt_ptr(k)
  full <- korvan:::cpp_kkt_factor_sparse(ptr, Inf, NULL)
  nnz <- korvan:::cpp_kkt_info(ptr)$nnz
  expect_gt(full$entries, nnz)
  # J fits the budget, its factor does not: stopped as soon as it passes it,
  # with no factor left, and the road's record says "at least"
  budget <- floor((nnz + full$entries) / 2)
  small <- korvan:::cpp_kkt_factor_sparse(ptr, budget, NULL)
  expect_identical(small$status, "too_large")
  expect_gt(small$entries, budget)
  expect_lte(small$entries, full$entries)
  expect_null(korvan:::cpp_kkt_factor_parts(ptr, FALSE))
  expect_false(korvan:::cpp_kkt_info(ptr)$backend %in% "sparse")
  old <- options(korvan.max_factor_nnz = budget)
  on.exit(options(old))
  k2 <- lu_system()
  rec <- korvan:::kkt_factor(k2, backend = "sparse")
  expect_identical(rec$status, "too_large")
  expect_true(is.na(rec$nnz_factor) && rec$estimate > budget)
  options(old)
  # a system of the same pattern takes the order (given as the order or as the
  # system) and makes the same factor, bit for bit; the order was counted once
  korvan:::cpp_kkt_factor_sparse(ptr, Inf, NULL)
  k3 <- lu_system()
  ptr3 <- korvan:::kkt_ptr(k3)
  counts <- korvan:::work_counts
  for (given in list(full$ordering, ptr)) {
    o0 <- counts$orderings
    G <- korvan:::kkt_sparse_factor(ptr3, korvan:::cpp_kkt_info(ptr3),
                                    orderings = list2env(list(sparse = given)))
    expect_identical(counts$orderings, o0)
    expect_identical(G$nnz_factor, full$entries)
    expect_identical(korvan:::cpp_kkt_factor_parts(ptr3, FALSE),
                     korvan:::cpp_kkt_factor_parts(ptr, FALSE))
  }
  # another pattern (another planted point: other active faces) does not take it
  k4 <- lu_system(seed = 5)
  expect_false(korvan:::cpp_kkt_factor_sparse(korvan:::kkt_ptr(k4), Inf, full$ordering)$reused)
})

test_that("a zero on J's diagonal is never the pivot, whatever the tolerance", {
  # J = [[0, 0.5], [0.5, -0.125]] with its (1, 1) entry stored as 0 (P of
  # one unknown, stored and zero); a tolerance of 0, or one whose product with
  # the largest candidate underflows, must still pass it over
  g <- function(M) methods::as(methods::as(M, "CsparseMatrix"), "generalMatrix")
  P0 <- methods::new("dgCMatrix", i = 0L, p = c(0L, 1L), x = 0, Dim = c(1L, 1L))
  ptr <- korvan:::cpp_kkt_new(g(Matrix::Matrix(2, 1, 1, sparse = TRUE)), P0,
                              g(Matrix::Diagonal(1, x = 0.5)),
                              methods::new("dgCMatrix", Dim = c(1L, 0L), p = 0L),
                              korvan:::empty_dgc())
  eq <- korvan:::cpp_kkt_matrix_of(ptr)
  J <- as.matrix(eq$S) / outer(eq$r, eq$c)
  B <- cbind(c(1, 1), c(-2, 3))
  for (tol in c(0, 5e-324, 1e-3)) {
    expect_identical(korvan:::cpp_kkt_factor_sparse(ptr, Inf, NULL, tol, "natural")$status, "ok")
    F <- korvan:::cpp_kkt_factor_parts(ptr, FALSE)
    expect_true(all(is.finite(c(F$L@x, F$U@x))), label = paste("a finite factor, tol", tol))
    expect_equal(korvan:::cpp_kkt_solve(ptr, B, FALSE, 0L, FALSE, 1L)$X, solve(J, B),
                 tolerance = 1e-14, label = paste("tol", tol))
  }
})

test_that("bad arguments of the compiled factorisations are refused by name", {
  k <- lu_system()
  ptr <- korvan:::kkt_ptr(k)
  bad <- list(
    list(quote(korvan:::cpp_kkt_factor_sparse(ptr, NaN, NULL)), "max_entries"),
    list(quote(korvan:::cpp_kkt_factor_sparse(ptr, 0, NULL)), "max_entries"),
    list(quote(korvan:::cpp_kkt_factor_sparse(ptr, Inf, 1)), "ordering"),
    list(quote(korvan:::cpp_kkt_factor_sparse(ptr, Inf, NULL, 2)), "pivot_tol"),
    list(quote(korvan:::cpp_kkt_factor_sparse(ptr, Inf, NULL, NaN)), "pivot_tol"),
    list(quote(korvan:::cpp_kkt_factor_sparse(ptr, Inf, NULL, 1, "best")), "method"),
    list(quote(korvan:::cpp_kkt_factor_sparse(list(), Inf, NULL)), "cpp_kkt_new"),
    list(quote(korvan:::cpp_kkt_factor_regularised(ptr, -1L, 1e-3, Inf, NULL)), "`n`"),
    list(quote(korvan:::cpp_kkt_factor_regularised(ptr, NA_integer_, 1e-3, Inf, NULL)), "`n`"),
    list(quote(korvan:::cpp_kkt_factor_regularised(ptr, 10000L, 1e-3, Inf, NULL)), "`n`"),
    list(quote(korvan:::cpp_kkt_factor_regularised(ptr, k$n, 0, Inf, NULL)), "`mu`"),
    list(quote(korvan:::cpp_kkt_factor_regularised(ptr, k$n, Inf, Inf, NULL)), "`mu`"),
    list(quote(korvan:::cpp_kkt_factor_regularised(ptr, k$n, 1e-3, -1, NULL)), "max_entries"),
    list(quote(korvan:::cpp_kkt_regularised_solve(ptr, 1e-3, matrix(1, 2, 1), 1L)),
         "no regularised factor"))
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], label = deparse(b[[1]]))
  korvan:::cpp_kkt_factor_regularised(ptr, k$n, 1e-3, Inf, NULL)
  expect_error(korvan:::cpp_kkt_regularised_solve(ptr, 1e-3, matrix(1, 2, 1), 1L), "B")
  # a factor of another mu (the fallback's, refinement's polish) is not taken
  expect_error(korvan:::cpp_kkt_regularised_solve(ptr, 1e-6, matrix(1, nrow(korvan:::kkt_S(k)$S), 1),
                                                  1L), "mu = 0.001, not 1e-06")
  expect_null(korvan:::cpp_kkt_factor_parts(korvan:::kkt_ptr(lu_system()), TRUE))
})
