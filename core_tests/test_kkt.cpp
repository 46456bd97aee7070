// The walks over a product cone with the table of kinds (projection,
// derivative pieces, margins) and the assembly of the linearised system J,
// against dense second routes and finite differences.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "common/interrupt.h"
#include "cones/dprojection.h"
#include "cones/dprojection_dense.h"
#include "cones/product.h"
#include "helpers.h"
#include "kkt/kkt.h"
#include "kkt/lu.h"
#include "kkt/sparse_lu.h"
#include "kkt/system.h"

namespace korvan {
namespace {

using testing::fd_jacobian;
using testing::random_sparse;
using testing::random_vector;

ConeList mixed_cones() {
  return {Cone(ZERO, {2}), Cone(POS, {3}), Cone(SOC, {3, 20}),
          Cone(PSD, {3}),  Cone(EXP, {2}), Cone(EXP_DUAL, {1})};
}

Matrix dense_of(const DPieces& d) {
  return Matrix(d.delta) + Matrix(d.W) * Matrix(d.C) * Matrix(d.W).transpose();
}

TEST(ConeProduct, PiecesEqualTheKernelsDenseFormAndDifferencesOfTheProjection) {
  const ConeList cones = mixed_cones();
  const int L = _get_D_size(cones);
  std::mt19937 rng(11);
  for (int trial = 0; trial < 4; ++trial) {
    const Vector x = random_vector(L, rng, 2.0);
    for (bool dual : {false, true}) {
      // the kernels' form, the cone of dimension 20 as a diagonal plus rank two
      JacobianOptions kernel;
      kernel.kernel = true;
      const DPieces dk = dprojection_pieces(x, cones, dual, kernel);
      EXPECT_EQ(dk.W.cols(), 2);
      EXPECT_LT((dense_of(dk) - dprojection_dense(x, cones, dual)).cwiseAbs().maxCoeff(), 1e-12);
      // the accurate form: the derivative of the accurate projection
      const DPieces da = dprojection_pieces(x, cones, dual, JacobianOptions{});
      const Matrix fd =
          fd_jacobian([&](const Vector& y) { return project_cone(y, cones, dual); }, x, 1e-6);
      EXPECT_LT((dense_of(da) - fd).cwiseAbs().maxCoeff(), 1e-7) << "dual " << dual;
    }
  }
}

TEST(ConeProduct, ProjectionAndDualProjectionAreMoreauComplements) {
  // Π_K(x) + Π_K°(x) = x with Π_K°(x) = −Π_K*(−x), and the parts orthogonal
  const ConeList cones = mixed_cones();
  const int L = _get_D_size(cones);
  std::mt19937 rng(12);
  for (double scale : {1e-250, 1.0, 1e250}) {
    const Vector x = random_vector(L, rng, scale);
    const Vector p = project_cone(x, cones, false);
    const Vector q = -project_cone(-x, cones, true);
    EXPECT_LT(((p + q - x) / scale).cwiseAbs().maxCoeff(), 1e-13) << scale;
    EXPECT_LT(std::abs((p / scale).dot(q / scale)), 1e-12 * (x / scale).squaredNorm()) << scale;
  }
}

TEST(ConeProduct, MarginsLocateEveryConeAndMeasureItsKink) {
  const ConeList cones{Cone(ZERO, {1}), Cone(POS, {2}), Cone(SOC, {3}), Cone(EXP, {1})};
  Vector x(9);
  // orthant entries 0.5 and 0, the second-order cone on its boundary, an
  // exponential point inside K* (margin > 0)
  x << 7, 0.5, 0, 5, 3, 4, -1, 1, 2;
  const ConeMargins m = cone_margins(x, cones, true);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].start, 1);
  EXPECT_EQ(m[1].start, 2);
  EXPECT_EQ(m[2].start, 3);
  EXPECT_EQ(m[2].len, 3);
  EXPECT_EQ(m[3].start, 6);
  EXPECT_DOUBLE_EQ(m[0].value, 0.5);
  EXPECT_DOUBLE_EQ(m[1].value, 0.0);
  EXPECT_DOUBLE_EQ(m[2].value, 0.0);
  EXPECT_GT(m[3].value, 0.0);
}

