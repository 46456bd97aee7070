// The table of cone kinds and what every kind shares: derivative pieces of the
// identity and the zero map, dense pieces from an operator, the product D·y of
// a block's pieces, and the estimated steps to a kink from a kind's margins.
#include "cones/kind.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace korvan {

namespace {

// Indexed by the value of ConeType.
const ConeKind* const kKinds[] = {&kZeroKind, &kOrthantKind, &kSocKind,    &kPsdKind,
                                  &kExpKind,  &kExpDualKind, &kPowerKind,
                                  &kPowerDualKind};
constexpr int kKindCount = static_cast<int>(sizeof(kKinds) / sizeof(kKinds[0]));

}  // namespace

const ConeKind* find_cone_kind(ConeType type) {
  const int t = static_cast<int>(type);
  return (t >= 0 && t < kKindCount) ? kKinds[t] : nullptr;
}

const ConeKind* find_cone_kind(const char* code) {
  for (const ConeKind* kind : kKinds)
    for (const char* c : kind->codes)
      if (c != nullptr && std::strcmp(c, code) == 0) return kind;
  return nullptr;
}

KinkStep kink_step_estimate(void (*margins)(const double*, int, double, bool,
                                            std::vector<ConeMargin>&),
                            const double* x, const double* dx, int len, double param, bool dual) {
  std::vector<ConeMargin> cones;
  margins(x, len, param, dual, cones);
  return kink_step_from(cones, dx);
}

KinkStep kink_step_from(const std::vector<ConeMargin>& cones, const double* dx) {
  double step = std::numeric_limits<double>::infinity();
  for (const ConeMargin& c : cones) {
    double ss = 0;
    for (int i = c.start; i < c.start + c.len; ++i) ss += dx[i] * dx[i];
    // (a cone that does not move, or whose margin is not known, gives no step)
    const double t = c.value / std::sqrt(ss);
    if (std::isfinite(t)) step = std::min(step, t);
  }
  return {-step, step, false};
}

DBlock identity_dblock(int len) {
  DBlock d;
  d.delta = Matrix::Ones(1, len);
  return d;
}

DBlock zero_dblock(int len) {
  DBlock d;
  d.delta = Matrix::Zero(1, len);
  return d;
}

DBlock dense_dblock_from_operator(const LinearOperator& op, int len) {
  DBlock d;
  d.sub = len;
  d.delta = Matrix::Zero(len, len);
  _op_into_dense(d.delta, op);
  return d;
}

void dblock_apply(const DBlock& d, const double* y, double* out) {
  const Eigen::Index len = d.delta.cols();
  const int sub = d.sub;
  // Δ·y, sub-block by sub-block: column j of the block is delta.col(j)
  for (Eigen::Index b = 0; b < len; b += sub) {
    for (int i = 0; i < sub; ++i) {
      double acc = 0;
      for (int j = 0; j < sub; ++j) acc += d.delta(i, b + j) * y[b + j];
      out[b + i] = acc;
    }
  }
  if (d.W.cols() == 0) return;
  // + W·(C·(Wᵀ·y))
  const Eigen::Map<const Vector> yv(y, len);
  const Vector c = d.C * (d.W.transpose() * yv);
  Eigen::Map<Vector>(out, len) += d.W * c;
}

LinearOperator dblock_operator(DBlock d) {
  const int len = static_cast<int>(d.delta.cols());
  auto data = std::make_shared<const DBlock>(std::move(d));
  VecFn f = [data](const Vector& y) -> Vector {
    Vector r(data->delta.cols());
    dblock_apply(*data, y.data(), r.data());
    return r;
  };
  return LinearOperator(len, len, f, f);
}

}  // namespace korvan
