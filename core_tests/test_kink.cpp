// The steps along a line to the points where a cone's projection is not
// differentiable (each kind's kink_step, through the walk cone_kink_steps()):
// the exact kinds against the first change of an independent test of which
// side of the kinks a point lies on, found on a grid and narrowed by
// bisection; the flags, the inputs that are not finite, and the estimated
// kinds on points whose kinks are known.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "cones/product.h"
#include "helpers.h"

using namespace korvan;
using korvan::testing::random_vector;
using korvan::testing::vec;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

KinkSteps steps(const ConeList& cones, const Vector& x, const Vector& dx, bool dual = true) {
  return cone_kink_steps(x, Matrix(dx), cones, dual);
}

// The first t in (0, T] at which side(x + t·dx) differs from side(x): a grid
// of n steps finds the interval, bisection narrows it to rounding; +∞ when
// the grid sees no change.
double first_change(const std::function<long(const Vector&)>& side, const Vector& x,
                    const Vector& dx, double T, int n) {
  const long at0 = side(x);
  double lo = 0;
  for (int i = 1; i <= n; ++i) {
    const double hi = T * i / n;
    if (side(x + hi * dx) == at0) {
      lo = hi;
      continue;
    }
    double a = lo, b = hi;
    for (int it = 0; it < 200 && b - a > 1e-15 * b; ++it) {
      const double mid = 0.5 * (a + b);
      (side(x + mid * dx) == at0 ? a : b) = mid;
    }
    return 0.5 * (a + b);
  }
  return kInf;
}

// Which side of the kinks: the sign of each orthant entry; for the
// second-order cone whether (t, z) is in K, in −K or between; for the PSD
// cone the number of
// negative eigenvalues (a symmetric eigensolver, not the kind's LU and
// general eigenvalues).
long orthant_side(const Vector& p) {
  long code = 0;
  for (Eigen::Index i = 0; i < p.size(); ++i) code = 2 * code + (p[i] > 0);
  return code;
}
long soc_side(const Vector& p) {
  const double nz = p.tail(p.size() - 1).norm();
  return p[0] > nz ? 2 : (p[0] < -nz ? 0 : 1);  // in K, in −K, between
}
long psd_side(const Vector& p) {
  Eigen::SelfAdjointEigenSolver<Matrix> es(matrix_from_lower_triangular(p), Eigen::EigenvaluesOnly);
  return (es.eigenvalues().array() < 0).count();
}

struct ExactCase {
  const char* name;
  ConeType type;
  int size;
  std::function<long(const Vector&)> side;
};

}  // namespace

TEST(KinkSteps, ExactKindsFindTheFirstChangeOfSideOnBothSides) {
  const ExactCase cases[] = {
      {"orthant", POS, 7, orthant_side},
      {"soc 1", SOC, 1, soc_side},
      {"soc 5", SOC, 5, soc_side},
      {"psd 3", PSD, 3, psd_side},
      {"psd 4", PSD, 4, psd_side},
  };
  std::mt19937 rng(11);
  const double T = 8;
  for (const ExactCase& c : cases) {
    const ConeList cones{Cone(c.type, {c.size})};
    const int len = cone_block_length(c.type, c.size);
    int finite = 0;
    for (int trial = 0; trial < 40; ++trial) {
      const Vector x = random_vector(len, rng);
      const Vector dx = random_vector(len, rng, 0.5);
      const KinkSteps st = steps(cones, x, dx);
      ASSERT_TRUE(st.exact) << c.name;
      const double up = first_change(c.side, x, dx, T, 4000);
      const double down = -first_change(c.side, x, -dx, T, 4000);
      for (const auto& [got, want] : {std::pair{st.upper[0], up}, std::pair{st.lower[0], down}}) {
        if (std::isinf(want)) {
          EXPECT_GT(std::fabs(got), T) << c.name << " trial " << trial;
        } else {
          ++finite;
          EXPECT_NEAR(got, want, 1e-9 * std::max(1.0, std::fabs(want)))
              << c.name << " trial " << trial;
        }
      }
    }
    EXPECT_GE(finite, 10) << c.name;  // (the cases reach their kinks)
  }
}

