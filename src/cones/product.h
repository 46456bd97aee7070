// Walks over a product cone with the table of kinds (kind.h): the accurate
// projection, the derivative of the projection as sparse pieces over the whole
// vector, the margins of every cone from the points where the projection is
// not differentiable, and the steps along lines to those points.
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

/// For each column dv of dV, the steps along x + t·dv to the first point
/// where the projection (onto K* with `dual`) is not differentiable, over
/// every cone: lower = the largest of the blocks' lower steps, upper = the
/// smallest of their upper ones. NaN in both for a direction with an entry
/// that is not finite, for every direction when a block of a kind with kinks
/// has an entry of x that is not finite, and for a direction whose step a
/// block could not find. `exact` is whether every step found was exact.
struct KinkSteps {
  Vector lower;
  Vector upper;
  bool exact;
};

/// Each block of a kind with kinks (kink_step), and each column, is scaled by
/// powers of 2 to a largest entry between 1 and 2 before the kind sees it
/// (its squares would overflow for data near the largest double): the kink
/// set is a cone, so scaling x by a and dv by b moves a step to t·a/b, and
/// the step is scaled back (exactly, unless it leaves the doubles; a step of
/// 0 or ±∞ stays). Preconditions: dV.rows() == x.size() == the list's total
/// length.
KinkSteps cone_kink_steps(const Vector& x, const Matrix& dV, const ConeList& cones, bool dual);

}  // namespace korvan
