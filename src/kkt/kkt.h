// The linearised optimality system of a cone program at a solution, in the
// unknowns (dx, dv) with dy = D·dv and ds = (D − I)·dv, D = DΠ_K*(v):
//
//   J = [[P, Aᵀ·D], [A, D − I]],
//
// nonsingular exactly when the solution map is differentiable there. With D =
// Δ + W·C·Wᵀ (cones/product.h) it is assembled with the extra unknowns
// η = Wᵀ·dv, which keeps a large second-order cone from filling it:
//
//   J = [[P, Aᵀ·Δ, Aᵀ·W·C], [A, Δ − I, W·C], [0, Wᵀ, −I]];
//
// eliminating η gives back the system above.
#pragma once

#include "common/types.h"
#include "cones/product.h"
#include "linop/linear_operator.h"

namespace korvan {

/// J in compressed columns, with sorted row indices and no duplicates. A is
/// m × n, P is n × n with both triangles stored (or has no stored entries
/// when the objective is linear), D is over a vector of length m.
SparseMatrix kkt_matrix(const SparseRef& A, const SparseRef& P, const DPieces& D);

/// X·Y with every column's row indices sorted (a sparse accumulator).
SparseMatrix sparse_product(const SparseRef& X, const SparseRef& Y);

}  // namespace korvan

namespace korvan {

/// J as a matrix-free operator of order n + m, for LSQR where its factor does
/// not fit: J·(dx, dv) = (P·dx + Aᵀ·D·dv, A·dx + D·dv − dv) and, D symmetric,
/// Jᵀ·(a, b) = (P·a + Aᵀ·b, D·(A·a + b) − b). A is m × n, P n × n with both
/// triangles stored (or no stored entries), D an operator of order m (the
/// matrix-free derivative of the projection, e.g. dprojection_any()); the
/// operator takes over A's and P's storage.
LinearOperator J_operator(SparseMatrix&& A, SparseMatrix&& P, const LinearOperator& D);

}  // namespace korvan
