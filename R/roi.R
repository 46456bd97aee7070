# Models written with ROI (the R Optimization Infrastructure) as korvan's cone
# programs: the translation of an ROI optimisation problem (OP) into A, b, c,
# P and cones with a map of every row and column back to the model, its
# solution and derivatives in the model's terms.
#
# ROI writes a conic constraint as L x + s = rhs, s in K (korvan's form) and
# its cones as korvan's; its conventions, read from its documentation and its
# solver plugins:
#   K_zero, K_lin   one row each, the zero cone and the nonnegative orthant;
#   K_soc           (t, z) with ||z|| <= t, t first;
#   K_psd           the lower triangle of a symmetric matrix by columns, its
#                   size the length of that vector, WITHOUT the factor sqrt(2)
#                   on off-diagonal entries: korvan's rows are those rows
#                   times sqrt(2) (as ROI's SCS plugin hands them over);
#   K_expp, K_expd  korvan's "ep" and "ed", coordinates in the same order;
#   K_powp, K_powd  korvan's "p" and "pd" with the same parameter a.
# Linear constraints: "==" a zero row, "<=" an orthant row, ">=" an orthant
# row negated. Variable bounds: ROI's default lower bound is 0 and its default
# upper bound +Inf; a finite lower bound l is the orthant row -x_j + s = -l,
# a finite upper bound u the row x_j + s = u. maximum = TRUE negates the
# objective (korvan minimises).
#
# Every korvan row k comes from one parameter of the model (a constraint, or a
# variable's lower or upper bound) times a factor f_k (the sign of a ">=" or
# lower-bound row, sqrt(2) on off-diagonal PSD rows): A[k, ] = f_k L[i, ],
# b[k] = f_k rhs[i]. The columns are the model's variables, in order.

# Codes of ROI's cone types (ROI:::simple_cone's `type`): what korvan calls
# them, and what ROI calls them in messages.
roi_cone_types <- c(zero = 1L, nonneg = 2L, soc = 3L, psd = 4L, expp = 5L, expd = 6L,
                    powp = 7L, powd = 8L)
roi_cone_codes <- c(zero = "z", nonneg = "l", soc = "q", psd = "s", expp = "ep",
                    expd = "ed", powp = "p", powd = "pd")

# The error for a model korvan cannot take: what is unsupported, named.
unsupported_model <- function(...) {
  stop(errorCondition(paste0(...), class = c("korvan_unsupported_model", "korvan_error"),
                      call = NULL))
}

need_roi <- function() {
  if (!requireNamespace("ROI", quietly = TRUE)) {
    stop(errorCondition(paste0("an ROI optimisation problem needs the package 'ROI': ",
                               "install.packages(\"ROI\")"),
                        class = "korvan_error", call = NULL))
  }
}

# A simple_triplet_matrix (or anything Matrix can coerce) as a dgCMatrix.
as_dgc <- function(L, nrow, ncol) {
  if (is.null(L)) {
    return(Matrix::sparseMatrix(i = integer(), j = integer(), x = numeric(),
                                dims = c(nrow, ncol)))
  }
  if (inherits(L, "simple_triplet_matrix")) {
    return(Matrix::sparseMatrix(i = L$i, j = L$j, x = as.double(L$v),
                                dims = c(L$nrow, L$ncol)))
  }
  methods::as(methods::as(Matrix::Matrix(as.matrix(L), sparse = TRUE), "generalMatrix"),
              "CsparseMatrix")
}

