# The sensitivity report of a solution: for every right-hand side, objective
# coefficient and bound, its shadow price (or the variable's value) and the
# interval of its own value over which the solution moves linearly, from the
# forward derivatives in the directions of all parameters, in blocks through
# the one factor of the solution.

#' Sensitivity report of a solution
#'
#' One row per parameter of the program: every constraint's right-hand side
#' (`parameter = "rhs"`, in the model's constraint order), every objective
#' coefficient (`"objective"`, in variable order), then the finite lower and
#' upper bounds of the variables (`"lower"`, `"upper"`) of an ROI model. For
#' a program given as matrices ([solve_cone_program()] with `A`, `b`, `c`, or
#' [cone_solution()]) the right-hand sides are the entries of `b` (one per
#' row of `A`) and the objective coefficients those of `c`, named by their
#' names or indices; it has no bounds apart from its rows.
#'
#' Columns:
#' * `parameter`, `name` (the name, or the index as a string), `value` (its
#'   current value);
#' * `rate`: the derivative of the optimal value (in the model's sense,
#'   maximised or minimised) with respect to the parameter: the shadow price
#'   of a right-hand side or bound, the variable's value for an objective
#'   coefficient;
#' * `from`, `to`: the interval of the parameter's own value (the others
#'   fixed) over which the solution moves linearly along its derivative and
#'   the active set holds (the "allowable decrease and increase" of an LP
#'   solver's report, `-Inf` and `Inf` where nothing changes): the range of
#'   [derivative()] in that parameter's direction;
#' * `exact`: whether `from` and `to` are exact. They are for programs with
#'   only zero and nonnegative cones (LPs and QPs) at a point where the
#'   derivative exists and is unique; otherwise (curved cones, or a solution
#'   warned about as `korvan_not_differentiable` or
#'   `korvan_nonunique_solution`) they are first-order estimates, and `exact`
#'   is `FALSE`.
#'
#' The directions of the parameters go through the factor of the solution in
#' blocks of `block` right-hand sides (forward mode, [derivative()]), but for
#' two kinds whose derivative needs no solve: the right-hand side of an
#' orthant row with slack (only its slack moves) and the objective
#' coefficient of a variable held at a bound by a binding orthant row with
#' that one entry (only that row's dual moves); and the right-hand side of
#' such a row (a bound) of a variable without curvature is the combination
#' of the directions of the other rows of its column. The rates need no
#' solve. The
#' warnings of [derivative()] apply.
#'
#' @param sol A solution from [solve_cone_program()] (of an ROI model or of a
#'   program given as matrices) or [cone_solution()].
#' @param block The number of directions per solve.
#' @param ... Passed to [derivative()] (`method` and the LSQR settings).
#' @return A data frame of class `korvan_sensitivity` with columns
#'   `parameter`, `name`, `value`, `rate`, `from`, `to`, `exact`.
#' @examples
#' # maximise 3 x1 + 2 x2 s.t. x1 + x2 <= 4, x1 + 3 x2 <= 6, x >= 0
#' if (requireNamespace("ROI", quietly = TRUE) && length(available_solvers()) > 0) {
#'   op <- ROI::OP(c(3, 2), ROI::L_constraint(rbind(c(1, 1), c(1, 3)), c("<=", "<="),
#'                                            c(4, 6)), maximum = TRUE)
#'   sensitivity(solve_cone_program(op))
#' }
#' # the same program as matrices (minimising -3 x1 - 2 x2)
#' sol <- cone_solution(A = rbind(c(1, 1), c(1, 3), -diag(2)), b = c(4, 6, 0, 0),
#'                      c = c(-3, -2), cones = cones(l = 4), x = c(4, 0),
#'                      y = c(3, 0, 0, 1), s = c(0, 2, 4, 0))
#' sensitivity(sol)
#' @export
sensitivity <- function(sol, block = 256L, ...) {
  keep_rng_state()
  model <- inherits(sol, "korvan_model_solution")
  if (model) check_model_solution(sol)
  sol <- check_solution(sol)
  block <- arg_int(block, "block", lower = 1L, upper = 100000L)
  m <- length(sol$y); n <- length(sol$x)
  label <- function(i, nm) if (is.null(nm)) as.character(i) else nm[i]
  if (model) {
    mp <- sol$map
    sgn <- if (isTRUE(mp$maximum)) -1 else 1
    f <- mp$rows$factor
    lo <- which(!is.na(mp$lower_row)); up <- which(!is.na(mp$upper_row))
    rows <- c(mp$constraint_row, mp$lower_row[lo], mp$upper_row[up])
    n_rhs <- mp$n_constraints
    out <- data.frame(
      parameter = c(rep("rhs", n_rhs), rep("objective", n), rep("lower", length(lo)),
                    rep("upper", length(up))),
      name = c(label(seq_len(n_rhs), mp$constraint_names), label(seq_len(n), mp$variable_names),
               label(lo, mp$variable_names), label(up, mp$variable_names)),
      value = c(mp$rhs, mp$objective, mp$lower[lo], mp$upper[up]),
      stringsAsFactors = FALSE)
  } else {
    sgn <- 1
    f <- rep(1, m)
    rows <- seq_len(m)
    n_rhs <- m
    out <- data.frame(parameter = c(rep("rhs", m), rep("objective", n)),
                      name = c(label(seq_len(m), names(sol$b)), label(seq_len(n), names(sol$c))),
                      value = c(unname(sol$b), unname(sol$c)), stringsAsFactors = FALSE)
  }
  # parameters in order: the rows' (right-hand sides, then bounds after the
  # objective coefficients), and the objective coefficients
  is_row <- out$parameter != "objective"
  row_of <- integer(nrow(out)); row_of[is_row] <- rows
  col_of <- integer(nrow(out)); col_of[!is_row] <- seq_len(n)
  rate <- numeric(nrow(out))
  rate[is_row] <- -sgn * f[rows] * sol$y[rows]
  rate[!is_row] <- sol$x
  from <- to <- rep(NA_real_, nrow(out))
  exact <- rep(FALSE, nrow(out))
  K <- nrow(out)
  # Directions whose derivative is known without a solve (the linearised
  # optimality conditions hold with it, and their solution is unique where
  # the derivative exists): the right-hand side of an orthant row with slack
  # (v = y - s < 0) moves its slack alone (dx = 0, dy = 0, ds = f e_k), and
  # the objective coefficient of a variable held by a binding orthant row
  # with that one entry (a bound, v_k > 0) moves that row's dual alone
  # (dx = 0, dy_k = -dc_j / A_kj, ds = 0). Their ranges follow from
  # dv = dy - ds directly; the others go through the factor.
  entry <- solution_entry(sol); sys <- entry$sys
  lay <- sys$lay
  orth <- rep(FALSE, m)
  # rows of a polyhedral kind with a kink at 0 of their own (the orthant)
  single <- kind_flag(lay$name, "polyhedral") & kind_flag(lay$name, "kinks")
  for (r in which(single)) orth[block_index(lay, r)] <- TRUE
  v <- sys$v
  known <- rep(FALSE, K)
  dv_known <- list()
  slack <- is_row & orth[pmax(row_of, 1L)] & v[pmax(row_of, 1L)] < 0
  A <- sol$A
  entries <- tabulate(A@i + 1L, m)
  single <- which(entries[A@i + 1L] == 1L & orth[A@i + 1L] & v[A@i + 1L] > 0)
  holder <- rep(NA_integer_, n); held_by <- rep(NA_real_, n)
  if (length(single)) {
    col <- rep(seq_len(n), diff(A@p))[single]
    first <- !duplicated(col)
    holder[col[first]] <- A@i[single][first] + 1L
    held_by[col[first]] <- A@x[single][first]
  }
  bound <- !is_row & !is.na(holder[pmax(col_of, 1L)])
  # The right-hand side of such a binding one-entry row k (a bound a x_j <= b_k
  # of a variable without curvature, P[, j] = 0) moves x_j by 1/a and the
  # rest as if the other rows of column j had moved by -A_ij / a: its dv is
  # that combination of theirs, so it needs no solve of its own when every
  # other row of column j is a slack row or goes through the factor.
  param_of_row <- integer(m); param_of_row[row_of[is_row]] <- which(is_row)
  held <- rep(FALSE, m); held[A@i[single] + 1L] <- TRUE
  flat <- if (is.null(sol$P)) rep(TRUE, n) else
    diff(methods::as(sol$P, "generalMatrix")@p) == 0L
  comb <- rep(FALSE, K)
  comb_col <- rep(NA_integer_, m)
  if (length(single)) {
    ci <- A@i[single] + 1L
    cj <- rep(seq_len(n), diff(A@p))[single]
    for (e in seq_along(ci)) {
      k <- ci[e]; j <- cj[e]
      if (!flat[j] || param_of_row[k] == 0L) next
      others <- A@i[seq.int(A@p[j] + 1L, length.out = A@p[j + 1L] - A@p[j])] + 1L
      others <- others[others != k]
      if (any(held[others])) next
      comb[param_of_row[k]] <- TRUE
      comb_col[k] <- j
    }
  }
  comb <- comb & !slack
  known <- slack | bound | comb
  unknown <- which(!known)
  # the dv of every row direction that goes through the factor, per unit of
  # b (kept for the combinations)
  solved_rows <- row_of[unknown[is_row[unknown]]]
  dvS <- if (any(comb)) matrix(0, m, length(solved_rows))
  # at least one direction through the factor: its call says whether the
  # solution's derivative exists and is unique (the warnings)
  if (!length(unknown) && K > 0L) unknown <- 1L
  trusted <- TRUE
  # the first direction alone: where its call finds that the derivative does
  # not exist (the solution is not unique, or not strictly complementary),
  # no direction has a range over which it holds (derivative() gives NA), and
  # the others need not be solved
  blocks <- if (length(unknown)) c(list(unknown[1L]), split(unknown[-1L],
                                   ceiling(seq_along(unknown[-1L]) / block)))
  for (cols in blocks) {
    if (!length(cols)) next
    k <- length(cols)
    db <- matrix(0, m, k); dc <- matrix(0, n, k)
    r <- which(is_row[cols]); o <- which(!is_row[cols])
    db[cbind(row_of[cols[r]], r)] <- f[row_of[cols[r]]]
    dc[cbind(col_of[cols[o]], o)] <- sgn
    d <- derivative(sol, db = db, dc = dc, ...)
    if (!is.null(dvS) && length(r)) {
      rr <- row_of[cols[r]]
      dvS[, match(rr, solved_rows)] <- (as.matrix(d$dy)[, r, drop = FALSE] -
                                          as.matrix(d$ds)[, r, drop = FALSE]) /
        rep(f[rr], each = m)
    }
    R <- matrix(d$range, 2L)
    from[cols] <- out$value[cols] + R[1L, ]
    to[cols] <- out$value[cols] + R[2L, ]
    trusted <- trusted && isTRUE(d$info$range_exact) &&
      !any(c("korvan_not_differentiable", "korvan_nonunique_solution") %in% d$info$warnings)
    exact[cols] <- !is.na(R[1L, ]) & !is.na(R[2L, ])
    if (any(c("korvan_not_differentiable", "korvan_nonunique_solution") %in%
            d$info$warnings)) {
      # (from and to stay NA for the rest; the combinations, made of solved
      # rows' directions, too)
      known[comb] <- FALSE
      comb[] <- FALSE
      break
    }
  }
  done <- setdiff(which(known), unknown)
  for (cols in split(done, ceiling(seq_along(done) / max(block, 4096L)))) {
    k <- length(cols)
    # dv of each direction as triplets (row, direction, value)
    r <- which(is_row[cols] & !comb[cols]); o <- which(!is_row[cols])
    j <- col_of[cols[o]]
    ti <- list(row_of[cols[r]], holder[j]); tj <- list(r, o)
    tx <- list(-f[row_of[cols[r]]], -sgn / held_by[j])
    flat_lp <- all(kind_flag(lay$name, "polyhedral"))
    comb_range <- matrix(NA_real_, 2L, k)
    for (q in which(comb[cols])) {
      kr <- row_of[cols[q]]; jq <- comb_col[kr]
      at <- seq.int(A@p[jq] + 1L, length.out = A@p[jq + 1L] - A@p[jq])
      rows_j <- A@i[at] + 1L; a <- A@x[at][rows_j == kr]
      coef <- -A@x[at][rows_j != kr] / a; rows_j <- rows_j[rows_j != kr]
      s_at <- match(rows_j, solved_rows)
      # solved rows: their dv; slack rows: dv(e_i) = -e_i
      acc <- if (any(!is.na(s_at))) as.numeric(dvS[, s_at[!is.na(s_at)], drop = FALSE] %*%
                                                 coef[!is.na(s_at)]) else numeric(m)
      acc[rows_j[is.na(s_at)]] <- acc[rows_j[is.na(s_at)]] - coef[is.na(s_at)]
      acc <- f[kr] * acc
      if (flat_lp) {
        # dense: its range here, on the vector itself
        comb_range[, q] <- orthant_range(v, list(i = seq_len(m), j = rep(1L, m), x = acc), 1L,
                                         orth)$range[, 1L]
        next
      }
      nzq <- which(acc != 0)
      ti[[length(ti) + 1L]] <- nzq; tj[[length(tj) + 1L]] <- rep(q, length(nzq))
      tx[[length(tx) + 1L]] <- acc[nzq]
    }
    trip <- list(i = unlist(ti), j = unlist(tj), x = unlist(tx))
    rg <- if (flat_lp) {
      rg <- orthant_range(v, trip, k, orth)
      cq <- which(comb[cols])
      rg$range[, cq] <- comb_range[, cq]
      rg
    } else {
      dv <- matrix(0, m, k)
      dv[cbind(trip$i, trip$j)] <- trip$x
      derivative_range(sys, dv, exact = TRUE)
    }
    from[cols] <- out$value[cols] + rg$range[1L, ]
    to[cols] <- out$value[cols] + rg$range[2L, ]
    trusted <- trusted && rg$exact
    exact[cols] <- !is.na(rg$range[1L, ]) & !is.na(rg$range[2L, ])
  }
  exact <- exact & trusted
  out$rate <- rate
  out$from <- from
  out$to <- to
  out$exact <- exact
  structure(out, class = c("korvan_sensitivity", "data.frame"))
}

