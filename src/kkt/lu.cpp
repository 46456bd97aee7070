#include "kkt/lu.h"

#include "common/interrupt.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kkt/system.h"

namespace korvan {

namespace {

// Interruption points every 256 columns of a triangular solve, with the work
// of those columns (the entries read times the right-hand sides).
inline void solve_checkpoint(const int* outer, int j, int k) {
  if ((j & 255) == 0)
    interruption_point(256.0 * (1.0 + static_cast<double>(k) * (outer[j + 1] - outer[j])));
}

// The solves below work on a block of k right-hand sides held by rows (row i
// of the block is x[i·k … i·k + k − 1]), so that each entry of a factor is
// read once per block rather than once per right-hand side.

double diagonal_of(const SparseRef& T, int j) {
  for (int q = T.outerIndexPtr()[j]; q < T.outerIndexPtr()[j + 1]; ++q)
    if (T.innerIndexPtr()[q] == j) return T.valuePtr()[q];
  return 1;  // a unit diagonal that is not stored
}

// L·X = B in place (L lower triangular): column-oriented substitution.
void lower_solve(const SparseRef& L, double* x, int k) {
  const int n = static_cast<int>(L.cols());
  const int* outer = L.outerIndexPtr();
  const int* inner = L.innerIndexPtr();
  const double* val = L.valuePtr();
  for (int j = 0; j < n; ++j) {
    solve_checkpoint(outer, j, k);
    double* xj = x + static_cast<std::ptrdiff_t>(j) * k;
    const double inv = 1 / diagonal_of(L, j);
    for (int c = 0; c < k; ++c) xj[c] *= inv;
    for (int q = outer[j]; q < outer[j + 1]; ++q) {
      if (inner[q] <= j) continue;
      double* xi = x + static_cast<std::ptrdiff_t>(inner[q]) * k;
      const double v = val[q];
      for (int c = 0; c < k; ++c) xi[c] -= v * xj[c];
    }
  }
}

// U·X = B in place (U upper triangular).
void upper_solve(const SparseRef& U, double* x, int k) {
  const int n = static_cast<int>(U.cols());
  const int* outer = U.outerIndexPtr();
  const int* inner = U.innerIndexPtr();
  const double* val = U.valuePtr();
  for (int j = n - 1; j >= 0; --j) {
    solve_checkpoint(outer, j, k);
    double* xj = x + static_cast<std::ptrdiff_t>(j) * k;
    const double inv = 1 / diagonal_of(U, j);
    for (int c = 0; c < k; ++c) xj[c] *= inv;
    for (int q = outer[j]; q < outer[j + 1]; ++q) {
      if (inner[q] >= j) continue;
      double* xi = x + static_cast<std::ptrdiff_t>(inner[q]) * k;
      const double v = val[q];
      for (int c = 0; c < k; ++c) xi[c] -= v * xj[c];
    }
  }
}

// Lᵀ·X = B in place: row j of Lᵀ is column j of L.
void lower_transpose_solve(const SparseRef& L, double* x, int k) {
  const int n = static_cast<int>(L.cols());
  const int* outer = L.outerIndexPtr();
  const int* inner = L.innerIndexPtr();
  const double* val = L.valuePtr();
  for (int j = n - 1; j >= 0; --j) {
    solve_checkpoint(outer, j, k);
    double* xj = x + static_cast<std::ptrdiff_t>(j) * k;
    for (int q = outer[j]; q < outer[j + 1]; ++q) {
      if (inner[q] <= j) continue;
      const double* xi = x + static_cast<std::ptrdiff_t>(inner[q]) * k;
      const double v = val[q];
      for (int c = 0; c < k; ++c) xj[c] -= v * xi[c];
    }
    const double inv = 1 / diagonal_of(L, j);
    for (int c = 0; c < k; ++c) xj[c] *= inv;
  }
}

// Uᵀ·X = B in place.
void upper_transpose_solve(const SparseRef& U, double* x, int k) {
  const int n = static_cast<int>(U.cols());
  const int* outer = U.outerIndexPtr();
  const int* inner = U.innerIndexPtr();
  const double* val = U.valuePtr();
  for (int j = 0; j < n; ++j) {
    solve_checkpoint(outer, j, k);
    double* xj = x + static_cast<std::ptrdiff_t>(j) * k;
    for (int q = outer[j]; q < outer[j + 1]; ++q) {
      if (inner[q] >= j) continue;
      const double* xi = x + static_cast<std::ptrdiff_t>(inner[q]) * k;
      const double v = val[q];
      for (int c = 0; c < k; ++c) xj[c] -= v * xi[c];
    }
    const double inv = 1 / diagonal_of(U, j);
    for (int c = 0; c < k; ++c) xj[c] *= inv;
  }
}

}  // namespace

// The columns a block of right-hand sides is cut into: as many as keep the
// block by rows (k·n doubles) within about 256 KiB, the size of a core's
// private cache, where the solves' scattered reads and writes stay cheap; a
// block larger than that is solved chunk by chunk (each column's arithmetic
// is the same in any chunk, so the results do not depend on the chunking).
Eigen::Index block_chunk(Eigen::Index n, Eigen::Index k) {
  const Eigen::Index fit = static_cast<Eigen::Index>(32768 / std::max<Eigen::Index>(n, 1));
  return std::max<Eigen::Index>(1, std::min(k, fit));
}

namespace {

void lu_solve_block(const LuFactor& F, Matrix& B, bool transpose);

}  // namespace

void lu_solve(const LuFactor& F, Matrix& B, bool transpose) {
  const Eigen::Index n = F.L.cols();
  const Eigen::Index k = B.cols();
  const Eigen::Index chunk = block_chunk(n, k);
  if (chunk >= k) {
    lu_solve_block(F, B, transpose);
    return;
  }
  for (Eigen::Index j = 0; j < k; j += chunk) {
    const Eigen::Index w = std::min(chunk, k - j);
    Matrix part = B.middleCols(j, w);
    lu_solve_block(F, part, transpose);
    B.middleCols(j, w) = part;
  }
}

namespace {

void lu_solve_block(const LuFactor& F, Matrix& B, bool transpose) {
  const Eigen::Index n = F.L.cols();
  const int k = static_cast<int>(B.cols());
  if (k == 0 || n == 0) return;
  // J x = b is S (x / c) = r b with S[p, q] = L U: y = (r ∘ b)[p], L·z = y,
  // U·w = z, x[q] = w, then c ∘ x. Jᵀ x = b swaps the roles: y = (c ∘ b)[q],
  // Uᵀ·z = y, Lᵀ·w = z, x[p] = w, then r ∘ x.
  const int* in_perm = transpose ? F.q : F.p;
  const int* out_perm = transpose ? F.p : F.q;
  const double* in_scale = transpose ? F.c : F.r;
  const double* out_scale = transpose ? F.r : F.c;
  // the block by rows: Y(c, i) is row i, right-hand side c
  Matrix Y(k, n);
  double* y = Y.data();
  for (Eigen::Index i = 0; i < n; ++i) {
    const double scale = in_scale ? in_scale[in_perm[i]] : 1;
    for (int c = 0; c < k; ++c) Y(c, i) = scale * B(in_perm[i], c);
  }
  if (!transpose) {
    lower_solve(F.L, y, k);
    upper_solve(F.U, y, k);
  } else {
    upper_transpose_solve(F.U, y, k);
    lower_transpose_solve(F.L, y, k);
  }
  for (Eigen::Index i = 0; i < n; ++i) {
    const double scale = out_scale ? out_scale[out_perm[i]] : 1;
    for (int c = 0; c < k; ++c) B(out_perm[i], c) = scale * Y(c, i);
  }
}

}  // namespace

Matrix scaled_residual(const ScaledMatrix& J, const Matrix& B, const Matrix& X, bool transpose) {
  // the scalings are powers of two (equilibrate()), so J's entries S(i, j) /
  // (r_i c_j) are exact and the sums below are J's to the precision of long
  // double
  const int rows = static_cast<int>(transpose ? J.S.cols() : J.S.rows());
  const int cols = static_cast<int>(transpose ? J.S.rows() : J.S.cols());
  const double* in = transpose ? J.r : J.c;
  const double* out = transpose ? J.c : J.r;
  const int* outer = J.S.outerIndexPtr();
  const int* inner = J.S.innerIndexPtr();
  const double* val = J.S.valuePtr();
  Matrix E(rows, X.cols());
  std::vector<long double> acc(static_cast<std::size_t>(rows));
  std::vector<long double> x(static_cast<std::size_t>(cols));
  for (Eigen::Index c = 0; c < X.cols(); ++c) {
    for (int i = 0; i < cols; ++i)
      x[static_cast<std::size_t>(i)] =
          in ? static_cast<long double>(X(i, c)) / in[i] : static_cast<long double>(X(i, c));
    std::fill(acc.begin(), acc.end(), 0.0L);
    for (int j = 0; j < static_cast<int>(J.S.cols()); ++j) {
      solve_checkpoint(outer, j, 1);
      for (int q = outer[j]; q < outer[j + 1]; ++q) {
        const long double v = val[q];
        if (!transpose)
          acc[static_cast<std::size_t>(inner[q])] += v * x[static_cast<std::size_t>(j)];
        else
          acc[static_cast<std::size_t>(j)] += v * x[static_cast<std::size_t>(inner[q])];
      }
    }
    for (int i = 0; i < rows; ++i) {
      const long double z = out ? acc[static_cast<std::size_t>(i)] / out[i]
                                : acc[static_cast<std::size_t>(i)];
      E(i, c) = static_cast<double>(static_cast<long double>(B(i, c)) - z);
    }
  }
  return E;
}

Matrix scaled_product(const ScaledMatrix& J, const Matrix& X, bool transpose) {
  const Eigen::Index chunk = block_chunk(std::max(J.S.rows(), J.S.cols()), X.cols());
  if (chunk >= X.cols()) return scaled_product_block(J, X, transpose);
  Matrix Z(transpose ? J.S.cols() : J.S.rows(), X.cols());
  for (Eigen::Index j = 0; j < X.cols(); j += chunk) {
    const Eigen::Index w = std::min(chunk, X.cols() - j);
    Z.middleCols(j, w) = scaled_product_block(J, X.middleCols(j, w), transpose);
  }
  return Z;
}

Matrix scaled_product_block(const ScaledMatrix& J, const Matrix& X, bool transpose) {
  // J·x = (S·(x / c)) / r,  Jᵀ·x = (Sᵀ·(x / r)) / c, for the block by rows
  const int rows = static_cast<int>(transpose ? J.S.cols() : J.S.rows());
  const int cols = static_cast<int>(transpose ? J.S.rows() : J.S.cols());
  const int k = static_cast<int>(X.cols());
  const double* in = transpose ? J.r : J.c;
  const double* out = transpose ? J.c : J.r;
  Matrix Xt(k, cols), Zt = Matrix::Zero(k, rows);
  for (int i = 0; i < cols; ++i)
    for (int c = 0; c < k; ++c) Xt(c, i) = in ? X(i, c) / in[i] : X(i, c);
  const int* outer = J.S.outerIndexPtr();
  const int* inner = J.S.innerIndexPtr();
  const double* val = J.S.valuePtr();
  for (int j = 0; j < static_cast<int>(J.S.cols()); ++j) {
    solve_checkpoint(outer, j, k);
    for (int q = outer[j]; q < outer[j + 1]; ++q) {
      const double v = val[q];
      const int i = inner[q];
      if (!transpose) {
        // Z(i, :) += S(i, j)·X(j, :)
        for (int c = 0; c < k; ++c) Zt(c, i) += v * Xt(c, j);
      } else {
        // Z(j, :) += S(i, j)·X(i, :)
        for (int c = 0; c < k; ++c) Zt(c, j) += v * Xt(c, i);
      }
    }
  }
  Matrix Z(rows, k);
  for (int i = 0; i < rows; ++i)
    for (int c = 0; c < k; ++c) Z(i, c) = out ? Zt(c, i) / out[i] : Zt(c, i);
  return Z;
}

Matrix lu_refine(const LuFactor& F, const ScaledMatrix& J, const Matrix& B, bool transpose,
                 int steps, Vector& residual) {
  return kkt_refined_solve(*sparse_kkt_factor(F, 0), J, B, transpose, steps, residual);
}

namespace {

// The power of two 2^-e with sum·2^-e in [1/2, 1) (sum > 0 and finite), so
// that scaling by it is exact; 1/tiny, itself a power of two, for a zero (or
// non-finite) sum.
double inverse_power_of_two(double sum) {
  if (!(sum > 0) || !std::isfinite(sum)) return 1 / std::numeric_limits<double>::min();
  int e = 0;
  std::frexp(sum, &e);
  return std::ldexp(1.0, -e);
}

}  // namespace

double equilibrate(SparseMatrix& S, Vector& r, Vector& c) {
  const int m = static_cast<int>(S.rows()), n = static_cast<int>(S.cols());
  r = Vector::Zero(m);
  for (int j = 0; j < n; ++j)
    for (SparseMatrix::InnerIterator it(S, j); it; ++it) r[it.index()] += std::fabs(it.value());
  for (int i = 0; i < m; ++i) r[i] = inverse_power_of_two(r[i]);
  c = Vector::Zero(n);
  for (int j = 0; j < n; ++j) {
    double sum = 0;
    for (SparseMatrix::InnerIterator it(S, j); it; ++it) {
      it.valueRef() *= r[it.index()];
      sum += std::fabs(it.value());
    }
    c[j] = inverse_power_of_two(sum);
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
