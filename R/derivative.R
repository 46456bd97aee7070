# Forward and reverse derivatives of the solution of a cone program.
#
# With Q = [0 A' c; -A 0 b; -c' -b' 0], z = (x, y - s, 1), D = DP_K*(y - s),
# M = (Q - I) blockdiag(I, D, 1) + I:
#   forward:  M dz = -dQ (x, y, 1);  dx = du - x dw, dy = D dv - y dw,
#             ds = D dv - dv - s dw
#   reverse:  M' r = (gx, D (gy + gs) - gs, -x'gx - y'gy - s'gs);
#             dA = r2 x' - y r1', db = -r2 + r3 y, dc = -r1 + r3 x

#' A cone program's solution from any source
#'
#' Wraps a primal-dual solution (x, y, s) of
#' \eqn{\min c^T x} s.t. \eqn{A x + s = b,\ s \in K} obtained elsewhere (another
#' solver, a known solution) into the object that [derivative()] and
#' [adjoint_derivative()] take. The solution must use the conventions of
#' [cones()]: y is the dual variable with \eqn{A^T y + c = 0,\ y \in K^*}.
#'
#' @inheritParams solve_cone_program
#' @param x,y,s Primal variable (length n), dual variable and slack (length m).
#' @param solver A label for the source of the solution.
#' @return An object of class `korvan_solution` with status `"optimal"`. A
#'   warning says when (x, y, s) misses the optimality conditions
#'   (feasibility, complementarity, cone membership) by more than 1e-6
#'   relative to the size of the data.
#' @examples
#' # minimise x subject to x >= 1: x = 1, s = 0, y = 1
#' sol <- cone_solution(A = matrix(-1), b = -1, c = 1, cones = cones(l = 1),
#'                      x = 1, y = 1, s = 0)
#' derivative(sol, db = -1)$dx   # moving the bound to 1 + t moves x by t
#' @export
cone_solution <- function(A, b, c, cones, x, y, s, solver = "user") {
  A <- as_dgc(A)
  K <- as_cones(cones)
  m <- nrow(A); n <- ncol(A)
  check_numeric(b, "b", m, "the number of rows of `A`")
  check_numeric(c, "c", n, "the number of columns of `A`")
  check_numeric(x, "x", n, "the number of columns of `A`")
  check_numeric(y, "y", m, "the number of rows of `A`")
  check_numeric(s, "s", m, "the number of rows of `A`")
  if (cone_dim(K) != m)
    stop("the dimension of `cones` (", cone_dim(K), ") must equal the number ",
         "of rows of `A` (", m, ")", call. = FALSE)
  sol <- structure(list(x = as.numeric(x), y = as.numeric(y), s = as.numeric(s),
                        status = "optimal", solver = solver, timing = NA_real_,
                        info = list(status = "given", iterations = NA_integer_),
                        A = A, b = as.numeric(b), c = as.numeric(c), cones = K,
                        cache = new.env(parent = emptyenv())),
                   class = "korvan_solution")
  r <- solution_residuals(sol)
  scale <- 1 + max(abs(A@x), abs(b), abs(c), abs(x), abs(y), abs(s))
  worst <- max(unlist(r[c("primal_residual", "dual_residual", "gap",
                          "s_distance", "y_distance")]))
  if (!is.finite(worst) || worst > 1e-6 * scale)
    warning(sprintf(paste0("(x, y, s) does not satisfy the optimality conditions ",
                           "(largest residual %.2g): check the sign of y ",
                           "(A'y + c = 0, y in the dual cone) and s = b - A x"),
                    worst), call. = FALSE)
  sol
}

