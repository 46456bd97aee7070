// The linearised system as one object: its sparse and dense backends solve
// with J and Jᵀ alike (against Eigen's full-pivot LU of J as a second route),
// a borrowed factor refines against the system's own J, the condition
// estimate brackets the true 1-norm condition, and a singular J is found by
// a zero pivot or by its condition.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "helpers.h"
#include "kkt/lu.h"
#include "kkt/system.h"

namespace korvan {
namespace {

// A random nonsingular J with its equilibrated form and, as a second route,
// the sparse factor S[p, q] = L·U from Eigen's full-pivot LU.
struct Fixture {
  SparseMatrix J, S, L, U;
  Vector r, c;
  double norm1;
  std::vector<int> p, q;
};

Fixture make_fixture(int n, unsigned seed) {
  std::mt19937 rng(seed);
  Fixture f;
  f.J = testing::random_sparse(n, n, 0.2, rng);
  for (int i = 0; i < n; ++i) f.J.coeffRef(i, i) += 2.0 * (i % 5 + 1) * (i % 2 ? 1e3 : 1);
  f.J.makeCompressed();
  f.S = f.J;
  f.norm1 = equilibrate(f.S, f.r, f.c);
  Eigen::FullPivLU<Matrix> lu{Matrix(f.S)};
  f.L = Matrix(lu.matrixLU().triangularView<Eigen::UnitLower>()).sparseView();
  f.U = Matrix(lu.matrixLU().triangularView<Eigen::Upper>()).sparseView();
  f.p.resize(n);
  f.q.resize(n);
  for (int i = 0; i < n; ++i) {
    f.p[lu.permutationP().indices()[i]] = i;
    f.q[i] = lu.permutationQ().indices()[i];
  }
  return f;
}

KktSystem system_of(const Fixture& f, bool dense) {
  KktSystem sys;
  sys.S = f.S;
  sys.r = f.r;
  sys.c = f.c;
  sys.norm1 = f.norm1;
  sys.factor = dense ? dense_kkt_factor(sys.scaled(), f.norm1)
                     : sparse_kkt_factor(f.L, f.U, f.p, f.q, f.r, f.c, f.norm1);
  return sys;
}

TEST(KktSystem, BothBackendsSolveWithJAndItsTransposeForABlock) {
  const Fixture f = make_fixture(30, 3);
  std::mt19937 rng(4);
  const Matrix B = testing::random_matrix(30, 4, rng);
  for (bool dense : {false, true}) {
    const KktSystem sys = system_of(f, dense);
    EXPECT_FALSE(sys.factor->zero_pivot());
    EXPECT_STREQ(sys.factor->backend(), dense ? "dense" : "sparse");
    for (bool transpose : {false, true}) {
      const Matrix Jd = transpose ? Matrix(Matrix(f.J).transpose()) : Matrix(f.J);
      const Matrix ref = Jd.fullPivLu().solve(B);
      Vector residual;
      const Matrix X = sys.solve(B, transpose, 3, residual);
      EXPECT_LT((X - ref).cwiseAbs().maxCoeff(), 1e-12 * ref.cwiseAbs().maxCoeff())
          << "dense " << dense << " transpose " << transpose;
      EXPECT_LT(residual.maxCoeff(), 1e-14);
      // the product the refinement measures against is J's
      EXPECT_LT((sys.product(X, transpose) - Jd * X).cwiseAbs().maxCoeff(),
                1e-12 * (Jd * X).cwiseAbs().maxCoeff());
    }
  }
}

TEST(KktSystem, ABorrowedFactorRefinesAgainstTheSystemsOwnJ) {
  const Fixture f = make_fixture(25, 8);
  for (bool dense : {false, true}) {
    const KktSystem near = system_of(f, dense);
    // the system at a nearby point: its own J, the factor of the other
    KktSystem sys;
    SparseMatrix J2 = f.J;
    for (int k = 0; k < J2.nonZeros(); ++k) J2.valuePtr()[k] *= 1 + 1e-7 * ((k % 5) - 2);
    sys.S = J2;
    sys.norm1 = equilibrate(sys.S, sys.r, sys.c);
    sys.factor = near.factor;
    std::mt19937 rng(9);
    const Matrix B = testing::random_matrix(25, 2, rng);
    for (bool transpose : {false, true}) {
      const Matrix Jd = transpose ? Matrix(Matrix(J2).transpose()) : Matrix(J2);
      Vector residual;
      const Matrix X = sys.solve(B, transpose, 6, residual);
      EXPECT_LT(residual.maxCoeff(), 1e-14) << "dense " << dense;
      EXPECT_LT((Jd * X - B).cwiseAbs().maxCoeff(), 1e-12 * B.cwiseAbs().maxCoeff());
    }
  }
}

TEST(KktSystem, TheConditionEstimateBracketsTheTrueConditionOfS) {
  for (unsigned seed : {1u, 2u, 3u}) {
    const Fixture f = make_fixture(20, seed);
    const Matrix Sd(f.S);
    const Matrix inv = Sd.inverse();
    const double kappa = Sd.cwiseAbs().colwise().sum().maxCoeff() *
                         inv.cwiseAbs().colwise().sum().maxCoeff();
    for (bool dense : {false, true}) {
      const double rc = kkt_rcond(*system_of(f, dense).factor);
      // Hager's estimate of ‖S⁻¹‖₁ is a lower bound, rarely off by more
      // than a small factor
      EXPECT_GE(rc, 1 / kappa * (1 - 1e-12)) << seed;
      EXPECT_LE(rc, 10 / kappa) << seed;
    }
  }
}

TEST(KktSystem, TheDenseBackendFindsAnExactlySingularJ) {
  // two equal rows: no elimination can leave a nonzero pivot in the last one
  Matrix Jd = Matrix::Identity(4, 4);
  Jd(1, 0) = 2;
  Jd.row(3) = Jd.row(1);
  SparseMatrix S = Jd.sparseView();
  Vector r, c;
  const double norm1 = equilibrate(S, r, c);
  const auto factor = dense_kkt_factor(ScaledMatrix{S, r.data(), c.data()}, norm1);
  EXPECT_TRUE(factor->zero_pivot());
  EXPECT_EQ(kkt_rcond(*factor), 0.0);
  // a nearly singular one: its condition passes 1/eps
  Matrix Jn = Matrix::Identity(4, 4);
  Jn(0, 3) = 1;
  Jn(1, 0) = 2;
  Jn.row(3) << 2, 1, 0, 1e-17;
  SparseMatrix S2 = Jn.sparseView();
  const double norm2 = equilibrate(S2, r, c);
  const auto near = dense_kkt_factor(ScaledMatrix{S2, r.data(), c.data()}, norm2);
  EXPECT_LE(kkt_rcond(*near), 1e-15);
}

}  // namespace
}  // namespace korvan
