/*
 * Computes how long each block of a product cone is and converts symmetric matrices to and from
 * packed vectors. The walks in cone.h rely on the skip test and block length defined here, so
 * offsets and the total size agree. Packing and unpacking visit the lower triangle in the same
 * column order, which makes them inverses up to rounding for symmetric input.
 */
#include "cones/cone.h"

#include "cones/kind.h"

#include <cmath>

namespace korvan {

namespace {
constexpr double kSqrt2 = 1.4142135623730951;
}

Cone::Cone(ConeType type, const std::vector<int>& sizes) : type(type), sizes(sizes) {}

Cone::Cone(ConeType type, const std::vector<int>& sizes, const std::vector<double>& params)
    : type(type), sizes(sizes), params(params) {}

double cone_param(const Cone& cone, std::size_t index) {
  return index < cone.params.size() ? cone.params[index] : 0.0;
}

bool cone_is_skipped(const Cone& cone) {
  if (cone.sizes.empty()) return true;
  int total = 0;
  for (int s : cone.sizes) total += s;
  // Sizes must be nonnegative, or a record such as {2, -2} would count as empty.
  return total == 0;
}

int cone_block_length(ConeType type, int s) {
  // every type outside the table spans s entries
  const ConeKind* kind = find_cone_kind(type);
  return kind ? static_cast<int>(kind->block_length(s)) : s;
}

int vectorized_psd_size(int n) { return n * (n + 1) / 2; }

Vector lower_triangular_from_matrix(const Matrix& X) {
  const int n = static_cast<int>(X.rows());
  Vector v = Vector::Zero(n > 0 ? vectorized_psd_size(n) : 0);
  int o = 0;
  for (int j = 0; j < n; ++j) {
    // Scaling by √2 keeps inner products: each off-diagonal entry appears twice in the matrix but
    // once here.
    for (int i = j; i < n; ++i) v[o + (i - j)] = (i == j) ? X(i, j) : X(i, j) * kSqrt2;
    o += n - j;
  }
  return v;
}

Matrix matrix_from_lower_triangular(const Vector& v) {
  const int len = static_cast<int>(v.size());
  // For length 6, √12 truncates to order 3; length 5 also starts at 3, then drops to 2, leaving
  // two entries unread.
  int n = static_cast<int>(std::sqrt(2.0 * static_cast<double>(len)));
  // A length that is not triangular would call for more entries than v holds:
  // take the largest order whose packed length fits.
  while (n > 0 && static_cast<long long>(n) * (n + 1) / 2 > len) --n;
  Matrix X = Matrix::Zero(n, n);
  int o = 0;
  for (int c = 0; c < n; ++c) {
    for (int r = c; r < n; ++r) {
      const double e = v[o + (r - c)];
      if (r == c) {
        X(c, c) = e;
      } else {
        X(r, c) = e / kSqrt2;
        X(c, r) = e / kSqrt2;
      }
    }
    o += n - c;
  }
  return X;
}

int _get_D_size(const ConeList& cones) {
  int total = 0;
  for_each_cone_block(cones, [&total](ConeType, int, int len) { total += len; });
  return total;
}

}  // namespace korvan
