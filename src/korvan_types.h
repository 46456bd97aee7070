// Types of the R call interface that the generated routine code needs: the
// sparse-matrix argument, an R dgCMatrix viewed in place.
#pragma once

#include <RcppEigen.h>

#include "common/types.h"

namespace korvan {

/// Read-only view of an R dgCMatrix.
///
/// Converted as RcppEigen converts a mapped dgCMatrix: the argument must be an
/// S4 object ("Not an S4 object."); the slots Dim, i, p and x are read in that
/// order (Dim, i and p as integer vectors, x as a double vector; a missing
/// slot fails with "No such slot: <name>."); then the class must be dgCMatrix
/// or contain it (std::invalid_argument "Need S4 class dgCMatrix for a mapped
/// sparse matrix"). Then the object is checked whole before any entry is
/// read: Dim holds two non-negative integers, p has ncol + 1 entries, starts
/// at 0 and never decreases, i and x hold at least p[ncol] entries, and every
/// row index of a stored entry lies in [0, nrow). A violation stops with an R
/// error, so a hand-built object can never cause a read out of bounds.
class DgCMatrixView {
 public:
  explicit DgCMatrixView(SEXP x);

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  /// Number of stored entries, p[ncol].
  int nonzeros() const { return nonzeros_; }

  /// An owned copy with the same column pointers, row indices and values.
  SparseMatrix copy() const;
  /// The matrix in place, without a copy (valid while the R object lives).
  Eigen::Map<const SparseMatrix> map() const;

 private:
  Rcpp::S4 object_;
  Rcpp::IntegerVector dim_;
  Rcpp::IntegerVector i_;
  Rcpp::IntegerVector p_;
  Rcpp::NumericVector x_;
  int rows_ = 0;
  int cols_ = 0;
  int nonzeros_ = 0;
};

/// Compressed-column slots (p, i, x; zero-based row indices) of a matrix with
/// `rows` rows and `cols` columns, checked before they are read (pointers
/// from 0 and non-decreasing, enough entries, row indices in range and
/// increasing within a column), as a map of them; an R error naming `what`
/// otherwise. The slots must outlive the map.
SparseRef map_csc_slots(const char* routine, const char* what, int rows, int cols,
                        const Rcpp::IntegerVector& p, const Rcpp::IntegerVector& i,
                        const Rcpp::NumericVector& x);


}  // namespace korvan
