// Accurate exponential-cone projection: optimality conditions to rounding at
// every scale and next to every piece of the boundary, for the cone and its
// dual; planted points; the Jacobian against central differences and its
// one-sided limits at kinks; the margin; non-finite input; the block forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Eigenvalues>

#include "cones/exp.h"
#include "helpers.h"

using namespace korvan;
using korvan::testing::random_vector;

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDenorm = std::numeric_limits<double>::denorm_min();
const double kE = std::exp(1.0);

const double kScales[] = {1e-300, 1e-6, 1, 1e6, 1e300};

// Upper bounds on the distance from a point to K and to K°, from explicit
// points of the set. Near the curved surface, where K = {g <= 0} with g
// convex, the point is first moved to where the tangent plane of g vanishes
// (a step of g / ‖∇g‖ along −∇g) and the bound is that step plus a bound at
// the new point: so a small error in one coordinate of a point on a steep
// part of the surface counts as that error, not amplified by the slope.
template <class G, class Grad, class Bound>
double via_tangent(const Vector3& p, G g, Grad grad, Bound bound) {
  const double gp = g(p);
  if (!(gp > 0)) return 0;
  const Vector3 n = grad(p);
  const Vector3 q = p - (gp / n.squaredNorm()) * n;
  return (p - q).norm() + bound(q);
}

// K: the nearest point of the face {x <= 0, y = 0, z >= 0}, z raised to
// y exp(x / y), or x lowered to y log(z / y), where g(p) = x − y log(z / y).
double dist_to_K(const Vector3& p) {
  auto g = [](const Vector3& v) { return v[0] - v[1] * (std::log(v[2]) - std::log(v[1])); };
  auto grad = [](const Vector3& v) {
    return Vector3(1, 1 - (std::log(v[2]) - std::log(v[1])), -v[1] / v[2]);
  };
  auto direct = [&g](const Vector3& v) {
    const double x = v[0], y = v[1], z = v[2];
    double d = std::hypot(std::hypot(std::max(x, 0.0), y), std::min(z, 0.0));
    if (y > 0) d = std::min(d, std::max(y * std::exp(x / y) - z, 0.0));
    if (y > 0 && z > 0) d = std::min(d, std::max(g(v), 0.0));
    return d;
  };
  double d = direct(p);
  if (p[1] > 0 && p[2] > 0) d = std::min(d, via_tangent(p, g, grad, direct));
  return d;
}

// K° = −K*: the nearest point of the quadrant {0} × {y <= 0} × {z <= 0}, c
// lowered to −a exp(b / a − 1), or b lowered to a (1 + log(−c / a)), where
// h(q) = b − a − a log(−c / a).
double dist_to_polar(const Vector3& q) {
  auto h = [](const Vector3& v) { return v[1] - v[0] * (1 + std::log(-v[2]) - std::log(v[0])); };
  auto grad = [](const Vector3& v) {
    return Vector3(std::log(v[0]) - std::log(-v[2]), 1, -v[0] / v[2]);
  };
  auto direct = [&h](const Vector3& v) {
    const double a = v[0], b = v[1], c = v[2];
    double d = std::hypot(std::hypot(a, std::max(b, 0.0)), std::max(c, 0.0));
    if (a > 0) d = std::min(d, std::max(c + a * std::exp(b / a - 1), 0.0));
    if (a > 0 && c < 0) d = std::min(d, std::max(h(v), 0.0));
    return d;
  };
  double d = direct(q);
  if (q[0] > 0 && q[2] < 0) d = std::min(d, via_tangent(q, h, grad, direct));
  return d;
}

// Largest violation, relative to ‖v‖, of the optimality conditions of
// p = Π_K(v) (dual = false: p ∈ K, v − p ∈ K°, p ⟂ v − p) or of p = Π_K*(v)
// (p ∈ K*, v − p ∈ −K, p ⟂ v − p: Moreau's decomposition along K* and its
// polar −K, which holds whichever way the projection was computed). v and p
// are scaled by a power of 2 first (exactly) so that the checks neither
// overflow nor underflow.
double violation(const Vector3& v, const Vector3& p, bool dual) {
  int e = 0;
  std::frexp(v.cwiseAbs().maxCoeff(), &e);
  const double sc = std::ldexp(1.0, e);
  const Vector3 V = v / sc, P = p / sc, D = V - P;
  const double nv = V.norm();
  if (nv == 0) return P.norm();
  const double in_set = dual ? dist_to_polar(-P) : dist_to_K(P);
  const double in_other = dual ? dist_to_K(-D) : dist_to_polar(D);
  return std::max({in_set, in_other, std::fabs(P.dot(D)) / nv}) / nv;
}

