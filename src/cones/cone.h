// The cone model: a product cone as an ordered list of Cone records, the
// layout of a vector over it, and the packed form of symmetric matrices.
#pragma once

#include <vector>

#include "common/types.h"

namespace korvan {

enum ConeType : int {
  ZERO = 0,      // zero cone {0}; its dual is the whole space
  POS = 1,       // nonnegative orthant
  SOC = 2,       // second-order cone {(t, z) : ||z|| <= t}, t first
  PSD = 3,       // positive semidefinite cone, packed lower triangle
  EXP = 4,       // exponential cone, s consecutive 3-vectors
  EXP_DUAL = 5,  // dual exponential cone, s consecutive 3-vectors
  POWER = 6,     // 3-dimensional power cone, one per size (always 3), its α in params
  POWER_DUAL = 7,  // its dual cone, one per size, its α in params
};

/// One record of a cone list: a kind and the sizes of its blocks.
/// Preconditions (enforced where a list enters from R): sizes are
/// nonnegative, every block length and the list total fit a 32-bit int, and
/// in a record that is not skipped every SOC and PSD size is at least 1.
struct Cone {
  ConeType type;
  std::vector<int> sizes;
  /// One parameter per size for kinds that have one (the α of each power
  /// cone); empty otherwise.
  std::vector<double> params;
  Cone(ConeType type, const std::vector<int>& sizes);
  Cone(ConeType type, const std::vector<int>& sizes, const std::vector<double>& params);
};

using ConeList = std::vector<Cone>;

/// A record whose sizes list is empty or adds up to 0 contributes nothing.
bool cone_is_skipped(const Cone& cone);
/// Length of the block that one size s of a record of this type spans:
/// s(s+1)/2 for PSD, 3s for EXP and EXP_DUAL, s otherwise (32-bit).
int cone_block_length(ConeType type, int s);
/// The parameter of the block of size index `index` in a record (0 when the
/// record has none).
double cone_param(const Cone& cone, std::size_t index);

/// n(n + 1)/2 in 32-bit signed arithmetic.
int vectorized_psd_size(int n);
/// Packs the lower triangle of X by columns, off-diagonal entries times √2.
Vector lower_triangular_from_matrix(const Matrix& X);
/// Unpacks a packed symmetric matrix (off-diagonal entries divided by √2).
Matrix matrix_from_lower_triangular(const Vector& v);
/// Total length of a vector over the cone list.
int _get_D_size(const ConeList& cones);

/// Calls f(type, offset, length) for each block of the list in order: every
/// size of every record that is not skipped, offsets running from 0.
template <class F>
void for_each_cone_block(const ConeList& cones, F&& f) {
  int o = 0;
  for (const Cone& cone : cones) {
    if (cone_is_skipped(cone)) continue;
    for (int s : cone.sizes) {
      const int len = cone_block_length(cone.type, s);
      f(cone.type, o, len);
      o += len;
    }
  }
}

/// The same walk, with the record and the index of the size in it:
/// f(cone, index, offset, length).
template <class F>
void for_each_cone_block_of(const ConeList& cones, F&& f) {
  int o = 0;
  for (const Cone& cone : cones) {
    if (cone_is_skipped(cone)) continue;
    for (std::size_t i = 0; i < cone.sizes.size(); ++i) {
      const int len = cone_block_length(cone.type, cone.sizes[i]);
      f(cone, i, o, len);
      o += len;
    }
  }
}

}  // namespace korvan
