// The routines after the nine: the cone kinds over a whole product cone (every
// kind of the table, the power cone included), the products of the
// derivative's pieces, the operators M and J kept for many LSQR solves, and
// the optimality residuals of a solution (the linearised optimality system's
// own object is in system_kkt.cpp). The R layer's derivative roads,
// refinement and checks are built on them; the nine registered kernels stay
// as they are.
#include <RcppEigen.h>

#include <cmath>
#include <memory>

#include "cones/kind.h"
#include "cones/product.h"
#include "deriv/deriv.h"
#include "cones/dprojection.h"
#include "kkt/kkt.h"
#include "kkt/lu.h"
#include "kkt/quality.h"
#include "korvan_types.h"
#include "linop/linear_operator.h"
#include "lsqr/lsqr.h"
#include "r_interface/cone_list.h"
#include "r_interface/interrupt.h"
#include "r_interface/size_checks.h"

namespace {

const char* const kConeTotal = "the total length of the cone list";

korvan::ConeList decoded(const char* routine, const Rcpp::List& cones, Eigen::Index length) {
  korvan::ConeList list = korvan::cones_from_list_all(cones);
  korvan::check_length(routine, "x", length, korvan::_get_D_size(list), kConeTotal);
  return list;
}

/// The matrix-free M kept between calls, behind an external pointer.
struct KeptOperator {
  korvan::LinearOperator M;
  int N;
};

}  // namespace

/// Whether `x`, an S4 object of class exactly dgCMatrix, has the slots that
/// make it valid: Dim two non-negative integers, p of ncol + 1 non-decreasing
/// integers from 0, i and x (doubles) of p[ncol] entries each, i's row
/// indices in range and strictly increasing within a column, Dimnames a list
/// of two (NULL or character vectors of the matching lengths), factors a
/// list. What validObject() checks of such an object, in one pass, without
/// its S4 dispatch (which costs more than a small solve); TRUE when valid.
// [[Rcpp::export(rng = false)]]
bool cpp_valid_dgc(SEXP x) {
  if (!Rf_isS4(x)) return false;
  const auto slot = [&](const char* name) -> SEXP {
    SEXP sym = Rf_install(name);
    return R_has_slot(x, sym) ? R_do_slot(x, sym) : R_NilValue;
  };
  SEXP dim = slot("Dim"), p = slot("p"), i = slot("i"), v = slot("x");
  SEXP dimnames = slot("Dimnames"), factors = slot("factors");
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) return false;
  const int rows = INTEGER(dim)[0], cols = INTEGER(dim)[1];
  if (rows == NA_INTEGER || cols == NA_INTEGER || rows < 0 || cols < 0) return false;
  if (TYPEOF(p) != INTSXP || XLENGTH(p) != static_cast<R_xlen_t>(cols) + 1) return false;
  const int* pp = INTEGER(p);
  if (pp[0] != 0) return false;
  for (int j = 0; j < cols; ++j)
    if (pp[j + 1] == NA_INTEGER || pp[j + 1] < pp[j]) return false;
  const int nnz = pp[cols];
  if (TYPEOF(i) != INTSXP || XLENGTH(i) != nnz) return false;
  if (TYPEOF(v) != REALSXP || XLENGTH(v) != nnz) return false;
  const int* ii = INTEGER(i);
  for (int j = 0; j < cols; ++j) {
    for (int k = pp[j]; k < pp[j + 1]; ++k) {
      if (ii[k] == NA_INTEGER || ii[k] < 0 || ii[k] >= rows) return false;
      if (k > pp[j] && ii[k] <= ii[k - 1]) return false;
    }
  }
  if (TYPEOF(dimnames) != VECSXP || XLENGTH(dimnames) != 2) return false;
  for (int k = 0; k < 2; ++k) {
    SEXP names = VECTOR_ELT(dimnames, k);
    if (names == R_NilValue) continue;
    if (TYPEOF(names) != STRSXP || XLENGTH(names) != (k == 0 ? rows : cols)) return false;
  }
  if (TYPEOF(factors) != VECSXP) return false;
  return true;
}

