// The left-looking sparse LU: S[p, q] = L·U with every column order, solves
// with S and Sᵀ against a dense LU, the zero-pivot verdict on structurally
// singular and exactly dependent matrices, the budget, and an order reused
// on a matrix of the same pattern (bit-identical factors) but never on
// another pattern.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "helpers.h"
#include "kkt/kkt.h"
#include "kkt/lu.h"
#include "kkt/sparse_lu.h"
#include "kkt/system.h"

namespace korvan {
namespace {

const LuOrderingMethod kMethods[] = {LuOrderingMethod::normal_equations,
                                     LuOrderingMethod::symmetric, LuOrderingMethod::colamd,
                                     LuOrderingMethod::natural};

// A random sparse matrix that is nonsingular (a diagonal of mixed size and
// sign, not dominant: pivoting has to leave it).
SparseMatrix random_square(int n, double density, unsigned seed) {
  std::mt19937 rng(seed);
  SparseMatrix S = testing::random_sparse(n, n, density, rng);
  for (int i = 0; i < n; ++i) S.coeffRef(i, i) += (i % 3 ? 0.3 : -2.0);
  S.makeCompressed();
  return S;
}

// J = [[P, AᵀΔ], [A, Δ − I]] of a random program: Δ with entries 0 (rows
// inactive), 1 (active) and between, a positive definite P or none.
SparseMatrix random_kkt(int n, int m, bool quadratic, unsigned seed) {
  std::mt19937 rng(seed);
  SparseMatrix A = testing::random_sparse(m, n, 3.0 / n, rng);
  for (int i = 0; i < m; ++i) A.coeffRef(i, (7 * i) % n) += 1;  // no empty row
  A.makeCompressed();
  SparseMatrix P(n, n);
  if (quadratic) {
    const SparseMatrix B = testing::random_sparse(n, n, 1.5 / n, rng);
    P = SparseMatrix(B * SparseMatrix(B.transpose()));
    for (int i = 0; i < n; ++i) P.coeffRef(i, i) += 1;
    P.makeCompressed();
  }
  SparseMatrix delta(m, m);
  for (int i = 0; i < m; ++i) delta.insert(i, i) = (i % 3 == 0) ? 1.0 : (i % 3 == 1 ? 0.0 : 0.25);
  delta.makeCompressed();
  const DPieces d{delta, SparseMatrix(m, 0), SparseMatrix(0, 0)};
  return kkt_matrix(A, P, d);
}

Matrix rebuilt(const SparseLu& F) {
  return Matrix(F.L) * Matrix(F.U);
}

Matrix permuted(const SparseMatrix& S, const std::vector<int>& p, const std::vector<int>& q) {
  const Matrix D(S);
  Matrix out(D.rows(), D.cols());
  for (Eigen::Index i = 0; i < D.rows(); ++i)
    for (Eigen::Index j = 0; j < D.cols(); ++j) out(i, j) = D(p[i], q[j]);
  return out;
}

TEST(SparseLu, FactorsAndSolvesWithEveryColumnOrder) {
  struct Case {
    const char* name;
    SparseMatrix S;
  };
  const std::vector<Case> cases = {{"random", random_square(60, 0.06, 1)},
                                   {"random, denser", random_square(40, 0.2, 2)},
                                   {"linear program", random_kkt(30, 50, false, 3)},
                                   {"quadratic program", random_kkt(40, 30, true, 4)}};
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.S.rows());
    const Matrix Sd(c.S);
    ASSERT_EQ(Sd.fullPivLu().rank(), n) << c.name;
    const Matrix B = testing::random_matrix(n, 3, rng);
    for (LuOrderingMethod method : kMethods) {
      const auto order = lu_ordering(c.S, method);
      const SparseLu F = sparse_lu(c.S, *order, 1e9);
      ASSERT_EQ(F.status, LuStatus::ok) << c.name;
      EXPECT_EQ(F.entries, F.L.nonZeros() + F.U.nonZeros());
      // S[p, q] = L·U, L unit lower and U upper triangular
      const Matrix LU = rebuilt(F);
      EXPECT_LT((permuted(c.S, F.p, F.q) - LU).cwiseAbs().maxCoeff(), 1e-13 * Sd.cwiseAbs().maxCoeff())
          << c.name;
      EXPECT_TRUE(Matrix(F.L).isApprox(Matrix(Matrix(F.L).triangularView<Eigen::UnitLower>())));
      EXPECT_TRUE(Matrix(F.U).isApprox(Matrix(Matrix(F.U).triangularView<Eigen::Upper>())));
      // partial pivoting: no multiplier above 1
      EXPECT_LE(Matrix(F.L).cwiseAbs().maxCoeff(), 1.0);
      for (bool transpose : {false, true}) {
        const LuFactor view{F.L, F.U, F.p.data(), F.q.data(), nullptr, nullptr};
        Matrix X = B;
        lu_solve(view, X, transpose);
        const Matrix ref = transpose ? Matrix(Sd.transpose().fullPivLu().solve(B))
                                     : Matrix(Sd.fullPivLu().solve(B));
        EXPECT_LT((X - ref).cwiseAbs().maxCoeff(), 1e-9 * ref.cwiseAbs().maxCoeff())
            << c.name << " transpose " << transpose;
      }
    }
  }
}

