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

// Blocks of at least this many entries (rows × right-hand sides) are split
// between threads (below it a thread costs more than it saves).
constexpr double kParallelBlock = 4e4;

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

// The sparse LU of `S` with `order` when its pattern covers S's (else a new
// order, made for the union of the two patterns where they are of one size):
// the factor, with J's scalings r and c, when it is made.
SparseFactorOutcome factor_with_order(const SparseMatrix& S, const Vector& r, const Vector& c,
                                      double norm1, double max_entries,
                                      const std::shared_ptr<const LuOrdering>& order,
                                      double pivot_tol, LuOrderingMethod method,
                                      std::shared_ptr<const LuOrdering>& used,
                                      std::shared_ptr<const KktFactor>& factor) {
  SparseFactorOutcome out;
  const bool same_kind = order && order->method == method && order->n == S.cols();
  out.reused = same_kind && order->covers(S);
  used = out.reused ? order
         : same_kind ? lu_ordering(pattern_union(*order, S), method)
                     : lu_ordering(S, method);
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
                         bool transpose, int steps, Vector& residual, RefineReport* report) {
  const bool extended = report != nullptr && report->extended;
  const Eigen::Index k = B.cols();
  // a large block on two threads: each solves (and refines) its columns as
  // separate solves would, so the results do not depend on the split
  if (report != nullptr && report->threads > 1 && k >= 2 &&
      static_cast<double>(B.rows()) * static_cast<double>(k) >= kParallelBlock) {
    const Eigen::Index half = k / 2;
    const Eigen::Index cols[2] = {half, k - half};
    Matrix X[2];
    Vector res[2];
    RefineReport rep[2];
    for (RefineReport& r : rep) r.extended = report->extended;
    run_in_parallel(2, [&](int p) {
      const Matrix part = B.middleCols(p == 0 ? 0 : half, cols[p]);
      X[p] = kkt_refined_solve(factor, J, part, transpose, steps, res[p], &rep[p]);
    });
    Matrix out(B.rows(), k);
    out << X[0], X[1];
    residual.resize(k);
    residual << res[0], res[1];
    report->backward.resize(k);
    report->backward << rep[0].backward, rep[1].backward;
    report->error.resize(k);
    report->error << rep[0].error, rep[1].error;
    report->steps += rep[0].steps + rep[1].steps;
    return out;
  }
  Matrix X = B;
  factor.solve(X, transpose, false);
  Vector scale(k);
  for (Eigen::Index j = 0; j < k; ++j) scale[j] = B.col(j).norm() + 1e-300;
  // With `extended`, residuals in extended precision (scaled_residual()):
  // refinement then converges to J's own solution to about working precision
  // whenever cond(J)·eps is well below 1, however large the solution, and each
  // correction measures the error of the iterate it corrects.
  const auto residual_of = [&](const Matrix& Bc, const Matrix& Xc) {
    return extended ? scaled_residual(J, Bc, Xc, transpose)
                    : Matrix(Bc - scaled_product(J, Xc, transpose));
  };
  Matrix E = residual_of(B, X);
  residual.resize(k);
  for (Eigen::Index j = 0; j < k; ++j) residual[j] = E.col(j).norm() / scale[j];
  Vector err = Vector::Zero(k);
  const double eps = std::numeric_limits<double>::epsilon();
  const double tiny = 64 * eps;
  // Each column is refined as if it were solved alone: while its residual is
  // above a few ulps (in extended precision: or its last correction above
  // eps of the solution; at least one step there, whose correction is the
  // column's error estimate) and its last step lowered it. The steps of a
  // block go to the columns still refining only, so that a block costs no
  // more steps per column than separate solves would. (A NaN residual, from a
  // right-hand side that overflows, is not refined.)
  std::vector<Eigen::Index> active;
  for (Eigen::Index j = 0; j < k; ++j)
    if (extended ? (residual[j] > 0 && std::isfinite(residual[j])) : residual[j] > tiny)
      active.push_back(j);
  const int rounds = extended ? std::max(steps, 1) : steps;
  for (int step = 0; step < rounds && !active.empty(); ++step) {
    interruption_point(static_cast<double>(X.size()));
    const Eigen::Index a = static_cast<Eigen::Index>(active.size());
    Matrix D(X.rows(), a), X2(X.rows(), a), Ba(B.rows(), a);
    for (Eigen::Index i = 0; i < a; ++i) {
      D.col(i) = E.col(active[i]);
      Ba.col(i) = B.col(active[i]);
    }
    factor.solve(D, transpose, false);
    if (report != nullptr) report->steps += static_cast<long>(a);
    for (Eigen::Index i = 0; i < a; ++i) X2.col(i) = X.col(active[i]) + D.col(i);
    const Matrix E2 = residual_of(Ba, X2);
    std::vector<Eigen::Index> still;
    for (Eigen::Index i = 0; i < a; ++i) {
      const Eigen::Index j = active[i];
      if (extended) {
        const double xn = X2.col(i).norm();
        err[j] = xn > 0 ? D.col(i).norm() / xn : D.col(i).norm();
        if (steps == 0) continue;   // (the estimate only)
      }
      const double r2 = E2.col(i).norm() / scale[j];
      if (r2 < residual[j]) {
        X.col(j) = X2.col(i);
        E.col(j) = E2.col(i);
        residual[j] = r2;
        if (extended ? (r2 > 0 && (r2 > tiny || err[j] > eps)) : r2 > tiny) still.push_back(j);
      }
    }
    active.swap(still);
  }
  if (report != nullptr) {
    // each column's backward error in the equilibrated system S·x' = b' (J·x =
    // b with x' = x / c, b' = r ∘ b; Jᵀ·x = b with x' = x / r, b' = c ∘ b):
    // ‖b' − S·x'‖ / (‖S‖_F·‖x'‖ + ‖b'‖), from the last residual
    const int n = static_cast<int>(X.rows());
    const auto scaling = [n](const double* v) {
      return v ? Vector(Eigen::Map<const Vector>(v, n)) : Vector::Ones(n);
    };
    const Vector row = scaling(transpose ? J.c : J.r);
    const Vector col = scaling(transpose ? J.r : J.c);
    double normS = 0;
    for (Eigen::Index q = 0; q < J.S.nonZeros(); ++q) normS += J.S.valuePtr()[q] * J.S.valuePtr()[q];
    normS = std::sqrt(normS);
    report->backward.resize(k);
    for (Eigen::Index j = 0; j < k; ++j) {
      const double e = (row.array() * E.col(j).array()).matrix().norm();
      const double sc = normS * (X.col(j).array() / col.array()).matrix().norm() +
                        (row.array() * B.col(j).array()).matrix().norm();
      report->backward[j] = sc > 0 ? e / sc : e;
    }
    report->error = err;
  }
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

SparseMatrix augmented_matrix(const SparseMatrix& S, double mu) {
  const int N = static_cast<int>(S.rows());
  // column j < N: mu at (j, j); column N + j: S's column j above, −mu at
  // (N + j, N + j)
  SparseMatrix K(2 * N, 2 * N);
  K.reserve(static_cast<Eigen::Index>(S.nonZeros()) + 2 * N);
  for (int j = 0; j < N; ++j) {
    K.startVec(j);
    K.insertBack(j, j) = mu;
  }
  for (int j = 0; j < N; ++j) {
    K.startVec(N + j);
    for (SparseMatrix::InnerIterator it(S, j); it; ++it) K.insertBack(it.row(), N + j) = it.value();
    K.insertBack(N + j, N + j) = -mu;
  }
  K.finalize();
  return K;
}

LdlStatus kkt_augmented_factor(KktSystem& sys, double mu, double max_entries, bool& made) {
  made = false;
  if (sys.augmented && sys.augmented_mu == mu &&
      !(sys.augmented->status == LdlStatus::too_large &&
        static_cast<double>(sys.augmented->symbolic->entries()) <= max_entries))
    return sys.augmented->status;
  std::shared_ptr<const LdlSymbolic> sym =
      sys.augmented ? sys.augmented->symbolic : std::shared_ptr<const LdlSymbolic>();
  sys.augmented_K = augmented_matrix(sys.S, mu);
  if (!sym) sym = ldl_analyse(sys.augmented_K);
  auto F = std::make_shared<LdlFactor>(ldl_factor(sym, sys.augmented_K, max_entries));
  made = F->status != LdlStatus::too_large;
  sys.augmented = std::move(F);
  sys.augmented_mu = mu;
  return sys.augmented->status;
}

Matrix kkt_tikhonov_solve(const KktSystem& sys, const Matrix& B, bool transpose, int steps,
                          Vector& residual, Vector& residual_K) {
  const Eigen::Index N = sys.S.rows();
  const Eigen::Index k = B.cols();
  Matrix rhs = Matrix::Zero(2 * N, k);
  if (!transpose)
    rhs.topRows(N) = sys.r.asDiagonal() * B;
  else
    rhs.bottomRows(N) = -(sys.c.asDiagonal() * B);
  // An empty row of S (an empty column, transposed) is scaled by 1/tiny
  // (equilibrate()): its entry of b' would overflow, and it reaches nothing
  // but its own entry of t (w) in K, which the solution does not read (Sᵀb'
  // and S(c∘b) do not depend on it). It is left at 0.
  std::vector<char> used(static_cast<std::size_t>(N), 0);
  for (int j = 0; j < N; ++j)
    for (SparseMatrix::InnerIterator it(sys.S, j); it; ++it)
      if (it.value() != 0) used[static_cast<std::size_t>(transpose ? j : it.row())] = 1;
  for (Eigen::Index i = 0; i < N; ++i)
    if (!used[static_cast<std::size_t>(i)]) rhs.row(transpose ? N + i : i).setZero();
  const Matrix Y = ldl_refined_solve(*sys.augmented, sys.augmented_K, rhs, steps, residual_K);
  Matrix X = !transpose ? Matrix(sys.c.asDiagonal() * Y.bottomRows(N))
                        : Matrix(-(sys.r.asDiagonal() * Y.topRows(N)));
  const Matrix E = B - sys.product(X, transpose);
  residual.resize(k);
  for (Eigen::Index j = 0; j < k; ++j) residual[j] = E.col(j).norm() / (B.col(j).norm() + 1e-300);
  return X;
}

}  // namespace korvan
