// Shared helpers of the core tests: seeded random data, finite differences,
// dense forms of operators.
#pragma once

#include <cmath>
#include <functional>
#include <initializer_list>
#include <random>

#include "common/types.h"
#include "linop/linear_operator.h"

namespace korvan::testing {

/// Vector from a list of values: vec({1, 2, 3}).
inline Vector vec(std::initializer_list<double> values) {
  Vector v(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (double x : values) v[i++] = x;
  return v;
}

inline Vector random_vector(int n, std::mt19937& rng, double scale = 1.0) {
  std::normal_distribution<double> dist(0.0, scale);
  Vector v(n);
  for (int i = 0; i < n; ++i) v[i] = dist(rng);
  return v;
}

inline Matrix random_matrix(int m, int n, std::mt19937& rng, double scale = 1.0) {
  std::normal_distribution<double> dist(0.0, scale);
  Matrix A(m, n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < m; ++i) A(i, j) = dist(rng);
  return A;
}

/// Random sparse matrix with about `density`·m·n stored entries.
inline SparseMatrix random_sparse(int m, int n, double density, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> dist(0.0, 1.0);
  std::vector<Eigen::Triplet<double, int>> t;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < m; ++i)
      if (u(rng) < density) t.emplace_back(i, j, dist(rng));
  SparseMatrix A(m, n);
  A.setFromTriplets(t.begin(), t.end());
  A.makeCompressed();
  return A;
}

/// Matrix of an operator, column j = op.matvec(e_j).
inline Matrix dense_of(const LinearOperator& op) {
  Matrix A(op.m, op.n);
  Vector e = Vector::Zero(op.n);
  for (int j = 0; j < op.n; ++j) {
    e[j] = 1.0;
    A.col(j) = op.matvec(e);
    e[j] = 0.0;
  }
  return A;
}

/// Matrix of the adjoint of an operator, column i = op.rmatvec(e_i).
inline Matrix dense_of_adjoint(const LinearOperator& op) {
  Matrix A(op.n, op.m);
  Vector e = Vector::Zero(op.m);
  for (int i = 0; i < op.m; ++i) {
    e[i] = 1.0;
    A.col(i) = op.rmatvec(e);
    e[i] = 0.0;
  }
  return A;
}

/// Relative mismatch of the adjoint identity y·(A·x) = (Aᵀ·y)·x.
inline double adjoint_mismatch(const LinearOperator& op, std::mt19937& rng) {
  Vector x = random_vector(op.n, rng);
  Vector y = random_vector(op.m, rng);
  double lhs = y.dot(op.matvec(x));
  double rhs = op.rmatvec(y).dot(x);
  double scale = std::max(1.0, std::abs(lhs) + std::abs(rhs));
  return std::abs(lhs - rhs) / scale;
}

/// Central finite-difference Jacobian of f at x with step h.
inline Matrix fd_jacobian(const std::function<Vector(const Vector&)>& f, const Vector& x,
                          double h = 1e-6) {
  Vector f0 = f(x);
  Matrix J(f0.size(), x.size());
  for (int j = 0; j < x.size(); ++j) {
    Vector xp = x, xm = x;
    xp[j] += h;
    xm[j] -= h;
    J.col(j) = (f(xp) - f(xm)) / (2.0 * h);
  }
  return J;
}

}  // namespace korvan::testing
