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
  # the kinks are t = ||z|| and t = -||z||, where t^2 - ||z||^2 changes sign:
  # along (t, z) + tau (dt, dz) a quadratic in tau
  kink_step = function(v, dv, size) {
    t0 <- v[1]; z <- v[-1]; dt <- dv[1]; dz <- dv[-1]
    a <- dt^2 - sum(dz^2); b <- 2 * (t0 * dt - sum(z * dz)); c <- t0^2 - sum(z^2)
    roots <- if (abs(a) > 1e-14 * (abs(b) + abs(c))) {
      disc <- b^2 - 4 * a * c
      if (disc < 0) numeric() else (-b + c(-1, 1) * sqrt(disc)) / (2 * a)
    } else if (b != 0) -c / b else numeric()
    list(lower = max(-Inf, roots[roots <= 0]), upper = min(Inf, roots[roots >= 0]),
         exact = TRUE)
  },
  solver = list(clarabel = list(key = "q"), ecos = list(key = "q"), scs = list(key = "q")))
