// The linearised optimality system J as an object of the R session: assembled
// and equilibrated in compiled code, it holds its factor (sparse or dense)
// behind an external pointer, and every solve, condition estimate and product
// goes through it. The R layer (R/kkt.R) owns the object; the sparse factor
// is made here too (kkt/sparse_lu.h), with a column order that R keeps
// behind its own external pointer and hands to the next system of the same
// pattern, so that the analysis is made once per pattern. The factor of the
// augmented system of a singular J (the Tikhonov fallback) is made here too,
// and kept by the object.
#include <RcppEigen.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kkt/kkt.h"
#include "kkt/lu.h"
#include "kkt/refine.h"
#include "kkt/polish.h"
#include "kkt/system.h"
#include "korvan_types.h"
#include "r_interface/cone_list.h"
#include "r_interface/interrupt.h"
#include "r_interface/size_checks.h"

namespace {

const char* const kTag = "korvan_kkt_system";

// The system behind a pointer made by cpp_kkt_new(); an R error for anything
// else, or for a pointer that did not survive serialisation.
korvan::KktSystem& system_of(SEXP ptr, const char* routine) {
  if (TYPEOF(ptr) != EXTPTRSXP || R_ExternalPtrTag(ptr) != Rf_install(kTag))
    Rcpp::stop("%s: `k` must be a system made by cpp_kkt_new()", routine);
  auto* sys = static_cast<korvan::KktSystem*>(R_ExternalPtrAddr(ptr));
  if (sys == nullptr)
    Rcpp::stop("%s: the system is gone (it does not survive serialisation)", routine);
  return *sys;
}

const korvan::KktFactor& factor_of(const korvan::KktSystem& sys, const char* routine) {
  if (!sys.factor) Rcpp::stop("%s: the system has no factor", routine);
  if (sys.factor->zero_pivot()) Rcpp::stop("%s: the system's factor has a zero pivot", routine);
  return *sys.factor;
}

void finalize(SEXP ptr) {
  delete static_cast<korvan::KktSystem*>(R_ExternalPtrAddr(ptr));
  R_ClearExternalPtr(ptr);
}

}  // namespace

/// J = [[P, AᵀΔ, AᵀWC], [A, Δ − I, WC], [0, Wᵀ, −I]] from A (m × n), P (n × n
/// with both triangles, or 0 × 0) and the pieces of D, equilibrated, as a
/// system object without a factor.
// [[Rcpp::export(rng = false)]]
SEXP cpp_kkt_new(const korvan::DgCMatrixView& A, const korvan::DgCMatrixView& P,
                 const korvan::DgCMatrixView& delta, const korvan::DgCMatrixView& W,
                 const korvan::DgCMatrixView& C) {
  const char* routine = "cpp_kkt_new";
  const int m = A.rows(), n = A.cols();
  if (!(P.rows() == 0 && P.cols() == 0))
    korvan::check_shape(routine, "P", P.rows(), P.cols(), n, n, "the number of columns of A");
  korvan::check_shape(routine, "delta", delta.rows(), delta.cols(), m, m, "the rows of A");
  korvan::check_shape(routine, "W", W.rows(), W.cols(), m, W.cols(), "the rows of A");
  korvan::check_shape(routine, "C", C.rows(), C.cols(), W.cols(), W.cols(), "the columns of W");
  auto sys = std::make_unique<korvan::KktSystem>();
  korvan::DPieces d{delta.copy(), W.copy(), C.copy()};
  sys->S = korvan::kkt_matrix(A.map(), P.map(), d);
  sys->frobenius = sys->S.norm();
  sys->norm1 = korvan::equilibrate(sys->S, sys->r, sys->c);
  SEXP ptr = PROTECT(R_MakeExternalPtr(sys.release(), Rf_install(kTag), R_NilValue));
  R_RegisterCFinalizerEx(ptr, finalize, TRUE);
  UNPROTECT(1);
  return ptr;
}

