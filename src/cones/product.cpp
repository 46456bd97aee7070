/*
 * Applies per-cone operations to a vector that is the concatenation of one block per cone. Each
 * public function walks the cone list, looks up the handler for the block's type, calls it on the
 * raw slice at offset o, and merges the result into global coordinates. Projections go straight
 * into place, Jacobian pieces become block-structured sparse matrices, margins are shifted by the
 * offset, and kink steps are intersected over the blocks. The functions share no state and can be
 * called in any order.
 */
#include "cones/product.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/interrupt.h"

namespace korvan {

namespace {

// An unregistered type throws here, so callers can use the reference without a null check.
const ConeKind& kind_of(const Cone& cone) {
  const ConeKind* kind = find_cone_kind(cone.type);
  if (kind == nullptr) throw std::invalid_argument("Cone not supported.");
  return *kind;
}

// A compressed-column matrix from its arrays.
SparseMatrix from_arrays(int rows, int cols, const std::vector<int>& outer,
                         const std::vector<int>& inner, const std::vector<double>& values) {
  // The map only views the vectors; returning it as a SparseMatrix copies the data, so the local
  // arrays may die afterwards. outer must hold cols + 1 entries.
  return Eigen::Map<const SparseMatrix>(rows, cols, static_cast<int>(values.size()), outer.data(),
                                        inner.data(), values.data());
}

// The exponent e of 2^e <= max |p_i| < 2^(e+1); 0 for entries all 0.
int scale_exponent(const double* p, int len) {
  double big = 0;
  for (int i = 0; i < len; ++i) big = std::max(big, std::fabs(p[i]));
  // ilogb(0) is no usable exponent, hence the special case. For entries 3 and −12 the largest size
  // is 12, giving 3, since 8 <= 12 < 16.
  return big == 0 ? 0 : std::ilogb(big);
}

bool all_finite(const double* p, int len) {
  for (int i = 0; i < len; ++i)
    if (!std::isfinite(p[i])) return false;
  return true;
}

}  // namespace

Vector project_cone(const Vector& x, const ConeList& cones, bool dual) {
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
      // With o = 10, sub = 2 and j = 3, first is 12: global column 13 has its entries on rows 12
      // and 13.
      const int first = o + (j / d.sub) * d.sub;
      for (int k = 0; k < d.sub; ++k) {
        const double value = d.delta(k, j);
        // Exact zeros are left out of the pattern, but a NaN compares unequal to 0 and so is kept.
        if (value != 0) {
          d_inner.push_back(first + k);
          d_values.push_back(value);
        }
      }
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
          // r still counts the columns of earlier blocks only, which puts this block on C's
          // diagonal; it must not advance until the block is done.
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
    // Handlers see only their slice, so just the entries this block appended are moved to global
    // positions.
    for (std::size_t k = first; k < out.size(); ++k) out[k].start += o;
  });
  return out;
}

KinkSteps cone_kink_steps(const Vector& x, const Matrix& dV, const ConeList& cones, bool dual) {
  const Eigen::Index k = dV.cols();
  const int L = static_cast<int>(x.size());
  // The infinite bounds mean no kink in either direction, and stay so if no block narrows them.
  KinkSteps out{Vector::Constant(k, -INFINITY), Vector::Constant(k, INFINITY), true};
  std::vector<bool> unknown(static_cast<std::size_t>(k), false);
  for (Eigen::Index l = 0; l < k; ++l)
    unknown[static_cast<std::size_t>(l)] = !all_finite(dV.col(l).data(), L);
  std::vector<double> xs, ds;
  for_each_cone_block_of(cones, [&](const Cone& cone, std::size_t i, int o, int len) {
    const ConeKind& kind = kind_of(cone);
    // A kind without this function leaves the bounds alone, and its part of x is not checked for
    // finiteness.
    if (kind.kink_step == nullptr) return;
    const double* xb = x.data() + o;
    if (!all_finite(xb, len)) {
      std::fill(unknown.begin(), unknown.end(), true);
      return;
    }
    const int ex = scale_exponent(xb, len);
    xs.resize(static_cast<std::size_t>(len));
    ds.resize(static_cast<std::size_t>(len));
    // Scaling by a power of two changes no digits, barring underflow, and brings the largest entry
    // into [1, 2).
    for (int j = 0; j < len; ++j) xs[j] = std::ldexp(xb[j], -ex);
    const double param = cone_param(cone, i);
    // an estimate from the margins: those of the block once, for every direction
    std::vector<ConeMargin> margins;
    if (kind.kink_step_from_margins) kind.margins(xs.data(), len, param, dual, margins);
    for (Eigen::Index l = 0; l < k; ++l) {
      if (unknown[static_cast<std::size_t>(l)]) continue;
      const double* db = dV.col(l).data() + o;
      const int ed = scale_exponent(db, len);
      for (int j = 0; j < len; ++j) ds[j] = std::ldexp(db[j], -ed);
      const KinkStep st = kind.kink_step_from_margins
                              ? kink_step_from(margins, ds.data())
                              : kind.kink_step(xs.data(), ds.data(), len, param, dual);
      // the work of a block: a few passes over it, a dense factor for PSD
      interruption_point(8.0 * len * (1.0 + std::sqrt(static_cast<double>(len))));
      // std::max and std::min would keep their first argument against a NaN and silently lose it,
      // so the direction is flagged instead.
      if (std::isnan(st.lower) || std::isnan(st.upper)) {
        unknown[static_cast<std::size_t>(l)] = true;
        continue;
      }
      // Undoes both scalings: with ex = 3 and ed = 1, a scaled step of 0.5 is 0.5 · 2^2 = 2 along
      // the original direction. The tightest bound over the blocks wins.
      out.lower[l] = std::max(out.lower[l], std::ldexp(st.lower, ex - ed));
      out.upper[l] = std::min(out.upper[l], std::ldexp(st.upper, ex - ed));
      out.exact = out.exact && st.exact;
    }
  });
  for (Eigen::Index l = 0; l < k; ++l) {
    // Overwrites bounds that earlier blocks may already have narrowed.
    if (unknown[static_cast<std::size_t>(l)]) out.lower[l] = out.upper[l] = NAN;
  }
  return out;
}

}  // namespace korvan
