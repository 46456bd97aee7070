// Derivatives of the projection onto a product cone (or its dual) as
// matrix-free operators.
#pragma once

#include "cones/cone.h"
#include "linop/linear_operator.h"

namespace korvan {

/// Diagonal entry of the orthant's projection derivative: (sign(v) + 1)·0.5,
/// with sign(v) = 1, −1, 0 for a zero of either sign, and v itself for NaN.
double dprojection_pos_entry(double v);

LinearOperator _dprojection_zero(const Vector& x, bool dual);
LinearOperator _dprojection_pos(const Vector& x);
LinearOperator _dprojection_soc(const Vector& x);
LinearOperator _dprojection_psd(const Vector& x);
/// Product of exponential cones (or of their duals when dual is set).
LinearOperator _dprojection_exp(const Vector& x, bool dual);
/// One block of the given kind; throws std::invalid_argument("Cone not
/// supported.") for a type outside the enumeration.
LinearOperator _dprojection(const Vector& x, ConeType cone, bool dual);
/// Whole cone list: block_diag of the per-block operators.
LinearOperator dprojection(const Vector& x, const ConeList& cones, bool dual);
/// The same over every kind of the table: the kernels' operator where a kind
/// has one, else the operator of its derivative pieces (kinds with a
/// parameter, which the kernels do not know).
LinearOperator dprojection_any(const Vector& x, const ConeList& cones, bool dual);

}  // namespace korvan
