// The matrix-free linear operator: a shape and two product functions.
#pragma once

#include <functional>

#include "common/types.h"

namespace korvan {

/// Product function: takes a Vector, returns a new Vector.
using VecFn = std::function<Vector(const Vector&)>;

/// A linear map A of shape (m, n) given by its forward product x -> A·x and
/// its adjoint product y -> Aᵀ·y.
///
/// Operators are immutable values. What a product function needs is held
/// behind a shared pointer to immutable data, so copying an operator is O(1)
/// and copies of one operator share that data; nothing refers to the data the
/// operator was built from, so it stays valid after that data is gone.
///
/// Shapes are not enforced: matvec must be given a Vector of length n and
/// rmatvec one of length m (callers guarantee it).
class LinearOperator {
 public:
  LinearOperator(int m, int n, VecFn matvec, VecFn rmatvec);

  const int m;
  const int n;
  const VecFn matvec;
  const VecFn rmatvec;

  /// Aᵀ: shape (n, m), the two product functions exchanged.
  LinearOperator transpose() const;

  /// A + B: shape of A; B's product is evaluated before A's.
  LinearOperator operator+(const LinearOperator& B) const;
  /// A − B, computed as A·x + B·(−x) (the input is negated, never subtracted).
  LinearOperator operator-(const LinearOperator& B) const;
  /// A·B: shape (A.m, B.n); forward B then A, adjoint Aᵀ then Bᵀ.
  LinearOperator operator*(const LinearOperator& B) const;
};

}  // namespace korvan
