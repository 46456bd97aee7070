// The exponential cone K = cl{(x, y, z) : y > 0, y·exp(x/y) <= z} and its dual
// K* = cl{(u, v, w) : u < 0, −u·exp(v/u) <= e·w}, as one kind of cone with two
// codes ("ep" for K, "ed" for K*), each block a run of 3-vectors:
//   - the kernels' membership tests and projection (closed forms first, else
//     bisection on the dual variable ρ with a Newton solve per trial; fixed
//     absolute tolerances) and the derivative built on them;
//   - the accurate projection, its Jacobian and the margin from the kinks
//     (below), which the linearised optimality system, refinement and
//     the solution's quality use.
// R twin: R/cone_exp.R.
#include "cones/exp.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "cones/dprojection.h"
#include "cones/kind.h"
#include "linop/constructors.h"

namespace korvan {

namespace {

constexpr double kTol = 1e-6;           // membership and zero-coordinate tolerance
constexpr double kNewtonTol = 1e-8;     // Newton residual and bisection width
constexpr double kZeroY = 1e-12;        // candidate y counted as zero in g
constexpr double kE = 2.718281828459045;
constexpr int kMaxIter = 200;

}  // namespace

bool in_exp(const Vector3& p) {
  const double x = p[0], y = p[1], z = p[2];
  // boundary ray {x <= 0, y = 0, z >= 0}
  if (x <= 0 && std::fabs(y) <= kTol && z >= 0) return true;
  // y·exp(x/y) <= z
  return y > 0 && std::exp(x / y) * y - z <= kTol;
}

bool in_exp_dual(const Vector3& p) {
  const double u = p[0], v = p[1], w = p[2];
  // boundary ray {u = 0, v >= 0, w >= 0}
  if (std::fabs(u) <= kTol && v >= 0 && w >= 0) return true;
  // −u·exp(v/u) <= e·w
  return u < 0 && (-u) * std::exp(v / u) - kE * w <= kTol;
}

double exp_newton_one_d(double rho, double s, double t) {
  // f(w) = (t + w)·w/rho² − s/rho + ln(w/rho) + 1
  double w = (t > -kTol) ? kTol : -t;
  const double q = s / rho;
  for (int i = 0; i < kMaxIter; ++i) {
    const double f = ((((t + w) * w) / rho) / rho) - q + std::log(w / rho) + 1;
    const double fp = ((((w + w) + t) / rho) / rho) + 1 / w;
    w = w - f / fp;
    if (w <= -t) return 0;
    if (w <= 0) return t;
    if (std::fabs(f) < kNewtonTol) return t + w;
  }
  return t + w;
}

double exp_solve_for_x_with_rho(const double* v, double* c, double rho) {
  c[2] = exp_newton_one_d(rho, v[1], v[2]);
  c[1] = ((c[2] - v[2]) * c[2]) / rho;
  c[0] = v[0] - rho;
  return c[0];
}

double exp_calc_grad(const double* v, double* c, double rho) {
  exp_solve_for_x_with_rho(v, c, rho);
  // g(rho) = x + y·ln(y/z), or x when y is (numerically) zero
  if (c[1] <= kZeroY) return c[0];
  return c[0] + std::log(c[1] / c[2]) * c[1];
}

void exp_get_rho_ub(const double* v, double* c, double* ub, double* lb) {
  *lb = 0;
  *ub = 0.125;
  // Doubling ends at the first ub with g(ub) <= 0 or NaN; once ub overflows to
  // +Inf the candidate has x = −Inf or NaN, so g is never positive there and
  // the loop runs at most about 1030 times.
  while (exp_calc_grad(v, c, *ub) > 0) {
    *lb = *ub;
    *ub = *ub + *ub;
  }
}

int _proj_exp_cone(double* v, double* rho) {
  const double r = v[0], s = v[1], t = v[2];

  // in K: s·exp(r/s) <= t
  if (std::exp(r / s) * s - t <= kTol && s > 0) return 0;
  // on the boundary ray of K
  if (r <= 0 && std::fabs(s) <= kTol && t >= 0) return 0;
  // in the polar cone −K*: interior, then boundary ray
  if (r > 0 && std::exp(s / r) * r + kE * t <= kTol) {
    v[0] = v[1] = v[2] = 0;
    return 0;
  }
  if (std::fabs(r) <= kTol && s <= 0 && t <= 0) {
    v[0] = v[1] = v[2] = 0;
    return 0;
  }
  // r < 0, s < 0: (r, 0, max(t, 0))
  if (r < 0 && s < 0) {
    v[1] = 0;
    v[2] = (t < 0) ? 0 : t;
    return 0;
  }

  const double in[3] = {r, s, t};
  double c[3];
  double lb, ub;
  exp_get_rho_ub(in, c, &ub, &lb);
  for (int i = 0; i < kMaxIter; ++i) {
    const double mid = (lb + ub) * 0.5;
    *rho = mid;
    if (exp_calc_grad(in, c, mid) > 0) {
      lb = mid;
    } else {
      ub = mid;
    }
    if (ub - lb < kNewtonTol) break;
  }
  v[0] = c[0];
  v[1] = c[1];
  v[2] = c[2];
  return 0;
}

Vector3 project_exp_cone(const Vector3& v) {
  Vector3 p = v;
  double rho = 0;
  _proj_exp_cone(p.data(), &rho);
  return p;
}


namespace {

// Jacobian of Π_K at a point outside K, outside −K* and not in the quadrant
// r < 0, s < 0, from the linearised optimality conditions in (a, b, c′, μ).
Matrix exp_general_block(const Vector3& xi) {
  const double t = xi[2];
  double p[3] = {xi[0], xi[1], xi[2]};
  double rho = 0;
  _proj_exp_cone(p, &rho);
  const double a = p[0];
  double b = p[1];
  const double c = p[2];
  if (b == 0) {
    // The projection lies on the ray {x <= 0, y = 0, z >= 0}: the linearised
    // surface conditions do not hold there (with b replaced by |a| they give a
    // Jacobian far from the true one), and the projection moves along the ray:
    // x passes when r < 0, z when the projected z is positive, y is held at 0.
    Matrix J = Matrix::Zero(3, 3);
    J(0, 0) = xi[0] < 0 ? 1.0 : 0.0;
    J(2, 2) = c > 0 ? 1.0 : 0.0;
    return J;
  }
  const double d = c - t;
  const double E = std::exp(a / b);

  Eigen::Matrix4d M;
  M(0, 0) = E;
  M(0, 1) = ((b - a) / b) * E;
  M(0, 2) = -1;
  M(0, 3) = 0;
  M(1, 0) = (d / b) * E + 1;
  M(1, 1) = -(((d * a) / (b * b)) * E);
  M(1, 2) = 0;
  M(1, 3) = E;
  M(2, 0) = -(((d * a) / (b * b)) * E);
  M(2, 1) = ((((d * a) / (b * b)) * E) * a) / b + 1;
  M(2, 2) = 0;
  M(2, 3) = (1 - a / b) * E;
  M(3, 0) = 0;
  M(3, 1) = 0;
  M(3, 2) = 1;
  M(3, 3) = -1;

  const Eigen::Matrix4d Minv = M.inverse();
  // right-hand side (0, dr, ds, dt): columns 1..3, rows of (a, b, c′)
  return Minv.block<3, 3>(0, 1);
}

}  // namespace

LinearOperator _dprojection_exp(const Vector& x, bool dual) {
  const Eigen::Index c = x.size() / 3;
  std::vector<LinearOperator> ops;
  ops.reserve(static_cast<std::size_t>(c));
  for (Eigen::Index i = 0; i < c; ++i) {
    Vector3 xi = x.segment<3>(3 * i);
    if (dual) xi = -xi;
    if (in_exp(xi)) {
      ops.push_back(identity(3));
    } else if (in_exp_dual(-xi)) {
      ops.push_back(zero(3, 3));
    } else if (xi[0] < 0 && xi[1] < 0) {
      // r = (y0, 0, [t >= 0]·y2)
      auto pt = std::make_shared<const Vector3>(xi);
      VecFn f = [pt](const Vector& y) -> Vector {
        Vector r(3);
        r[0] = y[0];
        r[1] = 0;
        r[2] = ((*pt)[2] >= 0) ? y[2] : 0;
        return r;
      };
      ops.push_back(LinearOperator(3, 3, f, f));
    } else {
      ops.push_back(aslinearoperator(exp_general_block(xi)));
    }
  }
  LinearOperator D = block_diag(ops);
  if (!dual) return D;

  // D Π_K*(x) = I − D Π_K(−x); entries past the last whole point pass unchanged
  auto pd = std::make_shared<const LinearOperator>(D);
  const auto identity_minus = [pd](bool adjoint) -> VecFn {
    return [pd, adjoint](const Vector& y) -> Vector {
      const Vector t = adjoint ? pd->rmatvec(y) : pd->matvec(y);
      Vector r = y;
      for (Eigen::Index i = 0; i < t.size(); ++i) r[i] = y[i] - t[i];
      return r;
    };
  };
  const int n = static_cast<int>(x.size());
  return LinearOperator(n, n, identity_minus(false), identity_minus(true));
}


// ---- The accurate projection, its Jacobian, the distance and the margin ----
//
// Closed forms, for v = (r, s, t):
//   v in K                      Π(v) = v
//   v in K°                     Π(v) = 0
//   r <= 0 and s <= 0 (else)    Π(v) = (r, 0, max(t, 0)), the nearest point of
//                               the face {(x, 0, z): x <= 0, z >= 0}; v − Π(v)
//                               = (0, s, min(t, 0)) lies in K°.
// Every other point (r > 0 or s > 0, in neither cone) projects onto the curved
// surface, Π(v) = y a(ρ) with y > 0, and v − Π(v) = μ b(ρ) with μ > 0:
//   a(ρ) = (ρ, 1, e^ρ)                 (the surface's ray of slope ρ)
//   b(ρ) = (e^ρ, (1 − ρ) e^ρ, −1)      (the polar's ray normal to it)
// (a·b = 0). So v lies in the plane of a(ρ) and b(ρ): v·(a × b) = 0. Solving
// the first two coordinates of v = y a + μ b for y and μ,
//   y  = L1 / q,            L1 = (ρ − 1) r + s,
//   μ  = L2 / (e^ρ q),      L2 = r − ρ s,          q = ρ² − ρ + 1 > 0,
// and the third coordinate gives the equation in ρ alone,
//   f(ρ) = e^ρ L1 − e^−ρ L2 − t q = 0      (f = v·(a × b) / e^ρ).
// y > 0 and μ > 0 confine ρ to the interval where L1 > 0 and L2 > 0:
//   below: ρ > ρ_L = 1 − s / r  if r > 0 (no bound if r <= 0),
//   above: ρ < ρ_R = r / s      if s > 0 (no bound if s <= 0).
// At ρ_L (y = 0) f = −q (r exp(s / r − 1) + t) < 0 because v is not in K°; at
// ρ_R (μ = 0) f = q (s exp(r / s) − t) > 0 because v is not in K; f tends to
// −∞ as ρ → −∞ (s > 0) and to +∞ as ρ → +∞ (r > 0). The projection is unique,
// so f has exactly one root in the interval and its ends always bracket it.
// The root lies within about 1000 of ρ_L when r > 0 and s <= r, and within
// about 1000 of ρ_R otherwise (for a point of norm about 1 whose coordinates
// are at least the smallest double), so the bracket is narrowed by probing
// into the interval from that end with steps 1, 2, 4, ..., then the root is
// found by Newton's method safeguarded by bisection.
//
// Every quantity is computed scaled by a power of e^−|ρ|, so nothing
// overflows at any ρ; and points are scaled by a power of 2 near their
// largest coordinate before solving (the projection is positively
// homogeneous), so 1e-300 and 1e300 work like 1. The projection is then
// recomputed from the root as the orthogonal projection of v onto the ray
// a(ρ): Π(v) = max(v·â, 0) â with â = a / ‖a‖. This is on the surface and
// orthogonal to v − Π(v) to rounding by construction, and its error is of the
// order of eps ‖v‖ whatever the curvature at ρ.
//
// Sums of three terms (norms, dot products) are accumulated in extended
// precision where the platform's long double has it, and rounded once.


namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Beyond these values of ρ nothing that the projection, its Jacobian or the
// margin use changes in double precision: e^−ρ underflows for ρ > 745, and
// a(ρ) / ‖a‖ = (−1, 1 / |ρ|, 0) to within 1 / ρ² for ρ < −1e100.
constexpr double kRhoMax = 1000;
constexpr double kRhoMin = -1e100;

// Probes of the bracket narrowing (steps up to 2^23) and Newton iterations.
constexpr int kMaxProbes = 24;
constexpr int kMaxNewton = 100;

// max and min that keep the first argument on ties (so the sign of a zero
// first argument survives against a zero of the other sign).
inline double max_first(double a, double b) { return b > a ? b : a; }
inline double min_first(double a, double b) { return b < a ? b : a; }

// a0 + a1 + a2, accumulated in long double from 0 and rounded once.
inline double sum3(double a0, double a1, double a2) {
  long double s = 0.0L;
  s += a0;
  s += a1;
  s += a2;
  return static_cast<double>(s);
}

inline double dot3(const Vector3& a, const Vector3& b) {
  return sum3(a[0] * b[0], a[1] * b[1], a[2] * b[2]);
}

inline double norm3(const Vector3& a) { return std::sqrt(dot3(a, a)); }

enum class Region {
  kNaN,      // an entry is NaN
  kInf,      // an entry is infinite, none NaN
  kCone,     // in K
  kPolar,    // in K°, not in K
  kFace,     // r <= 0 and s <= 0, in neither cone
  kSurface,  // all others: projected onto the curved surface
};

struct Classified {
  Region region;
  Vector3 u;     // v / scale (exact)
  double scale;  // power of 2 near max |v_i|; 1 for a zero or non-finite v
};

// Region of v and v scaled by a power of 2. The membership tests are exact
// formulas, written with logarithms so that they neither overflow nor lose
// points of subnormal coordinates: a point that rounding puts on the wrong
// side of a boundary is within rounding of it, and the surface solve handles
// points just outside K or K° as well.
Classified classify(const Vector3& v) {
  Classified c{Region::kSurface, v, 1.0};
  if (std::isnan(v[0]) || std::isnan(v[1]) || std::isnan(v[2])) {
    c.region = Region::kNaN;
    return c;
  }
  if (std::isinf(v[0]) || std::isinf(v[1]) || std::isinf(v[2])) {
    c.region = Region::kInf;
    return c;
  }
  const double m = max_first(max_first(std::fabs(v[0]), std::fabs(v[1])), std::fabs(v[2]));
  if (m > 0) {
    c.scale = std::ldexp(1.0, static_cast<int>(std::floor(std::log2(m))));
    c.u = v / c.scale;
  }
  const double r = c.u[0], s = c.u[1], t = c.u[2];
  // K: the ray {x <= 0, y = 0, z >= 0}, or y > 0, z > 0, x <= y log(z / y)
  bool in_cone = s == 0 && r <= 0 && t >= 0;
  if (s > 0 && t > 0) in_cone = r <= s * (std::log(t) - std::log(s));
  // K°: the quadrant {0} × {y <= 0} × {z <= 0}, or x > 0, z < 0,
  // y <= x (1 + log(−z / x))
  bool in_polar = r == 0 && s <= 0 && t <= 0;
  if (r > 0 && t < 0) in_polar = s <= r * (1 + std::log(-t) - std::log(r));
  if (in_cone) {
    c.region = Region::kCone;
  } else if (in_polar) {
    c.region = Region::kPolar;
  } else if (r <= 0 && s <= 0) {
    c.region = Region::kFace;
  }
  return c;
}

// f(ρ) and f′(ρ) (see the top of the file), both multiplied by e^−|ρ|:
//   ρ >= 0: f = L1 − e^−2ρ L2 − t q e^−ρ,
//   ρ <  0: f = e^2ρ L1 − L2 − t q e^ρ,
// and f′ = e^ρ (L1 + r) + e^−ρ (L2 + s) − t (2ρ − 1) scaled alike.
struct RootValue {
  double f, fp;
};

RootValue root_function(double rho, double r, double s, double t) {
  const double w = std::exp(-std::fabs(rho));
  const double w2 = w * w;
  const bool pos = rho >= 0;
  const double c1 = pos ? 1.0 : w2;  // factors of L1 and L2: (1, e^−2ρ) or (e^2ρ, 1)
  const double c2 = pos ? w2 : 1.0;
  const double L1 = (rho - 1) * r + s;
  const double L2 = r - rho * s;
  const double q = rho * rho - rho + 1;
  return {c1 * L1 - c2 * L2 - t * q * w, c1 * (L1 + r) + c2 * (L2 + s) - t * (2 * rho - 1) * w};
}

// The root ρ of f for a point (r, s, t) of the surface region, scaled to norm
// about 1.
double solve_rho(double r, double s, double t) {
  const bool has_lo = r > 0;
  const bool has_hi = s > 0;
  double lo = has_lo ? 1 - s / r : kRhoMin;
  double hi = has_hi ? r / s : kRhoMax;
  lo = min_first(max_first(lo, kRhoMin), kRhoMax);
  hi = min_first(max_first(hi, kRhoMin), kRhoMax);
  // whether f has been evaluated at lo (f < 0 there) and at hi (f > 0)
  bool lo_f = false, hi_f = false;

  // 1. Narrow the bracket: probe up from ρ_L (r > 0 and s <= r) or down from
  //    ρ_R (otherwise) with steps 1, 2, 4, ..., until f changes sign, the
  //    probe passes the far end, or the step is lost in rounding (the end is
  //    then the root to within 1e-15 relative: |ρ| > 2^53).
  const bool up = has_lo && (!has_hi || s <= r);
  if (hi > lo) {
    double delta = 1;
    for (int step = 0; step < kMaxProbes; ++step, delta *= 2) {
      const double anchor = up ? lo : hi;
      const double x = up ? anchor + delta : anchor - delta;
      if (up ? x >= hi : x <= lo) break;
      if (x == anchor) {
        if (up) {
          hi = lo;
        } else {
          lo = hi;
        }
        break;
      }
      const double f = root_function(x, r, s, t).f;
      const bool neg = f <= 0;  // both false for NaN
      const bool pos = f >= 0;
      if (neg) {
        lo = x;
        lo_f = true;
      }
      if (pos) {
        hi = x;
        hi_f = true;
      }
      // go on while f keeps the anchor's sign
      if (!(up ? neg && !pos : pos && !neg)) break;
    }
  }

  // 2. Newton's method on f inside [lo, hi], with a bisection step whenever
  //    the Newton step leaves the bracket or does not halve the step before;
  //    except that a Newton step beyond an end where f has not been evaluated
  //    (ρ_L or ρ_R) goes to that end: the root can lie within rounding of it
  //    (points within rounding of K or of K°), and bisection would take some
  //    50 steps to get there.
  double x = 0.5 * lo + 0.5 * hi;
  double dx_old = hi - lo;
  if (!(hi > lo)) return x;
  for (int iter = 0; iter < kMaxNewton; ++iter) {
    const RootValue v = root_function(x, r, s, t);
    if (v.f < 0) {
      lo = x;
      lo_f = true;
    } else if (v.f > 0) {
      hi = x;
      hi_f = true;
    }
    const double newton = x - v.f / v.fp;
    const bool inside = newton >= lo && newton <= hi;  // false for NaN
    const double tol = 4 * kEps * max_first(1.0, std::fabs(x));
    const bool small = inside && std::fabs(newton - x) <= tol;
    const bool bisect = !small && (!inside || std::fabs(2 * v.f) > std::fabs(dx_old * v.fp));
    double xn = bisect ? 0.5 * lo + 0.5 * hi : newton;
    if (bisect && !inside && !std::isnan(newton)) {
      if (newton > hi && !hi_f) xn = hi;
      if (newton < lo && !lo_f) xn = lo;
    }
    const bool root = v.f == 0;
    if (root) xn = x;
    const bool done = root || small || hi - lo <= tol;
    dx_old = xn - x;
    x = xn;
    if (done) break;
  }
  return x;
}

// Unit vectors of the surface ray â = a / ‖a‖ and of the plane's normal
// n̂ = (a × b) / ‖a × b‖ at ρ, and log(‖a‖ / ‖b‖), computed from a, b and a × b
// scaled by powers of e^−|ρ|.
struct Frame {
  Vector3 a, n;
  double log_ab;
};

Frame surface_frame(double rho) {
  const bool pos = rho >= 0;
  const double w = std::exp(-std::fabs(rho));
  const double w2 = w * w;
  const double q = rho * rho - rho + 1;
  // a e^−ρ, b e^−ρ and (a × b) e^−2ρ where ρ >= 0; a, b, a × b else:
  // a = (ρ al, al, be), b = (be, (1 − ρ) be, −al),
  // a × b = (−(1 − ρ) ga − de, ga + ρ de, −q w) with
  // (al, be, ga, de) = (w, 1, 1, w²) where ρ >= 0 and (1, w, w², 1) else
  const double al = pos ? w : 1.0;
  const double be = pos ? 1.0 : w;
  const double ga = pos ? 1.0 : w2;
  const double de = pos ? w2 : 1.0;
  const Vector3 a(rho * al, al, be);
  const Vector3 b(be, (1 - rho) * be, -al);
  const Vector3 n(-(1 - rho) * ga - de, ga + rho * de, -q * w);
  const double na = norm3(a);
  const double nn = norm3(n);
  return {a / na, n / nn, std::log(na) - 0.5 * std::log(dot3(b, b))};
}

// Projection of a surface-region point u (scaled): the root ρ, the frame at
// ρ, Π(u) = max(u·â, 0) â and u − Π(u).
struct SurfaceProjection {
  double rho;
  Frame frame;
  Vector3 p, d;
};

SurfaceProjection surface_project(const Vector3& u) {
  SurfaceProjection sp;
  sp.rho = solve_rho(u[0], u[1], u[2]);
  sp.frame = surface_frame(sp.rho);
  const double y = max_first(dot3(u, sp.frame.a), 0.0);
  sp.p = sp.frame.a * y;
  sp.d = u - sp.p;
  return sp;
}

Vector3 project_primal(const Vector3& v) {
  const Classified c = classify(v);
  switch (c.region) {
    case Region::kNaN:
      return Vector3::Constant(kNaN);
    case Region::kCone:
      return v;
    case Region::kPolar:
      return Vector3::Zero();
    case Region::kFace:
      return Vector3(v[0], 0.0, max_first(v[2], 0.0));
    case Region::kSurface:
      return surface_project(c.u).p * c.scale;
    case Region::kInf: {
      // the limit of Π(λ u + w) / λ as λ → ∞ is Π(u) (continuity and
      // homogeneity), u the signs of the infinite entries
      Vector3 dir;
      for (int i = 0; i < 3; ++i) dir[i] = std::isinf(v[i]) ? (v[i] > 0 ? 1.0 : -1.0) : 0.0;
      return kInf * project_primal(dir);
    }
  }
  return Vector3::Constant(kNaN);
}

// ‖Π_K(v)‖ and ‖Π_K°(v)‖ = ‖v − Π_K(v)‖ for the scaled point c.u (to be
// multiplied by c.scale); NaN for a non-finite v.
struct PartNorms {
  double p, d;
};

PartNorms part_norms(const Classified& c) {
  const Vector3& u = c.u;
  switch (c.region) {
    case Region::kNaN:
    case Region::kInf:
      return {kNaN, kNaN};
    case Region::kCone:
      return {norm3(u), 0.0};
    case Region::kPolar:
      return {0.0, norm3(u)};
    case Region::kFace: {
      const double tp = max_first(u[2], 0.0);
      const double tm = min_first(u[2], 0.0);
      return {std::sqrt(u[0] * u[0] + tp * tp), std::sqrt(u[1] * u[1] + tm * tm)};
    }
    case Region::kSurface: {
      const SurfaceProjection sp = surface_project(u);
      return {norm3(sp.p), norm3(sp.d)};
    }
  }
  return {kNaN, kNaN};
}

// Jacobian of Π_K at v (see exp_dprojection_accurate()).
//
// On the surface region, differentiating v = y a(ρ) + μ b(ρ) gives
// [a, b, y a′ + μ b′] (dy, dμ, dρ) = dv and dΠ = a dy + y a′ dρ. With
// n = a × b, a′ = (1, 0, e^ρ) and b′ = (e^ρ, −ρ e^ρ, 0): a′·b = 0, so
// y a′ − â (â·(y a′ + μ b′)) is normal to the plane of a and b, and
//   DΠ = â âᵀ + κ n̂ n̂ᵀ,   κ = y A / (y A + μ B),
// with A = −a′·n = 1 + e^2ρ ((ρ − 1)² + 1) = ‖b‖² and
// B = −b′·n = e^ρ (1 + ρ² + e^2ρ) = e^ρ ‖a‖², so that
// κ = 1 / (1 + (‖D‖ / ‖P‖) e^ρ (‖a‖ / ‖b‖)³), in (0, 1), computed through its
// logarithm so that no factor overflows.
Eigen::Matrix3d dprojection_primal(const Vector3& v) {
  const Classified c = classify(v);
  Eigen::Matrix3d J = Eigen::Matrix3d::Zero();
  switch (c.region) {
    case Region::kNaN:
    case Region::kInf:
      J.setConstant(kNaN);
      break;
    case Region::kCone:
      J.setIdentity();
      break;
    case Region::kPolar:
      break;
    case Region::kFace:
      // diag([r < 0], 0, [t >= 0]): the face {x < 0, z > 0}, the ray
      // {(x, 0, 0): x < 0} for t < 0, and for r = 0 (t > 0) the ray
      // {(0, 0, z): z > 0}, the projection moving along it
      J(0, 0) = v[0] < 0 ? 1.0 : 0.0;
      J(2, 2) = v[2] >= 0 ? 1.0 : 0.0;
      break;
    case Region::kSurface: {
      const SurfaceProjection sp = surface_project(c.u);
      const double log_ratio =
          std::log(norm3(sp.d)) - std::log(norm3(sp.p)) + sp.rho + 3 * sp.frame.log_ab;
      const double kappa = 1 / (1 + std::exp(log_ratio));
      const Vector3& a = sp.frame.a;
      const Vector3& n = sp.frame.n;
      for (int j = 0; j < 3; ++j) {
        for (int i = 0; i <= j; ++i) {
          J(i, j) = a[i] * a[j] + kappa * n[i] * n[j];
          J(j, i) = J(i, j);
        }
      }
      break;
    }
  }
  return J;
}

// Margin of v to the set N where Π_K is not differentiable, relative to ‖v‖.
//
// N is where the pieces of the projection meet: the boundary of K, the
// boundary of K°, and the boundaries between the face region {r <= 0, s <= 0}
// and the surface region, namely {r = 0, s <= 0, t >= 0} (projections on the
// ray (0, 0, z)) and {s = 0, r <= 0, t <= 0} (projections on the ray
// (x, 0, 0)), together with {r <= 0, s <= 0, t = 0}, where the face's part of
// that region meets the ray's part. The measure, region by region:
// * surface region: min(‖Π(v)‖, ‖v − Π(v)‖, distances to the two quadrants
//   above); ‖Π(v)‖ is the exact distance to K° (hence to its boundary) and
//   ‖v − Π(v)‖ to K; no other part of N is nearer.
// * face region: min(|r|, |s|, |t|), the exact distance to N.
// * interior of K: min(−g / ‖∇g‖, s, t) with g(v) = r − s log(t / s), convex,
//   K = {g <= 0} where s, t > 0: the distances to the supporting plane at the
//   surface point (s log(t / s), s, t) and to the planes y = 0 and z = 0 that
//   bound K. Each is at least the distance to the boundary, and the minimum
//   tends to it to first order near the boundary.
// * interior of K°: likewise with h(v) = s − r + r log(r / −t), K° = {h <= 0}
//   where r > 0 and t < 0, and the planes x = 0 and z = 0.
double margin_primal(const Vector3& v) {
  const Classified c = classify(v);
  const double r = c.u[0], s = c.u[1], t = c.u[2];
  switch (c.region) {
    case Region::kNaN:
    case Region::kInf:
      return kNaN;
    case Region::kCone: {
      if (!(s > 0 && t > 0)) return 0.0;  // the ray y = 0 of K, or the origin
      const double lr = std::log(t) - std::log(s);
      const double g = r - s * lr;
      const double grad = std::sqrt(1 + (1 - lr) * (1 - lr) + (s / t) * (s / t));
      return min_first(min_first(max_first(-g, 0.0) / grad, s), t) / norm3(c.u);
    }
    case Region::kPolar: {
      if (!(r > 0 && t < 0)) return 0.0;  // the quadrant x = 0 of K°
      const double lr = std::log(r) - std::log(-t);
      const double h = s - r + r * lr;
      const double grad = std::sqrt(lr * lr + 1 + (r / t) * (r / t));
      return min_first(min_first(max_first(-h, 0.0) / grad, r), -t) / norm3(c.u);
    }
    case Region::kFace:
      return min_first(min_first(std::fabs(r), std::fabs(s)), std::fabs(t)) / norm3(c.u);
    case Region::kSurface: {
      const PartNorms parts = part_norms(c);
      const double sp = max_first(s, 0.0), tm = max_first(-t, 0.0);
      const double rp = max_first(r, 0.0), tp = max_first(t, 0.0);
      const double to_ray_z = std::sqrt(r * r + sp * sp + tm * tm);
      const double to_ray_x = std::sqrt(s * s + rp * rp + tp * tp);
      return min_first(min_first(min_first(parts.p, parts.d), to_ray_z), to_ray_x) / norm3(c.u);
    }
  }
  return kNaN;
}

}  // namespace

