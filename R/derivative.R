# Forward and reverse derivatives of the solution of a cone program, and the
# full Jacobian: the user-facing functions over the linearised system J and
# its roads (kkt.R), their right-hand sides and recoveries in J's unknowns,
# and the range a derivative holds over; the checks that say when a number
# may be wrong are in trust.R.

#' Derivatives of the solution of a cone program
#'
#' `derivative()` (forward mode) returns how the solution (x, y, s) moves
#' when the data move in the direction (dA, db, dc, dP): the directional
#' derivative (dx, dy, ds). `adjoint_derivative()` (reverse mode) takes the
#' gradients (dx, dy, ds) of a scalar loss with respect to x, y and s and
#' returns the gradient of that loss with respect to the data (dA, db, dc,
#' and dP for a program with a quadratic objective).
#'
#' Both solve one linear system: the linearised optimality conditions
#' J = \[\[P, A'D\], \[A, D - I\]\] at the solution (D the derivative of the
#' projection onto the dual cone at y - s; see `vignette("korvan")`), in the
#' unknowns (dx, dv) with dy = D dv and ds = dy - dv, nonsingular exactly when
#' the derivative exists. J is assembled in compiled code once per solution
#' and held, with its factor, by one object; three roads solve with it:
#' * `"sparse"`: J's sparse LU, made in compiled code once per solution (its
#'   fill-reducing column order once per pattern, shared by the solves of one
#'   [cone_program()]); a solution refined by [solve_cone_program()] arrives
#'   with the factor of refinement's last step, and the first derivative
#'   starts from it. Every later call on the same solution (forward or
#'   reverse, any number of directions, taken together as a block) costs
#'   triangular solves with a step of iterative refinement. A factor that
#'   would hold more than `getOption("korvan.max_factor_nnz")` (default 5e7)
#'   nonzeros is not attempted (or stopped as soon as it passes that): LSQR
#'   takes over, with a message.
#' * `"dense"`: the same J, factored by a dense LU with full pivoting in
#'   compiled code (O(N^3) time, O(N^2) memory for N = n + m): the faster
#'   factor for tiny systems.
#' * `"lsqr"`: LSQR on J as a matrix-free operator (built once per solution
#'   and kept; D applied cone by cone without forming it), one direction
#'   after another, with the settings `damp`, `atol`, `btol`, `conlim` and
#'   `iter_lim`.
#'
#' J's solves are refined iteratively against J; where its condition
#' estimate is above 1e6 (or not known), the residuals are accumulated in
#' extended precision, which brings an ill-conditioned (but nonsingular) J's
#' solution to about working precision and measures the error left. A large
#' block of directions is solved on two threads (its columns split between
#' them; `options(korvan.threads = 1)` keeps it on one): each column's
#' arithmetic is that of a solve of its own, so the result is the same, bit
#' for bit, on one thread or two.
#'
#' Every road uses one derivative of each cone's projection, the accurate
#' one (exponential-cone blocks from the projection of [project_exp_cone()]
#' with `method = "accurate"`): the roads solve the same system and differ
#' only by how, so their answers agree to the accuracy each reports (LSQR to
#' its tolerance).
#'
#' `"auto"` (default) chooses by estimated cost: the factor of J the solution
#' has already (whichever made it); the dense road for tiny systems (N at
#' most `getOption("korvan.dense_max")`, default 40, where it is faster
#' than the sparse LU); the
#' sparse road when the factor is cheap (always without PSD cones); with PSD
#' cones, whose dense blocks dominate
#' the factor, LSQR when its solves for the directions asked for are expected
#' to cost less than the factor. What does not depend on the direction is
#' computed once per solution and kept with it (and rebuilt if the
#' solution's data change or it moved to another R process).
#'
#' @section When a derivative may be wrong:
#' Every call checks its answer and warns, with a condition of class
#' `korvan_warning` and one of the classes below, giving the figure and the
#' remedy:
#' * `korvan_inaccurate_solution`: the solution's own error changes the
#'   derivative by more than `getOption("korvan.derivative_tolerance")`
#'   (default 1e-6, relative). A solution whose relative KKT residuals
#'   ([solution_quality()]) are r is the exact solution of a program whose b
#'   and c differ from yours by about r, and the derivative korvan computes is
#'   that program's. Unless r is at rounding level (1e-12), korvan estimates
#'   the difference: it takes the Newton step the optimality conditions ask
#'   for at the solution (with the sparse road's factor) and computes, to
#'   first order, how the derivative's linear system and right-hand side move
#'   with it. (On the LSQR road, or where the factor does not fit, a
#'   residual above 1e-8 is warned about without an estimate.) Remedy: refine
#'   the solution
#'   (`solve_cone_program(refine = TRUE)`) or tighten the solver's `tol`.
#' * `korvan_inaccurate_derivative`: the linear system was not solved
#'   accurately: its backward error exceeds the tolerance, or the error that
#'   J's iterative refinement estimates does (an ill-conditioned J: a program
#'   close to one whose solution is not unique), or LSQR stopped at its
#'   iteration limit or for ill-conditioning, or its condition estimate times
#'   its tolerances allows a relative error above the tolerance. The backward
#'   error of every direction is returned in `info$residual`.
#' * `korvan_not_differentiable`: the solution is not strictly
#'   complementary in a cone block (y and s both on the boundary of their
#'   cones with no room, e.g. y_i = s_i = 0 in the orthant): the projection
#'   is not differentiable there and the derivative does not exist. A block
#'   is called so when its margin (|y_i - s_i| for an orthant row, the
#'   distance of y - s to the kink for other cones) is within what the
#'   solution's own accuracy cannot resolve: ten times the move of y - s that
#'   the Newton correction of the solution's error asks for there, and at
#'   least rounding; a small margin that the solution resolves is a
#'   differentiable point. The message gives the margin and that threshold.
#'   The
#'   value returned uses the projection's derivative on one side of the kink
#'   (or the average of both sides, 1/2, for an orthant entry that is
#'   exactly 0); the one-sided derivatives of the solution differ.
#' * `korvan_nonunique_solution`: the linearised system is singular: the
#'   solution is not unique (dependent active constraints, or a primal that
#'   is not unique), so the solution map is set-valued there. The verdict is
#'   taken once per solution from the sparse factor (a zero pivot, or a
#'   condition beyond 1/eps; a system that is merely ill-conditioned is solved,
#'   and its residual says how well), and every road then returns the same
#'   regularised least-squares solution of the linearised system (Tikhonov
#'   with mu = 1e-6 on its equilibrated form: one element of a set, not a
#'   derivative). It costs one sparse LDL' factorisation per solution, of
#'   the symmetric quasi-definite augmented system `[[mu I, S], [S', -mu I]]`
#'   of twice the system's order (about what a factorisation of the system
#'   itself costs), and a few solves per direction, refined against that
#'   system in extended precision. Forward and reverse results are one
#'   linear map and its transpose, both read from that one factor: the
#'   dot-product identity holds to about 1e-10 relative or better; it is
#'   measured once per solution on a probe (two solves), and the warning
#'   gives the figure when it exceeds 1e-10. With `method = "lsqr"` LSQR
#'   returns its minimum-norm solution, and korvan runs one extra LSQR solve
#'   per solution (on a right-hand side that is consistent exactly when the
#'   solution is unique) to check.
#'
#' Warnings about the solution itself (`korvan_nonunique_solution`,
#' `korvan_not_differentiable`, `korvan_inaccurate_solution`) are given once
#' per solution, on the first call that finds them; every result they apply
#' to lists them in `info$warnings`.
#'
#' @param sol A `korvan_solution` from [solve_cone_program()] or
#'   [cone_solution()].
#' @param dA,db,dc Perturbation of the data: an m x n matrix (dense or
#'   sparse), vectors of length m and n; `NULL` means zero. Several
#'   directions at once: `dA` a list of matrices, `db` and `dc` matrices with
#'   one column per direction.
#' @param method `"auto"`, `"sparse"`, `"dense"` or `"lsqr"`.
#' @param damp,atol,btol,conlim,iter_lim LSQR settings: damping (>= 0),
#'   stopping tolerances, condition-number limit (0 or less: none) and
#'   iteration limit (`NULL`: ten times the size of M, at most 100000).
#' @param dP Perturbation of P (a symmetric n x n matrix, or a list of them),
#'   for a program with a quadratic objective, or to see the effect of adding
#'   one; `NULL` means zero.
#' @return `derivative()`: an object of class `korvan_derivative`, a list with
#'   `dx`, `dy`, `ds` (vectors, or matrices with one column per direction;
#'   named after the rows and columns of A), `range` (see "The range a
#'   derivative holds over") and `info`: the road taken
#'   (`method`), the backward error of each direction's linear solve
#'   (`residual`: the relative change of J and the right-hand side for which
#'   the solution is exact, about 1e-16 when it is solved as well as its
#'   condition allows), the condition estimate of the system (`condition`), the
#'   estimated relative change of the derivative from the solution's own
#'   error (`solution_error`, 0 at rounding level; see below), whether
#'   `range` is exact (`range_exact`), the classes of the warnings that apply
#'   to the result (`warnings`, also those given on an earlier call on the
#'   same solution), and for LSQR its statistics per direction (`lsqr`,
#'   `korvan_lsqr` objects).
#'
#' @section The range a derivative holds over:
#' With every forward derivative korvan returns `range`, the steps
#' `c(lower, upper)` (lower <= 0 <= upper; a 2 x k matrix for k directions),
#' in the units of the direction, over which the solution moves along it:
#' where y + t dy and s + t ds first reach a point where the projection onto
#' the cone is not differentiable (for the orthant: the first entry of y or s
#' that crosses zero; the active set changes there). For directions in `db`
#' and `dc` of a program with only zero and nonnegative cones (a linear or
#' quadratic program) this is exact, `info$range_exact` is `TRUE`, and
#' x(t) = x + t dx holds exactly for every t in the range, as in the
#' "allowable increase and decrease" of an LP solver's sensitivity report.
#' Otherwise (curved cones, directions in `dA` or `dP`) the path is curved
#' and `range` is a first-order estimate of the step at which a cone reaches
#' a kink (`range_exact` is `FALSE`). A direction whose derivative is not
#' finite, or whose range cannot be computed (a solution with entries near
#' the largest double), has the range `NA`. So has every direction of a
#' derivative warned as not existing (`korvan_nonunique_solution`,
#' `korvan_not_differentiable`, on this call or an earlier one on the same
#' solution), with `range_exact` `FALSE`: there the solution is not unique or
#' sits on a kink, its one-sided derivatives differ, and no step, on either
#' side, is known over which x + t dx holds.
#' @examples
#' # minimise -x1 - x2 subject to x1 + 2 x2 <= 4, 3 x1 + x2 <= 6, x >= 0
#' A <- rbind(c(1, 2), c(3, 1), -diag(2))
#' b <- c(4, 6, 0, 0)
#' x <- c(1.6, 1.2)                      # the optimum, where rows 1 and 2 bind
#' sol <- cone_solution(A, b, c = c(-1, -1), cones = cones(l = 4),
#'                      x = x, y = c(0.4, 0.2, 0, 0), s = b - A %*% x)
#' # how the optimum moves as the first capacity grows
#' derivative(sol, db = c(1, 0, 0, 0))$dx
#' # two directions at once
#' derivative(sol, db = cbind(c(1, 0, 0, 0), c(0, 1, 0, 0)))$dx
#' # gradient of x1 + x2 with respect to A, b, c
#' g <- adjoint_derivative(sol, dx = c(1, 1))
#' g$db
#' @export
derivative <- function(sol, dA = NULL, db = NULL, dc = NULL,
                       method = c("auto", "sparse", "dense", "lsqr"), damp = 0,
                       atol = 1e-12, btol = 1e-12, conlim = 1e12, iter_lim = NULL,
                       dP = NULL) {
  keep_rng_state()
  call <- derivative_call(sol, method, damp, atol, btol, conlim, iter_lim)
  sol <- call$sol; entry <- call$entry; sys <- entry$sys; settings <- call$settings
  dirs <- check_forward_directions(dA, db, dc, dP, sys$m, sys$n, sys$P)
  B <- forward_rhs(sys, dirs)
  out <- solve_system(entry, B, FALSE, settings, dirs$k)
  rec <- forward_recover(sys, out$d, out$Y)
  range <- derivative_range(sys, rec$dy - rec$ds, exact = is.null(dirs$dA) && is.null(dirs$dP))
  res <- lapply(rec, function(v) shape_result(v, dirs))
  names(res$dx) <- if (dirs$single) names(sol$x) else NULL
  if (dirs$single) { names(res$dy) <- names(sol$y); names(res$ds) <- names(sol$s) }
  else {
    rownames(res$dx) <- names(sol$x)
    rownames(res$dy) <- rownames(res$ds) <- names(sol$y)
  }
  point <- point_error(entry, out$Y, adjoint = FALSE, out$road, dirs = dirs)
  res$range <- if (dirs$single) range$range[, 1] else {
    R <- range$range
    colnames(R) <- dirs$names
    R
  }
  info <- result_info(out, point)
  info$range_exact <- range$exact
  result <- structure(c(res, list(info = info)), class = "korvan_derivative")
  result$info$warnings <- signal_derivative_warnings(entry, out, point)
  range_without_derivative(result)
}

