test_that("cones() keeps argument order, drops zero sizes and prints", {
  K <- cones(z = 2, l = 3, q = c(3, 4), s = 2, ep = 2, ed = 1)
  expect_s3_class(K, "korvan_cones")
  expect_identical(vapply(K, `[[`, "", "name"), c("z", "l", "q", "s", "ep", "ed"))
  expect_identical(K[[3]]$size, c(3L, 4L))
  expect_equal(cone_dim(K), 2 + 3 + 7 + 3 + 6 + 3)
  K2 <- cones(l = 2, z = 1, q = 3, s = 0, f = 2, q = 0)
  expect_identical(vapply(K2, `[[`, "", "name"), c("l", "z", "q", "f"))
  expect_identical(K2[[3]]$size, 3L)
  # a second-order cone of dimension 0 among others is an error, as in the routines
  expect_error(cones(q = c(3, 0)), "a second-order cone needs size >= 1")
  expect_equal(cone_dim(cones()), 0)
  expect_output(print(K), "Product cone of dimension 24")
  expect_output(print(K), "second-order \\(3, 4\\)")
  expect_output(print(cones()), "dimension 0")
})

test_that("as_cones() accepts the raw list of blocks and named lists", {
  raw <- list(list(name = "z", size = 2), list(size = c(3, 4), name = "q"),
              list(name = "ep", size = 1))
  K <- as_cones(raw)
  expect_identical(unclass(K), list(list(name = "z", size = 2L),
                                    list(name = "q", size = c(3L, 4L)),
                                    list(name = "ep", size = 1L)))
  expect_identical(as_cones(list(z = 2, q = c(3, 4), ep = 1)), K)
  expect_identical(as_cones(K), K)
})

test_that("invalid cone descriptions give errors naming the problem", {
  cases <- list(
    list(quote(cones(2)), "must be named"),
    list(quote(cones(psd = 2)), "unknown cone code \"psd\""),
    list(quote(cones(l = -1)), "non-negative whole numbers"),
    list(quote(cones(q = 2.5)), "non-negative whole numbers"),
    list(quote(cones(l = NA)), "non-negative whole numbers"),
    list(quote(cones(l = "3")), "non-negative whole numbers"),
    list(quote(as_cones(list(list(name = "q")))), "\"name\" and \"size\""),
    list(quote(as_cones(3)), "cone description")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

# Projection optimality: p = P_K(x) lies in K, p - x lies in K*, and
# <p, p - x> = 0; and Moreau: x = P_K(x) - P_K*(-x).
test_that("project_cone() satisfies the projection's optimality conditions", {
  K <- cones(z = 2, l = 3, q = c(3, 4), s = c(2, 3), ep = 2, ed = 2)
  set.seed(11)
  for (trial in 1:5) {
    x <- rnorm(cone_dim(K)) * 2
    for (dual in c(FALSE, TRUE)) {
      p <- project_cone(x, K, dual = dual)
      info <- paste("trial", trial, "dual", dual)
      expect_true(in_cone(p, K, dual = dual, tol = 1e-6), info = info)
      expect_true(in_cone(p - x, K, dual = !dual, tol = 1e-6), info = info)
      expect_lt(abs(sum(p * (p - x))), 1e-6 * max(1, sum(x^2)))
      expect_equal(x, p - project_cone(-x, K, dual = !dual), tolerance = 1e-6,
                   info = info)
    }
  }
})

test_that("in_cone() separates points inside and outside each cone", {
  e <- exp(1)
  cases <- list(
    list(cones(z = 2), c(0, 0), c(0, 1e-3)),
    list(cones(l = 2), c(0, 1), c(1, -1e-3)),
    list(cones(q = 3), c(5, 3, 4), c(5, 3, 4.01)),
    list(cones(s = 2), c(1, sqrt(2), 1), c(1, sqrt(2) * 1.01, 1)),
    list(cones(ep = 1), c(1, 1, e), c(1, 1, e - 1e-3)),
    list(cones(ed = 1), c(-1, 0, 1 / e), c(-1, 0, 1 / e - 1e-3))
  )
  for (cs in cases) {
    expect_true(in_cone(cs[[2]], cs[[1]]), info = format(cs[[1]][[1]]$name))
    expect_false(in_cone(cs[[3]], cs[[1]]), info = format(cs[[1]][[1]]$name))
  }
  # the zero cone's dual is the whole space
  expect_true(in_cone(c(-7, 3), cones(z = 2), dual = TRUE))
  expect_error(in_cone(1:3, cones(l = 2)), "length 2")
  expect_error(project_cone(c(1, NA), cones(l = 2)), "NA")
})

test_that("the R table of cone kinds states what the compiled table states", {
  cpp <- korvan:::cpp_cone_kinds()
  r_codes <- korvan:::cone_codes()
  expect_setequal(unlist(lapply(cpp, `[[`, "codes")), r_codes)
  for (k in cpp) {
    rk <- korvan:::cone_kind_of(k$codes[1])
    info <- k$codes[1]
    expect_identical(rk$codes, k$codes, info = info)
    expect_true(startsWith(k$label, rk$label), info = paste(info, k$label, rk$label))
    expect_identical(rk$kernels, k$in_kernels, info = info)
    expect_identical(rk$kinks, k$kinks, info = info)
    if (rk$sizes_are == "counts") {
      # (a kind whose sizes are parameters has cones of a fixed length)
      expect_equal(rk$block_len(1:4), k$block_length, info = info)
      if (k$min_size >= 1) expect_false(is.null(rk$check_size(k$min_size - 1)), info = info)
      expect_null(rk$check_size(k$min_size), info = info)
      if (k$max_size > 0) {
        expect_null(rk$check_size(k$max_size), info = info)
        expect_false(is.null(rk$check_size(k$max_size + 1)), info = info)
      }
    }
  }
})
