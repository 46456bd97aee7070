/*
 * Builds the linearised system in two interchangeable forms: an explicit sparse matrix of order n
 * + m + r, and a matrix-free operator of order n + m without the η unknowns. The explicit form
 * first computes the products its blocks need, then writes the matrix strictly left to right, each
 * column from its top block to its bottom one. Row order within a column comes from that sequence
 * alone, since nothing is sorted once blocks are stacked. The operator form stores no product and
 * applies A, P and D afresh on each call.
 */
#include "kkt/kkt.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace korvan {

SparseMatrix sparse_product(const SparseRef& X, const SparseRef& Y) {
  const int rows = static_cast<int>(X.rows());
  const int cols = static_cast<int>(Y.cols());
  std::vector<double> acc(static_cast<std::size_t>(rows), 0.0);
  // mark[i] == j means acc[i] already belongs to column j. Stale sums are recognised by their old
  // mark, so neither array is cleared between columns; -1 matches no column.
  std::vector<int> mark(static_cast<std::size_t>(rows), -1);
  std::vector<int> outer{0}, inner, pattern;
  std::vector<double> values;
  outer.reserve(static_cast<std::size_t>(cols) + 1);
  for (int j = 0; j < cols; ++j) {
    pattern.clear();
    // column j of X·Y = Σ_k Y(k, j)·X(:, k)
    for (SparseRef::InnerIterator y(Y, j); y; ++y) {
      const double yv = y.value();
      for (SparseRef::InnerIterator x(X, y.index()); x; ++x) {
        const int i = x.index();
        if (mark[static_cast<std::size_t>(i)] != j) {
          mark[static_cast<std::size_t>(i)] = j;
          acc[static_cast<std::size_t>(i)] = 0;
          pattern.push_back(i);
        }
        acc[static_cast<std::size_t>(i)] += x.value() * yv;
      }
    }
    // Rows are found in the order of Y's entries: if k = 0 reaches row 2 and k = 1 reaches row 0,
    // the pattern is {2, 0} until sorted. Sums that cancel to zero stay stored.
    std::sort(pattern.begin(), pattern.end());
    for (int i : pattern) {
      inner.push_back(i);
      values.push_back(acc[static_cast<std::size_t>(i)]);
    }
    // Tested before the cast below, which could not represent a larger count.
    if (values.size() > static_cast<std::size_t>(INT_MAX))
      throw std::length_error("a sparse product holds more than 2^31 - 1 entries");
    outer.push_back(static_cast<int>(values.size()));
  }
  // The map only views the local vectors; converting it to the return type copies them before they
  // go out of scope.
  return Eigen::Map<const SparseMatrix>(rows, cols, static_cast<int>(values.size()), outer.data(),
                                        inner.data(), values.data());
}

namespace {

// Columns of J, appended one block of rows at a time.
class ColumnBuilder {
 public:
  explicit ColumnBuilder(int size) : size_(size) { outer_.push_back(0); }

  // Column j of S with its rows shifted by `row0`.
  template <class Sparse>
  void add(const Sparse& S, int j, int row0) {
    // Rows are appended as they come, so within a column blocks must be added by increasing row0.
    for (typename Sparse::InnerIterator it(S, j); it; ++it) push(row0 + it.index(), it.value());
  }
  // Column j of S with `diag` added at row j (S square), rows shifted by `row0`.
  void add_with_diagonal(const SparseMatrix& S, int j, int row0, double diag) {
    bool done = false;
    for (SparseMatrix::InnerIterator it(S, j); it; ++it) {
      // The first row at or past j settles the diagonal. For j = 2, diag = -1 and rows {0, 3}, the
      // pushes are 0, 2 (value -1), 3; had row 2 held 0.5, it would become a single entry -0.5.
      if (!done && it.index() >= j) {
        if (it.index() == j) {
          push(row0 + j, it.value() + diag);
          done = true;
          continue;
        }
        push(row0 + j, diag);
        done = true;
      }
      push(row0 + it.index(), it.value());
    }
    // Reached when the column is empty or ends above row j.
    if (!done) push(row0 + j, diag);
  }
  void entry(int row, double value) { push(row, value); }
  void end_column() {
    if (values_.size() > static_cast<std::size_t>(INT_MAX))
      throw std::length_error("the linearised system holds more than 2^31 - 1 entries");
    outer_.push_back(static_cast<int>(values_.size()));
  }
  // Valid only after end_column() has run size_ times, giving size_ + 1 column pointers.
  SparseMatrix matrix() const {
    return Eigen::Map<const SparseMatrix>(size_, size_, static_cast<int>(values_.size()),
                                          outer_.data(), inner_.data(), values_.data());
  }
  void reserve(std::size_t nnz) {
    inner_.reserve(nnz);
    values_.reserve(nnz);
  }

