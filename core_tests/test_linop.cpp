// Operator algebra and constructors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "helpers.h"
#include "linop/constructors.h"

using namespace korvan;
using korvan::testing::vec;
using korvan::testing::adjoint_mismatch;
using korvan::testing::dense_of;
using korvan::testing::dense_of_adjoint;
using korvan::testing::random_matrix;
using korvan::testing::random_sparse;
using korvan::testing::random_vector;

namespace {

// Bitwise equality, NaN included.
bool same_bits(const Vector& a, const Vector& b) {
  // The loop reads b at every index of a, so vectors of different length have to be turned away
  // first. Two empty vectors compare equal.
  if (a.size() != b.size()) return false;
  // Comparing the bytes separates +0.0 from -0.0 and accepts two NaNs with the same payload, where
  // == would do the opposite in both cases.
  for (Eigen::Index i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0) return false;
  return true;
}

}  // namespace

TEST(LinearOperator, AdjointIdentityForEveryConstructorAndCombination) {
  std::mt19937 rng(42);
  Matrix Ad = random_matrix(4, 4, rng);
  SparseMatrix As = random_sparse(4, 4, 0.5, rng);
  Array d = random_vector(4, rng).array();
  // Every operator is 4 × 4 except the block_diag entry, whose 2 × 3, 1 × 1 and 0 × 0 blocks stack
  // to 3 × 4, so a mix-up of m and n has somewhere to show.
  std::vector<std::pair<const char*, LinearOperator>> ops = {
      {"dense", aslinearoperator(Ad)},
      {"sparse", aslinearoperator(As)},
      {"zero", zero(4, 4)},
      {"identity", identity(4)},
      {"diag", diag(d)},
      {"block_diag", block_diag({aslinearoperator(Matrix(random_matrix(2, 3, rng))), scalar(2.5),
                                 identity(0)})},
  };
  for (const auto& [name, op] : ops) EXPECT_LT(adjoint_mismatch(op, rng), 1e-14) << name;
  // These references pick by position: 0 is dense, 1 is sparse, 4 is diag. An entry inserted ahead
  // of them changes what the combinations below are built from, with no compile error.
  const LinearOperator& A = ops[0].second;
  const LinearOperator& S = ops[1].second;
  const LinearOperator& D = ops[4].second;
  std::vector<std::pair<const char*, LinearOperator>> combos = {
      {"A+S", A + S},
      {"A-S", A - S},
      {"A*S", A * S},
      {"(A-I)*D+I", (A - identity(4)) * D + identity(4)},
      {"transpose(A*S)", (A * S).transpose()},
      {"block_diag(A*S, D)", block_diag({A * S, D})},
  };
  // A composite rounds in each of its parts, so the bound is ten times the one used for the single
  // operators.
  for (const auto& [name, op] : combos) EXPECT_LT(adjoint_mismatch(op, rng), 1e-13) << name;
  // the composite's matrix is the product of the matrices
  EXPECT_TRUE(dense_of(A * S).isApprox(Ad * Matrix(As), 1e-14));
  EXPECT_TRUE(dense_of(A - S).isApprox(Ad - Matrix(As), 1e-14));
}

TEST(LinearOperator, ShapesOfCompositionsAndStacks) {
  std::mt19937 rng(1);
  LinearOperator A = aslinearoperator(Matrix(random_matrix(2, 3, rng)));
  LinearOperator B = aslinearoperator(Matrix(random_matrix(3, 4, rng)));
  LinearOperator AB = A * B;
  EXPECT_EQ(AB.m, 2);
  EXPECT_EQ(AB.n, 4);
  EXPECT_EQ(AB.matvec(Vector::Ones(4)).size(), 2);
  Vector y = vec({1.0, -2.0});
  // The adjoint of a product applies the factors in reverse: y goes from length 2 through A's
  // adjoint to 3, then through B's adjoint to 4.
  EXPECT_TRUE(AB.rmatvec(y).isApprox(B.rmatvec(A.rmatvec(y))));
  LinearOperator T = AB.transpose();
  EXPECT_EQ(T.m, 4);
  EXPECT_EQ(T.n, 2);
  // Bit equality, unlike the isApprox above, holds only if the transpose runs the same arithmetic
  // as the adjoint it stands for. Transposing twice must likewise lead back to the forward
  // product.
  EXPECT_TRUE(same_bits(T.matvec(y), AB.rmatvec(y)));
  LinearOperator TT = T.transpose();
  EXPECT_EQ(TT.m, 2);
  EXPECT_TRUE(same_bits(TT.matvec(Vector::Ones(4)), AB.matvec(Vector::Ones(4))));
}

