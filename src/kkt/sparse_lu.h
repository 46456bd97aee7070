// The sparse LU of a square matrix S: S[p, q] = L·U, made left-looking, one
// column at a time (Gilbert and Peierls): column q[k] of S is solved with the
// columns of L found so far (a sparse triangular solve whose nonzero pattern
// is found first, by a depth-first search from the column's entries through
// the graph of L, in topological order), then its largest candidate in
// magnitude among the rows not yet pivotal becomes the pivot (partial
// pivoting; a threshold `pivot_tol` < 1 prefers S's own diagonal entry when it
// is within that factor of the largest).
//
// The column order q is the symbolic analysis, made from the pattern alone and
// so once for every matrix of one pattern: refinement's successive systems of
// one program and the solves of one program object share it. It is a minimum
// degree order of the pattern of SᵀS with its dense rows set aside (rows of
// more than max(16, 10·√n) entries, whose SᵀS would be dense), the order that
// keeps L and U small when the pivots are chosen by rows: whatever rows the
// pivoting picks, the patterns of L and U of S[:, q] lie within that of the
// Cholesky factor of (S[:, q])ᵀ·S[:, q] (George and Ng), so an order that
// keeps that factor small bounds theirs. It is the order CSparse takes for an
// LU, and on korvan's systems it fills no more than Matrix's LU does
// (bench/lu.R); minimum degree on S + Sᵀ and COLAMD, also offered, fill up
// to 20 times more on some of them.
//
// Entries that come out exactly zero are not stored (they change nothing in
// later columns, so the factor is the one that keeps them, less its zeros).
// The factor holds L with its unit diagonal stored first in each column and U
// with its diagonal last (lu_solve() reads them; row indices within a column
// are not sorted), both in compressed columns with 32-bit indices: entry
// counts are kept in 64 bits, and a factor that would hold more than INT_MAX
// entries is refused as too large, as is one over the budget.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/types.h"

namespace korvan {

/// How a column order is found from the pattern of S.
enum class LuOrderingMethod {
  /// Minimum degree on SᵀS, dense rows set aside (the default).
  normal_equations,
  /// Minimum degree on S + Sᵀ.
  symmetric,
  /// Eigen's COLAMD on S.
  colamd,
  /// The columns as they are.
  natural,
};

/// The symbolic analysis of a pattern: the column order and the pattern it
/// was made for (a matrix of another pattern does not take it).
struct LuOrdering {
  int n = 0;
  std::vector<int> outer;
  std::vector<int> inner;
  /// The column order: the k-th pivot column is column q[k] of S.
  std::vector<int> q;
  LuOrderingMethod method = LuOrderingMethod::normal_equations;

  /// Whether S has exactly the pattern this order was made for.
  bool fits(const SparseRef& S) const;
  /// Whether S's pattern lies within the pattern this order was made for
  /// (an order made for a pattern serves every matrix whose entries lie in
  /// it: a linearised system at another active set, whose zeros of D drop
  /// columns of Aᵀ·D, takes the order of the pattern where they are stored).
  bool covers(const SparseRef& S) const;
};

/// The union of S's pattern and the pattern `order` was made for (both of the
/// same order), with values 1: what a new order is made for when S's pattern
/// leaves the old one, so that both patterns take it.
SparseMatrix pattern_union(const LuOrdering& order, const SparseRef& S);

/// The column order of square S's pattern (S compressed, no duplicates).
std::shared_ptr<const LuOrdering> lu_ordering(
    const SparseRef& S, LuOrderingMethod method = LuOrderingMethod::normal_equations);

/// How a factorisation ended.
enum class LuStatus {
  ok,
  /// The largest candidate of a column was exactly 0 (or it had none): S is
  /// singular.
  zero_pivot,
  /// L and U would hold more entries than the budget (or than INT_MAX).
  too_large,
};

/// A factorisation's outcome: with status ok, the factor S[p, q] = L·U
/// (zero-based p and q); otherwise no factor.
struct SparseLu {
  LuStatus status = LuStatus::ok;
  SparseMatrix L;
  SparseMatrix U;
  std::vector<int> p;
  std::vector<int> q;
  /// Entries of L and U: of the factor (ok), the count that passed the budget
  /// (too large: the factor holds at least that many), or those made before
  /// the zero pivot.
  std::int64_t entries = 0;
  /// The pivot step that met a zero pivot or passed the budget (−1: none).
  int step = -1;
};

/// The LU of square S (compressed, finite, no duplicate entries) in the
/// column order `ordering` (made for S's pattern: ordering.fits(S)), stopping
/// as soon as L and U would hold more than `max_entries` entries. A pivot
/// candidate of S's own diagonal is taken when its magnitude is at least
/// `pivot_tol` times the largest (1: strict partial pivoting). Calls
/// interruption_point() once per column with that column's work.
SparseLu sparse_lu(const SparseRef& S, const LuOrdering& ordering, double max_entries,
                   double pivot_tol = 1.0);

}  // namespace korvan
