#include "kkt/lu.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvan {

namespace {

// L·x = b in place (L lower triangular): column-oriented substitution.
void lower_solve(const SparseRef& L, double* x) {
  const int n = static_cast<int>(L.cols());
  const int* outer = L.outerIndexPtr();
  const int* inner = L.innerIndexPtr();
  const double* val = L.valuePtr();
  for (int j = 0; j < n; ++j) {
    double diag = 1;
    for (int k = outer[j]; k < outer[j + 1]; ++k)
      if (inner[k] == j) diag = val[k];
    const double xj = x[j] / diag;
    x[j] = xj;
    for (int k = outer[j]; k < outer[j + 1]; ++k)
      if (inner[k] > j) x[inner[k]] -= val[k] * xj;
  }
}

// U·x = b in place (U upper triangular).
void upper_solve(const SparseRef& U, double* x) {
  const int n = static_cast<int>(U.cols());
  const int* outer = U.outerIndexPtr();
  const int* inner = U.innerIndexPtr();
  const double* val = U.valuePtr();
  for (int j = n - 1; j >= 0; --j) {
    double diag = 1;
    for (int k = outer[j]; k < outer[j + 1]; ++k)
      if (inner[k] == j) diag = val[k];
    const double xj = x[j] / diag;
    x[j] = xj;
    for (int k = outer[j]; k < outer[j + 1]; ++k)
      if (inner[k] < j) x[inner[k]] -= val[k] * xj;
  }
}

// Lᵀ·x = b in place: row j of Lᵀ is column j of L (a dot product).
void lower_transpose_solve(const SparseRef& L, double* x) {
  const int n = static_cast<int>(L.cols());
  const int* outer = L.outerIndexPtr();
  const int* inner = L.innerIndexPtr();
  const double* val = L.valuePtr();
  for (int j = n - 1; j >= 0; --j) {
    double acc = x[j], diag = 1;
    for (int k = outer[j]; k < outer[j + 1]; ++k) {
      if (inner[k] > j)
        acc -= val[k] * x[inner[k]];
      else if (inner[k] == j)
        diag = val[k];
    }
    x[j] = acc / diag;
  }
}

// Uᵀ·x = b in place.
void upper_transpose_solve(const SparseRef& U, double* x) {
  const int n = static_cast<int>(U.cols());
  const int* outer = U.outerIndexPtr();
  const int* inner = U.innerIndexPtr();
  const double* val = U.valuePtr();
  for (int j = 0; j < n; ++j) {
    double acc = x[j], diag = 1;
    for (int k = outer[j]; k < outer[j + 1]; ++k) {
      if (inner[k] < j)
        acc -= val[k] * x[inner[k]];
      else if (inner[k] == j)
        diag = val[k];
    }
    x[j] = acc / diag;
  }
}

}  // namespace

void lu_solve(const LuFactor& F, Matrix& B, bool transpose) {
  const Eigen::Index n = F.L.cols();
  Vector y(n);
  for (Eigen::Index col = 0; col < B.cols(); ++col) {
    double* b = B.col(col).data();
    if (!transpose) {
      // S⁻¹(r ∘ b): y = (r ∘ b)[p], L·z = y, U·w = z, x[q] = w; then c ∘ x
      for (Eigen::Index i = 0; i < n; ++i) y[i] = F.r ? F.r[F.p[i]] * b[F.p[i]] : b[F.p[i]];
      lower_solve(F.L, y.data());
      upper_solve(F.U, y.data());
      for (Eigen::Index i = 0; i < n; ++i) b[F.q[i]] = y[i];
      if (F.c)
        for (Eigen::Index i = 0; i < n; ++i) b[i] *= F.c[i];
    } else {
      // S⁻ᵀ(c ∘ b): y = (c ∘ b)[q], Uᵀ·z = y, Lᵀ·w = z, x[p] = w; then r ∘ x
      for (Eigen::Index i = 0; i < n; ++i) y[i] = F.c ? F.c[F.q[i]] * b[F.q[i]] : b[F.q[i]];
      upper_transpose_solve(F.U, y.data());
      lower_transpose_solve(F.L, y.data());
      for (Eigen::Index i = 0; i < n; ++i) b[F.p[i]] = y[i];
      if (F.r)
        for (Eigen::Index i = 0; i < n; ++i) b[i] *= F.r[i];
    }
  }
}

