// The cone of positive semidefinite matrices, self-dual, on the packed lower
// triangle (off-diagonal entries times √2, so that the dot product of packed
// vectors is the trace inner product). At X = Q·diag(λ)·Qᵀ the projection is
// Q·diag(max(λ, 0))·Qᵀ and its derivative Y ↦ Q·(W ∘ (Qᵀ·Y·Q))·Qᵀ, with W = 1
// between nonnegative eigenvalues, 0 between negative ones and
// λ⁺/(λ⁺ − λ⁻) across; the kinks are the matrices with a zero eigenvalue.
// R twin: R/cone_psd.R.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "cones/dprojection.h"
#include "cones/kind.h"
#include "linop/constructors.h"

namespace korvan {

namespace {

struct PsdData {
  Vector lambda;
  Matrix Q;
  int k;
};

}  // namespace

/// Derivative of the projection onto the PSD cone at a packed symmetric X =
/// Q·diag(λ)·Qᵀ: Y -> Q·(W ∘ (Qᵀ·Y·Q))·Qᵀ with W = 0 on the negative-negative
/// block, 1 on the nonnegative one and λ⁺_j/(λ⁺_j − λ⁻_i) across.
LinearOperator _dprojection_psd(const Vector& x) {
  const int n = static_cast<int>(x.size());
  const Matrix X = matrix_from_lower_triangular(x);
  const Eigen::Index m = X.rows();
  // An empty block has no eigenvalues; its operator is the empty map.
  if (m == 0) return identity(n);
  Eigen::SelfAdjointEigenSolver<Matrix> es(X);
  const Vector& lambda = es.eigenvalues();
  if (lambda[0] >= 0) return identity(n);

  Eigen::Index i = 0;
  while (i < m && lambda[i] < 0) ++i;
  const int k = static_cast<int>(i) - 1;

  auto data = std::make_shared<const PsdData>(PsdData{lambda, es.eigenvectors(), k});
  VecFn f = [data](const Vector& y) -> Vector {
    const PsdData& d = *data;
    const Matrix Y = matrix_from_lower_triangular(y);
    Matrix B = (d.Q.transpose() * Y) * d.Q;
    const Eigen::Index mm = B.rows();
    for (Eigen::Index j = 0; j < mm; ++j) {
      for (Eigen::Index r = 0; r < mm; ++r) {
        const bool neg_r = r <= d.k;
        const bool neg_j = j <= d.k;
        if (neg_r && neg_j) {
          B(r, j) = 0;
        } else if (neg_r) {
          const double lp = std::max(d.lambda[j], 0.0);
          const double lm = std::min(d.lambda[r], 0.0);
          const double w = lp / (lp - lm);
          B(r, j) = w * B(r, j);
        } else if (neg_j) {
          const double lp = std::max(d.lambda[r], 0.0);
          const double lm = std::min(d.lambda[j], 0.0);
          const double w = lp / (lp - lm);
          B(r, j) = w * B(r, j);
        }
      }
    }
    const Matrix R = (d.Q * B) * d.Q.transpose();
    return lower_triangular_from_matrix(R);
  };
  return LinearOperator(n, n, f, f);
}

namespace {

long long psd_block_length(long long s) { return s * (s + 1) / 2; }

void psd_project(const double* x, int len, double, bool, double* out) {
  const Vector v = Eigen::Map<const Vector>(x, len);
  double scale = 0;
  bool nan = false;
  for (int i = 0; i < len; ++i) {
    nan = nan || std::isnan(x[i]);
    scale = std::max(scale, std::fabs(x[i]));
  }
  if (nan || std::isinf(scale)) {
    for (int i = 0; i < len; ++i) out[i] = NAN;
    return;
  }
  if (scale == 0) {
    std::fill(out, out + len, 0.0);
    return;
  }
  // positively homogeneous: project the point scaled to largest entry 1
  Eigen::SelfAdjointEigenSolver<Matrix> es(matrix_from_lower_triangular(v / scale));
  const Vector lp = es.eigenvalues().cwiseMax(0.0);
  const Matrix& Q = es.eigenvectors();
  const Vector p = lower_triangular_from_matrix(Q * lp.asDiagonal() * Q.transpose());
  for (int i = 0; i < len; ++i) out[i] = scale * p[i];
}

DBlock psd_jacobian(const double* x, int len, double, bool, const JacobianOptions&) {
  const Vector v = Eigen::Map<const Vector>(x, len);
  return dense_dblock_from_operator(_dprojection_psd(v), len);
}

// the kinks are the matrices with a zero eigenvalue
void psd_margins(const double* x, int len, double, bool, std::vector<ConeMargin>& out) {
  const Vector v = Eigen::Map<const Vector>(x, len);
  const Matrix X = matrix_from_lower_triangular(v);
  if (X.rows() == 0) return;
  Eigen::SelfAdjointEigenSolver<Matrix> es(X, Eigen::EigenvaluesOnly);
  const Vector a = es.eigenvalues().cwiseAbs();
  out.push_back({0, len, a.minCoeff(), a.maxCoeff()});
}

// The kinks are the matrices with a zero eigenvalue: X + τ·dX is singular
// where τ = −1/μ, μ a real nonzero eigenvalue of X⁻¹·dX (an eigenvalue whose
// imaginary part is at rounding level is taken as real). A singular X (a
// reciprocal condition number below eps, as base R's solve() judges) is on a
// kink already: 0 on both sides.
KinkStep psd_kink_step(const double* x, const double* dx, int len, double, bool) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  KinkStep st{-kInf, kInf, true};
  const Matrix X = matrix_from_lower_triangular(Eigen::Map<const Vector>(x, len));
  if (X.rows() == 0) return st;
  const Matrix dX = matrix_from_lower_triangular(Eigen::Map<const Vector>(dx, len));
  const Eigen::PartialPivLU<Matrix> lu(X);
  const double rcond = lu.rcond();
  if (!(rcond >= std::numeric_limits<double>::epsilon())) {
    st.lower = st.upper = 0;
    return st;
  }
  const Eigen::EigenSolver<Matrix> es(lu.solve(dX), false);
  if (es.info() != Eigen::Success) return {NAN, NAN, true};
  const Eigen::VectorXcd& mu = es.eigenvalues();
  const double big = std::max(1.0, mu.cwiseAbs().maxCoeff());
  for (Eigen::Index i = 0; i < mu.size(); ++i) {
    if (!(std::fabs(mu[i].imag()) <= 1e-12 * big) || mu[i].real() == 0) continue;
    const double tau = -1 / mu[i].real();
    if (tau < 0) st.lower = std::max(st.lower, tau);
    if (tau > 0) st.upper = std::min(st.upper, tau);
  }
  return st;
}

LinearOperator psd_kernel_operator(const Vector& x, bool) { return _dprojection_psd(x); }

void psd_kernel_dense(DenseBlock block, const Vector& x, bool) {
  _op_into_dense(block, _dprojection_psd(x));
}

}  // namespace

const ConeKind kPsdKind = {
    PSD,                         // type
    {"s", nullptr},              // codes
    true,                        // in_kernels
    "semidefinite cone",         // label
    "order",                     // size_word
    1,                           // min_size
    46340,                       // max_size
    psd_block_length,            // block_length
    psd_project,                 // project
    psd_jacobian,                // jacobian
    psd_margins,                 // margins
    psd_kink_step,               // kink_step
    psd_kernel_operator,         // kernel_operator
    psd_kernel_dense,            // kernel_dense
};

}  // namespace korvan
