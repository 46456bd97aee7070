#' @include cones.R
NULL

# The 3-dimensional power cone K_a = {(x, y, z): x^a y^(1 - a) >= |z|, x >= 0,
# y >= 0}, 0 < a < 1; one cone per size, the size being its a (each cone
# spans 3 entries). Its dual, {(u, v, w): (u/a)^a (v/(1 - a))^(1 - a) >= |w|,
# u, v >= 0}, has no code of its own: (u, v, w) lies in it exactly when
# (u/a, v/(1 - a), w) lies in K_a.
# C++ twin: src/cones/power.cpp (projection, Jacobian and margin; the
# registered kernels do not know the kind).
#
# Solvers: Clarabel and SCS write the cone as korvan does, coordinates in the
# same order (checked on programs with closed-form answers,
# tests/testthat/test-power.R); ECOS has no power cone.
kind_power <- cone_kind(
  codes = "p", label = "power", one_per_size = TRUE, sizes_are = "parameters",
  kernels = FALSE, dual_code = NA_character_,
  block_len = function(size) rep(3, length(size)),
  check_size = function(size) {
    bad <- which(!is.finite(size) | size <= 0 | size >= 1)
    if (length(bad)) {
      paste0("a power cone needs a parameter strictly between 0 and 1, got ",
             alpha_text(size[bad[1]]))
    }
  },
  describe = function(size) {
    paste0("(alpha = ", paste(alpha_text(size), collapse = ", "), ")")
  },
  solver = list(clarabel = list(key = "p"), scs = list(key = "p")))

alpha_text <- function(a) vapply(a, format, "", digits = 15)

# The dual power cone K_a* = {(u, v, w): (u/a)^a (v/(1 - a))^(1 - a) >= |w|,
# u, v >= 0} as a kind of its own ("pd", ROI's K_powd): one cone per size,
# the size its a. Its dual is K_a. C++ twin: the record kPowerDualKind in
# src/cones/power.cpp (the power cone's pieces with cone and dual exchanged).
#
# Solvers: SCS takes it natively, as a power cone with parameter -a (its
# convention for the dual cone); Clarabel takes it as the power cone K_a
# through the scaling (u, v, w) -> (u/a, v/(1 - a), w), which maps K_a* onto
# K_a; ECOS has no power cone.
power_dual_scaling <- function(a) diag(c(1 / a, 1 / (1 - a), 1))

kind_power_dual <- cone_kind(
  codes = "pd", label = "dual power", one_per_size = TRUE, sizes_are = "parameters",
  kernels = FALSE, dual_code = NA_character_,
  block_len = kind_power$block_len,
  check_size = kind_power$check_size,
  describe = kind_power$describe,
  solver = list(clarabel = list(key = "p", rows = power_dual_scaling),
                scs = list(key = "p", size = function(a) -a)))
