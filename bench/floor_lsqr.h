// The floor for one LSQR iteration: the same recurrences as the solver, with
// the sparse product and the transposed sparse product written inline into
// buffers allocated once, and no operator, type-erased call or allocation per
// iteration. The arithmetic is the solver's, so the iterates agree with
// lsqr_sparse bit for bit; only the machinery differs.
#pragma once

#include <Eigen/Dense>
#include <cmath>

namespace bench {

struct FloorResult {
  Eigen::VectorXd x;
  int itn;
};

/// LSQR (damp = 0) on the m × n compressed-column matrix (outer, inner, val)
/// for exactly `iters` iterations (fewer if beta or alpha vanish).
inline FloorResult floor_lsqr(int m, int n, const int* outer, const int* inner, const double* val,
                              const Eigen::VectorXd& b, int iters) {
  using Eigen::VectorXd;
  VectorXd x = VectorXd::Zero(n), v = VectorXd::Zero(n), w(n), dk(n), tn(n), tm(m);
  VectorXd u = b;
  // tm = A·v (columns in order, entries in storage order)
  auto matvec = [&](const VectorXd& in) {
    tm.setZero();
    double* r = tm.data();
    const double* p = in.data();
    for (int j = 0; j < n; ++j) {
      const double xj = p[j];
      for (int k = outer[j]; k < outer[j + 1]; ++k) r[inner[k]] = val[k] * xj + r[inner[k]];
    }
  };
  // tn = Aᵀ·y (stored columns read as rows; s + 0.0 is the sum with a zeroed tn)
  auto rmatvec = [&](const VectorXd& in) {
    double* r = tn.data();
    const double* p = in.data();
    for (int j = 0; j < n; ++j) {
      double s = 0.0;
      for (int k = outer[j]; k < outer[j + 1]; ++k) s = s + p[inner[k]] * val[k];
      r[j] = s + 0.0;
    }
  };
  double beta = u.norm(), alpha = 0.0;
  if (beta > 0) {
    u /= beta;
    rmatvec(u);
    v = tn;
    alpha = v.norm();
  }
  if (alpha > 0) v /= alpha;
  w = v;
  double rho_bar = alpha, phi_bar = beta, anorm = 0.0, ddnorm = 0.0, res2 = 0.0;
  double xxnorm = 0.0, z = 0.0, cs2 = -1.0, sn2 = 0.0, sink = 0.0;
  int itn = 0;
  if (alpha * beta == 0) return {x, 0};
  while (itn < iters) {
    ++itn;
    matvec(v);
    u = tm - alpha * u;
    beta = u.norm();
    if (beta > 0) {
      u = u / beta;
      anorm = std::sqrt(((anorm * anorm + alpha * alpha) + beta * beta));
      rmatvec(u);
      v = tn - beta * v;
      alpha = v.norm();
      if (alpha > 0) v = v / alpha;
    }
    const double rho_bar1 = std::sqrt(rho_bar * rho_bar);
    const double cs1 = rho_bar / rho_bar1;
    phi_bar = cs1 * phi_bar;
    // plane rotation of (rho_bar1, beta)
    double cs, sn, rho;
    if (beta == 0) {
      cs = rho_bar1 > 0 ? 1.0 : (rho_bar1 < 0 ? -1.0 : 0.0);
      sn = 0;
      rho = std::abs(rho_bar1);
    } else if (rho_bar1 == 0) {
      cs = 0;
      sn = beta > 0 ? 1.0 : -1.0;
      rho = std::abs(beta);
    } else if (std::abs(beta) > std::abs(rho_bar1)) {
      const double t = rho_bar1 / beta;
      sn = (beta > 0 ? 1.0 : -1.0) / std::sqrt(1 + t * t);
      cs = sn * t;
      rho = beta / sn;
    } else {
      const double t = beta / rho_bar1;
      cs = (rho_bar1 > 0 ? 1.0 : -1.0) / std::sqrt(1 + t * t);
      sn = cs * t;
      rho = rho_bar1 / cs;
    }
    const double theta = sn * alpha;
    rho_bar = -cs * alpha;
    const double phi = cs * phi_bar;
    phi_bar = sn * phi_bar;
    const double t1 = phi / rho, t2 = -theta / rho;
    dk = w / rho;
    x = x + t1 * w;
    w = v + t2 * w;
    ddnorm = ddnorm + dk.squaredNorm();
    const double delta = sn2 * rho, gamma_bar = -cs2 * rho;
    const double zrhs = phi - delta * z;
    const double gamma = std::sqrt(gamma_bar * gamma_bar + theta * theta);
    cs2 = gamma_bar / gamma;
    sn2 = theta / gamma;
    z = zrhs / gamma;
    xxnorm = xxnorm + z * z;
    res2 = res2 + 0.0;
    sink += anorm * std::sqrt(ddnorm) + std::sqrt(phi_bar * phi_bar + res2) + xxnorm;
  }
  if (sink == 12345.678) x[0] += 0;  // keeps the scalar recurrences live
  return {x, itn};
}

}  // namespace bench