TEST(SparseLu, AFillReducingOrderKeepsAnArrowheadSparse) {
  // a dense first row and column: eliminated first it fills everything, last
  // it fills nothing
  const int n = 200;
  std::vector<Eigen::Triplet<double, int>> t;
  for (int i = 0; i < n; ++i) t.emplace_back(i, i, 4.0 + i % 3);
  for (int i = 1; i < n; ++i) {
    t.emplace_back(0, i, 1.0);
    t.emplace_back(i, 0, 1.0);
  }
  SparseMatrix S(n, n);
  S.setFromTriplets(t.begin(), t.end());
  for (LuOrderingMethod method : kMethods) {
    const SparseLu F = sparse_lu(S, *lu_ordering(S, method), 1e9);
    ASSERT_EQ(F.status, LuStatus::ok);
    if (method == LuOrderingMethod::natural)
      EXPECT_GT(F.entries, n * n / 2);
    else
      EXPECT_LE(F.entries, 4 * n) << static_cast<int>(method);
  }
}

TEST(SparseLu, AZeroPivotIsFoundOnSingularMatrices) {
  // structurally singular: an empty column, an empty row, two columns on one
  // row; exactly dependent: a row repeated (the duplicated constraints of a
  // degenerate program), a row twice another (its multiplier 1/2 and every
  // update of the two rows are exact, so the second is cancelled exactly)
  Matrix base(5, 5);
  base << 2, 1, 0, 0, 1,  //
      1, 3, 1, 0, 0,      //
      0, 1, 4, 1, 0,      //
      0, 0, 1, 5, 1,      //
      1, 0, 0, 1, 6;
  struct Case {
    const char* name;
    Matrix D;
  };
  std::vector<Case> cases;
  Matrix D = base;
  D.col(2).setZero();
  cases.push_back({"empty column", D});
  D = base;
  D.row(3).setZero();
  cases.push_back({"empty row", D});
  D = Matrix::Zero(5, 5);
  D.diagonal() << 1, 1, 1, 0, 0;
  D(3, 3) = 1;
  D(3, 4) = 2;
  cases.push_back({"two columns on one row", D});
  D = base;
  D.row(4) = D.row(1);
  cases.push_back({"a row repeated", D});
  D = base;
  D.row(2) = 2 * D.row(0);
  cases.push_back({"dependent rows", D});
  for (const Case& c : cases) {
    const SparseMatrix S = c.D.sparseView();
    for (LuOrderingMethod method : kMethods) {
      const SparseLu F = sparse_lu(S, *lu_ordering(S, method), 1e9);
      EXPECT_EQ(F.status, LuStatus::zero_pivot) << c.name << " " << static_cast<int>(method);
      EXPECT_GE(F.step, 0);
    }
  }
  // the base itself is nonsingular
  const SparseMatrix S = base.sparseView();
  EXPECT_EQ(sparse_lu(S, *lu_ordering(S), 1e9).status, LuStatus::ok);
  // and a matrix of order 0 is factored
  const SparseMatrix E(0, 0);
  EXPECT_EQ(sparse_lu(E, *lu_ordering(E), 1e9).status, LuStatus::ok);
}

