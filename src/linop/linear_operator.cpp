#include "linop/linear_operator.h"

#include <memory>
#include <utility>

#include "linop/products.h"

namespace korvan {

LinearOperator::LinearOperator(int m, int n, VecFn matvec, VecFn rmatvec)
    : m(m), n(n), matvec(std::move(matvec)), rmatvec(std::move(rmatvec)) {}

LinearOperator LinearOperator::transpose() const { return LinearOperator(n, m, rmatvec, matvec); }

namespace {

// r[i] = a[i] + b[i] over the length of b (the right operand's result).
// When the lengths agree (always, for shapes that fit) the sum is written
// over a, which is no longer needed: one allocation less per product.
Vector add_into(Vector a, const Vector& b) {
  if (a.size() == b.size()) {
    a += b;
    return a;
  }
  Vector r(b.size());
  const double* pa = a.data();
  const double* pb = b.data();
  double* pr = r.data();
  for (Eigen::Index i = 0; i < b.size(); ++i) pr[i] = pa[i] + pb[i];
  return r;
}

// −x: IEEE negation flips the sign bit, exact for zeros, infinities and NaN.
Vector negated(const Vector& x) { return -x; }

// a[i] + (−x[i]): add_into(a, negated(x)) without the vector −x.
Vector add_negated_into(Vector a, const Vector& x) {
  if (a.size() != x.size()) return add_into(std::move(a), negated(x));
  a += -x;
  return a;
}

using Operand = std::shared_ptr<const LinearOperator>;

}  // namespace

// Both product functions of a composite share one copy of each operand.

// A right operand that is the identity contributes its input itself rather
// than a copy of it (A + I and Q − I in the derivative operator M).

LinearOperator LinearOperator::operator+(const LinearOperator& B) const {
  Operand a = std::make_shared<const LinearOperator>(*this);
  Operand b = std::make_shared<const LinearOperator>(B);
  const bool b_fwd_id = B.matvec.target<IdentityProduct>() != nullptr;
  const bool b_adj_id = B.rmatvec.target<IdentityProduct>() != nullptr;
  return LinearOperator(
      m, n,
      [a, b, b_fwd_id](const Vector& x) {
        if (b_fwd_id) return add_into(a->matvec(x), x);
        Vector tB = b->matvec(x);
        Vector tA = a->matvec(x);
        return add_into(std::move(tA), tB);
      },
      [a, b, b_adj_id](const Vector& y) {
        if (b_adj_id) return add_into(a->rmatvec(y), y);
        Vector tB = b->rmatvec(y);
        Vector tA = a->rmatvec(y);
        return add_into(std::move(tA), tB);
      });
}

LinearOperator LinearOperator::operator-(const LinearOperator& B) const {
  Operand a = std::make_shared<const LinearOperator>(*this);
  Operand b = std::make_shared<const LinearOperator>(B);
  const bool b_fwd_id = B.matvec.target<IdentityProduct>() != nullptr;
  const bool b_adj_id = B.rmatvec.target<IdentityProduct>() != nullptr;
  return LinearOperator(
      m, n,
      [a, b, b_fwd_id](const Vector& x) {
        if (b_fwd_id) return add_negated_into(a->matvec(x), x);
        const Vector tB = b->matvec(negated(x));
        Vector tA = a->matvec(x);
        return add_into(std::move(tA), tB);
      },
      [a, b, b_adj_id](const Vector& y) {
        if (b_adj_id) return add_negated_into(a->rmatvec(y), y);
        const Vector tB = b->rmatvec(negated(y));
        Vector tA = a->rmatvec(y);
        return add_into(std::move(tA), tB);
      });
}

LinearOperator LinearOperator::operator*(const LinearOperator& B) const {
  Operand a = std::make_shared<const LinearOperator>(*this);
  Operand b = std::make_shared<const LinearOperator>(B);
  return LinearOperator(
      m, B.n,
      [a, b](const Vector& x) { return a->matvec(b->matvec(x)); },
      [a, b](const Vector& y) { return b->rmatvec(a->rmatvec(y)); });
}

}  // namespace korvan
