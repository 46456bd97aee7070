# Solving a cone program with a real solver and mapping its solution back.
#
#   minimise c'x  subject to  A x + s = b,  s in K;   dual: A'y + c = 0, y in K*.

solver_info <- list(
  clarabel = list(pkg = "clarabel", cones = c("z", "l", "q", "s", "ep", "ed"),
                  kind = "interior-point"),
  ecos = list(pkg = "ECOSolveR", cones = c("z", "l", "q", "ep", "ed"),
              kind = "interior-point"),
  scs = list(pkg = "scs", cones = c("z", "l", "q", "s", "ep", "ed"),
             kind = "first-order")
)

#' Solve a cone program with a real solver
#'
#' Solves
#' \deqn{\min_x c^T x \quad \mathrm{s.t.} \quad A x + s = b,\ s \in K}
#' and its dual \eqn{\min_y b^T y} s.t. \eqn{A^T y + c = 0,\ y \in K^*} with one
#' of the solvers installed (CRAN packages `clarabel`, `ECOSolveR`, `scs`),
#' mapping each solver's conventions (equality rows, cone order,
#' exponential-cone coordinate order, PSD packing, dual signs) to the ones of
#' [cones()]. The result keeps what [derivative()] and
#' [adjoint_derivative()] need.
#'
#' `solver = "auto"` picks the first installed solver, in the order clarabel,
#' ECOS, SCS, that supports every cone of the problem: interior-point solvers
#' give accurate solutions, hence accurate derivatives. ECOS does not support
#' PSD cones. Dual exponential cones are passed to ECOS and Clarabel as
#' exponential cones through the linear map (u, v, w) -> (u - v, -u, w).
#'
#' Default tolerances are tighter than the solvers' own (derivatives need
#' accurate solutions); `...` overrides them and passes other settings:
#' arguments of `ECOSolveR::ecos.control()`, entries of the `control` list of
#' `scs::scs()`, or arguments of `clarabel::clarabel_control()`.
#'
#' With `refine = TRUE` (default) an optimal solution is polished by at most
#' three Newton steps on the normalised residual of the homogeneous embedding,
#' each solved by LSQR (at most 2000 iterations) with the same derivative
#' operator that [derivative()] uses; a step is kept only if it lowers the
#' residual. Interior-point solvers
#' stop on the central path, where the dual variable of a curved cone
#' (second-order, exponential) can be much less accurate than the primal one;
#' refinement restores it, and with it the accuracy of the derivatives. The
#' residual before and after is in `info$refine`.
#'
#' A solution whose status is not `"optimal"` (infeasible, unbounded, solver
#' failure) gives a warning here and cannot be differentiated.
#'
#' @param A Constraint matrix, m x n: anything `Matrix` can coerce to a
#'   sparse matrix (base matrix, `Matrix` classes).
#' @param b Numeric vector of length m.
#' @param c Numeric vector of length n.
#' @param cones The cone K: a [cones()] description or a list of blocks; its
#'   dimension must be m.
#' @param solver `"auto"`, `"clarabel"`, `"ecos"` or `"scs"`.
#' @param refine Polish the solver's solution by Newton steps on the
#'   residual of the program's optimality conditions (see Details).
#' @param ... Solver settings (see Details).
#' @return An object of class `korvan_solution`: a list with `x`, `y`, `s`,
#'   `status` (`"optimal"`, `"optimal_inaccurate"`, `"infeasible"`,
#'   `"unbounded"` or `"failed"`), `solver`, `timing` (seconds spent in the
#'   solver), `info` (the solver's own status text and iteration count), and
#'   the problem data `A` (a `dgCMatrix`), `b`, `c`, `cones`.
#' @examples
#' # minimise -x1 - x2 subject to x1 + 2 x2 <= 4, 3 x1 + x2 <= 6, x >= 0
#' A <- rbind(c(1, 2), c(3, 1), -diag(2))
#' sol <- solve_cone_program(A, b = c(4, 6, 0, 0), c = c(-1, -1),
#'                           cones = cones(l = 4))
#' sol
#' sol$x
#' @export
solve_cone_program <- function(A, b, c, cones, solver = "auto", refine = TRUE,
                               ...) {
  A <- as_dgc(A)
  K <- as_cones(cones)
  m <- nrow(A); n <- ncol(A)
  check_numeric(b, "b", m, "the number of rows of `A`")
  check_numeric(c, "c", n, "the number of columns of `A`")
  if (any(!is.finite(A@x))) stop("`A` contains non-finite entries", call. = FALSE)
  if (cone_dim(K) != m)
    stop("the dimension of `cones` (", cone_dim(K), ") must equal the number ",
         "of rows of `A` (", m, ")", call. = FALSE)
  b <- as.numeric(b); c <- as.numeric(c)
  solver <- choose_solver(solver, K)
  adapter <- switch(solver, clarabel = solve_clarabel, ecos = solve_ecos,
                    scs = solve_scs)
  res <- adapter(A, b, c, K, list(...))
  ref <- NULL
  if (isTRUE(refine) && res$status %in% c("optimal", "optimal_inaccurate")) {
    ref <- tryCatch(refine_solution(A, b, c, K, res$x, res$y, res$s),
                    error = function(e) NULL)
    if (!is.null(ref)) {
      res$x <- ref$x; res$y <- ref$y; res$s <- ref$s
      ref <- ref[c("residual_before", "residual_after", "steps")]
    }
  }
  sol <- list(x = res$x, y = res$y, s = res$s, status = res$status,
              solver = solver, timing = res$timing,
              info = list(status = res$raw_status, iterations = res$iterations,
                          refine = ref),
              A = A, b = b, c = c, cones = K, cache = new.env(parent = emptyenv()))
  class(sol) <- "korvan_solution"
  if (sol$status != "optimal")
    warning("solver \"", solver, "\" reported ", status_phrase(sol$status),
            " (", res$raw_status, ")",
            if (sol$status != "optimal_inaccurate")
              "; this is not a solution and cannot be differentiated",
            call. = FALSE)
  sol
}

