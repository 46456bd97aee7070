// Solution-map derivative: dpi and M matrix-free against their dense forms, the
// adjoint identity, the structural cases Q = I and Q = 0, and the dense direct solves
// against independent solutions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "deriv/deriv.h"
#include "helpers.h"

namespace korvan {
namespace {

using testing::adjoint_mismatch;
using testing::dense_of;
using testing::dense_of_adjoint;
using testing::random_matrix;
using testing::random_sparse;
using testing::random_vector;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

/// Every cone type, several blocks per record, and a skipped record.
ConeList mixed_cones() {
  // The lengths add up to 2 + 4 + 7 + 0 + 9 + 6 + 3 + 2 = 33, so the stacked size N is n_u + 34.
  // The last record has a zero-size block but sums to 2, so it is not skipped; ZERO with no sizes
  // is.
  return {Cone(ZERO, {2}),   Cone(POS, {3, 1}), Cone(SOC, {3, 4}),   Cone(ZERO, {}),
          Cone(PSD, {2, 3}), Cone(EXP, {2}),    Cone(EXP_DUAL, {1}), Cone(POS, {0, 2})};
}

/// A point of the stacked space over `cones`: u of length n_u, v random.
struct Point {
  Vector u, v;
  double w;
};

// Braced initialisation evaluates left to right, so u is drawn from the generator before v and a
// seed gives the same point each time. v takes its length from the cone list, as the functions
// under test require.
Point random_point(int n_u, const ConeList& cones, double w, std::mt19937& rng) {
  return {random_vector(n_u, rng), random_vector(_get_D_size(cones), rng), w};
}

// With reference and epsilon both 0 only exact zeros are dropped, so the sparse matrix holds the
// same values as the dense one, tiny entries included.
SparseMatrix sparse_of(const Matrix& A) { return A.sparseView(0.0, 0.0); }

// Eigen's maxCoeff needs at least one coefficient. The guard matters for cases with n_u = 0, where
// the off-diagonal blocks checked below are empty.
double max_abs(const Matrix& A) { return A.size() == 0 ? 0.0 : A.cwiseAbs().maxCoeff(); }

// ---------------------------------------------------------------------------
// Matrix-free dpi and M against the dense forms, and the adjoint identity.

TEST(Deriv, AdjointIdentityOverMixedCones) {
  const ConeList cones = mixed_cones();
  for (unsigned seed = 0; seed < 10; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Odd seeds give w = 1.5 and even seeds w = -1.5, so the last diagonal entry of dpi is covered
    // both as 1 and as 0.
    const Point p = random_point(4, cones, seed % 2 ? 1.5 : -1.5, rng);
    const int N = 4 + static_cast<int>(p.v.size()) + 1;
    const SparseMatrix Q = random_sparse(N, N, 0.2, rng);

    const LinearOperator P = dpi(p.u, p.v, p.w, cones);
    const LinearOperator M = M_operator(Q, cones, p.u, p.v, p.w);
    ASSERT_EQ(P.m, N);
    ASSERT_EQ(P.n, N);
    ASSERT_EQ(M.m, N);
    ASSERT_EQ(M.n, N);
    for (int k = 0; k < 5; ++k) {
      // adjoint_mismatch draws a new x and y from rng on each call, so the five rounds test
      // different vector pairs at the same point.
      EXPECT_LT(adjoint_mismatch(P, rng), 1e-12);
      EXPECT_LT(adjoint_mismatch(M, rng), 1e-12);
    }
  }
}

TEST(Deriv, OperatorsEqualDenseFormsOnUnitVectors) {
  const struct {
    const char* name;
    int n_u;
    ConeList cones;
    double w;
    // The expected value is 1 where w >= 0 holds and 0 otherwise. So -0.0 gives 1, -1e-300 gives 0
    // because there is no tolerance around zero, and NaN gives 0 because its comparisons are
    // false.
    double last;  // expected last diagonal entry of dpi
  } cases[] = {
      {"mixed, w > 0", 3, mixed_cones(), 2.0, 1.0},
      {"mixed, w < 0", 3, mixed_cones(), -1.0, 0.0},
      {"mixed, w = -0.0", 3, mixed_cones(), -0.0, 1.0},
      {"mixed, w = 0", 3, mixed_cones(), 0.0, 1.0},
      {"mixed, w NaN", 3, mixed_cones(), kNaN, 0.0},
      {"no u", 0, mixed_cones(), 0.5, 1.0},
      {"no u, w < 0", 0, mixed_cones(), -1e-300, 0.0},
      {"no v, empty cone list", 2, ConeList{}, 1.0, 1.0},
      {"w only", 0, ConeList{}, -3.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The generator is reseeded for each case, so adding or reordering cases does not change the
    // data of the others.
    std::mt19937 rng(21);
    const Point p = random_point(c.n_u, c.cones, c.w, rng);
    const int n_v = static_cast<int>(p.v.size());
    const int N = c.n_u + n_v + 1;
    const Matrix Qd = random_matrix(N, N, rng);

    const Matrix Pd = dpi_dense(p.u, p.v, p.w, c.cones);
    const Matrix Po = dense_of(dpi(p.u, p.v, p.w, c.cones));
    ASSERT_EQ(Pd.rows(), N);
    ASSERT_EQ(Pd.cols(), N);
    EXPECT_LE(max_abs(Po - Pd), 1e-13);
    // The w entry is a plain 0 or 1, so it is compared exactly, while the cone blocks above are
    // allowed rounding differences.
    EXPECT_EQ(Pd(N - 1, N - 1), c.last);
    EXPECT_EQ(Po(N - 1, N - 1), c.last);
    // Block-diagonal: identity on u, nothing linking u, v and w.
    EXPECT_EQ(Pd.topLeftCorner(c.n_u, c.n_u), Matrix::Identity(c.n_u, c.n_u));
    EXPECT_EQ(max_abs(Pd.block(0, c.n_u, c.n_u, N - c.n_u)), 0.0);
    EXPECT_EQ(max_abs(Pd.block(c.n_u, 0, N - c.n_u, c.n_u)), 0.0);
    EXPECT_EQ(max_abs(Pd.row(N - 1).head(N - 1)), 0.0);
    EXPECT_EQ(max_abs(Pd.col(N - 1).head(N - 1)), 0.0);

    const Matrix Md = M_dense(Qd, c.cones, p.u, p.v, p.w);
    const LinearOperator Mo = M_operator(sparse_of(Qd), c.cones, p.u, p.v, p.w);
    // The added 1 keeps the bound usable when the entries of M are small, and the maximum makes it
    // relative when they are large.
    const double scale = 1.0 + max_abs(Md);
    EXPECT_LE(max_abs(dense_of(Mo) - Md), 1e-12 * scale);
    // Applying rmatvec to unit vectors gives the columns of the adjoint, which must be the
    // transpose of M. This checks rmatvec entry by entry, where the adjoint identity only samples
    // random pairs.
    EXPECT_LE(max_abs(dense_of_adjoint(Mo) - Md.transpose()), 1e-12 * scale);
    // Independent restatement: M = (Q − I)·dpi + I.
    const Matrix I = Matrix::Identity(N, N);
    EXPECT_LE(max_abs(Md - ((Qd - I) * Pd + I)), 1e-13 * scale);
  }
}

// ---------------------------------------------------------------------------
// Structural cases.

TEST(Deriv, IdentityQGivesIdentityM) {
  const ConeList cones = mixed_cones();
  for (double w : {1.0, -1.0}) {
    SCOPED_TRACE(w);
    std::mt19937 rng(5);
    const Point p = random_point(3, cones, w, rng);
    const int N = 3 + static_cast<int>(p.v.size()) + 1;
    const Matrix I = Matrix::Identity(N, N);

    EXPECT_EQ(M_dense(I, cones, p.u, p.v, p.w), I);
    const LinearOperator M = M_operator(sparse_of(I), cones, p.u, p.v, p.w);
    const Vector x = random_vector(N, rng);
    EXPECT_EQ(M.matvec(x), x);
    EXPECT_EQ(M.rmatvec(x), x);
  }
}

TEST(Deriv, ZeroQGivesIdentityMinusDpi) {
  const ConeList cones = mixed_cones();
  std::mt19937 rng(6);
  const Point p = random_point(3, cones, 0.25, rng);
  const int N = 3 + static_cast<int>(p.v.size()) + 1;
  const Matrix I = Matrix::Identity(N, N);

  EXPECT_EQ(M_dense(Matrix::Zero(N, N), cones, p.u, p.v, p.w), I - dpi_dense(p.u, p.v, p.w, cones));

  const SparseMatrix Q0(N, N);  // no stored entries
  const LinearOperator M = M_operator(Q0, cones, p.u, p.v, p.w);
  const LinearOperator P = dpi(p.u, p.v, p.w, cones);
  const Vector x = random_vector(N, rng);
  EXPECT_EQ(M.matvec(x), x - P.matvec(x));
  EXPECT_EQ(M.rmatvec(x), x - P.rmatvec(x));
}

TEST(Deriv, OperatorsOutliveTheirInputs) {
  std::mt19937 rng(8);
  // The inputs live on the heap so that they can be destroyed while the operator still exists. An
  // operator that kept references to them would read freed memory when applied.
  const ConeList* cones = new ConeList(mixed_cones());
  Point* p = new Point(random_point(2, *cones, 1.0, rng));
  const int N = 2 + static_cast<int>(p->v.size()) + 1;
  SparseMatrix* Q = new SparseMatrix(random_sparse(N, N, 0.3, rng));
  // The expected matrix has to be computed while the inputs are still alive; the operator is built
  // before the deletes but first applied after them.
  const Matrix expected = M_dense(Matrix(*Q), *cones, p->u, p->v, p->w);
  const LinearOperator M = M_operator(*Q, *cones, p->u, p->v, p->w);
  delete Q;
  delete p;
  delete cones;
  EXPECT_LE(max_abs(dense_of(M) - expected), 1e-12 * (1.0 + max_abs(expected)));
}

TEST(Deriv, UnsupportedConePassesThrough) {
  // The sizes sum to 2, so the record is not skipped and its type has to be handled. The 4 × 4
  // matrices below match N = 1 + 2 + 1, so the shape of Q gives no cause to throw.
  const ConeList cones = {Cone(static_cast<ConeType>(9), {2})};
  const Vector u = Vector::Zero(1), v = Vector::Ones(2);
  EXPECT_THROW(dpi(u, v, 1.0, cones), std::invalid_argument);
  EXPECT_THROW(M_operator(SparseMatrix(4, 4), cones, u, v, 1.0), std::invalid_argument);
  EXPECT_THROW(dpi_dense(u, v, 1.0, cones), std::invalid_argument);
  EXPECT_THROW(M_dense(Matrix::Zero(4, 4), cones, u, v, 1.0), std::invalid_argument);
}

TEST(Deriv, MismatchedSizesAreRejectedBeforeAnyRead) {
  const ConeList cones = {Cone(POS, {2}), Cone(SOC, {3})};  // total length 5
  const Vector u = Vector::Ones(2), v5 = Vector::Ones(5), v4 = Vector::Ones(4);
  // v shorter than the cone list.
  EXPECT_THROW(dpi(u, v4, 1.0, cones), std::invalid_argument);
  EXPECT_THROW(dpi_dense(u, v4, 1.0, cones), std::invalid_argument);
  // Q is 7 × 7 to agree with the short v: 2 + 4 + 1 = 7. The only disagreement left is between v
  // and the cone list, which needs length 5.
  EXPECT_THROW(M_operator(SparseMatrix(7, 7), cones, u, v4, 1.0), std::invalid_argument);
  EXPECT_THROW(M_dense(Matrix::Zero(7, 7), cones, u, v4, 1.0), std::invalid_argument);
  // Q not N × N (N = 8).
  for (const auto& shape : {std::pair<int, int>{7, 7}, {8, 9}, {9, 8}}) {
    // The shapes cover a square matrix of the wrong order and a single wrong dimension on either
    // side, so rows and columns must both be checked.
    EXPECT_THROW(M_operator(SparseMatrix(shape.first, shape.second), cones, u, v5, 1.0),
                 std::invalid_argument);
    EXPECT_THROW(M_dense(Matrix::Zero(shape.first, shape.second), cones, u, v5, 1.0),
                 std::invalid_argument);
  }
  // The control case: 2 + 5 + 1 = 8, so the same u, v and cones are accepted once Q has the right
  // shape.
  EXPECT_NO_THROW(M_dense(Matrix::Zero(8, 8), cones, u, v5, 1.0));
}

// ---------------------------------------------------------------------------
// Dense direct solves.

TEST(DerivDense, SquareInvertibleSolvesBothSystems) {
  for (int n : {1, 4, 9}) {
    SCOPED_TRACE(n);
    std::mt19937 rng(30 + n);
    // Adding 3 to the diagonal makes a nearly singular draw less likely. This matters because the
    // solves go through a normal matrix, whose condition number is the square of that of M.
    const Matrix M = random_matrix(n, n, rng) + 3.0 * Matrix::Identity(n, n);
    const Matrix MT = M.transpose();
    const Vector rhs = random_vector(n, rng);
    const Vector dz = random_vector(n, rng);

    const Vector x = _solve_derivative_dense(M, MT, rhs);
    const Vector y = _solve_adjoint_derivative_dense(M, MT, dz);
    // For invertible M the normal equations MT·M·x = MT·rhs have the same solution as M·x = rhs,
    // so an LU solve of M itself serves as an independent reference.
    EXPECT_LE((x - M.partialPivLu().solve(rhs)).norm(), 1e-10 * (1.0 + x.norm()));
    EXPECT_LE((y - MT.partialPivLu().solve(dz)).norm(), 1e-10 * (1.0 + y.norm()));
  }
}

TEST(DerivDense, TallFullRankGivesLeastSquares) {
  std::mt19937 rng(40);
  const Matrix M = random_matrix(12, 5, rng);
  const Matrix MT = M.transpose();
  const Vector rhs = random_vector(12, rng);
  const Vector dz = random_vector(12, rng);

  const Vector x = _solve_derivative_dense(M, MT, rhs);
  ASSERT_EQ(x.size(), 5);
  // With 12 equations and 5 unknowns there is in general no exact solution; x minimises ‖M·x −
  // rhs‖. QR reaches the minimiser without forming MT·M.
  EXPECT_LE((x - M.householderQr().solve(rhs)).norm(), 1e-10 * x.norm());

  // The adjoint solve with the roles exchanged is the same least-squares problem.
  const Vector y = _solve_adjoint_derivative_dense(MT, M, dz);
  ASSERT_EQ(y.size(), 5);
  EXPECT_LE((y - M.householderQr().solve(dz)).norm(), 1e-10 * y.norm());
}

TEST(DerivDense, SingularNormalMatrixReturnsAVector) {
  std::mt19937 rng(50);
  Matrix M = random_matrix(6, 4, rng);
  M.col(2).setZero();  // MT·M has a zero row and column
  const Matrix MT = M.transpose();
  const Vector rhs = random_vector(6, rng);

  Vector x;
  ASSERT_NO_THROW(x = _solve_derivative_dense(M, MT, rhs));
  ASSERT_EQ(x.size(), 4);
  EXPECT_TRUE(x.allFinite());
  EXPECT_EQ(x[2], 0.0);  // the zero pivot contributes nothing
  // The solution is not unique because x[2] is free, so the test checks the residual of the normal
  // equations. They stay consistent, since entry 2 of MT·rhs is zero too.
  EXPECT_LE((MT * M * x - MT * rhs).norm(), 1e-10 * (MT * rhs).norm());

  // The adjoint system with a zero row of M: M·MT singular in the same way.
  const Matrix Mr = MT;  // 4 × 6, zero row 2
  Vector y;
  ASSERT_NO_THROW(y = _solve_adjoint_derivative_dense(Mr, Mr.transpose(), rhs));
  ASSERT_EQ(y.size(), 4);
  EXPECT_TRUE(y.allFinite());
  EXPECT_EQ(y[2], 0.0);

  // Everything zero.
  const Vector z = _solve_derivative_dense(Matrix::Zero(3, 2), Matrix::Zero(2, 3), rhs.head(3));
  EXPECT_EQ(z, Vector::Zero(2));
}

TEST(DerivDense, EmptySystems) {
  EXPECT_EQ(_solve_derivative_dense(Matrix(0, 0), Matrix(0, 0), Vector(0)).size(), 0);
  EXPECT_EQ(_solve_adjoint_derivative_dense(Matrix(0, 0), Matrix(0, 0), Vector(0)).size(), 0);
  // No unknowns: an empty solution whatever the right-hand side.
  EXPECT_EQ(_solve_derivative_dense(Matrix(3, 0), Matrix(0, 3), Vector::Ones(3)).size(), 0);
  EXPECT_EQ(_solve_adjoint_derivative_dense(Matrix(0, 3), Matrix(3, 0), Vector::Ones(3)).size(), 0);
  // No equations: the normal matrix is zero and so is the solution.
  EXPECT_EQ(_solve_derivative_dense(Matrix(0, 2), Matrix(2, 0), Vector(0)), Vector::Zero(2));
  // The solution has as many entries as M has rows, here 2, although dz is empty.
  EXPECT_EQ(_solve_adjoint_derivative_dense(Matrix(2, 0), Matrix(0, 2), Vector(0)),
            Vector::Zero(2));
}

TEST(DerivDense, MismatchedSizesAreRejected) {
  const Matrix M = Matrix::Ones(4, 3);  // MT must be 3 × 4, rhs of length 4, dz of length 3
  const struct {
    const char* name;
    int mt_rows, mt_cols, rhs, dz;
    bool ok;
  } cases[] = {
      {"sizes agree", 3, 4, 4, 3, true},
      {"MT with too many rows", 4, 4, 4, 3, false},
      {"MT with too few columns", 3, 3, 4, 3, false},
      {"M itself as MT", 4, 3, 4, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Matrix MT = Matrix::Ones(c.mt_rows, c.mt_cols);
    if (c.ok) {
      // M of ones has rank 1: MT·M is a 3 × 3 matrix of fours and M·MT a 4 × 4 matrix of threes.
      // Both are singular, so acceptance here depends on the sizes and not on invertibility.
      EXPECT_NO_THROW(_solve_derivative_dense(M, MT, Vector::Ones(c.rhs)));
      EXPECT_NO_THROW(_solve_adjoint_derivative_dense(M, MT, Vector::Ones(c.dz)));
    } else {
      EXPECT_THROW(_solve_derivative_dense(M, MT, Vector::Ones(c.rhs)), std::invalid_argument);
      EXPECT_THROW(_solve_adjoint_derivative_dense(M, MT, Vector::Ones(c.dz)),
                   std::invalid_argument);
    }
  }
  const Matrix MT = M.transpose();
  // rhs must have M.rows() = 4 entries and dz M.cols() = 3. Each loop tries one below and one
  // above, which includes the length that would be right for the other solve.
  for (int len : {3, 5})
    EXPECT_THROW(_solve_derivative_dense(M, MT, Vector::Ones(len)), std::invalid_argument);
  for (int len : {2, 4})
    EXPECT_THROW(_solve_adjoint_derivative_dense(M, MT, Vector::Ones(len)), std::invalid_argument);
}

TEST(DerivDense, SolvesUseMTAsGiven) {
  // MT that is not Mᵀ: the normal matrix is MT·M and the right-hand side MT·rhs.
  std::mt19937 rng(60);
  const Matrix M = random_matrix(5, 5, rng) + 4.0 * Matrix::Identity(5, 5);
  const Matrix MT = random_matrix(5, 5, rng) + 4.0 * Matrix::Identity(5, 5);
  const Vector rhs = random_vector(5, rng);
  const Matrix A = MT * M;
  // Only the lower triangle of A is read.
  const Matrix A_sym = A.selfadjointView<Eigen::Lower>();
  const Vector x = _solve_derivative_dense(M, MT, rhs);
  EXPECT_LE((A_sym * x - MT * rhs).norm(), 1e-10 * (MT * rhs).norm());
}

}  // namespace
}  // namespace korvan