#' ROI optimisation problems as cone programs
#'
#' `as_cone_program()` turns an optimisation problem of the package ROI (an
#' `OP`) into korvan's data `A`, `b`, `c`, `P` and `cones`, with a map of
#' every row and column back to the model. [solve_cone_program()] takes an
#' `OP` directly; its solution gives the primal per variable, the dual per
#' constraint, and derivatives in the model's terms ([op_derivative()],
#' [op_adjoint_derivative()], [sensitivity()]).
#'
#' Supported: a linear or (convex) quadratic objective (`L_objective`,
#' `Q_objective`, \eqn{\frac12 x^T Q x + L^T x}), `maximum = TRUE` (for a
#' concave quadratic objective), linear constraints (`L_constraint` with
#' `"=="`, `"<="`, `">="`), conic constraints (`C_constraint`, \eqn{L x + s =
#' rhs,\ s \in K}) of all eight ROI cone kinds, and variable bounds (`V_bound`,
#' with ROI's default lower bound 0). ROI's conventions are followed:
#' `K_soc` takes \eqn{(t, z)} with \eqn{\|z\| \le t}; `K_psd` the lower
#' triangle of a symmetric matrix by columns without scaling (korvan scales its
#' off-diagonal rows by \eqn{\sqrt 2}); `K_expp`, `K_expd`, `K_powp` and
#' `K_powd` are korvan's `"ep"`, `"ed"`, `"p"` and `"pd"` (see [cones()]).
#'
#' Integer and binary variables, quadratic and nonlinear constraints, nonlinear
#' objectives, a nonconvex quadratic objective, conic bounds and anything else
#' korvan cannot differentiate are refused with an error of class
#' `korvan_unsupported_model` (a `korvan_error`) that names what is
#' unsupported.
#'
#' The map (`map`): `rows`, a data frame with one row per row of `A`: its
#' `source` (`"constraint"`, `"lower"` or `"upper"`), `index` (the
#' constraint's or the variable's index in the model), `sense` (`"=="`,
#' `"<="`, `">="` for linear constraints and bounds, the ROI cone for conic
#' rows) and `factor` (the row of `A` is `factor` times the model's row: -1
#' for `">="` and lower bounds, \eqn{\sqrt 2} for off-diagonal PSD rows); the
#' row of `A` of each constraint (`constraint_row`) and of each finite lower
#' and upper bound (`lower_row`, `upper_row`, `NA` for infinite ones); the
#' model's `rhs`, `lower`, `upper`, objective (`objective`, and `Q`), `maximum`
#' and the names of its variables and constraints. Columns are the model's
#' variables, in order.
#'
#' @param op An ROI optimisation problem (`ROI::OP()`).
#' @return `as_cone_program()`: an object of class `korvan_cone_program`, a
#'   list with `A` (a `dgCMatrix`), `b`, `c`, `P` (`NULL` or a symmetric
#'   matrix), `cones` and `map`.
#' @examples
#' if (requireNamespace("ROI", quietly = TRUE)) {
#'   op <- ROI::OP(c(3, 2), ROI::L_constraint(rbind(c(1, 1), c(1, 3)), c("<=", "<="),
#'                                            c(4, 6)), maximum = TRUE)
#'   prog <- as_cone_program(op)
#'   prog$map$rows
#'   if (length(available_solvers()) > 0) {
#'     sol <- solve_cone_program(op)
#'     sol$x
#'     sol$model$dual      # shadow prices of the two constraints
#'     sensitivity(sol)
#'   }
#' }
#' @export
as_cone_program <- function(op) {
  if (inherits(op, "korvan_cone_program")) return(op)
  need_roi()
  if (!inherits(op, "OP")) {
    arg_error("op", "must be an ROI optimisation problem (made by ROI::OP()), not ",
              describe_value(op))
  }
  obj <- ROI::objective(op)
  n <- as.integer(length(obj))
  if (!inherits(obj, c("L_objective", "Q_objective"))) {
    unsupported_model("korvan cannot take this model: its objective is ",
                      if (inherits(obj, "F_objective")) "a general nonlinear function (F_objective)"
                      else paste0("of class ", class(obj)[1]),
                      "; only linear and quadratic objectives are supported")
  }
  types <- ROI::types(op)
  if (!is.null(types) && any(types != "C")) {
    bad <- which(types != "C")
    unsupported_model("korvan cannot take this model: it has ",
                      paste(unique(c(B = "binary", I = "integer")[types[bad]]), collapse = " and "),
                      " variables (", length(bad), ", the first is variable ", bad[1],
                      "); only continuous variables can be differentiated")
  }
  tm <- stats::terms(obj)
  Lobj <- as.numeric(as.matrix(as_dgc(tm$L, 1L, n)))
  if (length(Lobj) != n) Lobj <- rep_len(c(Lobj, numeric(n)), n)
  vnames <- tm$names
  if (is.null(vnames) && inherits(tm$L, "simple_triplet_matrix")) vnames <- tm$L$dimnames[[2]]
  if (!is.null(vnames) && length(vnames) != n) vnames <- NULL
  maximum <- isTRUE(ROI::maximum(op))
  sgn <- if (maximum) -1 else 1
  Q <- NULL
  if (!is.null(tm$Q)) {
    Q <- as_dgc(tm$Q, n, n)
    if (length(Q@x) && any(Q@x != 0)) {
      Q <- (Q + Matrix::t(Q)) / 2
      # convex (concave when maximised): korvan's P = sgn Q must be PSD
      Pd <- as.matrix(sgn * Q)
      ev <- if (n <= 2000L) min(eigen(Pd, symmetric = TRUE, only.values = TRUE)$values) else 0
      if (ev < -1e-10 * max(1, max(abs(Pd)))) {
        unsupported_model("korvan cannot take this model: its quadratic objective is not ",
                          if (maximum) "concave (maximised)" else "convex (minimised)",
                          " (the least eigenvalue of ", if (maximum) "-Q" else "Q", " is ",
                          format(ev, digits = 3), "); only convex programs are supported")
      }
    } else {
      Q <- NULL
    }
  }

  # constraints: L (n_con x n), rhs, and per row its korvan code, factor,
  # sense and (for cones of several rows) the ROI cone id and parameter
  con <- ROI::constraints(op)
  if (is.null(con) || inherits(con, "NO_constraint")) {
    Lc <- as_dgc(NULL, 0L, n); rhs <- numeric(); code <- character(); f <- numeric()
    sense <- character(); cid <- integer(); par <- numeric(); cnames <- NULL
  } else if (inherits(con, "L_constraint")) {
    Lc <- as_dgc(con$L, length(con$rhs), n)
    rhs <- as.numeric(con$rhs)
    dir <- as.character(con$dir)
    bad <- setdiff(dir, c("==", "<=", ">=", "<", ">"))
    if (length(bad)) unsupported_model("korvan cannot take the constraint direction \"", bad[1], "\"")
    dir[dir == "<"] <- "<="; dir[dir == ">"] <- ">="
    code <- ifelse(dir == "==", "z", "l")
    f <- ifelse(dir == ">=", -1, 1)
    sense <- dir
    cid <- seq_along(rhs); par <- rep(NA_real_, length(rhs))
    cnames <- if (inherits(con$L, "simple_triplet_matrix")) con$L$dimnames[[1]] else rownames(con$L)
  } else if (inherits(con, "C_constraint")) {
    Lc <- as_dgc(con$L, length(con$rhs), n)
    rhs <- as.numeric(con$rhs)
    type <- as.integer(con$cones$cone)
    known <- match(type, roi_cone_types)
    if (anyNA(known)) {
      unsupported_model("korvan cannot take the ROI cone type ", type[is.na(known)][1])
    }
    sense <- names(roi_cone_types)[known]
    code <- unname(roi_cone_codes[sense])
    cid <- as.integer(con$cones$id)
    par <- rep(NA_real_, length(rhs))
    for (r in which(code %in% c("p", "pd"))) par[r] <- con$cones$params[[as.character(cid[r])]][["a"]]
    f <- rep(1, length(rhs))
    cnames <- if (inherits(con$L, "simple_triplet_matrix")) con$L$dimnames[[1]] else rownames(con$L)
  } else if (inherits(con, "Q_constraint")) {
    unsupported_model("korvan cannot take this model: it has quadratic constraints ",
                      "(Q_constraint); write them as second-order cone constraints ",
                      "(C_constraint with K_soc)")
  } else if (inherits(con, "F_constraint")) {
    unsupported_model("korvan cannot take this model: it has general nonlinear ",
                      "constraints (F_constraint)")
  } else {
    unsupported_model("korvan cannot take constraints of class ", class(con)[1])
  }
  n_con <- length(rhs)
  if (!is.null(cnames) && length(cnames) != n_con) cnames <- NULL

  bo <- ROI::bounds(op)
  if (!is.null(bo$cones)) {
    unsupported_model("korvan cannot take conic variable bounds (C_bound); write them as ",
                      "conic constraints (C_constraint)")
  }
  lower <- rep(0, n); upper <- rep(Inf, n)
  if (length(bo$lower$ind)) lower[bo$lower$ind] <- bo$lower$val
  if (length(bo$upper$ind)) upper[bo$upper$ind] <- bo$upper$val
  if (any(is.nan(lower) | is.nan(upper) | lower == Inf | upper == -Inf)) {
    unsupported_model("korvan cannot take a lower bound of +Inf or an upper bound of -Inf")
  }

  # the rows of korvan's program, in source terms: zero rows, orthant rows
  # (constraints, then lower and upper bounds), then one block per ROI cone
  lo <- which(is.finite(lower)); up <- which(is.finite(upper))
  src <- c(seq_len(n_con), n_con + lo, n_con + n + up)       # rows of rbind(Lc, I, I)
  kcode <- c(code, rep("l", length(lo) + length(up)))
  kf <- c(f, rep(-1, length(lo)), rep(1, length(up)))
  ksense <- c(sense, rep(">=", length(lo)), rep("<=", length(up)))
  kid <- c(cid, rep(NA_integer_, length(lo) + length(up)))
  kpar <- c(par, rep(NA_real_, length(lo) + length(up)))
  source <- c(rep("constraint", n_con), rep("lower", length(lo)), rep("upper", length(up)))
  index <- c(seq_len(n_con), lo, up)
  z <- which(kcode == "z"); l <- which(kcode == "l")
  curved <- which(!kcode %in% c("z", "l"))
  # cones of several rows: grouped by ROI id in order of first appearance
  ids <- unique(kid[curved])
  blocks <- list()
  if (length(z)) blocks[[length(blocks) + 1L]] <- list(name = "z", size = length(z))
  if (length(l)) blocks[[length(blocks) + 1L]] <- list(name = "l", size = length(l))
  order_rows <- c(z, l)
  for (id in ids) {
    rows <- curved[kid[curved] == id]
    cc <- kcode[rows[1]]
    k <- length(rows)
    size <- switch(cc,
      q = k,
      s = {
        nn <- round((sqrt(1 + 8 * k) - 1) / 2)
        if (nn * (nn + 1) / 2 != k) {
          unsupported_model("a K_psd cone of ", k, " rows is not the lower triangle of a ",
                            "symmetric matrix (its length must be n(n+1)/2)")
        }
        # off-diagonal entries of the lower triangle by columns: times sqrt(2)
        offd <- unlist(lapply(seq_len(nn), function(j) seq.int(j, nn) != j))
        kf[rows[offd]] <- kf[rows[offd]] * sqrt(2)
        nn
      },
      ep = , ed = {
        if (k %% 3L != 0L) unsupported_model("an exponential cone needs 3 rows, got ", k)
        k %/% 3L
      },
      p = , pd = {
        if (k != 3L) unsupported_model("a power cone needs 3 rows, got ", k)
        kpar[rows[1]]
      })
    blocks[[length(blocks) + 1L]] <- list(name = cc, size = size)
    order_rows <- c(order_rows, rows)
  }
  S <- rbind(Lc, Matrix::Diagonal(n), Matrix::Diagonal(n))
  kf <- kf[order_rows]
  A <- Matrix::Diagonal(x = kf) %*% S[src[order_rows], , drop = FALSE]
  A <- methods::as(methods::as(A, "generalMatrix"), "CsparseMatrix")
  b <- kf * c(rhs, lower, upper)[src[order_rows]]
  label <- function(i, nm) if (is.null(nm)) as.character(i) else nm[i]
  rows_df <- data.frame(source = source[order_rows], index = index[order_rows],
                        sense = ksense[order_rows], factor = kf, stringsAsFactors = FALSE)
  rn <- ifelse(rows_df$source == "constraint", label(rows_df$index, cnames),
               paste0(rows_df$source, "[", label(rows_df$index, vnames), "]"))
  dimnames(A) <- list(rn, vnames)
  names(b) <- rn
  cvec <- sgn * Lobj
  names(cvec) <- vnames
  P <- if (!is.null(Q)) Matrix::forceSymmetric(sgn * Q, uplo = "U")
  row_of <- function(s) {
    out <- rep(NA_integer_, if (s == "constraint") n_con else n)
    at <- which(rows_df$source == s)
    out[rows_df$index[at]] <- at
    out
  }
  map <- list(rows = rows_df, constraint_row = row_of("constraint"), lower_row = row_of("lower"),
              upper_row = row_of("upper"), rhs = rhs, lower = lower, upper = upper,
              objective = Lobj, Q = Q, maximum = maximum, variable_names = vnames,
              constraint_names = cnames, n_constraints = n_con, n_variables = n)
  structure(list(A = A, b = b, c = cvec, P = P, cones = as_cones(blocks), map = map),
            class = "korvan_cone_program")
}