# Where the derivative is warned as not existing (the solution is not unique,
# or not strictly complementary), no step is known over which x + t dx holds:
# the range is NA and not exact.
range_without_derivative <- function(result) {
  if (any(c("korvan_nonunique_solution", "korvan_not_differentiable") %in%
          result$info$warnings)) {
    result$range[] <- NA_real_
    result$info$range_exact <- FALSE
  }
  result
}

#' @rdname derivative
#' @param dx,dy,ds For `adjoint_derivative()`: gradients of the loss with
#'   respect to x (length n), y and s (length m); `NULL` means zero. Several
#'   losses at once: matrices with one column per loss.
#' @param dA_form For `adjoint_derivative()`: the form of the gradient with
#'   respect to A. `"pattern"` (default): a `dgCMatrix` with the pattern of A
#'   (the gradient of A's stored entries; a zero entry of A gets none).
#'   `"dense"`: the full m x n matrix (every entry, zeros of A included).
#'   `"factors"`: the rank-two form dA = y dc' - db x' (in the gradients
#'   `db` and `dc` themselves) as two thin matrices, `left` = (-db, -y) and
#'   `right` = (x, -dc), with dA = left %*% t(right).
#' @return `adjoint_derivative()`: an object of class `korvan_gradient`, a
#'   list with `dA` (see `dA_form`), `db`, `dc`, `dP` (for a program with a
#'   quadratic objective: the gradient with respect to the symmetric matrix
#'   P, on P's pattern, as a symmetric `dsCMatrix`; see Details) and `info`.
#'   Several losses give lists of `dA` and `dP` and matrices `db`, `dc`.
#'
#' @details
#' The gradient `dP` is taken with respect to the symmetric matrix P: the
#' change of the loss is the sum over all entries (i, j) of dP\[i, j\] times
#' the change of P\[i, j\], for every symmetric change of P. A caller who
#' parametrises P by the numbers of its upper triangle (each off-diagonal
#' p_ij, i < j, standing for both P\[i, j\] and P\[j, i\]) needs 2 dP\[i, j\]
#' for those numbers and dP\[i, i\] on the diagonal.
#' @export
adjoint_derivative <- function(sol, dx = NULL, dy = NULL, ds = NULL,
                               method = c("auto", "sparse", "dense", "lsqr"), damp = 0,
                               atol = 1e-12, btol = 1e-12, conlim = 1e12, iter_lim = NULL,
                               dA_form = c("pattern", "dense", "factors")) {
  keep_rng_state()
  call <- derivative_call(sol, method, damp, atol, btol, conlim, iter_lim)
  sol <- call$sol; entry <- call$entry; sys <- entry$sys; settings <- call$settings
  dA_form <- arg_choice(dA_form, "dA_form", c("pattern", "dense", "factors"))
  g <- check_adjoint_gradients(dx, dy, ds, sys$m, sys$n)
  B <- adjoint_rhs(sys, solution_D(entry), g$dx, g$dy, g$ds)
  out <- solve_system(entry, B, TRUE, settings, g$k)
  rec <- adjoint_recover(sys, out$Y)
  k <- g$k
  grads <- lapply(seq_len(k), function(l) {
    dA <- gradient_A(sol$A, sys$x, sys$y, rec$p[, l], rec$q[, l], dA_form)
    dP <- if (!is.null(sol$P)) gradient_P(sol$P, sys$x, rec$dc[, l])
    list(dA = dA, dP = dP)
  })
  dnm <- if (!g$single) g$names
  db <- rec$db; dc <- rec$dc
  rownames(db) <- names(sol$b); rownames(dc) <- names(sol$c)
  colnames(db) <- colnames(dc) <- dnm
  res <- if (g$single) {
    list(dA = grads[[1]]$dA, db = db[, 1], dc = dc[, 1], dP = grads[[1]]$dP)
  } else {
    list(dA = stats::setNames(lapply(grads, `[[`, "dA"), dnm), db = db, dc = dc,
         dP = if (!is.null(sol$P)) stats::setNames(lapply(grads, `[[`, "dP"), dnm))
  }
  point <- point_error(entry, out$Y, adjoint = TRUE, out$road, grads = g)
  result <- structure(c(res, list(info = result_info(out, point))), class = "korvan_gradient")
  result$info$warnings <- signal_derivative_warnings(entry, out, point)
  result
}

