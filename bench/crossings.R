# How far a call travels through korvan's R files: every function of the
# namespace is traced, the calls of one derivative() are logged in order, and
# each call whose function lives in another file than the previous call's is
# a crossing. Printed for a first and a later derivative on the sparse road
# of a small planted LP, with the files touched.
#
#   Rscript bench/crossings.R        (korvan installed; run from the repo root)
suppressMessages(library(korvan))
ns <- asNamespace("korvan")

# the file of each function, from the sources
files <- list.files("R", pattern = "\\.R$", full.names = TRUE)
where <- list()
for (f in files) {
  for (line in readLines(f)) {
    m <- regmatches(line, regexec("^([A-Za-z_.][A-Za-z0-9_.]*) <- function", line))[[1]]
    if (length(m)) where[[m[2]]] <- basename(f)
  }
}
traced <- intersect(names(where), ls(ns, all.names = TRUE))
traced <- traced[vapply(traced, function(n) is.function(get(n, envir = ns)), logical(1))]

log <- new.env()
log$calls <- character()
for (fn in traced) {
  suppressMessages(trace(fn, where = ns, print = FALSE,
                         tracer = bquote(assign("calls", c(get("calls", envir = .(log)), .(fn)),
                                                envir = .(log)))))
}

crossings <- function(expr) {
  log$calls <- character()
  force(expr)
  f <- unlist(where[log$calls])
  list(calls = length(f), files = sort(unique(f)), crossings = sum(f[-1] != f[-length(f)]))
}

set.seed(1)
n <- 30; m <- 60
A <- Matrix::rsparsematrix(m, n, 0.2)
# (n active rows: a unique, differentiable solution)
x <- rnorm(n); s <- c(rep(0, n), runif(m - n)); y <- c(runif(n), rep(0, m - n))
b <- as.numeric(A %*% x + s); cc <- -as.numeric(Matrix::crossprod(A, y))
sol <- cone_solution(A, b, cc, cones(l = m), x = x, y = y, s = s)
db <- rnorm(m)
first <- crossings(derivative(sol, db = db, method = "sparse"))
later <- crossings(derivative(sol, db = -db, method = "sparse"))
for (what in c("first", "later")) {
  r <- get(what)
  cat(sprintf("%s derivative (sparse road): %d calls, %d crossings between %d R files: %s\n",
              what, r$calls, r$crossings, length(r$files), paste(r$files, collapse = ", ")))
}
for (fn in traced) suppressMessages(untrace(fn, where = ns))