status_phrase <- function(status) {
  switch(status,
    optimal = "an optimal solution",
    optimal_inaccurate = "an inaccurate solution",
    infeasible = "the problem infeasible",
    unbounded = "the problem unbounded",
    failed = "a failure")
}

as_dgc <- function(A, what = "A") {
  arg_valid_matrix_object(A, what)
  if (inherits(A, "dgCMatrix")) return(A)
  M <- tryCatch({
    if (is.data.frame(A)) A <- as.matrix(A)
    if (!methods::is(A, "Matrix")) {
      if (!(is.numeric(A) || is.logical(A)) || length(dim(A)) != 2L)
        stop("not a matrix")
      A <- Matrix::Matrix(A, sparse = TRUE, doDiag = FALSE)
    }
    A <- methods::as(A, "CsparseMatrix")
    A <- methods::as(A, "generalMatrix")
    methods::as(A, "dMatrix")
  }, error = function(e)
    stop("`", what, "` must be a numeric matrix or a Matrix object that can be ",
         "coerced to a sparse matrix, not ", class(A)[1], call. = FALSE))
  if (!inherits(M, "dgCMatrix")) M <- methods::as(M, "dgCMatrix")
  M
}

check_numeric <- function(x, what, len, len_what) {
  if (!is.numeric(x) || !is.null(dim(x)) && length(dim(x)) > 1L && min(dim(x)) > 1L)
    stop("`", what, "` must be a numeric vector", call. = FALSE)
  if (length(x) != len)
    stop("`", what, "` has length ", length(x), " but must have length ", len,
         " (", len_what, ")", call. = FALSE)
  if (any(!is.finite(x)))
    stop("`", what, "` contains non-finite values", call. = FALSE)
  invisible(TRUE)
}

used_codes <- function(K) unique(cone_layout(K)$name)

#' @rdname solve_cone_program
#' @return `available_solvers()`: the names of the solvers whose packages are
#'   installed.
#' @export
available_solvers <- function() {
  ok <- vapply(solver_info, function(s) has_package(s$pkg),
               logical(1))
  names(solver_info)[ok]
}

has_package <- function(pkg) requireNamespace(pkg, quietly = TRUE)

choose_solver <- function(solver, K) {
  if (!is.character(solver) || length(solver) != 1L ||
      !solver %in% c("auto", names(solver_info)))
    stop("`solver` must be one of \"auto\", ",
         paste0("\"", names(solver_info), "\"", collapse = ", "), call. = FALSE)
  codes <- used_codes(K)
  supports <- function(s) all(codes %in% solver_info[[s]]$cones)
  if (solver == "auto") {
    fit <- Filter(supports, names(solver_info))
    inst <- Filter(function(s) has_package(solver_info[[s]]$pkg), fit)
    if (length(inst) == 0L)
      stop("no installed solver supports the cones of this problem; install one ",
           "of the R packages ",
           paste0("'", vapply(fit, function(s) solver_info[[s]]$pkg, ""), "'",
                  collapse = ", "),
           " (e.g. install.packages(\"", solver_info[[fit[1]]]$pkg, "\"))",
           call. = FALSE)
    return(inst[1])
  }
  bad <- setdiff(codes, solver_info[[solver]]$cones)
  if (length(bad))
    stop("solver \"", solver, "\" does not support ",
         paste0(cone_labels[bad], " cones (\"", bad, "\")", collapse = ", "),
         "; use ",
         paste0("\"", Filter(supports, names(solver_info)), "\"", collapse = " or "),
         call. = FALSE)
  pkg <- solver_info[[solver]]$pkg
  if (!has_package(pkg))
    stop("solver \"", solver, "\" needs the R package '", pkg,
         "', which is not installed: install.packages(\"", pkg, "\")", call. = FALSE)
  solver
}

