# The steps every solve goes through, whatever the solver (see solvers.R for
# the list): the rows in the solver's layout, the padding of shapes a solver
# cannot take, private copies, the guarded and timed call of the solver's
# adapter, and the way back to korvan's conventions; once per program
# structure where it can (solver_structure()).

# Layout ---------------------------------------------------------------------

# The rows of K in a solver's layout: solver rows = T korvan rows, with T a
# permutation (cones in the solver's order) times each cone's own map of its
# rows (a kind's `solver` entry: a permutation of its coordinates, or a linear
# bijection onto the cone the solver takes, as for a dual exponential cone
# passed as an exponential one). Returns T, its inverse, the solver's cone
# sizes by key, and m.
solver_layout <- function(K, solver) {
  lay <- cone_layout(K)
  m <- if (nrow(lay)) as.integer(sum(lay$len)) else 0L
  order_keys <- solver_registry[[solver]]$order
  maps <- lapply(lay$name, function(code) cone_kind_of(code)$solver[[solver]])
  key <- vapply(maps, `[[`, "", "key")
  ord <- order(match(key, order_keys), seq_along(key))
  len <- as.integer(lay$len[ord])
  off <- cumsum(c(0L, len))[seq_along(len)]       # solver offset of each row of lay
  start <- as.integer(lay$start[ord])
  # rows without a map of their own: T = I on them, in one go
  plain <- vapply(maps[ord], function(mp) is.null(mp$rows), logical(1))
  ti <- list(rep.int(off[plain], len[plain]) + sequence(len[plain]))
  tj <- list(rep.int(start[plain], len[plain]) + sequence(len[plain]) - 1L)
  tx <- list(rep(1, sum(len[plain])))
  ui <- ti; uj <- tj; ux <- tx   # T^-1, from solver rows to korvan rows (transposed)
  for (r in which(!plain)) {
    row <- ord[r]
    M <- maps[[row]]$rows
    if (is.function(M)) M <- M(lay$size[row])
    M <- methods::as(methods::as(M, "CsparseMatrix"), "generalMatrix")
    # a permutation's inverse is its transpose; other maps are small
    perm <- all(M@x == 1) && all(Matrix::rowSums(M) == 1) && all(Matrix::colSums(M) == 1)
    Minv <- if (perm) Matrix::t(M) else methods::as(solve(as.matrix(M)), "CsparseMatrix")
    c <- nrow(M)
    cones <- len[r] %/% c
    add <- function(S, into) {
      t <- Matrix::summary(methods::as(S, "generalMatrix"))
      t <- t[t$x != 0, , drop = FALSE]
      base <- rep((seq_len(cones) - 1L) * c, each = nrow(t))
      list(i = base + t$i, j = base + t$j, x = rep(t$x, cones))
    }
    tt <- add(M)
    ti[[length(ti) + 1L]] <- off[r] + tt$i
    tj[[length(tj) + 1L]] <- start[r] - 1L + tt$j
    tx[[length(tx) + 1L]] <- tt$x
    tt <- add(Minv)
    ui[[length(ui) + 1L]] <- off[r] + tt$j
    uj[[length(uj) + 1L]] <- start[r] - 1L + tt$i
    ux[[length(ux) + 1L]] <- tt$x
  }
  T <- Matrix::sparseMatrix(i = unlist(ti), j = unlist(tj), x = unlist(tx), dims = c(m, m))
  # Tinv[korvan row, solver row]
  Tinv <- Matrix::sparseMatrix(i = unlist(uj), j = unlist(ui), x = unlist(ux), dims = c(m, m))
  # the solver's cone sizes by key: one per cone, or a count
  sizes <- lapply(order_keys, function(k) {
    rows <- ord[key[ord] == k]
    kind <- solver_kind(solver, k)
    if (is.null(kind)) return(NULL)
    v <- if (kind$one_per_size) {
      # each cone's parameter as the solver writes it
      vapply(rows, function(r) {
        f <- maps[[r]]$size
        if (is.null(f)) lay$size[r] else f(lay$size[r])
      }, numeric(1))
    } else sum(lay$size[rows])
    if (kind$sizes_are == "counts") as.integer(v) else as.double(v)
  })
  names(sizes) <- order_keys
  sizes <- sizes[!vapply(sizes, is.null, logical(1))]
  list(m = m, T = T, Tinv = Tinv, sizes = sizes)
}

