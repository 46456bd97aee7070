// Named product functions of the simplest operators. The operator algebra and
// block_diag recognise them behind a VecFn and apply them in place (no copy of
// the input, no fresh result), which gives the same values bit for bit.
#pragma once

#include <memory>

#include "common/types.h"

namespace korvan {

/// x -> x (a copy).
struct IdentityProduct {
  Vector operator()(const Vector& x) const { return x; }
};

/// x -> as many zeros as x has entries.
struct ZeroProduct {
  Vector operator()(const Vector& x) const { return Vector::Zero(x.size()); }
};

/// x -> x ∘ d, over the length of d.
struct DiagProduct {
  std::shared_ptr<const Array> d;
  /// r[i] = x[i]·d[i] for i < len(d), into storage the caller provides.
  void apply(const double* x, double* r) const {
    const double* pd = d->data();
    for (Eigen::Index i = 0; i < d->size(); ++i) r[i] = x[i] * pd[i];
  }
  Vector operator()(const Vector& x) const {
    Vector r(d->size());
    apply(x.data(), r.data());
    return r;
  }
};

}  // namespace korvan
