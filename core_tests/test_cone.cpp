// Cone model: vector layout over a cone list and the packed form of
// symmetric matrices.
#include <gtest/gtest.h>

#include "cones/cone.h"

using namespace korvan;

namespace {
constexpr double kSqrt2 = 1.4142135623730951;
}

TEST(ConeModel, PsdSizes) {
  const int cases[][2] = {{0, 0}, {1, 1}, {2, 3}, {3, 6}, {10, 55}};
  for (const auto& c : cases) EXPECT_EQ(vectorized_psd_size(c[0]), c[1]) << c[0];
}

TEST(ConeModel, TotalLengthAndSkippedRecords) {
  EXPECT_EQ(_get_D_size({}), 0);
  ConeList all = {{ZERO, {2}}, {POS, {3}}, {SOC, {3, 4}}, {PSD, {2}}, {EXP, {2}}, {EXP_DUAL, {1}}};
  EXPECT_EQ(_get_D_size(all), 2 + 3 + 7 + 3 + 6 + 3);
  // records with empty sizes or sizes adding to 0 are skipped, whatever their type
  ConeList skipped = {{ZERO, {0}}, {SOC, {}}, {static_cast<ConeType>(6), {0, 0}}, {POS, {0, 3}}};
  EXPECT_EQ(_get_D_size(skipped), 3);
  EXPECT_TRUE(cone_is_skipped(skipped[0]));
  EXPECT_TRUE(cone_is_skipped(skipped[1]));
  EXPECT_FALSE(cone_is_skipped(skipped[3]));
}

TEST(ConeModel, PackingScalesOffDiagonalAndReadsLowerTriangle) {
  Matrix X(2, 2);
  X << 1, 99, 2, 3;  // X(0,1) = 99 is never read
  Vector v = lower_triangular_from_matrix(X);
  ASSERT_EQ(v.size(), 3);
  EXPECT_EQ(v[0], 1.0);
  EXPECT_EQ(v[1], 2.0 * kSqrt2);
  EXPECT_EQ(v[2], 3.0);
  Matrix Y = matrix_from_lower_triangular(v);
  EXPECT_EQ(Y(1, 0), (2.0 * kSqrt2) / kSqrt2);
  EXPECT_EQ(Y(0, 1), Y(1, 0));
}

TEST(ConeModel, PackedInnerProductIsTraceInnerProduct) {
  Matrix A(3, 3), B(3, 3);
  A << 2, 1, 0, 1, 3, -1, 0, -1, 1;
  B << 1, 4, 2, 4, -2, 5, 2, 5, 0;
  double trace = (A * B).trace();
  EXPECT_NEAR(lower_triangular_from_matrix(A).dot(lower_triangular_from_matrix(B)), trace, 1e-12);
  // positions follow j·n − j(j−1)/2 + (i − j)
  Vector v = lower_triangular_from_matrix(A);
  EXPECT_EQ(v[0], A(0, 0));
  EXPECT_EQ(v[3], A(1, 1));
  EXPECT_EQ(v[4], A(2, 1) * kSqrt2);
  EXPECT_EQ(v[5], A(2, 2));
  EXPECT_TRUE(matrix_from_lower_triangular(v).isApprox(A, 1e-15));
}

TEST(ConeModel, EmptyAndNonTriangularLengths) {
  EXPECT_EQ(matrix_from_lower_triangular(Vector(0)).rows(), 0);
  EXPECT_EQ(lower_triangular_from_matrix(Matrix(0, 0)).size(), 0);
  EXPECT_EQ(matrix_from_lower_triangular(Vector::Ones(6)).rows(), 3);
  // sqrt(2·5) truncates to 3, which would need 6 entries: the order shrinks
  // to the largest one that fits instead of reading past the end
  EXPECT_EQ(matrix_from_lower_triangular(Vector::Ones(5)).rows(), 2);
}