TEST(KinkSteps, AProductTakesTheNearestKinkOfItsConesAndSkipsTheZeroCone) {
  std::mt19937 rng(5);
  const ConeList parts[] = {ConeList{Cone(POS, {4})}, ConeList{Cone(SOC, {3, 4})},
                            ConeList{Cone(PSD, {2})}};
  const ConeList all{Cone(ZERO, {2}), Cone(POS, {4}), Cone(SOC, {3, 4}), Cone(PSD, {2})};
  for (int trial = 0; trial < 10; ++trial) {
    Vector x = random_vector(_get_D_size(all), rng);
    const Matrix dX = korvan::testing::random_matrix(static_cast<int>(x.size()), 3, rng);
    x[0] = NAN;  // (a point of the zero cone has no kink to be near)
    const KinkSteps st = cone_kink_steps(x, dX, all, true);
    for (int l = 0; l < 3; ++l) {
      double lower = -kInf, upper = kInf;
      int o = 2;
      for (const ConeList& p : parts) {
        const int len = _get_D_size(p);
        const KinkSteps s = steps(p, x.segment(o, len), dX.col(l).segment(o, len));
        lower = std::max(lower, s.lower[0]);
        upper = std::min(upper, s.upper[0]);
        o += len;
      }
      EXPECT_EQ(st.lower[l], lower);
      EXPECT_EQ(st.upper[l], upper);
    }
  }
}

TEST(KinkSteps, EdgeCasesOfTheExactKinds) {
  struct Case {
    const char* what;
    ConeList cones;
    Vector x, dx;
    double lower, upper;
  };
  const double eps = std::numeric_limits<double>::epsilon();
  const Case cases[] = {
      {"orthant crossings", {Cone(POS, {3})}, vec({1, -2, 0.5}), vec({-1, 1, 2}), -0.25, 1},
      {"orthant entry at 0 that moves", {Cone(POS, {2})}, vec({0, 1}), vec({1, 1}), 0, 0},
      {"orthant move at rounding level is none",
       {Cone(POS, {3})}, vec({0, 1, -1}), vec({eps, 1, 1}), -1, 1},
      {"orthant still", {Cone(POS, {2})}, vec({1, -1}), vec({0, 0}), -kInf, kInf},
      {"soc at the apex", {Cone(SOC, {3})}, vec({0, 0, 0}), vec({1, 2, 0.5}), 0, 0},
      {"soc on its boundary", {Cone(SOC, {3})}, vec({5, 3, 4}), vec({1, 0, 1}), 0, 0},
      {"soc of dimension 1", {Cone(SOC, {1})}, vec({3}), vec({-0.7}), -kInf, 3 / 0.7},
      {"soc inside along its axis", {Cone(SOC, {3})}, vec({2, 0, 0}), vec({1, 0, 0}), -2, kInf},
      {"psd singular", {Cone(PSD, {2})}, vec({1, 1 * std::sqrt(2.0), 1}), vec({1, 0, 2}), 0, 0},
      {"psd diagonal", {Cone(PSD, {2})}, vec({1, 0, -2}), vec({-1, 0, 1}), -kInf, 1},
  };
  for (const Case& c : cases) {
    const KinkSteps st = steps(c.cones, c.x, c.dx);
    EXPECT_DOUBLE_EQ(st.lower[0], c.lower) << c.what;
    EXPECT_DOUBLE_EQ(st.upper[0], c.upper) << c.what;
    EXPECT_TRUE(st.exact) << c.what;
  }
}

TEST(KinkSteps, NonFiniteEntriesGiveNoStepWhereTheyReach) {
  const ConeList cones{Cone(ZERO, {1}), Cone(POS, {2}), Cone(SOC, {3})};
  const Vector x = vec({7, 1, -1, 2, 1, 0});
  Matrix dX(6, 4);
  dX.col(0) << 0, -1, 1, 1, 0, 0;
  dX.col(1) << 0, -1, NAN, 1, 0, 0;
  dX.col(2) << 0, -1, 1, kInf, 0, 0;
  dX.col(3) << NAN, -1, 1, 1, 0, 0;  // (a direction is a direction: any entry counts)
  KinkSteps st = cone_kink_steps(x, dX, cones, true);
  EXPECT_EQ(st.upper[0], 1);
  for (int l = 1; l < 4; ++l) EXPECT_TRUE(std::isnan(st.lower[l]) && std::isnan(st.upper[l])) << l;
  // a point that is not finite on a cone with kinks: no direction has a step
  Vector bad = x;
  bad[4] = -kInf;
  st = cone_kink_steps(bad, dX, cones, true);
  for (int l = 0; l < 4; ++l) EXPECT_TRUE(std::isnan(st.lower[l]) && std::isnan(st.upper[l])) << l;
  // … but on the zero cone it has none to be near
  bad = x;
  bad[0] = NAN;
  st = cone_kink_steps(bad, dX, cones, true);
  EXPECT_EQ(st.upper[0], 1);
  // no directions
  st = cone_kink_steps(x, Matrix(6, 0), cones, true);
  EXPECT_EQ(st.lower.size(), 0);
  EXPECT_TRUE(st.exact);
}