TEST(LinearOperator, DifferenceNegatesInputAndMatchesSubtractionBitForBit) {
  std::mt19937 rng(7);
  LinearOperator A = aslinearoperator(Matrix(random_matrix(5, 5, rng)));
  LinearOperator B = aslinearoperator(random_sparse(5, 5, 0.6, rng));
  Vector x = random_vector(5, rng);
  // The comparison is on bits, so both the rounding and the sign of a zero entry must agree with
  // subtracting the two finished products.
  EXPECT_TRUE(same_bits((A - B).matvec(x), Vector(A.matvec(x) - B.matvec(x))));
  EXPECT_TRUE(same_bits((A - B).rmatvec(x), Vector(A.rmatvec(x) - B.rmatvec(x))));
  // With a precision of 0.0, isZero accepts nothing but exact zeros, so both evaluations of A have
  // to give identical results.
  EXPECT_TRUE((A - A).matvec(x).isZero(0.0));
  // the input is not changed by any product
  Vector x0 = x;
  (A - B).matvec(x);
  (A * B + A).rmatvec(x);
  EXPECT_TRUE(same_bits(x, x0));
}

TEST(LinearOperator, SumEvaluatesRightOperandFirst) {
  std::vector<char> order;
  auto tagged = [&order](char tag) {
    // One function serves as both forward and adjoint product, so the log shows which operand ran
    // but not in which direction. It holds order by reference, which is why the vector is declared
    // before the operators.
    VecFn f = [&order, tag](const Vector& x) {
      order.push_back(tag);
      return x;
    };
    return LinearOperator(1, 1, f, f);
  };
  LinearOperator A = tagged('A');
  LinearOperator B = tagged('B');
  Vector x = vec({1.0});
  (A + B).matvec(x);
  (A - B).rmatvec(x);
  (A * B).matvec(x);
  (A * B).rmatvec(x);
  // In pairs the log reads BA, BA, BA, AB. The sum and the difference run the right operand first
  // in both directions. For the product the order is forced: forward is A(Bx), while the adjoint
  // must start with A.
  EXPECT_EQ(std::string(order.begin(), order.end()), "BABABAAB");
}

TEST(LinearOperator, EmptyOperators) {
  Vector e(0);
  EXPECT_EQ((zero(0, 0) + identity(0)).matvec(e).size(), 0);
  // An empty list is valid and yields a 0 × 0 operator whose products accept and return vectors of
  // length zero.
  LinearOperator none = block_diag({});
  EXPECT_EQ(none.m, 0);
  EXPECT_EQ(none.n, 0);
  EXPECT_EQ(none.matvec(e).size(), 0);
  EXPECT_EQ(none.rmatvec(e).size(), 0);
}

TEST(LinearOperator, CopiesOutliveOriginalAndSourceData) {
  std::mt19937 rng(3);
  Vector x = random_vector(6, rng);
  Vector expected_fwd, expected_adj;
  std::unique_ptr<LinearOperator> survivor;
  {
    // The sources sit on the heap so that they can be destroyed in the middle of the test, while
    // the copied operator is still in use.
    auto S = std::make_unique<SparseMatrix>(random_sparse(6, 6, 0.5, rng));
    auto D = std::make_unique<Matrix>(random_matrix(6, 6, rng));
    auto op = std::make_unique<LinearOperator>(
        ((aslinearoperator(*S) - identity(6)) * aslinearoperator(*D)) + identity(6));
    expected_fwd = op->matvec(x);
    expected_adj = op->rmatvec(x);
    survivor = std::make_unique<LinearOperator>(*op);
    // overwrite and destroy the sources and the original
    S->coeffs().setConstant(99.0);
    D->setConstant(-7.0);
    // The values were overwritten before this release on purpose: freed memory may keep its old
    // contents, so an operator still pointing at a source could otherwise give the expected result
    // by luck.
    S.reset();
    D.reset();
    op.reset();
  }
  EXPECT_TRUE(same_bits(survivor->matvec(x), expected_fwd));
  EXPECT_TRUE(same_bits(survivor->rmatvec(x), expected_adj));
}

