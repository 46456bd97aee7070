// Derivatives of the projection onto a product cone as dense matrices.
#pragma once

#include "cones/cone.h"
#include "linop/linear_operator.h"

namespace korvan {

/// Writable view of a square diagonal block of a larger column-major matrix.
using DenseBlock = Eigen::Ref<Matrix, 0, Eigen::OuterStride<>>;

Matrix dprojection_dense(const Vector& x, const ConeList& cones, bool dual);
/// Writes the blocks of dprojection_dense(x, cones, dual) on the diagonal of D,
/// which is len(x) × len(x) and zero off the blocks beforehand.
void dprojection_dense_into(DenseBlock D, const Vector& x, const ConeList& cones, bool dual);
void _dprojection_dense(DenseBlock block, const Vector& x, ConeType cone, bool dual);
void _dprojection_zero_dense(DenseBlock block, bool dual);
void _dprojection_pos_dense(DenseBlock block, const Vector& x);
/// Row i of the block receives op.matvec(e_i).
void _op_into_dense(DenseBlock block, const LinearOperator& op);

}  // namespace korvan
