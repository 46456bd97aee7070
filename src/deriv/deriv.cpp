// Matrix-free derivative operators of the solution map at (u, v, w):
// dpi = blockdiag(I, DΠ_K*(v), [w ≥ 0]) and M = (Q − I)·dpi + I.
#include "deriv/deriv.h"

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cones/dprojection.h"
#include "linop/constructors.h"

namespace korvan {

int checked_stacked_size(const Vector& u, const Vector& v, const ConeList& cones) {
  // N = n_u + n_v + 1, summed in 64 bits so that it cannot wrap.
  const std::int64_t N = static_cast<std::int64_t>(u.size()) + v.size() + 1;
  if (N > INT_MAX) throw std::length_error("the stacked point (u, v, w) is too long");
  // The projection derivative reads v block by block along the cone list.
  if (_get_D_size(cones) != v.size())
    throw std::invalid_argument("the cone list's total length differs from the length of v");
  return static_cast<int>(N);
}

/// Derivative of (u, v, w) -> (u, Π_K*(v), max(w, 0)) as an N × N operator,
/// N = len(u) + len(v) + 1.
LinearOperator dpi(const Vector& u, const Vector& v, double w, const ConeList& cones) {
  checked_stacked_size(u, v, cones);  // before the projection derivative reads v
  return dpi_of(u, v, w, dprojection(v, cones, true), cones);
}

LinearOperator dpi_of(const Vector& u, const Vector& v, double w, const LinearOperator& D,
                      const ConeList& cones) {
  checked_stacked_size(u, v, cones);
  const int n_u = static_cast<int>(u.size());
  LinearOperator I_u = identity(n_u);
  LinearOperator S = scalar(0.0 <= w ? 1.0 : 0.0);  // NaN w gives 0
  return block_diag(std::vector<LinearOperator>{I_u, D, S});
}

namespace {

// Q must be N × N with N the length of the stacked point.
void check_Q(const SparseMatrix& Q, const Vector& u, const Vector& v, const ConeList& cones) {
  const int N = checked_stacked_size(u, v, cones);
  if (Q.rows() != N || Q.cols() != N)
    throw std::invalid_argument("Q must be N x N with N = length(u) + length(v) + 1");
}

}  // namespace

/// M = (Q − I)·dpi + I as an N × N operator; Q is N × N.
LinearOperator M_operator(const SparseMatrix& Q, const ConeList& cones, const Vector& u,
                          const Vector& v, double w) {
  check_Q(Q, u, v, cones);  // before the copy
  return M_operator(SparseMatrix(Q), cones, u, v, w);
}

LinearOperator M_operator(SparseMatrix&& Q, const ConeList& cones, const Vector& u,
                          const Vector& v, double w) {
  check_Q(Q, u, v, cones);
  return M_of(std::move(Q), dpi(u, v, w, cones));
}

LinearOperator M_operator_any(SparseMatrix&& Q, const ConeList& cones, const Vector& u,
                              const Vector& v, double w) {
  check_Q(Q, u, v, cones);
  return M_of(std::move(Q), dpi_of(u, v, w, dprojection_any(v, cones, true), cones));
}

LinearOperator M_of(SparseMatrix&& Q, const LinearOperator& P) {
  const int N = static_cast<int>(Q.rows());
  LinearOperator I_a = identity(N);
  LinearOperator I_b = identity(N);
  LinearOperator Qop = aslinearoperator(std::move(Q));
  LinearOperator A = Qop - I_b;
  LinearOperator B = A * P;
  return B + I_a;
}

}  // namespace korvan
