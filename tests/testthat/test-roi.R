# ROI models as cone programs: one small model of each ROI cone kind with a
# closed-form answer, solved by korvan and by ROI's own solver plugins; the
# derivatives in the model's terms against central differences of re-solves
# of the perturbed model; the adjoint identity between the two modes; what is
# refused.

skip_if_not_installed("ROI")

# A model from its data, so that a perturbed copy is easy to make: L (a
# matrix), rhs, obj, the cones (an ROI cone object; NULL for linear
# constraints with `dir`), free variables unless `lower` says otherwise.
roi_model <- function(L, rhs, obj, cones = NULL, dir = NULL, lower = NULL, upper = NULL,
                      maximum = FALSE, Q = NULL) {
  n <- ncol(L)
  con <- if (is.null(cones)) ROI::L_constraint(L, dir, rhs) else ROI::C_constraint(L, cones, rhs)
  lower <- if (is.null(lower)) rep(-Inf, n) else lower
  lb <- which(lower != 0); ub <- which(is.finite(if (is.null(upper)) rep(Inf, n) else upper))
  bounds <- ROI::V_bound(li = lb, ui = ub, lb = lower[lb], ub = upper[ub], nobj = n)
  objective <- if (is.null(Q)) ROI::L_objective(obj) else ROI::Q_objective(Q, obj)
  ROI::OP(objective, con, bounds = bounds, maximum = maximum)
}

# One model per ROI cone kind, each with its answer in closed form (x and
# the optimal value); the answer tells the kind's conventions apart (order of
# the coordinates, scaling of PSD entries, the parameter of power cones).
roi_cases <- function() {
  a <- 0.3
  list(
    lp = list(args = list(L = rbind(c(1, 1), c(1, 3)), rhs = c(4, 6), obj = c(3, 2),
                          dir = c("<=", "<="), lower = c(0, 0), maximum = TRUE),
              x = c(4, 0), value = 12, plugins = c("clarabel", "scs", "ecos")),
    # zero and orthant rows as cones, a ">=" and an upper bound
    lp_cones = list(args = list(L = rbind(c(1, -1), c(-1, -2)), rhs = c(0.5, -2), obj = c(1, 1),
                                cones = c(ROI::K_zero(1), ROI::K_lin(1)), lower = c(-1, -1),
                                upper = c(3, 3)),
                    x = c(1, 0.5), value = 1.5, plugins = c("clarabel", "scs", "ecos")),
    # min x1 + 2 x2 s.t. ||(x1, x2)|| <= 1
    soc = list(args = list(L = rbind(c(0, 0), c(-1, 0), c(0, -1)), rhs = c(1, 0, 0),
                           obj = c(1, 2), cones = ROI::K_soc(3)),
               x = -c(1, 2) / sqrt(5), value = -sqrt(5), plugins = c("clarabel", "scs", "ecos")),
    # max x s.t. [[2, 0, x], [0, 1, 0], [x, 0, 2]] PSD, the lower triangle by
    # columns (M11, M21, M31, M22, M32, M33) unscaled: x = 2
    psd = list(args = list(L = matrix(c(0, 0, -1, 0, 0, 0), 6), rhs = c(2, 0, 0, 1, 0, 2),
                           obj = 1, cones = ROI::K_psd(6), maximum = TRUE),
               x = 2, value = 2, plugins = "scs"),
    # min z s.t. (1, 2, z) in K_exp: z = 2 exp(1/2)
    expp = list(args = list(L = rbind(0, 0, -1), rhs = c(1, 2, 0), obj = 1,
                            cones = ROI::K_expp(1)),
                x = 2 * exp(0.5), value = 2 * exp(0.5), plugins = c("clarabel", "scs", "ecos")),
    # min w s.t. (-1, 1, w) in K_exp*: -u exp(v/u) <= e w, w = exp(-2)
    expd = list(args = list(L = rbind(0, 0, -1), rhs = c(-1, 1, 0), obj = 1,
                            cones = ROI::K_expd(1)),
                x = exp(-2), value = exp(-2), plugins = "scs"),
    # max z s.t. (2, 1, z) in K_a: z = 2^a
    powp = list(args = list(L = rbind(0, 0, -1), rhs = c(2, 1, 0), obj = 1,
                            cones = ROI::K_powp(a), maximum = TRUE),
                x = 2^a, value = 2^a, plugins = c("clarabel", "scs")),
    # max w s.t. (2a, 1 - a, w) in K_a*: (u/a)^a (v/(1-a))^(1-a) >= |w|, w = 2^a
    powd = list(args = list(L = rbind(0, 0, -1), rhs = c(2 * a, 1 - a, 0), obj = 1,
                            cones = ROI::K_powd(a), maximum = TRUE),
                x = 2^a, value = 2^a, plugins = "scs"))
}