Vector3 exp_project_accurate(const Vector3& v, bool dual) {
  if (!dual) return project_primal(v);
  return v + project_primal(-v);
}

Eigen::Matrix3d exp_dprojection_accurate(const Vector3& v, bool dual) {
  if (!dual) return dprojection_primal(v);
  Eigen::Matrix3d J = -dprojection_primal(-v);
  J.diagonal().array() += 1.0;
  return J;
}

double exp_distance_accurate(const Vector3& v, bool dual) {
  // ‖v − Π_K(v)‖ = ‖Π_K°(v)‖; ‖v − Π_K*(v)‖ = ‖Π_K(−v)‖
  const Classified c = classify(dual ? Vector3(-v) : v);
  const PartNorms parts = part_norms(c);
  return (dual ? parts.p : parts.d) * c.scale;
}

double exp_nondiff_margin(const Vector3& v, bool dual) {
  return margin_primal(dual ? Vector3(-v) : v);
}

void exp_project_block(const double* x, int k, bool dual, double* out) {
  for (int i = 0; i < k; ++i) {
    const Vector3 p = exp_project_accurate(Eigen::Map<const Vector3>(x + 3 * i), dual);
    Eigen::Map<Vector3>(out + 3 * i) = p;
  }
}

void exp_dprojection_block(const double* x, int k, bool dual, double* out) {
  for (int i = 0; i < k; ++i) {
    const Eigen::Matrix3d J = exp_dprojection_accurate(Eigen::Map<const Vector3>(x + 3 * i), dual);
    Eigen::Map<Eigen::Matrix3d>(out + 9 * i) = J;
  }
}

