// Projection onto the power cone K = K_α, its Jacobian and its kinks.
//
// Notation: β = 1 − α, g(x, y) = x^α·y^β (concave, positively homogeneous of
// degree 1), g*(u, v) = g(u/α, v/β). K = {x, y >= 0, g(x, y) >= |z|}.
//
// The dual cone. (u, v, w) ∈ K* iff ux + vy + wz >= 0 on K. Taking
// z = −sign(w)·g(x, y), this asks ux + vy >= |w|·g(x, y) for all x, y >= 0. With
// u < 0 (or v < 0) the left side is negative on the ray y = 0 (or x = 0), where
// g = 0, so u, v >= 0.
// Weighted AM-GM: ux + vy = α·(ux/α) + β·(vy/β) >= (ux/α)^α (vy/β)^β
// = g*(u, v)·g(x, y), with equality at ux/α = vy/β. Hence
// K* = {u, v >= 0, g*(u, v) >= |w|}, and the polar cone is −K*.
//
// The projection Π(v) of v = (x0, y0, z0). It commutes with z ↦ −z (a symmetry
// of K), so take z0 >= 0 and restore the sign at the end. Closed forms:
//  - v ∈ K: Π(v) = v.
//  - v ∈ −K*: Π(v) = 0.
//  - z0 = 0: Π(v) = (x0⁺, y0⁺, 0). It lies in K, v − Π(v) = (−x0⁻, −y0⁻, 0) is in
//    −K* (its w is 0) and the two are orthogonal: the optimality conditions of
//    the projection hold.
// Otherwise Π(v) = p lies on the curved surface z = g(x, y) with x, y, z > 0:
// the boundary of K is that surface (both sheets) together with the rays
// {(t, 0, 0)} and {(0, t, 0)}, and the normal cone of K at a point t·e_x of a
// ray is {(0, −s, 0) : s >= 0} (from (u, v, w) ∈ K* with u·t = 0 follows g* = 0,
// so w = 0), so only points with z0 = 0 project onto a ray. On the surface the
// outward normal is ∇(z − g) = (−αz/x, −βz/y, 1), and the optimality
// conditions are v = p + μ·(−αz/x, −βz/y, 1) with a multiplier μ > 0:
//
//   x² − x0·x = αμz,   y² − y0·y = βμz,   z + μ = z0,   g(x, y) = z.       (1)
//
// So 0 < z < z0. For a given z ∈ (0, z0), μ = z0 − z and x(z), y(z) are the
// positive roots of the two quadratics (their products of roots are −αμz < 0,
// so exactly one root is positive). What is left is the scalar equation
//
//   Ψ(z) = ln G(z) = 0,   G(z) = g(x(z), y(z)) / z,   z ∈ (0, z0).          (2)
//
// Every root of (2) gives, with (1), a point p ∈ K with v − p ∈ −K*
// (g*(μαz/x, μβz/y) = μ·z/g(x, y) = μ) and ⟨p, v − p⟩ = μ(−αz − βz + z) = 0,
// that is the projection; conversely the projection solves (2). The bracket:
//
//  (a) Ψ is strictly decreasing on (0, z0). Differentiating the quadratics,
//      (2x − x0)·x' = α(z0 − 2z) = α(μ − z), and x(2x − x0) = x² + αμz, so
//      α·x'/x = α²(μ − z)/(x² + αμz); with α + β = 1 this gives
//        −z·Ψ'(z) = Q = α(x² + αz²)/(x² + αμz) + β(y² + βz²)/(y² + βμz) > 0.
//  (b) Ψ(z0⁻) < 0. As z → z0, μ → 0 and (x, y) → (x0⁺, y0⁺). If x0, y0 > 0, then
//      G → g(x0, y0)/z0 < 1 because v ∉ K; otherwise G → 0.
//  (c) Ψ(0⁺) > 0. If x0, y0 > 0, G → +∞. If x0 <= 0, x(z) ~ αz0·z/|x0| (or
//      √(αz0·z) when x0 = 0), so x/z tends to αz0/|x0| (or to +∞), and likewise
//      for y. Hence if exactly one of x0, y0 is <= 0, G grows at least like
//      z^(−β) or z^(−α); if both are, G → z0·(α/|x0|)^α (β/|y0|)^β = z0 / g*(−x0, −y0),
//      which is > 1 because v ∉ −K* (and +∞ if x0 or y0 is 0).
// So (2) has exactly one root, and the bracket (0, z0) is always valid: the
// signs at its ends need no evaluation, only the two closed-form tests above.
//
// Precision. The unknown is carried as the pair (z, μ) with z + μ = z0, and the
// smaller of the two is the free variable (the larger is the difference, good
// to a relative eps because it is >= z0/2). Both matter: x ≈ √(αμz) when x0 ≈ 0,
// and either of z, μ can be far below eps·z0 (v near −K*, or v near K with
// α or β tiny). Newton steps are taken in ln z (when z <= μ) or in ln μ, where
// the slopes Q and Q·μ/z are sums of bounded ratios; a step that leaves the
// bracket, or that does not halve the step of two iterations before, is
// replaced by bisection (geometric while the ends are far apart). G is
// evaluated as max(x, y)·(min/max)^(α or β) / z, which rounds to a few ulps
// whatever the sizes of ln x and ln y (a sum of logarithms would lose
// eps·|ln x|). After convergence (x, y, z) is recomputed from the final pair,
// so (1) holds to rounding. Every point is first scaled by a power of 2
// (exact) to max |v_i| ∈ [1, 2): the projection is positively homogeneous.
//
// Jacobian. Differentiating v = p + μ·n(p), h(p) = z − g(x, y) = 0 (n = ∇h):
//   dv = W·dp + n·dμ,  nᵀdp = 0,  W = I + μ∇²h,  ∇²h = αβ·g·q·qᵀ, q = (1/x, −1/y, 0).
// So dp = P(PWP)⁺P·dv with P the projector onto n⊥. In the orthonormal frame
// {p̂, ê, n̂}, ê ∝ n × p (p ⊥ n by Euler's relation, p ⊥ q): W·p̂ = p̂, and P·q =
// (q·ê)·ê, so
//
//   J = p̂p̂ᵀ + λ·êêᵀ,   λ = 1/(1 + μαβz·(q·ê)²),
//
// symmetric with eigenvalues 1, λ ∈ (0, 1] and 0 (along n) by construction.
// With n = (−a, −b, 1), a = αz/x, b = βz/y: n × p = (−(y + bz), x + az, bx − ay),
// and q·(n × p) = −[(y + bz)/x + (x + az)/y] is a sum of terms of one sign.
//
// Kinks. The projection is not differentiable exactly on ∂K ∪ ∂(−K*): across
// ∂K the Jacobian jumps from I to a matrix with a zero eigenvalue, across
// ∂(−K*) from 0 to one with an eigenvalue 1. Conventions (those of the
// second-order cone's block): on K, boundary included, J = I (so J(0) = I); on
// the rest of −K*, J = 0. The dual's Jacobian is I − J_K(−v), hence I on K*
// and 0 on −K, including J = 0 at the origin.
//
// The half-planes {z0 = 0, x0 > 0 > y0} and {z0 = 0, x0 < 0 < y0}, where the
// closed form (x0⁺, y0⁺, 0) meets the curved piece, are not kinks. Near the ray
// {(t, 0, 0)} the surface is y = (|z|/x^α)^(1/β): for α < 1/2 it is more curved
// than a parabola in z, and p_z = O(|z0|^(β/α)) = o(z0); for α > 1/2 it is flat
// (curvature 0), and μ = O(|z0|^(α/β)) = o(z0); for α = 1/2 (a rotated
// second-order cone) p_z = x0·z0/(x0 + 2|y0|) + O(z0²). In each case p(v) is
// differentiable there, and the Jacobian of the curved piece tends, as z0 → 0,
// to diag(1, 0, j) with j = 0, 1, x0/(x0 + 2|y0|) respectively: that limit is
// the Jacobian on the half-plane (and by the symmetry x ↔ y, α ↔ β, diag(0, 1, j)
// on the other, with j = 1, 0, y0/(y0 + 2|x0|) for α < 1/2, > 1/2, = 1/2). The
// convergence is not uniform in α near 1/2 (j jumps there): for α ≠ 1/2 the
// Jacobian is only Hölder continuous across the half-planes, J(z0) − J(0) =
// O(|z0|^κ) with κ = max(α, β)/min(α, β) − 1 (0.22 at α = 0.45), so finite
// differences there converge slowly.
//
// Non-numbers: a NaN or infinite entry, or α outside (0, 1), gives NaN
// everywhere. With an infinite entry the answer depends on how fast the
// infinities grow against each other (whether (∞, 1, ∞) lies in K, say), and
// v − Π(v) would be ∞ − ∞; NaN says so instead of guessing.
//
// As kinds of cone (kind.h, the records kPowerKind and kPowerDualKind at the
// end): code "p" for K_α and "pd" for K_α*; as "p": one
// cone per size, each size 3 and the cone's α its parameter. The registered
// kernels do not know the kind: the projection, its Jacobian (3 × 3 blocks)
// and the margins below serve every road. R twin: R/cone_power.R.
#include "cones/power.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "cones/kind.h"