TEST(SparseLu, TheDiagonalPreferenceNeverTakesAZeroPivot) {
  // a diagonal entry stored as 0, and one cancelled to exactly 0 by the
  // first column's update (S(1, 1) − 1·1): nonsingular matrices whose
  // diagonal candidate must be passed over for every tolerance, 0 and one
  // whose product with the largest candidate underflows included
  Matrix stored(2, 2), cancelled(3, 3);
  stored << 0, 1,  //
      1, 2;
  cancelled << 1, 1, 0,  //
      1, 1, 1,           //
      0, 1, 1;
  for (const Matrix& D : {stored, cancelled}) {
    SparseMatrix S = D.sparseView();
    if (D.rows() == 2) {
      S.coeffRef(0, 0) = 0;  // (kept in the pattern)
      S.makeCompressed();
    }
    const int n = static_cast<int>(S.rows());
    const auto order = lu_ordering(S, LuOrderingMethod::natural);
    for (double tol : {0.0, std::numeric_limits<double>::denorm_min(), 1e-3, 1.0}) {
      const SparseLu F = sparse_lu(S, *order, 1e9, tol);
      ASSERT_EQ(F.status, LuStatus::ok) << n << " " << tol;
      const Matrix LU = rebuilt(F);
      ASSERT_TRUE(LU.allFinite()) << n << " " << tol;
      EXPECT_LT((permuted(S, F.p, F.q) - LU).cwiseAbs().maxCoeff(), 1e-15) << n << " " << tol;
      const LuFactor view{F.L, F.U, F.p.data(), F.q.data(), nullptr, nullptr};
      Matrix X = Matrix::Identity(n, n);
      lu_solve(view, X, false);
      EXPECT_LT((X - D.inverse()).cwiseAbs().maxCoeff(), 1e-14) << n << " " << tol;
    }
  }
}

TEST(SparseLu, StopsAtTheBudget) {
  const SparseMatrix S = random_kkt(40, 60, true, 7);
  const auto order = lu_ordering(S);
  const SparseLu full = sparse_lu(S, *order, std::numeric_limits<double>::infinity());
  ASSERT_EQ(full.status, LuStatus::ok);
  // a budget of exactly the factor's entries fits; one less does not, and the
  // count reported passes it
  EXPECT_EQ(sparse_lu(S, *order, static_cast<double>(full.entries)).status, LuStatus::ok);
  for (double budget : {static_cast<double>(full.entries - 1), full.entries / 3.0, 0.0}) {
    const SparseLu F = sparse_lu(S, *order, budget);
    EXPECT_EQ(F.status, LuStatus::too_large) << budget;
    EXPECT_GT(static_cast<double>(F.entries), budget);
    EXPECT_LE(F.entries, full.entries);
    EXPECT_EQ(F.L.nonZeros() + F.U.nonZeros(), 0);
  }
}

TEST(SparseLu, AnOrderIsReusedOnItsPatternOnly) {
  const SparseMatrix S = random_kkt(30, 40, true, 5);
  const auto order = lu_ordering(S);
  EXPECT_TRUE(order->fits(S));
  // new values on the same pattern: the reused order gives the factor a new
  // analysis gives, bit for bit
  SparseMatrix S2 = S;
  for (int k = 0; k < S2.nonZeros(); ++k) S2.valuePtr()[k] *= 1 + 0.3 * std::sin(k + 1.0);
  ASSERT_TRUE(order->fits(S2));
  const SparseLu reused = sparse_lu(S2, *order, 1e9);
  const SparseLu fresh = sparse_lu(S2, *lu_ordering(S2), 1e9);
  ASSERT_EQ(reused.status, LuStatus::ok);
  EXPECT_EQ(reused.p, fresh.p);
  EXPECT_EQ(reused.q, fresh.q);
  for (const auto& pair : {std::make_pair(&reused.L, &fresh.L), std::make_pair(&reused.U, &fresh.U)}) {
    const SparseMatrix& a = *pair.first;
    const SparseMatrix& b = *pair.second;
    ASSERT_EQ(a.nonZeros(), b.nonZeros());
    EXPECT_TRUE(std::equal(a.outerIndexPtr(), a.outerIndexPtr() + a.cols() + 1, b.outerIndexPtr()));
    EXPECT_TRUE(std::equal(a.innerIndexPtr(), a.innerIndexPtr() + a.nonZeros(), b.innerIndexPtr()));
    EXPECT_TRUE(std::equal(a.valuePtr(), a.valuePtr() + a.nonZeros(), b.valuePtr()));
  }
  // another pattern (one entry more, one entry moved, another order) does not
  // take it
  SparseMatrix more = S;
  int row = 0;
  while (more.coeff(row, 1) != 0) ++row;
  more.insert(row, 1) = 1.0;
  more.makeCompressed();
  EXPECT_FALSE(order->fits(more));
  SparseMatrix moved = more;
  moved.prune([&](int i, int j, double) { return !(i == S.innerIndexPtr()[0] && j == 0); });
  moved.makeCompressed();
  ASSERT_EQ(moved.nonZeros(), S.nonZeros());
  EXPECT_FALSE(order->fits(moved));
  const SparseMatrix smaller = S.topLeftCorner(S.rows() - 1, S.cols() - 1);
  EXPECT_FALSE(order->fits(smaller));
  // an order covers the patterns within its own (S less an entry), not one
  // with an entry outside; the union of the two is covered by an order made
  // for it, and a factor with it solves as one with the matrix's own order
  SparseMatrix fewer = S;
  fewer.prune([&](int i, int j, double) { return !(i == S.innerIndexPtr()[0] && j == 0); });
  fewer.makeCompressed();
  EXPECT_TRUE(order->covers(S));
  EXPECT_TRUE(order->covers(fewer));
  EXPECT_FALSE(order->covers(more));
  EXPECT_FALSE(order->covers(smaller));
  const auto both = lu_ordering(pattern_union(*order, more));
  EXPECT_TRUE(both->covers(more));
  EXPECT_TRUE(both->covers(S));
  const SparseLu Fm = sparse_lu(more, *both, 1e9);
  ASSERT_EQ(Fm.status, LuStatus::ok);
  const Matrix Md(more);
  Matrix LU = Matrix(Fm.L) * Matrix(Fm.U);
  Matrix Mpq(Md.rows(), Md.cols());
  for (int i = 0; i < Md.rows(); ++i)
    for (int j = 0; j < Md.cols(); ++j) Mpq(i, j) = Md(Fm.p[i], Fm.q[j]);
  EXPECT_LT((Mpq - LU).cwiseAbs().maxCoeff(), 1e-12 * Md.cwiseAbs().maxCoeff());
}