#' The Jacobian of a solution with respect to b or c
#'
#' The Jacobian of x, y or s (or of selected entries of them, `of_entries`)
#' with respect to b or c (or selected entries, `wrt_entries`), from one
#' factorisation (or one LSQR solve per column or row): by forward mode (one
#' solve per selected entry of `wrt`) or by reverse mode (one solve per
#' selected entry of `of`), whichever needs fewer solves, so that its cost is
#' in proportion to the smaller selection (the 20 weights of a regression
#' among thousands of auxiliary variables take 20 solves, whatever the number
#' of data). The solves go through the factor in blocks of right-hand sides,
#' each block about as large as the result and the factor, so that memory
#' stays within a small multiple of theirs.
#'
#' @inheritParams derivative
#' @param of `"x"`, `"y"` or `"s"`.
#' @param wrt `"b"` or `"c"`.
#' @param of_entries,wrt_entries The entries of `of` and of `wrt` to take:
#'   indices or names (`NULL`: all).
#' @param ... LSQR settings passed to [derivative()] (`damp`, `atol`, `btol`,
#'   `conlim`, `iter_lim`), by name; any other name is an error that names
#'   it.
#' @return A matrix with one row per selected entry of `of` and one column
#'   per selected entry of `wrt`, with dimnames from the names of the
#'   solution and the data. The warnings of [derivative()] apply.
#' @examples
#' A <- rbind(c(1, 2), c(3, 1), -diag(2))
#' b <- c(cap1 = 4, cap2 = 6, lo1 = 0, lo2 = 0)
#' sol <- cone_solution(A, b, c = c(-1, -1), cones = cones(l = 4),
#'                      x = c(1.6, 1.2), y = c(0.4, 0.2, 0, 0), s = c(0, 0, 1.6, 1.2))
#' jacobian(sol, of = "x", wrt = "b")
#' jacobian(sol, of = "x", wrt = "b", of_entries = 1, wrt_entries = c("cap1", "cap2"))
#' @export
jacobian <- function(sol, of = c("x", "y", "s"), wrt = c("b", "c"),
                     method = c("auto", "sparse", "dense", "lsqr"), ...,
                     of_entries = NULL, wrt_entries = NULL) {
  keep_rng_state()
  of <- arg_choice(of, "of", c("x", "y", "s"))
  wrt <- arg_choice(wrt, "wrt", c("b", "c"))
  lsqr <- list(...)
  known <- c("damp", "atol", "btol", "conlim", "iter_lim")
  if (length(lsqr)) {
    nms <- names(lsqr)
    if (is.null(nms) || any(!nzchar(nms))) {
      arg_error("...", "takes the LSQR settings ", paste0("`", known, "`", collapse = ", "),
                " by name; an argument without a name was given")
    }
    bad <- setdiff(nms, known)
    if (length(bad)) {
      stop(errorCondition(paste0(
        "unknown argument", if (length(bad) > 1L) "s", " ", paste0("`", bad, "`", collapse = ", "),
        " to jacobian(): it takes `sol`, `of`, `wrt`, `method`, `of_entries`, `wrt_entries` ",
        "and the LSQR settings ", paste0("`", known, "`", collapse = ", ")),
        class = "korvan_argument_error", call = NULL))
    }
  }
  defaults <- as.list(formals(derivative))[known]
  lsqr <- utils::modifyList(defaults, lsqr)
  call <- derivative_call(sol, method, lsqr$damp, lsqr$atol, lsqr$btol, lsqr$conlim,
                          lsqr$iter_lim)
  sol <- call$sol; entry <- call$entry; sys <- entry$sys
  d <- solution_D(entry)
  of_sel <- select_entries(of_entries, sol[[of]], "of_entries", of)
  wrt_sel <- select_entries(wrt_entries, sol[[wrt]], "wrt_entries", wrt)
  len_of <- length(sol[[of]]); len_wrt <- length(sol[[wrt]])
  n_of <- length(of_sel); n_wrt <- length(wrt_sel)
  forward <- n_wrt <= n_of
  k <- if (forward) n_wrt else n_of
  J <- matrix(0, n_of, n_wrt, dimnames = list(names(sol[[of]])[of_sel],
                                              names(sol[[wrt]])[wrt_sel]))
  outs <- list(); errors <- numeric(); point <- list(error = 0)
  for (cols in jacobian_blocks(entry, k, n_of * n_wrt)) {
    if (forward) {
      # columns of J: derivatives in the directions e_j of b or c
      E <- matrix(0, len_wrt, length(cols))
      E[cbind(wrt_sel[cols], seq_along(cols))] <- 1
      dirs <- list(k = length(cols), dA = NULL, dP = NULL,
                   db = if (wrt == "b") E, dc = if (wrt == "c") E)
      out <- solve_system(entry, forward_rhs(sys, dirs), FALSE, call$settings, k)
      J[, cols] <- forward_recover(sys, d, out$Y)[[paste0("d", of)]][of_sel, , drop = FALSE]
      point <- point_error(entry, out$Y, adjoint = FALSE, out$road, dirs = dirs)
    } else {
      # rows of J: gradients of the losses e_i'(x, y or s)
      E <- matrix(0, len_of, length(cols))
      E[cbind(of_sel[cols], seq_along(cols))] <- 1
      z <- function(len) matrix(0, len, length(cols))
      g <- list(dx = if (of == "x") E else z(sys$n), dy = if (of == "y") E else z(sys$m),
                ds = if (of == "s") E else z(sys$m))
      out <- solve_system(entry, adjoint_rhs(sys, d, g$dx, g$dy, g$ds), TRUE, call$settings, k)
      J[cols, ] <- t(adjoint_recover(sys, out$Y)[[paste0("d", wrt)]][wrt_sel, , drop = FALSE])
      point <- point_error(entry, out$Y, adjoint = TRUE, out$road, grads = g)
    }
    outs[[length(outs) + 1L]] <- out
    errors <- c(errors, point$error)
  }
  if (!length(outs)) return(J)
  out <- outs[[1]]
  out$residual <- unlist(lapply(outs, `[[`, "residual"))
  out$lsqr <- unlist(lapply(outs, `[[`, "lsqr"), recursive = FALSE)
  # no block's error estimated (point_error() said why): the warnings of a
  # point that could not be checked, as derivative() gives them
  point$error <- if (length(errors)) max(errors)
  signal_derivative_warnings(entry, out, point)
  J
}