Vector3 unit(const Vector3& v) { return v / v.norm(); }
Vector3 ray_a(double rho) { return unit(Vector3(rho, 1, std::exp(rho))); }
Vector3 ray_b(double rho) { return unit(Vector3(std::exp(rho), (1 - rho) * std::exp(rho), -1)); }

// Points next to every piece of the boundary of K and of K° and of the
// regions where the projection has a closed form, and points of each region.
std::vector<Vector3> boundary_points() {
  const double d = 1e-12;
  std::vector<Vector3> pts = {
      {0.1713, -2.2248, 2.0090},                                         // far up the surface
      {1, 1, kE}, {1, 1, kE * (1 - d)}, {0, 1, 1 - d}, {-50, 1, 1e-22},  // surface of K
      {-1, d, -1}, {-1, -d, -1}, {-1, d, 1}, {-1, 1e-300, -1},           // ray (x, 0, 0), face
      {d, -1, 1}, {-d, -1, 1}, {1e-300, -1, 1}, {d, d, 1},               // ray (0, 0, z)
      {-1, -1, d}, {-1, -1, -d}, {d, -1, d},                             // face region edges
      {1, 0, -1 / kE}, {1, -1, -std::exp(-2.0) * (1 - d)}, {d, -1, -1},  // boundary of K°
      {1, d, -d}, {1, 1e-200, 0}, {1e-200, 1, 0}, {-1e-200, 1, 0},
      {2, 1e-300, 1}, {1, -1e-15, 1e-300}, {0, 1, 0}, {1, 0, 0}, {1, 1, 1},
      {-1, 2, 3}, {1, -2, -3}, {-1, -2, 3}, {-1, -2, -3}, {-1, 0.3, -1}, {3, 1, -1},
      {-1, kDenorm, -1}, {-1, -kDenorm, 1}, {kDenorm, -1, 1}, {-1, -1, kDenorm},
      {-1, -1, -kDenorm}, {kDenorm, 1, 0}, {1, kDenorm, 0}, {1, 0, -kDenorm}};
  // within an ulp of the surface of K, (y log(z / y), y, z), and of the
  // surface of K°, (a, a (1 + log(−c / a)), c), on both sides
  const double pairs[][2] = {{1, 1}, {1, 1e-20}, {1e-20, 1}, {0.3, 7}, {2, 1e-200}, {1e-200, 1}};
  for (const auto& st : pairs) {
    const double y = st[0], z = st[1];
    const double x = y * (std::log(z) - std::log(y));
    const double a = st[0], c = -st[1];
    const double b = a * (1 + std::log(-c) - std::log(a));
    for (double dir : {-kInf, kInf}) {
      pts.emplace_back(std::nextafter(x, dir), y, z);
      pts.emplace_back(a, std::nextafter(b, dir), c);
    }
  }
  return pts;
}

// cos θ â(ρ) + sin θ b̂(ρ), whose projection is cos θ â(ρ) (0 < θ < π/2).
struct Planted {
  Vector3 v, p;
};

std::vector<Planted> planted_points() {
  std::vector<Planted> out;
  for (double rho : {-300.0, -30.0, -5.0, -1.0, 0.0, 0.5, 2.0, 10.0, 30.0, 300.0})
    for (double theta : {1e-14, 1e-6, 0.5, 1.2, M_PI / 2 - 1e-6, M_PI / 2 - 1e-14})
      out.push_back({std::cos(theta) * ray_a(rho) + std::sin(theta) * ray_b(rho),
                     std::cos(theta) * ray_a(rho)});
  return out;
}

// The point set of the accuracy checks, at unit scale.
std::vector<Vector3> test_points() {
  std::vector<Vector3> pts = boundary_points();
  for (const Planted& pl : planted_points()) pts.push_back(pl.v);
  std::mt19937 rng(42);
  for (int i = 0; i < 300; ++i) pts.push_back(random_vector(3, rng));
  return pts;
}

// Points of mixed magnitudes: each coordinate ±10^u, u uniform in [−300, 300].
std::vector<Vector3> mixed_points() {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-300, 300);
  std::bernoulli_distribution sign(0.5);
  std::vector<Vector3> pts;
  for (int i = 0; i < 500; ++i) {
    Vector3 v;
    for (int j = 0; j < 3; ++j) v[j] = (sign(rng) ? 1 : -1) * std::pow(10.0, u(rng));
    pts.push_back(v);
  }
  return pts;
}

