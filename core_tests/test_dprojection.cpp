// Projection derivatives as operators: each cone's derivative against
// central finite differences of the projection itself, the adjoint identity,
// the walk over a cone list, and the edge cases of each cone.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cones/cone.h"
#include "cones/dprojection.h"
#include "cones/exp.h"
#include "helpers.h"

using namespace korvan;
using korvan::testing::vec;
using korvan::testing::adjoint_mismatch;
using korvan::testing::dense_of;
using korvan::testing::dense_of_adjoint;
using korvan::testing::fd_jacobian;
using korvan::testing::random_vector;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Vector proj_soc(const Vector& x) {
  const double t = x[0];
  const Vector z = x.tail(x.size() - 1);
  const double nz = z.norm();
  if (nz <= t) return x;
  if (nz <= -t) return Vector::Zero(x.size());
  Vector p(x.size());
  const double a = (t + nz) / 2;
  p[0] = a;
  p.tail(z.size()) = a * z / nz;
  return p;
}

Vector proj_psd(const Vector& x) {
  Eigen::SelfAdjointEigenSolver<Matrix> es(matrix_from_lower_triangular(x));
  const Vector lp = es.eigenvalues().cwiseMax(0.0);
  return lower_triangular_from_matrix(es.eigenvectors() * lp.asDiagonal() *
                                      es.eigenvectors().transpose());
}

Vector proj_exp(const Vector& x) {
  Vector p(x.size());
  for (Eigen::Index i = 0; i + 3 <= x.size(); i += 3)
    p.segment<3>(i) = project_exp_cone(x.segment<3>(i));
  return p;
}

// Projection onto one block of the cone (or of its dual): Π_K*(x) = x + Π_K(−x).
Vector proj(const Vector& x, ConeType type, bool dual) {
  switch (type) {
    case ZERO:
      return dual ? Vector(x) : Vector(Vector::Zero(x.size()));
    case POS:
      return x.cwiseMax(0.0);
    case SOC:
      return proj_soc(x);
    case PSD:
      return proj_psd(x);
    case EXP:
      return dual ? Vector(x + proj_exp(-x)) : proj_exp(x);
    case EXP_DUAL:
      return dual ? proj_exp(x) : Vector(x + proj_exp(-x));
    default:
      break;  // kinds with a parameter are tested with their own projection
  }
  return x;
}

// Packed Q·diag(λ)·Qᵀ for a random orthogonal Q.
Vector packed_with_eigenvalues(const std::vector<double>& lambda, std::mt19937& rng) {
  const int m = static_cast<int>(lambda.size());
  Eigen::HouseholderQR<Matrix> qr(korvan::testing::random_matrix(m, m, rng));
  const Matrix Q = qr.householderQ();
  Vector l(m);
  for (int i = 0; i < m; ++i) l[i] = lambda[i];
  return lower_triangular_from_matrix(Q * l.asDiagonal() * Q.transpose());
}

void expect_matrix_near(const Matrix& A, const Matrix& B, double tol, const std::string& what) {
  ASSERT_EQ(A.rows(), B.rows()) << what;
  ASSERT_EQ(A.cols(), B.cols()) << what;
  EXPECT_LE((A - B).cwiseAbs().maxCoeff(), tol) << what << "\nanalytic\n" << A << "\nfd\n" << B;
}

Matrix diag_matrix(std::initializer_list<double> d) { return vec(d).asDiagonal(); }

}  // namespace

// Derivatives that are exact in closed form (orthant, SOC, PSD) against
// central differences with a small step.
TEST(DProjection, ClosedFormConesMatchFiniteDifferences) {
  std::mt19937 rng(7);
  struct Case {
    ConeType type;
    Vector x;
  };
  std::vector<Case> cases = {
      {ZERO, random_vector(4, rng)},
      {POS, vec({2, -1, 0.5, -3})},
      {SOC, vec({0, 3, 4})},
      {SOC, vec({1, 2, -2, 1})},        // ‖z‖ = 3 > t
      {SOC, vec({-1, 2, -2, 1})},       // −t < ‖z‖
      {SOC, vec({4, 2, -2, 1})},        // interior
      {SOC, vec({-4, 2, -2, 1})},       // polar
      {SOC, random_vector(6, rng)},
      {PSD, packed_with_eigenvalues({2, -1}, rng)},
      {PSD, packed_with_eigenvalues({3, -0.5, 1, -2}, rng)},
      {PSD, packed_with_eigenvalues({-1, -2, -3}, rng)},
      {PSD, packed_with_eigenvalues({1, 2, 0.5}, rng)},
      {PSD, random_vector(vectorized_psd_size(5), rng)},
  };
  for (const Case& c : cases) {
    for (bool dual : {false, true}) {
      const std::string what = "type " + std::to_string(c.type) + (dual ? " dual" : "");
      const LinearOperator op = _dprojection(c.x, c.type, dual);
      ASSERT_EQ(op.m, c.x.size()) << what;
      ASSERT_EQ(op.n, c.x.size()) << what;
      const Matrix fd = fd_jacobian([&](const Vector& y) { return proj(y, c.type, dual); }, c.x, 1e-6);
      expect_matrix_near(dense_of(op), fd, 1e-6, what);
    }
  }
}