/// What a system holds: list(order, nnz, norm1, frobenius (‖J‖_F), backend
/// (NA without a factor), zero_pivot, factor_entries, shares) where `shares` says whether
/// its factor is shared with another system.
// [[Rcpp::export(rng = false)]]
Rcpp::List cpp_kkt_info(SEXP k) {
  const korvan::KktSystem& sys = system_of(k, "cpp_kkt_info");
  const bool has = static_cast<bool>(sys.factor);
  return Rcpp::List::create(
      Rcpp::Named("order") = static_cast<int>(sys.S.rows()),
      Rcpp::Named("nnz") = static_cast<double>(sys.S.nonZeros()),
      Rcpp::Named("norm1") = sys.norm1, Rcpp::Named("frobenius") = sys.frobenius,
      Rcpp::Named("backend") = has ? Rcpp::String(sys.factor->backend()) : Rcpp::String(NA_STRING),
      Rcpp::Named("zero_pivot") = has && sys.factor->zero_pivot(),
      Rcpp::Named("factor_entries") = has ? sys.factor->entries() : NA_REAL,
      Rcpp::Named("shares") = has && sys.factor.use_count() > 1);
}

/// The system's equilibrated matrix: list(S, r, c, norm1) with
/// S = diag(r)·J·diag(c) (a copy, for the rare users
/// of J as a matrix).
// [[Rcpp::export(rng = false)]]
Rcpp::List cpp_kkt_matrix_of(SEXP k) {
  const korvan::KktSystem& sys = system_of(k, "cpp_kkt_matrix_of");
  return Rcpp::List::create(Rcpp::Named("S") = Rcpp::wrap(sys.S), Rcpp::Named("r") = sys.r,
                            Rcpp::Named("c") = sys.c, Rcpp::Named("norm1") = sys.norm1);
}

namespace {

const char* const kOrderingTag = "korvan_lu_ordering";

void finalize_ordering(SEXP ptr) {
  delete static_cast<std::shared_ptr<const korvan::LuOrdering>*>(R_ExternalPtrAddr(ptr));
  R_ClearExternalPtr(ptr);
}

// The column order behind `ptr`: NULL (none), an order made by a sparse
// factorisation (one that did not survive serialisation: none), or a system
// (its order, or with `regularised` that of its regularised system); an R
// error for anything else.
std::shared_ptr<const korvan::LuOrdering> ordering_of(SEXP ptr, const char* routine,
                                                      bool regularised = false) {
  if (Rf_isNull(ptr)) return nullptr;
  if (TYPEOF(ptr) == EXTPTRSXP && R_ExternalPtrTag(ptr) == Rf_install(kOrderingTag)) {
    auto* held = static_cast<std::shared_ptr<const korvan::LuOrdering>*>(R_ExternalPtrAddr(ptr));
    return held ? *held : nullptr;
  }
  if (TYPEOF(ptr) == EXTPTRSXP && R_ExternalPtrTag(ptr) == Rf_install(kTag)) {
    const korvan::KktSystem& other = system_of(ptr, routine);
    return regularised ? other.regularised_ordering : other.ordering;
  }
  Rcpp::stop("%s: `ordering` must be NULL, a column order made by a sparse factorisation or a "
             "system made by cpp_kkt_new()", routine);
}

SEXP ordering_ptr(const std::shared_ptr<const korvan::LuOrdering>& order) {
  if (!order) return R_NilValue;
  SEXP ptr = PROTECT(R_MakeExternalPtr(new std::shared_ptr<const korvan::LuOrdering>(order),
                                       Rf_install(kOrderingTag), R_NilValue));
  R_RegisterCFinalizerEx(ptr, finalize_ordering, TRUE);
  UNPROTECT(1);
  return ptr;
}

void check_budget(const char* routine, double max_entries) {
  if (std::isnan(max_entries) || max_entries <= 0)
    Rcpp::stop("%s: `max_entries` must be a positive number", routine);
}

Rcpp::List outcome_of(const korvan::SparseFactorOutcome& out,
                      const std::shared_ptr<const korvan::LuOrdering>& used) {
  const char* status = out.status == korvan::LuStatus::ok           ? "ok"
                       : out.status == korvan::LuStatus::zero_pivot ? "singular"
                                                                    : "too_large";
  return Rcpp::List::create(Rcpp::Named("status") = status, Rcpp::Named("entries") = out.entries,
                            Rcpp::Named("reused") = out.reused,
                            Rcpp::Named("ordering") = ordering_ptr(used));
}

}  // namespace

