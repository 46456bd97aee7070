# The derivative cache of a solution: everything that does not depend on the
# direction of a derivative (the embedding matrix, the blocks of D, the dense M
# and its factorisation, the sparse factor, the solution's quality and
# strict-complementarity margins) is computed once per solution and kept here.
#
# Three rules shape it.
# - It belongs to the data: an entry records the objects it was computed from
#   (A, b, c, P, cones, x, y, s) and serves a solution only if that solution
#   holds the same objects (identical(), which is O(1) for the very same
#   object). A copy of a solution whose data were changed, or an object edited
#   in place, gets a fresh entry: a derivative always belongs to the data of
#   the object it was called with.
# - It does not travel: the solution holds only a small token (an environment
#   with an id); the entries live in a registry of this R process. A solution
#   serialised to another process (saveRDS, a future worker) carries the token,
#   finds no entry there and rebuilds it; a sparse factor behind an external
#   pointer never crosses processes.
# - It does not leak: a finalizer on the token removes its entry when the last
#   copy of the solution is garbage collected.

cache_registry <- new.env(parent = emptyenv())
# (the count of tokens lives apart from the entries, which are keyed by
# whatever id a token holds)
cache_count <- new.env(parent = emptyenv())
cache_count$n <- 0

new_cache_token <- function() {
  cache_count$n <- cache_count$n + 1
  token <- new.env(parent = emptyenv())
  token$id <- sprintf("%d-%.0f-%.6f", Sys.getpid(), cache_count$n,
                      as.numeric(Sys.time()))
  watch_token(token)
  token
}

# The entry is removed when the token is collected (registered once per
# process: a token that arrived from another process is watched on first use).
watch_token <- function(token) {
  token$pid <- Sys.getpid()
  reg.finalizer(token, function(e) {
    id <- e$id
    if (is.character(id) && length(id) == 1L && exists(id, envir = cache_registry,
                                                       inherits = FALSE)) {
      rm(list = id, envir = cache_registry)
    }
  })
  invisible(token)
}

# The objects a cache entry is computed from.
solution_data <- function(sol) {
  list(A = sol$A, b = sol$b, c = sol$c, P = sol$P, cones = sol$cones, x = sol$x,
       y = sol$y, s = sol$s)
}

same_data <- function(a, b) {
  for (k in names(a)) if (!identical(a[[k]], b[[k]])) return(FALSE)
  TRUE
}

valid_token <- function(token) {
  is.environment(token) && is.character(token$id) && length(token$id) == 1L &&
    !is.na(token$id) && nzchar(token$id)
}

registry_entry <- function(token) {
  if (valid_token(token)) get0(token$id, envir = cache_registry, inherits = FALSE)
}

# TRUE when `sol$A` is the matrix (the same object, or an identical one) that
# the solution's cache entry was made from: that one passed check_solution(),
# so its validity need not be established again (validObject() costs O(nnz)
# and about a millisecond on every derivative call).
cached_matrix <- function(sol) {
  entry <- registry_entry(sol$cache)
  !is.null(entry) && identical(entry$data$A, sol$A)
}

# The cache entry of a (checked) solution: an environment whose `data` are the
# solution's; a new one when there is none or the data differ.
solution_cache <- function(sol) {
  data <- solution_data(sol)
  token <- sol$cache
  entry <- registry_entry(token)
  if (!is.null(entry) && same_data(entry$data, data)) return(entry)
  entry <- new.env(parent = emptyenv())
  entry$data <- data
  if (valid_token(token)) {
    if (!identical(token$pid, Sys.getpid())) watch_token(token)
    assign(token$id, entry, envir = cache_registry)
  }
  entry
}

# A cached value: computed by `expr` on first use.
cached <- function(entry, name, expr) {
  value <- get0(name, envir = entry, inherits = FALSE)
  if (is.null(value)) {
    value <- expr
    assign(name, value, envir = entry)
  }
  value
}
