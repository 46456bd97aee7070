// LSQR (Paige and Saunders) for min ||A·x − b||² + damp²·||x||² over a
// matrix-free operator.
#pragma once

#include "linop/linear_operator.h"

namespace korvan {

struct LsqrResult {
  Vector solution;  // final iterate x
  int istop;        // reason for stopping, 0 to 7
  int itn;          // iterations performed
  double r1norm;    // ||b − A·x|| (negative when r1sq < 0)
  double r2norm;    // sqrt(||b − A·x||² + damp²·||x||²)
  double anorm;     // Frobenius norm estimate of [A; damp·I]
  double acond;     // condition estimate of [A; damp·I]
  double arnorm;    // ||Aᵀ·r − damp²·x||
  double xnorm;     // ||x||
};

/// Iteration limit used by lsqr: −1 means 2·n (clamped to INT_MAX); any other value as given.
int _lsqr_iter_lim(int iter_lim, int n);

LsqrResult lsqr(const LinearOperator& A, const Vector& b, double damp, double atol, double btol,
                double conlim, int iter_lim);
LsqrResult lsqr_sparse(const SparseMatrix& A, const Vector& b, double damp, double atol,
                       double btol, double conlim, int iter_lim);
/// The same, with the operator taking over A's storage (A is left empty).
LsqrResult lsqr_sparse(SparseMatrix&& A, const Vector& b, double damp, double atol, double btol,
                       double conlim, int iter_lim);

}  // namespace korvan