/// Whether every element of the list `data` is, by name, the very same object
/// (the same pointer, not an equal copy) as the element of that name in the
/// list `x`: how a solution's cache entry knows, in O(1), that the solution
/// still holds the objects the entry was computed from.
// [[Rcpp::export(rng = false)]]
bool cpp_same_objects(SEXP data, SEXP x) {
  if (TYPEOF(data) != VECSXP || TYPEOF(x) != VECSXP) return false;
  SEXP dn = Rf_getAttrib(data, R_NamesSymbol), xn = Rf_getAttrib(x, R_NamesSymbol);
  if (TYPEOF(dn) != STRSXP || TYPEOF(xn) != STRSXP) return false;
  const R_xlen_t nd = Rf_xlength(data), nx = Rf_xlength(x);
  for (R_xlen_t i = 0; i < nd; ++i) {
    SEXP name = STRING_ELT(dn, i);
    SEXP found = R_NilValue;
    bool has = false;
    for (R_xlen_t j = 0; j < nx; ++j) {
      if (STRING_ELT(xn, j) == name) {   // (names are cached CHARSXPs)
        found = VECTOR_ELT(x, j);
        has = true;
        break;
      }
    }
    // a NULL element (no P) matches a missing one
    if (!has) found = R_NilValue;
    if (found != VECTOR_ELT(data, i)) return false;
  }
  return true;
}

/// Projection of x onto the product cone (or onto its dual), accurate to
/// rounding, for every kind of cone.
// [[Rcpp::export(rng = false)]]
Eigen::VectorXd cpp_cone_project(const Eigen::VectorXd& x, const Rcpp::List& cones, bool dual) {
  const korvan::ConeList list = decoded("cpp_cone_project", cones, x.size());
  return korvan::project_cone(x, list, dual);
}

/// The derivative of that projection as sparse pieces D = delta + W·C·Wᵀ:
/// list(delta, W, C) of dgCMatrix objects. `kernel` takes the kernels' form of
/// a kind that has one of its own (the exponential cone); a second-order cone
/// of dimension at least `soc_lowrank_min` is a diagonal plus rank two.
// [[Rcpp::export(rng = false)]]
Rcpp::List cpp_cone_dprojection(const Eigen::VectorXd& x, const Rcpp::List& cones, bool dual,
                                bool kernel, int soc_lowrank_min) {
  const korvan::ConeList list = decoded("cpp_cone_dprojection", cones, x.size());
  korvan::JacobianOptions options;
  options.kernel = kernel;
  options.soc_lowrank_min = soc_lowrank_min < 1 ? 1 : soc_lowrank_min;
  korvan::DPieces d = korvan::dprojection_pieces(x, list, dual, options);
  return Rcpp::List::create(Rcpp::Named("delta") = Rcpp::wrap(d.delta),
                            Rcpp::Named("W") = Rcpp::wrap(d.W), Rcpp::Named("C") = Rcpp::wrap(d.C));
}

/// The margin of every cone from the points where the projection is not
/// differentiable: list(start (1-based), len, margin, scale), one entry per
/// cone (per entry of an orthant).
// [[Rcpp::export(rng = false)]]
Rcpp::List cpp_cone_margins(const Eigen::VectorXd& x, const Rcpp::List& cones, bool dual) {
  const korvan::ConeList list = decoded("cpp_cone_margins", cones, x.size());
  const korvan::ConeMargins margins = korvan::cone_margins(x, list, dual);
  const R_xlen_t k = static_cast<R_xlen_t>(margins.size());
  Rcpp::IntegerVector start(k), len(k);
  Rcpp::NumericVector margin(k), scale(k);
  for (R_xlen_t i = 0; i < k; ++i) {
    const korvan::ConeMargin& c = margins[static_cast<std::size_t>(i)];
    start[i] = c.start + 1;
    len[i] = c.len;
    margin[i] = c.value;
    scale[i] = c.scale;
  }
  return Rcpp::List::create(Rcpp::Named("start") = start, Rcpp::Named("len") = len,
                            Rcpp::Named("margin") = margin, Rcpp::Named("scale") = scale);
}

