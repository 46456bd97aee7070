# What korvan checks before it hands a derivative over, and the classed
# warnings that say when a number may be wrong: the effect of the solution's
# own error on the derivative, the accuracy of the linear solve, strict
# complementarity cone by cone, and a solution that is not unique.

korvan_warning <- function(class, ...) {
  warning(warningCondition(paste0(...), class = c(class, "korvan_warning"), call = NULL))
}

derivative_tolerance <- function() {
  tol <- getOption("korvan.derivative_tolerance", 1e-6)
  if (!is.numeric(tol) || length(tol) != 1L || is.na(tol) || tol <= 0) {
    stop(errorCondition("option `korvan.derivative_tolerance` must be a single positive number",
                        class = "korvan_error", call = NULL))
  }
  tol
}

# The warnings that concern the solution itself rather than one call: given
# once per solution (the first call that finds them), and recorded in the
# `info$warnings` of every result they apply to.
solution_warnings <- c("korvan_nonunique_solution", "korvan_not_differentiable",
                       "korvan_inaccurate_solution")

# The warnings a derivative call owes its caller, from what the solve saw, the
# estimated effect of the solution's error (`point`, from point_error()) and
# what is known of the solution. Signals them (those about the solution only
# once per solution) and returns the classes of all that apply.
signal_derivative_warnings <- function(entry, out, point = NULL) {
  found <- derivative_warnings(entry, out, point)
  warned <- if (is.null(entry$warned)) character() else entry$warned
  for (w in found) {
    if (w$class %in% solution_warnings) {
      if (w$class %in% warned) next
      warned <- c(warned, w$class)
    }
    korvan_warning(w$class, w$message)
  }
  entry$warned <- warned
  invisible(vapply(found, `[[`, "", "class"))
}