/// Gives the system the sparse LU S[p, q] = L·U of its own S, made here
/// (left-looking, partial pivoting; a candidate on S's diagonal within
/// `pivot_tol` of the largest is preferred), unless L and U would hold more
/// than `max_entries` entries: with the column order `ordering` (NULL, an
/// order from an earlier factorisation, or a system, whose order is taken)
/// when it was made by `method` ("normal_equations", "symmetric", "colamd" or
/// "natural") for S's pattern, else with a new one. Returns list(status ("ok",
/// "singular": a zero pivot, "too_large"), entries (of L and U; for
/// "too_large" the count that passed the budget), reused (whether the order
/// given was taken), ordering (the order used, an external pointer to hand to
/// the next system)). A factorisation that fails leaves the system without a
/// factor.
// [[Rcpp::export(rng = false)]]
Rcpp::List cpp_kkt_factor_sparse(SEXP k, double max_entries, SEXP ordering,
                                 double pivot_tol = 1.0,
                                 std::string method = "normal_equations") {
  const char* routine = "cpp_kkt_factor_sparse";
  korvan::KktSystem& sys = system_of(k, routine);
  check_budget(routine, max_entries);
  if (!(pivot_tol >= 0 && pivot_tol <= 1))
    Rcpp::stop("%s: `pivot_tol` must be a number in [0, 1]", routine);
  korvan::LuOrderingMethod how;
  if (method == "normal_equations") how = korvan::LuOrderingMethod::normal_equations;
  else if (method == "symmetric") how = korvan::LuOrderingMethod::symmetric;
  else if (method == "colamd") how = korvan::LuOrderingMethod::colamd;
  else if (method == "natural") how = korvan::LuOrderingMethod::natural;
  else Rcpp::stop("%s: unknown `method` \"%s\"", routine, method.c_str());
  const std::shared_ptr<const korvan::LuOrdering> order = ordering_of(ordering, routine);
  const korvan::SparseFactorOutcome out = korvan::interruptible(
      [&] { return korvan::factor_sparse(sys, max_entries, order, pivot_tol, how); });
  return outcome_of(out, sys.ordering);
}

/// Gives the system the sparse LU of its statically regularised S + mu·Σ,
/// Σ = diag(I_n, −I) (n the unknowns of x), with J's scaling, for
/// cpp_kkt_regularised_solve() (refinement's regularised steps); it replaces
/// any earlier one. Budget, column order and result as for
/// cpp_kkt_factor_sparse() (the order is that of S's pattern with its full
/// diagonal; a system given as `ordering` lends the order of its own
/// regularised system).
// [[Rcpp::export(rng = false)]]
Rcpp::List cpp_kkt_factor_regularised(SEXP k, int n, double mu, double max_entries,
                                      SEXP ordering) {
  const char* routine = "cpp_kkt_factor_regularised";
  korvan::KktSystem& sys = system_of(k, routine);
  if (n == NA_INTEGER || n < 0 || n > sys.S.rows())
    Rcpp::stop("%s: `n` must be an integer between 0 and the order of the system (%d)", routine,
               static_cast<int>(sys.S.rows()));
  if (!std::isfinite(mu) || mu <= 0) Rcpp::stop("%s: `mu` must be a positive number", routine);
  check_budget(routine, max_entries);
  const std::shared_ptr<const korvan::LuOrdering> order = ordering_of(ordering, routine, true);
  const korvan::SparseFactorOutcome out = korvan::interruptible(
      [&] { return korvan::factor_regularised(sys, n, mu, max_entries, order); });
  return outcome_of(out, sys.regularised_ordering);
}

