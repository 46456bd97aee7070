# The linearised optimality system J of a cone program at a point (x, v), and
# its one owner: everything that assembles J, factors it, solves with it or
# its transpose, forms its residual or takes a Newton step goes through the
# functions of this file (the sparse road, refinement and the trust checks
# alike); nothing else packs its rows.
#
# In the unknowns (dx, dv), with y = Π_K*(v), s = y − v, D = DΠ_K*(v),
# dy = D dv and ds = (D − I) dv (derivative-qp.md):
#
#   J = [[P, A'D], [A, D − I]],
#
# nonsingular exactly when the solution map is differentiable at the point
# (the bordered M of the derivative system is nonsingular exactly then too).
# It is the Jacobian of the optimality conditions
#   F(x, v) = (P x + A'y + c, A x + s − b),
# so a Newton step of refinement is J (dx, dv) = −F. With D = Δ + W C W'
# (cone_dproj(): a large second-order cone is a diagonal plus rank two) J is
# assembled, in compiled code, with the extra unknowns η = W'dv:
#
#   J = [[P, A'Δ, A'W C], [A, Δ − I, W C], [0, W', −I]];
#
# right-hand sides get zeros for η, and solutions drop it.
#
# J itself lives in compiled code (src/system_kkt.cpp), assembled and
# equilibrated once, behind an external pointer (`k$ptr`) that holds its
# factor too: every solve, condition estimate and product goes through it.
# Two backends factor it: a dense LU with full pivoting for tiny systems
# (order up to getOption("korvan.dense_max"), default 40), otherwise a
# sparse LU of the equilibrated J made in compiled code (below), whose
# column order is made once per pattern and shared by the systems of that
# pattern (refinement's successive points, the derivative's system, the
# solves of one program object: lu_orderings()). A
# system can borrow the factor of a nearby system (refinement's last factor,
# at the point before its last step): its solves then use that factor inside
# iterative refinement against its own J, which converges to the solution of
# its own J in a step or two when the two are close, and it makes its own
# factor when they do not converge.

# The system at (x, v) of the program (A, P, cones `raw`); nothing is
# assembled or factored until it is used. `orderings` (lu_orderings()) holds
# the column orders its sparse factors may take, shared with other systems
# (a new, empty one if not given).
kkt_system <- function(A, P, raw, x, v, soc_lowrank_min = 16L, orderings = NULL) {
  k <- new.env(parent = emptyenv())
  k$orderings <- if (is.null(orderings)) lu_orderings() else orderings
  k$A <- A
  k$P <- P
  k$raw <- raw
  k$x <- x
  k$v <- v
  k$n <- ncol(A)
  k$m <- nrow(A)
  k$D <- cone_dproj(v, raw, soc_lowrank_min = soc_lowrank_min)
  k$extra <- ncol(k$D$W)
  class(k) <- "korvan_kkt"
  k
}

# How much work korvan has done in this R process: factorisations of J, the
# column orders made for its sparse factors, and LSQR runs (the tests count
# them; nothing else reads them).
work_counts <- new.env(parent = emptyenv())
work_counts$factorisations <- 0
work_counts$orderings <- 0
work_counts$lsqr <- 0
work_counts$factor_rows <- 0   # the rows of the systems factored, added up

# Where the systems of one program keep the column orders of their sparse
# factors (external pointers, the sparse backend below): `sparse` for J, `regularised` for
# J + delta Sigma (whose pattern has the full diagonal). Each slot holds the
# last order made or taken; a factorisation takes it when it was made for
# its matrix's pattern (compared in compiled code) and replaces it otherwise.
# An environment, so that the copies of a program (plain R lists) and the
# systems made from it share it.
lu_orderings <- function() {
  e <- new.env(parent = emptyenv())
  e$sparse <- NULL
  e$regularised <- NULL
  e
}

# The system's compiled object (assembled on first use).
kkt_ptr <- function(k) {
  if (is.null(k$ptr)) {
    P <- if (is.null(k$P)) empty_dgc() else general_P(k$P)
    k$ptr <- cpp_kkt_new(k$A, P, k$D$delta, k$D$W, k$D$C)
  }
  k$ptr
}

# ||J||_F of the system as assembled (the scale of its solves' backward
# errors).
kkt_frobenius <- function(k) {
  if (is.null(k$frobenius)) k$frobenius <- cpp_kkt_info(kkt_ptr(k))$frobenius
  k$frobenius
}

# J, equilibrated, as R matrices: list(S, r, c, norm1) with S = diag(r) J
# diag(c) (rows, then columns, to 1-norm 1): a copy, made on first use and
# kept, for the users of J as an R matrix (LSQR on J, the regularised
# systems of a singular J); the factor and the solves do without it.
kkt_S <- function(k) {
  if (is.null(k$eq)) k$eq <- cpp_kkt_matrix_of(kkt_ptr(k))
  k$eq
}

