// Power cone: the projection against its optimality conditions at every
// scale and for α near 0 and 1, the dual projection against its own (it is
// computed by Moreau, Π_K*(v) = v + Π_K(−v), so the identity itself holds to
// the bit and is not tested),
// the Jacobian against central differences, the kink conventions, the margin
// as a distance, the block forms and inputs that are not numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "cones/power.h"

using namespace korvan;

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.141592653589793;

const double kAlphas[] = {1e-6, 1e-3, 0.1, 0.3, 0.5, 0.7, 0.9, 0.999, 1 - 1e-6};

// g(a, b) = a^α·b^(1−α) in long double.
long double wgm(long double a, long double b, double alpha) {
  if (a <= 0 || b <= 0) return 0;
  return std::pow(a, static_cast<long double>(alpha)) * std::pow(b, 1.0L - alpha);
}

// Upper bound on the distance from c to K_α (dual = false) or to
// K_α* = {(u, v, w) : g(u/α, v/(1−α)) >= |w|, u, v >= 0} (dual = true): the
// least move to a point of the cone among: clip the first two entries at 0,
// raise them by t·scale (t ∈ {0, 1e-17, 1e-16, 1e-15}), then lower |w| to
// the bound, or raise one of the first two entries to where the bound reaches
// |w|. (The raise matters for α or 1 − α tiny, where an entry rounded to 0 is
// a long way from the cone's bound but not from the cone.) Long double.
long double cone_gap(const Vector3& c, double alpha, bool dual, double scale) {
  const long double sa = dual ? alpha : 1.0L, sb = dual ? 1.0L - alpha : 1.0L;
  const long double u0 = std::max(0.0, c[0]), v0 = std::max(0.0, c[1]);
  const long double clip = std::hypot(static_cast<long double>(c[0]) - u0,
                                      static_cast<long double>(c[1]) - v0);
  const long double w = std::fabs(static_cast<long double>(c[2]));
  const long double steps[] = {0, 1e-17L, 1e-16L, 1e-15L};
  long double best = kInf;
  for (long double tu : steps)
    for (long double tv : steps) {
      const long double u = u0 + tu * scale, v = v0 + tv * scale;
      const long double move = std::hypot(tu, tv) * scale;
      const long double h = w - wgm(u / sa, v / sb, alpha);
      if (h <= 0) {
        best = std::min(best, move);
        continue;
      }
      long double b = h;
      if (v > 0) b = std::min(b, sa * std::pow(w / std::pow(v / sb, 1.0L - alpha), 1.0L / alpha) - u);
      if (u > 0) b = std::min(b, sb * std::pow(w / std::pow(u / sa, static_cast<long double>(alpha)),
                                               1.0L / (1.0L - alpha)) - v);
      best = std::min(best, move + b);
    }
  return clip + best;
}

long double dot_ld(const Vector3& a, const Vector3& b) {
  long double s = 0;
  for (int i = 0; i < 3; ++i) s += static_cast<long double>(a[i]) * b[i];
  return s;
}

bool in_cone(const Vector3& v, double alpha) {
  return v[0] >= 0 && v[1] >= 0 && wgm(v[0], v[1], alpha) >= std::fabs(v[2]);
}

bool in_polar(const Vector3& v, double alpha) {
  return v[0] <= 0 && v[1] <= 0 && wgm(-v[0] / alpha, -v[1] / (1 - alpha), alpha) >= std::fabs(v[2]);
}

// Families of test points (of norm about 1), each aimed at one piece of the
// boundary between the cases of the projection.
struct Family {
  const char* name;
  std::function<Vector3(std::mt19937&, double)> make;
};

Vector3 normal3(std::mt19937& rng) {
  std::normal_distribution<double> n(0, 1);
  return Vector3(n(rng), n(rng), n(rng));
}

double log_uniform(std::mt19937& rng, double decades) {
  return std::pow(10.0, -decades * std::uniform_real_distribution<double>(0, 1)(rng));
}

// A point of ∂K (dual = false) or ∂(−K*) (dual = true) of unit norm, its
// first two entries of random sizes over many decades, plus a small random
// vector of size down to 1e-16.
Vector3 near_boundary(std::mt19937& rng, double alpha, bool polar) {
  std::normal_distribution<double> n(0, 3);
  const double x = std::exp(n(rng)), y = std::exp(n(rng));
  const double s = n(rng) < 0 ? -1 : 1;
  Vector3 b = polar ? Vector3(-x, -y, s * std::pow(x / alpha, alpha) * std::pow(y / (1 - alpha), 1 - alpha))
                    : Vector3(x, y, s * std::pow(x, alpha) * std::pow(y, 1 - alpha));
  b /= b.norm();
  return b + log_uniform(rng, 16) * normal3(rng);
}