namespace korvan {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kHalfPi = 1.5707963267948966;
constexpr int kMaxIter = 200;       // root iterations; about 75 suffice for pure bisection
constexpr double kPolish = 1e-12;   // a Newton step below this ends the solve (error ~ step²)

bool valid_alpha(double alpha) { return alpha > 0 && alpha < 1; }  // false for NaN

/// a^α·b^β for a, b >= 0, as max·(min/max)^(exponent of min): the ratio is
/// <= 1 (no overflow) and its rounding moves the result by a relative α·eps
/// or β·eps only. A ratio below the normal range goes through logarithms.
double wgm(double a, double b, double alpha, double beta) {
  if (!(a > 0) || !(b > 0)) return 0;
  if (a <= b) {
    const double r = a / b;
    if (r >= DBL_MIN) return b * std::pow(r, alpha);
    return b * std::exp(alpha * (std::log(a) - std::log(b)));
  }
  const double r = b / a;
  if (r >= DBL_MIN) return a * std::pow(r, beta);
  return a * std::exp(beta * (std::log(b) - std::log(a)));
}

bool in_cone(const Vector3& v, double alpha, double beta) {
  return v[0] >= 0 && v[1] >= 0 && wgm(v[0], v[1], alpha, beta) >= std::fabs(v[2]);
}

bool in_polar(const Vector3& v, double alpha, double beta) {
  return v[0] <= 0 && v[1] <= 0 && wgm(-v[0] / alpha, -v[1] / beta, alpha, beta) >= std::fabs(v[2]);
}

/// Exponent e with max |v_i|·2^(−e) ∈ [1, 2); 0 for the origin.
int scale_exponent(const Vector3& v) {
  const double m = v.cwiseAbs().maxCoeff();
  return m > 0 ? std::ilogb(m) : 0;
}

Vector3 ldexp3(const Vector3& v, int e) {
  return Vector3(std::ldexp(v[0], e), std::ldexp(v[1], e), std::ldexp(v[2], e));
}

/// Euclidean norm without underflow of small entries.
double norm3(const Vector3& v) {
  const double m = v.cwiseAbs().maxCoeff();
  if (!(m > 0)) return m == 0 ? 0.0 : kNaN;
  return m * (v / m).norm();
}

// ---------------------------------------------------------------------------
// The scalar equation (2).

struct Problem {
  double x0, y0, z0;  // z0 > 0
  double alpha, beta;
  double ra, rb;      // √α, √β
};

/// A trial value of the unknown: z + μ = z0, the smaller one exact.
struct State {
  double z, mu;
  double x, y;    // x(z), y(z)
  double sx, sy;  // √(αμz), √(βμz)
  double psi;     // Ψ(z)
  bool lower() const { return z <= mu; }
};

/// Positive root of t² − x0·t − s² = 0 (s >= 0), (x0 + √(x0² + 4s²))/2,
/// in the form without cancellation when x0 < 0: 2s²/(√(x0² + 4s²) − x0).
double quad_root(double x0, double s) {
  const double d = std::hypot(x0, 2 * s);
  if (x0 >= 0) return 0.5 * (x0 + d);
  if (s == 0) return 0;
  return 2 * s * (s / (d - x0));
}

void evaluate(const Problem& P, State& S) {
  const double r = std::sqrt(S.z) * std::sqrt(S.mu);  // √(μz) without underflow of μz
  S.sx = P.ra * r;
  S.sy = P.rb * r;
  S.x = quad_root(P.x0, S.sx);
  S.y = quad_root(P.y0, S.sy);
  S.psi = std::log(wgm(S.x, S.y, P.alpha, P.beta) / S.z);  // −∞ when x or y is 0
}

/// (x² + a·z²)/(x² + s²) with s² = aμz, divided through by max(x, s)².
/// When z <= μ, s >= √a·z so the a·z² term stays <= 1 after the division.
double slope_term_z(double x, double s, double z, double a) {
  const double m = std::max(x, s);
  if (!(m > 0)) return kNaN;
  const double xm = x / m, sm = s / m, zm = z / m;
  return (xm * xm + a * zm * zm) / (xm * xm + sm * sm);
}

/// (μ/z)·x² + s²)/(x² + s²), for z >= μ (ratio = μ/z <= 1).
double slope_term_mu(double x, double s, double ratio) {
  const double m = std::max(x, s);
  if (!(m > 0)) return kNaN;
  const double xm = x / m, sm = s / m;
  return (ratio * xm * xm + sm * sm) / (xm * xm + sm * sm);
}

/// Newton step for Ψ = 0 in the logarithm of the free variable: in ln z it is
/// Ψ/Q (dΨ/d ln z = −Q); in ln μ it is −Ψ/(Q·μ/z) (dz = −dμ).
double newton_step(const Problem& P, const State& S) {
  if (S.lower()) {
    const double q = P.alpha * slope_term_z(S.x, S.sx, S.z, P.alpha) +
                     P.beta * slope_term_z(S.y, S.sy, S.z, P.beta);
    return S.psi / q;
  }
  const double ratio = S.mu / S.z;
  const double qm = P.alpha * slope_term_mu(S.x, S.sx, ratio) +
                    P.beta * slope_term_mu(S.y, S.sy, ratio);
  return -S.psi / qm;
}

State from_z(const Problem& P, double z) {
  State s{};
  s.z = z;
  s.mu = P.z0 - z;
  return s;
}

State from_mu(const Problem& P, double mu) {
  State s{};
  s.mu = mu;
  s.z = P.z0 - mu;
  return s;
}

/// Order along the bracket: by z, ties (upper half, z rounded) by −μ.
bool before(const State& a, const State& b) {
  return a.z < b.z || (a.z == b.z && a.mu > b.mu);
}

/// Midpoint of the bracket (lo, hi): in z while both ends are in the lower
/// half, in μ while both are in the upper half, else the middle z = μ = z0/2.
/// The open ends z = 0 and μ = 0 are approached by squaring factors 2^(−4),
/// 2^(−8), … Returns false when the midpoint would leave the normal range, i.e.
/// the root is within DBL_MIN·(scaled z0 ~ 1) of an end: nothing is left to
/// resolve.
bool bisect(const Problem& P, const State& lo, const State& hi, int* reach_z, int* reach_mu,
            State* mid) {
  if (hi.lower()) {
    double z;
    if (lo.z == 0) {
      z = std::ldexp(hi.z, -*reach_z);
      *reach_z = std::min(2 * *reach_z, 4096);
    } else if (hi.z > 4 * lo.z) {
      z = std::sqrt(lo.z) * std::sqrt(hi.z);
    } else {
      z = lo.z + 0.5 * (hi.z - lo.z);
    }
    if (!(z >= DBL_MIN)) return false;
    *mid = from_z(P, z);
    return true;
  }
  if (lo.z >= lo.mu) {
    double mu;
    if (hi.mu == 0) {
      mu = std::ldexp(lo.mu, -*reach_mu);
      *reach_mu = std::min(2 * *reach_mu, 4096);
    } else if (lo.mu > 4 * hi.mu) {
      mu = std::sqrt(lo.mu) * std::sqrt(hi.mu);
    } else {
      mu = hi.mu + 0.5 * (lo.mu - hi.mu);
    }
    if (!(mu >= DBL_MIN)) return false;
    *mid = from_mu(P, mu);
    return true;
  }
  const double half = 0.5 * P.z0;
  *mid = State{};
  mid->z = half;
  mid->mu = P.z0 - half;
  return true;
}

/// Ends of the bracket as close as the free variable can resolve.
bool tight(const State& lo, const State& hi) {
  if (hi.lower()) return lo.z > 0 && hi.z - lo.z <= 4 * kEps * hi.z;
  if (lo.z >= lo.mu) return hi.mu > 0 && lo.mu - hi.mu <= 4 * kEps * lo.mu;
  return false;
}

/// Root of (2) for x0, y0, z0 with z0 > 0, v ∉ K, v ∉ −K* (scaled): the
/// evaluated state at the root, from which p = (x, y, z).
State solve_surface(const Problem& P) {
  // The open ends: Ψ > 0 at z = 0⁺ and Ψ < 0 at z = z0⁻, by (b) and (c). Their
  // x, y are the limits (x0⁺, y0⁺), in case the root cannot be told from an end.
  State lo{}, hi{};
  lo.z = 0;
  lo.mu = P.z0;
  lo.psi = kInf;
  hi.z = P.z0;
  hi.mu = 0;
  hi.psi = -kInf;
  lo.x = hi.x = std::max(P.x0, 0.0);
  lo.y = hi.y = std::max(P.y0, 0.0);
  bool lo_evaluated = false, hi_evaluated = false;
  int reach_z = 4, reach_mu = 4;
  double step1 = kInf, step2 = kInf;  // |Newton step| one and two iterations ago

  State cur = from_z(P, 0.5 * P.z0);
  for (int it = 0; it < kMaxIter; ++it) {
    evaluate(P, cur);
    if (cur.psi == 0 || std::isnan(cur.psi)) return cur;
    if (cur.psi > 0) {
      lo = cur;
      lo_evaluated = true;
    } else {
      hi = cur;
      hi_evaluated = true;
    }

    const double d = newton_step(P, cur);
    if (std::isfinite(d) && d != 0 && std::fabs(d) <= 0.5 * step2) {
      State next = cur.lower() ? from_z(P, cur.z * std::exp(d)) : from_mu(P, cur.mu * std::exp(d));
      if (before(lo, next) && before(next, hi)) {
        if (std::fabs(d) <= kPolish) {
          evaluate(P, next);
          return next;
        }
        step2 = step1;
        step1 = std::fabs(d);
        cur = next;
        continue;
      }
      if (std::fabs(d) <= kPolish) return cur;  // the step rounds onto an end
    }
    if (tight(lo, hi)) return std::fabs(lo.psi) < std::fabs(hi.psi) ? lo : hi;
    State mid;
    if (!bisect(P, lo, hi, &reach_z, &reach_mu, &mid)) {
      // The root is within DBL_MIN (‖v‖ ~ 1 here) of an open end: return the
      // other end, which is evaluated and as close.
      return lo_evaluated ? lo : hi;
    }
    step2 = step1;
    step1 = kInf;
    cur = mid;
  }
  // Not reached in the sweeps; the better evaluated end.
  if (!lo_evaluated) return hi;
  if (!hi_evaluated) return lo;
  return std::fabs(lo.psi) < std::fabs(hi.psi) ? lo : hi;
}

// ---------------------------------------------------------------------------
// The projection of a scaled, finite point, with what its Jacobian needs.

enum class Piece { kCone, kPolar, kPlane, kSurface };

struct Solution {
  Piece piece;
  Vector3 p;
  State s;    // kSurface: the root, for z0 > 0
  bool flip;  // kSurface: z0 < 0 (the solve ran on −z0)
};

Solution solve(const Vector3& v, double alpha) {
  const double beta = 1 - alpha;
  Solution out{};
  if (in_cone(v, alpha, beta)) {
    out.piece = Piece::kCone;
    out.p = v;
    return out;
  }
  if (in_polar(v, alpha, beta)) {
    out.piece = Piece::kPolar;
    out.p.setZero();
    return out;
  }
  if (v[2] == 0) {
    out.piece = Piece::kPlane;
    out.p = Vector3(std::max(v[0], 0.0), std::max(v[1], 0.0), 0.0);
    return out;
  }
  out.piece = Piece::kSurface;
  out.flip = v[2] < 0;
  const Problem P{v[0], v[1], std::fabs(v[2]), alpha, beta, std::sqrt(alpha), std::sqrt(beta)};
  out.s = solve_surface(P);
  out.p = Vector3(out.s.x, out.s.y, out.flip ? -out.s.z : out.s.z);
  return out;
}

/// Jacobian on the half-plane z0 = 0, x0·y0 < 0 (the limit of the curved
/// piece; see the header comment).
Eigen::Matrix3d plane_jacobian(const Vector3& v, double alpha) {
  Eigen::Matrix3d J = Eigen::Matrix3d::Zero();
  const bool x_side = v[0] > 0;  // projection on the ray (t, 0, 0)
  const double a = x_side ? alpha : 1 - alpha;  // exponent of the coordinate kept
  double j;
  if (a < 0.5) {
    j = 0;
  } else if (a > 0.5) {
    j = 1;
  } else {
    const double kept = x_side ? v[0] : v[1], dropped = x_side ? v[1] : v[0];
    j = kept / (kept + 2 * std::fabs(dropped));
  }
  J(x_side ? 0 : 1, x_side ? 0 : 1) = 1;
  J(2, 2) = j;
  return J;
}

/// J = p̂p̂ᵀ + λ·êêᵀ at a root of (2) (z > 0 side), see the header comment.
/// x or y may have underflowed to 0 at a root that lies within 1e-308·‖v‖ of a
/// ray (e.g. α = 1e-6, x0 > 0 > y0: p_y ~ |z0|^(1/α)); every ratio below stays
/// finite then. Returns false when p itself is 0 to the last bit (v within
/// DBL_MIN·‖v‖ of ∂(−K*)).
bool surface_jacobian(const State& s, double alpha, Eigen::Matrix3d* J) {
  const double beta = 1 - alpha;
  const double x = s.x, y = s.y, z = s.z;
  const double pm = std::max({x, y, z});
  if (!(pm > 0)) return false;
  // n/m with n = (−a, −b, 1), m = max(1, a, b): no overflow when x or y is tiny.
  const double a = alpha * (z / x), b = beta * (z / y);
  const double m = std::max({1.0, a, b});
  double am = a / m, bm = b / m, cm = 1 / m;
  if (std::isinf(m)) {  // x or y below z·1e-308: n is along −e_x or −e_y
    am = std::isinf(a) ? 1 : 0;
    bm = std::isinf(b) ? 1 : 0;
    cm = 0;
  }
  // p normalised first, so that n × p neither underflows nor overflows.
  const double xp = x / pm, yp = y / pm, zp = z / pm;
  const Vector3 e(-(yp * cm + bm * zp), xp * cm + am * zp, bm * xp - am * yp);  // (n × p)/(m·pm)
  const double en = norm3(e);
  // r = √(μαβz)·(q·ê), with √(μαβz) = √β·sx = √α·sy and, up to the factor
  // 1/(m·pm) of e, q·(n × p) = −[(y + bz)/x + (x + az)/y]. Each term is
  // (s/x)·(y + bz)/m, or, when a is the largest (x·m = αz exactly),
  // (s/(αz))·(y + bz): the form that stays finite when x is tiny.
  const bool a_max = a >= b && a > 1, b_max = b > a && b > 1;
  const double tx = a_max ? (s.sx / (alpha * z)) * (yp + b * zp) : (s.sx / x) * (-e[0]);
  const double ty = b_max ? (s.sy / (beta * z)) * (xp + a * zp) : (s.sy / y) * e[1];
  const double r = (std::sqrt(beta) * tx + std::sqrt(alpha) * ty) / en;
  const double lambda = 1 / (1 + r * r);
  const Vector3 eh = e / en;
  const Vector3 ph = Vector3(xp, yp, zp) / norm3(Vector3(xp, yp, zp));
  for (int j = 0; j < 3; ++j)
    for (int i = j; i < 3; ++i) (*J)(i, j) = (*J)(j, i) = ph[i] * ph[j] + lambda * (eh[i] * eh[j]);
  return J->allFinite();
}

Eigen::Matrix3d jacobian_of(const Solution& sol, const Vector3& v, double alpha) {
  switch (sol.piece) {
    case Piece::kCone:
      return Eigen::Matrix3d::Identity();
    case Piece::kPolar:
      return Eigen::Matrix3d::Zero();
    case Piece::kPlane:
      return plane_jacobian(v, alpha);
    case Piece::kSurface:
      break;
  }
  Eigen::Matrix3d J;
  // Within DBL_MIN·‖v‖ of ∂(−K*) no side can be told: the polar's 0.
  if (!surface_jacobian(sol.s, alpha, &J)) return Eigen::Matrix3d::Zero();
  if (sol.flip) {
    J.row(2) *= -1;
    J.col(2) *= -1;
  }
  return J;
}

// ---------------------------------------------------------------------------
// Margin: distance to ∂K ∪ ∂(−K*).
//
// Outside both cones the nearest point of ∂K is Π(v) and that of ∂(−K*) is
// Π_{−K*}(v) = v − Π(v), so the distance is min(‖v − Π(v)‖, ‖Π(v)‖).
// Inside K, −K* is farther than ∂K (a segment from v to −K* leaves K first),
// and the distance from v to ∂K is the least distance to a supporting plane:
//   min over unit s ∈ ∂K* of ⟨s, v⟩,
// and with s = (u, w, −sign(z0)·g*(u, w)), (u, w) = (cos θ, sin θ):
//   F(θ) = (u·x0 + w·y0 − |z0|·g*(u, w)) / √(1 + g*(u, w)²),  θ ∈ [0, π/2],
// F(0) = x0, F(π/2) = y0. Inside −K* the same with −v, K** = K and g for g*.
// F is minimised over a grid, each local minimum of the grid refined by golden
// section. The grid is in a variable that puts points at log-spaced distances
// from both ends (θ ~ e^(−t)), where g* behaves like a power of θ. For α (or β) so small that the power's
// drop to 0 happens below the smallest double (e.g. u^(1e-6) ≈ 1 down to
// u = 1e-300), the unseen arc from (1, 0, −c·|z0|) to (1, 0, 0) has
// F(t) = (x0 − t·c|z0|)/√(1 + t²c²), decreasing in t, so its minimum is at the
// end the grid sees.

/// (u, w) on the quarter circle for the grid variable t ∈ ℝ: θ = (π/2)·σ(t),
/// σ the logistic function, computed so that both u and w keep their relative
/// precision near their zeros.
void circle_point(double t, double* u, double* w) {
  const double et = std::exp(-std::fabs(t));
  const double small = et / (1 + et), large = 1 / (1 + et);  // σ(−|t|), σ(|t|)
  const double s_small = std::sin(kHalfPi * small), s_large = std::sin(kHalfPi * large);
  *u = t >= 0 ? s_small : s_large;
  *w = t >= 0 ? s_large : s_small;
}

struct Gap {
  double p, r, zabs;  // the point (>= 0 in its first two entries)
  double ga, gb;      // scale of the normal's arguments: 1/α, 1/β for K*, 1, 1 for K
  double alpha, beta;
  double operator()(double omega) const {
    // omega ∈ [−W, W] ↦ t = sign(omega)·(e^|omega| − 1): fine steps near θ = π/4,
    // steps of about 1 in ln θ near the ends.
    const double t = std::copysign(std::expm1(std::fabs(omega)), omega);
    double u, w;
    circle_point(t, &u, &w);
    const double g = wgm(u * ga, w * gb, alpha, beta);
    return (p * u + r * w - zabs * g) / std::sqrt(1 + g * g);
  }
};

/// Golden-section minimum of F on [a, b] (F unimodal there), to a width of
/// 1e-9 in omega: F is smooth at an interior minimum, so its value is then
/// off by about 1e-18·F''.
double golden_min(const Gap& F, double a, double b) {
  constexpr double kR = 0.6180339887498949;
  double c = b - kR * (b - a), d = a + kR * (b - a);
  double fc = F(c), fd = F(d);
  while (b - a > 1e-9) {
    if (fc < fd) {
      b = d;
      d = c;
      fd = fc;
      c = b - kR * (b - a);
      fc = F(c);
    } else {
      a = c;
      c = d;
      fc = fd;
      d = a + kR * (b - a);
      fd = F(d);
    }
  }
  return std::min(fc, fd);
}

/// Least F over θ ∈ [0, π/2]. F can have two local minima (the distance from
/// a point inside a convex curve to the curve has as many as the curve has
/// "far ends"), so every local minimum of the grid is refined, not only the
/// least.
double min_support_gap(const Gap& F) {
  constexpr int kGrid = 64;
  constexpr double kW = 6.62;  // e^kW − 1 ≈ 750: θ down to about e^(−750), below DBL_TRUE_MIN
  constexpr double kStep = 2 * kW / kGrid;
  double f[kGrid + 1];
  for (int i = 0; i <= kGrid; ++i) f[i] = F(-kW + kStep * i);
  double best = std::min(F.p, F.r);  // θ = 0 and θ = π/2 exactly
  for (int i = 0; i <= kGrid; ++i) {
    best = std::min(best, f[i]);
    // strict on the left: a flat stretch (F is constant to the last bit near
    // the ends for α or β small) is refined once, not at every point
    const bool left = i == 0 || f[i] < f[i - 1], right = i == kGrid || f[i] <= f[i + 1];
    if (left && right)
      best = std::min(best, golden_min(F, -kW + kStep * std::max(i - 1, 0),
                                       -kW + kStep * std::min(i + 1, kGrid)));
  }
  return std::max(best, 0.0);
}

double margin_scaled(const Vector3& v, double alpha) {
  const double beta = 1 - alpha;
  const double nv = norm3(v);
  if (nv == 0) return 0;
  double dist;
  if (in_cone(v, alpha, beta)) {
    dist = min_support_gap(Gap{v[0], v[1], std::fabs(v[2]), 1 / alpha, 1 / beta, alpha, beta});
  } else if (in_polar(v, alpha, beta)) {
    dist = min_support_gap(Gap{-v[0], -v[1], std::fabs(v[2]), 1, 1, alpha, beta});
  } else {
    const Vector3 p = solve(v, alpha).p;
    dist = std::min(norm3(v - p), norm3(p));
  }
  return std::min(dist / nv, 1.0);
}

bool usable(const Vector3& v, double alpha) { return valid_alpha(alpha) && v.allFinite(); }

/// Π_K of a finite point and valid α.
Vector3 project_primal(const Vector3& v, double alpha) {
  const int e = scale_exponent(v);
  return ldexp3(solve(ldexp3(v, -e), alpha).p, e);
}

Eigen::Matrix3d dprojection_primal(const Vector3& v, double alpha) {
  const Vector3 s = ldexp3(v, -scale_exponent(v));
  return jacobian_of(solve(s, alpha), s, alpha);
}

}  // namespace

