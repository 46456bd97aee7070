// The sparse LDLᵀ of quasi-definite matrices: solves against a dense LU of the
// same matrix, the inertia its blocks imply, the statuses (zero pivot, over
// the budget), an analysis reused for another matrix of its pattern, and the
// Tikhonov solves of a singular J through the augmented system, forward and
// transposed, against a dense least-squares route.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "helpers.h"
#include "kkt/ldl.h"
#include "kkt/lu.h"
#include "kkt/polish.h"
#include "kkt/system.h"

namespace korvan {
namespace {

// [[H, B], [Bᵀ, −G]] with H and G sparse positive definite (diagonally
// dominant), of order n1 + n2; `scale` multiplies B.
SparseMatrix quasi_definite(int n1, int n2, double density, double scale, std::mt19937& rng) {
  const SparseMatrix H0 = testing::random_sparse(n1, n1, density, rng);
  const SparseMatrix G0 = testing::random_sparse(n2, n2, density, rng);
  const SparseMatrix B = testing::random_sparse(n1, n2, density, rng);
  Matrix K = Matrix::Zero(n1 + n2, n1 + n2);
  Matrix H = Matrix(H0) * Matrix(H0).transpose();
  Matrix G = Matrix(G0) * Matrix(G0).transpose();
  H.diagonal().array() += 0.5;
  G.diagonal().array() += 0.5;
  K.topLeftCorner(n1, n1) = H;
  K.topRightCorner(n1, n2) = scale * Matrix(B);
  K.bottomLeftCorner(n2, n1) = scale * Matrix(B).transpose();
  K.bottomRightCorner(n2, n2) = -G;
  SparseMatrix S = K.sparseView();
  S.makeCompressed();
  return S;
}

// The upper triangle of A.
SparseMatrix upper(const SparseMatrix& A) {
  SparseMatrix U = A.triangularView<Eigen::Upper>();
  U.makeCompressed();
  return U;
}

double rel_error(const Matrix& X, const Matrix& ref) { return (X - ref).norm() / ref.norm(); }

TEST(Ldl, QuasiDefiniteMatricesAgainstADenseLU) {
  struct Case {
    int n1, n2;
    double density, scale;
    bool natural;   // the ordering given (identity) rather than AMD's
    bool whole;     // both triangles stored (the lower one is ignored)
  };
  const std::vector<Case> cases = {{30, 20, 0.1, 1, false, false},
                                   {30, 20, 0.1, 1, true, false},
                                   {60, 45, 0.05, 1e3, false, true},
                                   {1, 1, 1.0, 1, false, false},
                                   {40, 0, 0.1, 1, false, false}};
  unsigned seed = 1;
  for (const Case& cs : cases) {
    std::mt19937 rng(seed++);
    const SparseMatrix K = quasi_definite(cs.n1, cs.n2, cs.density, cs.scale, rng);
    const int n = cs.n1 + cs.n2;
    const SparseMatrix A = cs.whole ? K : upper(K);
    std::vector<int> perm;
    if (cs.natural)
      for (int i = 0; i < n; ++i) perm.push_back(i);
    const auto sym = ldl_analyse(A, perm);
    const LdlFactor F = ldl_factor(sym, A, 1e9);
    ASSERT_EQ(F.status, LdlStatus::ok) << n;
    // the inertia of a quasi-definite matrix: n1 positive, n2 negative pivots
    EXPECT_EQ(F.inertia(), std::make_pair(cs.n1, cs.n2));
    const Matrix B = testing::random_matrix(n, 3, rng);
    const Matrix ref = Eigen::FullPivLU<Matrix>(Matrix(K)).solve(B);
    Matrix X = B;
    F.solve(X);
    EXPECT_LT(rel_error(X, ref), 1e-10) << n;
    Vector residual;
    const Matrix Xr = ldl_refined_solve(F, A, B, 5, residual);
    EXPECT_LT(rel_error(Xr, ref), 1e-12) << n;
    EXPECT_LT(residual.maxCoeff(), 1e-14) << n;
    EXPECT_LT(rel_error(symmetric_upper_product(A, X), Matrix(K) * X), 1e-15) << n;
    // a block gives what separate solves give
    Matrix one = B.col(1);
    F.solve(one);
    EXPECT_EQ(one.col(0), X.col(1));
  }
}

// A KKT system [[P + δI, Aᵀ], [A, −δI]] whose A has dependent rows and whose
// P is singular: quasi-definite for every δ > 0, with δ small against P and
// A, the case where a factorisation without pivoting loses accuracy and
// refinement against the matrix brings it back.
TEST(Ldl, KktShapedSystemsWithDependentRowsRefineToRounding) {
  std::mt19937 rng(7);
  const int n = 40, m = 25;
  Matrix Ad = testing::random_matrix(m, n, rng);
  Ad.row(m - 1) = Ad.row(0);
  Ad.row(m - 2) = Ad.row(1) - 2 * Ad.row(3);
  const Matrix R = testing::random_matrix(n / 2, n, rng);
  for (double delta : {1e-2, 1e-6}) {
    Matrix K = Matrix::Zero(n + m, n + m);
    K.topLeftCorner(n, n) = R.transpose() * R;   // rank n / 2
    K.topLeftCorner(n, n).diagonal().array() += delta;
    K.topRightCorner(n, m) = Ad.transpose();
    K.bottomLeftCorner(m, n) = Ad;
    K.bottomRightCorner(m, m).diagonal().setConstant(-delta);
    SparseMatrix Ks = K.sparseView();
    Ks.makeCompressed();
    const SparseMatrix A = upper(Ks);
    const LdlFactor F = ldl_factor(ldl_analyse(A), A, 1e9);
    ASSERT_EQ(F.status, LdlStatus::ok);
    EXPECT_EQ(F.inertia(), std::make_pair(n, m));
    const Matrix B = testing::random_matrix(n + m, 2, rng);
    Vector residual, unrefined;
    ldl_refined_solve(F, A, B, 0, unrefined);
    const Matrix X = ldl_refined_solve(F, A, B, 10, residual);
    EXPECT_LT(residual.maxCoeff(), 1e-12) << delta;
    EXPECT_LT(residual.maxCoeff(), 1e-3 * unrefined.maxCoeff() + 1e-16) << delta;
    const Matrix ref = Eigen::FullPivLU<Matrix>(K).solve(B);
    const double cond = 1 / delta;   // about ‖K⁻¹‖ (‖K‖ of order 10)
    EXPECT_LT(rel_error(X, ref), 1e-14 * cond * 100) << delta;
  }
}

TEST(Ldl, ZeroPivotAndBudgetStatuses) {
  const std::vector<int> natural = {0, 1, 2};
  // [[1, 1, 0], [1, 1, 0], [0, 0, 2]]: the second pivot is exactly 0
  Matrix M(3, 3);
  M << 1, 1, 0, 1, 1, 0, 0, 0, 2;
  SparseMatrix A = upper(Matrix(M).sparseView());
  LdlFactor F = ldl_factor(ldl_analyse(A, natural), A, 1e9);
  EXPECT_EQ(F.status, LdlStatus::zero_pivot);
  EXPECT_EQ(F.failed_pivot, 1);
  // a pivot that is not finite
  M(2, 2) = std::numeric_limits<double>::quiet_NaN();
  M(1, 1) = 2;
  A = upper(Matrix(M).sparseView());
  F = ldl_factor(ldl_analyse(A, natural), A, 1e9);
  EXPECT_EQ(F.status, LdlStatus::zero_pivot);
  EXPECT_EQ(F.failed_pivot, 2);
  // the budget: decided from the analysis' counts, nothing allocated
  std::mt19937 rng(3);
  const SparseMatrix K = upper(quasi_definite(30, 30, 0.1, 1, rng));
  const auto sym = ldl_analyse(K);
  const double entries = static_cast<double>(sym->entries());
  EXPECT_GT(entries, K.nonZeros());   // some fill
  F = ldl_factor(sym, K, entries - 1);
  EXPECT_EQ(F.status, LdlStatus::too_large);
  EXPECT_TRUE(F.Lx.empty());
  F = ldl_factor(sym, K, entries);
  EXPECT_EQ(F.status, LdlStatus::ok);
  EXPECT_EQ(static_cast<double>(F.Lx.size()) + F.D.size(), entries);
}

TEST(Ldl, AnAnalysisServesAnotherMatrixOfItsPattern) {
  std::mt19937 rng(5);
  const SparseMatrix K1 = upper(quasi_definite(25, 15, 0.15, 1, rng));
  SparseMatrix K2 = K1;
  for (int p = 0; p < K2.nonZeros(); ++p) K2.valuePtr()[p] *= 1.5 + std::sin(p);
  // keep K2 quasi-definite: its diagonal blocks' signs as K1's, dominant
  for (int j = 0; j < 40; ++j) K2.coeffRef(j, j) = (j < 25 ? 1 : -1) * 50.0;
  const auto sym = ldl_analyse(K1);
  EXPECT_TRUE(ldl_same_pattern(*sym, K2));
  const LdlFactor reused = ldl_factor(sym, K2, 1e9);
  const LdlFactor fresh = ldl_factor(ldl_analyse(K2), K2, 1e9);
  ASSERT_EQ(reused.status, LdlStatus::ok);
  EXPECT_EQ(reused.symbolic->perm, fresh.symbolic->perm);
  EXPECT_EQ(reused.Li, fresh.Li);
  EXPECT_EQ(reused.Lx, fresh.Lx);
  EXPECT_EQ(reused.D, fresh.D);
  // another pattern is told apart
  SparseMatrix K3 = K1;
  K3.coeffRef(0, 39) = 1.0;
  K3.makeCompressed();
  EXPECT_FALSE(ldl_same_pattern(*sym, K3));
}

// The Tikhonov solutions of a singular J through the system's factor of the
// augmented K, forward and transposed, against the dense normal equations
// (SᵀS + mu²I)⁻¹Sᵀ (mu large enough for them to be accurate), and the
// dot-product identity between the two.
TEST(Ldl, TikhonovSolvesOfASingularSystemForwardAndTransposed) {
  const int N = 30;
  std::mt19937 rng(9);
  Matrix J = Matrix(testing::random_sparse(N, N, 0.3, rng));
  J.diagonal().array() += 2.0;
  J.row(N - 1) = 3 * J.row(0);
  J.col(N - 2) = J.col(1);
  J.row(4) *= 1e3;   // equilibration has something to do
  // an empty row and an empty column, which equilibration scales by 1/tiny
  J.row(7).setZero();
  J.col(9).setZero();
  KktSystem sys;
  sys.S = J.sparseView();
  sys.S.makeCompressed();
  sys.norm1 = equilibrate(sys.S, sys.r, sys.c);
  const double mu = 1e-3;
  bool made = false;
  ASSERT_EQ(kkt_augmented_factor(sys, mu, 1e9, made), LdlStatus::ok);
  EXPECT_TRUE(made);
  ASSERT_EQ(kkt_augmented_factor(sys, mu, 1e9, made), LdlStatus::ok);
  EXPECT_FALSE(made);   // kept
  const Matrix S(sys.S);
  const Matrix B = testing::random_matrix(N, 2, rng);
  Matrix G[2];
  for (bool transpose : {false, true}) {
    Vector res, res_K;
    const Matrix X = kkt_tikhonov_solve(sys, B, transpose, 10, res, res_K);
    const Matrix M = transpose ? Matrix(S.transpose()) : S;
    const Vector& in = transpose ? sys.c : sys.r;
    const Vector& out = transpose ? sys.r : sys.c;
    Matrix H = M.transpose() * M;
    H.diagonal().array() += mu * mu;
    // the empty row (column) reaches nothing: its scaled entry is left out,
    // as it would overflow
    Matrix Bs = in.asDiagonal() * B;
    Bs.row(transpose ? 9 : 7).setZero();
    const Matrix ref = out.asDiagonal() * Matrix(H.ldlt().solve(M.transpose() * Bs));
    ASSERT_TRUE(X.allFinite());
    EXPECT_LT(rel_error(X, ref), 1e-8) << transpose;
    EXPECT_LT(res_K.maxCoeff(), 1e-14) << transpose;
    // J is singular and B is not in its range: a residual is left
    const Matrix Jt = transpose ? Matrix(J.transpose()) : J;
    for (int j = 0; j < 2; ++j)
      EXPECT_NEAR(res[j], (B.col(j) - Jt * X.col(j)).norm() / B.col(j).norm(), 1e-12);
    EXPECT_GT(res.minCoeff(), 1e-6);
    // the map itself, on unit vectors
    G[transpose] = kkt_tikhonov_solve(sys, Matrix::Identity(N, N), transpose, 10, res, res_K);
  }
  // forward and transposed maps are transposes of each other
  EXPECT_LT((G[0].transpose() - G[1]).norm() / G[0].norm(), 1e-12);
  // another mu is refactored from the same analysis
  const LdlSymbolic* before = sys.augmented->symbolic.get();
  ASSERT_EQ(kkt_augmented_factor(sys, 1e-6, 1e9, made), LdlStatus::ok);
  EXPECT_TRUE(made);
  EXPECT_EQ(sys.augmented->symbolic.get(), before);
  // a budget too small: not made, and tried again only under a larger one
  KktSystem small = sys;
  small.augmented.reset();
  EXPECT_EQ(kkt_augmented_factor(small, mu, 10, made), LdlStatus::too_large);
  EXPECT_FALSE(made);
  EXPECT_EQ(kkt_augmented_factor(small, mu, 1e9, made), LdlStatus::ok);
  EXPECT_TRUE(made);
}

// The equality-constrained QP of an active set with dependent rows and a
// singular P, badly scaled: the proximal refinement reaches a solution of the
// unregularised KKT equations (checked densely), and where x is not unique
// (a direction that neither P nor A sees, orthogonal to q) it stays at the
// starting point's component along it.
TEST(Ldl, ActiveSetSolveOfADegenerateEqualityQP) {
  std::mt19937 rng(21);
  const int n = 12, k = 7;
  Matrix Ad = testing::random_matrix(k, n, rng);
  Ad.row(k - 1) = Ad.row(0) + Ad.row(1);   // dependent
  Ad.row(2) *= 1e4;                         // badly scaled
  // P sees the first 9 coordinates; A the first 11: the last is free
  Ad.col(n - 1).setZero();
  Matrix R = testing::random_matrix(4, n, rng);
  R.col(n - 1).setZero();
  R.rightCols(3).setZero();
  const Matrix Pd = R.transpose() * R * 100;
  // consistent: q = −(P·xs + Aᵀ·ys), b = A·xs
  const Vector xs = testing::random_vector(n, rng);
  const Vector ys = testing::random_vector(k, rng);
  const Vector q = -(Pd * xs + Ad.transpose() * ys);
  const Vector b = Ad * xs;
  const SparseMatrix P = Pd.sparseView(), A = Ad.sparseView();
  Vector x0 = Vector::Zero(n);
  x0[n - 1] = 3.5;
  const ActiveSetSolve out =
      active_set_solve(P, A, q, b, x0, Vector::Zero(k), 1e-5, 30, 1e9);
  ASSERT_EQ(out.status, LdlStatus::ok);
  EXPECT_LT(out.residual, 1e-13);
  // the KKT equations themselves, against their own scale
  EXPECT_LT((Pd * out.x + Ad.transpose() * out.y + q).norm() / (1 + q.norm() + Pd.norm()), 1e-11);
  EXPECT_LT((Ad * out.x - b).norm() / (1 + b.norm()), 1e-12);
  EXPECT_NEAR(out.x[n - 1], 3.5, 1e-12);
  // over the budget: nothing
  EXPECT_EQ(active_set_solve(P, A, q, b, x0, Vector::Zero(k), 1e-5, 30, 5).status,
            LdlStatus::too_large);
}

}  // namespace
}  // namespace korvan