#' @export
print.korvan_sensitivity <- function(x, ..., n = 30L) {
  df <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  counts <- table(factor(df$parameter, levels = c("rhs", "objective", "lower", "upper")))
  counts <- counts[counts > 0]
  cat("Sensitivity report: ", nrow(df), " parameters (",
      paste(counts, names(counts), collapse = ", "), "); ",
      if (all(df$exact)) "ranges exact" else if (!any(df$exact)) "ranges first-order estimates"
      else paste0(sum(df$exact), " ranges exact, the others first-order estimates"), "\n",
      sep = "")
  shown <- utils::head(df, n)
  num <- vapply(shown, is.numeric, logical(1))
  shown[num] <- lapply(shown[num], signif, digits = 6)
  print.data.frame(shown, row.names = FALSE)
  if (nrow(df) > n) cat("... ", nrow(df) - n, " more rows\n", sep = "")
  invisible(x)
}

# derivative_range() for programs with zero and orthant rows only, over k
# directions at once given by the triplets (i, j, x) of their dv (row,
# direction, value; the other entries 0): the steps of the orthant's
# kink_step (src/cones/orthant.cpp: an entry at rounding level of its
# direction's largest orthant entry is a zero; an entry of v that is 0 with a
# move stops the step on both sides), exact. The report's directions are
# many and sparse (an entry or two each): on triplets here they cost time in
# their entries, where the compiled routine of derivative_range() needs the
# dense dv, m x k numbers (for 1000 directions over 10^4 rows 60 times as
# long; bench/kink_range.R).
orthant_range <- function(v, trip, k, orth) {
  range <- matrix(c(-Inf, Inf), 2L, k, dimnames = list(c("lower", "upper"), NULL))
  unknown <- rep(FALSE, k)
  unknown[unique(trip$j[!is.finite(trip$x)])] <- TRUE
  if (!all(is.finite(v[orth]))) unknown[] <- TRUE
  keep <- orth[trip$i] & is.finite(trip$x)
  i <- trip$i[keep]; j <- trip$j[keep]; x <- trip$x[keep]
  if (length(x) && k == 1L) {
    # one direction: no grouping
    nz <- abs(x) > 16 * .Machine$double.eps * max(abs(x))
    vi <- v[i[nz]]; x <- x[nz]
    at_kink <- vi == 0
    t <- ifelse(at_kink, 0, -vi / x)
    lo <- t[at_kink | (t < 0 & is.finite(t))]
    up <- t[at_kink | (t > 0 & is.finite(t))]
    if (length(lo)) range[1L, 1L] <- max(lo)
    if (length(up)) range[2L, 1L] <- min(up)
  } else if (length(x)) {
    big <- rep(0, k)
    mx <- tapply(abs(x), factor(j, levels = seq_len(k)), max)
    big[!is.na(mx)] <- mx[!is.na(mx)]
    nz <- abs(x) > 16 * .Machine$double.eps * big[j]
    i <- i[nz]; j <- j[nz]; x <- x[nz]
    vi <- v[i]
    at_kink <- vi == 0
    t <- ifelse(at_kink, 0, -vi / x)
    col <- factor(j, levels = seq_len(k))
    lo <- at_kink | (t < 0 & is.finite(t))
    up <- at_kink | (t > 0 & is.finite(t))
    if (any(lo)) {
      m_lo <- tapply(t[lo], col[lo], max)
      range[1L, !is.na(m_lo)] <- m_lo[!is.na(m_lo)]
    }
    if (any(up)) {
      m_up <- tapply(t[up], col[up], min)
      range[2L, !is.na(m_up)] <- m_up[!is.na(m_up)]
    }
  }
  range[, unknown] <- NA_real_
  list(range = range, exact = TRUE)
}