/// X with J·X = B for the columns of B by the system's regularised factor
/// (cpp_kkt_factor_regularised(), of S + mu·Σ for the `mu` given) with up to
/// `steps` steps of iterative refinement against J itself
/// (kkt_refined_solve()'s rules): list(X, residual), each column's relative
/// residual.
// [[Rcpp::export(rng = false)]]
Rcpp::List cpp_kkt_regularised_solve(SEXP k, double mu, const Eigen::MatrixXd& B, int steps) {
  const char* routine = "cpp_kkt_regularised_solve";
  const korvan::KktSystem& sys = system_of(k, routine);
  if (!sys.regularised) Rcpp::stop("%s: the system has no regularised factor", routine);
  if (!(mu == sys.regularised_mu))
    Rcpp::stop("%s: the system's regularised factor is that of mu = %g, not %g", routine,
               sys.regularised_mu, mu);
  korvan::check_shape(routine, "B", B.rows(), B.cols(), static_cast<int>(sys.S.rows()), B.cols(),
                      "the order of the system");
  Eigen::VectorXd residual;
  Eigen::MatrixXd X = korvan::interruptible([&] {
    return korvan::kkt_refined_solve(*sys.regularised, sys.scaled(), B, false,
                                     steps == NA_INTEGER || steps < 0 ? 0 : steps, residual);
  });
  return Rcpp::List::create(Rcpp::Named("X") = X, Rcpp::Named("residual") = residual);
}

/// The system's sparse factor S[p + 1, q + 1] = L·U (with `regularised`, that
/// of S + mu·Σ) as R objects, a copy with the row indices sorted: list(L, U,
/// p, q), p and q zero-based; NULL when it has none (for tests and
/// benchmarks; the solves never need it in R).
// [[Rcpp::export(rng = false)]]
SEXP cpp_kkt_factor_parts(SEXP k, bool regularised) {
  const korvan::KktSystem& sys = system_of(k, "cpp_kkt_factor_parts");
  const auto& factor = regularised ? sys.regularised : sys.factor;
  const korvan::LuFactor* F = factor ? factor->sparse_view() : nullptr;
  if (F == nullptr) return R_NilValue;
  const int n = static_cast<int>(F->L.cols());
  // a transpose twice sorts each column's rows
  const korvan::SparseMatrix L = korvan::SparseMatrix(korvan::SparseMatrix(F->L.transpose()).transpose());
  const korvan::SparseMatrix U = korvan::SparseMatrix(korvan::SparseMatrix(F->U.transpose()).transpose());
  return Rcpp::List::create(Rcpp::Named("L") = Rcpp::wrap(L), Rcpp::Named("U") = Rcpp::wrap(U),
                            Rcpp::Named("p") = Rcpp::IntegerVector(F->p, F->p + n),
                            Rcpp::Named("q") = Rcpp::IntegerVector(F->q, F->q + n));
}

/// Gives the system a dense LU (full pivoting) of its own S; TRUE when it met
/// an exactly zero pivot (J is singular).
// [[Rcpp::export(rng = false)]]
bool cpp_kkt_factor_dense(SEXP k) {
  const char* routine = "cpp_kkt_factor_dense";
  korvan::KktSystem& sys = system_of(k, routine);
  korvan::check_dense_memory(routine, sys.S.rows(), sys.S.rows(), 2);
  sys.factor = korvan::dense_kkt_factor(sys.scaled(), sys.norm1);
  return sys.factor->zero_pivot();
}

