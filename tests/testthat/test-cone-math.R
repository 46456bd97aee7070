# The cone mathematics over a product cone that the R layer reaches through
# the routines after the nine (cone_product.R, and J's cone part in kkt.R): the derivative pieces against the
# kernels' dense form and against central differences of the projection, the
# projection against its optimality conditions, and the margins.

test_that("the derivative pieces equal the kernels' dense form and differences of the projection", {
  K <- cones(z = 2, l = 3, q = c(3, 4, 20), s = c(2, 3), ep = 2, ed = 2)
  raw <- korvan:::cones_raw(K)
  E <- diag(cone_dim(K))
  set.seed(3)
  for (trial in 1:3) {
    v <- rnorm(cone_dim(K)) * 2
    info <- paste("trial", trial)
    Dfull <- korvan:::cpp_dprojection_dense(v, raw, TRUE)
    # the kernels' pieces (the cone of size 20 in its low-rank form)
    kern <- korvan:::cone_dproj(v, raw, kernel = TRUE)
    expect_gt(ncol(kern$W), 0)
    expect_equal(korvan:::D_apply(kern, E), Dfull, tolerance = 1e-10, info = info)
    # the accurate pieces against central differences of the projection
    acc <- korvan:::cone_dproj(v, raw)
    h <- 1e-6
    fd <- vapply(seq_along(v), function(j) {
      e <- replace(numeric(length(v)), j, h)
      (korvan:::cone_project(v + e, raw, TRUE) - korvan:::cone_project(v - e, raw, TRUE)) / (2 * h)
    }, numeric(length(v)))
    expect_equal(korvan:::D_apply(acc, E), fd, tolerance = 1e-6, info = info)
    expect_equal(korvan:::D_apply(acc, E), Dfull, tolerance = 1e-5, info = info)
  }
})

test_that("the projection meets its optimality conditions at every scale", {
  K <- cones(z = 1, l = 3, q = c(4, 1), s = 3, ep = 2, ed = 1, p = c(0.3, 0.8))
  raw <- korvan:::cones_raw(K)
  lay <- korvan:::cone_layout(K)
  set.seed(4)
  for (scale in c(1e-200, 1e-8, 1, 1e8, 1e200)) {
    v <- rnorm(cone_dim(K)) * scale
    for (dual in c(FALSE, TRUE)) {
      p <- project_cone(v, K, dual = dual)
      info <- paste("scale", scale, "dual", dual)
      # p in the cone, v - p in the polar (minus the dual), orthogonal block by block
      expect_true(in_cone(p / scale, K, dual = dual, tol = 1e-12), info = info)
      expect_true(in_cone(-(v - p) / scale, K, dual = !dual, tol = 1e-12), info = info)
      for (r in seq_len(nrow(lay))) {
        i <- korvan:::block_index(lay, r)
        pi <- p[i] / scale; vi <- v[i] / scale
        expect_lt(abs(sum(pi * (vi - pi))), 1e-12 * max(1, sum(vi^2)), label = info)
      }
    }
  }
})

test_that("margins are the distance to the kinks, cone by cone", {
  K <- cones(l = 3, q = 3, s = 2)
  raw <- korvan:::cones_raw(K)
  # orthant entries one by one, the second-order cone on its boundary, the
  # PSD block with eigenvalues (2, -0.5)
  v <- c(0.5, 0, -2, 5, 3, 4, korvan:::psd_pack(matrix(c(0.75, 1.25, 1.25, 0.75), 2)))
  mg <- korvan:::cone_margins(v, raw)
  expect_identical(mg$start, c(1L, 2L, 3L, 4L, 7L))
  expect_identical(mg$len, c(1L, 1L, 1L, 3L, 3L))
  expect_equal(mg$margin, c(0.5, 0, 2, 0, 0.5))
})