#' Derivatives of the solution of a cone program
#'
#' `derivative()` (forward mode) returns how the solution (x, y, s) moves
#' when the data move in the direction (dA, db, dc): the directional
#' derivative \eqn{(dx, dy, ds)}. `adjoint_derivative()` (reverse mode) takes
#' the gradients (dx, dy, ds) of a scalar loss with respect to x, y and s and
#' returns the gradient of that loss with respect to the data (dA, db, dc);
#' dA is a sparse matrix on the pattern of A.
#'
#' Both solve a linear system with the derivative operator M of the
#' homogeneous embedding at the solution: `method = "lsqr"` (default) solves
#' it matrix-free by LSQR, `method = "dense"` forms M and solves densely
#' (fine for a few thousand rows and columns). The solution must be unique and
#' strictly complementary for the derivative to exist; near such points M is
#' ill-conditioned. LSQR warns, naming the cause, when it stops for an
#' ill-conditioned operator or at its iteration limit, or when its condition
#' estimate times its tolerance allows a relative error above 1e-3. The dense
#' method solves the normal equations, which square the condition number.
#'
#' What does not depend on the direction (the embedding matrix, the
#' projection derivative blocks, the dense M) is computed once per solution
#' and reused by later calls.
#'
#' @param sol A `korvan_solution` from [solve_cone_program()] or
#'   [cone_solution()].
#' @param dA,db,dc Perturbation of the data: an m x n matrix (dense or
#'   sparse), vectors of length m and n. `NULL` means zero.
#' @param method `"lsqr"` or `"dense"`.
#' @param damp,atol,btol,conlim,iter_lim LSQR settings: damping, stopping
#'   tolerances, condition-number limit and iteration limit (`NULL`: ten times
#'   the size of M, at most 100000).
#' @return `derivative()`: a list with `dx`, `dy`, `ds`. With `method =
#'   "lsqr"` the attribute `"lsqr"` holds LSQR's statistics.
#' @examples
#' # minimise -x1 - x2 subject to x1 + 2 x2 <= 4, 3 x1 + x2 <= 6, x >= 0
#' A <- rbind(c(1, 2), c(3, 1), -diag(2))
#' b <- c(4, 6, 0, 0)
#' x <- c(1.6, 1.2)                      # the optimum, where rows 1 and 2 bind
#' sol <- cone_solution(A, b, c = c(-1, -1), cones = cones(l = 4),
#'                      x = x, y = c(0.4, 0.2, 0, 0), s = b - A %*% x)
#' # how the optimum moves as the first capacity grows
#' derivative(sol, db = c(1, 0, 0, 0))$dx
#' # gradient of x1 + x2 with respect to A, b, c
#' g <- adjoint_derivative(sol, dx = c(1, 1))
#' g$db
#' @export
derivative <- function(sol, dA = NULL, db = NULL, dc = NULL,
                       method = c("lsqr", "dense"), damp = 0, atol = 1e-12,
                       btol = 1e-12, conlim = 1e12, iter_lim = NULL) {
  method <- match.arg(method)
  st <- derivative_setup(sol)
  m <- length(sol$s); n <- length(sol$x)
  x <- sol$x; y <- sol$y; s <- sol$s
  dA <- check_perturbation(dA, m, n)
  db <- check_dir(db, "db", m, "the number of rows of A")
  dc <- check_dir(dc, "dc", n, "the number of columns of A")
  # g = dQ (x, y, 1)
  g <- c(as.numeric(Matrix::crossprod(dA, y)) + dc,
         -as.numeric(dA %*% x) + db,
         -sum(dc * x) - sum(db * y))
  out <- solve_M(sol, st, -g, adjoint = FALSE, method, damp, atol, btol,
                 conlim, iter_lim)
  dz <- out$solution
  du <- dz[seq_len(n)]; dv <- dz[n + seq_len(m)]; dw <- dz[n + m + 1L]
  Ddv <- apply_D(st, dv)
  res <- list(dx = du - x * dw, dy = Ddv - y * dw, ds = Ddv - dv - s * dw)
  if (!is.null(out$info)) attr(res, "lsqr") <- out$info
  res
}

