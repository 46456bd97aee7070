// Derivatives of the projection onto the zero cone, the nonnegative orthant,
// the second-order cone and the PSD cone, and the walk over a cone list.
#include "cones/dprojection.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "linop/constructors.h"

namespace korvan {

namespace {

struct SocData {
  double t;
  Vector z;
  Vector u;
  double norm_z;
};

struct PsdData {
  Vector lambda;
  Matrix Q;
  int k;
};

}  // namespace

double dprojection_pos_entry(double v) {
  double sign = v;  // NaN stays NaN
  if (v > 0) sign = 1.0;
  else if (v < 0) sign = -1.0;
  else if (v == 0) sign = 0.0;
  return (sign + 1) * 0.5;
}

LinearOperator _dprojection_zero(const Vector& x, bool dual) {
  const int n = static_cast<int>(x.size());
  return dual ? identity(n) : zero(n, n);
}

LinearOperator _dprojection_pos(const Vector& x) {
  // d_i = (sign(x_i) + 1)/2
  Array d(x.size());
  for (Eigen::Index i = 0; i < x.size(); ++i) d[i] = dprojection_pos_entry(x[i]);
  return diag(d);
}

/// Derivative of the projection onto {(t, z) : ‖z‖ <= t} at x = (t, z):
/// I inside, 0 in the polar cone, otherwise
/// (1/(2‖z‖))·[[‖z‖, zᵀ], [z, (t + ‖z‖)·I − t·u·uᵀ]] with u = z/‖z‖.
LinearOperator _dprojection_soc(const Vector& x) {
  const int n = static_cast<int>(x.size());
  // A block of length 0 has no t; its operator is the empty map.
  if (n == 0) return identity(0);
  const double t = x[0];
  const Vector z = x.tail(n - 1);
  double ss = 0;
  for (Eigen::Index i = 0; i < z.size(); ++i) ss += z[i] * z[i];
  const double nz = std::sqrt(ss);
  if (t >= nz) return identity(n);
  if (-t >= nz) return zero(n, n);

  Vector u(z.size());
  for (Eigen::Index i = 0; i < z.size(); ++i) u[i] = z[i] / nz;
  auto data = std::make_shared<const SocData>(SocData{t, z, u, nz});
  VecFn f = [data](const Vector& y) -> Vector {
    const SocData& d = *data;
    const Eigen::Index len = d.z.size();
    const double y0 = y[0];
    const auto w = y.segment(1, len);
    Vector r(len + 1);
    r[0] = y0 * d.norm_z + d.z.dot(w);
    const double g = d.u.dot(w);
    for (Eigen::Index i = 0; i < len; ++i)
      r[1 + i] = (w[i] * (d.t + d.norm_z) + d.z[i] * y0) - (d.u[i] * d.t) * g;
    r *= 1 / (d.norm_z + d.norm_z);
    return r;
  };
  return LinearOperator(n, n, f, f);
}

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

LinearOperator _dprojection(const Vector& x, ConeType cone, bool dual) {
  switch (static_cast<int>(cone)) {
    case ZERO:
      return _dprojection_zero(x, dual);
    case POS:
      return _dprojection_pos(x);
    case SOC:
      return _dprojection_soc(x);
    case PSD:
      return _dprojection_psd(x);
    case EXP:
      return _dprojection_exp(x, dual);
    case EXP_DUAL:
      return _dprojection_exp(x, !dual);
    default:
      throw std::invalid_argument("Cone not supported.");
  }
}

LinearOperator dprojection(const Vector& x, const ConeList& cones, bool dual) {
  std::vector<LinearOperator> ops;
  for_each_cone_block(cones, [&](ConeType type, int o, int len) {
    ops.push_back(_dprojection(x.segment(o, len), type, dual));
  });
  return block_diag(ops);
}

}  // namespace korvan
