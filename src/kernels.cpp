// The wrappers behind the nine registered R routines. Each decodes its
// arguments, checks that their sizes fit together and calls one numerical
// function; the generated frame in RcppExports.cpp converts values and turns
// exceptions into R errors. The long ones (LSQR, the dense products and
// solves) run under korvan::interruptible(): a user interrupt stops them at
// the core's next interruption point and reaches R as an interrupt.
#include <RcppEigen.h>

#include "cones/dprojection_dense.h"
#include "cones/exp.h"
#include "deriv/deriv.h"
#include "korvan_types.h"
#include "linop/linear_operator.h"
#include "lsqr/lsqr.h"
#include "r_interface/cone_list.h"
#include "r_interface/interrupt.h"
#include "r_interface/size_checks.h"

namespace {

const char* const kConeTotal = "the total length of the cone list";

/// The nine-element list R receives from the LSQR routines.
Rcpp::List lsqr_result_list(const korvan::LsqrResult& r) {
  return Rcpp::List::create(
      Rcpp::Named("solution") = Rcpp::wrap(r.solution), Rcpp::Named("istop") = r.istop,
      Rcpp::Named("itn") = r.itn, Rcpp::Named("r1norm") = r.r1norm,
      Rcpp::Named("r2norm") = r.r2norm, Rcpp::Named("anorm") = r.anorm,
      Rcpp::Named("acond") = r.acond, Rcpp::Named("arnorm") = r.arnorm,
      Rcpp::Named("xnorm") = r.xnorm);
}

}  // namespace

/// Dense derivative at x of the projection onto the cone list (dual = false)
/// or onto its dual (dual = true); an L x L matrix, L = length(x).
// [[Rcpp::export]]
Eigen::MatrixXd cpp_dprojection_dense(const Eigen::VectorXd& x, const Rcpp::List& cones,
                                      bool dual) {
  const char* routine = "cpp_dprojection_dense";
  const korvan::ConeList cone_list = korvan::cones_from_list(cones);
  const int total = korvan::_get_D_size(cone_list);
  korvan::check_length(routine, "x", x.size(), total, kConeTotal);
  korvan::check_dense_memory(routine, total, total, 2);
  return korvan::dprojection_dense(x, cone_list, dual);
}

/// Dense M = (Q − I)·dpi(u, v, w) + I, N x N with N = length(u) + length(v) + 1.
// [[Rcpp::export]]
Eigen::MatrixXd cpp_M_dense(const Eigen::MatrixXd& Q, const Rcpp::List& cones,
                            const Eigen::VectorXd& u, const Eigen::VectorXd& v, double w) {
  const char* routine = "cpp_M_dense";
  const korvan::ConeList cone_list = korvan::cones_from_list(cones);
  const int n = korvan::stacked_size(routine, u.size(), v.size());
  korvan::check_length(routine, "v", v.size(), korvan::_get_D_size(cone_list), kConeTotal);
  korvan::check_shape(routine, "Q", Q.rows(), Q.cols(), n, n, "N = length(u) + length(v) + 1");
  // dpi, Q − I, the result and its copy in R memory, besides Q itself
  korvan::check_dense_memory(routine, n, n, 4);
  return korvan::interruptible([&] { return korvan::M_dense(Q, cone_list, u, v, w); });
}

/// Least-squares solution of M·x = rhs through the normal equations
/// (MT·M)·x = MT·rhs; MT is used as given.
// [[Rcpp::export]]
Eigen::VectorXd cpp_solve_derivative_dense(const Eigen::MatrixXd& M, const Eigen::MatrixXd& MT,
                                           const Eigen::VectorXd& rhs) {
  const char* routine = "cpp_solve_derivative_dense";
  korvan::check_shape(routine, "MT", MT.rows(), MT.cols(), M.cols(), M.rows(),
                      "the shape of t(M)");
  korvan::check_length(routine, "rhs", rhs.size(), M.rows(), "the number of rows of M");
  // the normal matrix and its factorisation
  korvan::check_dense_memory(routine, M.cols(), M.cols(), 3);
  return korvan::interruptible([&] { return korvan::_solve_derivative_dense(M, MT, rhs); });
}

