// Exponential cone: membership tests, closed-form and iterative projection,
// the projection against its optimality conditions, and termination on
// non-finite and extreme inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "cones/exp.h"
#include "helpers.h"

using namespace korvan;

namespace {

constexpr double kE = 2.718281828459045;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kDenorm = std::numeric_limits<double>::denorm_min();

// Upper bound on the distance from p to K: the smallest move along one
// coordinate (or onto the ray {x <= 0, y = 0, z >= 0}) that reaches K. With
// `surface`, the distance to the boundary of K instead (two-sided).
double gap_primal(const Vector3& p, bool surface) {
  auto side = [surface](double g) { return surface ? std::fabs(g) : std::max(g, 0.0); };
  double best = std::max(p[0], 0.0) + std::fabs(p[1]) + std::max(-p[2], 0.0);
  if (p[1] > 0) best = std::min(best, side(p[1] * std::exp(p[0] / p[1]) - p[2]));
  if (p[1] > 0 && p[2] > 0) best = std::min(best, side(p[0] - p[1] * std::log(p[2] / p[1])));
  return best;
}

// Same for K*: u < 0 and −u·exp(v/u) <= e·w, i.e. v >= u·(1 + ln(w/(−u))),
// or the ray {u = 0, v >= 0, w >= 0}.
double gap_dual(const Vector3& q) {
  double best = std::fabs(q[0]) + std::max(-q[1], 0.0) + std::max(-q[2], 0.0);
  if (q[0] < 0) best = std::min(best, std::max(0.0, -q[0] * std::exp(q[1] / q[0]) / kE - q[2]));
  if (q[0] < 0 && q[2] > 0)
    best = std::min(best, std::max(0.0, q[0] * (1 + std::log(q[2] / (-q[0]))) - q[1]));
  return best;
}

// Projects v; reports whether the iterative procedure ran (rho written).
Vector3 project(const Vector3& v, bool* iterative, double* rho_out = nullptr) {
  Vector3 p = v;
  double rho = kNaN;
  EXPECT_EQ(_proj_exp_cone(p.data(), &rho), 0);
  *iterative = !std::isnan(rho);
  if (rho_out) *rho_out = rho;
  return p;
}

}  // namespace

