# Newton refinement of a solver's point on the optimality conditions, in the
# unknowns (x, v) with y = Π_K*(v) and s = y − v (Moreau's decomposition, so y
# and s lie in their cones and are complementary to rounding):
#
#   F(x, v) = ( P x + A'y + c,  A x + s − b ) = 0,
#
# whose Jacobian is the linearised system J = [[P, A'D], [A, D − I]] of
# kkt.R (D = DΠ_K*(v), from the accurate projections): each step factors J at
# the current point (or reuses the last factor) and solves J (dx, dv) = −F.
# The last factor goes with the solution: the derivative's first solves use
# it. Every point is judged by the
# largest relative KKT residual of solution_quality(); the best point seen,
# the solver's own included, is returned.

refine_target <- 1e-15

# Newton steps, not damped: F is only piecewise smooth (the projections have
# kinks), and from an interior-point solver's point the first step often
# crosses kinks and raises the residual before the next ones converge
# quadratically; the best point seen is kept. A step after a successful one
# reuses the factor of J (a chord step, no new factorisation) and refactors
# only when that step did not cut the residual tenfold while it was above
# 1e-10. Refinement stops at the step limit, at rounding level (the residual
# no longer halves once below 1e-10), or before a factorisation that would
# take it past its work budget `budget`, counted in factorisations of J (a
# multiple of the solver's own work, refine_budget(); no clock enters, so the
# same call returns the same point on a quiet or a loaded machine). Where J
# is singular at a point (degenerate programs: dependent active rows, no
# strict complementarity) or two Newton steps in a row did not improve on the
# best point, it polishes: an LP or QP first by the equality-constrained QP of
# its guessed active set (polish_active_set()), then, where that did not reach
# 1e-10 (and for other cones), from the best point with regularised steps
# (polish_regularised()), which need no inverse of J. Its systems share the
# column orders of their sparse factors through `orderings` (lu_orderings(),
# a program's own or a new one), which goes with the result.
refine_solution <- function(prog, x, y, s, steps = 6L, budget = Inf, orderings = NULL) {
  if (is.null(orderings)) orderings <- lu_orderings()
  raw <- cones_raw(prog$cones)
  A <- prog$A
  P <- prog$P
  # the Newton steps, in compiled code (src/kkt/refine.cpp)
  out <- cpp_refine_newton(nrow(A), ncol(A), A@p, A@i, A@x,
                           if (is.null(P)) integer() else P@p, if (is.null(P)) integer() else P@i,
                           if (is.null(P)) numeric() else P@x, prog$b, prog$c, raw, x, y, s,
                           as.integer(steps), as.numeric(budget),
                           as.integer(getOption("korvan.dense_max", 40)), factor_budget(),
                           orderings$sparse)
  work_counts$factorisations <- work_counts$factorisations + out$factorisations
  work_counts$factor_rows <- work_counts$factor_rows + out$factor_rows
  work_counts$orderings <- work_counts$orderings + out$orderings_made
  if (!is.null(out$ordering)) orderings$sparse <- out$ordering
  q0 <- out$before
  best <- list(x = out$x, y = out$y, s = out$s, q = out$q, k = out$k, v = out$v)
  taken <- max(out$k, 0L)
  spent <- out$factorisations
  polish <- out$stop %in% c("stalled", "singular")
  reason <- switch(out$stop,
    rounding = "the residual is at rounding level",
    stalled = "two Newton steps in a row did not lower the residual",
    budget = budget_reason(budget),
    singular = "the optimality conditions are singular at this point",
    sprintf("the step limit (%d) was reached", steps))
  info <- list(before = q0, after = best$q, steps = taken, reason = reason,
               factorisations = as.integer(spent))
  handed <- handed_system(out, prog, raw, orderings)
  act <- NULL
  if (polish && best$q > refine_target) {
    act <- polish_active_set(prog, raw, best, budget = budget - spent, total = budget)
    if (!is.null(act) && act$accepted && act$best$q > 1e-12) {
      # once more from the polished point: its guess is the set just found,
      # and the solve goes on from a point nearer the solution
      again <- polish_active_set(prog, raw, act$best, budget = budget - spent -
                                   act$factorisations, total = budget, tries = 1L,
                                 active = act$active)
      act$factorisations <- act$factorisations + again$factorisations
      if (again$accepted) act$best <- again$best
      act$reason <- active_set_reason(TRUE, act$best$q, act$tried + again$tried, NULL)
    }
    if (!is.null(act)) {
      info$factorisations <- info$factorisations + act$factorisations
      spent <- spent + act$factorisations
      reason <- paste0(reason, "; ", act$reason)
      if (act$accepted) {
        best <- act$best
        info$after <- best$q
        info$steps <- taken + 1L
        taken <- taken + 1L
        handed <- NULL
      }
    }
  }
  if (polish && best$q > refine_target && best$q >= 1e-10 &&
      !isTRUE(act$budget_spent)) {
    pol <- polish_regularised(prog, raw, best, steps = 2L * steps, budget = budget - spent,
                              total = budget, orderings = orderings)
    info$factorisations <- info$factorisations + pol$factorisations
    if (pol$steps > 0L) {
      best <- pol$best
      info$after <- best$q
      info$steps <- taken + pol$steps
      # the Newton factor belongs to a point left behind; the derivative makes
      # its own at the polished point
      handed <- NULL
    }
    info$reason <- paste0(reason, "; ", pol$reason)
  } else {
    info$reason <- reason
  }
  list(x = best$x, y = best$y, s = best$s, info = info, kkt = handed, orderings = orderings)
}