# The indices of the entries of `v` that `sel` selects (indices or names;
# NULL: all), checked.
select_entries <- function(sel, v, arg, what) {
  len <- length(v)
  if (is.null(sel)) return(seq_len(len))
  if (is.character(sel)) {
    at <- match(sel, names(v))
    if (anyNA(at)) {
      arg_error(arg, "names ", paste0("\"", sel[is.na(at)][1], "\""), ", which is not a name ",
                "of `", what, "`", if (is.null(names(v))) paste0(" (`", what, "` has no names)"))
    }
    return(at)
  }
  if (!is.numeric(sel) || anyNA(sel) || any(sel != round(sel)) || any(sel < 1) ||
      any(sel > len)) {
    arg_error(arg, "must hold indices between 1 and ", len, " (the length of `", what,
              "`) or names of its entries, not ", describe_value(sel))
  }
  as.integer(sel)
}

# The columns (forward) or rows (reverse) of a Jacobian, in blocks whose
# right-hand sides and solutions (N numbers each, a few copies of them at a
# time) take about as much memory as the result and the factor.
jacobian_blocks <- function(entry, k, result_size) {
  N <- entry$sys$N
  lu <- entry$kkt$lu
  factor_size <- if (is.null(lu$nnz_factor) || is.na(lu$nnz_factor)) 0 else 1.5 * lu$nnz_factor
  size <- max(1L, min(k, floor((result_size + factor_size) / (24 * N)), 1024L))
  if (k == 0L) return(list())
  split(seq_len(k), ceiling(seq_len(k) / size))
}