# Row map to a solver's layout. `order` lists cone codes in the solver's order
# ("ed" may be mapped to "ep"). Returns perm (our rows in solver order) and a
# sparse T with (solver rows) = T (our rows)[perm], plus the solver's cone sizes.
#   ed -> ep:   (u, v, w) -> (u - v, -u, w)
#   ecos exp:   (x, y, z) -> (x, z, y)
#   upper PSD:  packed lower triangle by columns -> upper triangle by columns
solver_layout <- function(K, order, ed_as_ep = FALSE, ecos_exp = FALSE,
                          psd_upper = FALSE) {
  lay <- cone_layout(K)
  perm <- integer(); Ti <- integer(); Tj <- integer(); Tx <- numeric()
  sizes <- list(z = 0L, l = 0L, q = integer(), s = integer(), ep = 0L, ed = 0L)
  for (code in order) {
    rows <- lay[lay$name == code | (ed_as_ep & code == "ep" & lay$name == "ed"), ,
                drop = FALSE]
    for (r in seq_len(nrow(rows))) {
      row <- rows[r, ]
      idx <- block_index(row)
      off <- length(perm)
      k <- length(idx)
      if (row$name == "s" && psd_upper) {
        n <- row$size
        pos <- matrix(0L, n, n)
        pos[lower.tri(pos, diag = TRUE)] <- seq_len(k)   # our packed positions
        up <- t(pos)[upper.tri(pos, diag = TRUE)]        # upper by columns
        idx <- idx[up]
      }
      perm <- c(perm, idx)
      if (row$name %in% c("ep", "ed") && (ecos_exp || (ed_as_ep && row$name == "ed"))) {
        # per 3-block: B = P (ecos permutation) %*% E (ed map)
        E <- if (row$name == "ed" && ed_as_ep) rbind(c(1, -1, 0), c(-1, 0, 0), c(0, 0, 1))
             else diag(3)
        P <- if (ecos_exp) diag(3)[c(1, 3, 2), ] else diag(3)
        B <- P %*% E
        nz <- which(B != 0, arr.ind = TRUE)
        for (t in seq_len(k / 3)) {
          Ti <- c(Ti, off + 3 * (t - 1) + nz[, 1]); Tj <- c(Tj, off + 3 * (t - 1) + nz[, 2])
          Tx <- c(Tx, B[nz])
        }
      } else {
        Ti <- c(Ti, off + seq_len(k)); Tj <- c(Tj, off + seq_len(k)); Tx <- c(Tx, rep(1, k))
      }
      tgt <- if (row$name == "ed" && ed_as_ep) "ep" else row$name
      if (tgt %in% c("q", "s")) sizes[[tgt]] <- c(sizes[[tgt]], row$size)
      else sizes[[tgt]] <- sizes[[tgt]] + row$size
    }
  }
  m <- length(perm)
  T <- Matrix::sparseMatrix(i = Ti, j = Tj, x = Tx, dims = c(m, m))
  list(perm = perm, T = T, sizes = sizes)
}

# Map a solver's (s', y') back: s[perm] = T^-1 s', y[perm] = T' y'.
map_back <- function(L, s_solver, y_solver) {
  m <- length(L$perm)
  s <- numeric(m); y <- numeric(m)
  s[L$perm] <- as.numeric(Matrix::solve(L$T, s_solver))
  y[L$perm] <- as.numeric(Matrix::crossprod(L$T, y_solver))
  list(s = s, y = y)
}

transformed_data <- function(A, b, L) {
  list(A = methods::as(L$T %*% A[L$perm, , drop = FALSE], "CsparseMatrix"),
       b = as.numeric(L$T %*% b[L$perm]))
}

timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  val <- expr
  list(value = val, time = proc.time()[["elapsed"]] - t0)
}