TEST(Kkt, SparseProductEqualsTheDenseProduct) {
  std::mt19937 rng(13);
  const SparseMatrix X = random_sparse(30, 20, 0.2, rng);
  const SparseMatrix Y = random_sparse(20, 25, 0.2, rng);
  const SparseMatrix Z = sparse_product(X, Y);
  EXPECT_LT((Matrix(Z) - Matrix(X) * Matrix(Y)).cwiseAbs().maxCoeff(), 1e-14);
  for (int j = 0; j < Z.outerSize(); ++j)
    for (int k = Z.outerIndexPtr()[j] + 1; k < Z.outerIndexPtr()[j + 1]; ++k)
      EXPECT_LT(Z.innerIndexPtr()[k - 1], Z.innerIndexPtr()[k]);
}

TEST(Kkt, EliminatingTheLowRankUnknownsGivesTheLinearisedSystem) {
  // J (dx, dv, W'dv) = ([P, A'D; A, D − I] (dx, dv), 0) for every (dx, dv)
  const ConeList cones = mixed_cones();
  const int m = _get_D_size(cones), n = 6;
  std::mt19937 rng(14);
  const SparseMatrix A = random_sparse(m, n, 0.3, rng);
  const Matrix B = testing::random_matrix(n, n, rng);
  const SparseMatrix P = Matrix(B * B.transpose()).sparseView();
  const Vector v = random_vector(m, rng, 2.0);
  const DPieces d = dprojection_pieces(v, cones, true, JacobianOptions{});
  const int r = static_cast<int>(d.W.cols());
  ASSERT_GT(r, 0);
  for (bool with_P : {false, true}) {
    const SparseMatrix Pj = with_P ? P : SparseMatrix(0, 0);
    const SparseMatrix J = kkt_matrix(A, Pj, d);
    ASSERT_EQ(J.rows(), n + m + r);
    const Matrix D = dense_of(d);
    Matrix ref = Matrix::Zero(n + m, n + m);
    if (with_P) ref.topLeftCorner(n, n) = Matrix(P);
    ref.topRightCorner(n, m) = Matrix(A).transpose() * D;
    ref.bottomLeftCorner(m, n) = Matrix(A);
    ref.bottomRightCorner(m, m) = D - Matrix::Identity(m, m);
    for (int trial = 0; trial < 3; ++trial) {
      const Vector z = random_vector(n + m, rng);
      Vector zz(n + m + r);
      zz << z, Matrix(d.W).transpose() * z.tail(m);
      const Vector Jz = J * zz;
      EXPECT_LT((Jz.head(n + m) - ref * z).cwiseAbs().maxCoeff(), 1e-12);
      EXPECT_LT(Jz.tail(r).cwiseAbs().maxCoeff(), 1e-13);
    }
  }
}

TEST(Kkt, TheMatrixFreeSystemIsTheAssembledOneAndItsTransposeItsAdjoint) {
  const ConeList cones = mixed_cones();
  const int m = _get_D_size(cones), n = 6;
  std::mt19937 rng(16);
  const SparseMatrix A = random_sparse(m, n, 0.3, rng);
  const Matrix B = testing::random_matrix(n, n, rng);
  const SparseMatrix P = Matrix(B * B.transpose()).sparseView();
  const Vector v = random_vector(m, rng, 2.0);
  const Matrix D = dense_of(dprojection_pieces(v, cones, true, JacobianOptions{}));
  for (bool with_P : {false, true}) {
    const LinearOperator J = J_operator(SparseMatrix(A), with_P ? SparseMatrix(P) : SparseMatrix(n, n),
                                        dprojection_any(v, cones, true));
    Matrix ref = Matrix::Zero(n + m, n + m);
    if (with_P) ref.topLeftCorner(n, n) = Matrix(P);
    ref.topRightCorner(n, m) = Matrix(A).transpose() * D;
    ref.bottomLeftCorner(m, n) = Matrix(A);
    ref.bottomRightCorner(m, m) = D - Matrix::Identity(m, m);
    for (int trial = 0; trial < 3; ++trial) {
      const Vector z = random_vector(n + m, rng), w = random_vector(n + m, rng);
      EXPECT_LT((J.matvec(z) - ref * z).cwiseAbs().maxCoeff(), 1e-12);
      EXPECT_LT((J.rmatvec(w) - ref.transpose() * w).cwiseAbs().maxCoeff(), 1e-12);
      EXPECT_NEAR(w.dot(J.matvec(z)), J.rmatvec(w).dot(z), 1e-12 * (1 + w.norm() * z.norm()));
    }
  }
}

}  // namespace
}  // namespace korvan

