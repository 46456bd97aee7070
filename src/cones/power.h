// The three-dimensional power cone with parameter α ∈ (0, 1),
//
//   K_α  = {(x, y, z) : x^α · y^(1−α) >= |z|, x >= 0, y >= 0},
//   K_α* = {(u, v, w) : (u/α)^α · (v/(1−α))^(1−α) >= |w|, u >= 0, v >= 0},
//
// coordinates in that order; the polar cone is −K_α*. Euclidean projection
// onto K_α or K_α*, its Jacobian, the distance to the cone and the margin to
// the points where the projection is not differentiable. The derivation and
// the conventions at the kinks are in power.cpp.
//
// Inputs that are not numbers: a NaN or infinite entry of the point, or an α
// that is NaN or outside the open interval (0, 1), gives NaN in every entry of
// the result (projection, Jacobian, distance and margin alike). A finite
// point whose projection leaves the range of doubles (entries beyond about
// 1.2e308) gets ±Inf in those entries.
#pragma once

#include "common/types.h"

namespace korvan {

/// Euclidean projection onto K_α (dual = false) or onto K_α* (dual = true).
Vector3 power_project(const Vector3& v, double alpha, bool dual);
/// Jacobian of that projection: 3×3 symmetric, 0 ⪯ J ⪯ I. Where the
/// projection is not differentiable: for K_α, I on ∂K_α (the origin included)
/// and 0 on the rest of ∂(−K_α*); for K_α*, I − J_K(−v), i.e. I on ∂K_α* less
/// the origin and 0 on ∂(−K_α) (see power.cpp).
Eigen::Matrix3d power_dprojection(const Vector3& v, double alpha, bool dual);
/// ‖v − Π(v)‖.
double power_distance(const Vector3& v, double alpha, bool dual);
/// Euclidean distance from v to the set where the projection is not
/// differentiable (the boundaries of the cone and of its polar), divided by
/// ‖v‖: in [0, 1], 0 at the origin and on that set.
double power_nondiff_margin(const Vector3& v, double alpha, bool dual);

/// Block forms over k consecutive 3-vectors x[3i .. 3i+2] with parameter
/// alpha[i]. They allocate nothing; out may be x itself (the projection).
/// out[3i .. 3i+2] = Π(x[3i .. 3i+2]).
void power_project_block(const double* x, int k, const double* alpha, bool dual, double* out);
/// out[9i .. 9i+8] = the Jacobian at point i, column-major.
void power_dprojection_block(const double* x, int k, const double* alpha, bool dual,
                             double* out);
/// out[i] = the margin of point i.
void power_margin_block(const double* x, int k, const double* alpha, bool dual, double* out);

}  // namespace korvan
