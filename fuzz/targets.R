# What the fuzz calls: the nine registered routines and the ones after them
# through .Call, and the R kernel functions, each with a generator of
# (possibly broken) arguments and a check of what a successful call returns
# (the user-facing API is in api.R). R functions that are not in the
# installed package are left out.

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

# --- all targets -----------------------------------------------------------

# part "routines": the compiled routines and the kernel functions; part
# "api": the user-facing API (api.R).
fuzz_targets <- function(ns, part = "routines") {
  if (part == "api") return(api_targets(ns))
  targets <- list()
  for (r in names(routine_specs)) {
    spec <- routine_specs[[r]]
    symbol <- get(paste0("_korvan_", r), envir = ns)
    targets[[r]] <- list(
      # (a spec may set its own weight: routines of one or two arguments need
      # fewer calls)
      name = r, weight = if (!is.null(spec$weight)) spec$weight
                         else if (r %in% c("cpp_in_exp", "cpp_in_exp_dual", "cpp_project_exp_cone")) 4
                         else 6,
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
  targets
}

pick_target <- function(targets) {
  w <- vapply(targets, `[[`, numeric(1), "weight")
  targets[[sample.int(length(targets), 1L, prob = w)]]
}
