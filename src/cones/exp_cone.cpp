// Exponential cone K = cl{(x, y, z) : y > 0, y·exp(x/y) <= z}: membership of K
// and of its dual K* = cl{(u, v, w) : u < 0, −u·exp(v/u) <= e·w}, and the
// Euclidean projection onto K (closed forms first, else bisection on the dual
// variable rho with a Newton solve per trial).
#include "cones/exp_cone.h"

#include <cmath>

namespace korvan {

namespace {

constexpr double kTol = 1e-6;           // membership and zero-coordinate tolerance
constexpr double kNewtonTol = 1e-8;     // Newton residual and bisection width
constexpr double kZeroY = 1e-12;        // candidate y counted as zero in g
constexpr double kE = 2.718281828459045;
constexpr int kMaxIter = 200;

}  // namespace

bool in_exp(const Vector3& p) {
  const double x = p[0], y = p[1], z = p[2];
  // boundary ray {x <= 0, y = 0, z >= 0}
  if (x <= 0 && std::fabs(y) <= kTol && z >= 0) return true;
  // y·exp(x/y) <= z
  return y > 0 && std::exp(x / y) * y - z <= kTol;
}

bool in_exp_dual(const Vector3& p) {
  const double u = p[0], v = p[1], w = p[2];
  // boundary ray {u = 0, v >= 0, w >= 0}
  if (std::fabs(u) <= kTol && v >= 0 && w >= 0) return true;
  // −u·exp(v/u) <= e·w
  return u < 0 && (-u) * std::exp(v / u) - kE * w <= kTol;
}

double exp_newton_one_d(double rho, double s, double t) {
  // f(w) = (t + w)·w/rho² − s/rho + ln(w/rho) + 1
  double w = (t > -kTol) ? kTol : -t;
  const double q = s / rho;
  for (int i = 0; i < kMaxIter; ++i) {
    const double f = ((((t + w) * w) / rho) / rho) - q + std::log(w / rho) + 1;
    const double fp = ((((w + w) + t) / rho) / rho) + 1 / w;
    w = w - f / fp;
    if (w <= -t) return 0;
    if (w <= 0) return t;
    if (std::fabs(f) < kNewtonTol) return t + w;
  }
  return t + w;
}

double exp_solve_for_x_with_rho(const double* v, double* c, double rho) {
  c[2] = exp_newton_one_d(rho, v[1], v[2]);
  c[1] = ((c[2] - v[2]) * c[2]) / rho;
  c[0] = v[0] - rho;
  return c[0];
}

double exp_calc_grad(const double* v, double* c, double rho) {
  exp_solve_for_x_with_rho(v, c, rho);
  // g(rho) = x + y·ln(y/z), or x when y is (numerically) zero
  if (c[1] <= kZeroY) return c[0];
  return c[0] + std::log(c[1] / c[2]) * c[1];
}

void exp_get_rho_ub(const double* v, double* c, double* ub, double* lb) {
  *lb = 0;
  *ub = 0.125;
  // Doubling ends at the first ub with g(ub) <= 0 or NaN; once ub overflows to
  // +Inf the candidate has x = −Inf or NaN, so g is never positive there and
  // the loop runs at most about 1030 times.
  while (exp_calc_grad(v, c, *ub) > 0) {
    *lb = *ub;
    *ub = *ub + *ub;
  }
}

int _proj_exp_cone(double* v, double* rho) {
  const double r = v[0], s = v[1], t = v[2];

  // in K: s·exp(r/s) <= t
  if (std::exp(r / s) * s - t <= kTol && s > 0) return 0;
  // on the boundary ray of K
  if (r <= 0 && std::fabs(s) <= kTol && t >= 0) return 0;
  // in the polar cone −K*: interior, then boundary ray
  if (r > 0 && std::exp(s / r) * r + kE * t <= kTol) {
    v[0] = v[1] = v[2] = 0;
    return 0;
  }
  if (std::fabs(r) <= kTol && s <= 0 && t <= 0) {
    v[0] = v[1] = v[2] = 0;
    return 0;
  }
  // r < 0, s < 0: (r, 0, max(t, 0))
  if (r < 0 && s < 0) {
    v[1] = 0;
    v[2] = (t < 0) ? 0 : t;
    return 0;
  }

  const double in[3] = {r, s, t};
  double c[3];
  double lb, ub;
  exp_get_rho_ub(in, c, &ub, &lb);
  for (int i = 0; i < kMaxIter; ++i) {
    const double mid = (lb + ub) * 0.5;
    *rho = mid;
    if (exp_calc_grad(in, c, mid) > 0) {
      lb = mid;
    } else {
      ub = mid;
    }
    if (ub - lb < kNewtonTol) break;
  }
  v[0] = c[0];
  v[1] = c[1];
  v[2] = c[2];
  return 0;
}

Vector3 project_exp_cone(const Vector3& v) {
  Vector3 p = v;
  double rho = 0;
  _proj_exp_cone(p.data(), &rho);
  return p;
}

}  // namespace korvan