korvan_solver <- function() {
  s <- intersect(c("clarabel", "scs"), available_solvers())[1]
  skip_if(is.na(s), "no solver for every cone kind")
  s
}

test_that("a model of each ROI cone kind solves to its closed-form answer, as ROI's plugins do", {
  solver <- korvan_solver()
  for (nm in names(roi_cases())) {
    cs <- roi_cases()[[nm]]
    op <- do.call(roi_model, cs$args)
    sol <- solve_cone_program(op, solver = solver)
    expect_equal(sol$status, "optimal", info = nm)
    expect_equal(unname(sol$x), cs$x, tolerance = 1e-9, info = nm)
    expect_equal(sol$model$objective, cs$value, tolerance = 1e-9, info = nm)
    for (p in cs$plugins) {
      if (!requireNamespace(paste0("ROI.plugin.", p), quietly = TRUE)) next
      r <- ROI::ROI_solve(op, p, control = if (p == "scs") list(eps_abs = 1e-9, eps_rel = 1e-9))
      expect_equal(ROI::solution(r, "status_code"), 0L, info = paste(nm, p))
      expect_equal(unname(ROI::solution(r)), cs$x, tolerance = 1e-5, info = paste(nm, p))
    }
  }
})

test_that("the map sends every row back to its constraint or bound, with its sense and factor", {
  op <- roi_model(L = rbind(c(1, 2), c(3, 4), c(1, 1)), rhs = c(1, 2, 3), obj = c(1, 1),
                  dir = c(">=", "==", "<="), lower = c(-1, 0), upper = c(Inf, 5))
  prog <- as_cone_program(op)
  r <- prog$map$rows
  # zero rows first, then the orthant's: constraints, lower and upper bounds
  expect_equal(r$source, c("constraint", "constraint", "constraint", "lower", "lower", "upper"))
  expect_equal(r$index, c(2, 1, 3, 1, 2, 2))
  expect_equal(r$sense, c("==", ">=", "<=", ">=", ">=", "<="))
  expect_equal(r$factor, c(1, -1, 1, -1, -1, 1))
  expect_equal(as_cones(prog$cones), cones(z = 1, l = 5))
  expect_equal(unname(as.matrix(prog$A)),
               rbind(c(3, 4), -c(1, 2), c(1, 1), c(-1, 0), c(0, -1), c(0, 1)))
  expect_equal(unname(prog$b), c(2, -1, 3, 1, 0, 5))
  expect_equal(prog$map$constraint_row, c(2, 1, 3))
  expect_equal(prog$map$lower_row, c(4, 5))
  expect_equal(prog$map$upper_row, c(NA, 6))
  # PSD rows: the off-diagonal rows of the lower triangle times sqrt(2)
  ps <- as_cone_program(do.call(roi_model, roi_cases()$psd$args))
  expect_equal(ps$map$rows$factor, c(1, sqrt(2), sqrt(2), 1, sqrt(2), 1))
  expect_equal(as_cones(ps$cones), cones(s = 3))
})

# Central differences of re-solves of the model perturbed along (drhs, dobj,
# dL): x and the duals (shadow prices).
resolve_difference <- function(args, drhs, dobj, dL, solver, h = 1e-5) {
  at <- function(t) {
    a <- args
    a$rhs <- a$rhs + t * drhs; a$obj <- a$obj + t * dobj; a$L <- a$L + t * dL
    s <- solve_cone_program(do.call(roi_model, a), solver = solver, tol = 1e-11)
    c(s$x, s$model$dual, s$model$objective)
  }
  (at(h) - at(-h)) / (2 * h)
}

test_that("derivatives in the model's terms agree with re-solves of the model, for each cone kind", {
  solver <- korvan_solver()
  set.seed(29)
  for (nm in names(roi_cases())) {
    args <- roi_cases()[[nm]]$args
    op <- do.call(roi_model, args)
    sol <- solve_cone_program(op, solver = solver, tol = 1e-11)
    n <- length(args$obj); nc <- length(args$rhs)
    drhs <- rnorm(nc); dobj <- rnorm(n)
    dL <- args$L; dL[] <- 0
    nz <- which(args$L != 0)
    dL[nz] <- rnorm(length(nz))
    d <- op_derivative(sol, drhs = drhs, dobjective = dobj, dL = dL)
    fd <- resolve_difference(args, drhs, dobj, dL, solver)
    got <- c(d$dx, d$ddual, d$dobjective_value)
    expect_lt(max(abs(got - fd)) / max(1, abs(fd)), 1e-6, label = nm)
    # reverse mode: the adjoint identity on random weights of x and the duals
    wx <- rnorm(n); wd <- rnorm(nc)
    g <- op_adjoint_derivative(sol, dx = wx, ddual = wd)
    lhs <- sum(wx * d$dx) + sum(wd * d$ddual)
    rhs <- sum(g$rhs * drhs) + sum(g$objective * dobj) + sum(as.matrix(g$L) * dL)
    expect_equal(lhs, rhs, tolerance = 1e-9, info = nm)
  }
})

