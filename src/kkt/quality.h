// How well a point (x, y, s) satisfies the optimality conditions of
//   minimise ½xᵀPx + cᵀx  subject to  A·x + s = b,  s ∈ K
// (dual: P·x + Aᵀy + c = 0, y ∈ K*): the relative residuals korvan judges every
// point by (the solution's quality, refinement's steps, the derivative's
// warnings), with ‖·‖ the largest absolute entry:
//   primal = ‖Ax + s − b‖ / (1 + max(‖Ax‖, ‖s‖, ‖b‖)),
//   dual   = ‖Px + Aᵀy + c‖ / (1 + max(‖Px‖, ‖Aᵀy‖, ‖c‖)),
//   gap    = |xᵀPx + cᵀx + bᵀy| / (1 + max(|½xᵀPx + cᵀx|, |½xᵀPx + bᵀy|)),
//   s_cone = dist(s, K) / (1 + ‖s‖),  y_cone = dist(y, K*) / (1 + ‖y‖),
//   complementarity = the largest of primal, dual and gap at (x, ŷ, ŝ),
//     ŷ = Π_K*(y − s), ŝ = ŷ − (y − s) (in their cones and complementary by
//     construction),
//   max = the largest of the six. A measure that is NaN (terms that overflow
//   to Inf − Inf) counts as Inf.
#pragma once

#include "common/types.h"
#include "cones/cone.h"

namespace korvan {

/// A program's data in the forms the measures read: A (m × n) and P (n × n,
/// either one triangle of the symmetric P or none: no stored entries).
struct ProgramData {
  SparseRef A;
  SparseRef P;
  const Vector& b;
  const Vector& c;
};

struct KktMeasures {
  double primal, dual, gap;
  double max() const;
};

/// primal, dual and gap at (x, y, s).
KktMeasures kkt_measures(const ProgramData& d, const Vector& x, const Vector& y, const Vector& s);

struct SolutionQuality {
  KktMeasures kkt;
  double s_cone, y_cone, complementarity, max;
  /// ŷ = Π_K*(y − s), the point refinement starts from.
  Vector rebuilt_y;
};

SolutionQuality solution_quality(const ProgramData& d, const ConeList& cones, const Vector& x,
                                 const Vector& y, const Vector& s);

}  // namespace korvan