#' @export
print.korvan_cone_program <- function(x, ...) {
  mp <- x$map
  cat("Cone program from an ROI model: ", mp$n_variables, " variables, ", mp$n_constraints,
      " constraints, ", sum(!is.na(mp$lower_row)) + sum(!is.na(mp$upper_row)),
      " finite bounds; ", if (mp$maximum) "maximised" else "minimised", ", ",
      if (is.null(x$P)) "linear" else "quadratic", " objective\n", sep = "")
  print(x$cones)
  invisible(x)
}

# solve_cone_program() on an ROI model (or its korvan_cone_program): the
# program solved as any other, with the map kept and the model's answer.
solve_model <- function(op, solver, refine, ..., tol, refine_steps) {
  prog <- as_cone_program(op)
  sol <- solve_cone_program(prog$A, prog$b, prog$c, prog$cones, solver = solver,
                            refine = refine, ..., tol = tol, P = prog$P,
                            refine_steps = refine_steps)
  sol$map <- prog$map
  sol$model <- model_answer(sol)
  class(sol) <- c("korvan_model_solution", class(sol))
  sol
}

# Shadow prices: the derivative of the model's optimal value with respect to
# each row's parameter is -sgn f_k y_k (korvan's optimal value moves by -y_k
# with b_k).
row_rates <- function(sol, rows) {
  mp <- sol$map
  sgn <- if (isTRUE(mp$maximum)) -1 else 1
  out <- rep(NA_real_, length(rows))
  ok <- !is.na(rows)
  out[ok] <- -sgn * mp$rows$factor[rows[ok]] * sol$y[rows[ok]]
  out
}

