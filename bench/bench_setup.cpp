// Set-up cost in the core: building M (and wrapping Q alone) against one
// plain copy of Q (a fresh matrix and three memcpy), alternating over rounds.
// The conversion from R is measured by bench/setup.R.
//
//   bench_setup [rounds] [N ...]     (default 9 rounds, N = 1e3 … 1e6)
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_common.h"
#include "deriv/deriv.h"
#include "linop/constructors.h"

using namespace bench;

namespace {

// Needs A compressed: the copies take nonZeros() entries from the start of each array, which would
// be wrong with gaps between columns. random_sparse fills its columns without gaps.
SparseMatrix plain_copy(const SparseMatrix& A) {
  SparseMatrix B(A.rows(), A.cols());
  B.resizeNonZeros(A.nonZeros());
  std::memcpy(B.outerIndexPtr(), A.outerIndexPtr(), sizeof(int) * (A.outerSize() + 1));
  std::memcpy(B.innerIndexPtr(), A.innerIndexPtr(), sizeof(int) * A.nonZeros());
  std::memcpy(B.valuePtr(), A.valuePtr(), sizeof(double) * A.nonZeros());
  // Emits no instruction, but tells the compiler that the arrays may be read here, so the copies
  // cannot be removed as dead stores.
  asm volatile("" : : "r"(B.valuePtr()), "r"(B.innerIndexPtr()) : "memory");
  return B;
}

double sink = 0;

}  // namespace

int main(int argc, char** argv) {
  int rounds = 9;
  std::vector<int> Ns;
  if (argc >= 2) rounds = std::atoi(argv[1]);
  // atof accepts sizes written as 1e5, where atoi would stop at the 1.
  for (int i = 2; i < argc; ++i) Ns.push_back(static_cast<int>(std::atof(argv[i])));
  if (Ns.empty()) Ns = {1000, 10000, 100000, 1000000};

  std::printf("| N | nnz(Q) | dpi blocks | plain copy of Q | aslinearoperator(Q) | dpi alone | "
              "M_operator | aslinearoperator / copy | M_operator / copy, median [min, max] |\n"
              "|---|---|---|---|---|---|---|---|---|\n");
  for (int N : Ns) {
    const SparseMatrix Q = random_sparse(N, 10, 1000 + N);
    const Point pt = random_point(N, 3000 + N);
    // Integer division: N = 1000 gives 1000 calls per sample, N = 1000000 gives one, and a larger
    // N gives 0, which max lifts to 1.
    const int reps = std::max(1, 1000000 / N);  // calls per sample, for small N
    std::vector<double> t[4], ratio, ratio_wrap;
    for (int r = 0; r < rounds; ++r) {
      double s[4];
      for (int j = 0; j < 4; ++j) {
        // Rotates the starting case: round 1 runs 1, 2, 3, 0. Times are stored by case, not by
        // position.
        const int what = (r + j) % 4;
        const double t0 = now();
        for (int k = 0; k < reps; ++k) {
          // Each case builds a temporary that dies at the end of its statement, so the sample
          // includes freeing it as well as building it.
          if (what == 0) sink += plain_copy(Q).valuePtr()[0];
          if (what == 1) sink += korvan::aslinearoperator(Q).m;
          if (what == 2) sink += korvan::M_operator(Q, pt.cones, pt.u, pt.v, pt.w).m;
          if (what == 3) sink += korvan::dpi(pt.u, pt.v, pt.w, pt.cones).m;
        }
        s[what] = (now() - t0) / reps;
      }
      for (int j = 0; j < 4; ++j) t[j].push_back(s[j]);
      // Both times come from the same round, so a slow spell of the machine tends to affect
      // numerator and denominator alike.
      ratio.push_back(s[2] / s[0]);
      ratio_wrap.push_back(s[1] / s[0]);
    }
    char a[32], b[32], c[32], d[32];
    const Spread q = spread(ratio), w = spread(ratio_wrap);
    // The dpi column, t[3], is printed before M_operator, t[2], so the arguments do not follow the
    // case numbers.
    std::printf("| %d | %ld | %d | %s | %s | %s | %s | %.2f [%.2f, %.2f] | %.2f [%.2f, %.2f] |\n",
                N, static_cast<long>(Q.nonZeros()), pt.mix.blocks(), human(spread(t[0]).median, a),
                human(spread(t[1]).median, b), human(spread(t[3]).median, d),
                human(spread(t[2]).median, c), w.median, w.min, w.max, q.median, q.min, q.max);
    std::fflush(stdout);
  }
  std::printf("\n%d rounds, medians.%s\n", rounds, sink == 0.5 ? " " : "");
  return 0;
}