TEST(Constructors, StructuralOperators) {
  Vector x = vec({1.0, 2.0, 4.0});
  LinearOperator bd = block_diag({identity(2), scalar(3.0)});
  EXPECT_EQ(bd.m, 3);
  EXPECT_EQ(bd.n, 3);
  EXPECT_EQ(bd.matvec(x), vec({1.0, 2.0, 12.0}));
  EXPECT_EQ(bd.rmatvec(x), vec({1.0, 2.0, 12.0}));

  LinearOperator dg = diag(Array(vec({2.0, -1.0})));
  EXPECT_EQ(dg.m, 2);
  EXPECT_EQ(dg.matvec(vec({3.0, 4.0})), vec({6.0, -4.0}));
  EXPECT_EQ(dg.rmatvec(vec({3.0, 4.0})), vec({6.0, -4.0}));

  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The zero operator has to write zeros without multiplying, since 0·inf and 0·NaN are both NaN.
  EXPECT_EQ(zero(3, 3).matvec(vec({inf, nan, -inf})), Vector::Zero(3));
  EXPECT_EQ(zero(3, 3).rmatvec(vec({inf, nan, -inf})), Vector::Zero(3));
  EXPECT_EQ(identity(3).matvec(x), x);
  LinearOperator sc = scalar(-2.0);
  EXPECT_EQ(sc.m, 1);
  EXPECT_EQ(sc.matvec(vec({1.5})), vec({-3.0}));
}

TEST(Constructors, BlockDiagFeedsTheRightSegments) {
  // 2 × 3 dense block then a 1 × 1 block: shape (3, 4)
  Matrix A(2, 3);
  A << 1, 2, 3, 4, 5, 6;
  LinearOperator bd = block_diag({aslinearoperator(A), scalar(10.0)});
  EXPECT_EQ(bd.m, 3);
  EXPECT_EQ(bd.n, 4);
  // Row sums of A give 1+2+3 = 6 and 4+5+6 = 15; the last input entry feeds the scalar block, 2·10
  // = 20. In the adjoint below, (1, 0) selects A's first row and 3·10 = 30.
  EXPECT_EQ(bd.matvec(vec({1, 1, 1, 2})), vec({6, 15, 20}));
  EXPECT_EQ(bd.rmatvec(vec({1, 0, 3})), vec({1, 2, 3, 30}));
  Matrix full = Matrix::Zero(3, 4);
  full.topLeftCorner(2, 3) = A;
  full(2, 3) = 10.0;
  EXPECT_EQ(dense_of(bd), full);
  EXPECT_EQ(dense_of_adjoint(bd), full.transpose());
}

TEST(Constructors, BlockDiagOfSimpleAndNestedBlocksMatchesItsDenseForm) {
  // Identity, zero and diagonal blocks are applied in place, nested stacks are
  // spliced in and transposed stacks are not: each must still place its block.
  // zero(2, 3) and zero(3, 1) are not square, so the adjoint of the one and the
  // forward product of the other write more zeros than their input has entries.
  std::mt19937 rng(5);
  const Matrix A = random_matrix(2, 3, rng);
  const Array d = random_vector(3, rng).array();
  // A 3 × 3 diagonal above a 2 × 3 dense block makes this 5 × 6, so its transpose is 6 × 5 and the
  // two cannot be swapped unnoticed.
  const LinearOperator inner = block_diag({diag(d), aslinearoperator(A)});
  const LinearOperator bd = block_diag({identity(2), zero(2, 3), inner, inner.transpose(),
                                        zero(3, 1), block_diag({scalar(-4.0), identity(1)})});
  Matrix inner_full = Matrix::Zero(5, 6);
  inner_full.topLeftCorner(3, 3) = d.matrix().asDiagonal();
  inner_full.bottomRightCorner(2, 3) = A;
  // The terms follow the block order and sum to 20 × 19. Each offset below is the running sum of
  // the earlier blocks: inner starts at (2+2, 2+3) = (4, 5), its transpose at (9, 11), and the
  // scalar at (9+6+3, 11+5+1) = (18, 17). Adding or reordering a block shifts all later offsets.
  Matrix full = Matrix::Zero(2 + 2 + 5 + 6 + 3 + 2, 2 + 3 + 6 + 5 + 1 + 2);
  full.block(0, 0, 2, 2) = Matrix::Identity(2, 2);
  full.block(4, 5, 5, 6) = inner_full;
  full.block(9, 11, 6, 5) = inner_full.transpose();
  full(18, 17) = -4.0;
  full(19, 18) = 1.0;
  ASSERT_EQ(bd.m, full.rows());
  ASSERT_EQ(bd.n, full.cols());
  EXPECT_EQ(dense_of(bd), full);
  EXPECT_EQ(dense_of_adjoint(bd), full.transpose());
  // NaN and infinities pass through the identity and diagonal blocks unchanged
  // by the stacking; zero blocks give +0.0 whatever they are given.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const LinearOperator simple = block_diag({identity(2), diag(Array(vec({-1.0, 2.0}))), zero(1, 1)});
  const Vector x = vec({nan, -0.0, inf, -0.0, nan});
  const Vector r = simple.matvec(x);
  // The diagonal gives -1·inf = -inf and 2·(-0.0) = -0.0. Signs are read with signbit because -0.0
  // == 0.0 is true, which is also why the zero block's result needs a sign check besides the
  // comparison.
  EXPECT_TRUE(std::isnan(r[0]) && std::signbit(r[1]) && r[2] == -inf && std::signbit(r[3]));
  EXPECT_FALSE(std::signbit(r[4]));
  EXPECT_EQ(r[4], 0.0);
}