TEST(SparseLu, TheSystemKeepsItsOrderAndItsRegularisedFactor) {
  // a linear program's J: no diagonal in the first n columns, and zeros on
  // the diagonal where the rows are active
  const int n = 12, m = 20;
  KktSystem sys;
  sys.S = random_kkt(n, m, false, 9);
  sys.norm1 = equilibrate(sys.S, sys.r, sys.c);
  const SparseFactorOutcome first = factor_sparse(sys, 1e9, nullptr);
  ASSERT_EQ(first.status, LuStatus::ok);
  EXPECT_FALSE(first.reused);
  ASSERT_TRUE(sys.ordering && sys.factor);
  EXPECT_EQ(first.entries, sys.factor->entries());
  // the same system again with its own order: taken; a budget it passes
  // leaves no factor behind
  const auto order = sys.ordering;
  EXPECT_TRUE(factor_sparse(sys, 1e9, order).reused);
  EXPECT_EQ(factor_sparse(sys, first.entries - 1, order).status, LuStatus::too_large);
  EXPECT_FALSE(sys.factor);
  // S + mu·Σ, Σ = diag(I_n, −I): the missing diagonal entries inserted, the
  // present ones shifted
  const double mu = 0.125;
  const SparseMatrix Sd = regularised_matrix(sys.S, n, mu);
  Matrix ref(sys.S);
  for (int i = 0; i < n + m; ++i) ref(i, i) += i < n ? mu : -mu;
  EXPECT_EQ((Matrix(Sd) - ref).cwiseAbs().maxCoeff(), 0.0);
  for (int j = 0; j < n + m; ++j)
    EXPECT_TRUE(std::is_sorted(Sd.innerIndexPtr() + Sd.outerIndexPtr()[j],
                               Sd.innerIndexPtr() + Sd.outerIndexPtr()[j + 1]));
  const SparseFactorOutcome reg = factor_regularised(sys, n, mu, 1e9, nullptr);
  ASSERT_EQ(reg.status, LuStatus::ok);
  ASSERT_TRUE(sys.regularised && sys.regularised_ordering);
  EXPECT_EQ(sys.regularised_mu, mu);
  EXPECT_TRUE(sys.regularised_ordering->fits(Sd));
  EXPECT_FALSE(sys.regularised_ordering->fits(sys.S));
  // its solves are those of diag(1/r)·(S + mu·Σ)·diag(1/c)
  std::mt19937 rng(2);
  const Matrix B = testing::random_matrix(n + m, 2, rng);
  Matrix X = B;
  sys.regularised->solve(X, false, false);
  const Matrix Jd = sys.r.cwiseInverse().asDiagonal() * ref * sys.c.cwiseInverse().asDiagonal();
  EXPECT_LT((Jd * X - B).cwiseAbs().maxCoeff(), 1e-10 * B.cwiseAbs().maxCoeff());
}

}  // namespace
}  // namespace korvan
