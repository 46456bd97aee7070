#include "kkt/quality.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cones/product.h"

namespace korvan {

namespace {

double inf_norm(const Vector& v) { return v.size() ? v.cwiseAbs().maxCoeff() : 0.0; }

// Σ a_i·b_i with the products rounded to double and summed in long double
long double dot(const Vector& a, const Vector& b) {
  long double s = 0;
  for (Eigen::Index i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

double or_inf(double r) { return std::isnan(r) ? std::numeric_limits<double>::infinity() : r; }

// ‖v‖ without overflow or underflow (0 for an empty v; a non-finite or zero
// largest entry is returned as it is)
double safe_norm(const Vector& v) {
  if (v.size() == 0) return 0;
  const double a = v.cwiseAbs().maxCoeff();
  if (!std::isfinite(a) || a == 0) return a;
  return a * (v / a).norm();
}

// P·x for P given by one triangle of a symmetric matrix (every stored entry
// (i, j), i ≠ j, stands for (j, i) too)
Vector symmetric_product(const SparseRef& P, const Vector& x) {
  Vector out = Vector::Zero(x.size());
  for (int j = 0; j < P.outerSize(); ++j) {
    for (SparseRef::InnerIterator it(P, j); it; ++it) {
      const int i = static_cast<int>(it.index());
      out[i] += it.value() * x[j];
      if (i != j) out[j] += it.value() * x[i];
    }
  }
  return out;
}

}  // namespace

double KktMeasures::max() const { return std::max(primal, std::max(dual, gap)); }

KktMeasures kkt_measures(const ProgramData& d, const Vector& x, const Vector& y, const Vector& s) {
  const Vector Ax = d.A * x;
  const Vector Aty = d.A.transpose() * y;
  const Vector Px = d.P.nonZeros() > 0 ? symmetric_product(d.P, x) : Vector::Zero(x.size());
  const double xPx = static_cast<double>(dot(x, Px));
  const double cx = static_cast<double>(dot(d.c, x));
  const double by = static_cast<double>(dot(d.b, y));
  const double pobj = xPx / 2 + cx, dobj = xPx / 2 + by;
  KktMeasures m;
  m.primal = inf_norm(Ax + s - d.b) /
             (1 + std::max(inf_norm(Ax), std::max(inf_norm(s), inf_norm(d.b))));
  m.dual = inf_norm(Px + Aty + d.c) /
           (1 + std::max(inf_norm(Px), std::max(inf_norm(Aty), inf_norm(d.c))));
  m.gap = std::fabs(xPx + cx + by) /
          (1 + std::max(std::fabs(pobj), std::fabs(dobj)));
  m.primal = or_inf(m.primal);
  m.dual = or_inf(m.dual);
  m.gap = or_inf(m.gap);
  return m;
}

SolutionQuality solution_quality(const ProgramData& d, const ConeList& cones, const Vector& x,
                                 const Vector& y, const Vector& s) {
  SolutionQuality q;
  q.kkt = kkt_measures(d, x, y, s);
  q.s_cone = or_inf(safe_norm(s - project_cone(s, cones, false)) / (1 + inf_norm(s)));
  q.y_cone = or_inf(safe_norm(y - project_cone(y, cones, true)) / (1 + inf_norm(y)));
  const Vector v = y - s;
  q.rebuilt_y = project_cone(v, cones, true);
  q.complementarity = kkt_measures(d, x, q.rebuilt_y, q.rebuilt_y - v).max();
  q.max = std::max(q.kkt.max(), std::max(q.s_cone, std::max(q.y_cone, q.complementarity)));
  return q;
}

}  // namespace korvan