/// Lets system `k` solve with the factor of system `from` (of a J at a point
/// near k's), shared; k's solves refine against its own J.
// [[Rcpp::export(rng = false)]]
void cpp_kkt_borrow(SEXP k, SEXP from) {
  const char* routine = "cpp_kkt_borrow";
  korvan::KktSystem& sys = system_of(k, routine);
  const korvan::KktSystem& other = system_of(from, routine);
  if (other.S.rows() != sys.S.rows())
    Rcpp::stop("%s: the two systems differ in order (%d and %d)", routine,
               static_cast<int>(sys.S.rows()), static_cast<int>(other.S.rows()));
  factor_of(other, routine);
  sys.factor = other.factor;
}

/// X with J·X = B (Jᵀ·X = B with transpose) for the columns of B (on up to
/// `threads` threads, at most 2, for a large block), by the
/// system's factor with up to `steps` steps of iterative refinement against
/// its own J (with `extended`, residuals in extended precision):
/// list(X, residual, backward, error, steps), each column's relative residual
/// ‖B − J·X‖ / ‖B‖, its backward error in the equilibrated system and, with
/// `extended`, its estimated relative error (kkt_refined_solve()), and the
/// refinement steps taken over all columns.
// [[Rcpp::export(rng = false)]]
Rcpp::List cpp_kkt_solve(SEXP k, const Eigen::MatrixXd& B, bool transpose, int steps,
                         bool extended, int threads) {
  const char* routine = "cpp_kkt_solve";
  const korvan::KktSystem& sys = system_of(k, routine);
  factor_of(sys, routine);
  korvan::check_shape(routine, "B", B.rows(), B.cols(), static_cast<int>(sys.S.rows()),
                      B.cols(), "the order of the system");
  Eigen::VectorXd residual;
  korvan::RefineReport report;
  report.extended = extended;
  report.threads = threads == NA_INTEGER ? 1 : std::max(1, std::min(threads, 2));
  Eigen::MatrixXd X = korvan::interruptible(
      [&] { return sys.solve(B, transpose, steps < 0 ? 0 : steps, residual, &report); });
  return Rcpp::List::create(Rcpp::Named("X") = X, Rcpp::Named("residual") = residual,
                            Rcpp::Named("backward") = report.backward,
                            Rcpp::Named("error") = report.error,
                            Rcpp::Named("steps") = static_cast<double>(report.steps));
}

/// The reciprocal 1-norm condition estimate of the factored matrix (0 for a
/// zero pivot).
// [[Rcpp::export(rng = false)]]
double cpp_kkt_rcond(SEXP k) {
  const korvan::KktSystem& sys = system_of(k, "cpp_kkt_rcond");
  if (!sys.factor) Rcpp::stop("cpp_kkt_rcond: the system has no factor");
  return korvan::interruptible([&] { return korvan::kkt_rcond(*sys.factor); });
}

/// J·X (Jᵀ·X with transpose) for the columns of X.
// [[Rcpp::export(rng = false)]]
Eigen::MatrixXd cpp_kkt_product(SEXP k, const Eigen::MatrixXd& X, bool transpose) {
  const char* routine = "cpp_kkt_product";
  const korvan::KktSystem& sys = system_of(k, routine);
  korvan::check_shape(routine, "X", X.rows(), X.cols(), static_cast<int>(sys.S.rows()),
                      X.cols(), "the order of the system");
  return korvan::interruptible([&] { return sys.product(X, transpose); });
}

