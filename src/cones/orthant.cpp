// The nonnegative orthant, self-dual: Π(x) = max(x, 0) entry by entry, whose
// derivative is the diagonal (sign(x) + 1)/2 (1/2 at an entry that is exactly
// 0, where the projection has its kink). R twin: R/cone_orthant.R.
#include <algorithm>
#include <cmath>
#include <limits>

#include "cones/dprojection.h"
#include "cones/dprojection_dense.h"
#include "cones/kind.h"
#include "linop/constructors.h"

namespace korvan {

double dprojection_pos_entry(double v) {
  double sign = v;  // NaN stays NaN
  if (v > 0)
    sign = 1.0;
  else if (v < 0)
    sign = -1.0;
  else if (v == 0)
    sign = 0.0;
  return (sign + 1) * 0.5;
}

LinearOperator _dprojection_pos(const Vector& x) {
  // d_i = (sign(x_i) + 1)/2
  Array d(x.size());
  for (Eigen::Index i = 0; i < x.size(); ++i) d[i] = dprojection_pos_entry(x[i]);
  return diag(d);
}

void _dprojection_pos_dense(DenseBlock block, const Vector& x) {
  // (i, i) = (sign(x_i) + 1)/2, within the block
  const Eigen::Index n = std::min({x.size(), block.rows(), block.cols()});
  for (Eigen::Index i = 0; i < n; ++i) block(i, i) = dprojection_pos_entry(x[i]);
}

namespace {

long long orthant_block_length(long long s) { return s; }

void orthant_project(const double* x, int len, double, bool, double* out) {
  // (NaN stays NaN)
  for (int i = 0; i < len; ++i) out[i] = x[i] < 0 ? 0.0 : x[i];
}

DBlock orthant_jacobian(const double* x, int len, double, bool, const JacobianOptions&) {
  DBlock d;
  d.delta.resize(1, len);
  for (int i = 0; i < len; ++i) d.delta(0, i) = dprojection_pos_entry(x[i]);
  return d;
}

// each entry's kink is x_i = 0, crossed at t = −x_i/dx_i (at once on both
// sides for an entry that is 0 already and moves). An entry of dx at rounding
// level of the block's largest is a zero that a solve did not hit exactly, not
// a move: its step, about 1/eps times the entry of x, would be noise.
KinkStep orthant_kink_step(const double* x, const double* dx, int len, double, bool) {
  double big = 0;
  for (int i = 0; i < len; ++i) big = std::max(big, std::fabs(dx[i]));
  const double floor = 16 * std::numeric_limits<double>::epsilon() * big;
  KinkStep st{-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
              true};
  for (int i = 0; i < len; ++i) {
    if (!(std::fabs(dx[i]) > floor)) continue;
    if (x[i] == 0) {
      st.lower = std::max(st.lower, 0.0);
      st.upper = std::min(st.upper, 0.0);
      continue;
    }
    const double t = -x[i] / dx[i];
    if (!std::isfinite(t)) continue;
    if (t < 0) st.lower = std::max(st.lower, t);
    if (t > 0) st.upper = std::min(st.upper, t);
  }
  return st;
}

// every entry is a cone of its own, with its kink at 0
void orthant_margins(const double* x, int len, double, bool, std::vector<ConeMargin>& out) {
  double scale = 0;
  for (int i = 0; i < len; ++i) scale = std::max(scale, std::fabs(x[i]));
  for (int i = 0; i < len; ++i) out.push_back({i, 1, std::fabs(x[i]), scale});
}

LinearOperator orthant_kernel_operator(const Vector& x, bool) { return _dprojection_pos(x); }

void orthant_kernel_dense(DenseBlock block, const Vector& x, bool) {
  _dprojection_pos_dense(block, x);
}

}  // namespace

const ConeKind kOrthantKind = {
    POS,                         // type
    {"l", nullptr},              // codes
    true,                        // in_kernels
    "nonnegative orthant",       // label
    "size",                      // size_word
    0,                           // min_size
    0,                           // max_size
    orthant_block_length,        // block_length
    orthant_project,             // project
    orthant_jacobian,            // jacobian
    orthant_margins,             // margins
    orthant_kink_step,           // kink_step
    orthant_kernel_operator,     // kernel_operator
    orthant_kernel_dense,        // kernel_dense
};

}  // namespace korvan