// Central differences of the projection at v with the given step.
Eigen::Matrix3d fd_jacobian(const Vector3& v, bool dual, double step) {
  Eigen::Matrix3d J;
  for (int j = 0; j < 3; ++j) {
    Vector3 vp = v, vm = v;
    vp[j] += step;
    vm[j] -= step;
    J.col(j) = (exp_project_accurate(vp, dual) - exp_project_accurate(vm, dual)) / (2 * step);
  }
  return J;
}

bool same_bits_or_nan(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

TEST(ExpAccurate, ProjectionMeetsOptimalityConditionsAtEveryScale) {
  for (bool dual : {false, true}) {
    double worst = 0;
    for (double scale : kScales) {
      for (const Vector3& v0 : test_points()) {
        const Vector3 v = scale * v0;
        const double viol = violation(v, exp_project_accurate(v, dual), dual);
        worst = std::max(worst, viol);
        EXPECT_LE(viol, 8 * kEps) << "dual " << dual << ", v = " << v.transpose();
      }
    }
    for (const Vector3& v : mixed_points()) {
      const double viol = violation(v, exp_project_accurate(v, dual), dual);
      worst = std::max(worst, viol);
      EXPECT_LE(viol, 8 * kEps) << "dual " << dual << ", v = " << v.transpose();
    }
    RecordProperty(dual ? "worst_dual_eps" : "worst_primal_eps", std::to_string(worst / kEps));
  }
}

TEST(ExpAccurate, PlantedPointsProjectOntoTheirSurfacePoint) {
  for (const Planted& pl : planted_points()) {
    for (double scale : {std::ldexp(1.0, -1000), 1.0, std::ldexp(1.0, 1000)}) {
      const Vector3 p = exp_project_accurate(scale * pl.v, false);
      EXPECT_LE((p / scale - pl.p).norm(), 8 * kEps) << pl.v.transpose();
    }
  }
}

TEST(ExpAccurate, FixedPointsAndDistances) {
  // points of K come back bit for bit, signed zeros included; points of K*
  // (whose zeros may change sign) with the same values
  const Vector3 in_cone[] = {{0, 0, 0}, {-0.0, 0, -0.0}, {-0.0, -0.0, 0}, {-1, -0.0, 1},
                             {-1, 0, 0}, {0, 1, 1}, {-3, 2, 0.5}, {1, 1, kE * 1.5},
                             {-1e300, 1e-300, 1e-300}, {-kDenorm, 0, kDenorm}};
  const Vector3 in_dual[] = {{0, 0, 0}, {-0.0, 0, 0}, {0, 1, 1}, {-1, -1, 1}, {-1, 0, 1},
                             {0, 2, -0.0}, {-kDenorm, 1e300, 1}};
  for (const Vector3& v : in_cone) {
    const Vector3 p = exp_project_accurate(v, false);
    EXPECT_EQ(std::memcmp(p.data(), v.data(), sizeof p), 0) << v.transpose();
  }
  for (const Vector3& v : in_dual) EXPECT_EQ(exp_project_accurate(v, true), v) << v.transpose();

  // the distance is ‖v − Π(v)‖, to rounding relative to ‖v‖, at every scale
  for (bool dual : {false, true}) {
    for (double scale : kScales) {
      for (const Vector3& v0 : test_points()) {
        const Vector3 v = scale * v0;
        const double nv = v.stableNorm();
        const Vector3 gap = (v - exp_project_accurate(v, dual)) / nv;
        EXPECT_NEAR(exp_distance_accurate(v, dual) / nv, gap.norm(), 4 * kEps) << v.transpose();
      }
    }
  }
}

TEST(ExpAccurate, JacobianMatchesCentralDifferencesAndIsAContraction) {
  std::mt19937 rng(3);
  std::vector<Vector3> pts = boundary_points();
  for (int i = 0; i < 200; ++i) pts.push_back(random_vector(3, rng));
  for (bool dual : {false, true}) {
    int smooth = 0;
    for (double scale : kScales) {
      for (const Vector3& v0 : pts) {
        const Vector3 v = scale * v0;
        const Eigen::Matrix3d J = exp_dprojection_accurate(v, dual);
        EXPECT_EQ(J, J.transpose()) << v.transpose();
        const Eigen::Vector3d ev = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(J).eigenvalues();
        EXPECT_GE(ev.minCoeff(), -8 * kEps) << v.transpose();
        EXPECT_LE(ev.maxCoeff(), 1 + 8 * kEps) << v.transpose();
        if (exp_nondiff_margin(v, dual) <= 1e-3) continue;
        ++smooth;
        const double err = (J - fd_jacobian(v, dual, 1e-6 * v.stableNorm())).cwiseAbs().maxCoeff();
        EXPECT_LE(err, 1e-7) << "dual " << dual << ", v = " << v.transpose();
      }
    }
    EXPECT_GT(smooth, 5 * 180);
  }
}

// At a point v where the projection is not differentiable, the Jacobian is
// the limit from one side, the side of direction e: it matches central
// differences at v + h e. The margin is 0 at v, positive at v + h e and at
// most about the distance h ‖e‖ there (relative to ‖v‖). The dual projection
// has the same kinks at −v.
TEST(ExpAccurate, KinksTakeTheOneSidedJacobianAndHaveZeroMargin) {
  struct Case {
    Vector3 v, e;
  };
  const Case cases[] = {
      {{0, 1, 1}, {-1, 0, 1}},     // surface of K, from inside K
      {{-1, 0, 1}, {0, 1, 1}},     // ray (x, 0, z) of K
      {{-1, 0, 0}, {-1, 1, 1}},    // ray (x, 0, 0), in K
      {{0, 0, 1}, {-1, 1, 1}},     // ray (0, 0, z), in K
      {{0, 0, 0}, {-1, 1, 2}},     // the origin, from inside K
      {{1, 1, -1}, {1, -1, -1}},   // surface of K°, from inside K°
      {{0, -1, -1}, {1, -1, -1}},  // quadrant x = 0 of K°
      {{0, 0, -1}, {1, -1, -1}},
      {{0, -1, 0}, {1, -1, -1}},
      {{-1, -1, 0}, {0, 0, 1}},    // face region, t = 0: from t > 0
      {{-2, 0, -1}, {0, -1, 0}},   // r < 0, s = 0, t < 0: from the face region
      {{0, -1, 1}, {1, 0, 0}},     // r = 0, s < 0, t > 0: from the surface region
  };
  const double h = 1e-6;
  for (bool dual : {false, true}) {
    for (const Case& c : cases) {
      const Vector3 v = dual ? Vector3(-c.v) : c.v;
      const Vector3 e = dual ? Vector3(-c.e) : c.e;
      const Vector3 side = v + h * e;
      const Eigen::Matrix3d J = exp_dprojection_accurate(v, dual);
      EXPECT_LE((J - fd_jacobian(side, dual, 1e-9)).cwiseAbs().maxCoeff(), 1e-6)
          << "dual " << dual << ", v = " << v.transpose();
      EXPECT_EQ(exp_nondiff_margin(v, dual), 0.0) << v.transpose();
      const double m = exp_nondiff_margin(side, dual);
      EXPECT_GT(m, 0.0) << side.transpose();
      EXPECT_LE(m, 2 * h * e.norm() / side.norm()) << side.transpose();
      // positively homogeneous: the same at 1e-300 and 1e300
      for (double scale : {1e-300, 1e300}) {
        EXPECT_EQ(exp_nondiff_margin(scale * v, dual), 0.0) << v.transpose();
        EXPECT_NEAR(exp_nondiff_margin(scale * side, dual), m, 1e-8 * m) << side.transpose();
      }
    }
  }
}

TEST(ExpAccurate, MarginIsOfOrderOneAwayFromKinksAndSmallNearThem) {
  // off the set: positive and at most 1, equal at every scale
  std::mt19937 rng(5);
  for (int i = 0; i < 500; ++i) {
    const Vector3 v = random_vector(3, rng);
    for (bool dual : {false, true}) {
      const double m = exp_nondiff_margin(v, dual);
      EXPECT_GT(m, 0.0) << v.transpose();
      EXPECT_LE(m, 1.0) << v.transpose();
      for (double scale : {1e-300, 1e300})
        EXPECT_NEAR(exp_nondiff_margin(scale * v, dual), m, 1e-12) << v.transpose();
    }
  }
  // the surfaces of K and of K°: a ray â(ρ) of K, a ray b̂(ρ) of K°, within
  // rounding of the set; at distance δ outside K or K° the margin is δ (for
  // moderate ρ: far up or down the surface the rays (0, 0, z) and (x, 0, 0),
  // where the projection is not differentiable either, are nearer)
  for (double rho : {-5.0, -1.0, 0.0, 1.0, 5.0}) {
    const Vector3 a = ray_a(rho), b = ray_b(rho);
    EXPECT_LE(exp_nondiff_margin(a, false), 4 * kEps) << rho;
    EXPECT_LE(exp_nondiff_margin(b, false), 4 * kEps) << rho;
    for (double delta : {1e-4, 1e-9}) {
      const double n = std::sqrt(1 + delta * delta);
      EXPECT_NEAR(exp_nondiff_margin(a + delta * b, false) * n, delta, 1e-6 * delta) << rho;
      EXPECT_NEAR(exp_nondiff_margin(b + delta * a, false) * n, delta, 1e-6 * delta) << rho;
    }
  }
}

TEST(ExpAccurate, NonFiniteInput) {
  // NaN anywhere: NaN out. An infinite entry: Inf · Π(u), u the signs of the
  // infinite entries, so ±Inf where Π(u) is nonzero and NaN elsewhere.
  struct Case {
    Vector3 v, p;
  };
  const Case cases[] = {
      {{kNaN, 1, 1}, {kNaN, kNaN, kNaN}},
      {{0, 0, kNaN}, {kNaN, kNaN, kNaN}},
      {{kNaN, kInf, 1}, {kNaN, kNaN, kNaN}},
      {{kInf, 0, 0}, {kInf, kInf, kInf}},    // u = (1, 0, 0) projects onto the surface
      {{0, 0, kInf}, {kNaN, kNaN, kInf}},    // u = (0, 0, 1) in K
      {{-kInf, -1, 5}, {-kInf, kNaN, kNaN}},  // u = (−1, 0, 0) in K
      {{1, -kInf, 2}, {kNaN, kNaN, kNaN}},   // u = (0, −1, 0) in K°
      {{-kInf, -kInf, 1}, {-kInf, kNaN, kNaN}},  // u = (−1, −1, 0): the face
  };
  for (const Case& c : cases) {
    const Vector3 p = exp_project_accurate(c.v, false);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(same_bits_or_nan(p[i], c.p[i])) << c.v.transpose();
    for (bool d : {false, true}) {
      EXPECT_TRUE(exp_dprojection_accurate(c.v, d).array().isNaN().all()) << c.v.transpose();
      EXPECT_TRUE(std::isnan(exp_distance_accurate(c.v, d))) << c.v.transpose();
      EXPECT_TRUE(std::isnan(exp_nondiff_margin(c.v, d))) << c.v.transpose();
    }
  }
  // a large finite point has the signs of the infinite limit
  const Vector3 big = exp_project_accurate(Vector3(1e308, 0, 0), false);
  EXPECT_TRUE((big.array() > 1e300).all());
}

TEST(ExpAccurate, BlockFormsAgreeWithOnePointAtATime) {
  std::vector<Vector3> pts = boundary_points();
  pts.push_back({kNaN, 1, 1});
  pts.push_back({0, 0, kInf});
  const int k = static_cast<int>(pts.size());
  std::vector<double> x(3 * static_cast<std::size_t>(k));
  for (int i = 0; i < k; ++i) Vector3::Map(&x[3 * i]) = -1e-3 * pts[i];
  for (bool dual : {false, true}) {
    std::vector<double> p(3 * k), J(9 * k), m(k), in_place = x;
    exp_project_block(x.data(), k, dual, p.data());
    exp_project_block(in_place.data(), k, dual, in_place.data());
    exp_dprojection_block(x.data(), k, dual, J.data());
    exp_margin_block(x.data(), k, dual, m.data());
    for (int i = 0; i < k; ++i) {
      const Vector3 v = Eigen::Map<const Vector3>(&x[3 * i]);
      const Vector3 pi = exp_project_accurate(v, dual);
      const Eigen::Matrix3d Ji = exp_dprojection_accurate(v, dual);
      for (int j = 0; j < 3; ++j) {
        EXPECT_TRUE(same_bits_or_nan(p[3 * i + j], pi[j])) << i;
        EXPECT_TRUE(same_bits_or_nan(in_place[3 * i + j], pi[j])) << i;
      }
      for (int j = 0; j < 9; ++j) EXPECT_TRUE(same_bits_or_nan(J[9 * i + j], Ji.data()[j])) << i;
      EXPECT_TRUE(same_bits_or_nan(m[i], exp_nondiff_margin(v, dual))) << i;
    }
  }
  // k = 0 touches nothing
  double sentinel = 7;
  exp_project_block(nullptr, 0, false, &sentinel);
  exp_dprojection_block(nullptr, 0, false, &sentinel);
  exp_margin_block(nullptr, 0, false, &sentinel);
  EXPECT_EQ(sentinel, 7);
}