/// The Tikhonov solutions of J·X = B (Jᵀ·X = B with transpose) of a singular
/// J, in J's own scaling: X = c∘(SᵀS + mu²I)⁻¹Sᵀ(r∘B) (X = r∘(SSᵀ + mu²I)⁻¹S(c∘B)),
/// S = diag(r)·J·diag(c), through the LDLᵀ factor of the augmented system
/// K = [[mu·I, S], [Sᵀ, −mu·I]], which the system makes on first use (or
/// for another mu) and keeps, with up to `steps` steps of refinement against
/// K. A factor over `max_entries` entries is not made. Returns list(status
/// ("ok", "zero_pivot" or "too_large"), factored (whether this call made a
/// factor), entries (of the factor, from its analysis), X and residual
/// (each column's relative residual against J) and residual_K (against K);
/// X and the residuals are NULL unless the status is "ok").
// [[Rcpp::export(rng = false)]]
Rcpp::List cpp_kkt_tikhonov_solve(SEXP k, const Eigen::MatrixXd& B, bool transpose, double mu,
                                  double max_entries, int steps) {
  const char* routine = "cpp_kkt_tikhonov_solve";
  korvan::KktSystem& sys = system_of(k, routine);
  korvan::check_shape(routine, "B", B.rows(), B.cols(), static_cast<int>(sys.S.rows()), B.cols(),
                      "the order of the system");
  if (!std::isfinite(mu) || mu <= 0) Rcpp::stop("%s: `mu` must be a positive number", routine);
  if (std::isnan(max_entries) || max_entries <= 0)
    Rcpp::stop("%s: `max_entries` must be a positive number", routine);
  if (steps == NA_INTEGER || steps < 0)
    Rcpp::stop("%s: `steps` must be a nonnegative integer", routine);
  // K has twice J's order and S's entries and a diagonal: its indices and
  // entry count must stay below INT_MAX
  if (sys.S.rows() > (INT_MAX - 2) / 2 ||
      static_cast<double>(sys.S.nonZeros()) + 2.0 * static_cast<double>(sys.S.rows()) >= INT_MAX)
    Rcpp::stop("%s: the system is too large", routine);
  // the right-hand sides and solutions of K, the residual blocks: about six
  // of 2N × k
  korvan::check_dense_memory(routine, 2 * sys.S.rows(), B.cols(), 6);
  bool made = false;
  const korvan::LdlStatus status = korvan::interruptible(
      [&] { return korvan::kkt_augmented_factor(sys, mu, max_entries, made); });
  const char* name = status == korvan::LdlStatus::ok           ? "ok"
                     : status == korvan::LdlStatus::zero_pivot ? "zero_pivot"
                                                               : "too_large";
  const double entries = static_cast<double>(sys.augmented->symbolic->entries());
  if (status != korvan::LdlStatus::ok) {
    return Rcpp::List::create(Rcpp::Named("status") = name, Rcpp::Named("factored") = made,
                              Rcpp::Named("entries") = entries, Rcpp::Named("X") = R_NilValue,
                              Rcpp::Named("residual") = R_NilValue,
                              Rcpp::Named("residual_K") = R_NilValue);
  }
  Eigen::VectorXd residual, residual_K;
  Eigen::MatrixXd X = korvan::interruptible([&] {
    return korvan::kkt_tikhonov_solve(sys, B, transpose, steps, residual, residual_K);
  });
  return Rcpp::List::create(Rcpp::Named("status") = name, Rcpp::Named("factored") = made,
                            Rcpp::Named("entries") = entries, Rcpp::Named("X") = X,
                            Rcpp::Named("residual") = residual,
                            Rcpp::Named("residual_K") = residual_K);
}