// The exponential-cone derivative against central differences of the
// projection (step 1e-3: the projection is accurate to about 1e-8), at general
// points and near the pieces of its case split, for K and K*.
TEST(DProjection, ExpConeMatchesFiniteDifferences) {
  const Vector3 points[] = {
      {1, 1, 1},          {2, 1, -1},       {0.5, -0.3, 0.2}, {3, 2, -4},
      {1, 1, 2.6},        // just outside the surface of K
      {-1, 0.05, -0.5},   // near the quadrant r < 0, s < 0 (s small, positive)
      {1, -1, -0.12},     // near the polar cone
      {0.3, 0.2, -0.1},   {-0.5, 1, -2},    {1.5, -0.5, 3},
  };
  for (const Vector3& pt : points) {
    for (ConeType type : {EXP, EXP_DUAL}) {
      for (bool dual : {false, true}) {
        // the dual road negates the point: keep the general formula in play
        const Vector x = (type == EXP) == !dual ? Vector(pt) : Vector(-pt);
        const LinearOperator op = _dprojection(x, type, dual);
        const Matrix fd = fd_jacobian([&](const Vector& y) { return proj(y, type, dual); }, x, 1e-3);
        std::ostringstream what;
        what << "x = " << x.transpose() << " type " << type << (dual ? " dual" : "");
        expect_matrix_near(dense_of(op), fd, 3e-5, what.str());
      }
    }
  }
}

TEST(DProjection, ExpConeMatchesFiniteDifferencesAtRandomGeneralPoints) {
  std::mt19937 rng(11);
  int tested = 0;
  for (int k = 0; k < 400 && tested < 60; ++k) {
    const Vector3 v = random_vector(3, rng);
    // keep points whose neighbourhood stays in the general case of the split
    bool general = true;
    for (int j = 0; j < 3 && general; ++j)
      for (double h : {-0.05, 0.0, 0.05}) {
        Vector3 w = v;
        w[j] += h;
        if (in_exp(w) || in_exp_dual(-w) || (w[0] < 0 && w[1] < 0)) general = false;
      }
    if (!general) continue;
    ++tested;
    const Vector x = v;
    const Matrix fd = fd_jacobian([](const Vector& y) { return proj(y, EXP, false); }, x, 1e-3);
    std::ostringstream what;
    what << "x = " << x.transpose();
    expect_matrix_near(dense_of(_dprojection(x, EXP, false)), fd, 1e-4, what.str());
    // K* at −x: I − DΠ_K(x)
    const Matrix fdd = fd_jacobian([](const Vector& y) { return proj(y, EXP, true); }, -x, 1e-3);
    expect_matrix_near(dense_of(_dprojection(-x, EXP, true)), fdd, 1e-4, what.str() + " dual");
  }
  EXPECT_GE(tested, 30);
}

// Points with r > 0, s < 0 and small t > 0 project onto the ray y = 0 of K;
// the projection then moves with t alone.
TEST(DProjection, ExpConePointsProjectingOntoTheRay) {
  std::mt19937 rng(5);
  const Vector3 fixed[] = {{0.0609, -1.41, 0.0949}};
  std::vector<Vector3> points(std::begin(fixed), std::end(fixed));
  for (int k = 0; k < 20000 && points.size() < 40; ++k) {
    const Vector3 v = random_vector(3, rng);
    if (in_exp(v) || in_exp_dual(-v) || (v[0] < 0 && v[1] < 0)) continue;
    if (project_exp_cone(v)[1] == 0 && v[0] > 0.01 && v[2] > 0.01) points.push_back(v);
  }
  ASSERT_GE(points.size(), 20u);
  for (const Vector3& pt : points) {
    ASSERT_EQ(project_exp_cone(pt)[1], 0.0);
    const Vector x = pt;
    const Matrix fd = fd_jacobian([](const Vector& y) { return proj(y, EXP, false); }, x, 1e-4);
    std::ostringstream what;
    what << "x = " << x.transpose();
    // the projection is accurate to ~1e-8, so differences of step 1e-4 carry ~1e-4 noise
    expect_matrix_near(dense_of(_dprojection(x, EXP, false)), fd, 2e-3, what.str());
    expect_matrix_near(dense_of(_dprojection(-x, EXP, true)),
                       fd_jacobian([](const Vector& y) { return proj(y, EXP, true); }, -x, 1e-4),
                       2e-3, what.str() + " dual");
  }
}