/// Least-squares solution of MT·x = dz through (M·MT)·x = M·dz.
// [[Rcpp::export]]
Eigen::VectorXd cpp_solve_adjoint_derivative_dense(const Eigen::MatrixXd& M,
                                                   const Eigen::MatrixXd& MT,
                                                   const Eigen::VectorXd& dz) {
  const char* routine = "cpp_solve_adjoint_derivative_dense";
  korvan::check_shape(routine, "MT", MT.rows(), MT.cols(), M.cols(), M.rows(),
                      "the shape of t(M)");
  korvan::check_length(routine, "dz", dz.size(), M.cols(), "the number of columns of M");
  korvan::check_dense_memory(routine, M.rows(), M.rows(), 3);
  return korvan::interruptible(
      [&] { return korvan::_solve_adjoint_derivative_dense(M, MT, dz); });
}

/// LSQR on the matrix-free M of (Q, cones, u, v, w), or on its transpose when
/// adjoint is set; returns the solution and the solver's statistics.
// [[Rcpp::export]]
Rcpp::List cpp_lsqr_M(const korvan::DgCMatrixView& Q, const Rcpp::List& cones,
                      const Eigen::VectorXd& u, const Eigen::VectorXd& v, double w,
                      const Eigen::VectorXd& rhs, bool adjoint, double damp, double atol,
                      double btol, double conlim, int iter_lim) {
  const char* routine = "cpp_lsqr_M";
  const korvan::ConeList cone_list = korvan::cones_from_list(cones);
  const int n = korvan::stacked_size(routine, u.size(), v.size());
  korvan::check_length(routine, "v", v.size(), korvan::_get_D_size(cone_list), kConeTotal);
  korvan::check_shape(routine, "Q", Q.rows(), Q.cols(), n, n, "N = length(u) + length(v) + 1");
  korvan::check_length(routine, "rhs", rhs.size(), n, "N = length(u) + length(v) + 1");
  // The owned copy of Q moves into the operator: Q is copied once per call.
  const korvan::LinearOperator M = korvan::M_operator(Q.copy(), cone_list, u, v, w);
  const korvan::LinearOperator op = adjoint ? M.transpose() : M;
  return lsqr_result_list(korvan::interruptible(
      [&] { return korvan::lsqr(op, rhs, damp, atol, btol, conlim, iter_lim); }));
}

/// LSQR on a sparse matrix: min ||A·x − b||² + damp²·||x||².
// [[Rcpp::export]]
Rcpp::List cpp_lsqr_sparse(const korvan::DgCMatrixView& A, const Eigen::VectorXd& b,
                           double damp, double atol, double btol, double conlim, int iter_lim) {
  korvan::check_length("cpp_lsqr_sparse", "b", b.size(), A.rows(), "the number of rows of A");
  // The owned copy of A moves into the operator: A is copied once per call.
  return lsqr_result_list(korvan::interruptible(
      [&] { return korvan::lsqr_sparse(A.copy(), b, damp, atol, btol, conlim, iter_lim); }));
}

/// Projection of x onto the exponential cone.
// [[Rcpp::export]]
Eigen::VectorXd cpp_project_exp_cone(const Eigen::VectorXd& x) {
  if (x.size() != 3) Rcpp::stop("cpp_project_exp_cone requires length-3 input");
  const korvan::Vector3 q = korvan::project_exp_cone(korvan::Vector3(x[0], x[1], x[2]));
  Eigen::VectorXd result(3);
  result << q[0], q[1], q[2];
  return result;
}

/// x lies in the exponential cone (tolerance 1e-6).
// [[Rcpp::export]]
bool cpp_in_exp(const Eigen::VectorXd& x) {
  if (x.size() != 3) Rcpp::stop("cpp_in_exp requires length-3 input");
  return korvan::in_exp(korvan::Vector3(x[0], x[1], x[2]));
}

/// x lies in the dual exponential cone (tolerance 1e-6).
// [[Rcpp::export]]
bool cpp_in_exp_dual(const Eigen::VectorXd& x) {
  if (x.size() != 3) Rcpp::stop("cpp_in_exp_dual requires length-3 input");
  return korvan::in_exp_dual(korvan::Vector3(x[0], x[1], x[2]));
}
