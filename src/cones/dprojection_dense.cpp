// Derivative of the projection onto a product cone as a dense block-diagonal
// matrix.
#include "cones/dprojection_dense.h"

#include <algorithm>
#include <stdexcept>

#include "cones/dprojection.h"

namespace korvan {

Matrix dprojection_dense(const Vector& x, const ConeList& cones, bool dual) {
  const int L = _get_D_size(cones);
  Matrix D = Matrix::Zero(L, L);
  dprojection_dense_into(D, x, cones, dual);
  return D;
}

void dprojection_dense_into(DenseBlock D, const Vector& x, const ConeList& cones, bool dual) {
  for_each_cone_block(cones, [&](ConeType type, int o, int len) {
    _dprojection_dense(D.block(o, o, len, len), x.segment(o, len), type, dual);
  });
}

void _dprojection_dense(DenseBlock block, const Vector& x, ConeType cone, bool dual) {
  switch (static_cast<int>(cone)) {
    case ZERO:
      _dprojection_zero_dense(block, dual);
      return;
    case POS:
      _dprojection_pos_dense(block, x);
      return;
    case SOC:
      _op_into_dense(block, _dprojection_soc(x));
      return;
    case PSD:
      _op_into_dense(block, _dprojection_psd(x));
      return;
    case EXP:
      _op_into_dense(block, _dprojection_exp(x, dual));
      return;
    case EXP_DUAL:
      _op_into_dense(block, _dprojection_exp(x, !dual));
      return;
    default:
      throw std::invalid_argument("Cone not supported.");
  }
}

void _dprojection_zero_dense(DenseBlock block, bool dual) {
  if (!dual) return;
  const Eigen::Index n = std::min(block.rows(), block.cols());
  for (Eigen::Index i = 0; i < n; ++i) block(i, i) = 1.0;
}

void _dprojection_pos_dense(DenseBlock block, const Vector& x) {
  // (i, i) = (sign(x_i) + 1)/2, within the block
  const Eigen::Index n = std::min({x.size(), block.rows(), block.cols()});
  for (Eigen::Index i = 0; i < n; ++i) block(i, i) = dprojection_pos_entry(x[i]);
}

void _op_into_dense(DenseBlock block, const LinearOperator& op) {
  const int n = static_cast<int>(block.rows());
  if (n <= 0) return;
  Vector e = Vector::Zero(n);
  for (int i = 0; i < n; ++i) {
    e[i] = 1.0;
    const Vector r = op.matvec(e);
    // row i = op·e_i
    const Eigen::Index cols = std::min(block.cols(), r.size());
    for (Eigen::Index j = 0; j < cols; ++j) block(i, j) = r[j];
    e[i] = 0;
  }
}

}  // namespace korvan