# J itself, as a dgCMatrix (for LSQR on J, where its factor does not fit).
kkt_J <- function(k) {
  eq <- kkt_S(k)
  Matrix::Diagonal(x = 1 / eq$r) %*% eq$S %*% Matrix::Diagonal(x = 1 / eq$c)
}

# P with both triangles (a dgCMatrix), for the assembly of J: the last one
# made is kept, since refinement and the derivative assemble J at several
# points of one program (an S4 coercion costs as much as a small solve).
general_P <- local({
  last_P <- NULL
  last_G <- NULL
  function(P) {
    if (is.null(last_P) || !identical(P, last_P)) {
      last_G <<- methods::as(P, "generalMatrix")
      last_P <<- P
    }
    last_G
  }
})

# An empty sparse matrix (for routine arguments not in use), made once: S4
# construction with its validity check costs more than a small solve.
empty_dgc <- local({
  empty <- NULL
  function() {
    if (is.null(empty)) empty <<- methods::new("dgCMatrix", Dim = c(0L, 0L), p = 0L)
    empty
  }
})

factor_budget <- function() {
  b <- getOption("korvan.max_factor_nnz", 5e7)
  if (!is.numeric(b) || length(b) != 1L || is.na(b) || b <= 0) {
    stop(errorCondition("option `korvan.max_factor_nnz` must be a single positive number",
                        class = "korvan_error", call = NULL))
  }
  b
}

# The backend that factors a system of order `N` (n + m and the extra
# unknowns): "dense" up to getOption("korvan.dense_max"), else "sparse".
kkt_backend <- function(N) if (N <= getOption("korvan.dense_max", 40)) "dense" else "sparse"

# The factor k's solves use: its own (made on first use, by `backend` or the
# one its size calls for), or one it borrowed. A list of class
# korvan_kkt_factor with `status` "ok", "singular" or "too_large", `backend`,
# `n`, `nnz` (of J), `nnz_factor`, `estimate` (the number of nonzeros that
# made it too large) and `rcond` (NA until asked for).
kkt_factor <- function(k, rcond = TRUE, backend = NULL) {
  if (!is.null(backend) && !is.null(k$lu) && isTRUE(k$own_factor) &&
      !identical(k$lu$backend, backend)) k$lu <- NULL
  if (is.null(k$lu)) {
    ptr <- kkt_ptr(k)
    info <- cpp_kkt_info(ptr)
    if (is.null(backend)) backend <- kkt_backend(info$order)
    k$lu <- if (backend == "dense") kkt_dense_factor(ptr, info)
            else kkt_sparse_factor(ptr, info, max_factor_nnz = factor_budget(),
                                   orderings = k$orderings)
    k$own_factor <- TRUE
    work_counts$factorisations <- work_counts$factorisations + 1
    work_counts$factor_rows <- work_counts$factor_rows + info$order
  }
  if (rcond && is.na(k$lu$rcond) && k$lu$status == "ok") {
    # (of the nearby J when the factor is borrowed: as good an estimate)
    k$lu$rcond <- cpp_kkt_rcond(kkt_ptr(k))
  }
  k$lu
}

kkt_factor_record <- function(info, backend, status = "ok", nnz_factor = NA_real_,
                              estimate = NA_real_) {
  structure(list(status = status, backend = backend, n = info$order, nnz = info$nnz,
                 nnz_factor = nnz_factor, estimate = estimate, rcond = NA_real_),
            class = "korvan_kkt_factor")
}

kkt_dense_factor <- function(ptr, info) {
  singular <- cpp_kkt_factor_dense(ptr)
  kkt_factor_record(info, "dense", if (singular) "singular" else "ok",
                    nnz_factor = as.numeric(info$order)^2)
}

# The sparse backend -----------------------------------------------------------
#
# J's sparse backend: an LU of its
# equilibrated matrix S = diag(r) J diag(c) (rows, then columns, scaled to
# 1-norm 1), S[p, q] = L U, made in compiled code in J's own object
# (src/kkt/sparse_lu.cpp), which then solves with J and J' for any number of
# right-hand sides with iterative refinement and estimates the condition of
# S (Hager and Higham). The condition of the equilibrated matrix, not of J as
# given, bounds the relative error of a solution: J's own condition mostly
# measures the scaling of the data.
#
# The factorisation is left-looking (Gilbert and Peierls): each column of S,
# in a fill-reducing column order, is solved with the columns of L found so
# far (a sparse triangular solve whose pattern a depth-first search finds),
# then pivoted by rows (partial pivoting: the largest candidate). A column
# whose largest candidate is exactly zero means J is singular (the verdict
# kkt_singular() takes); a factor that would hold more than
# getOption("korvan.max_factor_nnz") entries is stopped as soon as it passes
# that budget. It polls for a user interrupt column by column.
#
# The column order, minimum degree on the pattern of S'S with its dense rows
# set aside (the order CSparse takes for an LU), depends on the pattern alone:
# it is made once per pattern and kept behind an external pointer in the
# `orderings` environment of the systems that share it (lu_orderings(),
# kkt.R), and a factorisation takes it when its matrix has exactly the
# pattern it was made for (compared in compiled code), so that refinement's
# successive systems, the derivative's system at the solution and the solves
# of one program object analyse their pattern once (work_counts$orderings
# counts the orders made).
#
# Why not Eigen's supernodal SparseLU (tried in a compiled prototype, Eigen
# 3.3.9, COLAMD or AMD ordering): it filled the factor on korvan's systems,
# an l1-regularised logistic regression with 3000 exponential cones (n + m =
# 15080) taking 17 s and 1.6e7 nonzeros in L and U where this LU takes 12 ms
# (4 ms with its column order reused) and 2.3e5, as many as Matrix's
# (CSparse) LU; bench/lu.R compares the two on korvan's families (bench/
# RESULTS.md).