/// The equality-constrained QP of an active set, [[P, Aᵀ], [A, 0]] (x, y) =
/// (−q, b), A the active rows (k × n) and P the n × n objective (both
/// triangles or the upper one; 0 × 0 for none), through the LDLᵀ factor of
/// [[P + δI, Aᵀ], [A, −δI]] with up to `steps` proximal steps of refinement
/// against the unregularised system from (x0, y0) (refinement's polish of
/// LPs and QPs). A factor
/// over `max_entries` entries is not made. Returns list(status ("ok",
/// "zero_pivot" or "too_large"), x, y (NULL unless ok), residual (relative,
/// against the unregularised system), steps).
// [[Rcpp::export(rng = false)]]
Rcpp::List cpp_active_set_solve(const korvan::DgCMatrixView& P, const korvan::DgCMatrixView& A,
                                const Eigen::VectorXd& q, const Eigen::VectorXd& b,
                                const Eigen::VectorXd& x0, const Eigen::VectorXd& y0,
                                double delta, int steps, double max_entries) {
  const char* routine = "cpp_active_set_solve";
  const int k = A.rows(), n = A.cols();
  if (!(P.rows() == 0 && P.cols() == 0))
    korvan::check_shape(routine, "P", P.rows(), P.cols(), n, n, "the number of columns of A");
  korvan::check_length(routine, "q", q.size(), n, "the number of columns of A");
  korvan::check_length(routine, "b", b.size(), k, "the number of rows of A");
  korvan::check_length(routine, "x0", x0.size(), n, "the number of columns of A");
  korvan::check_length(routine, "y0", y0.size(), k, "the number of rows of A");
  if (!std::isfinite(delta) || delta <= 0)
    Rcpp::stop("%s: `delta` must be a positive number", routine);
  if (steps == NA_INTEGER || steps < 0)
    Rcpp::stop("%s: `steps` must be a nonnegative integer", routine);
  if (std::isnan(max_entries) || max_entries <= 0)
    Rcpp::stop("%s: `max_entries` must be a positive number", routine);
  // the KKT system's order and entries (both triangles of P at most, A, a
  // diagonal) must stay below INT_MAX
  if (static_cast<double>(n) + k > INT_MAX - 1 ||
      static_cast<double>(P.nonzeros()) + static_cast<double>(A.nonzeros()) + n + k >= INT_MAX)
    Rcpp::stop("%s: the system is too large", routine);
  const korvan::ActiveSetSolve out = korvan::interruptible([&] {
    return korvan::active_set_solve(P.map(), A.map(), q, b, x0, y0, delta, steps, max_entries);
  });
  const bool ok = out.status == korvan::LdlStatus::ok;
  const char* name = ok ? "ok" : out.status == korvan::LdlStatus::zero_pivot ? "zero_pivot"
                                                                             : "too_large";
  return Rcpp::List::create(
      Rcpp::Named("status") = name, Rcpp::Named("x") = ok ? Rcpp::wrap(out.x) : R_NilValue,
      Rcpp::Named("y") = ok ? Rcpp::wrap(out.y) : R_NilValue,
      Rcpp::Named("residual") = ok ? out.residual : NA_REAL, Rcpp::Named("steps") = out.steps);
}