# The kind a solver's key stands for (the first whose file names the key).
solver_kind <- function(solver, key) {
  for (kind in cone_kinds()) if (identical(kind$solver[[solver]]$key, key)) return(kind)
  NULL
}

# korvan rows -> solver rows, for a vector and for the rows of A.
layout_vector <- function(L, v) as.numeric(L$T %*% v)

layout_rows <- function(L, A) methods::as(L$T %*% A, "CsparseMatrix")

# Solver's s' and y' -> korvan's s = T^-1 s' and y = T'y'.
layout_back <- function(L, s_solver, y_solver) {
  list(s = as.numeric(L$Tinv %*% s_solver), y = as.numeric(Matrix::crossprod(L$T, y_solver)))
}

# The upper triangle of a symmetric P as a dsCMatrix.
upper_triangle <- function(P) {
  if (!inherits(P, "dsCMatrix"))
    P <- Matrix::forceSymmetric(methods::as(methods::as(P, "CsparseMatrix"), "generalMatrix"),
                                uplo = "U")
  if (P@uplo != "U") P <- Matrix::t(P)
  P
}

# Padding: one variable t (cost 0, no curvature) fixed by a new first
# equality row t = 0, and entered with coefficient 1 in the first cone row so
# that the equality rows and the cone rows each hold a stored entry (ECOS
# reads out of bounds, and may crash R, on a part with none). Neither changes
# the solution.
needs_padding <- function(d) {
  n <- ncol(d$A); m <- nrow(d$A); meq <- d$sizes$z
  n == 0L || m == 0L || (m > meq && !any(d$A@i >= meq)) || (meq > 0L && !any(d$A@i < meq))
}

pad_program <- function(d) {
  n <- ncol(d$A); m <- nrow(d$A); meq <- d$sizes$z
  A <- d$A
  col <- if (m > meq) c(0L, meq + 1L) else 0L
  d$A <- Matrix::sparseMatrix(i = c(A@i + 1L, col), p = c(A@p, length(A@i) + length(col)),
                              x = c(A@x, rep(1, length(col))), dims = c(m + 1L, n + 1L),
                              index1 = FALSE)
  d$b <- c(0, d$b)
  d$c <- c(d$c, 0)
  if (!is.null(d$P))
    d$P <- methods::new("dsCMatrix", i = d$P@i, p = c(d$P@p, d$P@p[n + 1L]),
                        x = d$P@x, Dim = c(n + 1L, n + 1L), uplo = "U")
  d$sizes$z <- meq + 1L
  d$padded <- TRUE
  d
}

unpad <- function(raw, d) {
  if (!isTRUE(d$padded)) return(raw)
  n <- ncol(d$A) - 1L
  raw$x <- raw$x[seq_len(n)]
  raw$y <- raw$y[-1L]
  raw$s <- raw$s[-1L]
  raw
}

# Fresh copies of everything a solver may write into (ECOS scales its data
# in place and unscales it, which leaves rounding in the vectors it was given).
private_copy <- function(d) {
  fresh <- function(v) { out <- vector(typeof(v), length(v)); out[] <- v; out }
  d$A@x <- fresh(d$A@x); d$A@i <- fresh(d$A@i); d$A@p <- fresh(d$A@p)
  d$b <- fresh(d$b); d$c <- fresh(d$c)
  if (!is.null(d$P)) { d$P@x <- fresh(d$P@x); d$P@i <- fresh(d$P@i); d$P@p <- fresh(d$P@p) }
  d$sizes <- lapply(d$sizes, fresh)
  d
}

