/*
 * Each function walks the cone list, looks up the cone's type in the table of kinds and hands that
 * kind the slice of x at offset o with the cone's parameter. Projections are written straight into
 * the result, while Jacobian blocks and margins come back in block-local positions and are shifted
 * by o here. The sparse pieces grow column by column, so blocks must arrive in the order of x.
 */
#include "cones/product.h"

#include <stdexcept>

namespace korvan {

namespace {

const ConeKind& kind_of(const Cone& cone) {
  const ConeKind* kind = find_cone_kind(cone.type);
  if (kind == nullptr) throw std::invalid_argument("Cone not supported.");
  return *kind;
}

// A compressed-column matrix from its arrays.
SparseMatrix from_arrays(int rows, int cols, const std::vector<int>& outer,
                         const std::vector<int>& inner, const std::vector<double>& values) {
  // The map only views the arrays; converting it to the return type copies them, so the caller's
  // vectors may die afterwards.
  return Eigen::Map<const SparseMatrix>(rows, cols, static_cast<int>(values.size()), outer.data(),
                                        inner.data(), values.data());
}

}  // namespace

Vector project_cone(const Vector& x, const ConeList& cones, bool dual) {
  // Starts uninitialised: the blocks have to cover x completely.
  Vector out(x.size());
  for_each_cone_block_of(cones, [&](const Cone& cone, std::size_t i, int o, int len) {
    kind_of(cone).project(x.data() + o, len, cone_param(cone, i), dual, out.data() + o);
  });
  return out;
}

DPieces dprojection_pieces(const Vector& x, const ConeList& cones, bool dual,
                           const JacobianOptions& options) {
  const int L = static_cast<int>(x.size());
  std::vector<int> d_outer{0}, d_inner, w_outer{0}, w_inner, c_outer{0}, c_inner;
  std::vector<double> d_values, w_values, c_values;
  d_outer.reserve(static_cast<std::size_t>(L) + 1);
  int r = 0;  // columns of W so far
  for_each_cone_block_of(cones, [&](const Cone& cone, std::size_t i, int o, int len) {
    const DBlock d = kind_of(cone).jacobian(x.data() + o, len, cone_param(cone, i), dual, options);
    // Δ: column o + j holds delta.col(j) on rows o + (j / sub)·sub + …
    for (int j = 0; j < len; ++j) {
      // Integer division finds the diagonal sub-block of column j: with sub = 3, j = 4 gives first
      // = o + 3, hence rows o + 3 to o + 5.
      const int first = o + (j / d.sub) * d.sub;
      for (int k = 0; k < d.sub; ++k) {
        const double value = d.delta(k, j);
        // NaN compares unequal to 0, so it is stored and stays visible in the result.
        if (value != 0) {
          d_inner.push_back(first + k);
          d_values.push_back(value);
        }
      }
      // Pushed even when the column stored nothing, since the format needs one end offset per
      // column.
      d_outer.push_back(static_cast<int>(d_values.size()));
    }
    // W's columns over the block, C's block
    const int rk = static_cast<int>(d.W.cols());
    for (int c = 0; c < rk; ++c) {
      for (int j = 0; j < len; ++j) {
        if (d.W(j, c) != 0) {
          w_inner.push_back(o + j);
          w_values.push_back(d.W(j, c));
        }
      }
      w_outer.push_back(static_cast<int>(w_values.size()));
      for (int k = 0; k < rk; ++k) {
        if (d.C(k, c) != 0) {
          // C's rows are numbered like W's columns, so r may advance only after the whole block is
          // written.
          c_inner.push_back(r + k);
          c_values.push_back(d.C(k, c));
        }
      }
      c_outer.push_back(static_cast<int>(c_values.size()));
    }
    r += rk;
  });
  return DPieces{from_arrays(L, L, d_outer, d_inner, d_values),
                 from_arrays(L, r, w_outer, w_inner, w_values),
                 from_arrays(r, r, c_outer, c_inner, c_values)};
}

ConeMargins cone_margins(const Vector& x, const ConeList& cones, bool dual) {
  ConeMargins out;
  for_each_cone_block_of(cones, [&](const Cone& cone, std::size_t i, int o, int len) {
    const std::size_t first = out.size();
    kind_of(cone).margins(x.data() + o, len, cone_param(cone, i), dual, out);
    // A kind may append several margins or none; only those from first on are new and still
    // block-relative.
    for (std::size_t k = first; k < out.size(); ++k) out[k].start += o;
  });
  return out;
}

}  // namespace korvan