# The sparse factor of the system behind `ptr` (info: cpp_kkt_info()), made
# in J's object unless J holds more than `max_factor_nnz` nonzeros or its
# factor would, with the column order kept in `orderings` (lu_orderings())
# when it fits J's pattern: the record of kkt_factor().
kkt_sparse_factor <- function(ptr, info, max_factor_nnz = Inf, orderings = NULL) {
  if (info$nnz > max_factor_nnz) {
    return(kkt_factor_record(info, "sparse", "too_large", estimate = info$nnz))
  }
  F <- cpp_kkt_factor_sparse(ptr, max_factor_nnz, orderings$sparse)
  keep_ordering(orderings, "sparse", F)
  if (F$status != "ok") {
    return(kkt_factor_record(info, "sparse", F$status,
                             estimate = if (F$status == "too_large") F$entries else NA_real_))
  }
  kkt_factor_record(info, "sparse", nnz_factor = F$entries)
}

# Counts a column order made by a compiled factorisation `F` and keeps the
# one it used in slot `slot` of `orderings` (NULL: none kept).
keep_ordering <- function(orderings, slot, F) {
  if (!isTRUE(F$reused)) work_counts$orderings <- work_counts$orderings + 1
  if (!is.null(orderings)) assign(slot, F$ordering, envir = orderings)
  invisible(F)
}

# A system at the same program whose own factor (of a J at a point near this
# one) this system's solves may use.
kkt_borrow_factor <- function(k, from) {
  if (!is.null(from$lu) && from$lu$status == "ok" && is.null(k$lu)) {
    k$own_factor <- identical(from$x, k$x) && identical(from$v, k$v)
    # the same point: the same J, and its object
    if (k$own_factor) k$ptr <- from$ptr else cpp_kkt_borrow(kkt_ptr(k), from$ptr)
    k$lu <- from$lu
  }
  invisible(k)
}

# X with J X = B (or J'X = B) for the columns of B, which has n + m rows (the
# rows of η are zero); X has n + m rows, its attribute "residual" the norm of
# each column's residual, "backward" its backward error
# ||b' - S x'|| / (||S||_F ||x'|| + ||b'||) in the equilibrated system
# S x' = b' that the condition estimate is of, and "error" its estimated
# relative error: for an ill-conditioned J the last correction of a
# refinement whose residuals are accumulated in extended precision, else the
# bound cond x backward error. Iterative refinement against J (in
# compiled code, cpp_kkt_solve()): up to `refine_steps` steps, each taken
# while the residual is above a few ulps and kept while it lowers it (one
# usually does; an ill-conditioned system takes more); a borrowed factor that
# does not bring the backward error to 1e-13 is replaced by the own factor.
kkt_solve <- function(k, B, transpose = FALSE, refine_steps = 10L, extended = NA) {
  B <- as.matrix(B)
  F <- kkt_factor(k, rcond = FALSE)
  if (F$status != "ok") stop("internal: solve with a factor of status ", F$status)
  nm <- k$n + k$m
  Bp <- if (k$extra > 0L) rbind(B, matrix(0, k$extra, ncol(B))) else B
  # an ill-conditioned J (or one whose condition is not known) is refined
  # with residuals in extended precision, which reaches its own solution to
  # about working precision and estimates the error left; a well-conditioned
  # one in working precision, whose error cond x backward error bounds
  if (is.na(extended)) extended <- !isTRUE(F$rcond > extended_rcond)
  out <- cpp_kkt_solve(k$ptr, Bp, transpose, refine_steps, extended, korvan_threads())
  if (!isTRUE(k$own_factor) && any(out$backward > 1e-13, na.rm = TRUE)) {
    # the borrowed factor is too far from this J
    k$lu <- NULL
    if (kkt_factor(k, rcond = FALSE)$status != "ok") {
      stop("internal: the system's own factor is ", k$lu$status)
    }
    return(kkt_solve(k, B, transpose, refine_steps, extended))
  }
  if (!isTRUE(k$own_factor)) {
    # a borrowed factor costs refinement steps on every solve: once they add
    # up to what a factorisation costs (about borrowed_steps solves), the
    # next solve makes the system's own factor
    k$borrowed_steps <- (if (is.null(k$borrowed_steps)) 0 else k$borrowed_steps) +
      out$steps - ncol(Bp)
    if (k$borrowed_steps > borrowed_steps) k$lu <- NULL
  }
  X <- out$X[seq_len(nm), , drop = FALSE]
  # each column's residual ||B - J X|| (the rows of η included), and its
  # backward error in the equilibrated system
  attr(X, "residual") <- out$residual * sqrt(colSums(Bp^2))
  attr(X, "backward") <- out$backward
  attr(X, "error") <- if (extended) out$error else out$backward / F$rcond   # (NA: unknown)
  X
}

