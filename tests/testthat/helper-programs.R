# Programs with closed-form derivatives, and a recorder of korvan's warnings.

# Records the classes of the korvan warnings raised by expr; returns the
# value with the classes as attribute "warned".
with_warnings <- function(expr) {
  classes <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    classes <<- c(classes, setdiff(class(w), c("korvan_warning", "warning", "condition")))
    invokeRestart("muffleWarning")
  }, message = function(m) invokeRestart("muffleMessage"))
  attr(value, "warned") <- classes
  value
}

# The lasso ½||F x - g||² + λ||x||₁ as a cone program in (x, t, r):
# minimise r/2 + λ·1't subject to ||F x - g||² <= r (one second-order cone
# (r + 1, r - 1, 2(F x - g))) and -t <= x <= t (orthant rows).
lasso_program <- function(N, p, lambda, seed) {
  set.seed(seed)
  F <- matrix(rnorm(N * p), N, p)
  g <- as.numeric(F %*% c(rnorm(p %/% 3) * 2, numeric(p - p %/% 3)) + rnorm(N))
  n <- 2 * p + 1
  Z <- matrix(0, N, p + 1)
  A <- rbind(cbind(diag(p), -diag(p), 0), cbind(-diag(p), -diag(p), 0),
             c(numeric(2 * p), -1), c(numeric(2 * p), -1), cbind(-2 * F, Z))
  list(A = A, b = c(numeric(2 * p), 1, -1, -2 * g), c = c(numeric(p), rep(lambda, p), 0.5),
       cones = cones(l = 2 * p, q = N + 2), F = F, g = g, p = p)
}

# dx on the active set S in the direction (dg, dλ): (F_S'F_S)^-1 (F_S'dg - sign(x_S) dλ)
lasso_derivative <- function(L, x, dg, dlambda) {
  S <- which(abs(x) > 1e-6 * max(abs(x)))
  dx <- numeric(L$p)
  FS <- L$F[, S, drop = FALSE]
  dx[S] <- solve(crossprod(FS), crossprod(FS, dg) - sign(x[S]) * dlambda)
  dx
}

# A refined solution of a program from the first installed solver of `prefer`.
cone_solution_from <- function(L, prefer = c("ecos", "clarabel", "scs")) {
  solver <- intersect(prefer, available_solvers())[1]
  testthat::skip_if(is.na(solver), "no solver installed")
  solve_cone_program(L$A, L$b, L$c, L$cones, solver = solver)
}
