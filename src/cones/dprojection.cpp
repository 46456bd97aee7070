// Derivatives of the projection onto a product cone (or its dual) as
// matrix-free operators: the kernels' operator of each block, from the table
// of kinds (kind.h), placed along the diagonal.
#include "cones/dprojection.h"

#include <stdexcept>
#include <vector>

#include "cones/kind.h"
#include "linop/constructors.h"

namespace korvan {

LinearOperator _dprojection(const Vector& x, ConeType cone, bool dual) {
  const ConeKind* kind = find_cone_kind(cone);
  if (kind == nullptr || kind->kernel_operator == nullptr)
    throw std::invalid_argument("Cone not supported.");
  return kind->kernel_operator(x, dual);
}

LinearOperator dprojection(const Vector& x, const ConeList& cones, bool dual) {
  std::vector<LinearOperator> ops;
  for_each_cone_block(cones, [&](ConeType type, int o, int len) {
    ops.push_back(_dprojection(x.segment(o, len), type, dual));
  });
  return block_diag(ops);
}

LinearOperator dprojection_any(const Vector& x, const ConeList& cones, bool dual) {
  std::vector<LinearOperator> ops;
  for_each_cone_block_of(cones, [&](const Cone& cone, std::size_t i, int o, int len) {
    const ConeKind* kind = find_cone_kind(cone.type);
    if (kind == nullptr) throw std::invalid_argument("Cone not supported.");
    if (kind->kernel_operator != nullptr && kind->kernel_accurate) {
      ops.push_back(kind->kernel_operator(x.segment(o, len), dual));
    } else {
      ops.push_back(dblock_operator(
          kind->jacobian(x.data() + o, len, cone_param(cone, i), dual, JacobianOptions{})));
    }
  });
  return block_diag(ops);
}

}  // namespace korvan