model_answer <- function(sol) {
  mp <- sol$map
  if (!has_solution(sol)) return(NULL)
  x <- sol$x
  val <- sum(mp$objective * x) + if (is.null(mp$Q)) 0 else sum(x * as.numeric(mp$Q %*% x)) / 2
  dual <- row_rates(sol, mp$constraint_row)
  names(dual) <- mp$constraint_names
  lower <- row_rates(sol, mp$lower_row); upper <- row_rates(sol, mp$upper_row)
  names(lower) <- names(upper) <- mp$variable_names
  list(objective = val, x = x, dual = dual, dual_lower = lower, dual_upper = upper)
}

#' @export
print.korvan_model_solution <- function(x, ...) {
  NextMethod()
  if (!is.null(x$model) && is.numeric(x$model$objective)) {
    cat(sprintf("  model's objective %.10g (%s)\n", x$model$objective,
                if (isTRUE(x$map$maximum)) "maximised" else "minimised"))
  }
  invisible(x)
}

check_model_solution <- function(sol) {
  if (!inherits(sol, "korvan_model_solution") || !is.list(sol$map) ||
      !is.data.frame(sol$map$rows)) {
    arg_error("sol", "must be a solution of an ROI model from solve_cone_program(op), not ",
              describe_value(sol))
  }
  sol
}

