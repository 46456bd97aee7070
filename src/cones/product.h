// Walks over a product cone with the table of kinds (kind.h): the accurate
// projection, the derivative of the projection as sparse pieces over the whole
// vector, and the margins of every cone from the points where the projection
// is not differentiable.
#pragma once

#include <vector>

#include "cones/cone.h"
#include "cones/kind.h"

namespace korvan {

/// D = Δ + W·C·Wᵀ over a vector of length L: Δ is L × L and block diagonal,
/// W is L × r and C is r × r (block diagonal, symmetric). Entries that are
/// exactly 0 are not stored.
struct DPieces {
  SparseMatrix delta;
  SparseMatrix W;
  SparseMatrix C;
};

/// One cone's margin, with its entries start … start + len − 1 of the whole
/// vector.
using ConeMargins = std::vector<ConeMargin>;

/// Projection of x onto the product cone (dual = false) or onto its dual,
/// block by block, accurate to rounding.
Vector project_cone(const Vector& x, const ConeList& cones, bool dual);

/// The derivative of that projection as pieces.
DPieces dprojection_pieces(const Vector& x, const ConeList& cones, bool dual,
                           const JacobianOptions& options);

/// The margin of every cone (orthant entries one by one, 3-dimensional cones
/// one by one, second-order and PSD cones whole), in the order of x.
ConeMargins cone_margins(const Vector& x, const ConeList& cones, bool dual);

}  // namespace korvan
