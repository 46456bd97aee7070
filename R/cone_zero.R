#' @include cones.R
NULL

# The zero cone {0}: the rows of A x + s = b that hold with equality. Its dual
# is the whole space, so y is free there and the derivative of the projection
# onto the dual is the identity. C++ twin: src/cones/zero.cpp.
kind_zero <- cone_kind(
  codes = c("z", "f"), label = "zero", polyhedral = TRUE, kinks = FALSE,
  block_len = function(size) size, cone_len = 1L,
  solver = list(clarabel = list(key = "z"), ecos = list(key = "z"), scs = list(key = "z")))
