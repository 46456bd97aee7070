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
// Where J is singular it also holds the LDLᵀ factor of the augmented system
// of its equilibrated form, for the Tikhonov solves of the derivative's
// fallback.
#pragma once

#include <memory>
#include <vector>

#include "common/types.h"
#include "kkt/ldl.h"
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

/// What a refined solve reports beyond its residuals (kkt_refined_solve()).
struct RefineReport {
  /// In: refine with residuals accumulated in extended precision.
  bool extended = false;
  /// In: the threads a block of right-hand sides may be solved on (its
  /// columns split between them; each column's arithmetic is the same).
  int threads = 1;
  /// Out: each column's backward error in the equilibrated system.
  Vector backward;
  /// Out: with `extended`, each column's estimated relative error, the size
  /// of its last correction relative to the solution (0 otherwise).
  Vector error;
  /// Out: the refinement steps taken, added up over the columns.
  long steps = 0;
};

/// Solutions X of J·X = B (Jᵀ·X = B) by `factor` with up to `steps` steps of
/// iterative refinement against J: a column refines while its relative
/// residual is above 64·eps and its last step lowered it. With
/// report->extended the residuals are accumulated in long double
/// (scaled_residual()), which lets refinement reach J's own solution to about
/// working precision for an ill-conditioned J as well: a column refines then
/// while its residual is positive and its last step lowered it, until the
/// residual is within 64·eps and the step's correction within eps of the
/// solution, and takes at least one step (not applied with steps = 0) to
/// measure its error. The final relative residuals go to `residual`.
Matrix kkt_refined_solve(const KktFactor& factor, const ScaledMatrix& J, const Matrix& B,
                         bool transpose, int steps, Vector& residual,
                         RefineReport* report = nullptr);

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
  /// Where J is singular: the upper triangle of the augmented system
  /// K = [[mu·I, S], [Sᵀ, −mu·I]] and its LDLᵀ factor (kkt_augmented_factor()),
  /// for the Tikhonov solves (kkt_tikhonov_solve()); none until asked for.
  SparseMatrix augmented_K;
  std::shared_ptr<const LdlFactor> augmented;
  double augmented_mu = 0;
  /// The factor of the statically regularised S + mu·Σ, Σ = diag(I_n, −I),
  /// for refinement's regularised steps, and its mu; none until given.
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
               RefineReport* report = nullptr) const {
    return kkt_refined_solve(*factor, scaled(), B, transpose, steps, residual, report);
  }
};

/// The upper triangle of K = [[mu·I, S], [Sᵀ, −mu·I]] (S square), of twice
/// S's order: symmetric quasi-definite, so it has an LDLᵀ factorisation for
/// every symmetric ordering.
SparseMatrix augmented_matrix(const SparseMatrix& S, double mu);

/// Gives the system the factor of its K for `mu` unless it has it (a factor
/// for another mu is remade from the same analysis) and returns its status;
/// `made` says whether this call factored. A factor over the budget of
/// `max_entries` is not made, and is tried again only under a larger budget.
LdlStatus kkt_augmented_factor(KktSystem& sys, double mu, double max_entries, bool& made);

/// The Tikhonov solutions of J·X = B (Jᵀ·X = B with transpose) in J's own
/// scaling, through the system's factor of K (which must be ok): with
/// S = diag(r)·J·diag(c), b' = r∘b,
///   forward:    K·(t, z') = (b', 0)       gives  X = c∘z',
///               z' = (SᵀS + mu²I)⁻¹Sᵀb',
///   transposed: K·(t, w) = (0, −c∘b)     gives  X = −r∘t,
///               −t = (SSᵀ + mu²I)⁻¹S(c∘b),
/// the transposes of each other (both read K⁻¹, which is symmetric). Each
/// solve is refined against K (up to `steps` steps); `residual` gets each
/// column's relative residual against J, ‖b − J·x‖/‖b‖, and `residual_K`
/// its relative residual against K.
Matrix kkt_tikhonov_solve(const KktSystem& sys, const Matrix& B, bool transpose, int steps,
                          Vector& residual, Vector& residual_K);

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

/// Reciprocal 1-norm condition estimate of the factored S, 1 / (‖S‖₁ ·
/// est ‖S⁻¹‖₁), by Hager's method with Higham's refinements (as LAPACK's
/// dlacon): 0 for a factor with a zero pivot or a non-finite solve.
double kkt_rcond(const KktFactor& factor);

}  // namespace korvan
