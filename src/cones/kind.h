// One kind of cone as one unit of code. Everything the generic code needs of a
// kind (its block length and size rules, its projection, the derivative of the
// projection as the kernels' operator, as a dense block and as pieces of the
// linearised optimality system, its margin from the points where the
// projection is not differentiable, and the steps along a line to those
// points) is reached through a `ConeKind` record;
// the walks over a cone list (dprojection.cpp, dprojection_dense.cpp,
// product.cpp) read the table of kinds and never switch on a cone type.
//
// Each kind lives in one source file of cones/, named after it, with its R twin
// in R/cone_<kind>.R:
//   zero.cpp (ZERO), orthant.cpp (POS), soc.cpp (SOC), psd.cpp (PSD),
//   exp.cpp (EXP and EXP_DUAL), power.cpp (POWER and POWER_DUAL).
#pragma once

#include <vector>

#include "cones/cone.h"
#include "cones/dprojection_dense.h"
#include "linop/linear_operator.h"

namespace korvan {

/// The derivative D of the projection onto one block, written
///   D = Δ + W·C·Wᵀ,
/// Δ block diagonal with `sub` × `sub` blocks along the block (sub = 1: a
/// diagonal), W a few dense columns over the block and C a small symmetric
/// matrix. A large second-order cone is a diagonal plus rank two this way, a
/// product of 3-dimensional cones is a row of 3 × 3 blocks.
struct DBlock {
  int sub = 1;
  /// sub × len: the blocks of Δ side by side (column j of the block is
  /// delta.col(j), rows (j / sub)·sub … (j / sub)·sub + sub − 1 of the block).
  Matrix delta;
  /// len × r; r = 0 when there is no low-rank part.
  Matrix W;
  /// r × r.
  Matrix C;
};

/// The margin of one cone of a block from the points where its projection is
/// not differentiable: the cone spans entries start … start + len − 1 of the
/// block, `value` is the distance-like margin in the units of x and `scale`
/// the size it is to be judged against (the block's largest entry for the
/// orthant, the cone's norm or largest eigenvalue otherwise).
struct ConeMargin {
  int start;
  int len;
  double value;
  double scale;
};

/// The steps t <= 0 <= t' along x + t·dx (one block) at which a cone of the
/// block first reaches a point where its projection is not differentiable:
/// lower = the largest such t <= 0 (−∞ when there is none), upper = the
/// smallest such t' >= 0 (+∞ when there is none; both 0 when x is such a
/// point, for the orthant an entry at 0 that moves), exact = whether they are
/// the steps of the straight line itself (false: a first-order estimate from
/// the distance to those points). NaN in lower or upper: no step could be
/// found.
struct KinkStep {
  double lower;
  double upper;
  bool exact;
};

/// Settings of the derivative pieces.
struct JacobianOptions {
  /// A second-order cone of at least this dimension (outside K and −K) is
  /// written as a diagonal plus rank two instead of a dense block.
  int soc_lowrank_min = 16;
  /// Use the kernels' derivative (the one inside M of the registered
  /// routines) where a kind has its own, less accurate, kernel form.
  bool kernel = false;
};

/// The table entry of a kind. Function pointers take one block of a record:
/// x its `len` entries, `param` the record's parameter for that block (the α
/// of a power cone; 0 for kinds without one) and `dual` whether the
/// projection is onto the dual cone K* instead of K.
struct ConeKind {
  ConeType type;
  /// Codes of the R description that select the kind ("z" and "f" for ZERO).
  const char* codes[2];
  /// Known to the registered kernels' decoder (kinds with a parameter are
  /// not: the kernels' cone list carries sizes only).
  bool in_kernels;
  /// What one cone is called, and what its size is, in messages ("a
  /// second-order cone needs size >= 1").
  const char* label;
  const char* size_word;
  /// Sizes below this (in a record that is not skipped) are rejected.
  int min_size;
  /// Sizes above this are rejected (0: no limit but the 32-bit block length).
  int max_size;
  /// Length of the block of one size s, in 64-bit arithmetic.
  long long (*block_length)(long long s);
  /// Euclidean projection of the block onto K (or K*), accurate to rounding,
  /// written to out (len entries).
  void (*project)(const double* x, int len, double param, bool dual, double* out);
  /// The derivative of that projection.
  DBlock (*jacobian)(const double* x, int len, double param, bool dual,
                     const JacobianOptions& options);
  /// Margins of the block, one per cone of it (an orthant block has one per
  /// entry), appended to out.
  void (*margins)(const double* x, int len, double param, bool dual, std::vector<ConeMargin>& out);
  /// The steps along x + t·dx to the points where the projection onto the
  /// block's K (K* with `dual`) is not differentiable; x and dx hold the
  /// block's `len` entries each, finite and scaled by the caller to a largest
  /// entry between 1 and 2, or all 0 (so that the kind's squares cannot
  /// overflow). nullptr for a kind without such points (the zero cone: both
  /// its projections are linear).
  KinkStep (*kink_step)(const double* x, const double* dx, int len, double param, bool dual);
  /// The kernels' operator of the derivative; nullptr for a kind the kernels
  /// do not know.
  LinearOperator (*kernel_operator)(const Vector& x, bool dual);
  /// The kernels' dense block of the derivative (zero on entry); nullptr for a
  /// kind the kernels do not know.
  void (*kernel_dense)(DenseBlock block, const Vector& x, bool dual);
  /// Whether the kernels' derivative is the kind's accurate one. Where it is
  /// not (the exponential cones: the kernels' blocks come from their own,
  /// less accurate, projection), every derivative outside the registered
  /// kernels uses `jacobian` instead, so that all of korvan's roads share one
  /// derivative per kind.
  bool kernel_accurate = true;
  /// Whether kink_step() is the first-order estimate from the kind's margins
  /// (kink_step_estimate()): the walk over many directions then computes the
  /// margins once per block instead of once per direction.
  bool kink_step_from_margins = false;
};

/// The kind of a cone type; nullptr for a type outside the table.
const ConeKind* find_cone_kind(ConeType type);
/// The kind a code selects; nullptr for an unknown code.
const ConeKind* find_cone_kind(const char* code);

// The kinds, each defined in its own file.
extern const ConeKind kZeroKind;
extern const ConeKind kOrthantKind;
extern const ConeKind kSocKind;
extern const ConeKind kPsdKind;
extern const ConeKind kExpKind;
extern const ConeKind kExpDualKind;
extern const ConeKind kPowerKind;
extern const ConeKind kPowerDualKind;

/// The first-order estimate of the steps to a kink for kinds whose kinks are
/// curved surfaces without a closed form (the exponential and power cones):
/// for each cone of the block (each margin `margins` appends), its margin
/// over the speed ‖dx‖ of the direction on its entries; lower = −min,
/// upper = min over the cones (±∞ where no cone gives a finite step), never
/// exact.
KinkStep kink_step_estimate(void (*margins)(const double*, int, double, bool,
                                            std::vector<ConeMargin>&),
                            const double* x, const double* dx, int len, double param, bool dual);

/// The same estimate from the block's margins (as kind.margins() gives them)
/// and a direction dx over the block: −t ≤ 0 ≤ t with t the least margin /
/// speed over its cones.
KinkStep kink_step_from(const std::vector<ConeMargin>& margins, const double* dx);

/// Projection helpers shared by kinds.
/// DBlock of the identity (dual of the zero cone, points inside a cone).
DBlock identity_dblock(int len);
/// DBlock of the zero map.
DBlock zero_dblock(int len);
/// DBlock whose Δ is the dense len × len matrix of an operator (row i is
/// op·e_i, the layout of `_op_into_dense`).
DBlock dense_dblock_from_operator(const LinearOperator& op, int len);
/// D·y for one block.
void dblock_apply(const DBlock& d, const double* y, double* out);
/// The operator y ↦ D·y of one block (symmetric: one product serves both).
LinearOperator dblock_operator(DBlock d);

}  // namespace korvan