# The steps t (lower <= 0 <= upper, per direction) over which the solution
# moves along the derivative: where v + t dv (v = y - s, dv = dy - ds) first
# reaches a point where the projection onto K* is not differentiable, cone by
# cone (each kind's kink_step in its compiled file, src/cones/<kind>.cpp,
# over the whole cone list in one call). Exact for directions in b and c of
# programs with zero and nonnegative cones only: the solution is then
# piecewise linear in t, and linear until the active set changes; otherwise
# the path is curved and the steps are first-order estimates. A direction
# whose derivative is not finite holds over no known range (NA), nor does one
# that meets a cone whose point is not finite (y - s overflowed) or whose
# step could not be computed.
derivative_range <- function(sys, dv, exact) {
  dv <- as.matrix(dv)
  if (!is.double(dv)) storage.mode(dv) <- "double"
  st <- cpp_cone_kink_steps(sys$v, dv, sys$raw, TRUE)
  range <- matrix(c(st$lower, st$upper), 2L, byrow = TRUE,
                  dimnames = list(c("lower", "upper"), NULL))
  list(range = range,
       exact = exact && st$exact && sys$polyhedral)
}

# What both modes start from: the checked solution, its cache entry (with the
# fixed data of the derivative system) and the solve settings (at their
# defaults, checked once per solution).
derivative_call <- function(sol, method, damp, atol, btol, conlim, iter_lim) {
  ce <- checked_entry(sol)
  entry <- ce$entry
  defaults <- identical(method, derivative_methods) && is.null(iter_lim) &&
    identical(damp, 0) && identical(atol, 1e-12) && identical(btol, 1e-12) &&
    identical(conlim, 1e12)
  settings <- if (defaults) entry$default_settings
  if (is.null(settings)) {
    settings <- solve_settings(method, damp, atol, btol, conlim, iter_lim, entry$sys$N)
    if (defaults) entry$default_settings <- settings
  }
  list(sol = ce$sol, entry = entry, settings = settings)
}