void exp_margin_block(const double* x, int k, bool dual, double* out) {
  for (int i = 0; i < k; ++i) out[i] = exp_nondiff_margin(Eigen::Map<const Vector3>(x + 3 * i), dual);
}

namespace {

long long exp_block_length(long long s) { return 3 * s; }

// A block of the dual kind ("ed") is a block of K*: projecting it onto its
// own cone is projecting onto K*, and onto its dual is projecting onto K.
void exp_project_kind(const double* x, int len, bool dual, double* out) {
  exp_project_block(x, len / 3, dual, out);
}

DBlock exp_jacobian_kind(const double* x, int len, bool dual, const JacobianOptions& options) {
  const int k = len / 3;
  DBlock d;
  d.sub = 3;
  d.delta.resize(3, 3 * k);
  if (options.kernel) {
    // the kernels' 3 × 3 blocks, as their dense form holds them
    for (int i = 0; i < k; ++i) {
      const Vector xi = Eigen::Map<const Vector>(x + 3 * i, 3);
      Matrix b = Matrix::Zero(3, 3);
      _op_into_dense(b, _dprojection_exp(xi, dual));
      d.delta.middleCols(3 * i, 3) = b;
    }
  } else {
    exp_dprojection_block(x, k, dual, d.delta.data());
  }
  return d;
}

void exp_margins_kind(const double* x, int len, bool dual, std::vector<ConeMargin>& out) {
  const int k = len / 3;
  std::vector<double> rel(static_cast<std::size_t>(k));
  exp_margin_block(x, k, dual, rel.data());
  for (int i = 0; i < k; ++i) {
    const double* p = x + 3 * i;
    // the margin is relative to the point's norm
    const double norm = std::hypot(p[0], p[1], p[2]);
    out.push_back({3 * i, 3, rel[static_cast<std::size_t>(i)] * norm, norm});
  }
}

void exp_project_k(const double* x, int len, double, bool dual, double* out) {
  exp_project_kind(x, len, dual, out);
}
void exp_dual_project_k(const double* x, int len, double, bool dual, double* out) {
  exp_project_kind(x, len, !dual, out);
}
DBlock exp_jacobian_k(const double* x, int len, double, bool dual, const JacobianOptions& o) {
  return exp_jacobian_kind(x, len, dual, o);
}
DBlock exp_dual_jacobian_k(const double* x, int len, double, bool dual,
                           const JacobianOptions& o) {
  return exp_jacobian_kind(x, len, !dual, o);
}
void exp_margins_k(const double* x, int len, double, bool dual, std::vector<ConeMargin>& out) {
  exp_margins_kind(x, len, dual, out);
}
void exp_dual_margins_k(const double* x, int len, double, bool dual,
                        std::vector<ConeMargin>& out) {
  exp_margins_kind(x, len, !dual, out);
}
// the kinks are curved surfaces without a closed form: the first-order
// estimate from each cone's margin
KinkStep exp_kink_step_k(const double* x, const double* dx, int len, double, bool dual) {
  return kink_step_estimate(exp_margins_k, x, dx, len, 0, dual);
}
KinkStep exp_dual_kink_step_k(const double* x, const double* dx, int len, double, bool dual) {
  return kink_step_estimate(exp_dual_margins_k, x, dx, len, 0, dual);
}
LinearOperator exp_kernel_operator(const Vector& x, bool dual) {
  return _dprojection_exp(x, dual);
}
LinearOperator exp_dual_kernel_operator(const Vector& x, bool dual) {
  return _dprojection_exp(x, !dual);
}
void exp_kernel_dense(DenseBlock block, const Vector& x, bool dual) {
  _op_into_dense(block, _dprojection_exp(x, dual));
}
void exp_dual_kernel_dense(DenseBlock block, const Vector& x, bool dual) {
  _op_into_dense(block, _dprojection_exp(x, !dual));
}

}  // namespace