# Runs f(), capturing what it prints, its warnings and messages (into the
# output), and its error (into the message); times the call alone.
guarded_call <- function(solver, f) {
  notes <- character()
  t0 <- t1 <- NA_real_
  run <- function() withCallingHandlers({
    t0 <<- proc.time()[[3L]]
    v <- f()
    t1 <<- proc.time()[[3L]]
    v
  }, warning = function(w) {
    notes <<- c(notes, paste0("warning: ", trimws(conditionMessage(w))))
    invokeRestart("muffleWarning")
  }, message = function(m) {
    notes <<- c(notes, paste0("message: ", trimws(conditionMessage(m))))
    invokeRestart("muffleMessage")
  })
  caught <- function(e) { t1 <<- proc.time()[[3L]]; e }
  # Clarabel's console output comes from its compiled code, straight to the
  # process's standard output, which R cannot capture: no sink for it (a sink
  # costs as much as a small solve)
  output <- character()
  value <- if (identical(solver, "clarabel")) tryCatch(run(), error = caught) else {
    output <- utils::capture.output(v <- tryCatch(run(), error = caught))
    v
  }
  msg <- NULL
  if (inherits(value, "error")) {
    msg <- paste0("solver ", solver_label(solver), " failed: ", conditionMessage(value))
    value <- NULL
  } else if (is.null(value)) {
    msg <- paste0("solver ", solver_label(solver), " returned no solution")
  }
  list(value = value, time = t1 - t0, output = c(output, notes), message = msg)
}

# The cone sizes a solver is handed: the kinds with a block.
nonempty_cones <- function(sz) {
  keep <- logical(length(sz))
  for (i in seq_along(sz)) keep[i] <- length(sz[[i]]) > 0L && any(sz[[i]] != 0)
  sz[keep]
}

# run_solver ------------------------------------------------------------------

# Solves min ½x'Px + c'x s.t. Ax + s = b, s in K with `solver` and `settings`
# (from solver_settings()). A is a dgCMatrix, b and c double vectors, K a
# korvan_cones, P NULL or an n x n symmetric matrix (a dsCMatrix; either
# triangle). Returns list(x, y, s, status, raw_status, iterations, timing,
# output, message) in korvan's conventions; never errors on what the solver
# does (a solver error is status "failed" with its message).
run_solver <- function(solver, A, b, c, K, P = NULL, settings = solver_settings(solver)) {
  st <- solver_structure(solver, A, K, P)
  run_structure(st, as.numeric(b), as.numeric(c), A@x, if (!is.null(P)) P@x, settings)
}

# What a solve needs that depends on the program's structure only (its
# solver, A's and P's patterns, the cones), computed once: the layout of the
# rows for the solver and, when that layout is a permutation of the rows (no
# dual exponential cone mapped to a primal one), the index maps that take A's
# and P's values and b straight to the solver's arrays; whether the program
# must be padded.
solver_structure <- function(solver, A, K, P = NULL) {
  reg <- solver_registry[[solver]]
  if (is.null(reg)) solver_stop("argument", "unknown solver ", solver_label(solver))
  if (!is.null(P) && !reg$quadratic)
    solver_stop("unsupported", "solver ", solver_label(solver),
                " does not take a quadratic objective (`P`)")
  n <- ncol(A); m <- nrow(A)
  L <- solver_layout(K, solver)
  if (L$m != m) solver_stop("argument", "the dimension of the cones (", L$m, ") must equal the number of ",
                     "rows of `A` (", m, ")")
  if (!is.null(P) && !identical(as.integer(dim(P)), c(n, n)))
    solver_stop("argument", "`P` must be ", n, " x ", n)
  tab <- solver_status_table[solver_status_table$solver %in% c(solver, "any"), ]
  tab <- tab[!duplicated(tab$code), ]
  st <- list(solver = solver, reg = reg, call = get(reg$call, mode = "function"), n = n,
             m = m, L = L, perm = NULL, TA = NULL, idxA = NULL, Pu = NULL, idxP = NULL,
             padded = FALSE,
             # the solver's statuses by code, and those whose explanation it prints
             status = stats::setNames(tab$status, tab$code),
             prints = stats::setNames(tab$prints_error, tab$code))
  T <- L$T
  if (all(T@x == 1) && all(diff(T@p) == 1L) && !anyDuplicated(T@i)) {
    # a permutation: solver row r is korvan row perm[r]
    st$perm <- integer(m)
    st$perm[T@i + 1L] <- seq_len(m)
    Ai <- A
    Ai@x <- as.double(seq_along(A@x))
    TA <- layout_rows(L, Ai)
    st$idxA <- as.integer(TA@x)
    TA@x <- A@x[st$idxA]
    st$TA <- TA
  } else {
    st$A <- A
  }
  if (!is.null(P)) {
    Pi <- P
    Pi@x <- as.double(seq_along(P@x))
    Pu <- upper_triangle(Pi)
    st$idxP <- as.integer(Pu@x)
    Pu@x <- P@x[st$idxP]
    st$Pu <- Pu
  }
  probe <- list(A = if (!is.null(st$TA)) st$TA else layout_rows(L, A), sizes = L$sizes)
  st$padded <- needs_padding(probe)
  st
}