derivative_methods <- c("auto", "sparse", "dense", "lsqr")

# Settings of a derivative solve, checked once per call.
solve_settings <- function(method, damp, atol, btol, conlim, iter_lim, N) {
  method <- arg_choice(method, "method", derivative_methods)
  lsqr <- lsqr_settings(damp, atol, btol, conlim, iter_lim,
                        default_iter = as.integer(min(10 * N, 100000)), min_iter = 1L)
  list(method = method, lsqr = lsqr)
}

# Directions of derivative(): counts must agree (a missing one is zero).
check_forward_directions <- function(dA, db, dc, dP, m, n, P) {
  # one direction in b and c as plain double vectors (the common call)
  plain <- function(v, len) {
    is.null(v) || (is.double(v) && is.null(attributes(v)) && length(v) == len &&
                     all(is.finite(v)))
  }
  if (is.null(dA) && is.null(dP) && plain(db, m) && plain(dc, n) &&
      (!is.null(db) || !is.null(dc))) {
    return(list(k = 1L, dA = NULL, db = if (!is.null(db)) matrix(db, ncol = 1L),
                dc = if (!is.null(dc)) matrix(dc, ncol = 1L), dP = NULL, single = TRUE,
                names = NULL))
  }
  # a list of directions (a data frame is one direction)
  listed <- function(v) is.list(v) && !is.data.frame(v)
  as_list <- function(v) if (is.null(v) || listed(v)) v else list(v)
  dA_l <- as_list(dA); dP_l <- as_list(dP)
  # an empty list holds no direction, like NULL
  if (!length(dA_l)) dA_l <- NULL
  if (!length(dP_l)) dP_l <- NULL
  dA_l <- if (!is.null(dA_l)) lapply(seq_along(dA_l), function(l) {
    arg_sparse_matrix(dA_l[[l]], if (length(dA_l) > 1L) paste0("dA[[", l, "]]") else "dA",
                      dims = c(m, n), dims_what = "the shape of A", finite = TRUE)
  })
  dP_l <- if (!is.null(dP_l)) lapply(seq_along(dP_l), function(l) {
    S <- arg_symmetric_matrix(dP_l[[l]], if (length(dP_l) > 1L) paste0("dP[[", l, "]]")
                              else "dP", n)
    methods::as(S, "generalMatrix")
  })
  db_m <- arg_directions(db, "db", m, paste0("must have length ", m,
                                              " (the number of rows of A)"))
  dc_m <- arg_directions(dc, "dc", n, paste0("must have length ", n,
                                              " (the number of columns of A)"))
  counts <- c(dA = length(dA_l), db = NCOL(db_m) * !is.null(db_m),
              dc = NCOL(dc_m) * !is.null(dc_m), dP = length(dP_l))
  given <- counts[counts > 0]
  k <- if (length(given)) max(given) else 1L
  if (any(given != k)) {
    arg_error(names(given)[which(given != k)[1]], "holds ", given[given != k][1],
              " direction(s), but ", names(given)[which(given == k)[1]], " holds ", k,
              ": give every perturbation the same number of directions")
  }
  single <- !listed(dA) && !listed(dP) &&
    (is.null(db) || is.null(dim(db)) || ncol(db_m) == 1L && length(dim(db)) < 2L) &&
    (is.null(dc) || is.null(dim(dc)) || ncol(dc_m) == 1L && length(dim(dc)) < 2L) && k == 1L
  nms <- NULL
  for (src in list(if (listed(dA)) names(dA), colnames(db_m), colnames(dc_m),
                   if (listed(dP)) names(dP))) {
    if (is.null(nms) && !is.null(src)) nms <- src
  }
  list(k = k, dA = dA_l, db = db_m, dc = dc_m, dP = dP_l, single = single, names = nms)
}

