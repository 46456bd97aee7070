// C++ helpers for the R benchmarks, compiled by Rcpp::sourceCpp (see common.R):
// the LSQR floor on a dgCMatrix read in place, a plain copy of a dgCMatrix,
// and the steps of the sparse-matrix conversion of the korvan routines.
// [[Rcpp::depends(RcppEigen)]]
#include <RcppEigen.h>

#include <cstring>

#include "floor_lsqr.h"
#include "r_interface/dgc_matrix.cpp"

namespace {

struct Slots {
  int rows, cols, nnz;
  const int *p, *i;
  const double* x;
};

// Keeps a copy alive for the optimiser: without it, a copy that is freed
// unread may be removed altogether.
void keep(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

Slots slots(Rcpp::S4 A) {
  Rcpp::IntegerVector dim = A.slot("Dim"), p = A.slot("p"), i = A.slot("i");
  Rcpp::NumericVector x = A.slot("x");
  return {dim[0], dim[1], p[dim[1]], p.begin(), i.begin(), x.begin()};
}

}  // namespace

// LSQR floor for iters iterations on A (read in place); returns the iterations.
// [[Rcpp::export]]
int floor_lsqr_r(Rcpp::S4 A, Eigen::VectorXd b, int iters) {
  const Slots s = slots(A);
  return bench::floor_lsqr(s.rows, s.cols, s.p, s.i, s.x, b, iters).itn;
}

// A plain copy: a fresh compressed-column matrix and three memcpy.
// [[Rcpp::export]]
double plain_copy_r(Rcpp::S4 A) {
  const Slots s = slots(A);
  korvan::SparseMatrix B(s.rows, s.cols);
  B.resizeNonZeros(s.nnz);
  std::memcpy(B.outerIndexPtr(), s.p, sizeof(int) * (s.cols + 1));
  std::memcpy(B.innerIndexPtr(), s.i, sizeof(int) * s.nnz);
  std::memcpy(B.valuePtr(), s.x, sizeof(double) * s.nnz);
  keep(B.valuePtr());
  keep(B.innerIndexPtr());
  keep(B.outerIndexPtr());
  return B.nonZeros();
}

// The korvan argument conversion alone: slots, class and whole-object checks.
// [[Rcpp::export]]
double view_only_r(SEXP A) {
  korvan::DgCMatrixView v(A);
  return v.nonzeros();
}

// Conversion and the owned copy, as the LSQR routines do it.
// [[Rcpp::export]]
double view_copy_r(SEXP A) {
  korvan::DgCMatrixView v(A);
  const korvan::SparseMatrix B = v.copy();
  keep(B.valuePtr());
  return B.nonZeros();
}

// RcppEigen's mapped dgCMatrix assigned to an owned matrix (Eigen's generic
// sparse assignment).
// [[Rcpp::export]]
double eigen_map_copy_r(SEXP A) {
  const Eigen::Map<Eigen::SparseMatrix<double>> m =
      Rcpp::as<Eigen::Map<Eigen::SparseMatrix<double>>>(A);
  const korvan::SparseMatrix B = m;
  keep(B.valuePtr());
  return B.nonZeros();
}

// An empty routine with and without Rcpp's random-number scope, for the fixed
// cost of a call from R.
// [[Rcpp::export]]
bool empty_with_rng(Rcpp::NumericVector x) { return x.size() == 3; }

// [[Rcpp::export(rng = false)]]
bool empty_without_rng(Rcpp::NumericVector x) { return x.size() == 3; }
