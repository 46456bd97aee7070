# Temporary home of the solver adapters (being rewritten).
solver_info <- list(
  clarabel = list(pkg = "clarabel", cones = c("z", "l", "q", "s", "ep", "ed"),
                  kind = "interior-point"),
  ecos = list(pkg = "ECOSolveR", cones = c("z", "l", "q", "ep", "ed"),
              kind = "interior-point"),
  scs = list(pkg = "scs", cones = c("z", "l", "q", "s", "ep", "ed"),
             kind = "first-order")
)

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

choose_solver <- function(solver, K, quadratic = FALSE, opts = list()) {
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
      idx <- seq.int(row$start, length.out = row$len)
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


run_solver <- function(solver, A, b, c, K, P, settings) {
  adapter <- switch(solver, clarabel = solve_clarabel, ecos = solve_ecos, scs = solve_scs)
  res <- adapter(A, b, c, K, settings)
  res$output <- character(); res$message <- NULL
  res
}
solver_settings <- function(solver, tol, opts, explicit) opts
