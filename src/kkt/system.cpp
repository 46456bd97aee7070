#include "kkt/system.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <Eigen/LU>

#include "common/interrupt.h"

namespace korvan {

namespace {

// The sparse LU of S read in place: solves with J through the scalings, or
// with S itself.
class SparseKktFactor final : public KktFactor {
 public:
  SparseKktFactor(const LuFactor& F, double norm1) : F_(F), norm1_(norm1) {}
  // owning its storage: the view points into the members
  SparseKktFactor(SparseMatrix L, SparseMatrix U, std::vector<int> p, std::vector<int> q,
                  Vector r, Vector c, double norm1)
      : L_(std::move(L)),
        U_(std::move(U)),
        p_(std::move(p)),
        q_(std::move(q)),
        r_(std::move(r)),
        c_(std::move(c)),
        F_{L_, U_, p_.data(), q_.data(), r_.size() ? r_.data() : nullptr,
           c_.size() ? c_.data() : nullptr},
        norm1_(norm1) {}
  int order() const override { return static_cast<int>(F_.L.cols()); }
  void solve(Matrix& B, bool transpose, bool scaled) const override {
    if (!scaled) {
      lu_solve(F_, B, transpose);
      return;
    }
    LuFactor plain = F_;
    plain.r = nullptr;
    plain.c = nullptr;
    lu_solve(plain, B, transpose);
  }
  bool zero_pivot() const override { return false; }
  double entries() const override {
    return static_cast<double>(F_.L.nonZeros()) + static_cast<double>(F_.U.nonZeros());
  }
  double norm1() const override { return norm1_; }
  const char* backend() const override { return "sparse"; }
  const LuFactor* sparse_view() const override { return &F_; }

 private:
  // (declared before F_, which views them)
  SparseMatrix L_, U_;
  std::vector<int> p_, q_;
  Vector r_, c_;
  LuFactor F_;
  double norm1_;
};

// The dense LU of S with full pivoting, which stops at the first pivot that
// is exactly zero (as the sparse LU does), with the scalings of J.
class DenseKktFactor final : public KktFactor {
 public:
  DenseKktFactor(const ScaledMatrix& J, double norm1) : norm1_(norm1) {
    const Eigen::Index n = J.S.rows();
    lu_.compute(Matrix(J.S));
    r_ = J.r ? Vector(Eigen::Map<const Vector>(J.r, n)) : Vector::Ones(n);
    c_ = J.c ? Vector(Eigen::Map<const Vector>(J.c, n)) : Vector::Ones(n);
  }
  int order() const override { return static_cast<int>(lu_.rows()); }
  void solve(Matrix& B, bool transpose, bool scaled) const override {
    if (B.cols() == 0 || B.rows() == 0) return;
    // J x = b is S (x / c) = r b; Jᵀ x = b is Sᵀ (x / r) = c b
    const Vector& in = transpose ? c_ : r_;
    const Vector& out = transpose ? r_ : c_;
    if (!scaled) B = in.asDiagonal() * B;
    Matrix X = transpose ? Matrix(lu_.transpose().solve(B)) : Matrix(lu_.solve(B));
    B = scaled ? X : Matrix(out.asDiagonal() * X);
  }
  bool zero_pivot() const override { return lu_.nonzeroPivots() < lu_.rows(); }
  double entries() const override {
    return static_cast<double>(lu_.rows()) * static_cast<double>(lu_.cols());
  }
  double norm1() const override { return norm1_; }
  const char* backend() const override { return "dense"; }