# (a budget below one factorisation, as SCS's can be where J's PSD blocks are
# dense, buys none: it is said so, not that it is spent)
budget_reason <- function(budget) {
  what <- if (budget < 1) "is less than one factorisation" else "is spent"
  sprintf(paste0("its work budget (%s factorisation%s of the optimality conditions) %s; ",
                 "raise options(korvan.refine_budget) to refine further"),
          format(budget, digits = 3), if (budget == 1) "" else "s", what)
}

# Polish where Newton's method cannot go on (J singular, or two steps that
# did not help): steps of the statically regularised system
#   (J + delta Sigma) (dx, dv) = -F,   Sigma = diag(I, -I),
# on J's equilibrated form (kkt_regularised_factor()), refined against J
# itself, with delta following the residual (delta = ||r o F||, between 1e-10
# and 1e-2, as in Levenberg-Marquardt steps whose damping shrinks with the
# residual): no inverse of J is needed, and directions where J is singular
# are damped. A step is kept only when it lowers the largest relative KKT
# residual; a rejected one raises delta tenfold and is tried again from the
# best point. The factor is reused (a chord step) while the steps cut the
# residual tenfold. Stops at rounding level, after three rejections in a
# row, at the step limit, or at the work budget (`budget` factorisations
# left of refinement's `total`), and says which.
polish_regularised <- function(prog, raw, best, steps, budget, total = budget,
                               orderings = lu_orderings()) {
  A <- prog$A
  spent <- 0
  taken <- 0L
  rejected <- 0L
  sys <- NULL
  Freg <- NULL
  boost <- 1
  reason <- sprintf("regularised steps: the step limit (%d) was reached", steps)
  for (it in seq_len(steps)) {
    # F at (x, v), with y and s rebuilt from v (the solver's own y and s, which
    # the best point may still hold, are not projections of v)
    x <- best$x; v <- best$v
    yv <- cone_project(v, raw, dual = TRUE)
    F <- kkt_residual(A, prog$P, prog$b, prog$c, x, yv, yv - v)
    if (is.null(Freg)) {
      if (spent + 1 > budget) {
        reason <- paste("regularised steps:", budget_reason(total))
        break
      }
      sys <- kkt_system(A, prog$P, raw, x, v, orderings = orderings)
      eq <- kkt_S(sys)
      scaled <- eq$r[seq_along(F)] * F
      delta <- min(max(boost * sqrt(sum(scaled^2)), 1e-10), 1e-2)
      if (!is.finite(delta)) {
        reason <- "regularised steps: the residual is not finite"
        break
      }
      Freg <- kkt_regularised_factor(sys, delta)
      spent <- spent + 1
      if (Freg$status != "ok") {
        reason <- sprintf("regularised steps: the regularised system is %s",
                          if (Freg$status == "singular") "singular too" else "too large")
        break
      }
    }
    step <- kkt_regularised_step(sys, Freg, -F)[, 1]
    n <- sys$n
    x2 <- x + step[seq_len(n)]
    v2 <- v + step[n + seq_len(length(v))]
    y2 <- cone_project(v2, raw, dual = TRUE)
    s2 <- y2 - v2
    q2 <- max(unlist(kkt_residuals(A, prog$b, prog$c, prog$P, x2, y2, s2)))
    if (is.finite(q2) && q2 < best$q) {
      halved <- q2 <= best$q / 2
      tenfold <- q2 <= best$q / 10
      best <- list(x = x2, y = y2, s = s2, q = q2, k = best$k, v = v2)
      taken <- taken + 1L
      rejected <- 0L
      boost <- 1
      if (q2 <= refine_target || (!halved && q2 < 1e-10)) {
        reason <- "regularised steps reached rounding level"
        break
      }
      if (!tenfold) Freg <- NULL
    } else {
      if (best$q < 1e-10) {
        # below 1e-10 a step that does not help is rounding
        reason <- "regularised steps reached rounding level"
        break
      }
      rejected <- rejected + 1L
      if (rejected == 3L) {
        reason <- sprintf(paste0("three regularised steps in a row (delta up to %.1g) did not ",
                                 "lower the residual"), Freg$delta)
        break
      }
      boost <- boost * 10
      Freg <- NULL
    }
  }
  list(best = best, steps = taken, factorisations = as.integer(spent), reason = reason)
}

