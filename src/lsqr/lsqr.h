// LSQR (Paige and Saunders) for min ||A·x − b||² + damp²·||x||² over a
// matrix-free operator.
#pragma once

#include "linop/linear_operator.h"

namespace korvan {

/// Why LSQR stopped, the value of LsqrResult::istop (the R layer names the
/// same codes in its table of stop reasons).
enum LsqrStop : int {
  kLsqrZeroSolution = 0,       // x = 0 solves it (b = 0 or Aᵀb = 0), or iter_lim < 1
  kLsqrConsistent = 1,         // A·x = b within atol and btol
  kLsqrLeastSquares = 2,       // a least-squares solution within atol
  kLsqrConlim = 3,             // the condition estimate reached conlim
  kLsqrConsistentEps = 4,      // A·x = b to machine precision
  kLsqrLeastSquaresEps = 5,    // a least-squares solution to machine precision
  kLsqrConditionEps = 6,       // the condition estimate is too large for machine precision
  kLsqrIterationLimit = 7      // iter_lim reached
};

struct LsqrResult {
  Vector solution;  // final iterate x
  int istop;        // reason for stopping, an LsqrStop
  int itn;          // iterations performed
  double r1norm;    // ||b − A·x|| (negative when r1sq < 0)
  double r2norm;    // sqrt(||b − A·x||² + damp²·||x||²)
  double anorm;     // Frobenius norm estimate of [A; damp·I]
  double acond;     // condition estimate of [A; damp·I]
  double arnorm;    // ||Aᵀ·r − damp²·x||
  double xnorm;     // ||x||
};

/// Iteration limit used by lsqr: −1 means 2·n (clamped to INT_MAX); any other value as given.
int lsqr_iter_limit(int iter_lim, int n);

LsqrResult lsqr(const LinearOperator& A, const Vector& b, double damp, double atol, double btol,
                double conlim, int iter_lim);
LsqrResult lsqr_sparse(const SparseMatrix& A, const Vector& b, double damp, double atol,
                       double btol, double conlim, int iter_lim);
/// The same, with the operator taking over A's storage (A is left empty).
LsqrResult lsqr_sparse(SparseMatrix&& A, const Vector& b, double damp, double atol, double btol,
                       double conlim, int iter_lim);

}  // namespace korvan