const std::vector<Family>& families() {
  static const std::vector<Family> f = {
      {"generic", [](std::mt19937& rng, double) { return normal3(rng); }},
      {"near the surface of K", [](std::mt19937& rng, double a) { return near_boundary(rng, a, false); }},
      {"near the surface of -K*", [](std::mt19937& rng, double a) { return near_boundary(rng, a, true); }},
      {"near z = 0",
       [](std::mt19937& rng, double) {
         Vector3 v = normal3(rng);
         v[2] *= log_uniform(rng, 30);
         return v;
       }},
      {"near an axis",
       [](std::mt19937& rng, double) {
         Vector3 v = normal3(rng);
         const int keep = std::uniform_int_distribution<int>(0, 2)(rng);
         for (int i = 0; i < 3; ++i)
           if (i != keep) v[i] *= log_uniform(rng, 30);
         return v;
       }},
  };
  return f;
}

// Optimality of p as the projection of v onto C (C = K, or K* when dual),
// relative to eps·‖v‖: p ∈ C, p − v ∈ C* (i.e. v − p in the polar cone of C),
// ⟨p, v − p⟩ = 0 (divided by ‖v‖ once more).
struct Residuals {
  double member = 0, polar = 0, orth = 0;
  void add(const Vector3& v, const Vector3& p, double alpha, bool dual) {
    const long double nv = v.stableNorm();
    const long double unit = kEps * nv;  // long double: unit·nv is below 1e-600 at scale 1e-300
    member = std::max(member, static_cast<double>(cone_gap(p, alpha, dual, v.stableNorm()) / unit));
    polar = std::max(polar, static_cast<double>(cone_gap(p - v, alpha, !dual, v.stableNorm()) / unit));
    orth = std::max(orth, static_cast<double>(std::fabs(dot_ld(p, v - p)) / (unit * nv)));
  }
};

constexpr double kFew = 5;  // residual bound, in eps·‖v‖ (measured worst about 2.2)

}  // namespace