# Polish of an LP or QP (every cone zero or nonnegative), as first-order QP
# solvers polish: guess the active set from the point (every zero-cone row,
# and the orthant rows with y_i > s_i), solve the equality-constrained QP of
# those rows,
#   [[P, A_act'], [A_act, 0]] (x, y_act) = (-c, b_act),
# through the LDL' factor of its statically regularised form, equilibrated
# (delta I and -delta I on the diagonal, delta = 1e-5 against the
# equilibrated entries of about 1), with refinement against the
# unregularised system from the point itself (proximal steps, compiled:
# cpp_active_set_solve()), and set y = 0 off the active set, s = 0 on it and
# s = b - A x off it. Where the linearisation at v = y - s picks the wrong
# side of rows whose y and s are both near 0, this finds the point on the
# right side directly. A wrong guess shows itself: an active orthant row
# with y_i < 0, an inactive one with s_i < 0 (those rows move across), or
# no solution of the system (too few rows, on which the objective is
# unbounded, or too many: the guess is made again with y_i > theta s_i for
# theta = 0.1, 10, 0.01, 100 in turn). Up to `tries` solves, each a
# factorisation counted against refinement's work budget (`budget` left of
# its `total`); the best point of the tries (y and s clipped to their cones)
# is accepted only when it lowers the largest relative KKT residual of
# refinement's measure. `active` gives the first guess instead. NULL for a
# program with other cones; else list(best, accepted, active (the set of
# the point accepted), factorisations, reason).
polish_active_set <- function(prog, raw, best, budget, total = budget, tries = 6L,
                              active = NULL) {
  kinds <- unlist(lapply(raw, function(cone) rep(cone$name, cone$size)))
  if (!length(kinds) || !all(kinds %in% c("z", "l"))) return(NULL)
  A <- prog$A; b <- prog$b; P <- prog$P
  m <- nrow(A)
  orth <- kinds == "l"
  guess <- function(theta) !orth | best$y > theta * best$s
  thetas <- c(1, 0.1, 10, 0.01, 100)
  ratio <- 1L
  if (is.null(active)) active <- guess(1)
  Pg <- if (is.null(P)) empty_dgc() else general_P(P)
  delta <- 1e-5
  spent <- 0
  cand <- NULL
  stop_why <- NULL
  tried <- 0L
  for (t in seq_len(tries)) {
    if (spent + 1 > budget) {
      stop_why <- budget_reason(total)
      break
    }
    idx <- which(active)
    out <- cpp_active_set_solve(Pg, A[idx, , drop = FALSE], prog$c, b[idx], best$x,
                                best$y[idx], delta, 30L, factor_budget())
    spent <- spent + 1
    tried <- t
    if (out$status != "ok") {
      stop_why <- if (out$status == "too_large") "its system is too large"
                  else "its system is singular"
      break
    }
    x <- out$x
    y <- numeric(m)
    y[idx] <- out$y
    Ax <- kkt_products(A, NULL, x, y)$Ax
    s <- b - Ax
    s[idx] <- 0
    # a wrong guess: beyond rounding on the other side of the row's cone
    wrong_y <- orth & active & y < -1e-12 * max(1, inf_norm(y))
    wrong_s <- orth & !active & s < -1e-12 * max(1, inf_norm(b), inf_norm(Ax))
    y[orth] <- pmax(y[orth], 0)
    s <- pmax(s, 0)
    q <- max(unlist(kkt_residuals(A, b, prog$c, P, x, y, s)))
    if (is.finite(q) && (is.null(cand) || q < cand$q)) {
      cand <- list(x = x, y = y, s = s, q = q, k = best$k, v = y - s)
      cand_active <- active
    }
    if (!any(wrong_y | wrong_s) && out$residual <= 1e-8) break
    if (any(wrong_y)) {
      # rows held active that the solution wants off
      active[wrong_y] <- FALSE
      active[wrong_s] <- TRUE
    } else if (out$residual <= 1e-8) {
      # inactive rows crossed: they are active
      active[wrong_s] <- TRUE
    } else {
      # no solution on the rows held (too few, and the objective is
      # unbounded on them, or too many that no point meets): the next guess
      # of the ratio y_i / s_i that makes a row active, on either side of 1
      # in turn
      ratio <- ratio + 1L
      if (ratio > length(thetas)) break
      active <- guess(thetas[ratio])
    }
  }
  accepted <- !is.null(cand) && cand$q < best$q
  list(best = if (accepted) cand else best, accepted = accepted,
       active = if (accepted) cand_active, factorisations = as.integer(spent), tried = tried,
       reason = active_set_reason(accepted, if (accepted) cand$q, tried, stop_why,
                                  is.null(cand)),
       budget_spent = identical(stop_why, budget_reason(total)))
}