 private:
  Eigen::FullPivLU<Matrix> lu_;
  Vector r_, c_;
  double norm1_;
};

}  // namespace

std::shared_ptr<const KktFactor> sparse_kkt_factor(const LuFactor& F, double norm1) {
  return std::make_shared<SparseKktFactor>(F, norm1);
}

std::shared_ptr<const KktFactor> sparse_kkt_factor(SparseMatrix L, SparseMatrix U,
                                                   std::vector<int> p, std::vector<int> q,
                                                   Vector r, Vector c, double norm1) {
  return std::make_shared<SparseKktFactor>(std::move(L), std::move(U), std::move(p),
                                           std::move(q), std::move(r), std::move(c), norm1);
}

std::shared_ptr<const KktFactor> dense_kkt_factor(const ScaledMatrix& J, double norm1) {
  return std::make_shared<DenseKktFactor>(J, norm1);
}

namespace {

// The sparse LU of `S` with `order` when it fits (else a new order): the
// factor, with J's scalings r and c, when it is made.
SparseFactorOutcome factor_with_order(const SparseMatrix& S, const Vector& r, const Vector& c,
                                      double norm1, double max_entries,
                                      const std::shared_ptr<const LuOrdering>& order,
                                      double pivot_tol, LuOrderingMethod method,
                                      std::shared_ptr<const LuOrdering>& used,
                                      std::shared_ptr<const KktFactor>& factor) {
  SparseFactorOutcome out;
  out.reused = order && order->method == method && order->fits(S);
  used = out.reused ? order : lu_ordering(S, method);
  factor.reset();
  SparseLu F = sparse_lu(S, *used, max_entries, pivot_tol);
  out.status = F.status;
  out.entries = static_cast<double>(F.entries);
  if (F.status == LuStatus::ok)
    factor = sparse_kkt_factor(std::move(F.L), std::move(F.U), std::move(F.p), std::move(F.q), r,
                               c, norm1);
  return out;
}

}  // namespace

SparseFactorOutcome factor_sparse(KktSystem& sys, double max_entries,
                                  const std::shared_ptr<const LuOrdering>& order,
                                  double pivot_tol, LuOrderingMethod method) {
  return factor_with_order(sys.S, sys.r, sys.c, sys.norm1, max_entries, order, pivot_tol, method,
                           sys.ordering, sys.factor);
}

SparseMatrix regularised_matrix(const SparseMatrix& S, int n, double mu) {
  const int N = static_cast<int>(S.cols());
  std::vector<int> outer(static_cast<std::size_t>(N) + 1, 0), inner;
  std::vector<double> values;
  inner.reserve(static_cast<std::size_t>(S.nonZeros()) + N);
  values.reserve(static_cast<std::size_t>(S.nonZeros()) + N);
  for (int j = 0; j < N; ++j) {
    const double d = j < n ? mu : -mu;
    bool done = false;
    for (SparseMatrix::InnerIterator it(S, j); it; ++it) {
      if (!done && it.index() >= j) {
        done = true;
        if (it.index() == j) {
          inner.push_back(j);
          values.push_back(it.value() + d);
          continue;
        }
        inner.push_back(j);
        values.push_back(d);
      }
      inner.push_back(static_cast<int>(it.index()));
      values.push_back(it.value());
    }
    if (!done) {
      inner.push_back(j);
      values.push_back(d);
    }
    if (values.size() > static_cast<std::size_t>(INT_MAX))
      throw std::length_error("the regularised system holds more than 2^31 - 1 entries");
    outer[static_cast<std::size_t>(j) + 1] = static_cast<int>(values.size());
  }
  return Eigen::Map<const SparseMatrix>(N, N, static_cast<int>(values.size()), outer.data(),
                                        inner.data(), values.data());
}

SparseFactorOutcome factor_regularised(KktSystem& sys, int n, double mu, double max_entries,
                                       const std::shared_ptr<const LuOrdering>& order) {
  const SparseMatrix Sd = regularised_matrix(sys.S, n, mu);
  const SparseFactorOutcome out =
      factor_with_order(Sd, sys.r, sys.c, sys.norm1, max_entries, order, 1.0,
                        LuOrderingMethod::normal_equations, sys.regularised_ordering,
                        sys.regularised);
  sys.regularised_mu = mu;
  return out;
}

Matrix kkt_refined_solve(const KktFactor& factor, const ScaledMatrix& J, const Matrix& B,
                         bool transpose, int steps, Vector& residual, Vector* error) {
  const Eigen::Index k = B.cols();
  Matrix X = B;
  factor.solve(X, transpose, false);
  Vector scale(k);
  for (Eigen::Index j = 0; j < k; ++j) scale[j] = B.col(j).norm() + 1e-300;
  // residuals in extended precision (scaled_residual()): refinement then
  // converges to J's own solution to about working precision whenever
  // cond(J)·eps is well below 1, however large the solution, and each
  // correction measures the error of the iterate it corrects
  Matrix E = scaled_residual(J, B, X, transpose);
  residual.resize(k);
  for (Eigen::Index j = 0; j < k; ++j) residual[j] = E.col(j).norm() / scale[j];
  Vector err = Vector::Zero(k);
  const double eps = std::numeric_limits<double>::epsilon();
  const double tiny = 64 * eps;
  // Each column is refined as if it were solved alone: while its residual is
  // above a few ulps and its last step lowered it (at least one step, whose
  // correction is the column's error estimate). The steps of a block go to
  // the columns still refining only, so that a block costs no more steps per
  // column than separate solves would. (A NaN residual, from a right-hand side
  // that overflows, is not refined.)
  std::vector<Eigen::Index> active;
  for (Eigen::Index j = 0; j < k; ++j)
    if (residual[j] > 0 && std::isfinite(residual[j])) active.push_back(j);
  for (int step = 0; step < std::max(steps, 1) && !active.empty(); ++step) {
    interruption_point(static_cast<double>(X.size()));
    const Eigen::Index a = static_cast<Eigen::Index>(active.size());
    Matrix D(X.rows(), a), X2(X.rows(), a), Ba(B.rows(), a);
    for (Eigen::Index i = 0; i < a; ++i) {
      D.col(i) = E.col(active[i]);
      Ba.col(i) = B.col(active[i]);
    }
    factor.solve(D, transpose, false);
    for (Eigen::Index i = 0; i < a; ++i) X2.col(i) = X.col(active[i]) + D.col(i);
    const Matrix E2 = scaled_residual(J, Ba, X2, transpose);
    std::vector<Eigen::Index> still;
    for (Eigen::Index i = 0; i < a; ++i) {
      const Eigen::Index j = active[i];
      const double xn = X2.col(i).norm();
      err[j] = xn > 0 ? D.col(i).norm() / xn : D.col(i).norm();
      if (steps == 0) continue;   // (the estimate only)
      const double r2 = E2.col(i).norm() / scale[j];
      if (r2 < residual[j]) {
        X.col(j) = X2.col(i);
        E.col(j) = E2.col(i);
        residual[j] = r2;
        if (r2 > 0 && (r2 > tiny || err[j] > eps)) still.push_back(j);
      }
    }
    active.swap(still);
  }
  if (error != nullptr) *error = err;
  return X;
}

double kkt_rcond(const KktFactor& factor) {
  const int n = factor.order();
  if (n == 0) return 1;
  if (factor.zero_pivot()) return 0;
  const auto solve1 = [&factor](Vector v, bool transpose) {
    Matrix B = v;
    factor.solve(B, transpose, true);
    return Vector(B.col(0));
  };
  Vector x = Vector::Constant(n, 1.0 / n);
  double est = 0;
  Eigen::Index j_last = -1;
  for (int it = 1; it <= 5; ++it) {
    const Vector y = solve1(x, false);
    if (!y.allFinite()) return 0;
    const double est_new = y.lpNorm<1>();
    if (it > 1 && est_new <= est) break;
    est = est_new;
    Vector sign(n);
    for (int i = 0; i < n; ++i) sign[i] = y[i] >= 0 ? 1 : -1;
    const Vector z = solve1(sign, true);
    Eigen::Index j = 0;
    const double zmax = z.cwiseAbs().maxCoeff(&j);
    if (it > 1 && (j == j_last || zmax <= z.dot(x))) break;
    x.setZero();
    x[j] = 1;
    j_last = j;
  }
  Vector alt(n);
  const double denom = n > 1 ? n - 1 : 1;
  for (int i = 0; i < n; ++i) alt[i] = (i % 2 == 0 ? 1 : -1) * (1 + i / denom);
  est = std::max(est, 2 * solve1(alt, false).lpNorm<1>() / (3.0 * n));
  const double norm1 = factor.norm1();
  if (!std::isfinite(est) || est == 0 || norm1 == 0) return 0;
  return 1 / (norm1 * est);
}

}  // namespace korvan

