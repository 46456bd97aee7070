// The equality-constrained QP of a guessed active set, for refinement's
// polish of LPs and QPs (R/refine.R): with the active rows A of the
// constraints and their right-hand sides b,
//   [[P, Aᵀ], [A, 0]] (x, y) = (−q, b),
// solved through the LDLᵀ factor of its statically regularised form
//   K_δ = [[P + δI, Aᵀ], [A, −δI]]
// (quasi-definite for every δ > 0, whatever the rank of P and A) with
// iterative refinement against the unregularised system from a starting
// point z₀ = (x₀, y₀): each step z ← z + K_δ⁻¹(g − K₀z) is a proximal-point
// step, so the iterates converge to a solution of K₀z = g near z₀ where one
// exists (dependent active rows leave y not unique, a singular P with too
// few active rows leaves x free: those parts stay near z₀), and the
// regularisation's bias is refined away.
#pragma once

#include "common/types.h"
#include "kkt/ldl.h"

namespace korvan {

struct ActiveSetSolve {
  LdlStatus status = LdlStatus::ok;
  Vector x, y;
  /// ‖g − K₀z‖/‖g‖ at the point returned (the best of the steps).
  double residual = 0;
  /// Refinement steps taken.
  int steps = 0;
};

/// The solve above: P (n × n, its upper triangle read; 0 × 0 for none), A
/// (k × n), q (n) and b (k), from (x0, y0); at most `steps` steps (the best
/// point kept; three in a row that do not lower the residual stop them), a
/// factor of at most `max_entries` entries.
ActiveSetSolve active_set_solve(const SparseRef& P, const SparseRef& A, const Vector& q,
                                const Vector& b, const Vector& x0, const Vector& y0,
                                double delta, int steps, double max_entries);

}  // namespace korvan