#' @rdname derivative
#' @param dx,dy,ds For `adjoint_derivative()`: gradients of the loss with
#'   respect to x (length n), y and s (length m). `NULL` means zero.
#' @return `adjoint_derivative()`: a list with `dA` (a `dgCMatrix` with the
#'   pattern of A), `db` and `dc`.
#' @export
adjoint_derivative <- function(sol, dx = NULL, dy = NULL, ds = NULL,
                               method = c("lsqr", "dense"), damp = 0,
                               atol = 1e-12, btol = 1e-12, conlim = 1e12,
                               iter_lim = NULL) {
  method <- match.arg(method)
  st <- derivative_setup(sol)
  m <- length(sol$s); n <- length(sol$x)
  x <- sol$x; y <- sol$y; s <- sol$s
  gx <- check_dir(dx, "dx", n, "the length of x")
  gy <- check_dir(dy, "dy", m, "the length of y")
  gs <- check_dir(ds, "ds", m, "the length of s")
  rhs <- c(gx, apply_D(st, gy + gs) - gs, -sum(x * gx) - sum(y * gy) - sum(s * gs))
  out <- solve_M(sol, st, rhs, adjoint = TRUE, method, damp, atol, btol,
                 conlim, iter_lim)
  r <- out$solution
  r1 <- r[seq_len(n)]; r2 <- r[n + seq_len(m)]; r3 <- r[n + m + 1L]
  # dA = r2 x' - y r1', only on the pattern of A
  A <- sol$A
  i <- A@i + 1L
  j <- rep.int(seq_len(n), diff(A@p))
  dA <- A
  dA@x <- r2[i] * x[j] - y[i] * r1[j]
  res <- list(dA = dA, db = -r2 + r3 * y, dc = -r1 + r3 * x)
  if (!is.null(out$info)) attr(res, "lsqr") <- out$info
  res
}

check_dir <- function(v, what, len, len_what) {
  if (is.null(v)) return(numeric(len))
  if (methods::is(v, "Matrix") || is.matrix(v)) {
    if (min(dim(v)) != 1L)
      stop("`", what, "` must be a vector of length ", len, call. = FALSE)
    v <- as.numeric(as.matrix(v))
  }
  check_numeric(v, what, len, len_what)
  as.numeric(v)
}

check_perturbation <- function(dA, m, n) {
  if (is.null(dA)) return(Matrix::sparseMatrix(i = integer(), j = integer(),
                                                x = numeric(), dims = c(m, n)))
  if (!(methods::is(dA, "Matrix") || (is.matrix(dA) && is.numeric(dA))))
    stop("`dA` must be a numeric matrix (dense or sparse) of dimension ", m,
         " x ", n, call. = FALSE)
  if (!identical(as.integer(dim(dA)), as.integer(c(m, n))))
    stop("`dA` is ", nrow(dA), " x ", ncol(dA), " but must be ", m, " x ", n,
         " like A", call. = FALSE)
  dA <- as_dgc(dA, "dA")
  if (any(!is.finite(dA@x))) stop("`dA` contains non-finite values", call. = FALSE)
  dA
}

# Checks the solution can be differentiated and builds (once) what every
# derivative of it shares: Q, v = y - s and the blocks of D = DP_K*(v).
derivative_setup <- function(sol) {
  if (!inherits(sol, "korvan_solution"))
    stop("`sol` must be a solution from solve_cone_program() or ",
         "cone_solution()", call. = FALSE)
  arg_valid_matrix_object(sol$A, "sol$A")
  if (!inherits(sol$A, "dgCMatrix") || length(sol$x) != ncol(sol$A) ||
      length(sol$y) != nrow(sol$A) || length(sol$s) != nrow(sol$A) ||
      length(sol$b) != nrow(sol$A) || length(sol$c) != ncol(sol$A))
    stop("`sol` is inconsistent: x and c need one entry per column of A, y, s and b ",
         "one per row", call. = FALSE)
  if (sol$status %in% c("infeasible", "unbounded", "failed"))
    stop("cannot differentiate: solver \"", sol$solver, "\" reported ",
         status_phrase(sol$status), " (", sol$info$status, "), so there is no ",
         "solution to differentiate", call. = FALSE)
  if (sol$status == "optimal_inaccurate")
    warning("the solver reported an inaccurate solution (", sol$info$status,
            "); its derivative may be inaccurate too", call. = FALSE)
  cache <- sol$cache
  if (is.null(cache) || !is.environment(cache)) cache <- new.env(parent = emptyenv())
  if (is.null(cache$Q)) {
    cache$Q <- embedding_matrix(sol$A, sol$b, sol$c)
    cache$v <- sol$y - sol$s
    cache$D <- D_blocks(cache$v, sol$cones)
    cache$cones_raw <- cones_raw(sol$cones)
  }
  cache
}