check_adjoint_gradients <- function(dx, dy, ds, m, n) {
  # one loss gradient as plain double vectors (the common call)
  plain <- function(v, len) {
    is.null(v) || (is.double(v) && is.null(attributes(v)) && length(v) == len &&
                     all(is.finite(v)))
  }
  if (plain(dx, n) && plain(dy, m) && plain(ds, m)) {
    col <- function(v, len) if (is.null(v)) matrix(0, len, 1L) else matrix(v, ncol = 1L)
    return(list(k = 1L, dx = col(dx, n), dy = col(dy, m), ds = col(ds, m), single = TRUE,
                names = NULL))
  }
  gx <- arg_directions(dx, "dx", n, paste0("must have length ", n, " (the length of x)"))
  gy <- arg_directions(dy, "dy", m, paste0("must have length ", m, " (the length of y)"))
  gs <- arg_directions(ds, "ds", m, paste0("must have length ", m, " (the length of s)"))
  counts <- c(dx = NCOL(gx) * !is.null(gx), dy = NCOL(gy) * !is.null(gy),
              ds = NCOL(gs) * !is.null(gs))
  given <- counts[counts > 0]
  k <- if (length(given)) max(given) else 1L
  if (any(given != k)) {
    arg_error(names(given)[which(given != k)[1]], "holds ", given[given != k][1],
              " loss gradient(s), but ", names(given)[which(given == k)[1]], " holds ", k)
  }
  single <- all(vapply(list(dx, dy, ds), function(v) is.null(v) || length(dim(v)) < 2L,
                       logical(1)))
  nms <- NULL
  for (src in list(colnames(gx), colnames(gy), colnames(gs))) if (is.null(nms)) nms <- src
  zero <- function(v, len) if (is.null(v)) matrix(0, len, k) else v
  list(k = k, dx = zero(gx, n), dy = zero(gy, m), ds = zero(gs, m), single = single,
       names = nms)
}

shape_result <- function(V, dirs) {
  if (dirs$single) return(V[, 1])
  colnames(V) <- dirs$names
  V
}

result_info <- function(out, point) {
  list(method = out$road, residual = out$residual, condition = out$condition,
       solution_error = point$error, lsqr = out$lsqr)
}

#' @export
print.korvan_derivative <- function(x, ...) {
  if (!is.list(x)) return(print_edited(x, "is not a list"))
  k <- NCOL(x$dx)
  cat("Derivative of the solution", if (k > 1L) paste0(" (", k, " directions)"),
      " by the ", road_label(x$info), " road\n", sep = "")
  print_info(x$info)
  print_range(x$range, if (is.list(x$info)) x$info$range_exact)
  for (v in c("dx", "dy", "ds")) {
    cat(v, ":\n", sep = "")
    print(x[[v]])
  }
  invisible(x)
}

print_range <- function(range, exact) {
  if (!is.numeric(range) || length(range) < 2L || length(range) %% 2L != 0L) {
    return(invisible())   # edited by hand
  }
  R <- matrix(range, 2L)
  if (all(is.na(R))) {
    cat("  no range over which it holds is known (NA)\n")
    return(invisible())
  }
  what <- if (isTRUE(exact)) {
    "  holds exactly (the active set does not change) for steps t in"
  } else {
    "  first-order estimate of the steps t over which it holds (a cone reaches a kink):"
  }
  cat(what, paste(sprintf("[%.3g, %.3g]", R[1L, ], R[2L, ]), collapse = ", "), "\n")
}