/// The steps along x + t·dV[, l] for each column l of dV to the first point
/// where the projection (onto the dual cone with `dual`) is not
/// differentiable: list(lower, upper, exact), lower and upper of length
/// ncol(dV) (NA for a direction with an entry that is not finite, for all
/// directions when x is not finite on a cone with kinks, and where no step
/// could be found), exact whether every step found is that of the straight
/// line (not a first-order estimate).
// [[Rcpp::export(rng = false)]]
Rcpp::List cpp_cone_kink_steps(const Eigen::VectorXd& x, const Eigen::MatrixXd& dV,
                               const Rcpp::List& cones, bool dual) {
  const char* routine = "cpp_cone_kink_steps";
  const korvan::ConeList list = decoded(routine, cones, x.size());
  korvan::check_shape(routine, "dV", dV.rows(), dV.cols(), x.size(), dV.cols(),
                      "the length of x");
  const korvan::KinkSteps st =
      korvan::interruptible([&] { return korvan::cone_kink_steps(x, dV, list, dual); });
  const R_xlen_t k = static_cast<R_xlen_t>(dV.cols());
  Rcpp::NumericVector lower(k), upper(k);
  for (R_xlen_t l = 0; l < k; ++l) {
    lower[l] = std::isnan(st.lower[l]) ? NA_REAL : st.lower[l];
    upper[l] = std::isnan(st.upper[l]) ? NA_REAL : st.upper[l];
  }
  return Rcpp::List::create(Rcpp::Named("lower") = lower, Rcpp::Named("upper") = upper,
                            Rcpp::Named("exact") = st.exact);
}

/// The table of cone kinds as the compiled code holds it, one entry per kind:
/// list(codes, label, size_word, min_size, max_size, in_kernels,
/// kernel_accurate, kinks = whether its projection has points where it is
/// not differentiable (a kink_step), block_length = the lengths of one cone
/// of sizes 1 to 4).
/// The R table of kinds is checked against it by the tests.
// [[Rcpp::export(rng = false)]]
Rcpp::List cpp_cone_kinds() {
  Rcpp::List out;
  for (int t = 0;; ++t) {
    const korvan::ConeKind* kind = korvan::find_cone_kind(static_cast<korvan::ConeType>(t));
    if (kind == nullptr) break;
    Rcpp::CharacterVector codes;
    for (const char* c : kind->codes)
      if (c != nullptr) codes.push_back(c);
    Rcpp::NumericVector lengths(4);
    for (int s = 1; s <= 4; ++s) lengths[s - 1] = static_cast<double>(kind->block_length(s));
    out.push_back(Rcpp::List::create(
        Rcpp::Named("codes") = codes, Rcpp::Named("label") = kind->label,
        Rcpp::Named("size_word") = kind->size_word, Rcpp::Named("min_size") = kind->min_size,
        Rcpp::Named("max_size") = kind->max_size, Rcpp::Named("in_kernels") = kind->in_kernels,
        Rcpp::Named("kernel_accurate") = kind->kernel_accurate,
        Rcpp::Named("kinks") = kind->kink_step != nullptr, Rcpp::Named("block_length") = lengths));
  }
  return out;
}

/// M = (Q − I)·blockdiag(I, DΠ_K*(v), [w >= 0]) + I, built once and kept
/// behind an external pointer for cpp_lsqr_operator(): the kernels' derivative
/// for the kinds they know, the derivative pieces for the others.
// [[Rcpp::export(rng = false)]]
SEXP cpp_M_operator(const korvan::DgCMatrixView& Q, const Rcpp::List& cones,
                    const Eigen::VectorXd& u, const Eigen::VectorXd& v, double w) {
  const char* routine = "cpp_M_operator";
  const korvan::ConeList list = korvan::cones_from_list_all(cones);
  const int n = korvan::stacked_size(routine, u.size(), v.size());
  korvan::check_length(routine, "v", v.size(), korvan::_get_D_size(list), kConeTotal);
  korvan::check_shape(routine, "Q", Q.rows(), Q.cols(), n, n, "N = length(u) + length(v) + 1");
  auto kept = std::make_unique<KeptOperator>(
      KeptOperator{korvan::M_operator_any(Q.copy(), list, u, v, w), n});
  Rcpp::XPtr<KeptOperator> ptr(kept.release(), true, Rf_install("korvan_operator"));
  ptr.attr("class") = "korvan_operator";
  return ptr;
}

