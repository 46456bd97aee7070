#' @include cones.R
NULL

# The nonnegative orthant (inequality rows), self-dual; every entry is a cone
# of its own, with its kink at 0. C++ twin: src/cones/orthant.cpp.
kind_orthant <- cone_kind(
  codes = "l", label = "nonnegative", polyhedral = TRUE,
  block_len = function(size) size, cone_len = 1L,
  solver = list(clarabel = list(key = "l"), ecos = list(key = "l"), scs = list(key = "l")))