Vector3 power_project(const Vector3& v, double alpha, bool dual) {
  if (!usable(v, alpha)) return Vector3::Constant(kNaN);
  // Moreau: Π_K*(v) = v + Π_K(−v)
  return dual ? Vector3(v + project_primal(-v, alpha)) : project_primal(v, alpha);
}

Eigen::Matrix3d power_dprojection(const Vector3& v, double alpha, bool dual) {
  if (!usable(v, alpha)) return Eigen::Matrix3d::Constant(kNaN);
  if (!dual) return dprojection_primal(v, alpha);
  return Eigen::Matrix3d::Identity() - dprojection_primal(-v, alpha);
}

double power_distance(const Vector3& v, double alpha, bool dual) {
  if (!usable(v, alpha)) return kNaN;
  // v − Π_K*(v) = −Π_K(−v)
  const Vector3 w = dual ? Vector3(-v) : v;
  const int e = scale_exponent(w);
  const Vector3 s = ldexp3(w, -e);
  const Vector3 p = solve(s, alpha).p;
  return std::ldexp(norm3(dual ? p : Vector3(s - p)), e);
}

double power_nondiff_margin(const Vector3& v, double alpha, bool dual) {
  if (!usable(v, alpha)) return kNaN;
  // Π_K* is not differentiable where Π_K is not at −v.
  const Vector3 w = dual ? Vector3(-v) : v;
  return margin_scaled(ldexp3(w, -scale_exponent(w)), alpha);
}

