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

// One product function of A + B (negate false) or A − B (negate true): the
// forward products (adjoint false) or the adjoint ones. B's product runs
// first, on the negated input for A − B. A right operand that is the identity
// contributes the input itself rather than a copy of it (A + I and Q − I in
// the derivative operator M).
struct SumProduct {
  Operand a;
  Operand b;
  bool adjoint;
  bool negate;
  bool b_identity;  // B's product function in this direction is the identity

  Vector operator()(const Vector& x) const {
    const VecFn& fa = adjoint ? a->rmatvec : a->matvec;
    if (b_identity) return negate ? add_negated_into(fa(x), x) : add_into(fa(x), x);
    const VecFn& fb = adjoint ? b->rmatvec : b->matvec;
    const Vector tB = negate ? fb(negated(x)) : fb(x);
    Vector tA = fa(x);
    return add_into(std::move(tA), tB);
  }
};

// Both product functions of a composite share one copy of each operand.
LinearOperator sum(const LinearOperator& A, const LinearOperator& B, bool negate) {
  Operand a = std::make_shared<const LinearOperator>(A);
  Operand b = std::make_shared<const LinearOperator>(B);
  const bool fwd_id = B.matvec.target<IdentityProduct>() != nullptr;
  const bool adj_id = B.rmatvec.target<IdentityProduct>() != nullptr;
  return LinearOperator(A.m, A.n, SumProduct{a, b, false, negate, fwd_id},
                        SumProduct{a, b, true, negate, adj_id});
}

}  // namespace

LinearOperator LinearOperator::operator+(const LinearOperator& B) const {
  return sum(*this, B, false);
}

LinearOperator LinearOperator::operator-(const LinearOperator& B) const {
  return sum(*this, B, true);
}

// Both product functions of the composition share one copy of each operand.
LinearOperator LinearOperator::operator*(const LinearOperator& B) const {
  Operand a = std::make_shared<const LinearOperator>(*this);
  Operand b = std::make_shared<const LinearOperator>(B);
  return LinearOperator(
      m, B.n,
      [a, b](const Vector& x) { return a->matvec(b->matvec(x)); },
      [a, b](const Vector& y) { return b->rmatvec(a->rmatvec(y)); });
}

}  // namespace korvan