# A direction per model parameter, as korvan's (db, dc, dA) for k directions:
# drhs (n_con x k), dobjective (n x k), dlower, dupper (n x k), dL (a matrix
# n_con x n, or a list of k).
model_directions <- function(sol, drhs, dobjective, dlower, dupper, dL) {
  mp <- sol$map
  n <- mp$n_variables; nc <- mp$n_constraints; m <- nrow(mp$rows)
  D <- list(drhs = arg_directions(drhs, "drhs", nc, paste0("must have length ", nc,
                                                           " (the number of constraints)")),
            dobjective = arg_directions(dobjective, "dobjective", n,
                                        paste0("must have length ", n, " (the number of variables)")),
            dlower = arg_directions(dlower, "dlower", n, paste0("must have length ", n)),
            dupper = arg_directions(dupper, "dupper", n, paste0("must have length ", n)))
  dL_l <- if (is.null(dL)) NULL else if (is.list(dL) && !is.data.frame(dL)) dL else list(dL)
  counts <- c(vapply(D, function(v) if (is.null(v)) 0L else ncol(v), integer(1)),
              dL = length(dL_l))
  given <- counts[counts > 0]
  k <- if (length(given)) max(given) else 1L
  if (any(given != k)) {
    arg_error(names(given)[which(given != k)[1]], "holds ", given[given != k][1],
              " direction(s), but another holds ", k, ": give every perturbation the same number")
  }
  rows <- mp$rows
  fsrc <- function(src, V) {
    at <- which(rows$source == src)
    out <- matrix(0, m, k)
    if (!is.null(V) && length(at)) out[at, ] <- rows$factor[at] * V[rows$index[at], , drop = FALSE]
    out
  }
  db <- fsrc("constraint", D$drhs) + fsrc("lower", D$dlower) + fsrc("upper", D$dupper)
  sgn <- if (isTRUE(mp$maximum)) -1 else 1
  dc <- if (is.null(D$dobjective)) matrix(0, n, k) else sgn * D$dobjective
  dA <- NULL
  if (!is.null(dL_l)) {
    con <- which(rows$source == "constraint")
    dA <- lapply(seq_along(dL_l), function(l) {
      M <- arg_sparse_matrix(dL_l[[l]], if (length(dL_l) > 1L) paste0("dL[[", l, "]]") else "dL",
                             dims = c(nc, n), dims_what = "the shape of the constraint matrix",
                             finite = TRUE)
      out <- Matrix::sparseMatrix(i = integer(), j = integer(), x = numeric(), dims = c(m, n))
      if (length(con)) out[con, ] <- Matrix::Diagonal(x = rows$factor[con]) %*% M[rows$index[con], , drop = FALSE]
      methods::as(out, "CsparseMatrix")
    })
  }
  single <- k == 1L && all(vapply(list(drhs, dobjective, dlower, dupper),
                                  function(v) is.null(v) || length(dim(v)) < 2L, logical(1))) &&
    !(is.list(dL) && !is.data.frame(dL))
  list(k = k, db = db, dc = dc, dA = dA, single = single)
}