TEST(PowerCone, ClosedFormPieces) {
  struct Case {
    Vector3 v;
    double alpha;
    Vector3 p;  // Π_K(v)
  };
  const Case cases[] = {
      {{1, 1, 1}, 0.3, {1, 1, 1}},            // g(1, 1) = 1 for every α: on ∂K
      {{4, 1, -2}, 0.5, {4, 1, -2}},          // √(4·1) = 2: on ∂K
      {{2, 3, 0.5}, 1e-6, {2, 3, 0.5}},       // interior
      {{1, 0, 0}, 0.7, {1, 0, 0}},            // ray of K
      {{0, 0, 0}, 0.5, {0, 0, 0}},
      {{-1, -1, 0.5}, 0.5, {0, 0, 0}},        // g*(2, 2) = 2 >= 0.5: interior of −K*
      {{-0.5, -0.5, 1}, 0.5, {0, 0, 0}},      // g*(1, 1) = 1: on ∂(−K*)
      {{-0.3, -0.7, -1}, 0.3, {0, 0, 0}},     // g*(1, 1) = 1 for every α
      {{-1, 0, 0}, 0.2, {0, 0, 0}},           // ray of −K*
      {{3, -2, 0}, 0.4, {3, 0, 0}},           // z = 0: (x⁺, y⁺, 0)
      {{-3, 2, 0}, 0.9, {0, 2, 0}},
      {{-3, 2, -0.0}, 0.5, {0, 2, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(power_project(c.v, c.alpha, false), c.p) << c.v.transpose();

  // the same pieces of K* = {g(u/α, v/(1−α)) >= |w|}: unchanged on K*, 0 on −K,
  // (u⁺, v⁺, 0) when w = 0
  const Case dual_cases[] = {
      {{0.5, 0.5, 1}, 0.5, {0.5, 0.5, 1}},    // g(1, 1) = 1: on ∂K*
      {{0.3, 0.7, -1}, 0.3, {0.3, 0.7, -1}},
      {{1, 1, 1}, 0.5, {1, 1, 1}},            // g(2, 2) = 2: interior
      {{0, 4, 0}, 0.6, {0, 4, 0}},            // ray of K*
      {{-1, -1, 1}, 0.3, {0, 0, 0}},          // −v = (1, 1, −1) on ∂K
      {{-4, -1, 0.5}, 0.5, {0, 0, 0}},
      {{-2, 0, 0}, 0.5, {0, 0, 0}},
      {{3, -2, 0}, 0.4, {3, 0, 0}},
      {{-3, 2, 0}, 1e-6, {0, 2, 0}},
  };
  for (const Case& c : dual_cases) EXPECT_EQ(power_project(c.v, c.alpha, true), c.p) << c.v.transpose();
}

TEST(PowerCone, ProjectionMeetsTheOptimalityConditionsAtEveryScaleAndAlpha) {
  const double scales[] = {1e-300, 1e-150, 1e-20, 1, 1e20, 1e150, 1e300};
  std::mt19937 rng(20260105);
  for (double alpha : kAlphas) {
    for (const Family& family : families()) {
      Residuals primal, dual;
      for (double scale : scales) {
        for (int k = 0; k < 40; ++k) {
          const Vector3 v = scale * family.make(rng, alpha);
          const Vector3 p = power_project(v, alpha, false);
          const Vector3 q = power_project(v, alpha, true);
          primal.add(v, p, alpha, false);
          dual.add(v, q, alpha, true);
          // the distance is that to the projection
          EXPECT_NEAR(power_distance(v, alpha, false), (v - p).stableNorm(), 4 * kEps * v.stableNorm());
          EXPECT_NEAR(power_distance(v, alpha, true), (v - q).stableNorm(), 4 * kEps * v.stableNorm());
        }
      }
      SCOPED_TRACE(testing::Message() << "alpha = " << alpha << ", " << family.name);
      EXPECT_LE(primal.member, kFew);
      EXPECT_LE(primal.polar, kFew);
      EXPECT_LE(primal.orth, kFew);
      EXPECT_LE(dual.member, kFew);
      EXPECT_LE(dual.polar, kFew);
      EXPECT_LE(dual.orth, kFew);
    }
  }
}

// Away from the kinks (margin >= 1e-3) and from the half-planes z = 0, x·y < 0
// (differentiable, but J is only Hölder continuous there: see the next test),
// at three scales: central differences
// with a step of 1e-6·‖v‖ (error about 1e-10 from rounding, less from
// truncation); the matrix is symmetric to the bit with eigenvalues in [0, 1].
TEST(PowerCone, JacobianMatchesCentralDifferences) {
  std::mt19937 rng(7);
  for (double alpha : kAlphas) {
    for (bool dual : {false, true}) {
      int compared = 0;
      for (double scale : {1e-300, 1.0, 1e300}) {
        for (const Family& family : families()) {
          for (int k = 0; k < 12; ++k) {
            const Vector3 v = scale * family.make(rng, alpha);
            const Eigen::Matrix3d J = power_dprojection(v, alpha, dual);
            ASSERT_TRUE(J == J.transpose()) << v.transpose();
            const Eigen::Vector3d lambda = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(J).eigenvalues();
            // (the eigen-solver's own rounding reaches about 10 eps)
            EXPECT_GE(lambda[0], -16 * kEps) << v.transpose();
            EXPECT_LE(lambda[2], 1 + 16 * kEps) << v.transpose();
            if (power_nondiff_margin(v, alpha, dual) < 1e-3) continue;
            if (std::fabs(v[2]) < 1e-3 * v.stableNorm()) continue;
            const double h = 1e-6 * v.stableNorm();
            Eigen::Matrix3d F;
            for (int j = 0; j < 3; ++j) {
              Vector3 a = v, b = v;
              a[j] += h;
              b[j] -= h;
              F.col(j) = (power_project(a, alpha, dual) - power_project(b, alpha, dual)) / (2 * h);
            }
            EXPECT_LT((J - F).cwiseAbs().maxCoeff(), 1e-6)
                << "alpha = " << alpha << ", dual = " << dual << ", v = " << v.transpose();
            ++compared;
          }
        }
      }
      EXPECT_GE(compared, 40) << alpha;
    }
  }
}

// The half-planes z = 0, x·y < 0, where the closed form (x⁺, y⁺, 0) meets the
// curved piece, are no kinks: the projection is differentiable there, with
// J = diag(1, 0, j) (or diag(0, 1, j)), j = 0, 1 or the α = 1/2 value by the
// curvature of the surface along the ray. Central differences taken across
// the half-plane agree (their error falls like h^κ, κ = max(α, 1−α)/min(α,
// 1−α) − 1, so α away from 1/2), the margin is positive, and the curved
// piece's Jacobian tends to it.
TEST(PowerCone, HalfPlanesOfZeroZAreDifferentiable) {
  struct Case {
    Vector3 v;
    double alpha;
    Eigen::Vector3d diag;
  };
  const Case cases[] = {
      {{1, -1.5, 0}, 0.2, {1, 0, 0}},     // more curved than a parabola: p_z = o(z0)
      {{1, -1.5, 0}, 0.8, {1, 0, 1}},     // flat along the ray: z passes
      {{1, -1.5, 0}, 0.5, {1, 0, 0.25}},  // x0/(x0 + 2|y0|)
      {{-0.7, 2, 0}, 0.5, {0, 1, 2 / 3.4}},
      {{-0.7, 2, 0}, 0.8, {0, 1, 0}},
      {{-0.7, 2, 0}, 0.2, {0, 1, 1}},
  };
  for (const Case& c : cases) {
    const Eigen::Matrix3d J = power_dprojection(c.v, c.alpha, false);
    EXPECT_LT((J - Eigen::Matrix3d(c.diag.asDiagonal())).cwiseAbs().maxCoeff(), 1e-15) << c.v.transpose();
    const double h = 1e-7;
    Eigen::Matrix3d F;
    for (int j = 0; j < 3; ++j) {
      Vector3 a = c.v, b = c.v;
      a[j] += h;
      b[j] -= h;
      F.col(j) = (power_project(a, c.alpha, false) - power_project(b, c.alpha, false)) / (2 * h);
    }
    EXPECT_LT((J - F).cwiseAbs().maxCoeff(), 1e-4) << c.v.transpose();
    EXPECT_GT(power_nondiff_margin(c.v, c.alpha, false), 0.1) << c.v.transpose();
    for (double z0 : {1e-12, -1e-12}) {
      const Vector3 w(c.v[0], c.v[1], z0);
      EXPECT_LT((power_dprojection(w, c.alpha, false) - J).cwiseAbs().maxCoeff(), 1e-6) << w.transpose();
    }
  }
}

// On ∂K the Jacobian is I (the cone's side), on the rest of ∂(−K*) it is 0;
// the dual's is I on ∂K* and 0 on ∂(−K), the origin included. The margin is 0
// there (to rounding on the curved surfaces, exactly on the rays).
TEST(PowerCone, KinksTakeOneSideAndHaveMarginZero) {
  struct Case {
    Vector3 v;
    double alpha;
    bool dual;
    double j;            // J = j·I
    double margin_tol;   // 0: exactly 0
  };
  const Case cases[] = {
      {{1, 1, 1}, 0.3, false, 1, 4 * kEps},     // surface of K
      {{4, 1, -2}, 0.5, false, 1, 4 * kEps},
      {{1, 0, 0}, 0.7, false, 1, 0},            // rays of K
      {{0, 2, 0}, 1e-6, false, 1, 0},
      {{0, 0, 0}, 0.5, false, 1, 0},            // origin
      {{-0.5, -0.5, 1}, 0.5, false, 0, 4 * kEps},  // surface of −K*
      {{-0.3, -0.7, -1}, 0.3, false, 0, 4 * kEps},
      {{-1, 0, 0}, 0.2, false, 0, 0},           // rays of −K*
      {{0, -3, 0}, 0.9, false, 0, 0},
      {{0.5, 0.5, 1}, 0.5, true, 1, 4 * kEps},  // surface of K*
      {{3, 0, 0}, 0.4, true, 1, 0},             // ray of K*
      {{-1, -1, 1}, 0.3, true, 0, 4 * kEps},    // surface of −K
      {{0, -1, 0}, 0.4, true, 0, 0},            // ray of −K
      {{0, 0, 0}, 0.5, true, 0, 0},             // origin: I − J_K(0)
  };
  for (const Case& c : cases) {
    EXPECT_EQ(power_dprojection(c.v, c.alpha, c.dual), c.j * Eigen::Matrix3d::Identity())
        << c.v.transpose() << " dual " << c.dual;
    EXPECT_LE(power_nondiff_margin(c.v, c.alpha, c.dual), c.margin_tol) << c.v.transpose();
    // every other scale of the same ray as well
    EXPECT_LE(power_nondiff_margin(1e-200 * c.v, c.alpha, c.dual), c.margin_tol) << c.v.transpose();
  }
}

// The margin times ‖v‖, r, is the distance to ∂K ∪ ∂(−K*). Outside both
// cones Π(v) ∈ ∂K and v − Π(v) ∈ ∂(−K*) are points of the set, so r is at most
// the nearer. Inside K (or −K*) the nearest point lies on a boundary ray of
// that cone: the rays are sampled through the supporting planes, the ray of K
// touched by the plane with normal (u, w, ∓g*(u, w)) being ∝ (αw, (1−α)u, ±g)
// (and that of −K* touched by (u, w, ±g(u, w)) ∝ (−αg/u, −(1−α)g/w, ±1)), with
// (u, w) = (cos θ, sin θ) dense in θ and log-spaced near both ends. r is at
// most the least distance to a sampled ray and within the sampling's
// resolution of it, and a ball of radius 0.999·r stays on v's side, also in
// the direction of the nearest sampled point.
TEST(PowerCone, MarginIsTheDistanceToTheKinks) {
  std::mt19937 rng(99);
  for (double alpha : {0.1, 0.3, 0.5, 0.7, 0.9}) {
    const double beta = 1 - alpha;
    std::vector<std::pair<double, double>> normals;  // (u, w) on the quarter circle
    for (int i = 0; i <= 20000; ++i) normals.emplace_back(std::cos(i * kPi / 40000), std::sin(i * kPi / 40000));
    for (double d = -40; d < -1; d += 0.005) {
      normals.emplace_back(1, std::pow(10.0, d));
      normals.emplace_back(std::pow(10.0, d), 1);
    }
    std::vector<Vector3> rays;  // unit rays of ∂K and ∂(−K*)
    for (const auto& [u, w] : normals) {
      const double x = alpha * w, y = beta * u, g = std::pow(x, alpha) * std::pow(y, beta);
      const double h = std::pow(u, alpha) * std::pow(w, beta);
      for (double s : {-1.0, 1.0}) {
        rays.push_back(Vector3(x, y, s * g).normalized());
        rays.push_back(Vector3(-alpha * h / u, -beta * h / w, s).normalized());
      }
    }
    for (const Vector3& r : {Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(-1, 0, 0), Vector3(0, -1, 0)})
      rays.push_back(r);

    int inside = 0;
    for (int k = 0; k < 60; ++k) {
      Vector3 v = normal3(rng);
      if (k % 3 != 2) {  // two thirds of the points in one of the cones' quadrants
        const double s = k % 3 == 0 ? 1 : -1;
        v = Vector3(s * std::fabs(v[0]), s * std::fabs(v[1]), 0.3 * v[2]);
      }
      const double m = power_nondiff_margin(v, alpha, false);
      ASSERT_GT(m, 0);  // random points are off the kinks
      ASSERT_LE(m, 1);
      const double nv = v.norm(), r = m * nv;
      const int side = in_cone(v, alpha) ? 1 : in_polar(v, alpha) ? -1 : 0;
      auto side_of = [alpha](const Vector3& w) { return in_cone(w, alpha) ? 1 : in_polar(w, alpha) ? -1 : 0; };
      Vector3 nearest;
      if (side == 0) {
        const Vector3 p = power_project(v, alpha, false);
        nearest = (v - p).norm() < p.norm() ? p : Vector3(v - p);
        EXPECT_LE(r, (v - nearest).norm() * (1 + 1e-15)) << v.transpose();
      } else {
        ++inside;
        double best = kInf;
        for (const Vector3& ray : rays) {
          const Vector3 point = std::max(0.0, v.dot(ray)) * ray;
          const double d = (v - point).norm();
          if (d < best) {
            best = d;
            nearest = point;
          }
        }
        EXPECT_LE(r, best + 1e-15 * nv) << "alpha = " << alpha << ", v = " << v.transpose();
        EXPECT_LT(best - r, 1e-4 * nv) << "alpha = " << alpha << ", v = " << v.transpose();
      }
      EXPECT_EQ(side_of(v + 0.999 * r * (nearest - v).normalized()), side) << v.transpose();
      for (int i = 0; i < 64; ++i)
        EXPECT_EQ(side_of(v + 0.999 * r * normal3(rng).normalized()), side)
            << "alpha = " << alpha << ", v = " << v.transpose();
      EXPECT_NEAR(power_nondiff_margin(1e-200 * v, alpha, false), m, 1e-15);  // relative to ‖v‖
    }
    EXPECT_GT(inside, 20) << alpha;
  }
}

TEST(PowerCone, BlockFormsMatchThePointwiseFunctions) {
  std::mt19937 rng(3);
  const int k = 6;
  const double alpha[k] = {1e-6, 0.25, 0.5, 0.5, 0.75, 1 - 1e-6};
  double x[3 * k];
  for (int i = 0; i < 3 * k; ++i) x[i] = std::normal_distribution<double>(0, 1)(rng);
  x[9] = 2;  // one point in K
  x[10] = 2;
  x[11] = 1;
  x[14] = 0;  // one with z = 0
  double proj[3 * k], jac[9 * k], margin[k];
  power_project_block(x, k, alpha, true, proj);
  power_dprojection_block(x, k, alpha, true, jac);
  power_margin_block(x, k, alpha, true, margin);
  for (int i = 0; i < k; ++i) {
    const Vector3 v(x[3 * i], x[3 * i + 1], x[3 * i + 2]);
    EXPECT_EQ(Vector3(proj[3 * i], proj[3 * i + 1], proj[3 * i + 2]), power_project(v, alpha[i], true));
    EXPECT_EQ(Eigen::Map<const Eigen::Matrix3d>(jac + 9 * i), power_dprojection(v, alpha[i], true));
    EXPECT_EQ(margin[i], power_nondiff_margin(v, alpha[i], true));
  }
  // in place
  power_project_block(x, k, alpha, true, x);
  for (int i = 0; i < 3 * k; ++i) EXPECT_EQ(x[i], proj[i]);
  power_project_block(x, 0, alpha, false, nullptr);  // an empty block touches nothing
}

// NaN in, NaN out; an infinite entry or an α outside (0, 1) gives NaN too.
// Every finite point ends, with finite results when its entries are below
// DBL_MAX/4 (the projection may exceed ‖v‖∞ by half), and its projection
// meets the optimality conditions.
TEST(PowerCone, NonFiniteAndExtremeInputs) {
  const double values[] = {0, -0.0, 1, -2.5, DBL_MAX / 4, -DBL_MAX, DBL_TRUE_MIN, -DBL_TRUE_MIN,
                           1e-300, DBL_MIN, kInf, -kInf, kNaN};
  auto all_nan = [](const auto& m) { return m.array().isNaN().all(); };
  for (double alpha : {1e-6, 0.5, 1 - 1e-6})
    for (double a : values)
      for (double b : values)
        for (double c : values) {
          const Vector3 v(a, b, c);
          for (bool dual : {false, true}) {
            const Vector3 p = power_project(v, alpha, dual);
            const Eigen::Matrix3d J = power_dprojection(v, alpha, dual);
            const double d = power_distance(v, alpha, dual), m = power_nondiff_margin(v, alpha, dual);
            if (!v.allFinite()) {
              EXPECT_TRUE(all_nan(p) && all_nan(J) && std::isnan(d) && std::isnan(m)) << v.transpose();
              continue;
            }
            EXPECT_TRUE(J.allFinite()) << v.transpose();
            EXPECT_TRUE(m >= 0 && m <= 1) << v.transpose();
            if (v.cwiseAbs().maxCoeff() > DBL_MAX / 4) continue;
            ASSERT_TRUE(p.allFinite() && std::isfinite(d)) << v.transpose();
            // a point below the normal range has its projection rounded to
            // the subnormal grid, far from eps·‖v‖
            if (v.cwiseAbs().maxCoeff() < DBL_MIN) continue;
            Residuals r;
            r.add(v, p, alpha, dual);
            EXPECT_LE(std::max({r.member, r.polar, r.orth}), kFew) << v.transpose() << " dual " << dual;
          }
        }
  for (double alpha : {0.0, 1.0, -0.5, 1.5, kNaN, kInf}) {
    const Vector3 v(1, -2, 3);
    EXPECT_TRUE(all_nan(power_project(v, alpha, false))) << alpha;
    EXPECT_TRUE(all_nan(power_dprojection(v, alpha, true))) << alpha;
    EXPECT_TRUE(std::isnan(power_distance(v, alpha, false))) << alpha;
    EXPECT_TRUE(std::isnan(power_nondiff_margin(v, alpha, false))) << alpha;
  }
}