void power_project_block(const double* x, int k, const double* alpha, bool dual, double* out) {
  for (int i = 0; i < k; ++i) {
    const Vector3 v(x[3 * i], x[3 * i + 1], x[3 * i + 2]);
    const Vector3 p = power_project(v, alpha[i], dual);
    out[3 * i] = p[0];
    out[3 * i + 1] = p[1];
    out[3 * i + 2] = p[2];
  }
}

void power_dprojection_block(const double* x, int k, const double* alpha, bool dual,
                             double* out) {
  for (int i = 0; i < k; ++i) {
    const Vector3 v(x[3 * i], x[3 * i + 1], x[3 * i + 2]);
    Eigen::Map<Eigen::Matrix3d>(out + 9 * i) = power_dprojection(v, alpha[i], dual);
  }
}

void power_margin_block(const double* x, int k, const double* alpha, bool dual, double* out) {
  for (int i = 0; i < k; ++i) {
    const Vector3 v(x[3 * i], x[3 * i + 1], x[3 * i + 2]);
    out[i] = power_nondiff_margin(v, alpha[i], dual);
  }
}

namespace {

long long power_block_length(long long s) { return s; }

// A block of the record is one cone, len = 3, and `param` is its α (a longer
// block would be a run of cones sharing that α).
void power_project_k(const double* x, int len, double param, bool dual, double* out) {
  for (int i = 0; i + 3 <= len; i += 3) power_project_block(x + i, 1, &param, dual, out + i);
}

DBlock power_jacobian_k(const double* x, int len, double param, bool dual,
                        const JacobianOptions&) {
  DBlock d;
  d.sub = 3;
  d.delta.resize(3, len);
  for (int i = 0; i + 3 <= len; i += 3)
    power_dprojection_block(x + i, 1, &param, dual, d.delta.data() + 3 * i);
  return d;
}

void power_margins_k(const double* x, int len, double param, bool dual,
                     std::vector<ConeMargin>& out) {
  for (int i = 0; i + 3 <= len; i += 3) {
    double rel = 0;
    power_margin_block(x + i, 1, &param, dual, &rel);
    // the margin is relative to the point's norm
    const double norm = std::hypot(x[i], x[i + 1], x[i + 2]);
    out.push_back({i, 3, rel * norm, norm});
  }
}

// the kinks are curved surfaces without a closed form: the first-order
// estimate from each cone's margin
KinkStep power_kink_step_k(const double* x, const double* dx, int len, double param, bool dual) {
  return kink_step_estimate(power_margins_k, x, dx, len, param, dual);
}

}  // namespace

