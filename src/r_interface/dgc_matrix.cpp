/*
 * Turns R's compressed sparse column matrices into Eigen ones, refusing malformed input before its
 * indices are used to reach memory. The DgCMatrixView constructor tests class, dimensions, column
 * pointers and row indices in that order, later tests relying on earlier ones, so copy() and map()
 * use the slots without testing again. map_csc_slots does the same for three separate vectors and
 * also demands strictly increasing rows within a column.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "korvan_types.h"

namespace korvan {

namespace {

// R stores an integer NA as the smallest int, so without this case a message would show
// -2147483648.
std::string int_text(int v) { return v == NA_INTEGER ? std::string("NA") : std::to_string(v); }

/// The class of x is dgCMatrix or contains it. Same answer as Rcpp's
/// S4::is("dgCMatrix"), but a class without a definition counts as "no"
/// instead of raising an R error from inside the conversion.
bool is_dgCMatrix(SEXP x) {
  SEXP klass = Rf_getAttrib(x, R_ClassSymbol);
  if (TYPEOF(klass) != STRSXP || XLENGTH(klass) < 1) return false;
  const char* name = CHAR(STRING_ELT(klass, 0));
  if (std::strcmp(name, "dgCMatrix") == 0) return true;
  // Reached when the object's own class has another name: a subclass is accepted if dgCMatrix is
  // among the names of its definition's contains slot. The definition stays protected while it is
  // read, since calls such as Rf_install may allocate.
  SEXP definition = PROTECT(R_getClassDef(name));
  bool found = false;
  SEXP contains_sym = Rf_install("contains");
  if (definition != R_NilValue && R_has_slot(definition, contains_sym)) {
    SEXP names = Rf_getAttrib(R_do_slot(definition, contains_sym), R_NamesSymbol);
    if (TYPEOF(names) == STRSXP) {
      for (R_xlen_t k = 0; k < XLENGTH(names) && !found; ++k) {
        found = std::strcmp(CHAR(STRING_ELT(names, k)), "dgCMatrix") == 0;
      }
    }
  }
  UNPROTECT(1);
  return found;
}

}  // namespace

DgCMatrixView::DgCMatrixView(SEXP x)
    : object_(x),
      dim_(object_.slot("Dim")),
      i_(object_.slot("i")),
      p_(object_.slot("p")),
      x_(object_.slot("x")) {
  if (!is_dgCMatrix(object_)) {
    throw std::invalid_argument("Need S4 class dgCMatrix for a mapped sparse matrix");
  }

  if (dim_.size() != 2) {
    Rcpp::stop("Invalid dgCMatrix: slot Dim must hold 2 entries (rows, columns), it holds %lld.",
               static_cast<long long>(dim_.size()));
  }
  if (dim_[0] == NA_INTEGER || dim_[1] == NA_INTEGER || dim_[0] < 0 || dim_[1] < 0) {
    Rcpp::stop("Invalid dgCMatrix: slot Dim must hold non-negative integers, it is (%s, %s).",
               int_text(dim_[0]), int_text(dim_[1]));
  }
  rows_ = dim_[0];
  cols_ = dim_[1];

  // Widened before adding, since ncol + 1 overflows an int at ncol = 2147483647. A matrix without
  // columns still needs one pointer, so p_[0] exists below.
  const std::int64_t p_length = static_cast<std::int64_t>(cols_) + 1;
  if (static_cast<std::int64_t>(p_.size()) != p_length) {
    Rcpp::stop("Invalid dgCMatrix: slot p must hold ncol + 1 = %lld entries, it holds %lld.",
               static_cast<long long>(p_length), static_cast<long long>(p_.size()));
  }
  if (p_[0] != 0) {
    Rcpp::stop("Invalid dgCMatrix: slot p must start at 0, it starts at %s.", int_text(p_[0]));
  }
  // Starting at 0 and not decreasing keeps the pointers between 0 and p_[cols_]. For p = (0, 2, 1)
  // the loop stops at j = 1 and reports entry 3 (1) as less than entry 2 (2), counted from 1 as in
  // R.
  for (int j = 0; j < cols_; ++j) {
    if (p_[j + 1] == NA_INTEGER || p_[j + 1] < p_[j]) {
      Rcpp::stop(
          "Invalid dgCMatrix: slot p must be non-decreasing, but its entry %lld (%s) is less "
          "than entry %lld (%s).",
          static_cast<long long>(j) + 2, int_text(p_[j + 1]), static_cast<long long>(j) + 1,
          int_text(p_[j]));
    }
  }
  nonzeros_ = p_[cols_];
  if (static_cast<std::int64_t>(i_.size()) < nonzeros_) {
    Rcpp::stop(
        "Invalid dgCMatrix: slot i holds %lld entries, fewer than the %d that slot p "
        "announces.",
        static_cast<long long>(i_.size()), nonzeros_);
  }
  if (static_cast<std::int64_t>(x_.size()) < nonzeros_) {
    Rcpp::stop(
        "Invalid dgCMatrix: slot x holds %lld entries, fewer than the %d that slot p "
        "announces.",
        static_cast<long long>(x_.size()), nonzeros_);
  }
  for (int k = 0; k < nonzeros_; ++k) {
    const int row = i_[k];
    if (row == NA_INTEGER || row < 0 || row >= rows_) {
      Rcpp::stop("Invalid dgCMatrix: row index %s of stored entry %lld is outside [0, %d).",
                 int_text(row), static_cast<long long>(k) + 1, rows_);
    }
  }
}

// The result owns its storage. Slots i and x may be longer than nonzeros_; the excess is not
// copied.
SparseMatrix DgCMatrixView::copy() const {
  SparseMatrix A(rows_, cols_);
  A.resizeNonZeros(nonzeros_);
  std::copy(p_.begin(), p_.begin() + cols_ + 1, A.outerIndexPtr());
  std::copy(i_.begin(), i_.begin() + nonzeros_, A.innerIndexPtr());
  std::copy(x_.begin(), x_.begin() + nonzeros_, A.valuePtr());
  return A;
}

// Copies nothing: the map points into the slots' own arrays, so it must not be used after they are
// gone.
Eigen::Map<const SparseMatrix> DgCMatrixView::map() const {
  return Eigen::Map<const SparseMatrix>(rows_, cols_, nonzeros_, p_.begin(), i_.begin(),
                                        x_.begin());
}

SparseRef map_csc_slots(const char* routine, const char* what, int rows, int cols,
                        const Rcpp::IntegerVector& p, const Rcpp::IntegerVector& i,
                        const Rcpp::NumericVector& v) {
  // Needs cols >= 0 from the caller. The length is compared first, so p[0] is read only when p has
  // at least one entry.
  if (p.size() != static_cast<R_xlen_t>(cols) + 1 || p[0] != 0)
    Rcpp::stop("%s: %s must have %d + 1 column pointers starting at 0", routine, what, cols);
  for (int j = 0; j < cols; ++j)
    if (p[j + 1] < p[j]) Rcpp::stop("%s: the column pointers of %s decrease", routine, what);
  if (i.size() < p[cols] || v.size() < p[cols])
    Rcpp::stop("%s: %s holds fewer entries than its pointers say", routine, what);
  for (int k = 0; k < p[cols]; ++k)
    if (i[k] < 0 || i[k] >= rows) Rcpp::stop("%s: a row index of %s is out of range", routine, what);
  // k starts at a column's second entry, so rows are compared within a column and not across its
  // border: p = (0, 2, 4) with i = (0, 2, 0, 1) passes although 2 is followed by 0. Requiring a
  // strict increase also rules out duplicates.
  for (int j = 0; j < cols; ++j)
    for (int k = p[j] + 1; k < p[j + 1]; ++k)
      if (i[k] <= i[k - 1])
        Rcpp::stop("%s: the row indices of %s are not increasing in a column", routine, what);
  return Eigen::Map<const SparseMatrix>(rows, cols, p[cols], p.begin(), i.begin(),
                                                v.begin());
}

}  // namespace korvan