/// LSQR on a kept M (or its transpose) for each column of R; the solutions as
/// the columns of a matrix and the statistics as vectors, one entry per column.
// [[Rcpp::export(rng = false)]]
Rcpp::List cpp_lsqr_operator(SEXP op, const Eigen::MatrixXd& R, bool adjoint, double damp,
                             double atol, double btol, double conlim, int iter_lim) {
  const char* routine = "cpp_lsqr_operator";
  if (TYPEOF(op) != EXTPTRSXP || R_ExternalPtrTag(op) != Rf_install("korvan_operator"))
    Rcpp::stop("%s: `op` must be an operator made by cpp_M_operator() or cpp_J_operator()", routine);
  Rcpp::XPtr<KeptOperator> ptr(op);
  if (ptr.get() == nullptr)
    Rcpp::stop("%s: the operator is gone (it does not survive serialisation)", routine);
  const KeptOperator& kept = *ptr;
  korvan::check_shape(routine, "R", R.rows(), R.cols(), kept.N, R.cols(),
                      "N, the order of the operator");
  const korvan::LinearOperator A = adjoint ? kept.M.transpose() : kept.M;
  const Eigen::Index k = R.cols();
  Eigen::MatrixXd X(R.rows(), k);
  Rcpp::IntegerVector istop(k), itn(k);
  Rcpp::NumericVector r1norm(k), r2norm(k), anorm(k), acond(k), arnorm(k), xnorm(k);
  for (Eigen::Index j = 0; j < k; ++j) {
    const korvan::LsqrResult r = korvan::interruptible(
        [&] { return korvan::lsqr(A, R.col(j), damp, atol, btol, conlim, iter_lim); });
    X.col(j) = r.solution;
    istop[j] = r.istop;
    itn[j] = r.itn;
    r1norm[j] = r.r1norm;
    r2norm[j] = r.r2norm;
    anorm[j] = r.anorm;
    acond[j] = r.acond;
    arnorm[j] = r.arnorm;
    xnorm[j] = r.xnorm;
  }
  return Rcpp::List::create(Rcpp::Named("solution") = Rcpp::wrap(X), Rcpp::Named("istop") = istop,
                            Rcpp::Named("itn") = itn, Rcpp::Named("r1norm") = r1norm,
                            Rcpp::Named("r2norm") = r2norm, Rcpp::Named("anorm") = anorm,
                            Rcpp::Named("acond") = acond, Rcpp::Named("arnorm") = arnorm,
                            Rcpp::Named("xnorm") = xnorm);
}

/// The linearised optimality system J = [[P, AᵀD], [A, D − I]] at v as a
/// matrix-free operator of order n + m (D = DΠ_K*(v), each kind's accurate
/// derivative, applied without forming it: a PSD block costs O(n³) per
/// product, not the O(n⁴) of its dense block), kept behind an external
/// pointer for cpp_lsqr_operator(): LSQR on J where its factor does not fit.
/// P holds both triangles, or is 0 × 0 for a linear objective.
// [[Rcpp::export(rng = false)]]
SEXP cpp_J_operator(const korvan::DgCMatrixView& A, const korvan::DgCMatrixView& P,
                    const Rcpp::List& cones, const Eigen::VectorXd& v) {
  const char* routine = "cpp_J_operator";
  const korvan::ConeList list = korvan::cones_from_list_all(cones);
  const int m = A.rows(), n = A.cols();
  korvan::check_length(routine, "v", v.size(), korvan::_get_D_size(list), kConeTotal);
  korvan::check_length(routine, "v", v.size(), m, "the number of rows of A");
  const bool has_P = !(P.rows() == 0 && P.cols() == 0);
  if (has_P)
    korvan::check_shape(routine, "P", P.rows(), P.cols(), n, n, "the number of columns of A");
  korvan::stacked_size(routine, n, m);  // (n + m + 1 fits in 32 bits)
  korvan::LinearOperator D = korvan::dprojection_any(v, list, true);
  auto kept = std::make_unique<KeptOperator>(KeptOperator{
      korvan::J_operator(A.copy(), has_P ? P.copy() : korvan::SparseMatrix(n, n), D), n + m});
  Rcpp::XPtr<KeptOperator> ptr(kept.release(), true, Rf_install("korvan_operator"));
  ptr.attr("class") = "korvan_operator";
  return ptr;
}

