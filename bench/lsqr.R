# LSQR per iteration from R: korvan's lsqr_sparse and lsqr_M routines against
# the floor (the same iteration in C++ with inline sparse products, compiled by
# sourceCpp, reading the dgCMatrix in place) and a plain R LSQR written with
# Matrix products, alternating the four within every round.
#
#   Rscript bench/lsqr.R [rounds] [N ...]     (default 9 rounds, N = 1e3 … 1e6)
#
# Every time per iteration is (t(k2) − t(k1)) / (k2 − k1) over two calls of
# k1 and k2 iterations, which removes the per-call set-up (for korvan: the
# conversion and copies of Q, building M).
source(file.path(Sys.getenv("BENCH_DIR", "bench"), "common.R"))
load_helpers()
args <- commandArgs(TRUE)
rounds <- if (length(args) >= 1) as.integer(args[1]) else 9L
Ns <- if (length(args) >= 2) as.numeric(args[-1]) else c(1e3, 1e4, 1e5, 1e6)

# LSQR with damp = 0 for exactly iters iterations, matrix-free through Av and Atu.
lsqr_plain <- function(Av, Atu, b, n, iters) {
  x <- numeric(n); u <- b; beta <- sqrt(sum(u * u))
  u <- u / beta; v <- Atu(u); alpha <- sqrt(sum(v * v)); v <- v / alpha
  w <- v; rho_bar <- alpha; phi_bar <- beta
  anorm <- 0; ddnorm <- 0; xxnorm <- 0; z <- 0; cs2 <- -1; sn2 <- 0
  for (itn in seq_len(iters)) {
    u <- Av(v) - alpha * u; beta <- sqrt(sum(u * u))
    if (beta > 0) {
      u <- u / beta
      anorm <- sqrt(anorm^2 + alpha^2 + beta^2)
      v <- Atu(u) - beta * v; alpha <- sqrt(sum(v * v))
      if (alpha > 0) v <- v / alpha
    }
    rho_bar1 <- abs(rho_bar)
    rho <- sqrt(rho_bar1^2 + beta^2); cs <- rho_bar1 / rho; sn <- beta / rho
    theta <- sn * alpha; rho_bar <- -cs * alpha
    phi <- cs * phi_bar; phi_bar <- sn * phi_bar
    dk <- w / rho; x <- x + (phi / rho) * w; w <- v - (theta / rho) * w
    ddnorm <- ddnorm + sum(dk * dk)
    delta <- sn2 * rho; gamma_bar <- -cs2 * rho; zrhs <- phi - delta * z
    gamma <- sqrt(gamma_bar^2 + theta^2); cs2 <- gamma_bar / gamma; sn2 <- theta / gamma
    z <- zrhs / gamma; xxnorm <- xxnorm + z^2
  }
  x
}

# dpi as a sparse Matrix, from korvan's dense projection derivative of each block.
dpi_matrix <- function(p) {
  blocks <- list(Diagonal(length(p$u)))
  o <- 0
  for (cone in p$cones) {
    len1 <- switch(cone$name, z = , l = , q = 1, s = NA, ep = , ed = 3)
    pieces <- if (cone$name %in% c("z", "l")) cone$size
              else if (cone$name == "q") cone$size
              else if (cone$name == "s") cone$size * (cone$size + 1) / 2
              else rep(3L, cone$size)
    for (len in pieces) {
      if (len == 0) next
      idx <- o + seq_len(len)
      one <- list(list(name = cone$name,
                       size = if (cone$name %in% c("ep", "ed")) 1L
                              else if (cone$name == "s") as.integer((sqrt(8 * len + 1) - 1) / 2)
                              else len))
      blocks[[length(blocks) + 1]] <-
        if (cone$name == "z") Diagonal(len)
        else if (cone$name == "l") Diagonal(x = (sign(p$v[idx]) + 1) / 2)
        else Matrix(dprojection_dense(p$v[idx], one, dual = TRUE), sparse = TRUE)
      o <- o + len
    }
  }
  blocks[[length(blocks) + 1]] <- Diagonal(1, x = as.numeric(p$w >= 0))
  as(bdiag(blocks), "CsparseMatrix")
}

rows <- list()
for (N in Ns) {
  Q <- random_sparse(N, 10, seed = N)
  b <- rnorm(N)
  p <- random_point(N, seed = N + 1)
  D <- dpi_matrix(p)
  Av_s <- function(x) as.vector(Q %*% x)
  Atu_s <- function(y) as.vector(crossprod(Q, y))
  Av_M <- function(x) { d <- as.vector(D %*% x); as.vector(Q %*% d) - d + x }
  Atu_M <- function(y) as.vector(crossprod(D, as.vector(crossprod(Q, y)) - y)) + y
  k <- if (N <= 1e3) 400L else if (N <= 1e4) 40L else if (N <= 1e5) 8L else 3L
  k1 <- k; k2 <- 3L * k
  run_sparse <- function(kk) korvan:::cpp_lsqr_sparse(Q, b, 0, 0, 0, 0, kk)
  run_M <- function(kk) korvan:::cpp_lsqr_M(Q, p$cones, p$u, p$v, p$w, b, FALSE, 0, 0, 0, 0, kk)
  # the routines must run all k2 iterations for the difference to hold
  stopifnot(run_sparse(k2)$itn == k2, run_M(k2)$itn == k2)
  t <- matrix(NA, rounds, 6, dimnames = list(NULL, c("floor", "sparse", "M", "plain_s", "plain_M", "x")))
  for (r in seq_len(rounds)) {
    per_iter <- function(run) (timed(function() run(k2)) - timed(function() run(k1))) / (k2 - k1)
    jobs <- list(
      floor = function() per_iter(function(kk) floor_lsqr_r(Q, b, kk)),
      sparse = function() per_iter(run_sparse),
      M = function() per_iter(run_M),
      plain_s = function() per_iter(function(kk) lsqr_plain(Av_s, Atu_s, b, N, kk)),
      plain_M = function() per_iter(function(kk) lsqr_plain(Av_M, Atu_M, b, N, kk)))
    order <- (seq_along(jobs) + r - 2) %% length(jobs) + 1  # rotate every round
    for (j in order) t[r, names(jobs)[j]] <- jobs[[j]]()
  }
  med <- apply(t, 2, median)
  rows[[length(rows) + 1]] <- data.frame(
    N = format(N, scientific = TRUE), `nnz(Q)` = length(Q@x), check.names = FALSE,
    floor = fmt_time(med["floor"]),
    `lsqr_sparse` = fmt_time(med["sparse"]), `sparse / floor` = spread_txt(t[, "sparse"] / t[, "floor"]),
    `plain R, sparse` = fmt_time(med["plain_s"]), `plain R / lsqr_sparse` = spread_txt(t[, "plain_s"] / t[, "sparse"]),
    `lsqr_M` = fmt_time(med["M"]), `M / floor` = spread_txt(t[, "M"] / t[, "floor"]),
    `plain R, M` = fmt_time(med["plain_M"]), `plain R / lsqr_M` = spread_txt(t[, "plain_M"] / t[, "M"]))
  message("done N = ", N)
}
machine_line()
md_table(do.call(rbind, rows))
cat(sprintf(paste0("Seconds per iteration, medians of %d rounds; ratios median [min, max] over ",
                   "rounds, each taken within one round. korvan routines called through ",
                   ".Call; every time per iteration from two calls of k and 3k iterations.\n"), rounds))
