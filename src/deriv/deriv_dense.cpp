// Dense derivative of the solution map and the direct solves of the derivative
// system and its adjoint by the normal equations.
#include <Eigen/Cholesky>
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/interrupt.h"
#include "cones/dprojection_dense.h"
#include "deriv/deriv.h"

namespace korvan {

namespace {

// M is r × c and MT is c × r.
void check_pair(const Matrix& M, const Matrix& MT) {
  if (MT.rows() != M.cols() || MT.cols() != M.rows())
    throw std::invalid_argument("MT must have the shape of the transpose of M");
}

// X·Y in panels of columns, with an interruption point between panels of
// about 2e7 flops each (a few milliseconds).
Matrix interruptible_product(const Matrix& X, const Matrix& Y) {
  Matrix Z(X.rows(), Y.cols());
  const double per_column = 2.0 * static_cast<double>(X.rows()) * static_cast<double>(X.cols());
  const Eigen::Index width = std::max<Eigen::Index>(
      1, static_cast<Eigen::Index>(2e7 / std::max(per_column, 1.0)));
  for (Eigen::Index j = 0; j < Y.cols(); j += width) {
    const Eigen::Index w = std::min(width, Y.cols() - j);
    interruption_point(per_column * static_cast<double>(w) / 4);
    Z.middleCols(j, w).noalias() = X * Y.middleCols(j, w);
  }
  return Z;
}

}  // namespace

/// Dense dpi: blockdiag(I_{n_u}, DΠ_K*(v), [w ≥ 0]), N × N.
Matrix dpi_dense(const Vector& u, const Vector& v, double w, const ConeList& cones) {
  const int N = checked_stacked_size(u, v, cones);
  const int n_u = static_cast<int>(u.size());
  Matrix P = Matrix::Zero(N, N);
  for (int i = 0; i < n_u; ++i) P(i, i) = 1.0;
  // The projection derivative's blocks are written straight into P (no n_v × n_v copy).
  dprojection_dense_into(P.block(n_u, n_u, v.size(), v.size()), v, cones, true);
  P(N - 1, N - 1) = 0.0 <= w ? 1.0 : 0.0;  // NaN w gives 0
  return P;
}

/// Dense M = (Q − I)·dpi + I.
Matrix M_dense(const Matrix& Q, const ConeList& cones, const Vector& u, const Vector& v, double w) {
  const int N = checked_stacked_size(u, v, cones);
  if (Q.rows() != N || Q.cols() != N)
    throw std::invalid_argument("Q must be N x N with N = length(u) + length(v) + 1");
  // Three N × N matrices: P, Q − I and the result. The identity is an
  // expression, never stored; "+ I" adds 0.0 off the diagonal as the sum with
  // a stored identity did (so −0.0 still becomes +0.0).
  const Matrix P = dpi_dense(u, v, w, cones);
  const Matrix QmI = Q - Matrix::Identity(N, N);
  Matrix R = interruptible_product(QmI, P);
  R += Matrix::Identity(N, N);
  return R;
}

/// Least-squares solution of M·x ≈ rhs from (MT·M)·x = MT·rhs; zero pivots of the
/// LDLT factorisation contribute nothing.
Vector _solve_derivative_dense(const Matrix& M, const Matrix& MT, const Vector& rhs) {
  check_pair(M, MT);
  if (rhs.size() != M.rows()) throw std::invalid_argument("rhs must have one entry per row of M");
  // No unknowns: Eigen's matrix–vector kernel must not be handed a 0 × r matrix.
  if (MT.rows() == 0) return Vector(0);
  const Matrix A = interruptible_product(MT, M);
  const Eigen::LDLT<Matrix> ldlt(A);
  // (Eigen's LDLT runs to its end: the user's interrupt takes effect here)
  interruption_point(std::pow(static_cast<double>(A.rows()), 3) / 12);
  const Vector c = MT * rhs;
  return ldlt.solve(c);
}

/// Least-squares solution of MT·x ≈ dz from (M·MT)·x = M·dz.
Vector _solve_adjoint_derivative_dense(const Matrix& M, const Matrix& MT, const Vector& dz) {
  check_pair(M, MT);
  if (dz.size() != M.cols()) throw std::invalid_argument("dz must have one entry per column of M");
  if (M.rows() == 0) return Vector(0);  // no unknowns, as above
  const Matrix A = interruptible_product(M, MT);
  const Eigen::LDLT<Matrix> ldlt(A);
  // (Eigen's LDLT runs to its end: the user's interrupt takes effect here)
  interruption_point(std::pow(static_cast<double>(A.rows()), 3) / 12);
  const Vector c = M * dz;
  return ldlt.solve(c);
}

}  // namespace korvan
