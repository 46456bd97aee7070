// The second-order cone {(t, z) : ‖z‖ <= t}, t first, self-dual. Outside K
// and −K the projection is ((t + ‖z‖)/2)·(1, z/‖z‖) and its derivative
//   D = (1/(2‖z‖))·[[‖z‖, zᵀ], [z, (t + ‖z‖)·I − t·u·uᵀ]],   u = z/‖z‖,
// I inside K and 0 inside −K; the kinks are the two boundaries t = ±‖z‖.
// R twin: R/cone_soc.R.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "cones/dprojection.h"
#include "cones/kind.h"
#include "linop/constructors.h"

namespace korvan {

namespace {

struct SocData {
  double t;
  Vector z;
  Vector u;
  double norm_z;
};

}  // namespace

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

namespace {

long long soc_block_length(long long s) { return s; }

// ‖v‖ without overflow or underflow (NaN when an entry is NaN).
double safe_norm(const double* v, int len) {
  double a = 0;
  for (int i = 0; i < len; ++i) {
    if (std::isnan(v[i])) return NAN;
    a = std::max(a, std::fabs(v[i]));
  }
  if (a == 0 || std::isinf(a)) return a;
  double ss = 0;
  for (int i = 0; i < len; ++i) ss += (v[i] / a) * (v[i] / a);
  return a * std::sqrt(ss);
}

bool any_nan(const double* x, int len) {
  for (int i = 0; i < len; ++i)
    if (std::isnan(x[i])) return true;
  return false;
}

void soc_project(const double* x, int len, double, bool, double* out) {
  if (len == 0) return;
  if (any_nan(x, len)) {
    for (int i = 0; i < len; ++i) out[i] = NAN;
    return;
  }
  // in units of the largest entry (a power of 2, so the scaling is exact):
  // ‖z‖ and t + ‖z‖ themselves may exceed the largest double
  double m = 0;
  for (int i = 0; i < len; ++i) m = std::max(m, std::fabs(x[i]));
  if (m == 0) {
    std::copy(x, x + len, out);
    return;
  }
  if (std::isinf(m)) {
    // beyond the doubles (finite points only are projected)
    std::fill(out, out + len, NAN);
    return;
  }
  const double scale = std::ldexp(1.0, std::min(std::ilogb(m), 1023));
  const double ts = x[0] / scale;
  double ss = 0;
  for (int i = 1; i < len; ++i) ss += (x[i] / scale) * (x[i] / scale);
  const double nzs = std::sqrt(ss);
  if (nzs <= ts) {
    std::copy(x, x + len, out);
    return;
  }
  if (nzs <= -ts) {
    std::fill(out, out + len, 0.0);
    return;
  }
  const double a = ts / 2 + nzs / 2;
  out[0] = scale * a;
  for (int i = 1; i < len; ++i) out[i] = scale * (a * ((x[i] / scale) / nzs));
}

DBlock soc_jacobian(const double* x, int len, double, bool, const JacobianOptions& options) {
  if (len == 0) return identity_dblock(0);
  const double t = x[0];
  double ss = 0;
  for (int i = 1; i < len; ++i) ss += x[i] * x[i];
  const double nz = std::sqrt(ss);
  if (t >= nz) return identity_dblock(len);
  if (-t >= nz) return zero_dblock(len);
  DBlock d;
  if (len >= options.soc_lowrank_min) {
    // D = diag(1/2, βI) + ½(e0·ũᵀ + ũ·e0ᵀ) − γ·ũũᵀ with ũ = (0, u),
    // β = (t + ‖z‖)/(2‖z‖), γ = t/(2‖z‖): a diagonal plus rank two.
    const double beta = (t + nz) / (2 * nz);
    d.delta.resize(1, len);
    d.delta(0, 0) = 0.5;
    for (int i = 1; i < len; ++i) d.delta(0, i) = beta;
    d.W = Matrix::Zero(len, 2);
    d.W(0, 0) = 1;
    for (int i = 1; i < len; ++i) d.W(i, 1) = x[i] / nz;
    d.C.resize(2, 2);
    d.C << 0, 0.5, 0.5, -t / (2 * nz);
    return d;
  }
  Vector xv = Eigen::Map<const Vector>(x, len);
  return dense_dblock_from_operator(_dprojection_soc(xv), len);
}

// the kinks are t = ‖z‖ (the boundary of K) and t = −‖z‖ (that of −K)
void soc_margins(const double* x, int len, double, bool, std::vector<ConeMargin>& out) {
  if (len == 0) return;
  const double nz = safe_norm(x + 1, len - 1);
  out.push_back({0, len, std::fabs(std::fabs(x[0]) - nz), safe_norm(x, len)});
}

// The kinks are t = ‖z‖ and t = −‖z‖, where q = t² − ‖z‖² changes sign (or
// touches 0): along (t, z) + τ·(dt, dz) the quadratic q(τ) = a·τ² + b·τ + c.
// c and a are formed as products of a difference and a sum (no cancellation
// of the squares near the boundary), the roots without cancellation either.
KinkStep soc_kink_step(const double* x, const double* dx, int len, double, bool) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  KinkStep st{-kInf, kInf, true};
  if (len == 0) return st;
  const double t0 = x[0], dt = dx[0];
  double zz = 0, dzdz = 0, zdz = 0;
  for (int i = 1; i < len; ++i) {
    zz += x[i] * x[i];
    dzdz += dx[i] * dx[i];
    zdz += x[i] * dx[i];
  }
  const double nz = std::sqrt(zz), ndz = std::sqrt(dzdz);
  const double c = (t0 - nz) * (t0 + nz);
  if (c == 0) {
    // on a kink already: its step is 0 on both sides
    st.lower = st.upper = 0;
    return st;
  }
  const double a = (dt - ndz) * (dt + ndz);
  const double b = 2 * (t0 * dt - zdz);
  double roots[2];
  int count = 0;
  if (std::fabs(a) > 1e-14 * (std::fabs(b) + std::fabs(c))) {
    double disc = b * b - 4 * a * c;
    // a line that touches the boundary (a cone of dimension 1 always does) has
    // a double root, whose discriminant rounding leaves slightly off 0, of
    // either sign; its square root would amplify that to √eps
    if (std::fabs(disc) <= 8 * std::numeric_limits<double>::epsilon() *
                               (b * b + 4 * std::fabs(a * c)))
      disc = 0;
    if (disc >= 0) {
      const double q = -0.5 * (b + std::copysign(std::sqrt(disc), b));
      // (q = 0 only for b = 0 and disc = 0, hence c = 0, handled above)
      roots[count++] = q / a;
      roots[count++] = c / q;
    }
  } else if (b != 0) {
    roots[count++] = -c / b;
  }
  for (int i = 0; i < count; ++i) {
    if (roots[i] <= 0) st.lower = std::max(st.lower, roots[i]);
    if (roots[i] >= 0) st.upper = std::min(st.upper, roots[i]);
  }
  return st;
}

LinearOperator soc_kernel_operator(const Vector& x, bool) { return _dprojection_soc(x); }

void soc_kernel_dense(DenseBlock block, const Vector& x, bool) {
  _op_into_dense(block, _dprojection_soc(x));
}

}  // namespace

const ConeKind kSocKind = {
    SOC,                         // type
    {"q", nullptr},              // codes
    true,                        // in_kernels
    "second-order cone",         // label
    "size",                      // size_word
    1,                           // min_size
    0,                           // max_size
    soc_block_length,            // block_length
    soc_project,                 // project
    soc_jacobian,                // jacobian
    soc_margins,                 // margins
    soc_kink_step,               // kink_step
    soc_kernel_operator,         // kernel_operator
    soc_kernel_dense,            // kernel_dense
};

}  // namespace korvan