TEST(ExpCone, MembershipWithTolerance) {
  struct Case {
    Vector3 p;
    bool in_k, in_k_dual;
  };
  const Case cases[] = {
      {{0, 0, 0}, true, true},
      {{-1, 0, 1}, true, true},             // ray of K; 1 <= e in K*
      {{-1, -5e-7, 1}, true, true},         // |y| <= 1e-6 counts as 0
      {{-1, -2e-6, 1}, false, true},
      {{1, 1, kE}, true, false},            // surface of K
      {{0, 1, 1 - 5e-7}, true, true},       // excess within 1e-6; ray of K*
      {{0, 1, 1 - 2e-6}, false, true},
      {{5e-7, 1, 1}, true, true},           // |u| <= 1e-6 counts as 0
      {{2e-6, 1, 1}, false, false},
      {{-1, -1, 1}, false, true},           // e − e·1 = 0: surface of K*
      {{-1, -1, 1 - 2e-7}, false, true},    // excess e·2e-7 within 1e-6
      {{-1, -1, 1 - 2e-6}, false, false},   // excess e·2e-6 beyond it
      {{-1, 0, 0.37}, true, true},          // 1 <= e·0.37
      {{-1, 0, 0.36}, true, false},
      {{0, -1, 1}, false, false},
      {{kNaN, 1, 1}, false, false},
      {{-1, kNaN, 1}, false, false},
      {{-kInf, 1, 1}, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(in_exp(c.p), c.in_k) << c.p.transpose();
    EXPECT_EQ(in_exp_dual(c.p), c.in_k_dual) << c.p.transpose();
  }
}

TEST(ExpCone, ClosedFormProjections) {
  struct Case {
    Vector3 v, p;
  };
  const Case cases[] = {
      {{0, 0, 0}, {0, 0, 0}},                // ray, unchanged
      {{-1, 0, 1}, {-1, 0, 1}},
      {{-1, -5e-7, 1}, {-1, -5e-7, 1}},      // ray within tolerance, unchanged
      {{-1, -2e-6, 1}, {-1, 0, 1}},          // r < 0, s < 0
      {{1, 1, kE}, {1, 1, kE}},              // in K
      {{0, 1, 1 - 5e-7}, {0, 1, 1 - 5e-7}},
      {{-1, -1, -3}, {-1, 0, 0}},
      {{-2, -1, 4}, {-2, 0, 4}},
      {{1, -1, -1}, {0, 0, 0}},              // polar cone, interior
      {{0, -1, -1}, {0, 0, 0}},              // polar cone, ray
      {{-5e-7, -1, 2}, {-5e-7, 0, 2}},       // t > 0: not the polar ray
  };
  for (const Case& c : cases) {
    bool iterative = true;
    const Vector3 p = project(c.v, &iterative);
    EXPECT_FALSE(iterative) << c.v.transpose();
    EXPECT_EQ(p, c.p) << c.v.transpose();
    EXPECT_TRUE(in_exp(p)) << c.v.transpose();
    EXPECT_EQ(project_exp_cone(c.v), c.p) << c.v.transpose();
  }
  // max(t, 0) lets a NaN t through
  bool iterative = true;
  const Vector3 p = project({-1, -1, kNaN}, &iterative);
  EXPECT_FALSE(iterative);
  EXPECT_EQ(p[0], -1);
  EXPECT_EQ(p[1], 0);
  EXPECT_TRUE(std::isnan(p[2]));
}

TEST(ExpCone, IterativeResultIsTheCandidateOfTheLastMidpoint) {
  const Vector3 v(1, 1, 1);
  bool iterative = false;
  double rho = kNaN;
  const Vector3 p = project(v, &iterative, &rho);
  ASSERT_TRUE(iterative);
  for (int i = 0; i < 3; ++i) {
    EXPECT_GT(p[i], 0);
    EXPECT_LT(p[i], 1.5);
  }
  EXPECT_LT(gap_primal(p, true), 1e-7);
  // the result is c(rho) for the reported rho, bit for bit
  double c[3];
  exp_calc_grad(v.data(), c, rho);
  EXPECT_EQ(p, Vector3(c[0], c[1], c[2]));
  EXPECT_EQ(p[0], v[0] - rho);
  double c2[3];
  EXPECT_EQ(exp_solve_for_x_with_rho(v.data(), c2, rho), c[0]);
  EXPECT_EQ(Vector3(c2[0], c2[1], c2[2]), p);
}

TEST(ExpCone, BracketEnclosesTheRootOfG) {
  const Vector3 points[] = {{1, 1, 1}, {2, 1, -1}, {30, -2, 1}, {1e3, 5, -7}, {0.5, -3, 0.2}};
  for (const Vector3& v : points) {
    double c[3], ub = kNaN, lb = kNaN;
    exp_get_rho_ub(v.data(), c, &ub, &lb);
    EXPECT_FALSE(exp_calc_grad(v.data(), c, ub) > 0) << v.transpose();
    if (lb == 0) {
      EXPECT_EQ(ub, 0.125) << v.transpose();
    } else {
      EXPECT_GT(exp_calc_grad(v.data(), c, lb), 0) << v.transpose();
      EXPECT_EQ(ub, lb + lb) << v.transpose();
    }
  }
}

TEST(ExpCone, NewtonReturnsExactZeroOrExactT) {
  struct Case {
    double rho, s, t, expected;
  };
  const Case cases[] = {
      {1, -1e9, 1, 0},    // first update lands far below −t
      {1, 0, -1, 0},      // start at w = −t = 1; the update falls below it
      {1, -1000, 1, 1},   // update in (−t, 0]: exactly t
      {2, -5000, 3, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(exp_newton_one_d(c.rho, c.s, c.t), c.expected) << c.rho << " " << c.s << " " << c.t;

  // a converged solve returns t + w with f(w) ≈ 0
  const double rho = 0.7, s = 0.3, t = 0.4;
  const double z = exp_newton_one_d(rho, s, t);
  const double w = z - t;
  ASSERT_GT(w, 0);
  EXPECT_NEAR((t + w) * w / (rho * rho) - s / rho + std::log(w / rho) + 1, 0, 1e-8);
}

// Accuracy the algorithm reaches with its absolute tolerances (1e-6
// membership and Newton start, 1e-8 residual and bisection width), relative
// to ‖v‖. Near the ray (|r|, |s| << ‖v‖) and at small scales those absolute
// tolerances dominate.
TEST(ExpCone, ProjectionSatisfiesOptimalityConditionsAtEveryScale) {
  struct Band {
    double scale;  // 0: every coordinate of its own scale in 1e-3 .. 1e3
    double tol, tol_near_ray;
  };
  const Band bands[] = {
      {1e-3, 0.15, 0.15}, {1e-2, 0.05, 0.05}, {1e-1, 2e-3, 0.015}, {1, 5e-6, 3e-3},
      {1e1, 1e-6, 1e-6},  {1e2, 1e-5, 1e-5},  {1e3, 5e-5, 5e-5},   {0, 0.03, 0.03},
  };
  std::mt19937 rng(20261216);
  std::normal_distribution<double> normal(0, 1);
  std::uniform_real_distribution<double> log_scale(-3, 3);
  for (const Band& band : bands) {
    int iterative_count = 0;
    for (int k = 0; k < 3000; ++k) {
      Vector3 v;
      for (int i = 0; i < 3; ++i)
        v[i] = normal(rng) * (band.scale > 0 ? band.scale : std::pow(10.0, log_scale(rng)));
      bool iterative = false;
      const Vector3 p = project(v, &iterative);
      iterative_count += iterative;
      const double nv = v.norm();
      const bool near_ray = std::max(std::fabs(v[0]), std::fabs(v[1])) < 0.05 * nv;
      const double tol = (near_ray ? band.tol_near_ray : band.tol) * nv;
      const Vector3 q = p - v;  // −(v − p), in K*
      EXPECT_LE(gap_primal(p, false), tol) << "p in K, v = " << v.transpose();
      EXPECT_LE(gap_dual(q), tol) << "p − v in K*, v = " << v.transpose();
      EXPECT_LE(std::fabs(p.dot(q)), tol * nv) << "p ⟂ p − v, v = " << v.transpose();
      if (iterative) {
        EXPECT_LE(gap_primal(p, true), tol) << "p on ∂K, v = " << v.transpose();
      }
    }
    // both roads are exercised in every band
    EXPECT_GT(iterative_count, 500) << band.scale;
    EXPECT_LT(iterative_count, 2500) << band.scale;
  }
}

// Every loop is bounded: the bracketing doubles ub until g(ub) is not
// positive, which at the latest happens once ub overflows to +Inf.
TEST(ExpCone, ProjectionEndsOnNonFiniteAndExtremeInputs) {
  const double values[] = {0, -0.0, 1, -1, kInf, -kInf, kNaN, kMax, -kMax, kDenorm, -kDenorm, 1e-300};
  for (double r : values)
    for (double s : values)
      for (double t : values) {
        const Vector3 v(r, s, t);
        const Vector3 p = project_exp_cone(v);
        // a finite input far from overflow yields a finite result
        if (v.allFinite() && v.cwiseAbs().maxCoeff() <= 1) {
          EXPECT_TRUE(p.allFinite()) << v.transpose();
        }
        double c[3], ub, lb;
        exp_get_rho_ub(v.data(), c, &ub, &lb);
        EXPECT_FALSE(exp_calc_grad(v.data(), c, ub) > 0) << v.transpose();
      }
}
