// The exponential cone as a set: membership tests for it and its dual, and
// the Euclidean projection onto it.
#pragma once

#include "common/types.h"

namespace korvan {

/// p = (x, y, z) lies in the exponential cone, within tolerance 1e-6.
bool in_exp(const Vector3& p);
/// p = (u, v, w) lies in the dual exponential cone, within tolerance 1e-6.
bool in_exp_dual(const Vector3& p);
/// Euclidean projection of v onto the exponential cone.
Vector3 project_exp_cone(const Vector3& v);

/// In-place projection of v[0..2]; rho receives the last bisection midpoint
/// (untouched when a closed-form case applies). Returns 0.
int _proj_exp_cone(double* v, double* rho);
/// Newton solve of the one-dimensional equation for a trial rho > 0.
double exp_newton_one_d(double rho, double s, double t);
/// Candidate point c(rho) for v; returns c[0].
double exp_solve_for_x_with_rho(const double* v, double* c, double rho);
/// Candidate point c(rho) for v; returns the bisection function g(rho).
double exp_calc_grad(const double* v, double* c, double rho);
/// Brackets the root of g: on return lb and ub enclose it.
void exp_get_rho_ub(const double* v, double* c, double* ub, double* lb);


// Projection onto the exponential cone to full double precision, at every
// finite scale, with its Jacobian, the distance to the cone and a margin to
// the points where the projection is not differentiable; for one point, or
// for k points stored end to end.
//
// K  = closure{(x, y, z): y > 0, y exp(x / y) <= z}, the exponential cone;
// K* = closure{(u, v, w): u < 0, -u exp(v / u) <= e w}, its dual;
// K° = -K*, its polar. By Moreau, v = Π_K(v) + Π_K°(v) with orthogonal parts,
// so Π_K*(v) = v + Π_K(-v) and DΠ_K*(v) = I - DΠ_K(-v).
//
// Unlike project_exp_cone() (above), which works to fixed absolute
// tolerances, these functions meet the optimality conditions to a few
// eps·‖v‖ from 1e-300 to 1e300, including points within rounding of the
// boundaries of K and K°.
//
// Non-finite input: a point with a NaN entry gives NaN throughout. A point
// with an infinite entry (and no NaN) is projected in the limit along the
// direction u of its infinite entries (their signs, 0 for the finite ones):
// the projection is Inf·Π(u), so entries where Π(u) is nonzero are ±Inf and
// the others (bounded, but depending on the finite entries) are NaN; the dual
// projection adds v to that. Jacobian, distance and margin are NaN there.
/// Accurate Euclidean projection onto K_exp (dual = false) or onto its dual
/// K_exp* (dual = true; Π_K*(v) = v + Π_K(−v)). Points of K (of K* with dual)
/// come back unchanged, signed zeros included.
Vector3 exp_project_accurate(const Vector3& v, bool dual);

/// Jacobian of that projection (3×3, symmetric, 0 ⪯ J ⪯ I). Where the
/// projection is not differentiable it is one-sided: I on the boundary of K,
/// 0 on the boundary of K° (origin excepted), diag(1, 0, 1) where r < 0,
/// s < 0, t = 0, diag(1, 0, 0) where r < 0, s = 0, t < 0 and diag(0, 0, 1)
/// where r = 0, s < 0, t > 0 (v = (r, s, t); with dual, at −v, J = I − J(−v)).
Eigen::Matrix3d exp_dprojection_accurate(const Vector3& v, bool dual);

/// ‖v − Π(v)‖ (distance to K, or to K* with dual).
double exp_distance_accurate(const Vector3& v, bool dual);

/// Margin to the points where the projection is not differentiable, relative
/// to ‖v‖, in [0, 1]; 0 at the origin. It is 0 on that set; outside K and K°
/// it is the distance to the set, inside either cone at least that distance
/// and equal to it to first order near the boundary. A small margin at
/// v = y − s of a solution means the block is not strictly complementary.
double exp_nondiff_margin(const Vector3& v, bool dual);

/// Projections of the k points x[3i .. 3i+2] into out[3i .. 3i+2]. out may
/// be x (in place).
void exp_project_block(const double* x, int k, bool dual, double* out);

/// Jacobians of the k points into out (9k doubles): the i-th, column-major,
/// at out[9i .. 9i+8].
void exp_dprojection_block(const double* x, int k, bool dual, double* out);

/// Margins of the k points into out[0 .. k-1].
void exp_margin_block(const double* x, int k, bool dual, double* out);

}  // namespace korvan