const ConeKind kPowerKind = {
    POWER,                       // type
    {"p", nullptr},              // codes
    false,                       // in_kernels
    "power cone",                // label
    "size",                      // size_word
    3,                           // min_size
    0,                           // max_size
    power_block_length,          // block_length
    power_project_k,             // project
    power_jacobian_k,            // jacobian
    power_margins_k,             // margins
    power_kink_step_k,           // kink_step
    nullptr,                     // kernel_operator
    nullptr,                     // kernel_dense
    true,                        // kernel_accurate
    true,                        // kink_step_from_margins
};

namespace {

// The dual power cone as a kind of its own: K = K_α* and K* = K_α (K_α is
// closed and convex, so K_α** = K_α). Every piece is the power cone's with
// the roles of the cone and its dual exchanged: the projection onto K_α* by
// Moreau's decomposition (power_project with dual = true), its Jacobian
// I − J_{K_α}(−v), and the kinks, ∂K_α* ∪ ∂(−K_α), those of the projection
// onto K_α* (the margin of the dual projection).
void power_dual_project_k(const double* x, int len, double param, bool dual, double* out) {
  power_project_k(x, len, param, !dual, out);
}

DBlock power_dual_jacobian_k(const double* x, int len, double param, bool dual,
                             const JacobianOptions& options) {
  return power_jacobian_k(x, len, param, !dual, options);
}

void power_dual_margins_k(const double* x, int len, double param, bool dual,
                          std::vector<ConeMargin>& out) {
  power_margins_k(x, len, param, !dual, out);
}

KinkStep power_dual_kink_step_k(const double* x, const double* dx, int len, double param,
                                bool dual) {
  return kink_step_estimate(power_dual_margins_k, x, dx, len, param, dual);
}

}  // namespace

const ConeKind kPowerDualKind = {
    POWER_DUAL,                  // type
    {"pd", nullptr},             // codes
    false,                       // in_kernels
    "dual power cone",           // label
    "size",                      // size_word
    3,                           // min_size
    0,                           // max_size
    power_block_length,          // block_length
    power_dual_project_k,        // project
    power_dual_jacobian_k,       // jacobian
    power_dual_margins_k,        // margins
    power_dual_kink_step_k,      // kink_step
    nullptr,                     // kernel_operator
    nullptr,                     // kernel_dense
    true,                        // kernel_accurate
    true,                        // kink_step_from_margins
};

}  // namespace korvan
