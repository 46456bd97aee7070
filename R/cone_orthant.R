#' @include cones.R
NULL

# The nonnegative orthant (inequality rows), self-dual; every entry is a cone
# of its own, with its kink at 0. C++ twin: src/cones/orthant.cpp.
kind_orthant <- cone_kind(
  codes = "l", label = "nonnegative", polyhedral = TRUE,
  block_len = function(size) size, cone_len = 1L,
  # each entry's kink is v_i = 0: crossed at t = -v_i / dv_i (at once on
  # both sides for an entry that is 0 already)
  kink_step = function(v, dv, size) {
    # an entry at rounding level of the block's largest is a zero that the
    # solve did not hit exactly, not a move (its step, about 1/eps times the
    # entry of v, would be noise)
    dv[abs(dv) <= 16 * .Machine$double.eps * max(abs(dv), 0)] <- 0
    t <- -v / dv
    at_kink <- v == 0 & dv != 0
    list(lower = max(-Inf, t[is.finite(t) & t < 0], if (any(at_kink)) 0),
         upper = min(Inf, t[is.finite(t) & t > 0], if (any(at_kink)) 0), exact = TRUE)
  },
  solver = list(clarabel = list(key = "l"), ecos = list(key = "l"), scs = list(key = "l")))