# The threads a block of directions may be solved on (its columns split
# between them, each column's arithmetic as in a solve of its own):
# getOption("korvan.threads"), 1 or 2 (default 2).
korvan_threads <- function() {
  t <- getOption("korvan.threads", 2L)
  if (!is.numeric(t) || length(t) != 1L || is.na(t) || !t %in% c(1, 2)) {
    stop(errorCondition("option `korvan.threads` must be 1 or 2", class = "korvan_error",
                        call = NULL))
  }
  as.integer(t)
}

# The refinement steps beyond one per column that a borrowed factor may cost
# a system before it makes its own (a factorisation's worth of solves).
borrowed_steps <- 20

# Systems with a reciprocal condition estimate above this are refined in
# working precision (their error, cond x backward error, stays below about
# 1e-10); the others in extended precision.
extended_rcond <- 1e-6

# The Newton step (dx, dv) of J (dx, dv) = −F at the system's point, F of
# length n + m: list(dx, dv), or list(why) when J is singular. A J whose
# factor would not fit the budget is solved by LSQR instead.
kkt_newton_step <- function(k, F) {
  n <- k$n; m <- k$m
  lu <- kkt_factor(k, rcond = FALSE)
  if (lu$status == "singular") {
    return(list(why = "the optimality conditions are singular at this point"))
  }
  step <- if (lu$status == "too_large") {
    cpp_lsqr_sparse(kkt_J(k), c(-F, numeric(k$extra)), 0, 1e-12, 1e-12, 1e12,
                    as.integer(min(10 * (n + m + k$extra), 2000)))$solution
  } else {
    # (a Newton step needs no more than working precision)
    kkt_solve(k, -F, extended = FALSE)[, 1]
  }
  list(dx = step[seq_len(n)], dv = step[n + seq_len(m)])
}

# The products the optimality conditions take at (x, y): A x, A'y and P x
# (zeros without P), in one compiled pass for korvan's own matrix classes
# (Matrix's S4 products cost more than a small solve).
kkt_products <- function(A, P, x, y) {
  if (identical(class(A)[1], "dgCMatrix") && (is.null(P) || identical(class(P)[1], "dsCMatrix")) &&
      is.double(x) && is.double(y)) {
    pr <- cpp_residual_products(nrow(A), ncol(A), A@p, A@i, A@x,
                                if (is.null(P)) integer() else P@p,
                                if (is.null(P)) integer() else P@i,
                                if (is.null(P)) numeric() else P@x, x, y)
    list(Ax = pr$Ax, Aty = pr$Aty, Px = if (is.null(P)) numeric(length(x)) else pr$Px)
  } else {
    list(Ax = as.numeric(A %*% x), Aty = as.numeric(Matrix::crossprod(A, y)),
         Px = if (is.null(P)) numeric(length(x)) else as.numeric(P %*% x))
  }
}

# The residual of the optimality conditions,
#   F(x, v) = (P x + A'y + c, A x + s - b),
# from x, y and s; the one place it is formed (refinement, its polish and the
# trust checks' Newton step all take it from here).
kkt_residual <- function(A, P, b, c, x, y, s) {
  pr <- kkt_products(A, P, x, y)
  c(pr$Px + pr$Aty + c, pr$Ax + s - b)
}

# F at the system's point, with its y = Π_K*(v) and s = y − v.
kkt_F <- function(k, b, c, y = cpp_cone_project(k$v, k$raw, TRUE)) {
  kkt_residual(k$A, k$P, b, c, k$x, y, y - k$v)
}

# The solution's own error, to first order: the Newton step (δx, δv) that
# the optimality conditions F(x, v) = (P x + A'y + c, A x + s - b) ask for at
# its point, with y = Π_K*(v), s = y - v (refinement's step), solved with the
# factor of J at the solution; NULL, with the reason as attribute
# "why", where J has no factor or is singular. Computed once per solution.
solution_correction <- function(entry) {
  if (is.null(entry$newton_step)) {
    k <- solution_kkt(entry)
    singular <- kkt_singular(k)
    entry$newton_step <- if (is.na(singular) || singular) {
      structure(list(), why = if (is.na(singular)) "its sparse factor does not fit the budget"
                              else "the derivative system is singular")
    } else {
      sys <- entry$sys
      kkt_newton_step(k, kkt_F(k, sys$b, sys$c))
    }
  }
  entry$newton_step
}