TEST(KinkSteps, EstimatedKindsAreOfTheOrderOfAKnownKinkAndNeverExact) {
  // points inside a cone moving straight to its boundary, which they reach at
  // t = `step` (projection onto the cone itself, dual = false: its kinks are
  // the cone's boundary and that of the negative polar cone)
  struct Case {
    const char* what;
    ConeList cones;
    Vector x, dx;
    double step;
  };
  const double e = std::exp(1.0);
  const Case cases[] = {
      // y·exp(x/y) <= z: from (0, 1, 2) down to z = 1
      {"exponential", {Cone(EXP, {1})}, vec({0, 1, 2}), vec({0, 0, -1}), 1},
      // −u·exp(v/u) <= e·w: from (−1, 0, 1) down to w = 1/e
      {"dual exponential", {Cone(EXP_DUAL, {1})}, vec({-1, 0, 1}), vec({0, 0, -1}), 1 - 1 / e},
      // √(x·y) >= |z|: from (1, 1, 0) to |z| = 1
      {"power", {Cone(POWER, {3}, {0.5})}, vec({1, 1, 0}), vec({0, 0, 1}), 1},
      // 2·√(u·v) >= |w|: from (1, 1, 0) to |w| = 2
      {"dual power", {Cone(POWER_DUAL, {3}, {0.5})}, vec({1, 1, 0}), vec({0, 0, 1}), 2},
  };
  for (const Case& c : cases) {
    const KinkSteps st = steps(c.cones, c.x, c.dx, false);
    EXPECT_FALSE(st.exact) << c.what;
    EXPECT_EQ(st.lower[0], -st.upper[0]) << c.what;
    EXPECT_GT(st.upper[0], c.step / 3) << c.what;
    EXPECT_LT(st.upper[0], 3 * c.step) << c.what;
    // a direction 10 times as fast: a tenth of the step
    EXPECT_NEAR(steps(c.cones, c.x, 10 * c.dx, false).upper[0], st.upper[0] / 10,
                1e-14 * st.upper[0]) << c.what;
  }
  // one estimated cone makes the product's steps estimates
  const ConeList mixed{Cone(POS, {1}), Cone(EXP, {1})};
  EXPECT_FALSE(steps(mixed, vec({1, 0, 1, 2}), vec({-1, 0, 0, 0})).exact);
  // many directions at once (the margins made once per block) give what the
  // kind's own step gives for each (entries scaled to a largest of 1.5, which
  // the walk leaves as they are)
  std::mt19937 rng(9);
  const ConeList blocks[] = {{Cone(EXP, {5})}, {Cone(EXP_DUAL, {5})},
                             {Cone(POWER, {3, 3, 3}, {0.3, 0.5, 0.8})},
                             {Cone(POWER_DUAL, {3, 3, 3}, {0.3, 0.5, 0.8})}};
  for (const ConeList& many : blocks) {
    const int L = _get_D_size(many);
    Vector x = random_vector(L, rng);
    x *= 1.5 / x.cwiseAbs().maxCoeff();
    Matrix dV = korvan::testing::random_matrix(L, 4, rng);
    for (int l = 0; l < 4; ++l) dV.col(l) *= 1.5 / dV.col(l).cwiseAbs().maxCoeff();
    const KinkSteps block = cone_kink_steps(x, dV, many, true);
    const ConeKind& kind = *find_cone_kind(many[0].type);
    ASSERT_TRUE(kind.kink_step_from_margins);
    for (int l = 0; l < 4; ++l) {
      const int len = many[0].type == EXP || many[0].type == EXP_DUAL ? L : 3;
      double lower = -kInf, upper = kInf;
      for (int o = 0; o < L; o += len) {
        const KinkStep own = kind.kink_step(x.data() + o, dV.col(l).data() + o, len,
                                            many[0].params.empty() ? 0 : many[0].params[o / 3],
                                            true);
        lower = std::max(lower, own.lower);
        upper = std::min(upper, own.upper);
      }
      EXPECT_EQ(block.upper[l], upper) << kind.label;
      EXPECT_EQ(block.lower[l], lower) << kind.label;
    }
  }
}