# One solve on a structure with the values b, c, A's (in A's pattern) and
# P's (in P's pattern, NULL without P); the result as run_solver()'s.
run_structure <- function(st, b, c, Ax, Px, settings) {
  n <- st$n; m <- st$m; L <- st$L
  if (!is.null(st$perm)) {
    TA <- st$TA
    # (the values set as the attribute the slot is: their length and type are
    # the pattern's by construction, and `@<-` checks cost a small solve's
    # share)
    attr(TA, "x") <- as.double(Ax[st$idxA])
    bs <- b[st$perm]
  } else {
    A <- st$A
    A@x <- Ax
    TA <- layout_rows(L, A)
    bs <- layout_vector(L, b)
  }
  Pu <- st$Pu
  if (!is.null(Pu)) attr(Pu, "x") <- as.double(Px[st$idxP])
  d <- list(A = TA, b = bs, c = c + 0, P = Pu, sizes = L$sizes)
  if (st$padded) d <- pad_program(d)
  # (Clarabel copies what it is given; ECOS scales in place, SCS is not trusted either)
  if (st$solver != "clarabel") d <- private_copy(d)
  r <- guarded_call(st$solver, function() st$call(d, settings$control))
  raw <- r$value
  ok <- is.null(r$message) &&
    length(raw$x) == ncol(d$A) && length(raw$y) == nrow(d$A) && length(raw$s) == nrow(d$A)
  if (!ok) {
    msg <- r$message
    if (is.null(msg)) msg <- paste0("solver ", solver_label(st$solver),
                                    " returned vectors of the wrong lengths")
    return(list(x = rep(NA_real_, n), y = rep(NA_real_, m), s = rep(NA_real_, m),
                status = "failed", raw_status = if (is.null(raw$raw)) "error" else raw$raw,
                iterations = if (is.null(raw$iterations)) NA_integer_ else raw$iterations,
                timing = r$time, output = r$output, message = msg))
  }
  raw <- unpad(raw, d)
  solver <- st$solver
  code <- as.character(raw$code)
  status <- if (length(code) == 1L && !is.na(code) && !is.na(st$status[code])) st$status[[code]]
            else "failed"
  x <- as.numeric(raw$x)
  if (!is.null(st$perm)) {
    s <- y <- numeric(m)
    s[st$perm] <- as.numeric(raw$s)
    y[st$perm] <- as.numeric(raw$y)
  } else {
    back <- layout_back(L, as.numeric(raw$s), as.numeric(raw$y))
    s <- back$s; y <- back$y
  }
  msg <- NULL
  if (identical(status, "failed") && isTRUE(st$prints[code][[1]]) && length(r$output))
    msg <- paste0("solver ", solver_label(solver), " failed (", raw$raw, "): ",
                  paste(trimws(r$output), collapse = "; "))
  if (status %in% c("optimal", "optimal_inaccurate") && !all(is.finite(c(x, y, s)))) {
    status <- "failed"
    msg <- paste0("solver ", solver_label(solver), " reported ", raw$raw,
                  " but returned non-finite values")
  }
  iterations <- as.integer(raw$iterations)
  if (length(iterations) != 1L || isTRUE(iterations < 0L)) iterations <- NA_integer_
  list(x = x, y = y, s = s, status = status, raw_status = as.character(raw$raw),
       iterations = iterations, timing = r$time, output = r$output, message = msg)
}