# Seconds a factorisation of J is expected to take, from its shape: the
# dense blocks of the derivative (PSD cones) dominate ((2/3) L^3 flops each for a block of
# length L, at about 2e8 flops/s in a sparse LU), the rest grows with
# the number of stored entries (2.5e-7 s each). Measured on bench/system.R's
# families (the lasso's dense columns make it up to twice as slow, the
# logistic family's exponential cones faster); the road choice and the
# refinement's budget need the order of magnitude, not more.
kkt_factor_seconds <- function(lay, nnz_A, nnz_P = 0) {
  L <- lay$len[kind_flag(lay$name, "dense_block")]
  3.5e-9 * sum(L^3) + 2.5e-7 * (2 * nnz_A + nnz_P + sum(lay$len) + sum(L^2))
}

# Whether J is singular to working precision (the solution is not unique, or
# the solution map has no derivative there): its LU met a zero pivot (a
# structural or exact dependence: duplicated or dependent active constraints,
# a primal that is not unique), or its condition estimate exceeds 1/eps, where
# no factorisation in double precision tells it from a singular matrix. Below
# that it is nonsingular, however ill-conditioned: two active rows that differ
# by 2^-23 give a reciprocal condition of 7 eps and a derivative that exists
# (and is large); a second-difference system of 10^4 rows gives 54 eps and a
# derivative that iterative refinement gets to 1e-10. Such systems are solved,
# and their measured residual says how well. Decided once per system and
# kept with its factor.
kkt_singular <- function(k, backend = NULL) {
  if (!is.null(k$singular)) return(k$singular)
  lu <- kkt_factor(k, rcond = TRUE, backend = backend)
  verdict <- if (lu$status == "singular") TRUE
             else if (lu$status != "ok") NA
             else !isTRUE(lu$rcond > .Machine$double.eps)
  k$singular <- verdict
  verdict
}

# The statically regularised system J_delta = J + delta Sigma, Sigma =
# diag(I_n, -I_(m + extra)), taken in J's equilibrated form: the factor of
# S + delta Sigma (S = diag(r) J diag(c), 1-norm 1), with J's own scaling, so
# that its solves are those of diag(1/r) (S + delta Sigma) diag(1/c), a matrix
# of J's size and pattern (its diagonal filled in). It is nonsingular for
# every delta > 0 when the cones' D is a multiple of I on each block it mixes
# (the zero, nonnegative and small second-order cones; a singular one is
# reported by the factor's status): eliminating dv with the negative definite
# D - (1 + delta) I leaves P + delta I + A'D((1 + delta) I - D)^-1 A,
# positive definite. One factorisation of J's size, counted as one; made in
# compiled code and held by J's object (its solves: kkt_regularised_step(),
# refinement's polish), with the column order of the
# regularised pattern shared through k$orderings. The record: status ("ok",
# "singular", "too_large"), n, nnz (of J), nnz_factor, estimate, delta.
kkt_regularised_factor <- function(k, delta) {
  ptr <- kkt_ptr(k)
  info <- cpp_kkt_info(ptr)
  work_counts$factorisations <- work_counts$factorisations + 1
  work_counts$factor_rows <- work_counts$factor_rows + info$order
  budget <- factor_budget()
  out <- structure(list(status = "ok", n = info$order, nnz = info$nnz, nnz_factor = NA_real_,
                        estimate = NA_real_, delta = delta),
                   class = "korvan_sparse_lu")
  if (info$nnz > budget) {
    out$status <- "too_large"
    out$estimate <- info$nnz
    return(out)
  }
  F <- cpp_kkt_factor_regularised(ptr, k$n, delta, budget, k$orderings$regularised)
  keep_ordering(k$orderings, "regularised", F)
  out$status <- F$status
  if (F$status == "ok") out$nnz_factor <- F$entries
  else if (F$status == "too_large") out$estimate <- F$entries
  out
}

# A step for J z = B with the regularised factor F (kkt_regularised_factor())
# and up to `steps` steps of iterative refinement against J itself, each kept
# while it lowers the residual (in compiled code, cpp_kkt_regularised_solve(),
# with the factor J's object holds). Where J is nonsingular this converges to
# J's own solution; where it is singular and B lies in its range, to one of
# its solutions. Refinement's polish takes its steps this way.
kkt_regularised_step <- function(k, F, B, steps = 3L) {
  if (!identical(F$status, "ok")) stop("internal: a regularised step with a factor of status ",
                                       F$status)
  B <- as.matrix(B)
  size <- k$n + k$m + k$extra
  nm <- k$n + k$m
  Bp <- if (size > nrow(B)) rbind(B, matrix(0, size - nrow(B), ncol(B))) else B
  out <- cpp_kkt_regularised_solve(kkt_ptr(k), F$delta, Bp, steps)
  out$X[seq_len(nm), , drop = FALSE]
}