# Q = [0 A' c; -A 0 b; -c' -b' 0] as a dgCMatrix, from A's triplets.
embedding_matrix <- function(A, b, c) {
  m <- nrow(A); n <- ncol(A); N <- n + m + 1L
  ai <- A@i + 1L
  aj <- rep.int(seq_len(n), diff(A@p))
  ax <- A@x
  bi <- which(b != 0); ci <- which(c != 0)
  i <- c(aj, n + ai, ci, rep(N, length(ci)), n + bi, rep(N, length(bi)))
  j <- c(n + ai, aj, rep(N, length(ci)), ci, rep(N, length(bi)), n + bi)
  x <- c(ax, -ax, c[ci], -c[ci], b[bi], -b[bi])
  methods::as(Matrix::sparseMatrix(i = i, j = j, x = x, dims = c(N, N)),
              "dgCMatrix")
}

# Blocks of D = DP_K*(v): zero (identity), orthant (diagonal) and second-order
# cones in closed form; exponential blocks and PSD blocks of packed length up
# to psd_dense_max as dense matrices from the projection-derivative kernel on
# that block alone; larger PSD blocks by their eigen-decomposition (a dense
# matrix of their derivative would hold n^4 / 4 entries).
D_blocks <- function(v, K, psd_dense_max = 496L) {
  lay <- cone_layout(K)
  lapply(seq_len(nrow(lay)), function(r) {
    row <- lay[r, ]
    idx <- block_index(row)
    vb <- v[idx]
    blk <- list(name = row$name, idx = idx)
    if (row$name == "l") blk$d <- (sign(vb) + 1) * 0.5
    else if (row$name == "q") blk$v <- vb
    else if (row$name == "s") {
      if (row$len <= psd_dense_max)
        blk$mat <- cpp_dprojection_dense(vb, list(list(name = "s", size = row$size)), TRUE)
      else blk$eig <- psd_dproj_setup(vb, row$size)
    } else if (row$name %in% c("ep", "ed")) {
      # one 3 x 3 matrix per cone, stacked in a 3 x 3 x k array
      k <- row$size
      blk$arr <- array(vapply(seq_len(k), function(t)
        cpp_dprojection_dense(vb[3 * t - (2:0)],
                              list(list(name = row$name, size = 1L)), TRUE),
        numeric(9)), c(3, 3, k))
    }
    blk
  })
}

# Derivative of the projection onto the PSD cone at X = Q diag(l) Q':
# Y -> Q (W o (Q'YQ)) Q' with W(i, j) = 1 for l_i, l_j >= 0, 0 for both
# negative, and l+ / (l+ - l-) for one of each.
psd_dproj_setup <- function(p, n) {
  e <- eigen(psd_unpack(p, n), symmetric = TRUE)
  l <- e$values
  pos <- l >= 0
  lp <- pmax(l, 0); lm <- pmin(l, 0)
  W <- outer(pos, pos, `&`) * 1
  mixed <- outer(pos, !pos, `&`)
  W[mixed] <- (outer(lp, lm, function(a, b) a / (a - b)))[mixed]
  W[t(mixed)] <- t(W)[t(mixed)]
  list(Q = e$vectors, W = W, n = n)
}

psd_dproj_apply <- function(eig, y) {
  Q <- eig$Q
  B <- crossprod(Q, psd_unpack(y, eig$n)) %*% Q
  psd_pack(Q %*% (eig$W * B) %*% t(Q))
}

# r = D x, block by block.
apply_D <- function(st, xv) {
  out <- xv
  for (blk in st$D) {
    idx <- blk$idx
    xb <- xv[idx]
    out[idx] <- switch(blk$name,
      z = xb,
      l = blk$d * xb,
      q = soc_dproj_apply(blk$v, xb),
      s = if (is.null(blk$mat)) psd_dproj_apply(blk$eig, xb)
          else as.numeric(blk$mat %*% xb),
      ep = , ed = {
        X <- matrix(xb, 3)
        a <- blk$arr
        k <- ncol(X)
        as.numeric(rbind(colSums(matrix(a[1, , ], 3, k) * X),
                         colSums(matrix(a[2, , ], 3, k) * X),
                         colSums(matrix(a[3, , ], 3, k) * X)))
      })
  }
  out
}