/// Newton refinement of a solver's point (x, y, s) of the program with A
/// (m × n, slots) and one triangle of P (slots; Pp of length 0: no P), b, c
/// and the cones (kkt/refine.h): at most `steps` steps and `budget`
/// factorisations of J, the dense backend for systems of order up to
/// `dense_max`, a sparse factor's budget of `max_entries` entries, and the
/// column order `ordering` (NULL, an order) to try first. Returns list(x, y,
/// s, v, q, k, before, factorisations, orderings_made, ordering, factor_rows,
/// stop, handed, handed_x, handed_v, handed_backend, handed_entries): the
/// best point with its measure and step, the solver's point's measure, the
/// work done, the order last used, why it stopped ("step_limit", "rounding",
/// "stalled", "budget", "singular"), and the system factored at (or last
/// before) the best point, as a system object (NULL when none) with its
/// point and its factor's backend and entries.
// [[Rcpp::export(rng = false)]]
Rcpp::List cpp_refine_newton(int m, int n, const Rcpp::IntegerVector& Ap,
                             const Rcpp::IntegerVector& Ai, const Rcpp::NumericVector& Ax,
                             const Rcpp::IntegerVector& Pp, const Rcpp::IntegerVector& Pi,
                             const Rcpp::NumericVector& Px, const Eigen::VectorXd& b,
                             const Eigen::VectorXd& c, const Rcpp::List& cones,
                             const Eigen::VectorXd& x, const Eigen::VectorXd& y,
                             const Eigen::VectorXd& s, int steps, double budget, int dense_max,
                             double max_entries, SEXP ordering) {
  const char* routine = "cpp_refine_newton";
  if (m == NA_INTEGER || n == NA_INTEGER || m < 0 || n < 0)
    Rcpp::stop("%s: negative dimensions", routine);
  korvan::stacked_size(routine, n, m);
  const korvan::SparseRef A = korvan::map_csc_slots(routine, "A", m, n, Ap, Ai, Ax);
  const korvan::SparseMatrix none(n, n);
  const korvan::SparseRef P =
      Pp.size() > 0 ? korvan::map_csc_slots(routine, "P", n, n, Pp, Pi, Px) : korvan::SparseRef(none);
  korvan::check_program_lengths(routine, m, n, b.size(), c.size(), x.size(), y.size(), s.size());
  const korvan::ConeList list = korvan::cones_from_list_all(cones);
  korvan::check_length(routine, "y", y.size(), korvan::_get_D_size(list),
                       "the total length of the cone list");
  if (steps == NA_INTEGER || steps < 0) Rcpp::stop("%s: `steps` must be a nonnegative integer", routine);
  if (std::isnan(budget) || budget < 0) Rcpp::stop("%s: `budget` must be a nonnegative number", routine);
  if (dense_max == NA_INTEGER) Rcpp::stop("%s: `dense_max` must be an integer", routine);
  check_budget(routine, max_entries);
  korvan::NewtonOptions options;
  options.steps = steps;
  options.budget = budget;
  options.dense_max = dense_max;
  options.max_entries = max_entries;
  const korvan::ProgramData d{A, P, b, c};
  korvan::NewtonResult r = korvan::interruptible(
      [&] { return korvan::refine_newton(d, list, x, y, s, options, ordering_of(ordering, routine)); });
  const char* stop = r.stop == korvan::NewtonStop::rounding   ? "rounding"
                     : r.stop == korvan::NewtonStop::stalled  ? "stalled"
                     : r.stop == korvan::NewtonStop::budget   ? "budget"
                     : r.stop == korvan::NewtonStop::singular ? "singular"
                                                              : "step_limit";
  SEXP handed = R_NilValue;
  Rcpp::RObject handed_x = R_NilValue, handed_v = R_NilValue;
  Rcpp::String backend(NA_STRING);
  double entries = NA_REAL;
  if (r.handed) {
    backend = r.handed->factor->backend();
    entries = r.handed->factor->entries();
    handed_x = Rcpp::wrap(r.handed_x);
    handed_v = Rcpp::wrap(r.handed_v);
    handed = PROTECT(R_MakeExternalPtr(r.handed.release(), Rf_install(kTag), R_NilValue));
    R_RegisterCFinalizerEx(handed, finalize, TRUE);
  } else {
    PROTECT(handed);
  }
  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("x") = r.x, Rcpp::Named("y") = r.y, Rcpp::Named("s") = r.s,
      Rcpp::Named("v") = r.v, Rcpp::Named("q") = r.q, Rcpp::Named("k") = r.k,
      Rcpp::Named("before") = r.before, Rcpp::Named("factorisations") = r.factorisations,
      Rcpp::Named("orderings_made") = r.orderings_made,
      Rcpp::Named("ordering") = ordering_ptr(r.ordering),
      Rcpp::Named("factor_rows") = r.factor_rows, Rcpp::Named("stop") = stop,
      Rcpp::Named("handed") = handed, Rcpp::Named("handed_x") = handed_x,
      Rcpp::Named("handed_v") = handed_v, Rcpp::Named("handed_backend") = backend,
      Rcpp::Named("handed_entries") = entries);
  UNPROTECT(1);
  return out;
}
