# What the fuzz calls: the nine registered routines through .Call, the R
# kernel functions and the user-facing API, each with a generator of
# (possibly broken) arguments and a check of what a successful call returns.
# R functions that are not in the installed package are left out.

# A function(arg1, ..., argk) that calls the routine through .Call.
routine_caller <- function(symbol, arg_names) {
  f <- function() NULL
  formals(f) <- stats::setNames(rep(list(quote(expr = )), length(arg_names)), arg_names)
  body(f) <- as.call(c(list(quote(.Call), symbol), lapply(arg_names, as.name)))
  environment(f) <- baseenv()
  f
}

# The kernel R functions and the routine whose arguments they share.
kernel_routines <- c(
  in_exp_cone = "cpp_in_exp", in_exp_dual_cone = "cpp_in_exp_dual",
  project_exp_cone = "cpp_project_exp_cone", dprojection_dense = "cpp_dprojection_dense",
  M_dense = "cpp_M_dense", solve_derivative_dense = "cpp_solve_derivative_dense",
  solve_adjoint_derivative_dense = "cpp_solve_adjoint_derivative_dense",
  lsqr_sparse = "cpp_lsqr_sparse", lsqr_M = "cpp_lsqr_M")

# Gives the routine's arguments to an R function by name, keeping only the
# names the function has (its other arguments keep their defaults).
kernel_target <- function(name, fun, routine) {
  spec <- routine_specs[[routine]]
  fn <- names(formals(fun))
  keep <- intersect(names(spec$kinds), fn)
  list(
    name = name, weight = 3, fun = fun,
    make = function() {
      args <- spec$build()[keep]
      # the exponential-cone functions also take one point per column
      if (routine %in% c("cpp_in_exp", "cpp_in_exp_dual", "cpp_project_exp_cone") && coin(0.3)) {
        args$x <- matrix(num_values(3L * rint(0L, 4L)), nrow = 3L)
      }
      mutate_case(args, spec$kinds[keep])
    },
    check = function(args, value) kernel_check(name, routine, args, value),
    warning_ok = NULL)
}

# What the kernel functions return: the routine's result, a logical per
# point, the projection in the shape of x, an LSQR list of class korvan_lsqr.
kernel_check <- function(name, routine, args, value) {
  switch(name,
    in_exp_cone = , in_exp_dual_cone =
      is.logical(value) && !anyNA(value) && length(value) == length(args$x) / 3,
    project_exp_cone =
      is.double(value) && length(value) == length(args$x) && identical(dim(value), dim(args$x)),
    lsqr_sparse = , lsqr_M =
      identical(class(value), "korvan_lsqr") && check_result(routine, args, unclass(value)),
    check_result(routine, args, value))
}

# --- the user-facing API ---------------------------------------------------

# A small LP with a known solution: minimise -x1 - x2 subject to
# x1 + 2 x2 <= 4, 3 x1 + x2 <= 6, x >= 0.
lp_data <- function() {
  A <- rbind(c(1, 2), c(3, 1), -diag(2))
  list(A = A, b = c(4, 6, 0, 0), c = c(-1, -1), x = c(1.6, 1.2),
       y = c(0.4, 0.2, 0, 0), s = c(0, 0, 1.6, 1.2))
}

