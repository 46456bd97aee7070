// The linearised optimality system J at a point as one object: its
// equilibrated matrix S = diag(r)·J·diag(c) and the factor its solves use,
// behind one interface whatever the backend:
//   - a sparse LU of S (kkt/sparse_lu.h: left-looking, partial pivoting, its
//     column order made once per pattern and shared by the systems of that
//     pattern);
//   - a dense LU with full pivoting of S, for tiny systems (a zero pivot is
//     found exactly, as the sparse LU finds it).
// A system solves J·X = B or Jᵀ·X = B for a block of right-hand sides with
// iterative refinement against its own J, which lets it use the factor of a
// nearby system (refinement's last point) as well as its own; it estimates
// the 1-norm condition of the factored matrix, and forms products with J.
#pragma once

#include <memory>
#include <vector>

#include "common/types.h"
#include "kkt/lu.h"
#include "kkt/sparse_lu.h"

namespace korvan {

/// A factor of an equilibrated system S = diag(r)·J·diag(c).
class KktFactor {
 public:
  virtual ~KktFactor() = default;
  /// The order of S.
  virtual int order() const = 0;
  /// Overwrites each column of B with the solution of J·x = b (Jᵀ·x = b with
  /// transpose), J the factored system; with `scaled`, of S·x = b (Sᵀ·x = b).
  virtual void solve(Matrix& B, bool transpose, bool scaled) const = 0;
  /// Whether the factorisation met an exactly zero pivot (S is singular;
  /// solves are then not defined).
  virtual bool zero_pivot() const = 0;
  /// Stored entries of the factor.
  virtual double entries() const = 0;
  /// ‖S‖₁ of the factored matrix.
  virtual double norm1() const = 0;
  /// "sparse" or "dense".
  virtual const char* backend() const = 0;
  /// The sparse factor's L, U, p and q in place (null for the dense one).
  virtual const LuFactor* sparse_view() const { return nullptr; }
};

/// The sparse backend over a factor S[p, q] = L·U viewed in place (the
/// storage behind the views must outlive the factor); `norm1` is ‖S‖₁.
std::shared_ptr<const KktFactor> sparse_kkt_factor(const LuFactor& F, double norm1);

/// The same, owning its storage: L, U, the zero-based permutations p and q,
/// and the scalings r and c of J (each of the order of L).
std::shared_ptr<const KktFactor> sparse_kkt_factor(SparseMatrix L, SparseMatrix U,
                                                   std::vector<int> p, std::vector<int> q,
                                                   Vector r, Vector c, double norm1);

/// The dense backend: S (in its equilibrated form, with the scalings r and c
/// of J) factored by a full-pivoting LU; the factor owns its storage.
std::shared_ptr<const KktFactor> dense_kkt_factor(const ScaledMatrix& J, double norm1);

/// Solutions X of J·X = B (Jᵀ·X = B) by `factor` with up to `steps` steps of
/// iterative refinement against J, its residuals accumulated in long double
/// (scaled_residual()): a column refines while its relative residual is
/// positive and its last step lowered it, until the residual is within 64·eps
/// and the step's correction within eps of the solution. The final relative
/// residuals go to `residual`; with `error`, each column's estimated relative
/// error, the size of its last correction relative to the solution (at least
/// one step is taken to measure it; with steps = 0 the step is not applied).
Matrix kkt_refined_solve(const KktFactor& factor, const ScaledMatrix& J, const Matrix& B,
                         bool transpose, int steps, Vector& residual, Vector* error = nullptr);

/// The linearised system at a point: its own equilibrated J (S, r, c, ‖S‖₁)
/// and the factor its solves use, its own or one of a nearby system (shared).
struct KktSystem {
  SparseMatrix S;
  Vector r;
  Vector c;
  double norm1 = 0;
  /// ‖J‖_F of J as assembled (before its equilibration): the scale of the
  /// backward errors of its solves.
  double frobenius = 0;
  std::shared_ptr<const KktFactor> factor;
  /// The factor of the statically regularised S + mu·Σ, Σ = diag(I_n, −I),
  /// for the regularised solves of a singular J (regularised_cgls()), and
  /// its mu; none until given.
  std::shared_ptr<const KktFactor> regularised;
  double regularised_mu = 0;
  /// The column orders of the sparse LU of S and of S + mu·Σ (whose pattern
  /// has the full diagonal), made for their patterns (LuOrdering::fits()) and
  /// shared with the systems of the same patterns; none until a sparse factor
  /// is made.
  std::shared_ptr<const LuOrdering> ordering;
  std::shared_ptr<const LuOrdering> regularised_ordering;