active_set_reason <- function(accepted, q, tried, stop_why, none = FALSE) {
  solves <- sprintf("%d solve%s", tried, if (tried == 1L) "" else "s")
  if (accepted) return(sprintf("the active-set polish lowered it to %.2g (%s)", q, solves))
  if (!is.null(stop_why) && none) return(paste("no active-set polish:", stop_why))
  sprintf("the active-set polish did not lower it (%s%s)", solves,
          if (is.null(stop_why)) "" else paste0("; ", stop_why))
}

# The system refinement hands to the solution (the one factored at the point
# returned, or else the last one factored before it: its factor serves the
# solution's own J through iterative refinement, kkt_solve()), as
# kkt_system() makes it, around the compiled object refinement made; NULL
# when none.
handed_system <- function(out, prog, raw, orderings) {
  if (is.null(out$handed)) return(NULL)
  k <- new.env(parent = emptyenv())
  k$orderings <- orderings
  k$A <- prog$A
  k$P <- prog$P
  k$raw <- raw
  k$x <- out$handed_x
  k$v <- out$handed_v
  k$n <- ncol(prog$A)
  k$m <- nrow(prog$A)
  k$ptr <- out$handed
  info <- cpp_kkt_info(out$handed)
  k$extra <- info$order - k$n - k$m
  k$lu <- kkt_factor_record(info, out$handed_backend, nnz_factor = out$handed_entries)
  k$own_factor <- TRUE
  class(k) <- "korvan_kkt"
  k
}

refine_summary <- function(ref) {
  sprintf("largest relative KKT residual %.2g -> %.2g in %d step%s (%s)", ref$before,
          ref$after, ref$steps, if (ref$steps == 1L) "" else "s", ref$reason)
}