# Regularised solves for a singular J (the derivative's fallback): the
# Tikhonov solution of the equilibrated system S z' = b' (S = diag(r) J
# diag(c), J z = b as S (z / c) = r b),
#   z' = argmin ||S z' - b'||^2 + mu^2 ||z'||^2 = H^-1 S'b',
#   H = S'S + mu^2 I,   mu = 1e-6 (S has 1-norm about 1),
# which tends to the minimum-norm least-squares solution as mu -> 0: a part
# of b outside J's range is left in the residual rather than amplified. It is
# found without forming H (whose mu^2 would be lost to rounding beside S'S)
# through the symmetric quasi-definite augmented system of twice J's order
#   K = [[mu I, S], [S', -mu I]],   K (t, z') = (b', 0),
# which gives z' = S'(S S' + mu^2 I)^-1 b' = H^-1 S'b'. A quasi-definite
# matrix has an LDL' factorisation for every symmetric ordering, without
# pivoting: one sparse factorisation (compiled, src/kkt/ldl.cpp, with a
# fill-reducing ordering), made once per system on first use and kept by J's
# compiled object, costs about what a factorisation of J costs, and every
# direction after it is a pair of triangular solves refined against K. The
# transposed system takes the same factor: K (t, w) = (0, -c o h) gives
# q = -r o t = r o (S S' + mu^2 I)^-1 S (c o h) for J'q = h, the transpose of
# the forward map z = c o (S'S + mu^2 I)^-1 S'(r o b): both read K^-1, which
# is symmetric, so forward and reverse results are adjoints of each other to
# the accuracy of solves refined to rounding against K (kkt_regularised_adjoint()
# measures it on a probe).
# mu: the solution's sensitivity to rounding grows like 1/mu (its part along
# singular values near mu is amplified up to 1/(2 mu); K's condition is
# about 1/mu), while the bias on directions with singular values sigma >> mu
# is (mu / sigma)^2.
regularised_mu <- 1e-6

# X with the Tikhonov solution of J X = B (J'X = B) in each column (B of
# n + m rows), and as attribute "residual" each column's residual norm
# ||B - J X||; NULL where K's factor cannot be had (over the budget
# getOption("korvan.max_factor_nnz"), or a zero pivot from a J that is not
# finite). The factor of K counts as one factorisation (of 2 (n + m + extra)
# rows) in work_counts.
kkt_regularised_solve <- function(k, B, transpose = FALSE) {
  B <- as.matrix(B)
  nm <- k$n + k$m
  ptr <- kkt_ptr(k)
  size <- nm + k$extra
  Bp <- if (size > nm) rbind(B, matrix(0, size - nm, ncol(B))) else B
  out <- cpp_kkt_tikhonov_solve(ptr, Bp, transpose, regularised_mu, factor_budget(), 10L)
  if (out$factored) {
    work_counts$factorisations <- work_counts$factorisations + 1
    work_counts$factor_rows <- work_counts$factor_rows + 2 * size
  }
  if (out$status != "ok") return(NULL)
  X <- out$X[seq_len(nm), , drop = FALSE]
  attr(X, "residual") <- out$residual * sqrt(colSums(Bp^2))
  X
}

# How closely the fallback's forward and reverse results are adjoints of each
# other, measured once per system on fixed probe vectors b and h (no random
# draws; two solves with K's factor): |h'(G b) - (G'h)'b| / (||h|| ||G b||),
# with G the forward map of `solve` (a function of B and transpose).
probe_adjoint <- function(k, solve) {
  nm <- k$n + k$m
  b <- sin(seq_len(nm) * 0.7548776662466927 + 0.25)
  h <- cos(seq_len(nm) * 0.5698402909980532 + 0.5)
  X <- solve(b, FALSE)
  Y <- solve(h, TRUE)
  if (is.null(X) || is.null(Y)) return(NA_real_)
  v <- abs(sum(h * X) - sum(b * Y)) / max(sqrt(sum(h^2)) * sqrt(sum(X^2)), 1e-300)
  if (is.finite(v)) v else NA_real_
}

kkt_regularised_adjoint <- function(k) {
  if (is.null(k$reg_adjoint)) {
    k$reg_adjoint <- probe_adjoint(k, function(B, t) kkt_regularised_solve(k, B, t))
  }
  k$reg_adjoint
}

# J X (J'X with transpose).
kkt_product <- function(k, X, transpose = FALSE) cpp_kkt_product(kkt_ptr(k), as.matrix(X), transpose)

# J's cone part ----------------------------------------------------------------
#
# D = DΠ_K*(v) as pieces D = delta + W C W' (sparse matrices), the derivative
# every road of korvan uses. `kernel` takes the kernels' exponential-cone
# blocks (those inside the M of the registered routines, accurate to the
# kernel projection's tolerance; the tests compare them) instead of the
# accurate ones. A second-order cone of dimension >= soc_lowrank_min (outside
# K and -K) is a diagonal plus rank two (two columns of W).
cone_dproj <- function(v, raw, kernel = FALSE, soc_lowrank_min = 16L) {
  structure(cpp_cone_dprojection(v, raw, TRUE, kernel, soc_lowrank_min),
            class = "korvan_dpieces")
}