#' @export
print.korvan_gradient <- function(x, ...) {
  if (!is.list(x)) return(print_edited(x, "is not a list"))
  cat("Gradient of a loss with respect to the data, by the ", road_label(x$info), " road\n",
      sep = "")
  print_info(x$info)
  for (v in c("db", "dc")) {
    cat(v, ":\n", sep = "")
    print(x[[v]])
  }
  cat("dA: ", if (!is.null(dim(x$dA))) paste(dim(x$dA), collapse = " x ")
      else paste(length(x$dA), "items"), "\n", sep = "")
  if (!is.null(x$dP)) cat("dP: on the pattern of P\n")
  invisible(x)
}

road_label <- function(info) {
  m <- if (is.list(info)) info$method
  if (is.character(m) && length(m) == 1L) m else "(unknown)"
}

print_info <- function(info) {
  if (!is.list(info)) return(invisible())   # edited by hand
  num <- function(v) if (is.numeric(v)) v else NA_real_
  cat(sprintf("  backward error of the linear solve %s; condition estimate %.3g\n",
              paste(format(num(info$residual), digits = 2), collapse = ", "),
              num(info$condition)[1]))
  if (is.character(info$warnings) && length(info$warnings)) {
    cat("  warned about this solution: ", paste(info$warnings, collapse = ", "), "\n", sep = "")
  }
  if (is.list(info$lsqr)) for (l in seq_along(info$lsqr)) print(info$lsqr[[l]])
}


# The derivative in J's unknowns ---------------------------------------------
#
# The linearised optimality conditions at the solution, with y = Π_K*(v),
# s = y − v, D = DΠ_K*(v), dy = D dv and ds = (D − I) dv (kkt.R):
#
#   forward:  J (dx, dv) = (−(dP x + dA'y + dc), db − dA x),
#             dy = D dv,  ds = dy − dv;
#   reverse:  J'(p, q) = (gx, D (gy + gs) − gs),
#             db = q,  dc = −p,  dA = −(q x' + y p'),  dP = ½(dc x' + x dc').
#
# (The reverse formulas pair the two: <(gx, gy, gs), (dx, dy, ds)> =
# <(p, q), J (dx, dv)> for every direction.)


# Forward right-hand sides, one column per direction of `dirs`
# (check_forward_directions(): dA and dP lists of k sparse matrices or NULL,
# db an m x k and dc an n x k matrix or NULL).
forward_rhs <- function(sys, dirs) {
  k <- dirs$k
  top <- if (is.null(dirs$dc)) matrix(0, sys$n, k) else -dirs$dc
  bot <- if (is.null(dirs$db)) matrix(0, sys$m, k) else dirs$db
  for (l in seq_len(if (is.null(dirs$dA) && is.null(dirs$dP)) 0L else k)) {
    if (!is.null(dirs$dA)) {
      top[, l] <- top[, l] - as.numeric(Matrix::crossprod(dirs$dA[[l]], sys$y))
      bot[, l] <- bot[, l] - as.numeric(dirs$dA[[l]] %*% sys$x)
    }
    if (!is.null(dirs$dP)) top[, l] <- top[, l] - as.numeric(dirs$dP[[l]] %*% sys$x)
  }
  rbind(top, bot, deparse.level = 0)
}

# dx, dy, ds from the solutions Y = (dx, dv) of J Y = B, with D's pieces `d`.
forward_recover <- function(sys, d, Y) {
  n <- sys$n
  dv <- Y[n + seq_len(sys$m), , drop = FALSE]
  dy <- cpp_dpieces_apply(d$delta, d$W, d$C, dv)
  list(dx = Y[seq_len(n), , drop = FALSE], dy = dy, ds = dy - dv)
}

# Reverse right-hand sides from the loss gradients (n x k, m x k, m x k).
adjoint_rhs <- function(sys, d, gx, gy, gs) {
  rbind(gx, cpp_dpieces_apply(d$delta, d$W, d$C, gy + gs) - gs, deparse.level = 0)
}

# p, q and the gradients db, dc from the solutions Y = (p, q) of J'Y = B.
adjoint_recover <- function(sys, Y) {
  p <- Y[seq_len(sys$n), , drop = FALSE]
  q <- Y[sys$n + seq_len(sys$m), , drop = FALSE]
  list(p = p, q = q, db = q, dc = -p)
}

# dA = −(q x' + y p') in the requested form: on A's pattern, dense, or as the
# factors (left, right) with dA = left %*% t(right).
gradient_A <- function(A, x, y, p, q, form) {
  switch(form,
    pattern = {
      i <- A@i + 1L
      j <- rep.int(seq_len(ncol(A)), diff(A@p))
      dA <- A
      dA@x <- -(q[i] * x[j] + y[i] * p[j])
      dA
    },
    dense = {
      out <- -(outer(q, x) + outer(y, p))
      dimnames(out) <- dimnames(A)
      out
    },
    factors = list(left = cbind(-q, -y, deparse.level = 0),
                   right = cbind(x, p, deparse.level = 0)))
}

# dP = ½(dc x' + x dc') on P's pattern, as a symmetric matrix like P.
gradient_P <- function(P, x, dc) {
  i <- P@i + 1L
  j <- rep.int(seq_len(ncol(P)), diff(P@p))
  dP <- P
  dP@x <- (dc[i] * x[j] + dc[j] * x[i]) / 2
  dP
}