derivative_warnings <- function(entry, out, point) {
  tol <- derivative_tolerance()
  found <- list()
  add <- function(class, message) found[[length(found) + 1L]] <<- list(class = class,
                                                                      message = message)
  if (!is.null(out$nonunique)) {
    why <- if (isTRUE(out$nonunique$zero_pivot)) "its factorisation met a zero pivot"
           else sprintf(paste0("its reciprocal condition estimate, %.2g, is below the ",
                               "rounding unit"), out$nonunique$rcond)
    add("korvan_nonunique_solution", paste0(
      "the linearised optimality system is singular (", why, "): the solution is not unique ",
      "(dependent active constraints, or a primal that is not unique), so the solution map ",
      "is set-valued here and has no derivative; the value returned is the regularised ",
      "least-squares solution of the linearised system (Tikhonov, mu = 1e-6 on its ",
      "equilibrated form), one element of a set, and forward and reverse results are ",
      "adjoints of each other",
      adjoint_phrase(out$nonunique$adjoint_error)))
  } else if (identical(out$road, "lsqr")) {
    probe <- lsqr_nonunique_check(entry, out)
    if (!is.null(probe)) add("korvan_nonunique_solution", probe)
  }
  sc <- complementarity_check(entry)
  if (!is.null(sc)) add("korvan_not_differentiable", sc)
  q <- solution_quality_entry(entry)
  worst_q <- names(which.max(unlist(q[quality_measures])))
  if (!is.null(point$error) && !isTRUE(point$error <= tol)) {   # NaN too
    effect <- if (isTRUE(point$error <= 1)) {
      sprintf("which changes the derivative by about %.2g (relative)", point$error)
    } else {
      sprintf(paste0("which changes the derivative by more than its own size (the ",
                     "first-order estimate, %.2g, is beyond the range where such an estimate ",
                     "holds: the point is far from a solution)"), point$error)
    }
    add("korvan_inaccurate_solution", sprintf(paste0(
      "the solution is not accurate enough for this derivative: its largest relative KKT ",
      "residual (%s) is %.2g; a Newton step moves it by %.2g (relative), %s; refine the ",
      "solution (solve_cone_program(refine = TRUE)) or tighten the solver's tolerance `tol`"),
      worst_q, q$max, point$step, effect))
  } else if (is.null(point$error) && q$max > point_unchecked_max) {
    add("korvan_inaccurate_solution", sprintf(paste0(
      "the solution's largest relative KKT residual (%s) is %.2g, and its effect on the ",
      "derivative could not be estimated (%s); the derivative may be inaccurate; refine the ",
      "solution (solve_cone_program(refine = TRUE)) or tighten the solver's tolerance `tol`"),
      worst_q, q$max, point$why))
  }
  # the regularised solution of a singular system leaves a residual: said above
  if (!is.null(out$nonunique)) return(found)
  if (!is.null(out$lsqr)) {
    msg <- lsqr_warnings(out$lsqr, out$settings, out$residual)
    if (!is.null(msg)) {
      add("korvan_inaccurate_derivative", msg)
      return(found)
    }
  }
  # the backward error of the solve (kkt.R's roads): above the tolerance the solve
  # went wrong; the error that J's iterative refinement estimates may still
  # be large where J is ill-conditioned (LSQR's own bound is checked above)
  worst <- max(out$residual)
  if (!is.finite(worst) || worst > tol) {
    add("korvan_inaccurate_derivative", sprintf(paste0(
      "the derivative system was solved only to a backward error of %.2g: the derivative ",
      "may be inaccurate%s"), worst,
      if (identical(out$road, "lsqr")) paste0(", and forward and reverse results may not ",
                                              "agree; use method = \"sparse\" or lower ",
                                              "`atol` and `btol`")
      else ""))
  } else if (!is.null(out$error) && !isTRUE(max(out$error) <= tol)) {
    add("korvan_inaccurate_derivative", sprintf(paste0(
      "the derivative system is ill-conditioned (condition estimate %.3g): its iterative ",
      "refinement leaves an estimated relative error of %.2g in the derivative; the program ",
      "is close to one whose solution is not unique (nearly dependent active constraints, or ",
      "a nearly flat objective along the active face)"), out$condition, max(out$error)))
  }
  found
}


# How closely the regularised fallback's forward and reverse results are
# adjoints of each other: one linear map and its transpose, up to `err`
# (relative, measured on a probe, kkt_regularised_adjoint()).
adjoint_phrase <- function(err) {
  if (is.null(err) || !is.finite(err)) return(" up to rounding errors of unknown size")
  if (err <= 1e-10) return(" (to 1e-10 relative)")
  sprintf(paste0(" only to about %.1g (relative, measured on a probe) in the dot-product ",
                 "identity: the regularised solution is sensitive to rounding"), err)
}

# Below this relative KKT residual a solution is at rounding level and the
# effect of its error is not estimated; above point_unchecked_max, a
# derivative whose point error cannot be estimated is warned about.
point_rounding <- 1e-12
point_unchecked_max <- 1e-8

# The correction as the solution's error estimate uses it: the Newton step,
# the move of y and the derivative pieces at the corrected point. Only above
# rounding level.
point_correction <- function(entry) {
  if (is.null(entry$correction)) entry$correction <- {
    q <- solution_quality_entry(entry)
    if (q$max <= point_rounding) {
      list(rounding = TRUE)
    } else {
      step <- solution_correction(entry)
      if (is.null(step$dx)) {
        list(why = attr(step, "why"))
      } else {
        sys <- entry$sys
        dx <- step$dx
        dv <- step$dv
        v2 <- sys$v + dv
        list(dx = dx, dv = dv, dy = cpp_cone_project(v2, sys$raw, TRUE) - sys$y,
             d2 = cone_dproj(v2, sys$raw),
             step = sqrt(sum(dx^2) + sum(dv^2)) / sqrt(sum(sys$x^2) + sum(sys$v^2) + 1e-300))
      }
    }
  }
  entry$correction
}

