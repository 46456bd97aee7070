// Derivative of the projection onto a product of exponential cones (or of
// their duals), one 3 × 3 block per point.
#include <cmath>
#include <memory>
#include <vector>

#include "cones/dprojection.h"
#include "cones/exp_cone.h"
#include "linop/constructors.h"

namespace korvan {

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

}  // namespace korvan
