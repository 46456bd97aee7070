#include "kkt/ldl.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <Eigen/OrderingMethods>

#include "common/interrupt.h"

namespace korvan {

std::shared_ptr<const LdlSymbolic> ldl_analyse(const SparseRef& A, const std::vector<int>& perm) {
  auto sym = std::make_shared<LdlSymbolic>();
  const int n = static_cast<int>(A.cols());
  sym->n = n;
  const int* outer = A.outerIndexPtr();
  const int* inner = A.innerIndexPtr();
  const int nnz = n > 0 ? outer[n] : 0;
  sym->a_outer.assign(outer, outer + n + 1);
  sym->a_inner.assign(inner, inner + nnz);

  // the ordering: given, or approximate minimum degree on the upper
  // triangle's pattern (AMD takes the pattern of A + Aᵀ)
  if (!perm.empty()) {
    sym->perm = perm;
  } else {
    SparseMatrix U(n, n);
    std::vector<Eigen::Triplet<double, int>> t;
    t.reserve(static_cast<std::size_t>(nnz));
    for (int j = 0; j < n; ++j)
      for (int p = outer[j]; p < outer[j + 1]; ++p)
        if (inner[p] <= j) t.emplace_back(inner[p], j, 1.0);
    U.setFromTriplets(t.begin(), t.end());
    Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> P;
    if (n > 0) {
      Eigen::AMDOrdering<int> amd;
      amd(U, P);
      sym->perm.assign(P.indices().data(), P.indices().data() + n);
    }
  }
  sym->iperm.assign(static_cast<std::size_t>(n), 0);
  for (int k = 0; k < n; ++k) sym->iperm[static_cast<std::size_t>(sym->perm[k])] = k;
  interruption_point(static_cast<double>(nnz) * 10);

  // C: the upper triangle of P·A·Pᵀ, entry (i, j) of A at (iperm i, iperm j)
  // or its mirror
  const std::vector<int>& ip = sym->iperm;
  sym->c_outer.assign(static_cast<std::size_t>(n) + 1, 0);
  for (int j = 0; j < n; ++j)
    for (int p = outer[j]; p < outer[j + 1]; ++p) {
      const int i = inner[p];
      if (i > j) continue;
      const int a = ip[i], b = ip[j];
      ++sym->c_outer[static_cast<std::size_t>(a > b ? a : b) + 1];
    }
  for (int j = 0; j < n; ++j) sym->c_outer[j + 1] += sym->c_outer[j];
  sym->c_inner.assign(static_cast<std::size_t>(sym->c_outer[n]), 0);
  sym->a_to_c.assign(static_cast<std::size_t>(nnz), -1);
  std::vector<int> next(sym->c_outer.begin(), sym->c_outer.end() - 1);
  for (int j = 0; j < n; ++j)
    for (int p = outer[j]; p < outer[j + 1]; ++p) {
      const int i = inner[p];
      if (i > j) continue;
      const int a = ip[i], b = ip[j];
      const int col = a > b ? a : b, row = a > b ? b : a;
      const int q = next[col]++;
      sym->c_inner[q] = row;
      sym->a_to_c[p] = q;
    }

  // the elimination tree and the column counts of L: row k of L is the
  // reach of column k of C (rows above k) in the tree of rows 0..k-1
  sym->parent.assign(static_cast<std::size_t>(n), -1);
  std::vector<int> flag(static_cast<std::size_t>(n), -1);
  std::vector<std::int64_t> count(static_cast<std::size_t>(n), 0);
  double work = 0;
  for (int k = 0; k < n; ++k) {
    flag[k] = k;
    for (int p = sym->c_outer[k]; p < sym->c_outer[k + 1]; ++p) {
      for (int i = sym->c_inner[p]; flag[i] != k; i = sym->parent[i]) {
        if (sym->parent[i] == -1) sym->parent[i] = k;
        ++count[i];
        flag[i] = k;
        ++work;
      }
    }
    work += sym->c_outer[k + 1] - sym->c_outer[k] + 1;
    if (work > 1e5) {
      interruption_point(work);
      work = 0;
    }
  }
  sym->colptr.assign(static_cast<std::size_t>(n) + 1, 0);
  for (int k = 0; k < n; ++k) sym->colptr[k + 1] = sym->colptr[k] + count[k];
  return sym;
}

bool ldl_same_pattern(const LdlSymbolic& sym, const SparseRef& A) {
  const int n = static_cast<int>(A.cols());
  if (n != sym.n || A.rows() != n) return false;
  const int* outer = A.outerIndexPtr();
  const int* inner = A.innerIndexPtr();
  if (!std::equal(sym.a_outer.begin(), sym.a_outer.end(), outer)) return false;
  return std::equal(sym.a_inner.begin(), sym.a_inner.end(), inner);
}

LdlFactor ldl_factor(std::shared_ptr<const LdlSymbolic> sym, const SparseRef& A,
                     double max_entries) {
  LdlFactor F;
  F.symbolic = std::move(sym);
  const LdlSymbolic& s = *F.symbolic;
  const int n = s.n;
  if (static_cast<double>(s.entries()) > max_entries) {
    F.status = LdlStatus::too_large;
    return F;
  }
  const std::int64_t nnz_L = s.colptr[n];
  F.Li.assign(static_cast<std::size_t>(nnz_L), 0);
  F.Lx.assign(static_cast<std::size_t>(nnz_L), 0.0);
  F.D.setZero(n);

  // A's upper triangle, permuted
  std::vector<double> Cx(s.c_inner.size(), 0.0);
  const double* ax = A.valuePtr();
  for (std::size_t p = 0; p < s.a_to_c.size(); ++p)
    if (s.a_to_c[p] >= 0) Cx[static_cast<std::size_t>(s.a_to_c[p])] = ax[p];

  std::vector<double> Y(static_cast<std::size_t>(n), 0.0);
  std::vector<int> pattern(static_cast<std::size_t>(n)), flag(static_cast<std::size_t>(n), -1);
  std::vector<std::int64_t> filled(s.colptr.begin(), s.colptr.end() - 1);
  double work = 0;
  for (int k = 0; k < n; ++k) {
    // the pattern of row k of L, in topological order (pattern[top..n))
    int top = n;
    flag[k] = k;
    for (int p = s.c_outer[k]; p < s.c_outer[k + 1]; ++p) {
      int i = s.c_inner[p];
      Y[i] += Cx[p];
      int len = 0;
      for (; flag[i] != k; i = s.parent[i]) {
        pattern[len++] = i;
        flag[i] = k;
      }
      while (len > 0) pattern[--top] = pattern[--len];
    }
    // the sparse triangular solve for row k, and D[k]
    double d = Y[k];
    Y[k] = 0;
    for (; top < n; ++top) {
      const int i = pattern[top];
      const double yi = Y[i];
      Y[i] = 0;
      const std::int64_t end = filled[i];
      for (std::int64_t p = s.colptr[i]; p < end; ++p) Y[F.Li[p]] -= F.Lx[p] * yi;
      const double l = yi / F.D[i];
      d -= l * yi;
      F.Li[end] = k;
      F.Lx[end] = l;
      ++filled[i];
      work += static_cast<double>(end - s.colptr[i]) + 1;
    }
    if (d == 0 || !std::isfinite(d)) {
      F.status = LdlStatus::zero_pivot;
      F.failed_pivot = k;
      F.Li.clear();
      F.Lx.clear();
      return F;
    }
    F.D[k] = d;
    work += s.c_outer[k + 1] - s.c_outer[k] + 1;
    if (work > 1e5) {
      interruption_point(work);
      work = 0;
    }
  }
  return F;
}

void LdlFactor::solve(Matrix& B) const {
  const LdlSymbolic& s = *symbolic;
  const int n = s.n;
  Vector x(n);
  for (Eigen::Index j = 0; j < B.cols(); ++j) {
    double* b = B.col(j).data();
    for (int k = 0; k < n; ++k) x[k] = b[s.perm[k]];
    for (int c = 0; c < n; ++c) {
      const double xc = x[c];
      if (xc == 0) continue;
      for (std::int64_t p = s.colptr[c]; p < s.colptr[c + 1]; ++p) x[Li[p]] -= Lx[p] * xc;
    }
    for (int k = 0; k < n; ++k) x[k] /= D[k];
    for (int c = n - 1; c >= 0; --c) {
      double xc = x[c];
      for (std::int64_t p = s.colptr[c]; p < s.colptr[c + 1]; ++p) xc -= Lx[p] * x[Li[p]];
      x[c] = xc;
    }
    for (int k = 0; k < n; ++k) b[s.perm[k]] = x[k];
    interruption_point(static_cast<double>(s.entries()) * 4);
  }
}

std::pair<int, int> LdlFactor::inertia() const {
  int pos = 0, neg = 0;
  for (Eigen::Index k = 0; k < D.size(); ++k) {
    if (D[k] > 0) ++pos;
    if (D[k] < 0) ++neg;
  }
  return {pos, neg};
}

Matrix symmetric_upper_product(const SparseRef& A, const Matrix& X) {
  const int n = static_cast<int>(A.cols());
  const int* outer = A.outerIndexPtr();
  const int* inner = A.innerIndexPtr();
  const double* ax = A.valuePtr();
  Matrix Y = Matrix::Zero(A.rows(), X.cols());
  for (Eigen::Index c = 0; c < X.cols(); ++c) {
    const double* x = X.col(c).data();
    double* y = Y.col(c).data();
    for (int j = 0; j < n; ++j) {
      double yj = 0;
      const double xj = x[j];
      for (int p = outer[j]; p < outer[j + 1]; ++p) {
        const int i = inner[p];
        if (i > j) continue;
        y[i] += ax[p] * xj;
        if (i != j) yj += ax[p] * x[i];
      }
      y[j] += yj;
    }
    interruption_point(static_cast<double>(A.nonZeros()) * 2);
  }
  return Y;
}

namespace {

using Extended = std::vector<long double>;

// b − A·x for the symmetric A whose upper triangle is A's and x held in
// extended precision (long double), accumulated in it.
Extended extended_residual(const SparseRef& A, const double* b, const Extended& x) {
  const int n = static_cast<int>(A.cols());
  const int* outer = A.outerIndexPtr();
  const int* inner = A.innerIndexPtr();
  const double* ax = A.valuePtr();
  Extended y(b, b + n);
  for (int j = 0; j < n; ++j) {
    long double yj = 0;
    const long double xj = x[j];
    for (int p = outer[j]; p < outer[j + 1]; ++p) {
      const int i = inner[p];
      if (i > j) continue;
      y[i] -= ax[p] * xj;
      if (i != j) yj += ax[p] * x[i];
    }
    y[j] -= yj;
  }
  interruption_point(static_cast<double>(A.nonZeros()) * 4);
  return y;
}

double norm_of(const Extended& v) {
  long double s = 0;
  for (long double a : v) s += a * a;
  return static_cast<double>(std::sqrt(s));
}

}  // namespace

Vector symmetric_upper_residual(const SparseRef& A, const Vector& b, const Vector& x) {
  const Extended xe(x.data(), x.data() + x.size());
  const Extended e = extended_residual(A, b.data(), xe);
  Vector r(b.size());
  for (Eigen::Index i = 0; i < r.size(); ++i) r[i] = static_cast<double>(e[i]);
  return r;
}

// Refinement in mixed precision: the iterate and its residual are held in
// extended precision, the corrections solved with the factor in double. Each
// step cuts the error by about cond(A)·eps, so for cond(A) well below 1/eps
// the iterate converges to the solution to about cond(A) times the extended
// rounding unit (not cond(A)·eps, the limit of refinement in working
// precision), and is rounded to double once at the end.
Matrix ldl_refined_solve(const LdlFactor& F, const SparseRef& A, const Matrix& B, int steps,
                         Vector& residual) {
  const Eigen::Index k = B.cols();
  const Eigen::Index n = B.rows();
  Matrix X = B;
  F.solve(X);
  residual.resize(k);
  const double tiny = 64 * std::numeric_limits<double>::epsilon();
  // each column on its own: while its residual is above a few ulps and its
  // last step lowered it (a NaN residual is not refined)
  for (Eigen::Index j = 0; j < k; ++j) {
    const double scale = B.col(j).norm() + 1e-300;
    Extended x(X.col(j).data(), X.col(j).data() + n);
    Extended e = extended_residual(A, B.col(j).data(), x);
    residual[j] = norm_of(e) / scale;
    for (int step = 0; step < steps && residual[j] > tiny; ++step) {
      Matrix d(n, 1);
      for (Eigen::Index i = 0; i < n; ++i) d(i, 0) = static_cast<double>(e[i]);
      F.solve(d);
      Extended x2(x);
      for (Eigen::Index i = 0; i < n; ++i) x2[i] += d(i, 0);
      Extended e2 = extended_residual(A, B.col(j).data(), x2);
      const double r2 = norm_of(e2) / scale;
      if (!(r2 < residual[j])) break;
      x.swap(x2);
      e.swap(e2);
      residual[j] = r2;
    }
    for (Eigen::Index i = 0; i < n; ++i) X(i, j) = static_cast<double>(x[i]);
  }
  return X;
}

}  // namespace korvan