TEST(Constructors, SparseOperatorTakesOverAMovedMatrix) {
  std::mt19937 rng(8);
  SparseMatrix S = random_sparse(5, 4, 0.5, rng);
  // The dense copy is taken before the move, because S's contents cannot be relied on afterwards.
  const Matrix full = Matrix(S);
  LinearOperator op = aslinearoperator(std::move(S));
  EXPECT_EQ(op.m, 5);
  EXPECT_EQ(op.n, 4);
  EXPECT_EQ(dense_of(op), full);
  EXPECT_EQ(dense_of_adjoint(op), full.transpose());
}

TEST(Constructors, DenseOperatorOwnsItsMatrix) {
  Matrix A(2, 3);
  A << 1, 2, 3, 4, 5, 6;
  LinearOperator op = aslinearoperator(A);
  // Clearing A after construction shows that the operator holds its own values: the expected
  // results are column sums (1+4, 2+5, 3+6) and the first column (1, 4) of the original matrix.
  A.setZero();
  EXPECT_EQ(op.m, 2);
  EXPECT_EQ(op.n, 3);
  EXPECT_EQ(op.rmatvec(vec({1, 1})), vec({5, 7, 9}));
  EXPECT_EQ(op.matvec(vec({1, 0, 0})), vec({1, 4}));
}

TEST(Constructors, SparseProductsTouchOnlyStoredEntries) {
  // column 0 stores an explicit zero in row 1; column 1 is empty
  SparseMatrix S(2, 3);
  std::vector<Eigen::Triplet<double, int>> t = {{0, 0, 2.0}, {1, 0, 0.0}, {1, 2, 3.0}};
  S.setFromTriplets(t.begin(), t.end());
  S.makeCompressed();
  // The NaN check below depends on the explicit zero still being stored, so a count of 3 is
  // required before going on.
  ASSERT_EQ(S.nonZeros(), 3);
  LinearOperator op = aslinearoperator(S);
  const double inf = std::numeric_limits<double>::infinity();
  Vector r = op.matvec(vec({1.0, inf, 1.0}));  // empty column 1 ignores the infinity
  EXPECT_EQ(r, vec({2.0, 3.0}));
  r = op.matvec(vec({inf, 0.0, 1.0}));  // the explicit zero turns row 1 into NaN
  // Row 0 is 2·inf = inf. Row 1 is 0·inf + 3·1, and the NaN from its first term survives the
  // addition.
  EXPECT_EQ(r[0], inf);
  EXPECT_TRUE(std::isnan(r[1]));
  Vector a = op.rmatvec(vec({1.0, 1.0}));
  EXPECT_EQ(a, vec({2.0, 0.0, 3.0}));  // empty column gives 0
  EXPECT_TRUE(dense_of(op).isApprox(Matrix(S)));
  EXPECT_TRUE(dense_of_adjoint(op).isApprox(Matrix(S).transpose()));
}