# D applied to the columns of X (a vector is one column); returns the shape of X.
D_apply <- function(d, X) {
  vec <- is.null(dim(X))
  out <- cpp_dpieces_apply(d$delta, d$W, d$C, if (vec) matrix(X, ncol = 1L) else X)
  if (vec) out[, 1L] else out
}

#' @export
print.korvan_kkt <- function(x, ...) {
  problem <- edited_field(x, list(n = is_number1, m = is_number1, extra = is_number1))
  if (!is.null(problem)) return(print_edited(x, problem))
  cat("Linearised optimality system: ", x$n, " + ", x$m, " unknowns",
      if (isTRUE(x$extra > 0)) paste0(" (+ ", x$extra, " for low-rank cones)"), "\n", sep = "")
  invisible(x)
}

# The roads -------------------------------------------------------------------
#
# The roads to the solution of J for a block of right-hand sides in J's unknowns, J Y = B or
# J'Y = B (B and Y with n + m rows: (dx, dv) forward, (p, q) reverse):
#
# - "sparse" and "dense": J's factor, made by its sparse or its dense backend
#   once per solution (or borrowed from refinement's last step); every later
#   call, forward or transposed, any number of right-hand sides, costs
#   triangular solves with a step of iterative refinement;
# - the regularised solve of a singular J (kkt_regularised_solve()), which
#   every road takes once the verdict is in (one element of a set, warned
#   about);
# - "lsqr": LSQR on J as a matrix-free operator (built once per solution and
#   kept; D applied cone by cone without forming it), one right-hand side
#   after another, where its factor would cost more or not fit.
#
# All of them solve the same system, with one derivative D of the projection
# per solution (each kind's accurate one). Every road returns Y, each
# column's relative residual ||B - J Y|| / ||B||, a condition estimate and
# what the warnings need.

# The road "auto" takes for k right-hand sides, by estimated cost:
# - J's factor when the solution has one already (its own, or refinement's
#   last), whichever backend made it;
# - the dense backend of J for tiny systems (N at most
#   getOption("korvan.dense_max")): a dense LU in compiled code;
# - the sparse one when the factor is cheap: without PSD cones it costs
#   about one interior-point iteration, and LSQR takes thousands of
#   iterations on these systems;
# - with PSD cones, whose dense blocks dominate the factor ((2/3) L^3 flops
#   for a block of length L), LSQR when its k + 1 solves (one more checks
#   uniqueness) are expected to cost less than the factor: about 0.7 N
#   iterations each (measured on max-cut SDPs of N = 961 to 3136), each two
#   products with the PSD blocks' derivative (8 n^3 flops for order n) and
#   with A (bench/system.R).
auto_road <- function(entry, k = 1L) {
  sys <- entry$sys
  if (has_factor(entry)) return("sparse")
  if (sys$N <= getOption("korvan.dense_max", 40)) return("dense")
  psd <- kind_flag(sys$lay$name, "dense_block")
  if (!any(psd)) return("sparse")
  factor <- kkt_factor_seconds(sys$lay, length(sys$A@x),
                               if (is.null(sys$P)) 0 else 2 * length(sys$P@x))
  per_iteration <- 6.5e-10 * 8 * sum(sys$lay$size[psd]^3) + 5e-9 * (2 * length(sys$A@x) + sys$N)
  lsqr <- (k + 1) * 0.7 * sys$N * per_iteration
  if (lsqr < factor) "lsqr" else "sparse"
}

# The solution's linearised system has a factor, or refinement left one.
has_factor <- function(entry) {
  identical(entry$kkt$lu$status, "ok") || identical(entry$kkt_hint$lu$status, "ok")
}

# Y with J Y = B (J'Y = B with `transpose`) by the road the settings ask
# for, with what the warnings need and the pieces `d` of the system's D.
solve_system <- function(entry, B, transpose, settings, k = ncol(B)) {
  road <- settings$method
  # J's backend: the one asked for, or under "auto" the factor the solution
  # has (or the one its size calls for)
  backend <- if (road == "auto") NULL else road
  if (road == "auto") road <- auto_road(entry, k)
  k_sys <- solution_kkt(entry)
  # a singular system (decided once per solution, from the factor) has no
  # derivative: every road returns the same regularised solution
  if (road != "lsqr" && isTRUE(kkt_singular(k_sys, backend))) {
    out <- singular_road(k_sys, B, transpose)
    if (!is.null(out)) return(c(out, list(d = k_sys$D)))
    road <- "lsqr"
  }
  out <- if (road != "lsqr") kkt_road(k_sys, B, transpose, backend)
  # LSQR, asked for or handed over to (a factor too large)
  if (is.null(out)) out <- lsqr_road(entry, B, transpose, settings$lsqr)
  out$d <- k_sys$D
  out
}