Matrix scaled_product(const ScaledMatrix& J, const Matrix& X, bool transpose) {
  // J·x = (S·(x / c)) / r,  Jᵀ·x = (Sᵀ·(x / r)) / c
  const Eigen::Index n = X.rows();
  Matrix Y = X;
  const double* in = transpose ? J.r : J.c;
  const double* out = transpose ? J.c : J.r;
  if (in)
    for (Eigen::Index j = 0; j < Y.cols(); ++j)
      for (Eigen::Index i = 0; i < n; ++i) Y(i, j) /= in[i];
  Matrix Z = transpose ? Matrix(J.S.transpose() * Y) : Matrix(J.S * Y);
  if (out)
    for (Eigen::Index j = 0; j < Z.cols(); ++j)
      for (Eigen::Index i = 0; i < Z.rows(); ++i) Z(i, j) /= out[i];
  return Z;
}

Matrix lu_refine(const LuFactor& F, const ScaledMatrix& J, const Matrix& B, bool transpose,
                 int steps, Vector& residual) {
  const Eigen::Index k = B.cols();
  Matrix X = B;
  lu_solve(F, X, transpose);
  const auto residual_of = [&](const Matrix& Y) -> Matrix {
    return B - scaled_product(J, Y, transpose);
  };
  Vector scale(k);
  for (Eigen::Index j = 0; j < k; ++j) scale[j] = B.col(j).norm() + 1e-300;
  Matrix E = residual_of(X);
  residual.resize(k);
  for (Eigen::Index j = 0; j < k; ++j) residual[j] = E.col(j).norm() / scale[j];
  const double tiny = 64 * std::numeric_limits<double>::epsilon();
  for (int step = 0; step < steps; ++step) {
    // (a NaN residual, from a right-hand side that overflows, is not refined)
    bool any = false;
    for (Eigen::Index j = 0; j < k; ++j) any = any || residual[j] > tiny;
    if (!any) break;
    Matrix D = E;
    lu_solve(F, D, transpose);
    const Matrix X2 = X + D;
    const Matrix E2 = residual_of(X2);
    bool better = false;
    for (Eigen::Index j = 0; j < k; ++j) {
      const double r2 = E2.col(j).norm() / scale[j];
      if (r2 < residual[j]) {
        X.col(j) = X2.col(j);
        E.col(j) = E2.col(j);
        residual[j] = r2;
        better = true;
      }
    }
    if (!better) break;
  }
  return X;
}

double equilibrate(SparseMatrix& S, Vector& r, Vector& c) {
  const int m = static_cast<int>(S.rows()), n = static_cast<int>(S.cols());
  const double tiny = std::numeric_limits<double>::min();
  r = Vector::Zero(m);
  for (int j = 0; j < n; ++j)
    for (SparseMatrix::InnerIterator it(S, j); it; ++it) r[it.index()] += std::fabs(it.value());
  for (int i = 0; i < m; ++i) r[i] = 1 / std::max(r[i], tiny);
  c = Vector::Zero(n);
  for (int j = 0; j < n; ++j) {
    double sum = 0;
    for (SparseMatrix::InnerIterator it(S, j); it; ++it) {
      it.valueRef() *= r[it.index()];
      sum += std::fabs(it.value());
    }
    c[j] = 1 / std::max(sum, tiny);
  }
  double norm1 = 0;
  for (int j = 0; j < n; ++j) {
    double sum = 0;
    for (SparseMatrix::InnerIterator it(S, j); it; ++it) {
      it.valueRef() *= c[j];
      sum += std::fabs(it.value());
    }
    norm1 = std::max(norm1, sum);
  }
  return norm1;
}

}  // namespace korvan
