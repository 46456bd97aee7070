// A sparse LDLᵀ factorisation without pivoting, for symmetric matrices that
// have one for every symmetric ordering: the quasi-definite ones
// [[H, B], [Bᵀ, −G]] with H ≻ 0 and G ≻ 0 (the augmented least-squares
// system of a singular J; the regularised equality-constrained QP of the
// active-set polish), and positive definite ones.
//
// Two phases, as in every sparse Cholesky:
//   - analysis (pattern only): a fill-reducing symmetric ordering (approximate
//     minimum degree on the pattern of A + Aᵀ) or one given, the elimination
//     tree of the permuted matrix and the count of each column of L. It is an
//     object of its own and serves every matrix of the same pattern;
//   - numeric factorisation P·A·Pᵀ = L·D·Lᵀ (L unit lower triangular, D
//     diagonal), up-looking: row k of L is a sparse triangular solve whose
//     pattern is the reach of row k of A in the elimination tree. The entries
//     L will hold are known from the column counts before any is stored, so a
//     budget on them keeps memory bounded.
// The matrix is read from its upper triangle (entries with row ≤ column);
// whatever is stored below the diagonal is ignored, by the products too.
// Entry counts are 64-bit; row indices stay below the order (an int).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/types.h"

namespace korvan {

/// The analysis of a symmetric pattern.
struct LdlSymbolic {
  int n = 0;
  /// perm[k]: the row of A that is pivot k; iperm its inverse.
  std::vector<int> perm, iperm;
  /// The elimination tree of P·A·Pᵀ (−1 at a root).
  std::vector<int> parent;
  /// Column pointers of L's strictly lower part (n + 1 of them).
  std::vector<std::int64_t> colptr;
  /// The upper triangle C of P·A·Pᵀ in compressed columns, and for each
  /// entry of A's upper triangle (in A's storage order) its place in C.
  std::vector<int> c_outer, c_inner, a_to_c;
  /// A's pattern (outer and inner indices), to tell a matrix of the same one.
  std::vector<int> a_outer, a_inner;

  /// Entries of the factor: L's strictly lower part and D.
  std::int64_t entries() const { return colptr.empty() ? 0 : colptr.back() + n; }
};

/// The analysis of the square matrix A's pattern (its upper triangle), with
/// the ordering `perm` (perm[k] the row that is pivot k) or, when it is
/// empty, approximate minimum degree.
std::shared_ptr<const LdlSymbolic> ldl_analyse(const SparseRef& A,
                                               const std::vector<int>& perm = {});

/// Whether A has the pattern `sym` was made for.
bool ldl_same_pattern(const LdlSymbolic& sym, const SparseRef& A);

enum class LdlStatus {
  ok,
  zero_pivot,  // a pivot exactly 0 or not finite: no factor
  too_large    // the factor would hold more entries than the budget
};

/// The factor P·A·Pᵀ = L·D·Lᵀ.
struct LdlFactor {
  std::shared_ptr<const LdlSymbolic> symbolic;
  LdlStatus status = LdlStatus::ok;
  /// The pivot (in the permuted order) that was zero or not finite; −1.
  int failed_pivot = -1;
  /// L's strictly lower part, column by column (the pointers are symbolic's).
  std::vector<int> Li;
  std::vector<double> Lx;
  Vector D;

  int order() const { return symbolic ? symbolic->n : 0; }
  /// Overwrites each column of B with A⁻¹·b (the factor must be ok). Each
  /// column is solved on its own, so a block gives what separate calls give.
  void solve(Matrix& B) const;
  /// Counts of D's positive and negative entries (the inertia).
  std::pair<int, int> inertia() const;
};

/// The numeric factorisation of A (of the pattern `sym` was made for) when
/// its factor holds at most `max_entries` entries (else status too_large,
/// nothing allocated).
LdlFactor ldl_factor(std::shared_ptr<const LdlSymbolic> sym, const SparseRef& A,
                     double max_entries);

/// A·X with A the symmetric matrix whose upper triangle is A's.
Matrix symmetric_upper_product(const SparseRef& A, const Matrix& X);

/// b − A·x for the symmetric A whose upper triangle is A's, accumulated in
/// extended precision (long double) and rounded once.
Vector symmetric_upper_residual(const SparseRef& A, const Vector& b, const Vector& x);

/// Solutions X of A·X = B by the factor with up to `steps` steps of
/// iterative refinement against A itself, in mixed precision: the iterate and
/// its residual b − A·x are held in extended precision (long double), the
/// corrections solved with the factor. A column refines while its relative
/// residual ‖b − A·x‖/‖b‖ is above 64·eps and its last step lowered it; the
/// final relative residuals (of the extended iterate, which X holds rounded
/// to double) go to `residual`.
Matrix ldl_refined_solve(const LdlFactor& F, const SparseRef& A, const Matrix& B, int steps,
                         Vector& residual);

}  // namespace korvan