/// The products of a kept operator (cpp_M_operator(), cpp_J_operator()) with
/// the columns of X (of its transpose with `transpose`).
// [[Rcpp::export(rng = false)]]
Eigen::MatrixXd cpp_operator_product(SEXP op, const Eigen::MatrixXd& X, bool transpose) {
  const char* routine = "cpp_operator_product";
  if (TYPEOF(op) != EXTPTRSXP || R_ExternalPtrTag(op) != Rf_install("korvan_operator"))
    Rcpp::stop("%s: `op` must be an operator made by cpp_M_operator() or cpp_J_operator()",
               routine);
  Rcpp::XPtr<KeptOperator> ptr(op);
  if (ptr.get() == nullptr)
    Rcpp::stop("%s: the operator is gone (it does not survive serialisation)", routine);
  const KeptOperator& kept = *ptr;
  korvan::check_shape(routine, "X", X.rows(), X.cols(), kept.N, X.cols(),
                      "the order of the operator");
  Eigen::MatrixXd Y(X.rows(), X.cols());
  korvan::interruptible([&] {
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
      korvan::interruption_point(static_cast<double>(X.rows()));
      Y.col(j) = transpose ? kept.M.rmatvec(X.col(j)) : kept.M.matvec(X.col(j));
    }
  });
  return Y;
}

/// D·X for the columns of X, with D = delta + W·C·Wᵀ given by its pieces.
// [[Rcpp::export(rng = false)]]
Eigen::MatrixXd cpp_dpieces_apply(const korvan::DgCMatrixView& delta,
                                  const korvan::DgCMatrixView& W,
                                  const korvan::DgCMatrixView& C, const Eigen::MatrixXd& X) {
  const char* routine = "cpp_dpieces_apply";
  const int m = delta.rows();
  korvan::check_shape(routine, "delta", delta.rows(), delta.cols(), m, m, nullptr);
  korvan::check_shape(routine, "W", W.rows(), W.cols(), m, W.cols(), "the order of delta");
  korvan::check_shape(routine, "C", C.rows(), C.cols(), W.cols(), W.cols(), "the columns of W");
  korvan::check_shape(routine, "X", X.rows(), X.cols(), m, X.cols(), "the order of delta");
  const korvan::ScaledMatrix D{delta.map(), nullptr, nullptr};
  Eigen::MatrixXd Y = korvan::scaled_product(D, X, false);
  if (W.cols() > 0) {
    const korvan::ScaledMatrix Wm{W.map(), nullptr, nullptr};
    const korvan::ScaledMatrix Cm{C.map(), nullptr, nullptr};
    const Eigen::MatrixXd WtX = korvan::scaled_product(Wm, X, true);
    Y += korvan::scaled_product(Wm, korvan::scaled_product(Cm, WtX, false), false);
  }
  return Y;
}


/// The relative residuals of the optimality conditions at (x, y, s)
/// (kkt/quality.h) from the slots of A (m × n) and of one triangle of P
/// (Pp of length 0: no P): with `full`, list(primal, dual, gap, s_cone,
/// y_cone, complementarity, max, rebuilt_y); without, list(primal, dual, gap).
// [[Rcpp::export(rng = false)]]
Rcpp::List cpp_solution_quality(int m, int n, const Rcpp::IntegerVector& Ap,
                                const Rcpp::IntegerVector& Ai, const Rcpp::NumericVector& Ax,
                                const Rcpp::IntegerVector& Pp, const Rcpp::IntegerVector& Pi,
                                const Rcpp::NumericVector& Px, const Eigen::VectorXd& b,
                                const Eigen::VectorXd& c, const Rcpp::List& cones,
                                const Eigen::VectorXd& x, const Eigen::VectorXd& y,
                                const Eigen::VectorXd& s, bool full) {
  const char* routine = "cpp_solution_quality";
  if (m < 0 || n < 0) Rcpp::stop("%s: negative dimensions", routine);
  const korvan::SparseRef A = korvan::map_csc_slots(routine, "A", m, n, Ap, Ai, Ax);
  const korvan::SparseMatrix none(n, n);
  const korvan::SparseRef P =
      Pp.size() > 0 ? korvan::map_csc_slots(routine, "P", n, n, Pp, Pi, Px) : korvan::SparseRef(none);
  korvan::check_program_lengths(routine, m, n, b.size(), c.size(), x.size(), y.size(), s.size());
  const korvan::ProgramData d{A, P, b, c};
  if (!full) {
    const korvan::KktMeasures q = korvan::kkt_measures(d, x, y, s);
    return Rcpp::List::create(Rcpp::Named("primal") = q.primal, Rcpp::Named("dual") = q.dual,
                              Rcpp::Named("gap") = q.gap);
  }
  const korvan::ConeList list = korvan::cones_from_list_all(cones);
  // (the cones describe s and y, A's rows: not x)
  if (korvan::_get_D_size(list) != m)
    Rcpp::stop("%s: `cones` spans %lld entries, but A has %d rows (m)", routine,
               static_cast<long long>(korvan::_get_D_size(list)), m);
  const korvan::SolutionQuality q = korvan::solution_quality(d, list, x, y, s);
  return Rcpp::List::create(
      Rcpp::Named("primal") = q.kkt.primal, Rcpp::Named("dual") = q.kkt.dual,
      Rcpp::Named("gap") = q.kkt.gap, Rcpp::Named("s_cone") = q.s_cone,
      Rcpp::Named("y_cone") = q.y_cone, Rcpp::Named("complementarity") = q.complementarity,
      Rcpp::Named("max") = q.max, Rcpp::Named("rebuilt_y") = q.rebuilt_y);
}

