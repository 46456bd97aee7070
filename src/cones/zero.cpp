// The zero cone {0} (equality rows). Its dual is the whole space, so the
// projection onto K* is the identity and the derivative the derivative
// system needs (that of Π_K*) is I; the projection onto K itself is 0. It
// has no kinks. R twin: R/cone_zero.R.
#include "cones/dprojection.h"
#include "cones/dprojection_dense.h"
#include "cones/kind.h"
#include "linop/constructors.h"

namespace korvan {

LinearOperator _dprojection_zero(const Vector& x, bool dual) {
  const int n = static_cast<int>(x.size());
  return dual ? identity(n) : zero(n, n);
}

void _dprojection_zero_dense(DenseBlock block, bool dual) {
  if (!dual) return;
  const Eigen::Index n = std::min(block.rows(), block.cols());
  for (Eigen::Index i = 0; i < n; ++i) block(i, i) = 1.0;
}

namespace {

long long zero_block_length(long long s) { return s; }

void zero_project(const double* x, int len, double, bool dual, double* out) {
  for (int i = 0; i < len; ++i) out[i] = dual ? x[i] : 0.0;
}

DBlock zero_jacobian(const double*, int len, double, bool dual, const JacobianOptions&) {
  return dual ? identity_dblock(len) : zero_dblock(len);
}

void zero_margins(const double*, int, double, bool, std::vector<ConeMargin>&) {}

LinearOperator zero_kernel_operator(const Vector& x, bool dual) {
  return _dprojection_zero(x, dual);
}

void zero_kernel_dense(DenseBlock block, const Vector&, bool dual) {
  _dprojection_zero_dense(block, dual);
}

}  // namespace

const ConeKind kZeroKind = {
    ZERO,                        // type
    {"z", "f"},                  // codes
    true,                        // in_kernels
    "zero cone",                 // label
    "size",                      // size_word
    0,                           // min_size
    0,                           // max_size
    zero_block_length,           // block_length
    zero_project,                // project
    zero_jacobian,               // jacobian
    zero_margins,                // margins
    nullptr,                     // kink_step (no kinks)
    zero_kernel_operator,        // kernel_operator
    zero_kernel_dense,           // kernel_dense
};

}  // namespace korvan
