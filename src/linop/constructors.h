// Functions that build operators from matrices, diagonals, scalars and lists
// of operators.
#pragma once

#include <vector>

#include "linop/linear_operator.h"

namespace korvan {

/// Operator of a dense matrix: A·x and Aᵀ·y (the latter reads A in place).
LinearOperator aslinearoperator(const Matrix& A);
/// Operator of a sparse matrix; the matrix is held once, shared by copies.
LinearOperator aslinearoperator(const SparseMatrix& A);
/// The same, taking over A's storage instead of copying it (A is left empty).
LinearOperator aslinearoperator(SparseMatrix&& A);
/// Zero operator of shape (m, n); its product returns as many zeros as its
/// input has entries.
LinearOperator zero(int m, int n);
/// Identity of order n; its product returns a copy of its input.
LinearOperator identity(int n);
/// Diagonal operator: x -> x ∘ d.
LinearOperator diag(const Array& d);
/// 1 × 1 operator x -> v·x.
LinearOperator scalar(double v);
/// Operators placed along the diagonal, in list order.
LinearOperator block_diag(const std::vector<LinearOperator>& ops);

}  // namespace korvan