# The estimated relative change of the derivatives Y (J's unknowns: (dx, dv)
# forward, (p, q) reverse) if they were computed at the corrected point
# instead: the first-order change of their linear system J Y = B, with J's D
# and the right-hand side moved by the correction, solved with the same
# factor.
#   forward: J e = δB - δJ (dx, dv),  δJ (dx, dv) = (A'δD dv, δD dv),
#            δB = (-(dP δx + dA'δy), -dA δx)
#   reverse: J'e = δB - δJ'(p, q),    δJ'(p, q) = (0, δD (A p + q)),
#            δB = (0, δD (gy + gs))
point_error <- function(entry, Y, adjoint, road, dirs = NULL, grads = NULL) {
  if (road == "lsqr" && is.null(entry$kkt$lu) &&
      solution_quality_entry(entry)$max > point_rounding) {
    # LSQR is taken where a factor is not wanted; the estimate needs one
    return(list(why = "the LSQR road does not factor the derivative system"))
  }
  corr <- point_correction(entry)
  if (isTRUE(corr$rounding)) return(list(error = 0))
  if (is.null(corr$dx)) return(list(why = corr$why))
  sys <- entry$sys
  n <- sys$n; m <- sys$m
  A <- sys$A
  k <- solution_kkt(entry)
  d <- k$D
  dD <- function(V) D_apply(corr$d2, V) - D_apply(d, V)
  kk <- ncol(Y)
  top <- Y[seq_len(n), , drop = FALSE]
  bot <- Y[n + seq_len(m), , drop = FALSE]
  if (!adjoint) {
    dx <- top; dv <- bot
    Ddv <- dD(dv)
    r1 <- -as.matrix(Matrix::crossprod(A, Ddv))
    r2 <- -Ddv
    for (l in seq_len(if (is.null(dirs$dA) && is.null(dirs$dP)) 0L else kk)) {
      if (!is.null(dirs$dA)) {
        r1[, l] <- r1[, l] - as.numeric(Matrix::crossprod(dirs$dA[[l]], corr$dy))
        r2[, l] <- r2[, l] - as.numeric(dirs$dA[[l]] %*% corr$dx)
      }
      if (!is.null(dirs$dP)) r1[, l] <- r1[, l] - as.numeric(dirs$dP[[l]] %*% corr$dx)
    }
    e <- kkt_solve(k, rbind(r1, r2))
    ex <- e[seq_len(n), , drop = FALSE]
    ev <- e[n + seq_len(m), , drop = FALSE]
    Dv <- D_apply(d, dv)
    edy <- D_apply(d, ev) + Ddv
    num <- colSums(ex^2) + colSums(edy^2) + colSums((edy - ev)^2)
    den <- colSums(dx^2) + colSums(Dv^2) + colSums((Dv - dv)^2)
  } else {
    p <- top; q <- bot
    h2 <- dD(grads$dy + grads$ds) - dD(as.matrix(A %*% p) + q)
    e <- kkt_solve(k, rbind(matrix(0, n, kk), h2), transpose = TRUE)
    num <- colSums(e^2)
    den <- colSums(p^2) + colSums(q^2)
    # the gradients' outer products also move with (δx, δy)
    shift <- (sum(corr$dx^2) + sum(corr$dy^2)) / (sum(sys$x^2) + sum(sys$y^2) + 1e-300)
    num <- num + shift * den
  }
  list(error = max(sqrt(num / pmax(den, 1e-300))), step = corr$step)
}