namespace korvan {

namespace {

// The columns `idx` of X.
Matrix columns_of(const Matrix& X, const std::vector<Eigen::Index>& idx) {
  Matrix out(X.rows(), static_cast<Eigen::Index>(idx.size()));
  for (std::size_t i = 0; i < idx.size(); ++i) out.col(static_cast<Eigen::Index>(i)) = X.col(idx[i]);
  return out;
}

// Sum of squares of column j: the squares rounded to double, added in extended
// precision from the first entry on (as R's colSums(X^2) does, so that this
// iteration gives what the R one it replaced gave).
double column_sumsq(const Matrix& X, Eigen::Index j) {
  long double s = 0;
  const double* x = X.col(j).data();
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    const double sq = x[i] * x[i];
    s += sq;
  }
  return static_cast<double>(s);
}

}  // namespace

Matrix regularised_cgls(const SparseMatrix& S, const KktFactor& F, double mu, const Matrix& T,
                        bool transpose, double tol, int max_iter, Vector& error) {
  const Eigen::Index N = S.rows();
  const Eigen::Index k = T.cols();
  const ScaledMatrix plain{S, nullptr, nullptr};
  // the operator and its transpose on stacked vectors (rows 0..N−1: S's part)
  const auto op = [&](const Matrix& V) {
    Matrix Z = V;
    F.solve(Z, transpose, true);
    Matrix out(2 * N, V.cols());
    out.topRows(N) = scaled_product(plain, Z, transpose);
    out.bottomRows(N) = mu * Z;
    return out;
  };
  const auto op_t = [&](const Matrix& Rs) {
    Matrix Z = scaled_product(plain, Rs.topRows(N), !transpose) + mu * Rs.bottomRows(N);
    F.solve(Z, !transpose, true);
    return Z;
  };
  Matrix W = Matrix::Zero(N, k);
  Matrix R = Matrix::Zero(2 * N, k);
  R.topRows(N) = T;
  Matrix P = op_t(R);
  Vector gamma(k), gamma0(k), best(k);
  std::vector<int> since(static_cast<std::size_t>(k), 0);
  error.resize(k);
  std::vector<Eigen::Index> active;
  for (Eigen::Index j = 0; j < k; ++j) {
    gamma[j] = column_sumsq(P, j);
    gamma0[j] = gamma[j];
    error[j] = gamma0[j] > 0 ? 1 : (std::isnan(gamma0[j]) ? gamma0[j] : 0);
    best[j] = error[j];
    if (gamma0[j] > 0) active.push_back(j);
  }
  for (int it = 0; it < max_iter && !active.empty(); ++it) {
    interruption_point(static_cast<double>(N) * static_cast<double>(active.size()));
    const Eigen::Index a = static_cast<Eigen::Index>(active.size());
    const Matrix Pa = columns_of(P, active);
    const Matrix Q = op(Pa);
    Matrix Ra(2 * N, a);
    for (Eigen::Index i = 0; i < a; ++i) {
      const Eigen::Index j = active[i];
      const double alpha = gamma[j] / column_sumsq(Q, i);
      W.col(j) += alpha * Pa.col(i);
      R.col(j) -= alpha * Q.col(i);
      Ra.col(i) = R.col(j);
    }
    const Matrix Sa = op_t(Ra);
    std::vector<Eigen::Index> still;
    for (Eigen::Index i = 0; i < a; ++i) {
      const Eigen::Index j = active[i];
      const double g_new = column_sumsq(Sa, i);
      const double e = std::sqrt(g_new / gamma0[j]);
      error[j] = e;
      const bool improved = e < best[j];
      best[j] = std::isnan(e) ? e : std::min(best[j], e);
      since[static_cast<std::size_t>(j)] = improved ? 0 : since[static_cast<std::size_t>(j)] + 1;
      P.col(j) = Sa.col(i) + (g_new / gamma[j]) * Pa.col(i);
      gamma[j] = g_new;
      if (std::isfinite(e) && e > tol && since[static_cast<std::size_t>(j)] < 5) still.push_back(j);
    }
    active.swap(still);
  }
  F.solve(W, transpose, true);
  return W;
}

}  // namespace korvan