const ConeKind kExpKind = {
    EXP,                         // type
    {"ep", nullptr},             // codes
    true,                        // in_kernels
    "exponential cone",          // label
    "size",                      // size_word
    0,                           // min_size
    0,                           // max_size
    exp_block_length,            // block_length
    exp_project_k,               // project
    exp_jacobian_k,              // jacobian
    exp_margins_k,               // margins
    exp_kink_step_k,             // kink_step
    exp_kernel_operator,         // kernel_operator
    exp_kernel_dense,            // kernel_dense
    false,                       // kernel_accurate
    true,                        // kink_step_from_margins
};

const ConeKind kExpDualKind = {
    EXP_DUAL,                    // type
    {"ed", nullptr},             // codes
    true,                        // in_kernels
    "dual exponential cone",     // label
    "size",                      // size_word
    0,                           // min_size
    0,                           // max_size
    exp_block_length,            // block_length
    exp_dual_project_k,          // project
    exp_dual_jacobian_k,         // jacobian
    exp_dual_margins_k,          // margins
    exp_dual_kink_step_k,        // kink_step
    exp_dual_kernel_operator,    // kernel_operator
    exp_dual_kernel_dense,       // kernel_dense
    false,                       // kernel_accurate
    true,                        // kink_step_from_margins
};

}  // namespace korvan