test_that("bounds move the solution as re-solves do, and their gradients are the forward ones", {
  solver <- korvan_solver()
  args <- roi_cases()$lp_cones$args
  sol <- solve_cone_program(do.call(roi_model, args), solver = solver, tol = 1e-11)
  x_at <- function(dlo, dup) {
    a <- args; a$lower <- a$lower + dlo; a$upper <- a$upper + dup
    solve_cone_program(do.call(roi_model, a), solver = solver, tol = 1e-11)$model$objective
  }
  h <- 1e-5
  for (j in 1:2) {
    e <- c(0, 0); e[j] <- 1
    fd_lo <- (x_at(h * e, 0) - x_at(-h * e, 0)) / (2 * h)
    fd_up <- (x_at(0, h * e) - x_at(0, -h * e)) / (2 * h)
    expect_equal(op_derivative(sol, dlower = e)$dobjective_value, fd_lo, tolerance = 1e-6)
    expect_equal(op_derivative(sol, dupper = e)$dobjective_value, fd_up, tolerance = 1e-6)
    expect_equal(unname(sol$model$dual_lower[j]), fd_lo, tolerance = 1e-6)
  }
  g <- op_adjoint_derivative(sol, dx = c(1, -2))
  fwd <- op_derivative(sol, dlower = diag(2))$dx
  expect_equal(unname(g$lower), unname(colSums(c(1, -2) * fwd)), tolerance = 1e-9)
})

test_that("what korvan cannot differentiate is refused with a classed error naming it", {
  base <- roi_cases()$lp$args
  lp <- do.call(roi_model, base)
  int <- lp; ROI::types(int) <- c("I", "C")
  expect_error(as_cone_program(int), class = "korvan_unsupported_model", regexp = "integer")
  bin <- lp; ROI::types(bin) <- c("C", "B")
  expect_error(as_cone_program(bin), class = "korvan_unsupported_model", regexp = "binary")
  qc <- ROI::OP(c(1, 1), ROI::Q_constraint(list(diag(2), NULL), rbind(c(0, 0), c(1, 1)),
                                           c("<=", ">="), c(1, 0)))
  expect_error(as_cone_program(qc), class = "korvan_unsupported_model", regexp = "quadratic constraints")
  fo <- ROI::OP(ROI::F_objective(function(x) sum(x^2), 2))
  expect_error(as_cone_program(fo), class = "korvan_unsupported_model", regexp = "nonlinear")
  nonconvex <- do.call(roi_model, utils::modifyList(base, list(Q = -diag(2), maximum = FALSE)))
  expect_error(as_cone_program(nonconvex), class = "korvan_unsupported_model", regexp = "convex")
  expect_error(as_cone_program(list()), class = "korvan_argument_error", regexp = "ROI")
  expect_error(op_derivative(cone_solution(matrix(-1), -1, 1, cones(l = 1), 1, 1, 0)),
               class = "korvan_argument_error")
})

test_that("a quadratic objective, maximised, is solved and differentiated as re-solves say", {
  solver <- intersect(c("clarabel", "scs"), available_solvers())[1]
  skip_if(is.na(solver))
  # max -(x1^2 + x2^2)/2 + x1 + 3 x2 s.t. x1 + x2 <= 1: x = (-1/2, 3/2)
  args <- list(L = rbind(c(1, 1)), rhs = 1, obj = c(1, 3), dir = "<=", Q = -diag(2),
               maximum = TRUE)
  sol <- solve_cone_program(do.call(roi_model, args), solver = solver, tol = 1e-11)
  expect_equal(unname(sol$x), c(-0.5, 1.5), tolerance = 1e-9)
  expect_equal(sol$model$objective, -(0.25 + 2.25) / 2 - 0.5 + 4.5, tolerance = 1e-9)
  set.seed(3)
  drhs <- rnorm(1); dobj <- rnorm(2); dL <- matrix(rnorm(2), 1)
  d <- op_derivative(sol, drhs = drhs, dobjective = dobj, dL = dL)
  fd <- resolve_difference(args, drhs, dobj, dL, solver)
  expect_lt(max(abs(c(d$dx, d$ddual, d$dobjective_value) - fd)), 1e-6)
})