  ScaledMatrix scaled() const { return ScaledMatrix{S, r.data(), c.data()}; }
  /// J·X (Jᵀ·X).
  Matrix product(const Matrix& X, bool transpose) const {
    return scaled_product(scaled(), X, transpose);
  }
  /// kkt_refined_solve() with the system's factor against its own J.
  Matrix solve(const Matrix& B, bool transpose, int steps, Vector& residual,
               Vector* error = nullptr) const {
    return kkt_refined_solve(*factor, scaled(), B, transpose, steps, residual, error);
  }
};

/// What a sparse factorisation of a system did: its status, the entries of L
/// and U (for too_large, the count that passed the budget), and whether the
/// column order given was taken (made for the same pattern) or a new one made.
struct SparseFactorOutcome {
  LuStatus status = LuStatus::ok;
  double entries = 0;
  bool reused = false;
};

/// Gives the system the sparse LU of its own S (the factor its solves use),
/// unless L and U would hold more than `max_entries` entries, with the column
/// order `order` when it was made for S's pattern by `method`, else with a
/// new one; the order used is kept (sys.ordering). A factorisation that
/// fails (a zero pivot, too large) leaves the system without a factor.
SparseFactorOutcome factor_sparse(KktSystem& sys, double max_entries,
                                  const std::shared_ptr<const LuOrdering>& order,
                                  double pivot_tol = 1.0,
                                  LuOrderingMethod method = LuOrderingMethod::normal_equations);

/// The same for the statically regularised S + mu·Σ, Σ = diag(I_n, −I) (its
/// first n unknowns those of x), with J's scaling: the factor goes to
/// sys.regularised (mu to sys.regularised_mu, the order to
/// sys.regularised_ordering), replacing any earlier one.
SparseFactorOutcome factor_regularised(KktSystem& sys, int n, double mu, double max_entries,
                                       const std::shared_ptr<const LuOrdering>& order);

/// S + mu·Σ, Σ = diag(I_n, −I): S with its diagonal stored in full.
SparseMatrix regularised_matrix(const SparseMatrix& S, int n, double mu);

/// The least-squares solutions Z of [S; mu·I]·Z = [T; 0] (with transpose, of
/// [Sᵀ; mu·I]·Z = [T; 0]), column by column, by conjugate gradients on the
/// least-squares problem in the unknown W = J_mu·Z, J_mu = S + mu·Σ (F its
/// factor, solved with in its equilibrated form): on the operator
/// [S; mu·I]·J_mu⁻¹ ([Sᵀ; mu·I]·J_mu⁻ᵀ). The columns are iterated as a block
/// of those still active; each stops on its own (so a block gives what
/// separate calls give): when the normal equations' relative residual
/// ‖Aᵀr‖/‖Aᵀr₀‖ is at most `tol`, or not finite, or it has not fallen below
/// its best for 5 iterations, or after `max_iter` iterations. Each column's
/// final relative residual goes to `error` (0 for a column whose start is
/// already 0, NaN where it is not finite).
Matrix regularised_cgls(const SparseMatrix& S, const KktFactor& F, double mu, const Matrix& T,
                        bool transpose, double tol, int max_iter, Vector& error);

/// Reciprocal 1-norm condition estimate of the factored S, 1 / (‖S‖₁ ·
/// est ‖S⁻¹‖₁), by Hager's method with Higham's refinements (as LAPACK's
/// dlacon): 0 for a factor with a zero pivot or a non-finite solve.
double kkt_rcond(const KktFactor& factor);

}  // namespace korvan
