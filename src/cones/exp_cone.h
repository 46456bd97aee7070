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

}  // namespace korvan
