// Shared pieces of the benchmark programs: fixed-seed problems, a clock,
// summaries over rounds, and the resident memory of this process.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cones/cone.h"
#include "common/types.h"

namespace bench {

using korvan::ConeList;
using korvan::SparseMatrix;
using korvan::Vector;

inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

/// Median, minimum and maximum of a set of samples.
struct Spread {
  double median, min, max;
};

inline Spread spread(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  const std::size_t k = xs.size();
  const double med = k % 2 ? xs[k / 2] : 0.5 * (xs[k / 2 - 1] + xs[k / 2]);
  return {med, xs.front(), xs.back()};
}

/// Standard normal draws from a fixed-seed generator (Box–Muller, so the
/// stream does not depend on the standard library's distributions).
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : g_(seed) {}
  double uniform() { return (static_cast<double>(g_() >> 11) + 0.5) * (1.0 / 9007199254740992.0); }
  double normal() {
    const double a = uniform(), b = uniform();
    return std::sqrt(-2.0 * std::log(a)) * std::cos(6.283185307179586 * b);
  }
  std::uint64_t below(std::uint64_t n) { return g_() % n; }

 private:
  std::mt19937_64 g_;
};

/// n × n sparse matrix with min(per_col, n) stored entries in every column,
/// at distinct rows in increasing order, values N(0, 1/per_col).
inline SparseMatrix random_sparse(int n, int per_col, std::uint64_t seed) {
  Rng rng(seed);
  const int k = std::min(per_col, n);
  SparseMatrix A(n, n);
  A.resizeNonZeros(static_cast<Eigen::Index>(n) * k);
  int* outer = A.outerIndexPtr();
  int* inner = A.innerIndexPtr();
  double* val = A.valuePtr();
  const double scale = 1.0 / std::sqrt(static_cast<double>(k));
  std::vector<int> rows;
  int pos = 0;
  for (int j = 0; j < n; ++j) {
    outer[j] = pos;
    rows.clear();
    while (static_cast<int>(rows.size()) < k) {
      const int r = static_cast<int>(rng.below(static_cast<std::uint64_t>(n)));
      if (std::find(rows.begin(), rows.end(), r) == rows.end()) rows.push_back(r);
    }
    std::sort(rows.begin(), rows.end());
    for (int r : rows) {
      inner[pos] = r;
      val[pos] = scale * rng.normal();
      ++pos;
    }
  }
  outer[n] = pos;
  return A;
}

inline Vector random_vector(int n, std::uint64_t seed) {
  Rng rng(seed);
  Vector x(n);
  for (int i = 0; i < n; ++i) x[i] = rng.normal();
  return x;
}

/// The mixed cone list used for M: of the n_v entries of v, 10% zero cone,
/// 10% second-order cones of dimension 20, 5% PSD cones of order 5 (15 packed
/// entries), 2.5% each primal and dual exponential cones, the rest (about 70%)
/// nonnegative orthant. Records in the order z, l, q, s, ep, ed.
struct ConeMix {
  int z, l, q_blocks, s_blocks, ep, ed;
  ConeList list() const {
    return {korvan::Cone(korvan::ZERO, {z}), korvan::Cone(korvan::POS, {l}),
            korvan::Cone(korvan::SOC, std::vector<int>(q_blocks, 20)),
            korvan::Cone(korvan::PSD, std::vector<int>(s_blocks, 5)),
            korvan::Cone(korvan::EXP, {ep}), korvan::Cone(korvan::EXP_DUAL, {ed})};
  }
  int blocks() const { return 2 + q_blocks + s_blocks + ep + ed; }
};

inline ConeMix cone_mix(int n_v) {
  ConeMix c;
  c.z = n_v / 10;
  c.q_blocks = n_v / 10 / 20;
  c.s_blocks = n_v / 20 / 15;
  c.ep = n_v / 40 / 3;
  c.ed = n_v / 40 / 3;
  c.l = n_v - c.z - 20 * c.q_blocks - 15 * c.s_blocks - 3 * c.ep - 3 * c.ed;
  return c;
}

/// A point (u, v, w) of total length N for the derivative operator: n_u = N/4,
/// v over cone_mix(n_v), w = 1.
struct Point {
  Vector u, v;
  double w;
  ConeList cones;
  ConeMix mix;
};

inline Point random_point(int N, std::uint64_t seed) {
  Point p;
  const int n_u = N / 4;
  const int n_v = N - n_u - 1;
  p.u = random_vector(n_u, seed);
  p.v = random_vector(n_v, seed + 1);
  p.w = 1.0;
  p.mix = cone_mix(n_v);
  p.cones = p.mix.list();
  return p;
}

/// Resident set size of this process in bytes (VmRSS), and its peak (VmHWM).
inline long long status_bytes(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::size_t len = std::strlen(key);
  while (std::getline(f, line)) {
    if (line.compare(0, len, key) == 0) return std::atoll(line.c_str() + len + 1) * 1024LL;
  }
  return -1;
}
inline long long rss_bytes() { return status_bytes("VmRSS"); }
inline long long peak_bytes() { return status_bytes("VmHWM"); }

/// Bytes of a compressed-column matrix: column starts, row indices, values.
inline double sparse_bytes(const SparseMatrix& A) {
  return 4.0 * (A.outerSize() + 1) + 12.0 * static_cast<double>(A.nonZeros());
}

inline const char* human(double seconds, char* buf) {
  if (seconds < 1e-6)
    std::snprintf(buf, 32, "%.1f ns", seconds * 1e9);
  else if (seconds < 1e-3)
    std::snprintf(buf, 32, "%.2f µs", seconds * 1e6);
  else if (seconds < 1)
    std::snprintf(buf, 32, "%.2f ms", seconds * 1e3);
  else
    std::snprintf(buf, 32, "%.2f s", seconds);
  return buf;
}

}  // namespace bench
