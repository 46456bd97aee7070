#include "kkt/refine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "common/interrupt.h"
#include "cones/product.h"
#include "kkt/kkt.h"
#include "kkt/lu.h"
#include "lsqr/lsqr.h"

namespace korvan {

SparseMatrix symmetric_full(const SparseRef& P) {
  std::vector<Eigen::Triplet<double>> t;
  t.reserve(2 * static_cast<std::size_t>(P.nonZeros()));
  for (int j = 0; j < P.outerSize(); ++j) {
    for (SparseRef::InnerIterator it(P, j); it; ++it) {
      const int i = static_cast<int>(it.index());
      t.emplace_back(i, j, it.value());
      if (i != j) t.emplace_back(j, i, it.value());
    }
  }
  SparseMatrix G(P.rows(), P.cols());
  G.setFromTriplets(t.begin(), t.end());
  G.makeCompressed();
  return G;
}

Vector kkt_residual_vector(const ProgramData& d, const Vector& x, const Vector& y,
                           const Vector& s) {
  const Eigen::Index n = x.size(), m = y.size();
  Vector F(n + m);
  Vector Px = Vector::Zero(n);
  for (int j = 0; j < d.P.outerSize(); ++j) {
    for (SparseRef::InnerIterator it(d.P, j); it; ++it) {
      const int i = static_cast<int>(it.index());
      Px[i] += it.value() * x[j];
      if (i != j) Px[j] += it.value() * x[i];
    }
  }
  F.head(n) = Px + d.A.transpose() * y + d.c;
  F.tail(m) = d.A * x + s - d.b;
  return F;
}

namespace {

// J at (x, v), assembled and equilibrated, without a factor.
std::unique_ptr<KktSystem> system_at(const ProgramData& d, const SparseMatrix& P_full,
                                     const ConeList& cones, const Vector& v) {
  auto sys = std::make_unique<KktSystem>();
  const DPieces D = dprojection_pieces(v, cones, true, JacobianOptions{});
  sys->S = kkt_matrix(d.A, P_full, D);
  sys->frobenius = sys->S.norm();
  sys->norm1 = equilibrate(sys->S, sys->r, sys->c);
  return sys;
}

// The factor's state after a factorisation attempt.
enum class Factored { ok, singular, too_large };

}  // namespace

NewtonResult refine_newton(const ProgramData& d, const ConeList& cones, const Vector& x0,
                           const Vector& y0, const Vector& s0, const NewtonOptions& options,
                           std::shared_ptr<const LuOrdering> ordering) {
  const Eigen::Index n = x0.size(), m = y0.size();
  const SparseMatrix P_full = d.P.nonZeros() > 0 ? symmetric_full(d.P) : SparseMatrix(0, 0);
  NewtonResult out;
  out.ordering = std::move(ordering);
  const SolutionQuality q0 = solution_quality(d, cones, x0, y0, s0);
  out.before = q0.max;
  out.x = x0;
  out.y = y0;
  out.s = s0;
  out.q = q0.max;
  out.k = -1;
  out.v = y0 - s0;
  Vector x = x0, v = y0 - s0;
  int stalled = 0;
  double spent = 0;
  double q_prev = std::numeric_limits<double>::infinity();
  const double target = 1e-15;
  // the systems factored, by step, with the point of each, and the one the
  // next step solves with (a chord step reuses it)
  std::vector<std::unique_ptr<KktSystem>> factored(static_cast<std::size_t>(options.steps) + 1);
  std::vector<std::pair<Vector, Vector>> points(factored.size());
  std::vector<Factored> states(factored.size(), Factored::ok);
  KktSystem* sys = nullptr;
  Factored state = Factored::ok;
  for (int k = 0; k <= options.steps; ++k) {
    interruption_point(static_cast<double>(n + m) * 64);
    // at k = 0 the point rebuilt from the solver's v
    const Vector yk = k == 0 ? q0.rebuilt_y : project_cone(v, cones, true);
    const Vector sk = yk - v;
    // (x, yk, sk) lies in the cones and is complementary by construction:
    // its quality is that of its KKT residuals
    const double qk = kkt_measures(d, x, yk, sk).max();
    if (std::isfinite(qk) && qk < out.q) {
      const bool halved = qk <= out.q / 2;
      out.x = x;
      out.y = yk;
      out.s = sk;
      out.q = qk;
      out.k = k;
      out.v = v;
      stalled = 0;
      if (k > 0 && !halved && qk < 1e-10) {
        out.stop = NewtonStop::rounding;
        break;
      }
    } else if (k > 0) {
      ++stalled;
      if (stalled == 2 || (std::isfinite(qk) && out.q < 1e-10)) {
        out.stop = out.q < 1e-10 ? NewtonStop::rounding : NewtonStop::stalled;
        break;
      }
    }
    if (out.q <= target) {
      out.stop = NewtonStop::rounding;
      break;
    }
    if (k == options.steps) break;
    // a chord step with the last factor after a step that cut the residual
    // tenfold, or once the residual is small enough that the factor of a
    // nearby point serves
    if (!std::isfinite(qk) || (qk > q_prev / 10 && qk > 1e-10)) sys = nullptr;
    q_prev = qk;
    const Vector F = kkt_residual_vector(d, x, yk, sk);
    if (sys == nullptr) {
      if (spent + 1 > options.budget) {
        out.stop = NewtonStop::budget;
        break;
      }
      auto made = system_at(d, P_full, cones, v);
      const int order = static_cast<int>(made->S.rows());
      if (order <= options.dense_max) {
        made->factor = dense_kkt_factor(made->scaled(), made->norm1);
        state = made->factor->zero_pivot() ? Factored::singular : Factored::ok;
      } else {
        const SparseFactorOutcome f = factor_sparse(*made, options.max_entries, out.ordering);
        if (!f.reused) ++out.orderings_made;
        out.ordering = made->ordering;
        state = f.status == LuStatus::ok           ? Factored::ok
                : f.status == LuStatus::zero_pivot ? Factored::singular
                                                   : Factored::too_large;
      }
      ++out.factorisations;
      out.factor_rows += order;
      spent += 1;
      sys = made.get();
      factored[static_cast<std::size_t>(k)] = std::move(made);
      points[static_cast<std::size_t>(k)] = {x, v};
      states[static_cast<std::size_t>(k)] = state;
    }
    if (state == Factored::singular) {
      out.stop = NewtonStop::singular;
      break;
    }
    const Eigen::Index N = sys->S.rows();
    Vector B = Vector::Zero(N);
    B.head(n + m) = -F;
    Vector step;
    if (state == Factored::too_large) {
      // J itself (its scalings are powers of two: exact), by LSQR
      const Vector ri = sys->r.cwiseInverse(), ci = sys->c.cwiseInverse();
      const SparseMatrix J = ri.asDiagonal() * sys->S * ci.asDiagonal();
      step = lsqr_sparse(J, B, 0, 1e-12, 1e-12, 1e12,
                         static_cast<int>(std::min<Eigen::Index>(10 * N, 2000)))
                 .solution;
      sys = nullptr;   // (no factor to reuse)
    } else {
      // (a Newton step needs no more than working precision)
      Vector residual;
      RefineReport report;
      step = sys->solve(B, false, 10, residual, &report).col(0);
    }
    x += step.head(n);
    v += step.segment(n, m);
  }
  // the system factored at the point returned, or else the last one factored
  // before it whose factor is whole
  for (int k = std::min(out.k, options.steps); k >= 0; --k) {
    auto& f = factored[static_cast<std::size_t>(k)];
    if (f && states[static_cast<std::size_t>(k)] == Factored::ok) {
      out.handed = std::move(f);
      out.handed_x = points[static_cast<std::size_t>(k)].first;
      out.handed_v = points[static_cast<std::size_t>(k)].second;
      break;
    }
  }
  return out;
}

}  // namespace korvan
