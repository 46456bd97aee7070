// Newton refinement of a perturbed point of a planted program: it reaches
// rounding level and stops for the reason it gives, on both backends of J,
// counting its work; it stops at its budget, and where J is singular.
#include <gtest/gtest.h>

#include <random>

#include "cones/product.h"
#include "helpers.h"
#include "kkt/refine.h"

namespace korvan {
namespace {

using testing::random_matrix;
using testing::random_vector;

// A QP with a unique, strictly complementary solution: x, complementary
// (y, s) on an orthant and a second-order cone, P positive definite,
// b = A x + s, c = −P x − A'y.
struct Planted {
  SparseMatrix A, P;
  Vector b, c, x, y, s;
  ConeList cones;
};

Planted planted(int n, unsigned seed) {
  std::mt19937 rng(seed);
  Planted p;
  p.cones = {Cone(POS, {6}), Cone(SOC, {4})};
  const int m = 10;
  p.A = random_matrix(m, n, rng).sparseView();
  const Matrix B = random_matrix(n, n, rng);
  p.P = Matrix(Matrix(B * B.transpose() + Matrix::Identity(n, n)).triangularView<Eigen::Upper>()).sparseView();
  p.P.makeCompressed();
  p.x = random_vector(n, rng);
  p.y = Vector::Zero(m);
  p.s = Vector::Zero(m);
  for (int i = 0; i < 6; ++i) (i % 2 ? p.y[i] : p.s[i]) = 1.0 + 0.1 * i;
  p.y.tail(4) << 2.0, 1.0, 0.5, -0.5;   // interior of the cone
  const SparseMatrix Pf = symmetric_full(p.P);
  p.b = p.A * p.x + p.s;
  p.c = -(Pf * p.x) - p.A.transpose() * p.y;
  return p;
}

TEST(Refine, APerturbedPointReachesRoundingLevelOnEitherBackend) {
  const Planted p = planted(8, 3);
  const ProgramData d{p.A, p.P, p.b, p.c};
  std::mt19937 rng(4);
  const Vector x = p.x + 1e-5 * random_vector(8, rng);
  const Vector y = p.y + 1e-5 * random_vector(10, rng);
  const Vector s = p.s;
  for (int dense_max : {0, 1000}) {
    NewtonOptions options;
    options.dense_max = dense_max;
    const NewtonResult r = refine_newton(d, p.cones, x, y, s, options, nullptr);
    EXPECT_GT(r.before, 1e-7);
    EXPECT_LT(r.q, 1e-13) << "dense_max " << dense_max;
    EXPECT_EQ(r.stop, NewtonStop::rounding);
    EXPECT_LT((r.x - p.x).norm(), 1e-10);
    EXPECT_LT((r.y - p.y).norm(), 1e-10);
    EXPECT_GE(r.factorisations, 1);
    ASSERT_TRUE(r.handed != nullptr);
    EXPECT_STREQ(r.handed->factor->backend(), dense_max == 0 ? "sparse" : "dense");
    // (the measure of the point returned is its own)
    EXPECT_DOUBLE_EQ(r.q, kkt_measures(d, r.x, r.y, r.s).max());
    if (dense_max == 0) {
      EXPECT_EQ(r.orderings_made, 1);
      // the order made serves a second run: none made there
      const NewtonResult again = refine_newton(d, p.cones, x, y, s, options, r.ordering);
      EXPECT_EQ(again.orderings_made, 0);
      EXPECT_EQ(again.x, r.x);
    }
  }
}

TEST(Refine, ItStopsAtItsBudgetAndWhereJIsSingular) {
  const Planted p = planted(8, 5);
  const ProgramData d{p.A, p.P, p.b, p.c};
  std::mt19937 rng(6);
  const Vector x = p.x + 1e-5 * random_vector(8, rng);
  NewtonOptions none;
  none.budget = 0;
  const NewtonResult r = refine_newton(d, p.cones, x, p.y, p.s, none, nullptr);
  EXPECT_EQ(r.stop, NewtonStop::budget);
  EXPECT_EQ(r.factorisations, 0);
  EXPECT_TRUE(r.handed == nullptr);
  // an LP whose two active rows are the same: its J has a zero pivot
  SparseMatrix A(3, 2);
  A.insert(0, 0) = 1;
  A.insert(1, 0) = 1;
  A.insert(2, 1) = -1;
  A.makeCompressed();
  const SparseMatrix P(2, 2);
  const Vector xs = testing::vec({1, 0.5}), ys = testing::vec({1, 1, 0}),
               ss = testing::vec({0, 0, 0.5});
  const Vector b = A * xs + ss, c = -(A.transpose() * ys);
  const ProgramData lp{A, P, b, c};
  const ConeList orthant = {Cone(POS, {3})};
  const NewtonResult sing =
      refine_newton(lp, orthant, xs + testing::vec({1e-6, 0}), ys, ss, NewtonOptions{}, nullptr);
  EXPECT_EQ(sing.stop, NewtonStop::singular);
  EXPECT_EQ(sing.factorisations, 1);
}

}  // namespace
}  // namespace korvan
