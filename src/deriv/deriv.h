// The derivative of the solution map at the stacked point (u, v, w):
// dpi = blockdiag(I, DΠ_K*(v), [w >= 0]) and M = (Q − I)·dpi + I, matrix-free
// and dense, and the dense direct solves with M and its transpose.
#pragma once

#include "cones/cone.h"
#include "linop/linear_operator.h"

namespace korvan {

/// N = len(u) + len(v) + 1 (computed without 32-bit overflow); throws when it exceeds
/// INT_MAX or when the cone list's total length differs from len(v).
int checked_stacked_size(const Vector& u, const Vector& v, const ConeList& cones);

LinearOperator dpi(const Vector& u, const Vector& v, double w, const ConeList& cones);
/// blockdiag(I, D, [w >= 0]) for a given operator D over v.
LinearOperator dpi_of(const Vector& u, const Vector& v, double w, const LinearOperator& D,
                      const ConeList& cones);
LinearOperator M_operator(const SparseMatrix& Q, const ConeList& cones, const Vector& u,
                          const Vector& v, double w);
/// The same, with the operator taking over Q's storage (Q is left empty once M is built).
LinearOperator M_operator(SparseMatrix&& Q, const ConeList& cones, const Vector& u,
                          const Vector& v, double w);
/// M over every kind of the table (dprojection_any), taking over Q's storage.
LinearOperator M_operator_any(SparseMatrix&& Q, const ConeList& cones, const Vector& u,
                              const Vector& v, double w);
/// (Q − I)·P + I for an N × N operator P, taking over Q's storage.
LinearOperator M_of(SparseMatrix&& Q, const LinearOperator& P);

Matrix dpi_dense(const Vector& u, const Vector& v, double w, const ConeList& cones);
Matrix M_dense(const Matrix& Q, const ConeList& cones, const Vector& u, const Vector& v, double w);
/// Solves (MT·M)·x = MT·rhs by LDLT.
Vector _solve_derivative_dense(const Matrix& M, const Matrix& MT, const Vector& rhs);
/// Solves (M·MT)·x = M·dz by LDLT.
Vector _solve_adjoint_derivative_dense(const Matrix& M, const Matrix& MT, const Vector& dz);

}  // namespace korvan
