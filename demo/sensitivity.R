## Sensitivity of an optimal portfolio, computed by korvan both ways and
## checked against finite differences of re-solving.
##
##   maximise  mu'w   subject to  sum(w) = 1,  w >= 0,  ||F w|| <= sigma
##
## as the cone program  min c'x  s.t.  A x + s = b,  s in K  with x = w,
## c = -mu and K = zero(1) x orthant(p) x second-order(1 + k), where F
## (k x p) holds factor and specific risk.
library(korvan)

set.seed(42)
p <- 6                                         # assets
mu <- c(0.04, 0.06, 0.08, 0.05, 0.11, 0.09)    # expected returns
F <- rbind(matrix(rnorm(2 * p, sd = 0.05), 2, p),  # two risk factors
           diag(c(0.05, 0.08, 0.12, 0.06, 0.20, 0.15)))  # specific risk
k <- nrow(F)
sigma <- 0.07                                  # risk budget

A <- rbind(rep(1, p),              # sum(w) = 1      (zero cone)
           -diag(p),               # w >= 0          (orthant)
           rep(0, p), -F)          # (sigma, F w)    (second-order cone)
b <- c(1, rep(0, p), sigma, rep(0, k))
K <- cones(z = 1, l = p, q = 1 + k)
solve_portfolio <- function(mu, sigma) {
  bb <- b; bb[p + 2] <- sigma
  solve_cone_program(A, bb, -mu, K)
}

sol <- solve_portfolio(mu, sigma)
w <- sol$x
cat(sprintf("Portfolio of %d assets, risk budget %.2f, solved by %s (%s) in %.3f s\n",
            p, sigma, sol$solver, sol$status, sol$timing))
cat("  optimal weights:         ", sprintf("%7.4f", w), "\n")

## Forward mode: how the weights move as the risk budget grows.
db <- numeric(length(b)); db[p + 2] <- 1
fw <- derivative(sol, db = db)$dx
h <- 1e-5
fd <- (solve_portfolio(mu, sigma + h)$x - solve_portfolio(mu, sigma - h)$x) / (2 * h)
cat("Forward mode, d weights / d sigma\n")
cat("  korvan:                  ", sprintf("%7.4f", fw), "\n")
cat("  re-solving (finite diff.)", sprintf("%7.4f", fd), "\n")
cat(sprintf("  largest difference: %.1e\n", max(abs(fw - fd))))

## Reverse mode: gradient of the portfolio's expected return under a second
## opinion nu of the returns, nu'w(mu), with respect to mu (mu = -c).
nu <- c(0.05, 0.05, 0.07, 0.06, 0.09, 0.10)
g <- adjoint_derivative(sol, dx = nu)
grad <- -g$dc
fd_grad <- vapply(seq_len(p), function(i) {
  e <- numeric(p); e[i] <- h
  (sum(nu * solve_portfolio(mu + e, sigma)$x) -
     sum(nu * solve_portfolio(mu - e, sigma)$x)) / (2 * h)
}, numeric(1))
cat("Reverse mode, d (nu'w) / d mu\n")
cat("  korvan:                  ", sprintf("%7.4f", grad), "\n")
cat("  re-solving (finite diff.)", sprintf("%7.4f", fd_grad), "\n")
cat(sprintf("  largest difference: %.1e\n", max(abs(grad - fd_grad))))
## The same gradient gives d (nu'w) / d sigma, from one reverse pass:
cat(sprintf("  and d (nu'w) / d sigma = %.4f (forward mode: %.4f)\n",
            g$db[p + 2], sum(nu * fw)))