#' Derivatives of an ROI model's solution in the model's terms
#'
#' `op_derivative()` (forward mode) gives how the solution of an ROI model
#' solved by [solve_cone_program()] moves when the model's data move: its
#' constraints' right-hand sides (`drhs`, one entry per constraint, in the
#' model's order), objective coefficients (`dobjective`, per variable), lower
#' and upper bounds (`dlower`, `dupper`, per variable; an infinite bound has
#' no row and its entry is ignored) and constraint-matrix entries (`dL`, a
#' matrix of the shape of the constraint matrix). It returns the derivative
#' of the primal solution `dx` (per variable), of the dual `ddual` (per
#' constraint, in the convention of `sol$model$dual`: the derivative of the
#' optimal value with respect to the right-hand side), of the optimal value
#' (`dobjective_value`), and the `range` of steps over which the solution
#' moves linearly (see [derivative()]).
#'
#' `op_adjoint_derivative()` (reverse mode) takes the gradient of a loss with
#' respect to x (`dx`, per variable) and to the duals (`ddual`, per
#' constraint) and returns its gradient with respect to the right-hand sides
#' (`rhs`), objective coefficients (`objective`), bounds (`lower`, `upper`;
#' 0 for infinite bounds) and constraint-matrix entries (`L`, on the pattern
#' of the constraint matrix).
#'
#' Several directions (or losses) at once: matrices with one column each (a
#' list of matrices for `dL`). Both solve with the one factor of the
#' solution, and the warnings of [derivative()] apply.
#'
#' @param sol A solution of an ROI model from [solve_cone_program()].
#' @param drhs,dobjective,dlower,dupper,dL Perturbations of the model's data
#'   (`NULL`: zero).
#' @param dx,ddual Gradients of a loss with respect to the model's variables
#'   and duals (`NULL`: zero).
#' @param ... Passed to [derivative()] or [adjoint_derivative()] (`method`
#'   and the LSQR settings).
#' @return `op_derivative()`: a list with `dx`, `ddual`, `dobjective_value`,
#'   `range` and `info` (that of [derivative()]). `op_adjoint_derivative()`: a
#'   list with `rhs`, `objective`, `lower`, `upper`, `L` and `info`.
#' @examples
#' if (requireNamespace("ROI", quietly = TRUE) && length(available_solvers()) > 0) {
#'   op <- ROI::OP(c(3, 2), ROI::L_constraint(rbind(c(1, 1), c(1, 3)), c("<=", "<="),
#'                                            c(4, 6)), maximum = TRUE)
#'   sol <- solve_cone_program(op)
#'   op_derivative(sol, drhs = c(1, 0))$dx     # the first capacity grows
#'   op_adjoint_derivative(sol, dx = c(1, 0))$rhs
#' }
#' @export
op_derivative <- function(sol, drhs = NULL, dobjective = NULL, dlower = NULL, dupper = NULL,
                          dL = NULL, ...) {
  sol <- check_model_solution(sol)
  dirs <- model_directions(sol, drhs, dobjective, dlower, dupper, dL)
  d <- derivative(sol, dA = dirs$dA, db = dirs$db, dc = dirs$dc, ...)
  mp <- sol$map
  sgn <- if (isTRUE(mp$maximum)) -1 else 1
  dx <- as.matrix(d$dx); dy <- as.matrix(d$dy)
  rows <- mp$constraint_row
  ddual <- -sgn * mp$rows$factor[rows] * dy[rows, , drop = FALSE]
  rownames(dx) <- mp$variable_names; rownames(ddual) <- mp$constraint_names
  # the optimal value: d p* = dc'x + y'(dA x - db) in korvan's terms
  dval <- colSums(dirs$dc * sol$x) - colSums(dirs$db * sol$y)
  if (!is.null(dirs$dA)) {
    dval <- dval + vapply(dirs$dA, function(M) sum(sol$y * as.numeric(M %*% sol$x)), numeric(1))
  }
  dval <- sgn * dval
  range <- d$range
  if (dirs$single) { dx <- dx[, 1]; ddual <- ddual[, 1]; range <- as.matrix(range)[, 1] }
  list(dx = dx, ddual = ddual, dobjective_value = dval, range = range, info = d$info)
}

