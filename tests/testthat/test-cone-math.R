# The cone mathematics the R layer keeps beside the kernels (cone_math.R),
# checked against its C++ twins: the derivative of the projection, applied
# block by block, as the dense matrix of the kernels; its sparse pieces as the
# same matrix; the accurate exponential-cone blocks as the kernel's.

test_that("every R twin of the projection derivative equals the kernel's dense form", {
  K <- cones(z = 2, l = 3, q = c(3, 4, 20), s = c(2, 3), ep = 2, ed = 2)
  lay <- korvan:::cone_layout(K)
  E <- diag(cone_dim(K))
  set.seed(3)
  for (trial in 1:3) {
    v <- rnorm(cone_dim(K)) * 2
    info <- paste("trial", trial)
    Dfull <- korvan:::cpp_dprojection_dense(v, korvan:::cones_raw(K), TRUE)
    blocks <- korvan:::dproj_blocks(v, lay)
    expect_equal(korvan:::apply_dproj(blocks, E), Dfull, tolerance = 1e-10, info = info)
    # large PSD blocks through their eigen-decomposition
    eig <- korvan:::dproj_blocks(v, lay, psd_dense_max = 0L)
    expect_equal(korvan:::apply_dproj(eig, E), Dfull, tolerance = 1e-10, info = info)
    # the sparse pieces of the sparse road, D = Δ + W C W' (the cone of size 20
    # in its low-rank form)
    sp <- korvan:::dproj_sparse(blocks)
    m <- length(v)
    D <- as.matrix(Matrix::sparseMatrix(i = sp$i, j = sp$j, x = sp$x, dims = c(m, m)))
    W <- as.matrix(Matrix::sparseMatrix(i = sp$W$i, j = sp$W$j, x = sp$W$x,
                                        dims = c(m, sp$W$ncol)))
    expect_gt(sp$W$ncol, 0)
    expect_equal(D + W %*% as.matrix(Matrix::bdiag(sp$C)) %*% t(W), Dfull, tolerance = 1e-10,
                 info = info)
    # the accurate exponential-cone blocks agree with the kernel's to its accuracy
    acc <- korvan:::apply_dproj(korvan:::dproj_blocks(v, lay, exp = "accurate"), E)
    expect_equal(acc, Dfull, tolerance = 1e-5, info = info)
  }
})
