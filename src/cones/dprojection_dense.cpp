// Derivative of the projection onto a product cone as a dense block-diagonal
// matrix: the kernels' dense block of each kind (kind.h) on the diagonal.
#include "cones/dprojection_dense.h"

#include <algorithm>
#include <stdexcept>

#include "cones/kind.h"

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
  const ConeKind* kind = find_cone_kind(cone);
  if (kind == nullptr || kind->kernel_dense == nullptr)
    throw std::invalid_argument("Cone not supported.");
  kind->kernel_dense(block, x, dual);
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