/// The products the optimality residuals need, in one pass over the stored
/// entries: A·x, Aᵀ·y and P·x (P symmetric, given by the stored entries of
/// one triangle; p of length 0: no P), from the compressed-column slots
/// (zero-based row indices). Every index is checked before it is used.
// [[Rcpp::export(rng = false)]]
Rcpp::List cpp_residual_products(int m, int n, const Rcpp::IntegerVector& Ap,
                                 const Rcpp::IntegerVector& Ai, const Rcpp::NumericVector& Ax,
                                 const Rcpp::IntegerVector& Pp, const Rcpp::IntegerVector& Pi,
                                 const Rcpp::NumericVector& Px, const Rcpp::NumericVector& x,
                                 const Rcpp::NumericVector& y) {
  const char* routine = "cpp_residual_products";
  if (m < 0 || n < 0) Rcpp::stop("%s: negative dimensions", routine);
  auto check_csc = [&](const Rcpp::IntegerVector& p, const Rcpp::IntegerVector& i,
                       const Rcpp::NumericVector& v, int rows, const char* what) {
    if (p.size() != static_cast<R_xlen_t>(n) + 1 || p[0] != 0)
      Rcpp::stop("%s: %s must have n + 1 column pointers starting at 0", routine, what);
    for (int j = 0; j < n; ++j)
      if (p[j + 1] < p[j]) Rcpp::stop("%s: the column pointers of %s decrease", routine, what);
    if (i.size() < p[n] || v.size() < p[n])
      Rcpp::stop("%s: %s holds fewer entries than its pointers say", routine, what);
    for (int k = 0; k < p[n]; ++k)
      if (i[k] < 0 || i[k] >= rows) Rcpp::stop("%s: a row index of %s is out of range", routine, what);
  };
  check_csc(Ap, Ai, Ax, m, "A");
  const bool has_P = Pp.size() > 0;
  if (has_P) check_csc(Pp, Pi, Px, n, "P");
  if (x.size() != n) Rcpp::stop("%s: x must have length n", routine);
  if (y.size() != m) Rcpp::stop("%s: y must have length m", routine);
  Rcpp::NumericVector Axv(m), Aty(n), Pxv(has_P ? n : 0);
  for (int j = 0; j < n; ++j) {
    double s = 0;
    const double xj = x[j];
    for (int k = Ap[j]; k < Ap[j + 1]; ++k) {
      Axv[Ai[k]] += Ax[k] * xj;
      s += Ax[k] * y[Ai[k]];
    }
    Aty[j] = s;
  }
  if (has_P) {
    for (int j = 0; j < n; ++j) {
      for (int k = Pp[j]; k < Pp[j + 1]; ++k) {
        const int i = Pi[k];
        Pxv[i] += Px[k] * x[j];
        if (i != j) Pxv[j] += Px[k] * x[i];
      }
    }
  }
  return Rcpp::List::create(Rcpp::Named("Ax") = Axv, Rcpp::Named("Aty") = Aty,
                            Rcpp::Named("Px") = Pxv);
}
