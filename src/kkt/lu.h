// Solves with a sparse LU factor of the equilibrated linearised system, for
// blocks of right-hand sides: the factor S[p, q] = L·U of S = diag(r)·J·diag(c)
// (the sparse LU of kkt/sparse_lu.h, or any other), so that
//   J·X = B   is   X = c ∘ S⁻¹(r ∘ B),   S⁻¹y: z = L⁻¹·y[p], X[q] = U⁻¹·z,
//   Jᵀ·X = B  is   X = r ∘ S⁻ᵀ(c ∘ B),   S⁻ᵀy: z = U⁻ᵀ·y[q], X[p] = L⁻ᵀ·z,
// iterative refinement of such solutions against a matrix J (the factor's
// own, or a nearby one whose factor it borrows), and the equilibration that
// makes S.
#pragma once

#include "common/types.h"

namespace korvan {

/// The factor, viewed in place: L lower and U upper triangular in compressed
/// columns (diagonals stored), p and q zero-based permutations, r and c the
/// row and column scalings (empty: none, the factor of J itself).
struct LuFactor {
  SparseRef L;
  SparseRef U;
  const int* p;
  const int* q;
  const double* r;
  const double* c;
};

/// A matrix J held as its equilibrated form: J = diag(1/r)·S·diag(1/c) (r and
/// c null: J = S).
struct ScaledMatrix {
  SparseRef S;
  const double* r;
  const double* c;
};

/// J·X (Jᵀ·X with transpose).
Matrix scaled_product(const ScaledMatrix& J, const Matrix& X, bool transpose);
/// The same for a block held whole (scaled_product() cuts a large block into
/// chunks of block_chunk() columns).
Matrix scaled_product_block(const ScaledMatrix& J, const Matrix& X, bool transpose);

/// B − J·X (B − Jᵀ·X), each entry accumulated in long double and rounded once:
/// the residual of iterative refinement, accurate where the products J·X
/// cancel (an ill-conditioned J with a large solution). J's scalings must be
/// powers of two (as equilibrate() makes them) for its entries to be exact.
Matrix scaled_residual(const ScaledMatrix& J, const Matrix& B, const Matrix& X, bool transpose);

/// Columns per chunk of a block of k right-hand sides of length n.
Eigen::Index block_chunk(Eigen::Index n, Eigen::Index k);

/// Overwrites each column of B with the solution of J·x = b (Jᵀ·x = b with
/// transpose).
void lu_solve(const LuFactor& F, Matrix& B, bool transpose);

/// Solutions X of J·X = B (Jᵀ·X = B) by the factor with up to `steps` steps
/// of iterative refinement against J, each taken only where a column's
/// relative residual ‖B − J·X‖/‖B‖ is above 64·eps and kept only where it
/// lowers it; a column stops at its first step that does not, so a block
/// gives the columns that separate solves would. The final relative residuals
/// go to `residual`.
Matrix lu_refine(const LuFactor& F, const ScaledMatrix& J, const Matrix& B, bool transpose,
                 int steps, Vector& residual);

/// S = diag(r)·J·diag(c) with the rows, then the columns, scaled to a 1-norm
/// in [1/2, 1) by powers of two (so that S holds J's entries exactly, up to
/// their exponents; rows or columns that are zero keep their scale of
/// 1/tiny), in place of J; returns the 1-norm of S.
double equilibrate(SparseMatrix& S, Vector& r, Vector& c);

}  // namespace korvan