TEST(DProjection, AdjointIdentityForEveryBlockOperator) {
  std::mt19937 rng(3);
  struct Case {
    ConeType type;
    Vector x;
  };
  const std::vector<Case> cases = {
      {ZERO, random_vector(3, rng)},
      {POS, random_vector(5, rng)},
      {SOC, vec({0.5, 1, -2, 0.3})},
      {PSD, packed_with_eigenvalues({1, -2, 3}, rng)},
      {EXP, vec({1, 1, 1, -1, -1, 2, 2, 1, -1, -1, 0, 1, 1, -1, -1})},
      {EXP_DUAL, vec({-1, -1, -1, 1, 1, -2, -2, -1, 1})},
  };
  for (const Case& c : cases)
    for (bool dual : {false, true}) {
      const LinearOperator op = _dprojection(c.x, c.type, dual);
      EXPECT_LT(adjoint_mismatch(op, rng), 1e-12) << c.type << " " << dual;
      // these derivatives are symmetric
      EXPECT_LT((dense_of(op) - dense_of_adjoint(op)).cwiseAbs().maxCoeff(), 1e-12)
          << c.type << " " << dual;
    }
}

TEST(DProjection, WholeListIsBlockDiagonalOfTheBlocks) {
  std::mt19937 rng(5);
  const ConeList cones = {{ZERO, {2}},        {POS, {0, 3}},   {ZERO, {}},
                          {SOC, {3, 1, 4}},   {PSD, {2, 3}},   {static_cast<ConeType>(6), {0}},
                          {EXP, {2}},         {EXP_DUAL, {1}}, {POS, {0}}};
  const int L = _get_D_size(cones);
  ASSERT_EQ(L, 2 + 3 + 8 + 9 + 6 + 3);
  const Vector x = random_vector(L, rng);
  for (bool dual : {false, true}) {
    const LinearOperator op = dprojection(x, cones, dual);
    ASSERT_EQ(op.m, L);
    ASSERT_EQ(op.n, L);
    EXPECT_LT(adjoint_mismatch(op, rng), 1e-12);
    // block k of the whole operator is the operator of block k
    const Matrix whole = dense_of(op);
    Matrix expected = Matrix::Zero(L, L);
    int o = 0;
    for (const Cone& cone : cones) {
      if (cone_is_skipped(cone)) continue;
      for (int s : cone.sizes) {
        const int len = cone_block_length(cone.type, s);
        expected.block(o, o, len, len) = dense_of(_dprojection(x.segment(o, len), cone.type, dual));
        o += len;
      }
    }
    EXPECT_EQ(whole, expected) << (dual ? "dual" : "primal");
  }
}