#' @rdname op_derivative
#' @export
op_adjoint_derivative <- function(sol, dx = NULL, ddual = NULL, ...) {
  sol <- check_model_solution(sol)
  mp <- sol$map
  n <- mp$n_variables; nc <- mp$n_constraints; m <- nrow(mp$rows)
  gx <- arg_directions(dx, "dx", n, paste0("must have length ", n, " (the number of variables)"))
  gd <- arg_directions(ddual, "ddual", nc, paste0("must have length ", nc,
                                                  " (the number of constraints)"))
  sgn <- if (isTRUE(mp$maximum)) -1 else 1
  k <- max(NCOL(gx) * !is.null(gx), NCOL(gd) * !is.null(gd), 1L)
  gy <- NULL
  if (!is.null(gd)) {
    gy <- matrix(0, m, ncol(gd))
    rows <- mp$constraint_row
    gy[rows, ] <- -sgn * mp$rows$factor[rows] * gd
  }
  g <- adjoint_derivative(sol, dx = gx, dy = gy, ...)
  single <- is.null(dim(dx)) && is.null(dim(ddual))
  db <- as.matrix(g$db); dc <- as.matrix(g$dc)
  dA <- if (is.list(g$dA)) g$dA else list(g$dA)
  f <- mp$rows$factor
  back <- function(rowsel) {
    out <- matrix(0, length(rowsel), ncol(db))
    ok <- !is.na(rowsel)
    out[ok, ] <- f[rowsel[ok]] * db[rowsel[ok], , drop = FALSE]
    out
  }
  rhs <- back(mp$constraint_row); lower <- back(mp$lower_row); upper <- back(mp$upper_row)
  objective <- sgn * dc
  rownames(rhs) <- mp$constraint_names
  rownames(lower) <- rownames(upper) <- rownames(objective) <- mp$variable_names
  cr <- mp$constraint_row
  L <- lapply(dA, function(G) {
    out <- Matrix::Diagonal(x = f[cr]) %*% G[cr, , drop = FALSE]
    out <- methods::as(methods::as(out, "generalMatrix"), "CsparseMatrix")
    dimnames(out) <- list(mp$constraint_names, mp$variable_names)
    out
  })
  if (single) {
    return(list(rhs = rhs[, 1], objective = objective[, 1], lower = lower[, 1],
                upper = upper[, 1], L = L[[1]], info = g$info))
  }
  list(rhs = rhs, objective = objective, lower = lower, upper = upper, L = L, info = g$info)
}