 private:
  void push(int row, double value) {
    inner_.push_back(row);
    values_.push_back(value);
  }
  int size_;
  std::vector<int> outer_, inner_;
  std::vector<double> values_;
};

}  // namespace

SparseMatrix kkt_matrix(const SparseRef& A, const SparseRef& P, const DPieces& D) {
  const int m = static_cast<int>(A.rows());
  const int n = static_cast<int>(A.cols());
  const int r = static_cast<int>(D.W.cols());
  // Summed in 64 bits so that the total cannot wrap before it is compared with INT_MAX.
  const std::int64_t size = static_cast<std::int64_t>(n) + m + r;
  if (size > INT_MAX) throw std::length_error("the linearised system is too large");
  // Transposes are formed explicitly because both the product and the builder read their operands
  // by column.
  const SparseMatrix At = A.transpose();
  const SparseMatrix AtD = sparse_product(At, D.delta);
  const SparseMatrix WC = sparse_product(D.W, D.C);
  const SparseMatrix AtWC = sparse_product(At, WC);
  const SparseMatrix Wt = D.W.transpose();
  ColumnBuilder J(static_cast<int>(size));
  // An upper bound on the entries; m allows for a diagonal missing from every column of Δ.
  J.reserve(static_cast<std::size_t>(P.nonZeros()) + A.nonZeros() + AtD.nonZeros() +
            D.delta.nonZeros() + m + 2 * static_cast<std::size_t>(D.W.nonZeros()) +
            AtWC.nonZeros() + WC.nonZeros() + r);
  // columns of dx: (P, A, 0)
  for (int j = 0; j < n; ++j) {
    // With no stored entries P's columns are not touched, so its dimensions do not matter then.
    if (P.nonZeros() > 0) J.add(P, j, 0);
    J.add(A, j, n);
    J.end_column();
  }
  // columns of dv: (AᵀΔ, Δ − I, Wᵀ)
  for (int i = 0; i < m; ++i) {
    J.add(AtD, i, 0);
    J.add_with_diagonal(D.delta, i, n, -1.0);
    J.add(Wt, i, n + m);
    J.end_column();
  }
  // columns of η: (AᵀWC, WC, −I)
  for (int c = 0; c < r; ++c) {
    J.add(AtWC, c, 0);
    J.add(WC, c, n);
    // Goes last: its row n + m + c lies below all rows of WC. With n = 3, m = 4, c = 0 it is row 7
    // of column 7, on the diagonal.
    J.entry(n + m + c, -1.0);
    J.end_column();
  }
  return J.matrix();
}

}  // namespace korvan

namespace korvan {

LinearOperator J_operator(SparseMatrix&& A, SparseMatrix&& P, const LinearOperator& D) {
  struct Data {
    SparseMatrix A, P;
    LinearOperator D;
  };
  // The sizes are read before A is moved from.
  const int m = static_cast<int>(A.rows());
  const int n = static_cast<int>(A.cols());
  // Both closures share this one immutable copy, which lives as long as either of them does.
  auto d = std::make_shared<const Data>(Data{std::move(A), std::move(P), D});
  const bool has_P = d->P.nonZeros() > 0;
  // J (dx, dv) = (P dx + A'D dv, A dx + D dv - dv)
  VecFn matvec = [d, m, n, has_P](const Vector& z) {
    // D is applied once and the result serves both block rows.
    const Vector Ddv = d->D.matvec(z.segment(n, m));
    Vector out(n + m);
    out.head(n).noalias() = d->A.transpose() * Ddv;
    if (has_P) out.head(n).noalias() += d->P * z.head(n);
    out.tail(m).noalias() = d->A * z.head(n);
    out.tail(m) += Ddv - z.segment(n, m);
    return out;
  };
  // J'(a, b) = (P a + A'b, D (A a + b) - b)
  VecFn rmatvec = [d, m, n, has_P](const Vector& z) {
    Vector out(n + m);
    out.head(n).noalias() = d->A.transpose() * z.tail(m);
    if (has_P) out.head(n).noalias() += d->P * z.head(n);
    // A copy, because the original b is still subtracted after D has been applied to A a + b.
    Vector t = z.tail(m);
    t.noalias() += d->A * z.head(n);
    out.tail(m) = d->D.matvec(t) - z.tail(m);
    return out;
  };
  return LinearOperator(n + m, n + m, std::move(matvec), std::move(rmatvec));
}

}  // namespace korvan