# Derivative of the projection onto the second-order cone at v = (t, z),
# applied to y = (y0, w): (1/(2||z||)) [||z||, z'; z, (t + ||z||) I - t u u'].
soc_dproj_apply <- function(v, y) {
  t <- v[1]; z <- v[-1]; nz <- sqrt(sum(z^2))
  if (t >= nz) return(y)
  if (-t >= nz) return(0 * y)
  u <- z / nz
  w <- y[-1]
  r0 <- y[1] * nz + sum(z * w)
  rz <- w * (t + nz) + z * y[1] - u * t * sum(u * w)
  c(r0, rz) / (2 * nz)
}

# Solve M dz = rhs (adjoint FALSE) or M' r = rhs (adjoint TRUE).
solve_M <- function(sol, st, rhs, adjoint, method, damp, atol, btol, conlim,
                    iter_lim) {
  n <- length(sol$x)
  N <- length(rhs)
  if (method == "dense") {
    # M z0 = 0 and M' p0 = 0 for z0 = (x, y - s, 1), p0 = (x, y, 1), since
    # D (y - s) = y and D (y + s) = y. The derivatives do not depend on those
    # components, so an extra row z0' (forward) or column p0 (adjoint) makes
    # the dense normal equations nonsingular without changing the answer.
    if (is.null(st$M))
      st$M <- cpp_M_dense(as.matrix(st$Q), st$cones_raw, sol$x, st$v, 1)
    if (adjoint) {
      p0 <- c(sol$x, sol$y, 1)
      Ma <- cbind(st$M, p0 / sqrt(sum(p0^2)))
      z <- cpp_solve_adjoint_derivative_dense(Ma, t(Ma), c(rhs, 0))
    } else {
      z0 <- c(sol$x, st$v, 1)
      Mf <- rbind(st$M, z0 / sqrt(sum(z0^2)))
      z <- cpp_solve_derivative_dense(Mf, t(Mf), c(rhs, 0))
    }
    if (any(!is.finite(z)))
      warning("the dense solve gave non-finite values: the derivative ",
              "operator is singular (the solution may not be unique or not ",
              "strictly complementary)", call. = FALSE)
    return(list(solution = z, info = NULL))
  }
  check_scalar(damp, "damp", 0); check_scalar(atol, "atol", 0)
  check_scalar(btol, "btol", 0); check_scalar(conlim, "conlim", 0)
  if (is.null(iter_lim)) iter_lim <- min(10 * N, 100000)
  check_scalar(iter_lim, "iter_lim", 1)
  r <- cpp_lsqr_M(st$Q, st$cones_raw, sol$x, st$v, 1, rhs, adjoint,
                  as.numeric(damp), as.numeric(atol), as.numeric(btol),
                  as.numeric(conlim), as.integer(iter_lim))
  info <- r[setdiff(names(r), "solution")]
  if (r$istop == 7L)
    warning(sprintf(paste0("LSQR stopped at its iteration limit (iter_lim = %d) ",
                           "before converging: the derivative may be inaccurate; ",
                           "raise `iter_lim` or use method = \"dense\""),
                    as.integer(iter_lim)), call. = FALSE)
  else if (r$istop %in% c(3L, 6L))
    warning(sprintf(paste0("LSQR stopped because the derivative operator is ",
                           "ill-conditioned (condition estimate %.3g%s): the ",
                           "derivative may be inaccurate; the solution may not ",
                           "be unique or not strictly complementary"),
                    r$acond, if (r$istop == 3L)
                      sprintf(" reached conlim = %.3g", conlim)
                    else " too large for machine precision"), call. = FALSE)
  else if (r$acond * max(atol, btol, .Machine$double.eps) > 1e-3)
    # converged, but the tolerance times the condition allows a large error
    warning(sprintf(paste0("the derivative operator is ill-conditioned ",
                           "(condition estimate %.3g): with atol = %.3g and ",
                           "btol = %.3g the derivative may have a relative error ",
                           "of about %.2g; lower `atol` and `btol` or use ",
                           "method = \"dense\""),
                    r$acond, atol, btol,
                    r$acond * max(atol, btol, .Machine$double.eps)), call. = FALSE)
  list(solution = r$solution, info = info)
}

check_scalar <- function(v, what, lower) {
  if (!is.numeric(v) || length(v) != 1L || is.na(v) || v < lower)
    stop("`", what, "` must be a single number >= ", lower, call. = FALSE)
  invisible(TRUE)
}