TEST(DProjection, EdgeCases) {
  // orthant: 1 for positive, 0 for negative, 0.5 for zeros of either sign
  EXPECT_EQ(dense_of(_dprojection_pos(vec({2, -1, 0, -0.0}))), diag_matrix({1, 0, 0.5, 0.5}));
  EXPECT_TRUE(std::isnan(dense_of(_dprojection_pos(vec({kNaN})))(0, 0)));

  // SOC: interior, polar, boundary t = ‖z‖, and the image of e0 at (0, 3, 4)
  EXPECT_EQ(dense_of(_dprojection_soc(vec({2, 1, 1}))), Matrix::Identity(3, 3));
  EXPECT_EQ(dense_of(_dprojection_soc(vec({-2, 1, 1}))), Matrix::Zero(3, 3));
  EXPECT_EQ(dense_of(_dprojection_soc(vec({5, 3, 4}))), Matrix::Identity(3, 3));
  EXPECT_LT((_dprojection_soc(vec({0, 3, 4})).matvec(vec({1, 0, 0})) - vec({0.5, 0.3, 0.4}))
                .cwiseAbs()
                .maxCoeff(),
            1e-15);
  EXPECT_EQ(dense_of(_dprojection_soc(vec({1}))), Matrix::Identity(1, 1));
  EXPECT_EQ(dense_of(_dprojection_soc(vec({-1}))), Matrix::Zero(1, 1));

  // PSD: packed identity, packed diag(1, −1), negative definite
  EXPECT_EQ(dense_of(_dprojection_psd(vec({1, 0, 1}))), Matrix::Identity(3, 3));
  EXPECT_LT((dense_of(_dprojection_psd(vec({1, 0, -1}))) - diag_matrix({1, 0.5, 0})).cwiseAbs().maxCoeff(),
            1e-15);
  EXPECT_EQ(dense_of(_dprojection_psd(vec({-1, 0.1, 0, -2, 0, -3}))), Matrix::Zero(6, 6));

  // exponential cone: identity, zero and the two quadrant blocks
  EXPECT_EQ(dense_of(_dprojection_exp(vec({-1, 0, 1}), false)), Matrix::Identity(3, 3));
  EXPECT_EQ(dense_of(_dprojection_exp(vec({1, -1, -1}), false)), Matrix::Zero(3, 3));
  EXPECT_EQ(dense_of(_dprojection_exp(vec({-1, -1, 2}), false)), diag_matrix({1, 0, 1}));
  EXPECT_EQ(dense_of(_dprojection_exp(vec({-1, -1, -2}), false)), diag_matrix({1, 0, 0}));
  EXPECT_EQ(dense_of(_dprojection_exp(vec({-1, -1, kNaN}), false)), diag_matrix({1, 0, 0}));
  EXPECT_EQ(dense_of(_dprojection_exp(vec({1, 0, -1}), true)), Matrix::Zero(3, 3));

  // EXP_DUAL without dual is EXP with dual
  const Vector x = vec({1, 1, 1, -1, -1, 2, 2, 1, -1, 0.5, -0.3, 0.2});
  for (bool dual : {false, true})
    EXPECT_EQ(dense_of(_dprojection(x, EXP_DUAL, dual)), dense_of(_dprojection(x, EXP, !dual)));

  // empty blocks give (0, 0) operators with empty products
  for (bool dual : {false, true}) {
    const LinearOperator e = _dprojection_exp(Vector(0), dual);
    EXPECT_EQ(e.m, 0);
    EXPECT_EQ(e.n, 0);
    EXPECT_EQ(e.matvec(Vector(0)).size(), 0);
    EXPECT_EQ(e.rmatvec(Vector(0)).size(), 0);
  }
  // SOC and PSD blocks of length 0 lie outside the contract; they stay harmless
  for (const LinearOperator& e : {_dprojection_soc(Vector(0)), _dprojection_psd(Vector(0))}) {
    EXPECT_EQ(e.m, 0);
    EXPECT_EQ(e.matvec(Vector(0)).size(), 0);
  }

  // zero cone and orthant over a list
  const ConeList zp = {{ZERO, {2}}, {POS, {2}}};
  EXPECT_EQ(dense_of(dprojection(vec({5, 5, 3, -3}), zp, false)), diag_matrix({0, 0, 1, 0}));
  EXPECT_EQ(dense_of(dprojection(vec({5, 5, 3, -3}), zp, true)), diag_matrix({1, 1, 1, 0}));
  EXPECT_EQ(dprojection(Vector(0), {}, true).m, 0);
}

TEST(DProjection, DualExpOperatorIgnoresNothingBeyondTheLastPoint) {
  // a trailing partial point passes through I − D unchanged
  const Vector x = vec({1, 1, 1, 7, 8});
  const LinearOperator op = _dprojection_exp(x, true);
  EXPECT_EQ(op.m, 5);
  const Vector y = vec({0.1, 0.2, 0.3, 4, 5});
  const Vector r = op.matvec(y);
  ASSERT_EQ(r.size(), 5);
  EXPECT_EQ(r[3], 4);
  EXPECT_EQ(r[4], 5);
  EXPECT_EQ(_dprojection_exp(x, false).m, 3);
}

TEST(DProjection, UnsupportedTypeThrowsUnlessSkipped) {
  const ConeType bad = static_cast<ConeType>(6);
  try {
    _dprojection(vec({1, 2}), bad, false);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Cone not supported.");
  }
  EXPECT_NO_THROW(dprojection(vec({1, 2}), {{bad, {0}}, {POS, {2}}}, false));
  EXPECT_THROW(dprojection(vec({1, 2}), {{POS, {1}}, {bad, {1}}}, false), std::invalid_argument);
}

// Operators own their data: they outlive the point they were built from, and
// copies keep working after the original is gone.
TEST(DProjection, OperatorsOutliveTheirInputsAndOriginals) {
  std::mt19937 rng(9);
  const ConeList cones = {{SOC, {4}}, {PSD, {3}}, {EXP, {2}}, {EXP_DUAL, {1}}};
  const int L = _get_D_size(cones);
  Vector x = random_vector(L, rng);
  x.segment(10, 6) << 1, 1, 1, -1, -1, 2;
  const Vector y = random_vector(L, rng);
  for (bool dual : {false, true}) {
    auto point = std::make_unique<Vector>(x);
    auto original = std::make_unique<LinearOperator>(dprojection(*point, cones, dual));
    point.reset();
    const Vector expected = original->matvec(y);
    const Vector expected_adj = original->rmatvec(y);
    const LinearOperator copy = *original;
    original.reset();
    EXPECT_EQ(copy.matvec(y), expected);
    EXPECT_EQ(copy.rmatvec(y), expected_adj);
  }
}
