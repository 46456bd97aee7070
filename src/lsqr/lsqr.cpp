// LSQR (Paige and Saunders): solves
//
//     minimise ||A·x − b||² + damp²·||x||²  over x,
//
// for a matrix-free operator A, using only the products A·v and Aᵀ·u. Golub–Kahan
// bidiagonalisation of A started from b, reduced to upper-bidiagonal form by plane
// rotations (one extra rotation per step eliminates the damping row); the iterate x
// and norm, condition and residual estimates are updated in place.
#include "lsqr/lsqr.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "common/interrupt.h"
#include "linop/constructors.h"

namespace korvan {

namespace {

double sign(double s) { return s > 0.0 ? 1.0 : (s < 0.0 ? -1.0 : 0.0); }

/// Plane rotation (c, s, r) with c·a + s·b = r and c² + s² = 1.
void plane_rotation(double a, double b, double& c, double& s, double& r) {
  if (b == 0.0) {
    c = sign(a);
    s = 0.0;
    r = std::abs(a);
  } else if (a == 0.0) {
    c = 0.0;
    s = sign(b);
    r = std::abs(b);
  } else if (std::abs(b) > std::abs(a)) {
    const double t = a / b;
    s = sign(b) / std::sqrt(1.0 + t * t);
    c = s * t;
    r = b / s;
  } else {
    const double t = b / a;
    c = sign(a) / std::sqrt(1.0 + t * t);
    s = c * t;
    r = a / c;
  }
}

// The products must return vectors of the lengths the iteration works with (an operator
// whose products disagree with its shape); anything else would be read past its end.
void check_length(const Vector& r, Eigen::Index expected) {
  if (r.size() != expected)
    throw std::invalid_argument(
        "lsqr: an operator product has a length other than its shape promises");
}

}  // namespace

int lsqr_iter_limit(int iter_lim, int n) {
  if (iter_lim != -1) return iter_lim;
  const std::int64_t twice = 2 * static_cast<std::int64_t>(n);  // 2·n without 32-bit overflow
  return twice > INT_MAX ? INT_MAX : static_cast<int>(twice);
}

/// Damped least squares min ||A·x − b||² + damp²·||x||² by LSQR; iter_lim = −1
/// means 2·A.n. Applies A.matvec once per iteration and A.rmatvec at most once.
LsqrResult lsqr(const LinearOperator& A, const Vector& b, double damp, double atol, double btol,
                double conlim, int iter_lim) {
  if (b.size() != A.m) throw std::invalid_argument("lsqr: b must have one entry per row of A");
  const int n = A.n;
  iter_lim = lsqr_iter_limit(iter_lim, n);
  const double ctol = conlim > 0.0 ? 1.0 / conlim : 0.0;
  const double dampsq = damp * damp;

  int itn = 0;
  int istop = kLsqrZeroSolution;
  double anorm = 0.0, acond = 0.0, ddnorm = 0.0, res2 = 0.0;
  double xnorm = 0.0, xxnorm = 0.0, z = 0.0, cs2 = -1.0, sn2 = 0.0;

  Vector x = Vector::Zero(n);
  Vector v = Vector::Zero(n);
  Vector u = b;

  double beta = u.norm();
  const double bnorm = beta;
  double alpha = 0.0;
  if (beta > 0.0) {
    u = u / beta;
    v = A.rmatvec(u);
    check_length(v, n);
    alpha = v.norm();
  }
  if (alpha > 0.0) v = v / alpha;
  Vector w = v;
  Vector dk(n);

  double rho_bar = alpha;
  double phi_bar = beta;
  double r1norm = beta;
  double r2norm = beta;
  double arnorm = alpha * beta;

  if (arnorm != 0.0) {
    // an iteration's work, for the interruption points: two products and a
    // few vector updates over m + n entries
    const double work = 10.0 * (static_cast<double>(A.m) + n);
    while (itn < iter_lim) {
      interruption_point(work);
      // 1. Step counter.
      ++itn;

      // 2. Forward step of the bidiagonalisation: beta·u = A·v − alpha·u.
      Vector Av = A.matvec(v);
      check_length(Av, u.size());
      u = Av - alpha * u;
      beta = u.norm();

      // 3. Adjoint step: alpha·v = Aᵀ·u − beta·v (skipped when beta is not positive).
      if (beta > 0.0) {
        u = u / beta;
        anorm = std::sqrt(((anorm * anorm + alpha * alpha) + beta * beta) + dampsq);
        Vector Atu = A.rmatvec(u);
        check_length(Atu, n);
        v = Atu - beta * v;
        alpha = v.norm();
        if (alpha > 0.0) v = v / alpha;
      }

      // 4. Rotation eliminating the damping row.
      const double rho_bar1 = std::sqrt(rho_bar * rho_bar + dampsq);
      const double cs1 = rho_bar / rho_bar1;
      const double sn1 = damp / rho_bar1;
      const double psi = sn1 * phi_bar;
      phi_bar = cs1 * phi_bar;

      // 5. Rotation eliminating the subdiagonal beta.
      double cs, sn, rho;
      plane_rotation(rho_bar1, beta, cs, sn, rho);

      // 6. Apply it to the next column and the right-hand side.
      const double theta = sn * alpha;
      rho_bar = -cs * alpha;
      const double phi = cs * phi_bar;
      phi_bar = sn * phi_bar;
      const double tau = sn * phi;

      // 7. x = x + (phi/rho)·w; w = v − (theta/rho)·w; ddnorm += ||w/rho||².
      const double t1 = phi / rho;
      const double t2 = -theta / rho;
      dk = w / rho;
      x = x + t1 * w;
      w = v + t2 * w;
      ddnorm = ddnorm + dk.squaredNorm();

      // 8. ||x|| by a rotation on the right of the bidiagonal.
      const double delta = sn2 * rho;
      const double gamma_bar = -cs2 * rho;
      const double zrhs = phi - delta * z;
      const double zbar = zrhs / gamma_bar;
      xnorm = std::sqrt(xxnorm + zbar * zbar);
      const double gamma = std::sqrt(gamma_bar * gamma_bar + theta * theta);
      cs2 = gamma_bar / gamma;
      sn2 = theta / gamma;
      z = zrhs / gamma;
      xxnorm = xxnorm + z * z;

      // 9. Condition, residual and normal-residual estimates.
      acond = anorm * std::sqrt(ddnorm);
      const double res1 = phi_bar * phi_bar;
      res2 = res2 + psi * psi;
      const double rnorm = std::sqrt(res1 + res2);
      arnorm = alpha * std::abs(tau);

      // 10. ||b − A·x||² = rnorm² − damp²·||x||², signed when rounding makes it negative.
      const double r1sq = rnorm * rnorm - dampsq * xxnorm;
      r1norm = std::sqrt(std::abs(r1sq));
      if (r1sq < 0.0) r1norm = -r1norm;
      r2norm = rnorm;

      // 11. Stopping quantities.
      const double test1 = rnorm / bnorm;
      const double test2 = arnorm / (anorm * rnorm);
      const double test3 = 1.0 / acond;
      const double scaled_test1 = test1 / (1.0 + anorm * xnorm / bnorm);
      const double rtol = btol + atol * anorm * xnorm / bnorm;

      // 12. Stopping rules; a later rule that holds overrides an earlier one.
      if (itn >= iter_lim) istop = kLsqrIterationLimit;
      if (1.0 + test3 <= 1.0) istop = kLsqrConditionEps;
      if (1.0 + test2 <= 1.0) istop = kLsqrLeastSquaresEps;
      if (1.0 + scaled_test1 <= 1.0) istop = kLsqrConsistentEps;
      if (test3 <= ctol) istop = kLsqrConlim;
      if (test2 <= atol) istop = kLsqrLeastSquares;
      if (test1 <= rtol) istop = kLsqrConsistent;

      // 13.
      if (istop != 0) break;
    }
  }

  LsqrResult result;
  result.solution = x;
  result.istop = istop;
  result.itn = itn;
  result.r1norm = r1norm;
  result.r2norm = r2norm;
  result.anorm = anorm;
  result.acond = acond;
  result.arnorm = arnorm;
  result.xnorm = xnorm;
  return result;
}

/// LSQR with a sparse matrix, wrapped as an operator.
LsqrResult lsqr_sparse(const SparseMatrix& A, const Vector& b, double damp, double atol,
                       double btol, double conlim, int iter_lim) {
  return lsqr_sparse(SparseMatrix(A), b, damp, atol, btol, conlim, iter_lim);
}

LsqrResult lsqr_sparse(SparseMatrix&& A, const Vector& b, double damp, double atol, double btol,
                       double conlim, int iter_lim) {
  return lsqr(aslinearoperator(std::move(A)), b, damp, atol, btol, conlim, iter_lim);
}

}  // namespace korvan