namespace korvan {
namespace {

// An ill-conditioned system with an exactly known solution: the linearised
// system [[I, A'], [A, 0]] of a QP whose every second-difference row is
// active (condition about 1e9), integer entries and an integer solution, so
// that B = J·X is exact in double precision. A plain solve with the factor
// loses about cond·eps; iterative refinement with residuals in extended
// precision recovers X to rounding, and the error it estimates from its last
// correction measures the error of the iterate it corrected.
TEST(KktLu, RefinementInExtendedPrecisionRecoversTheSolutionOfAnIllConditionedSystem) {
  const int n = 300, m = n - 2, N = n + m;
  std::vector<Eigen::Triplet<double>> t;
  for (int i = 0; i < n; ++i) t.emplace_back(i, i, 1.0);
  for (int i = 0; i < m; ++i) {
    const double row[3] = {1.0, -2.0, 1.0};
    for (int k = 0; k < 3; ++k) {
      t.emplace_back(n + i, i + k, row[k]);   // A
      t.emplace_back(i + k, n + i, row[k]);   // A'
    }
  }
  SparseMatrix J(N, N);
  J.setFromTriplets(t.begin(), t.end());
  std::mt19937 rng(22);
  std::uniform_int_distribution<int> digit(-100, 100);
  Matrix X0(N, 2);
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < N; ++i) X0(i, j) = digit(rng);
  const Matrix B = Matrix(J) * X0;   // exact: small integers
  SparseMatrix S = J;
  Vector r, c;
  const double norm1 = equilibrate(S, r, c);
  const ScaledMatrix Js{S, r.data(), c.data()};
  const auto factor = dense_kkt_factor(Js, norm1);
  ASSERT_FALSE(factor->zero_pivot());
  const double rc = kkt_rcond(*factor);
  EXPECT_LT(rc, 1e-8);
  Vector residual;
  RefineReport extended;
  extended.extended = true;
  const Matrix plain = kkt_refined_solve(*factor, Js, B, false, 0, residual, &extended);
  const Vector error = extended.error;
  const Matrix refined = kkt_refined_solve(*factor, Js, B, false, 10, residual, &extended);
  // refinement in working precision gets no closer than about cond·eps
  RefineReport working;
  const Matrix refined_double = kkt_refined_solve(*factor, Js, B, false, 10, residual, &working);
  for (int j = 0; j < 2; ++j) {
    const double e0 = (plain.col(j) - X0.col(j)).norm() / X0.col(j).norm();
    const double e1 = (refined.col(j) - X0.col(j)).norm() / X0.col(j).norm();
    const double e2 = (refined_double.col(j) - X0.col(j)).norm() / X0.col(j).norm();
    EXPECT_GT(e0, 1e-12) << "the plain solve is not exact: the test would say nothing";
    EXPECT_GT(e2, 1e-12);
    EXPECT_LT(e1, 1e-14);
    EXPECT_GT(error[j], e0 / 10);
    EXPECT_LT(error[j], e0 * 10);
    EXPECT_LT(extended.error[j], 1e-12);
    // both report backward errors at rounding level
    EXPECT_LT(extended.backward[j], 1e-15);
    EXPECT_LT(working.backward[j], 1e-15);
  }
  // the transposed system (J is symmetric here) the same way
  const Matrix refined_t = kkt_refined_solve(*factor, Js, B, true, 10, residual, &extended);
  EXPECT_LT((refined_t - X0).norm() / X0.norm(), 1e-14);
}

TEST(KktLu, SolvesWithTheFactorOfTheEquilibratedMatrixAndRefinesAgainstJ) {
  std::mt19937 rng(15);
  const int n = 40;
  SparseMatrix J = testing::random_sparse(n, n, 0.15, rng);
  for (int i = 0; i < n; ++i) J.coeffRef(i, i) += 3.0 * (i % 7 + 1);
  J.makeCompressed();
  SparseMatrix S = J;
  Vector r, c;
  const double norm1 = equilibrate(S, r, c);
  const Matrix Sd(S);
  EXPECT_NEAR(norm1, Sd.cwiseAbs().colwise().sum().maxCoeff(), 1e-15);
  // columns scaled into [1/2, 1) by powers of two, so that S holds J exactly
  EXPECT_GE(Sd.cwiseAbs().colwise().sum().minCoeff(), 0.5);
  EXPECT_LT(Sd.cwiseAbs().colwise().sum().maxCoeff(), 1.0);
  for (int i = 0; i < n; ++i) {
    int e = 0;
    EXPECT_EQ(std::frexp(r[i], &e), 0.5);
    EXPECT_EQ(std::frexp(c[i], &e), 0.5);
  }
  EXPECT_EQ((Sd - r.asDiagonal() * Matrix(J) * c.asDiagonal()).cwiseAbs().maxCoeff(), 0.0);
  // a second route to the factor: Eigen's full-pivot LU, P·S·Q = L·U, as
  // S[p, q] = L·U
  Eigen::FullPivLU<Matrix> lu(Sd);
  const Matrix Lf = Matrix(lu.matrixLU().triangularView<Eigen::UnitLower>());
  const Matrix Uf = Matrix(lu.matrixLU().triangularView<Eigen::Upper>());
  // (P·S)(k, :) = S(σ⁻¹(k), :) and (S·Q)(:, k) = S(:, τ(k))
  std::vector<int> p(n), q(n);
  for (int i = 0; i < n; ++i) {
    p[lu.permutationP().indices()[i]] = i;
    q[i] = lu.permutationQ().indices()[i];
  }
  const SparseMatrix L = Lf.sparseView(), U = Uf.sparseView();
  Matrix Spq(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) Spq(i, j) = Sd(p[i], q[j]);
  ASSERT_LT((Spq - Lf * Uf).cwiseAbs().maxCoeff(), 1e-12);
  const LuFactor F{L, U, p.data(), q.data(), r.data(), c.data()};
  const Matrix B = testing::random_matrix(n, 3, rng);
  for (bool transpose : {false, true}) {
    const Matrix Jd = transpose ? Matrix(Matrix(J).transpose()) : Matrix(J);
    Matrix X = B;
    lu_solve(F, X, transpose);
    const Matrix ref = Jd.fullPivLu().solve(B);
    EXPECT_LT((X - ref).cwiseAbs().maxCoeff(), 1e-10 * ref.cwiseAbs().maxCoeff());
    // a perturbed J solved with this factor converges under refinement
    SparseMatrix J2 = J;
    for (int k = 0; k < J2.nonZeros(); ++k) J2.valuePtr()[k] *= 1 + 1e-7 * ((k % 5) - 2);
    Vector residual;
    const Matrix X2 = lu_refine(F, ScaledMatrix{J2, nullptr, nullptr}, B, transpose, 4, residual);
    EXPECT_LT(residual.maxCoeff(), 1e-14);
    const Matrix J2d = transpose ? Matrix(Matrix(J2).transpose()) : Matrix(J2);
    EXPECT_LT((J2d * X2 - B).cwiseAbs().maxCoeff(), 1e-12 * B.cwiseAbs().maxCoeff());
    // a block refines each column as a solve of that column alone would
    for (int j = 0; j < B.cols(); ++j) {
      Vector rj;
      const Matrix Bj = B.col(j);
      const Matrix Xj = lu_refine(F, ScaledMatrix{J2, nullptr, nullptr}, Bj, transpose, 4, rj);
      EXPECT_EQ((Xj.col(0) - X2.col(j)).cwiseAbs().maxCoeff(), 0.0) << "column " << j;
      EXPECT_EQ(rj[0], residual[j]) << "column " << j;
    }
  }
}

// A block large enough to be solved in chunks (3000 rows, 40 columns: chunks
// of 10) gives each column bit for bit what its solve alone gives, and so do
// the products with J.
TEST(KktLu, ABlockSolvedInChunksEqualsItsColumnsSolvedAlone) {
  std::mt19937 rng(21);
  const int n = 3000, k = 40;
  ASSERT_LT(block_chunk(n, k), k);
  SparseMatrix L = testing::random_sparse(n, n, 3.0 / n, rng);
  SparseMatrix U = L.transpose();
  L = SparseMatrix(L.triangularView<Eigen::StrictlyLower>());
  U = SparseMatrix(U.triangularView<Eigen::StrictlyUpper>());
  for (int i = 0; i < n; ++i) {
    L.coeffRef(i, i) = 1.0;
    U.coeffRef(i, i) = 2.0 + (i % 3);
  }
  L.makeCompressed();
  U.makeCompressed();
  std::vector<int> p(n), q(n);
  for (int i = 0; i < n; ++i) p[i] = q[i] = (i * 7) % n;  // 7 and 3000 are coprime
  const LuFactor F{L, U, p.data(), q.data(), nullptr, nullptr};
  const SparseMatrix J = SparseMatrix(L * U);
  const Matrix B = testing::random_matrix(n, k, rng);
  for (bool transpose : {false, true}) {
    Matrix X = B;
    lu_solve(F, X, transpose);
    const Matrix P = scaled_product(ScaledMatrix{J, nullptr, nullptr}, B, transpose);
    for (int j = 0; j < k; ++j) {
      Matrix xj = B.col(j);
      lu_solve(F, xj, transpose);
      EXPECT_EQ((xj.col(0) - X.col(j)).cwiseAbs().maxCoeff(), 0.0) << "column " << j;
      const Matrix pj = scaled_product(ScaledMatrix{J, nullptr, nullptr}, B.col(j), transpose);
      EXPECT_EQ((pj.col(0) - P.col(j)).cwiseAbs().maxCoeff(), 0.0) << "column " << j;
    }
  }
}

// A block large enough for two threads gives what one thread gives, bit for
// bit (each column is refined as a solve of its own), and an interrupt asked
// for while the threads run ends both and reaches the caller.
TEST(KktLu, ABlockOnTwoThreadsEqualsItOnOne) {
  std::mt19937 rng(23);
  const int n = 2000, k = 24;
  SparseMatrix J = testing::random_sparse(n, n, 4.0 / n, rng);
  for (int i = 0; i < n; ++i) J.coeffRef(i, i) += 4.0 + (i % 5);
  J.makeCompressed();
  SparseMatrix S = J;
  Vector r, c;
  const double norm1 = equilibrate(S, r, c);
  KktSystem sys;
  sys.S = S;
  sys.r = r;
  sys.c = c;
  sys.norm1 = norm1;
  ASSERT_EQ(factor_sparse(sys, 1e9, nullptr).status, LuStatus::ok);
  const Matrix B = testing::random_matrix(n, k, rng);
  for (bool transpose : {false, true}) {
    for (bool extended : {false, true}) {
      Vector res1, res2;
      RefineReport one, two;
      one.extended = two.extended = extended;
      two.threads = 2;
      const Matrix X1 = sys.solve(B, transpose, 4, res1, &one);
      const Matrix X2 = sys.solve(B, transpose, 4, res2, &two);
      EXPECT_EQ((X1 - X2).cwiseAbs().maxCoeff(), 0.0);
      EXPECT_EQ((res1 - res2).cwiseAbs().maxCoeff(), 0.0);
      EXPECT_EQ((one.backward - two.backward).cwiseAbs().maxCoeff(), 0.0);
      EXPECT_EQ(one.steps, two.steps);
    }
  }
  // a poll that says stop: the threads end, the interrupt reaches here
  const InterruptPoll previous = set_interrupt_poll([] { return true; });
  Vector res;
  RefineReport two;
  two.threads = 2;
  bool interrupted = false;
  try {
    for (int t = 0; t < 50 && !interrupted; ++t) sys.solve(B, false, 4, res, &two);
  } catch (const Interrupted&) {
    interrupted = true;
  }
  set_interrupt_poll(previous);
  EXPECT_TRUE(interrupted);
}

}  // namespace
}  // namespace korvan
