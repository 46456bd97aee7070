// Dense projection derivatives: agreement with the matrix-free operators on
// unit vectors, exact zeros outside the diagonal blocks, and the walk's edge
// cases.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <stdexcept>

#include "cones/cone.h"
#include "cones/dprojection.h"
#include "cones/dprojection_dense.h"
#include "helpers.h"

using namespace korvan;
using korvan::testing::vec;
using korvan::testing::dense_of;
using korvan::testing::random_vector;

namespace {

// true at the entries of the diagonal blocks of the list
Eigen::Matrix<bool, Eigen::Dynamic, Eigen::Dynamic> block_mask(const ConeList& cones) {
  const int L = _get_D_size(cones);
  Eigen::Matrix<bool, Eigen::Dynamic, Eigen::Dynamic> mask =
      Eigen::Matrix<bool, Eigen::Dynamic, Eigen::Dynamic>::Constant(L, L, false);
  int o = 0;
  for (const Cone& cone : cones) {
    // Skipped cones are passed over before their length is asked for, so an unsupported type with
    // only zero sizes adds nothing to the offset.
    if (cone_is_skipped(cone)) continue;
    for (int s : cone.sizes) {
      const int len = cone_block_length(cone.type, s);
      // Blocks follow each other along the diagonal: for {ZERO, {2}}, {POS, {0, 3}} they cover
      // indices 0–1 and 2–4, the size-0 block leaving o at 2.
      mask.block(o, o, len, len).setConstant(true);
      o += len;
    }
  }
  return mask;
}

}  // namespace

TEST(DProjectionDense, AgreesWithOperatorOnUnitVectors) {
  std::mt19937 rng(13);
  const ConeType bad = static_cast<ConeType>(6);
  // The lists mix in size-0 blocks, an empty size list and a skipped unsupported type, any of
  // which would shift later blocks if the offset were miscounted.
  const ConeList lists[] = {
      {{ZERO, {2}}, {POS, {0, 3}}, {SOC, {3, 1, 4}}, {PSD, {2, 3}}, {EXP, {3}}, {EXP_DUAL, {2}}},
      {{EXP_DUAL, {1}}, {bad, {0}}, {PSD, {1}}, {ZERO, {}}, {SOC, {2}}, {POS, {4}}, {EXP, {1}},
       {ZERO, {3}}},
      {{PSD, {4}}, {SOC, {5}}},
  };
  for (const ConeList& cones : lists) {
    const int L = _get_D_size(cones);
    const auto mask = block_mask(cones);
    for (int trial = 0; trial < 3; ++trial) {
      Vector x = random_vector(L, rng, trial == 2 ? 10.0 : 1.0);
      for (bool dual : {false, true}) {
        const Matrix D = dprojection_dense(x, cones, dual);
        ASSERT_EQ(D.rows(), L);
        ASSERT_EQ(D.cols(), L);
        const Matrix A = dense_of(dprojection(x, cones, dual));
        // row i of each block is the operator's image of e_i: the transpose, exactly
        EXPECT_EQ(D, A.transpose()) << "dual " << dual;
        // and the operators are symmetric
        EXPECT_LT((D - A).cwiseAbs().maxCoeff(), 1e-12) << "dual " << dual;
        for (int j = 0; j < L; ++j) {
          for (int i = 0; i < L; ++i) {
            if (!mask(i, j)) {
              // The comparison is exact because entries outside the blocks are never computed, and
              // the assertion stops at the first stray one.
              ASSERT_EQ(D(i, j), 0.0) << i << ", " << j;
            }
          }
        }
      }
    }
  }
}

TEST(DProjectionDense, EdgeCases) {
  const ConeList zp = {{ZERO, {2}}, {POS, {2}}};
  Matrix expected = vec({0, 0, 1, 0}).asDiagonal();
  EXPECT_EQ(dprojection_dense(vec({5, 5, 3, -3}), zp, false), expected);
  // Only the zero cone depends on dual: its projection is constant 0, but its dual is the whole
  // space, where the derivative is the identity. The orthant is its own dual, so 3 and -3 still
  // give 1 and 0.
  expected = vec({1, 1, 1, 0}).asDiagonal();
  EXPECT_EQ(dprojection_dense(vec({5, 5, 3, -3}), zp, true), expected);

  // a zero orthant entry gives 0.5
  EXPECT_EQ(dprojection_dense(vec({0}), {{POS, {1}}}, false)(0, 0), 0.5);

  // SOC (0, 3, 4): first row and first column are (0.5, 0.3, 0.4)
  const Matrix S = dprojection_dense(vec({0, 3, 4}), {{SOC, {3}}}, false);
  EXPECT_LT((S.row(0).transpose() - vec({0.5, 0.3, 0.4})).cwiseAbs().maxCoeff(), 1e-15);
  EXPECT_LT((S.col(0) - vec({0.5, 0.3, 0.4})).cwiseAbs().maxCoeff(), 1e-15);

  // PSD order 2 at diag(1, −1)
  const Matrix P = dprojection_dense(vec({1, 0, -1}), {{PSD, {2}}}, false);
  const Matrix P_expected = vec({1, 0.5, 0}).asDiagonal();
  EXPECT_LT((P - P_expected).cwiseAbs().maxCoeff(), 1e-15);

  // empty and all-skipped lists
  EXPECT_EQ(dprojection_dense(Vector(0), {}, false).size(), 0);
  const ConeList skipped = {{ZERO, {}}, {SOC, {0}}, {static_cast<ConeType>(6), {0, 0}}};
  for (bool dual : {false, true}) {
    const Matrix D = dprojection_dense(Vector(0), skipped, dual);
    EXPECT_EQ(D.rows(), 0);
    EXPECT_EQ(D.cols(), 0);
  }
}

TEST(DProjectionDense, UnsupportedTypeThrowsOnlyWhenNotSkipped) {
  const ConeType bad = static_cast<ConeType>(6);
  EXPECT_NO_THROW(dprojection_dense(vec({1, 2}), {{bad, {0}}, {POS, {2}}}, false));
  // Catching by hand lets the message be checked as well as the type; any other exception escapes
  // and fails the test.
  try {
    dprojection_dense(vec({1, 2}), {{POS, {1}}, {bad, {1}}}, true);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Cone not supported.");
  }
}

TEST(DProjectionDense, PerBlockWritersTouchOnlyTheirEntries) {
  // a block view inside a larger matrix: entries around it stay as they are
  const double kMark = -7.0;
  Matrix big = Matrix::Constant(6, 6, kMark);
  big.block(1, 1, 3, 3).setZero();
  Eigen::Block<Matrix> view = big.block(1, 1, 3, 3);
  _dprojection_pos_dense(view, vec({1, -1, 0}));
  // With dual false this must write nothing, so the orthant's diagonal (1, 0, 0.5) survives in the
  // same view.
  _dprojection_zero_dense(view, false);
  EXPECT_EQ(big.block(1, 1, 3, 3), Matrix(vec({1, 0, 0.5}).asDiagonal()));
  _op_into_dense(view, _dprojection_soc(vec({0, 3, 4})));
  Matrix outside = big;
  // Resetting the inner block to the mark leaves one comparison to check the 27 surrounding
  // entries.
  outside.block(1, 1, 3, 3).setConstant(kMark);
  EXPECT_EQ(outside, Matrix::Constant(6, 6, kMark));

  Matrix z = Matrix::Zero(2, 2);
  Eigen::Block<Matrix> zview = z.block(0, 0, 2, 2);
  _dprojection_zero_dense(zview, true);
  EXPECT_EQ(z, Matrix::Identity(2, 2));
}