solve_scs <- function(A, b, c, K, opts) {
  L <- solver_layout(K, c("z", "l", "q", "s", "ep", "ed"))
  d <- transformed_data(A, b, L)
  sz <- L$sizes
  cone <- list(z = sz$z, l = sz$l, q = sz$q, s = sz$s, ep = sz$ep, ed = sz$ed)
  cone <- cone[vapply(cone, function(v) length(v) > 0L && sum(v) > 0, logical(1))]
  control <- utils::modifyList(list(eps_abs = 1e-9, eps_rel = 1e-9,
                                    max_iters = 100000L, verbose = FALSE), opts)
  r <- timed(scs::scs(A = d$A, b = d$b, obj = c, cone = cone, control = control))
  res <- r$value
  raw <- res$info$status
  status <- switch(raw, solved = "optimal", solved_inaccurate = "optimal_inaccurate",
                   infeasible = , infeasible_inaccurate = "infeasible",
                   unbounded = , unbounded_inaccurate = "unbounded", "failed")
  back <- map_back(L, res$s, res$y)
  list(x = as.numeric(res$x), y = back$y, s = back$s, status = status,
       raw_status = raw, iterations = res$info$iter, timing = r$time)
}

solve_clarabel <- function(A, b, c, K, opts) {
  L <- solver_layout(K, c("z", "l", "q", "s", "ep"), ed_as_ep = TRUE,
                     psd_upper = TRUE)
  d <- transformed_data(A, b, L)
  sz <- L$sizes
  cone <- list(z = sz$z, l = sz$l, q = sz$q, s = sz$s, ep = sz$ep)
  cone <- cone[vapply(cone, function(v) length(v) > 0L && sum(v) > 0, logical(1))]
  cone <- lapply(cone, as.integer)
  control <- utils::modifyList(list(tol_gap_abs = 1e-9, tol_gap_rel = 1e-9,
                                    tol_feas = 1e-9,
                                    verbose = FALSE), opts)
  control <- do.call(clarabel::clarabel_control, control)
  r <- timed(clarabel::clarabel(A = d$A, b = d$b, q = c, cones = cone,
                                control = control))
  res <- r$value
  raw <- names(clarabel::solver_status_descriptions())[res$status]
  status <- switch(raw, Solved = "optimal", AlmostSolved = "optimal_inaccurate",
                   PrimalInfeasible = , AlmostPrimalInfeasible = "infeasible",
                   DualInfeasible = , AlmostDualInfeasible = "unbounded", "failed")
  back <- map_back(L, res$s, res$z)
  list(x = as.numeric(res$x), y = back$y, s = back$s, status = status,
       raw_status = raw, iterations = res$iterations, timing = r$time)
}

solve_ecos <- function(A, b, c, K, opts) {
  L <- solver_layout(K, c("z", "l", "q", "ep"), ed_as_ep = TRUE, ecos_exp = TRUE)
  d <- transformed_data(A, b, L)
  sz <- L$sizes
  meq <- sz$z
  rows_eq <- seq_len(meq)
  rows_cone <- setdiff(seq_along(d$b), rows_eq)
  dims <- list(l = as.integer(sz$l),
               q = if (length(sz$q)) as.integer(sz$q) else NULL,
               e = as.integer(sz$ep))
  control <- utils::modifyList(list(feastol = 1e-10, abstol = 1e-10,
                                    reltol = 1e-10, maxit = 200L), opts)
  control <- do.call(ECOSolveR::ecos.control, control)
  G <- methods::as(d$A[rows_cone, , drop = FALSE], "dgCMatrix")
  Aeq <- if (meq) methods::as(d$A[rows_eq, , drop = FALSE], "dgCMatrix") else NULL
  r <- timed(ECOSolveR::ECOS_csolve(c = c, G = if (length(rows_cone)) G else NULL,
                                    h = d$b[rows_cone], dims = dims, A = Aeq,
                                    b = d$b[rows_eq], control = control))
  res <- r$value
  flag <- res$retcodes[["exitFlag"]]
  status <- if (flag == 0) "optimal" else if (flag == 10) "optimal_inaccurate"
            else if (flag %in% c(1, 11)) "infeasible"
            else if (flag %in% c(2, 12)) "unbounded" else "failed"
  s_solver <- c(numeric(meq), as.numeric(res$s))
  y_solver <- c(as.numeric(res$y), as.numeric(res$z))
  back <- map_back(L, s_solver, y_solver)
  list(x = as.numeric(res$x), y = back$y, s = back$s, status = status,
       raw_status = res$infostring, iterations = res$retcodes[["iter"]],
       timing = r$time)
}