# Each road reports, for each column, the backward error of its solve: the
# relative change of J and B for which Y is exact. It is at rounding level
# (about 1e-16) when the column was solved as accurately as the system's
# condition allows, however ill-conditioned the system (where ||B|| alone
# would make a huge Y's rounding look like a failed solve); times the
# condition estimate it bounds the relative error of Y (trust.R). J's factor
# gives it in the equilibrated system its condition is of (kkt_solve()); the
# other roads in J's own scaling, from the norms `res` of the residuals:
# ||B - J Y|| / (||J||_F ||Y|| + ||B||) (the residual itself where Y and B
# are 0).
backward_error <- function(res, B, Y, normJ) {
  scale <- normJ * sqrt(colSums(Y^2)) + sqrt(colSums(B^2))
  ifelse(scale > 0, res / scale, res)
}

# J's road, by its factor (the one the solution's system has, or one made by
# `backend`); NULL, with a message, when the factor would not fit.
kkt_road <- function(k, B, transpose, backend = NULL) {
  lu <- kkt_factor(k, backend = backend)
  if (lu$status == "too_large") {
    message(structure(class = c("korvan_road_message", "korvan_message", "message",
                                "condition"),
      list(message = sprintf(paste0(
        "korvan: the sparse factor of the derivative system %s %.3g nonzeros, more than the ",
        "budget of %.3g (option korvan.max_factor_nnz); solving by LSQR instead\n"),
        if (is.na(lu$nnz_factor)) "would hold at least" else "holds", lu$estimate,
        factor_budget()), call = NULL)))
    return(NULL)
  }
  Y <- kkt_solve(k, B, transpose)
  list(Y = Y, residual = attr(Y, "backward"), error = attr(Y, "error"),
       condition = 1 / lu$rcond, road = lu$backend, nonunique = NULL)
}

# The regularised solution of a singular system (kkt_regularised_solve()),
# with what the warning says.
singular_road <- function(k, B, transpose) {
  Y <- kkt_regularised_solve(k, B, transpose)
  if (is.null(Y)) return(NULL)
  lu <- k$lu
  list(Y = Y, residual = backward_error(attr(Y, "residual"), B, Y, kkt_frobenius(k)),
       condition = if (is.na(lu$rcond)) Inf else 1 / lu$rcond, road = lu$backend,
       nonunique = list(zero_pivot = identical(lu$status, "singular"), rcond = lu$rcond,
                        adjoint_error = kkt_regularised_adjoint(k)))
}

# The linearised system at the solution (kkt.R): the one the solution arrived
# with from refinement, or one that borrows refinement's last factor, or a
# new one; it shares the column orders of refinement's systems (and of the
# program's earlier solves).
solution_kkt <- function(entry) {
  k <- entry$kkt
  if (is.null(k)) {
    sys <- entry$sys
    hint <- entry$kkt_hint
    orderings <- if (!is.null(entry$orderings)) entry$orderings else hint$orderings
    k <- kkt_system(sys$A, sys$P, sys$raw, sys$x, sys$v, orderings = orderings)
    if (!is.null(hint)) kkt_borrow_factor(k, hint)
    entry$kkt <- k
  }
  k
}

# D at the solution, as the pieces J holds (each kind's accurate derivative).
solution_D <- function(entry) solution_kkt(entry)$D

lsqr_road <- function(entry, B, transpose, st) {
  fit <- lsqr_solve(entry, B, transpose, st)
  stats <- lapply(seq_len(ncol(B)), function(l) {
    structure(lapply(fit[c("istop", "itn", "r1norm", "r2norm", "anorm", "acond", "arnorm",
                           "xnorm")], `[[`, l), class = "korvan_lsqr")
  })
  Y <- fit$solution
  res <- sqrt(colSums((B - cpp_operator_product(lsqr_operator(entry), Y, transpose))^2))
  # (LSQR's estimate of ||J||_F)
  list(Y = Y, residual = backward_error(res, B, Y, max(fit$anorm)), condition = max(fit$acond),
       road = "lsqr",
       lsqr = stats, settings = st, nonunique = NULL)
}

# J as a matrix-free operator (cpp_J_operator()), built once per solution.
lsqr_operator <- function(entry) {
  op <- entry$J_operator
  if (is.null(op)) {
    sys <- entry$sys
    op <- cpp_J_operator(sys$A, if (is.null(sys$P)) empty_dgc() else general_P(sys$P),
                         sys$raw, sys$v)
    entry$J_operator <- op
  }
  op
}

# LSQR on J (or J') for the columns of B.
lsqr_solve <- function(entry, B, transpose, st) {
  op <- lsqr_operator(entry)
  work_counts$lsqr <- work_counts$lsqr + ncol(B)
  cpp_lsqr_operator(op, B, transpose, st$damp, st$atol, st$btol, st$conlim, st$iter_lim)
}
