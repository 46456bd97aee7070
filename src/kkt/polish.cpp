#include "kkt/polish.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/interrupt.h"

namespace korvan {

namespace {

// The upper triangle of [[P + δI, Aᵀ], [A, −δI]] (δ = 0: the unregularised
// system, which stores no diagonal for rows that have none).
SparseMatrix kkt_upper(const SparseRef& P, const SparseRef& A, double delta) {
  const int n = static_cast<int>(A.cols());
  const int k = static_cast<int>(A.rows());
  std::vector<Eigen::Triplet<double, int>> t;
  t.reserve(static_cast<std::size_t>(P.nonZeros() + A.nonZeros()) + n + k);
  if (P.rows() > 0) {
    for (int j = 0; j < n; ++j)
      for (SparseRef::InnerIterator it(P, j); it; ++it)
        if (it.row() <= j) t.emplace_back(it.row(), j, it.value());
  }
  for (int j = 0; j < n; ++j)
    for (SparseRef::InnerIterator it(A, j); it; ++it) t.emplace_back(j, n + it.row(), it.value());
  if (delta != 0) {
    for (int j = 0; j < n; ++j) t.emplace_back(j, j, delta);
    for (int i = 0; i < k; ++i) t.emplace_back(n + i, n + i, -delta);
  }
  SparseMatrix K(n + k, n + k);
  K.setFromTriplets(t.begin(), t.end());
  K.makeCompressed();
  return K;
}

// A symmetric scaling d of the symmetric matrix K (its upper triangle):
// diag(d)·K·diag(d) with the largest entry of every row near 1 (Ruiz's
// iteration, a few rounds; powers of 2, so the scaling itself is exact).
Vector symmetric_scaling(const SparseMatrix& K, int rounds) {
  const int N = static_cast<int>(K.cols());
  Vector d = Vector::Ones(N);
  Vector big(N);
  for (int round = 0; round < rounds; ++round) {
    big.setZero();
    for (int j = 0; j < N; ++j)
      for (SparseMatrix::InnerIterator it(K, j); it; ++it) {
        const int i = static_cast<int>(it.row());
        const double a = std::abs(d[i] * it.value() * d[j]);
        big[i] = std::max(big[i], a);
        big[j] = std::max(big[j], a);
      }
    for (int i = 0; i < N; ++i)
      if (big[i] > 0 && std::isfinite(big[i])) {
        int e = 0;
        std::frexp(1 / std::sqrt(big[i]), &e);
        d[i] = std::ldexp(d[i], e - 1);
      }
  }
  return d;
}

}  // namespace

ActiveSetSolve active_set_solve(const SparseRef& P, const SparseRef& A, const Vector& q,
                                const Vector& b, const Vector& x0, const Vector& y0,
                                double delta, int steps, double max_entries) {
  ActiveSetSolve out;
  const Eigen::Index n = A.cols(), k = A.rows();
  // the factor is of the equilibrated system D·K₀·D + δΣ (D = diag(d)), so
  // that δ is small against every row's entries; a correction for K₀ is
  // D·(D·K₀·D + δΣ)⁻¹·D·e
  const SparseMatrix K0 = kkt_upper(P, A, 0);
  const Vector dscale = symmetric_scaling(K0, 8);
  SparseMatrix K = kkt_upper(P, A, delta);
  for (int j = 0; j < K.outerSize(); ++j)
    for (SparseMatrix::InnerIterator it(K, j); it; ++it) {
      const bool diag = it.row() == j;
      const double reg = !diag ? 0 : (j < n ? delta : -delta);
      it.valueRef() = (it.value() - reg) * dscale[it.row()] * dscale[j] + reg;
    }
  const LdlFactor F = ldl_factor(ldl_analyse(K), K, max_entries);
  const auto correct = [&](const Vector& e) {
    Matrix d = dscale.cwiseProduct(e);
    F.solve(d);
    return Vector(dscale.cwiseProduct(d.col(0)));
  };
  out.status = F.status;
  if (F.status != LdlStatus::ok) return out;
  Vector g(n + k);
  g << -q, b;
  // residuals are measured in the equilibrated system's terms, D·(g − K₀z)
  // against D·g, where the steps contract
  const double scale = dscale.cwiseProduct(g).norm() + 1e-300;
  // the first step from (x0, y0): a proximal step, which keeps the iterates
  // near the point where the system leaves them free
  Vector z0(n + k);
  z0 << x0, y0;
  Vector best = z0;
  Vector e = symmetric_upper_residual(K0, g, best);
  out.residual = dscale.cwiseProduct(e).norm() / scale;
  const double tiny = 64 * std::numeric_limits<double>::epsilon();
  int worse = 0;
  Vector cur = best;
  Vector ecur = e;
  for (int step = 0; step < steps && out.residual > tiny && worse < 3; ++step) {
    cur += correct(ecur);
    ecur = symmetric_upper_residual(K0, g, cur);
    const double r = dscale.cwiseProduct(ecur).norm() / scale;
    ++out.steps;
    if (!std::isfinite(r)) break;
    if (r < out.residual) {
      best = cur;
      out.residual = r;
      worse = 0;
    } else {
      ++worse;
    }
  }
  out.x = best.head(n);
  out.y = best.tail(k);
  return out;
}

}  // namespace korvan
