#' @include cones.R
NULL

# The second-order cone {(t, z): ||z|| <= t}, t first, self-dual; one cone per
# size, of that dimension. C++ twin: src/cones/soc.cpp.
kind_soc <- cone_kind(
  codes = "q", label = "second-order", one_per_size = TRUE,
  block_len = function(size) size,
  check_size = function(size) {
    if (any(size == 0)) "a second-order cone needs size >= 1, got 0"
  },
  solver = list(clarabel = list(key = "q"), ecos = list(key = "q"), scs = list(key = "q")))