api_targets <- function(ns) {
  out <- list()
  has <- function(f) exists(f, envir = ns, inherits = FALSE)
  if (has("cones")) {
    cones_fun <- get("cones", envir = ns)
    out$cones <- list(
      name = "cones", weight = 2, fun = function(args) do.call(cones_fun, args),
      make = function() {
        k <- rint(0L, 4L)
        args <- lapply(seq_len(k), function(i) {
          if (coin(0.6)) sample(0:4, rint(1L, 2L), TRUE)
          else if (coin(0.5)) bad_scalar("int1")[[2]]
          else bad_block()[[2]]
        })
        nms <- sample(c(cone_code_pool, cone_code_pool, "", "x", "Q", NA, "size", "name"), k, TRUE)
        if (k) names(args) <- nms
        list(desc = "random sizes", args = list(args = args))
      },
      check = function(args, value) inherits(value, "korvan_cones") && is.list(value),
      warning_ok = NULL)
  }
  if (has("solve_cone_program")) {
    scp <- get("solve_cone_program", envir = ns)
    out$solve_cone_program <- list(
      name = "solve_cone_program", weight = 1, fun = scp,
      make = function() {
        P <- lp_data()
        args <- list(A = P$A, b = P$b, c = P$c, cones = list(list(name = "l", size = 4)))
        if (coin(0.5)) args$A <- methods::as(Matrix::Matrix(args$A, sparse = TRUE), "generalMatrix")
        mutate_case(args, c(A = "matrix_or_sparse", b = "numvec", c = "numvec", cones = "cones"))
      },
      check = function(args, value) inherits(value, "korvan_solution"),
      warning_ok = "solver .* reported")
  }
  if (has("cone_solution")) {
    cs <- get("cone_solution", envir = ns)
    out$cone_solution <- list(
      name = "cone_solution", weight = 1, fun = cs,
      make = function() {
        P <- lp_data()
        args <- list(A = P$A, b = P$b, c = P$c, cones = list(list(name = "l", size = 4)),
                     x = P$x, y = P$y, s = P$s)
        if (coin(0.5)) args$A <- methods::as(Matrix::Matrix(args$A, sparse = TRUE), "generalMatrix")
        mutate_case(args, c(A = "matrix_or_sparse", b = "numvec", c = "numvec", cones = "cones",
                            x = "numvec", y = "numvec", s = "numvec"))
      },
      check = function(args, value) inherits(value, "korvan_solution"),
      # broken data no longer fit the solution, which cone_solution() says
      warning_ok = "does not satisfy the optimality conditions")
  }
  # A solution object edited by hand: one element shortened, replaced or
  # removed (1 case in 5).
  tamper_solution <- function(sol) {
    if (!coin(0.2)) return(list(desc = NULL, sol = sol))
    el <- pick(c("x", "y", "s", "A", "b", "c", "cones", "status", "cache"))
    how <- pick(c("shortened", "any value", "removed", "bad sparse"))
    v <- switch(how,
      shortened = if (is.environment(sol[[el]])) NULL else utils::head(sol[[el]], -1L),
      `any value` = any_value(),
      removed = NULL,
      `bad sparse` = bad_dgc(4L, 2L)[[2]])
    if (is.environment(sol$cache)) sol$cache <- new.env(parent = emptyenv())
    sol[el] <- list(v)
    if (how == "removed") sol[[el]] <- NULL
    list(desc = paste0("sol$", el, ": ", how), sol = sol)
  }
  sol_for <- function() {
    P <- lp_data()
    cs <- get("cone_solution", envir = ns)
    cs(P$A, P$b, P$c, list(list(name = "l", size = 4)), P$x, P$y, P$s)
  }
  lsqr_settings <- function() {
    list(method = pick(c("lsqr", "dense")), damp = pick(list(0, 1e-3)),
         iter_lim = pick(list(NULL, 10L, 1000L)))
  }
  direction_kinds <- c(dA = "matrix_or_sparse", db = "numvec", dc = "numvec", dx = "numvec",
                       dy = "numvec", ds = "numvec", method = "dbl1", damp = "dbl1",
                       atol = "dbl1", btol = "dbl1", conlim = "dbl1", iter_lim = "int1")
  # forward or reverse mode on a tampered solution object with mutated directions
  mode_target <- function(name, directions, result) {
    fun <- get(name, envir = ns)
    list(
      name = name, weight = 1, fun = fun,
      make = function() {
        args <- c(list(sol = sol_for()), directions(), lsqr_settings())
        args <- args[!vapply(args, is.null, logical(1))]
        k <- setdiff(names(args), "sol")
        case <- mutate_case(args[k], direction_kinds[k])
        tampered <- tamper_solution(args$sol)
        list(desc = paste(c(case$desc, tampered$desc), collapse = "; "),
             args = c(list(sol = tampered$sol), case$args))
      },
      check = function(args, value) is.list(value) && all(result %in% names(value)),
      warning_ok = "LSQR|lsqr|ill-conditioned|iteration limit")
  }
  if (has("derivative") && has("cone_solution")) {
    out$derivative <- mode_target(
      "derivative",
      function() list(dA = matrix(stats::rnorm(8), 4, 2), db = stats::rnorm(4), dc = stats::rnorm(2)),
      c("dx", "dy", "ds"))
  }
  if (has("adjoint_derivative") && has("cone_solution")) {
    out$adjoint_derivative <- mode_target(
      "adjoint_derivative",
      function() list(dx = stats::rnorm(2), dy = stats::rnorm(4), ds = stats::rnorm(4)),
      c("dA", "db", "dc"))
  }
  out
}

# --- all targets -----------------------------------------------------------

fuzz_targets <- function(ns) {
  targets <- list()
  for (r in names(routine_specs)) {
    spec <- routine_specs[[r]]
    symbol <- get(paste0("_korvan_", r), envir = ns)
    targets[[r]] <- list(
      name = r, weight = if (r %in% c("cpp_in_exp", "cpp_in_exp_dual", "cpp_project_exp_cone")) 4 else 6,
      fun = routine_caller(symbol, names(spec$kinds)),
      make = local({ s <- spec; function() mutate_case(s$build(), s$kinds) }),
      check = local({ rr <- r; function(args, value) check_result(rr, args, value) }),
      warning_ok = NULL)
  }
  for (k in names(kernel_routines)) {
    if (exists(k, envir = ns, inherits = FALSE)) {
      targets[[k]] <- kernel_target(k, get(k, envir = ns), kernel_routines[[k]])
    }
  }
  c(targets, api_targets(ns))
}

pick_target <- function(targets) {
  w <- vapply(targets, `[[`, numeric(1), "weight")
  targets[[sample.int(length(targets), 1L, prob = w)]]
}