# Strict complementarity, cone by cone: the margin of v = y - s from the
# points where the projection onto K* is not differentiable (in the units of
# v: |v_i| for an orthant row, the distance to the kink for other cones),
# against what the solution's own accuracy can resolve: ten times the move of
# v that the Newton correction of the solution's error asks for on that cone
# (solution_correction()), and at least rounding, 64 eps (1 + ||v||). A
# margin below that cannot be told from 0: the point may lie on the kink. A
# small margin that the solution resolves is a differentiable point (a large
# slack elsewhere makes no difference). Without a factor to correct with, the
# margin relative to the cone's size is compared with max(1e-7, sqrt(r)), r
# the solution's relative KKT residual. Returns the message of the warning, or
# NULL.
complementarity_check <- function(entry) {
  if (is.null(entry$complementarity)) entry$complementarity <- {
    sys <- entry$sys
    mg <- cpp_cone_margins(sys$v, sys$raw, TRUE)   # list(start, len, margin, scale)
    mg$tau <- margin_threshold(entry, mg)
    hit <- which(is.finite(mg$margin) & mg$margin <= mg$tau)
    if (length(hit) == 0L) "" else {
      bad <- lapply(mg, `[`, hit)
      lay <- sys$lay
      kind <- lay$name[findInterval(bad$start, lay$start)]
      w <- which.max(bad$tau - bad$margin)
      worst <- lapply(bad, `[`, w)
      rows <- seq.int(worst$start, length.out = worst$len)
      sprintf(paste0(
        "the solution is not strictly complementary in %s: y and s leave no room there ",
        "that the solution's own accuracy can resolve; the worst is the %s cone on row(s) ",
        "%s of A (margin %.2g, in the units of y - s, against %.2g that the solution's error ",
        "can move it by), so the projection is not differentiable there and the derivative ",
        "does not exist; the value returned uses the projection's derivative on one side of ",
        "the kink (1/2 for an orthant entry that is exactly 0), and the one-sided derivatives ",
        "of the solution differ"),
        count_cones(kind), cone_kind_of(kind[w])$label, paste(rows, collapse = ", "),
        worst$margin, worst$tau)
    }
  }
  msg <- entry$complementarity
  if (nzchar(msg)) msg
}

# The margin below which each cone of `mg` (the margins cpp_cone_margins()
# gives) cannot be told from a kink.
margin_threshold <- function(entry, mg) {
  sys <- entry$sys
  rounding <- 64 * .Machine$double.eps * (1 + max(abs(sys$v), 0))
  # the correction needs the factor: taken when the solution has one or it is
  # cheap (the LSQR road is taken where it is not)
  step <- if (has_factor(entry) || !sys$dense_blocks) solution_correction(entry)
  if (!is.null(step$dv)) {
    dv <- abs(step$dv)
    one <- mg$len == 1L
    per <- numeric(length(mg$len))
    per[one] <- dv[mg$start[one]]
    for (i in which(!one)) per[i] <- max(dv[seq.int(mg$start[i], length.out = mg$len[i])])
    return(pmax(10 * per, rounding))
  }
  # no correction: relative to the cone's size, floor sqrt(eps) of the solution's
  q <- solution_quality_entry(entry)
  floor <- sqrt(.Machine$double.eps) * (1 + max(abs(c(sys$x, sys$v))))
  pmax(max(1e-7, sqrt(q$max)) * pmax(mg$scale, floor), rounding)
}

# "3 rows of nonnegative cones and 1 second-order cone": orthant entries are
# counted as rows, other cones as cones.
count_cones <- function(kind) {
  tab <- table(kind)
  parts <- vapply(names(tab), function(code) {
    k <- cone_kind_of(code)
    n <- tab[[code]]
    if (identical(k$cone_len, 1L)) sprintf("%d %s row%s", n, k$label, if (n == 1) "" else "s")
    else sprintf("%d %s cone%s", n, k$label, if (n == 1) "" else "s")
  }, "")
  paste(parts, collapse = " and ")
}

solution_quality_entry <- function(entry) {
  if (is.null(entry$quality)) {
    entry$quality <- with(entry$data, quality_of(A, b, c, P, cones_raw(cones), x, y, s))
  }
  entry$quality
}