#' @export
print.korvan_solution <- function(x, ...) {
  cat("Cone program solved by ", x$solver, ": ", x$status, " (", x$info$status,
      ")\n", sep = "")
  cat(sprintf("  %d variables, %d constraint rows; objective c'x = %.8g\n",
              length(x$x), length(x$s), sum(x$c * x$x)))
  cat(sprintf("  solver time %.3g s, %s iterations\n", x$timing,
              format(x$info$iterations)))
  invisible(x)
}

#' @export
summary.korvan_solution <- function(object, ...) {
  r <- solution_residuals(object)
  structure(c(list(solver = object$solver, status = object$status,
                   solver_status = object$info$status,
                   n = length(object$x), m = length(object$s),
                   objective = sum(object$c * object$x),
                   timing = object$timing, cones = object$cones), r),
            class = "summary.korvan_solution")
}

#' @export
print.summary.korvan_solution <- function(x, ...) {
  cat("Cone program: ", x$n, " variables, ", x$m, " rows\n", sep = "")
  print(x$cones)
  cat("Solver ", x$solver, ": ", x$status, " (", x$solver_status, "), ",
      format(signif(x$timing, 3)), " s\n", sep = "")
  cat(sprintf("  primal objective c'x = %.10g\n  dual objective  -b'y = %.10g\n",
              x$objective, x$dual_objective))
  cat(sprintf("  primal residual ||Ax + s - b|| = %.2e\n", x$primal_residual))
  cat(sprintf("  dual residual   ||A'y + c||    = %.2e\n", x$dual_residual))
  cat(sprintf("  complementarity |s'y|          = %.2e\n", x$gap))
  cat(sprintf("  distance of s to K  = %.2e, of y to K* = %.2e\n",
              x$s_distance, x$y_distance))
  invisible(x)
}

# Residuals of the optimality conditions: feasibility, complementarity, and
# distances of s to K and y to K*.
solution_residuals <- function(sol) {
  x <- sol$x; y <- sol$y; s <- sol$s
  list(primal_residual = sqrt(sum((as.numeric(sol$A %*% x) + s - sol$b)^2)),
       dual_residual = sqrt(sum((as.numeric(Matrix::crossprod(sol$A, y)) + sol$c)^2)),
       gap = abs(sum(s * y)),
       dual_objective = -sum(sol$b * y),
       s_distance = sqrt(sum((s - project_cone(s, sol$cones))^2)),
       y_distance = sqrt(sum((y - project_cone(y, sol$cones, dual = TRUE))^2)))
}

# Newton refinement of (x, y, s) on the normalised residual of the embedding,
#   N(z) = (Q - I) P(z) + z,  P(u, v, w) = (u, P_K*(v), w),  z = (x, y - s, 1),
# which vanishes exactly at a solution; each step solves M dz = -N(z) by LSQR
# and rescales to w = 1 (N is positively homogeneous).
refine_solution <- function(A, b, c, K, x, y, s, steps = 3L) {
  n <- length(x); m <- length(s)
  Q <- embedding_matrix(A, b, c)
  raw <- cones_raw(K)
  residual <- function(u, v) {
    p <- c(u, project_cone(v, K, dual = TRUE), 1)
    as.numeric(Q %*% p) - p + c(u, v, 1)
  }
  u <- x; v <- y - s
  r <- residual(u, v)
  before <- nr <- sqrt(sum(r^2))
  # residuals at rounding level need no step
  tiny <- 1e-14 * (1 + max(0, abs(Q@x))) * (1 + sqrt(sum(u^2) + sum(v^2)))
  taken <- 0L
  for (k in seq_len(steps)) {
    if (!is.finite(nr) || nr <= tiny) break
    l <- cpp_lsqr_M(Q, raw, u, v, 1, -r, FALSE, 0, 1e-12, 1e-12, 1e12,
                    as.integer(min(10 * (n + m + 1), 2000)))
    z <- c(u, v, 1) + l$solution
    w <- z[n + m + 1L]
    if (!is.finite(w) || w <= 0) break
    u2 <- z[seq_len(n)] / w; v2 <- z[n + seq_len(m)] / w
    r2 <- residual(u2, v2)
    nr2 <- sqrt(sum(r2^2))
    if (!is.finite(nr2) || nr2 >= nr) break
    u <- u2; v <- v2; r <- r2; nr <- nr2
    taken <- taken + 1L
  }
  if (taken == 0L)
    return(list(x = x, y = y, s = s, residual_before = before,
                residual_after = before, steps = 0L))
  yy <- project_cone(v, K, dual = TRUE)
  list(x = u, y = yy, s = yy - v, residual_before = before,
       residual_after = nr, steps = taken)
}
