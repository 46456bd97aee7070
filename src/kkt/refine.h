// Newton refinement of a solver's point on the optimality conditions of
//   minimise ½xᵀPx + cᵀx  subject to  A·x + s = b,  s ∈ K,
// in the unknowns (x, v) with y = Π_K*(v), s = y − v (so that y and s lie in
// their cones and are complementary to rounding):
//   F(x, v) = (P·x + Aᵀy + c, A·x + s − b) = 0,
// whose Jacobian is the linearised system J = [[P, AᵀD], [A, D − I]] at the
// point (kkt.h, D = DΠ_K*(v)). Each step solves J·(dx, dv) = −F with the
// factor of J at the current point, or with the last factor (a chord step)
// after a step that cut the residual tenfold. Every point is judged by the
// largest of the relative residuals primal, dual and gap (quality.h) at
// (x, Π_K*(v), Π_K*(v) − v); the best point seen, the solver's own included,
// is returned. No clock enters: the budget is counted in factorisations.
#pragma once

#include <memory>

#include "cones/cone.h"
#include "kkt/quality.h"
#include "kkt/sparse_lu.h"
#include "kkt/system.h"

namespace korvan {

struct NewtonOptions {
  /// The most Newton steps.
  int steps = 6;
  /// Factorisations of J that refinement may make.
  double budget = 1e300;
  /// Systems of at most this order take the dense backend, larger ones the
  /// sparse one.
  int dense_max = 40;
  /// The sparse factor's budget of entries (a larger one is solved by LSQR).
  double max_entries = 5e7;
};

/// Why refinement stopped.
enum class NewtonStop {
  step_limit,
  rounding,   // the residual is at rounding level
  stalled,    // two steps in a row did not lower the residual
  budget,     // a factorisation would pass the budget
  singular,   // J is singular at the point (its factor met a zero pivot)
};

struct NewtonResult {
  /// The best point and its measure (q), the step it was reached at (k; −1:
  /// the solver's own point, at which y and s are the solver's) and its v.
  Vector x, y, s, v;
  double q = 0;
  int k = -1;
  /// The largest relative residual of the solver's point (all six measures
  /// of solution_quality()).
  double before = 0;
  int factorisations = 0;
  /// The column orders made (not taken over from `ordering` or from an
  /// earlier step), and the order last used.
  int orderings_made = 0;
  std::shared_ptr<const LuOrdering> ordering;
  /// The rows of the systems factored, added up.
  double factor_rows = 0;
  NewtonStop stop = NewtonStop::step_limit;
  /// The system factored at the best point, or else the last one factored
  /// before it whose factor is whole (none when no step was taken), and the
  /// point it was factored at.
  std::unique_ptr<KktSystem> handed;
  Vector handed_x, handed_v;
};

/// Newton refinement from the solver's point (x, y, s). P is one triangle of
/// the symmetric P (or has no stored entries); `ordering`, if any, is the
/// column order to try first for the sparse factors (one of the same
/// program's pattern).
NewtonResult refine_newton(const ProgramData& d, const ConeList& cones, const Vector& x,
                           const Vector& y, const Vector& s, const NewtonOptions& options,
                           std::shared_ptr<const LuOrdering> ordering);

/// P with both triangles from one of them.
SparseMatrix symmetric_full(const SparseRef& P);

/// F(x, y, s) = (P·x + Aᵀy + c, A·x + s − b), P given by one triangle.
Vector kkt_residual_vector(const ProgramData& d, const Vector& x, const Vector& y,
                           const Vector& s);

}  // namespace korvan
