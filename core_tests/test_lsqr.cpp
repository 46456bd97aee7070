// LSQR: stop reasons, estimates, operator-application counts, and agreement with
// dense least-squares solves on problems of known conditioning.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include "helpers.h"
#include "common/interrupt.h"
#include "linop/constructors.h"
#include "lsqr/lsqr.h"

namespace korvan {
namespace {

using testing::random_matrix;
using testing::random_sparse;
using testing::random_vector;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

/// Wraps an operator so that every product appends 'F' (forward) or 'A' (adjoint)
/// to a shared log.
LinearOperator logged(const LinearOperator& A, std::shared_ptr<std::string> log) {
  // Both closures hold their own copy of the operator and share ownership of the log, so the
  // result does not depend on the argument's lifetime. The letter is appended before the product
  // runs, so the log follows the order of calls.
  return LinearOperator(
      A.m, A.n,
      [A, log](const Vector& x) {
        *log += 'F';
        return A.matvec(x);
      },
      [A, log](const Vector& y) {
        *log += 'A';
        return A.rmatvec(y);
      });
}

/// Random orthonormal columns (m × n, m ≥ n).
Matrix random_orthonormal(int m, int n, std::mt19937& rng) {
  // The Householder Q is a full m × m factor; multiplying it by an m × n identity keeps its first
  // n columns.
  Eigen::HouseholderQR<Matrix> qr(random_matrix(m, n, rng));
  return qr.householderQ() * Matrix::Identity(m, n);
}

/// m × n matrix with singular values spaced geometrically from 1 down to 1/cond.
Matrix conditioned_matrix(int m, int n, double cond, std::mt19937& rng) {
  Vector s(n);
  // For n = 3 and cond = 100 the exponents 0, -1/2 and -1 give 1, 0.1 and 0.01. The max keeps n =
  // 1 from dividing by zero and leaves the single value 1.
  for (int i = 0; i < n; ++i) s[i] = std::pow(cond, -double(i) / std::max(1, n - 1));
  // Both outer factors have orthonormal columns, so the entries of s are the singular values of
  // the product. The left factor requires m ≥ n.
  return random_orthonormal(m, n, rng) * s.asDiagonal() * random_orthonormal(n, n, rng).transpose();
}

Vector dense_least_squares(const Matrix& A, const Vector& b) {
  // Column-pivoted QR minimises ||A·x − b|| directly, without iterating, which gives a reference
  // independent of the solver under test.
  return A.colPivHouseholderQr().solve(b);
}

// ---------------------------------------------------------------------------
// Runs that stop before the first iteration.

struct NoIterationCase {
  // One row of the table below. The shape and the two zero switches decide whether b or Aᵀ·b
  // vanishes; rows where neither does are stopped by the limit alone.
  const char* name;
  int m, n;
  bool zero_operator;
  bool zero_b;
  // Only -1 is special and stands for twice the columns. Other values are used as given, so 0 and
  // the remaining negatives allow no iteration.
  int iter_lim;
};

TEST(Lsqr, StopsBeforeFirstIteration) {
  const NoIterationCase cases[] = {
      {"b = 0", 4, 3, false, true, 10},
      {"b = 0, no iteration limit", 4, 3, false, true, -1},
      {"zero operator, b != 0", 4, 3, true, false, 10},
      {"no columns", 4, 0, false, false, 10},
      {"iter_lim = 0", 4, 3, false, false, 0},
      {"iter_lim = -2", 4, 3, false, false, -2},
      {"iter_lim = INT_MIN", 4, 3, false, false, INT_MIN},
  };
  for (const NoIterationCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    const Matrix Ad = c.zero_operator ? Matrix::Zero(c.m, c.n) : random_matrix(c.m, c.n, rng);
    const Vector b = c.zero_b ? Vector::Zero(c.m) : random_vector(c.m, rng);
    auto log = std::make_shared<std::string>();
    const LsqrResult r =
        lsqr(logged(aslinearoperator(Ad), log), b, 0.0, 1e-8, 1e-8, 1e8, c.iter_lim);

    // This code is also returned when the limit forbids iterating, so it says that x = 0 was
    // returned, not that x = 0 solves the problem.
    EXPECT_EQ(r.istop, kLsqrZeroSolution);
    EXPECT_EQ(r.itn, 0);
    ASSERT_EQ(r.solution.size(), c.n);
    EXPECT_TRUE((r.solution.array() == 0.0).all());
    // With x = 0 the residual is b itself, so both norms must equal ||b|| exactly, without a
    // tolerance.
    EXPECT_EQ(r.r1norm, b.norm());
    EXPECT_EQ(r.r2norm, b.norm());
    EXPECT_EQ(r.anorm, 0.0);
    EXPECT_EQ(r.acond, 0.0);
    EXPECT_EQ(r.xnorm, 0.0);
    // alpha·beta of the set-up, ||Aᵀ·b|| in exact arithmetic.
    EXPECT_NEAR(r.arnorm, (Ad.transpose() * b).norm(), 1e-12 * (1.0 + r.arnorm));
    // No forward product; one adjoint product exactly when b != 0.
    EXPECT_EQ(*log, c.zero_b ? "" : "A");
  }
}

TEST(Lsqr, IterationLimitMinusOneMeansTwiceTheColumns) {
  // A forward product of NaN makes every stopping test false: only the limit stops.
  const int n = 3;
  std::mt19937 rng(1);
  const Matrix Ad = random_matrix(5, n, rng);
  // The adjoint stays finite because set-up applies it to b before any forward product, so the NaN
  // first enters inside an iteration.
  const LinearOperator nan_forward(
      5, n, [](const Vector&) { return Vector::Constant(5, kNaN); },
      [Ad](const Vector& y) -> Vector { return Ad.transpose() * y; });
  const Vector b = random_vector(5, rng);

  // With n = 3, a limit of -1 becomes 6 iterations, while 4 and 1 are taken literally.
  const struct {
    int iter_lim;
    int itn;
  } cases[] = {{-1, 2 * n}, {4, 4}, {1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iter_lim);
    const LsqrResult r = lsqr(nan_forward, b, 0.0, 1e-8, 1e-8, 1e8, c.iter_lim);
    EXPECT_EQ(r.istop, kLsqrIterationLimit);
    EXPECT_EQ(r.itn, c.itn);
  }
}

TEST(Lsqr, IterationLimitOfTwiceTheColumnsDoesNotOverflow) {
  EXPECT_EQ(lsqr_iter_limit(-1, 5), 10);
  EXPECT_EQ(lsqr_iter_limit(-1, 0), 0);
  // The largest column count whose double still fits: 2·(2³⁰ − 1) = 2³¹ − 2. One column more would
  // give 2³¹, just past INT_MAX, so from there on the result is held at INT_MAX.
  EXPECT_EQ(lsqr_iter_limit(-1, (1 << 30) - 1), INT_MAX - 1);
  EXPECT_EQ(lsqr_iter_limit(-1, 1 << 30), INT_MAX);
  EXPECT_EQ(lsqr_iter_limit(-1, INT_MAX), INT_MAX);
  // Every other value is used as given.
  EXPECT_EQ(lsqr_iter_limit(0, INT_MAX), 0);
  EXPECT_EQ(lsqr_iter_limit(-2, INT_MAX), -2);
  EXPECT_EQ(lsqr_iter_limit(INT_MIN, 7), INT_MIN);
  EXPECT_EQ(lsqr_iter_limit(INT_MAX, 7), INT_MAX);
}

// ---------------------------------------------------------------------------
// The 1 × 1 system: one iteration, exact solution, no norm update.

TEST(Lsqr, OneByOne) {
  const struct {
    double a, b, atol, btol, conlim;
  } cases[] = {
      {2.0, 3.0, 1e-8, 1e-8, 1e8}, {-4.0, 1.0, 1e-8, 1e-8, 1e8}, {0.5, -7.0, 1e-8, 1e-8, 1e8},
      {3.0, 5.0, 0.0, 0.0, 0.0},   {-1e-3, -2.0, 0.0, 0.0, 0.0}, {7.0, 1e10, 0.0, 1e-3, -1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "a = " << c.a << ", b = " << c.b << ", atol = " << c.atol);
    Matrix Ad(1, 1);
    Ad(0, 0) = c.a;
    const Vector b = Vector::Constant(1, c.b);
    auto log = std::make_shared<std::string>();
    const LsqrResult r =
        lsqr(logged(aslinearoperator(Ad), log), b, 0.0, c.atol, c.btol, c.conlim, -1);

    // For a = -4 and b = 1, set-up gives beta = 1, alpha = 4 and v = -1. The sign of a is carried
    // by v, and the solution is (1/4)·(-1) = -0.25.
    EXPECT_DOUBLE_EQ(r.solution[0], c.b / c.a);
    // The residual is exactly zero, so the ordinary consistency test passes even in the rows with
    // zero tolerances, and neither the machine-precision rule nor the condition limit is reported.
    EXPECT_EQ(r.istop, kLsqrConsistent);
    EXPECT_EQ(r.itn, 1);
    EXPECT_EQ(r.r1norm, 0.0);
    EXPECT_EQ(r.r2norm, 0.0);
    EXPECT_EQ(r.arnorm, 0.0);
    EXPECT_DOUBLE_EQ(r.xnorm, std::abs(c.b / c.a));
    EXPECT_EQ(r.anorm, 0.0);
    EXPECT_EQ(r.acond, 0.0);
    // Set-up adjoint, one forward; beta = 0 skips the iteration's adjoint.
    EXPECT_EQ(*log, "AF");
  }
}

// ---------------------------------------------------------------------------
// Agreement with dense solves.

TEST(Lsqr, AgreesWithDenseLeastSquaresAtKnownConditioning) {
  const struct {
    const char* name;
    int m, n;
    double cond;
    bool consistent;
    int istop;
  } cases[] = {
      {"square, cond 10", 8, 8, 10.0, true, kLsqrConsistent},
      {"square, cond 1e3", 8, 8, 1e3, true, kLsqrConsistent},
      {"tall consistent, cond 1e2", 20, 6, 1e2, true, kLsqrConsistent},
      {"tall inconsistent, cond 10", 20, 6, 10.0, false, kLsqrLeastSquares},
      {"tall inconsistent, cond 1e3", 30, 8, 1e3, false, kLsqrLeastSquares},
  };
  const double tol = 1e-10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reseeding inside the loop makes each case independent of the ones before it, so rows can be
    // added or moved without changing the other problems.
    std::mt19937 rng(42);
    const Matrix Ad = conditioned_matrix(c.m, c.n, c.cond, rng);
    const Vector x_true = random_vector(c.n, rng);
    Vector b = Ad * x_true;
    if (!c.consistent) b += random_vector(c.m, rng);  // a component outside the range
    // In the consistent cases this reference is x_true up to rounding. In the others the added
    // noise shifts the minimiser, so x_true would be the wrong thing to compare with.
    const Vector x_ref = dense_least_squares(Ad, b);

    const LsqrResult r = lsqr(aslinearoperator(Ad), b, 0.0, tol, tol, 1e8, 10 * c.n);
    EXPECT_EQ(r.istop, c.istop);
    // Staying below the limit shows that a tolerance ended the run. The limit is ten times n
    // because rounding can push LSQR past the n steps that suffice in exact arithmetic.
    EXPECT_LT(r.itn, 10 * c.n);
    // Forward error bounded by cond² · tolerance for the normal-equation test.
    EXPECT_LE((r.solution - x_ref).norm(), 1e-6 * x_ref.norm());

    const Vector res = b - Ad * r.solution;
    // Without damping both norms estimate the same quantity, so each is checked against the
    // residual recomputed from the returned solution.
    EXPECT_NEAR(r.r1norm, res.norm(), 1e-6 * b.norm());
    EXPECT_NEAR(r.r2norm, res.norm(), 1e-6 * b.norm());
    EXPECT_NEAR(r.xnorm, r.solution.norm(), 1e-8 * r.solution.norm());
    EXPECT_GT(r.anorm, 0.0);
    EXPECT_GT(r.acond, 0.0);
  }
}

TEST(Lsqr, DampedSolutionSolvesRegularisedNormalEquations) {
  std::mt19937 rng(3);
  const Matrix Ad = conditioned_matrix(9, 5, 1e2, rng);
  const Vector b = random_vector(9, rng);
  for (double damp : {1e-2, 0.3, 1.0, 10.0}) {
    SCOPED_TRACE(damp);
    // The damping term makes N positive definite, so the LDLT solve below is well defined and the
    // damped minimiser is unique.
    const Matrix N = Ad.transpose() * Ad + damp * damp * Matrix::Identity(5, 5);
    const Vector x_ref = N.ldlt().solve(Ad.transpose() * b);

    const LsqrResult r = lsqr(aslinearoperator(Ad), b, damp, 1e-12, 1e-12, 1e8, 100);
    // [A; damp·I]·x ≈ [b; 0] is inconsistent: it ends on the normal-equation test.
    EXPECT_EQ(r.istop, kLsqrLeastSquares);
    EXPECT_LE((r.solution - x_ref).norm(), 1e-8 * x_ref.norm());

    const Vector res = b - Ad * r.solution;
    // r2norm belongs to the stacked system and includes the damping rows, while r1norm covers b −
    // A·x alone. With ||res|| = 3, damp = 2 and ||x|| = 2, r2norm is √(9 + 16) = 5 and r1norm is
    // 3.
    const double r2 = std::sqrt(res.squaredNorm() + damp * damp * r.solution.squaredNorm());
    EXPECT_NEAR(r.r2norm, r2, 1e-10 * b.norm());
    EXPECT_NEAR(r.r1norm, res.norm(), 1e-6 * b.norm());
    // Aᵀ·res − damp²·x is the residual of the damped normal equations and vanishes at the
    // minimiser, so the bound is absolute: a relative one would have almost nothing to scale with.
    EXPECT_NEAR(r.arnorm, (Ad.transpose() * res - damp * damp * r.solution).norm(), 1e-10);
  }
}

TEST(Lsqr, R1normNegativeWhenDampingTermExceedsResidualEstimate) {
  // A consistent system with a tiny damping: ||b − A·x||² ≈ damp⁴·(…) is far below the
  // rounding of rnorm² − damp²·xxnorm, whose sign then decides the sign of r1norm.
  std::mt19937 rng(11);
  const Matrix Ad = conditioned_matrix(6, 6, 5.0, rng);
  const Vector b = random_vector(6, rng);
  int negatives = 0;
  // The sign hangs on rounding and cannot be predicted for a single damping value, so forty values
  // from 1e-9 to 4e-8 are tried and the negative results counted.
  for (int k = 1; k <= 40; ++k) {
    const double damp = 1e-9 * k;
    const LsqrResult r = lsqr(aslinearoperator(Ad), b, damp, 1e-14, 1e-14, 1e12, 50);
    SCOPED_TRACE(damp);
    EXPECT_GT(r.r2norm, 0.0);
    // The magnitude is bounded whatever the sign, since a negative r1norm still stands for a tiny
    // residual.
    EXPECT_LE(std::abs(r.r1norm), 1e-7 * b.norm());
    EXPECT_LE((b - Ad * r.solution).norm(), 1e-12 * b.norm());
    if (r.r1norm < 0.0) ++negatives;
  }
  // One negative value is enough. Clamping the difference at zero or dropping its sign inside the
  // solver would make this fail, so callers must be ready for r1norm < 0.
  EXPECT_GT(negatives, 0);
}

// ---------------------------------------------------------------------------
// Stopping rules.

TEST(Lsqr, ZeroTolerancesEndOnMachinePrecisionRules) {
  std::mt19937 rng(5);
  const Matrix Ad = conditioned_matrix(12, 6, 1e2, rng);
  const Vector x_true = random_vector(6, rng);

  const struct {
    const char* name;
    bool consistent;
    int istop;
  } cases[] = {
      // Residual at rounding level: scaled test1 at machine precision.
      {"consistent", true, kLsqrConsistentEps},
      // Residual bounded away from 0, normal-equation residual at rounding level.
      {"inconsistent", false, kLsqrLeastSquaresEps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vector b = Ad * x_true;
    if (!c.consistent) b += random_vector(12, rng);
    // Neither value may act as a real limit: if 0 or -1 were compared with the condition estimate,
    // the run would end on the condition rule instead of the expected one.
    for (double conlim : {0.0, -1.0}) {
      const LsqrResult r = lsqr(aslinearoperator(Ad), b, 0.0, 0.0, 0.0, conlim, 200);
      EXPECT_EQ(r.istop, c.istop);
      EXPECT_LT(r.itn, 200);
      EXPECT_LE((r.solution - dense_least_squares(Ad, b)).norm(), 1e-10 * x_true.norm());
    }
  }
}

TEST(Lsqr, ConditionLimitStops) {
  std::mt19937 rng(9);
  const Matrix Ad = conditioned_matrix(10, 10, 1e6, rng);
  const Vector b = random_vector(10, rng);
  // The matrix has condition 1e6, far above this limit, and the tolerances of 1e-14 are tight
  // enough for the growing condition estimate to cross 50 before they are met.
  const double conlim = 50.0;
  const LsqrResult r = lsqr(aslinearoperator(Ad), b, 0.0, 1e-14, 1e-14, conlim, 100);
  EXPECT_EQ(r.istop, kLsqrConlim);
  EXPECT_GE(r.acond, conlim);
}

TEST(Lsqr, NonFiniteDataEndsByIterationLimit) {
  std::mt19937 rng(2);
  Matrix Ad = random_matrix(4, 3, rng);
  // One NaN is enough: it enters Aᵀ·b in set-up through column 1 and spreads from there.
  // Comparisons with NaN are false, so neither the early exit for a zero solution nor any
  // convergence test fires, and all 5 iterations run.
  Ad(2, 1) = kNaN;
  const Vector b = random_vector(4, rng);
  const LsqrResult r = lsqr(aslinearoperator(Ad), b, 0.0, 1e-8, 1e-8, 1e8, 5);
  EXPECT_EQ(r.istop, kLsqrIterationLimit);
  EXPECT_EQ(r.itn, 5);
}

TEST(Lsqr, EmptyProductFunctionThrows) {
  // The default-constructed VecFn holds no target, and calling it throws std::bad_function_call. A
  // nonzero b is needed to get there, because set-up skips the adjoint when b = 0.
  const LinearOperator no_adjoint(
      2, 2, [](const Vector& x) { return x; }, VecFn());
  EXPECT_THROW(lsqr(no_adjoint, Vector::Ones(2), 0.0, 1e-8, 1e-8, 1e8, 10), std::bad_function_call);
}

TEST(Lsqr, ProductsOfTheWrongLengthAreRejected) {
  std::mt19937 rng(4);
  const LinearOperator A = aslinearoperator(random_matrix(4, 3, rng));
  // b longer or shorter than the operator's rows (the shorter one would be read past its end).
  EXPECT_THROW(lsqr(A, Vector::Ones(5), 0.0, 1e-8, 1e-8, 1e8, 10), std::invalid_argument);
  EXPECT_THROW(lsqr(A, Vector::Ones(3), 0.0, 1e-8, 1e-8, 1e8, 10), std::invalid_argument);
  // Operators whose products disagree with their shape.
  const LinearOperator wrong_n(4, 5, A.matvec, A.rmatvec);
  // The borrowed adjoint returns 3 entries where this shape promises 5, so the mismatch already
  // appears in set-up.
  EXPECT_THROW(lsqr(wrong_n, Vector::Ones(4), 0.0, 1e-8, 1e-8, 1e8, 10), std::invalid_argument);
  // Here the adjoint is correct and set-up succeeds; the first forward product returns 2 entries
  // instead of 4, so lengths have to be checked inside the iteration too.
  const LinearOperator short_forward(
      4, 3, [](const Vector&) { return Vector::Ones(2); }, A.rmatvec);
  EXPECT_THROW(lsqr(short_forward, Vector::Ones(4), 0.0, 1e-8, 1e-8, 1e8, 10),
               std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Cost: one forward product per iteration, at most one adjoint, one adjoint in set-up.

TEST(Lsqr, AppliesTheOperatorOnceForwardAndOnceInAdjointPerIteration) {
  const struct {
    int m, n;
    double damp;
  } cases[] = {{7, 5, 0.0}, {7, 5, 0.5}, {5, 7, 0.0}, {30, 12, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.m << " x " << c.n << ", damp " << c.damp);
    std::mt19937 rng(13);
    const Matrix Ad = random_matrix(c.m, c.n, rng);
    const Vector b = random_vector(c.m, rng);
    auto log = std::make_shared<std::string>();
    const LsqrResult r = lsqr(logged(aslinearoperator(Ad), log), b, c.damp, 1e-10, 1e-10, 1e8, 100);
    // With no iteration the expected log would be a lone "A" and the per-iteration cost would go
    // unchecked.
    ASSERT_GE(r.itn, 1);

    // Two iterations give "AFAFA", or "AFAF" if the last adjoint was skipped. Only one trailing
    // letter may be dropped, so an extra, missing or reordered product still fails the comparison.
    std::string expected = "A";
    for (int k = 0; k < r.itn; ++k) expected += "FA";
    // The last iteration skips its adjoint only when its forward step gave beta = 0.
    if (*log != expected) expected.pop_back();
    EXPECT_EQ(*log, expected);
  }
}

// ---------------------------------------------------------------------------

TEST(Lsqr, SparseEqualsOperatorOfTheSparseMatrix) {
  std::mt19937 rng(17);
  const SparseMatrix A = random_sparse(15, 8, 0.4, rng);
  const Vector b = random_vector(15, rng);
  for (double damp : {0.0, 0.7}) {
    // With 8 columns, -1 allows up to 16 iterations, while 3 can cut the run short, so
    // intermediate states are compared as well as finished ones.
    for (int iter_lim : {-1, 3}) {
      SCOPED_TRACE(::testing::Message() << "damp " << damp << ", iter_lim " << iter_lim);
      const LsqrResult s = lsqr_sparse(A, b, damp, 1e-9, 1e-9, 1e7, iter_lim);
      const LsqrResult o = lsqr(aslinearoperator(A), b, damp, 1e-9, 1e-9, 1e7, iter_lim);
      // These comparisons are exact, so both routes must do the same arithmetic in the same order.
      // Changing the order of summation in just one of the sparse products could break them even
      // if both stayed accurate.
      EXPECT_EQ(s.solution, o.solution);
      EXPECT_EQ(s.istop, o.istop);
      EXPECT_EQ(s.itn, o.itn);
      EXPECT_EQ(s.r1norm, o.r1norm);
      EXPECT_EQ(s.r2norm, o.r2norm);
      EXPECT_EQ(s.anorm, o.anorm);
      EXPECT_EQ(s.acond, o.acond);
      EXPECT_EQ(s.arnorm, o.arnorm);
      EXPECT_EQ(s.xnorm, o.xnorm);
    }
  }
}

}  // namespace
}  // namespace korvan

// An installed poll that asks to stop ends a long LSQR run with
// korvan::Interrupted once the poll's interval has passed (products slowed
// to a millisecond each); with no poll the same run goes to its limit.
namespace {
int polls_seen = 0;
bool stop_poll() {
  ++polls_seen;
  return true;
}
}  // namespace

TEST(LsqrInterrupt, AnInstalledPollStopsALongRunAndNoPollLetsItFinish) {
  std::mt19937 rng(7);
  const korvan::LinearOperator fast = korvan::aslinearoperator(korvan::testing::random_sparse(400, 400, 0.02, rng));
  const korvan::LinearOperator slow(
      fast.m, fast.n,
      [fast](const korvan::Vector& x) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return fast.matvec(x);
      },
      [fast](const korvan::Vector& y) { return fast.rmatvec(y); });
  const korvan::Vector b = korvan::Vector::Ones(400);
  polls_seen = 0;
  const korvan::InterruptPoll previous = korvan::set_interrupt_poll(stop_poll);
  EXPECT_THROW(korvan::lsqr(slow, b, 0.0, 0.0, 0.0, 0.0, 1000), korvan::Interrupted);
  EXPECT_EQ(polls_seen, 1);
  korvan::set_interrupt_poll(nullptr);
  const korvan::LsqrResult r = korvan::lsqr(slow, b, 0.0, 0.0, 0.0, 0.0, 20);
  EXPECT_GT(r.itn, 0);
  korvan::set_interrupt_poll(previous);
}