# LSQR on J returns the minimum-norm least-squares solution, whether or not
# J is singular. One extra solve per solution tells: J is nonsingular exactly
# when every right-hand side is consistent, and for a singular J a fixed
# right-hand side spread over all n + m entries keeps about ||r|| / sqrt(n + m)
# of its norm outside J's range. The check warns when LSQR ends at a
# least-squares solution (istop 2 or 5) whose relative residual is above a
# tenth of that. A heuristic: a badly conditioned but nonsingular system can
# stop LSQR early too; it is inconclusive at the iteration limit.
lsqr_nonunique_check <- function(entry, out) {
  probe <- entry$lsqr_probe
  if (is.null(probe)) {
    nm <- entry$sys$n + entry$sys$m
    r <- sin(seq_len(nm) * 0.7548776662466927 + 0.25)   # fixed, no random draws
    st <- out$settings
    fit <- lsqr_solve(entry, matrix(r), FALSE, list(damp = 0, atol = 1e-8, btol = 1e-8,
                                                    conlim = 0, iter_lim = st$iter_lim))
    probe <- list(istop = fit$istop, residual = fit$r1norm / sqrt(sum(r^2)))
    entry$lsqr_probe <- probe
  }
  if (lsqr_stop_name(probe$istop) %in% c("least_squares", "least_squares_eps") &&
      probe$residual > 0.1 / sqrt(entry$sys$n + entry$sys$m)) {
    sprintf(paste0(
      "the linearised optimality system is singular (an LSQR check on a fixed right-hand ",
      "side left a relative residual of %.2g, which a nonsingular system does not): the ",
      "solution is not unique, so the solution map is set-valued here and has no ",
      "derivative; the value returned is the minimum-norm least-squares solution of the ",
      "linear system by LSQR, one element of a set, and forward and reverse results need not ",
      "be adjoints of each other"), probe$residual)
  }
}

# The warning a derivative solved by LSQR owes (its message), or NULL.
lsqr_warnings <- function(stats, st, residual) {
  tol <- derivative_tolerance()
  for (l in seq_along(stats)) {
    r <- stats[[l]]
    stop_name <- lsqr_stop_name(r$istop)
    err <- r$acond * max(st$atol, st$btol, .Machine$double.eps)
    msg <- if (stop_name == "iteration_limit") {
      sprintf(paste0(
        "LSQR stopped at its iteration limit (iter_lim = %d) before converging: the ",
        "derivative may be inaccurate; raise `iter_lim` or use method = \"sparse\""),
        st$iter_lim)
    } else if (stop_name %in% c("conlim", "condition_eps")) {
      sprintf(paste0(
        "LSQR stopped because the derivative operator is ill-conditioned (condition ",
        "estimate %.3g%s): the derivative may be inaccurate; the solution may not be unique ",
        "or not strictly complementary"), r$acond,
        if (stop_name == "conlim") sprintf(" reached conlim = %.3g", st$conlim)
        else " too large for machine precision")
    } else if (!isTRUE(err <= tol)) {   # NaN: an accuracy that cannot be vouched for
      sprintf(paste0(
        "the derivative operator is ill-conditioned (condition estimate %.3g): with atol = ",
        "%.3g and btol = %.3g the derivative may have a relative error of about %.2g; lower ",
        "`atol` and `btol` or use method = \"sparse\""), r$acond, st$atol, st$btol, err)
    } else if (stop_name %in% c("least_squares", "least_squares_eps") &&
               residual[l] > tol) {
      sprintf(paste0(
        "LSQR stopped at a least-squares solution (residual %.2g, condition estimate %.3g): ",
        "the derivative system is not consistent at this point, so the solution is ",
        "inaccurate or not unique, and the derivative may be inaccurate"), r$r1norm, r$acond)
    }
    if (!is.null(msg)) {
      return(paste0(msg, "; forward and reverse results may not agree"))
    }
  }
  NULL
}
