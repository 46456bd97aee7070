// A process that builds Q (nnz stored entries, N = nnz / 10), then, by mode:
//   Q   nothing more (the floor of the process: Q alone)
//   M   builds M = M_operator(Q, mixed cones, u, v, w) and runs 5 LSQR iterations
//   S   runs 5 iterations of lsqr_sparse on Q
// In M and S, Q is handed over to the operator (moved), as the R routines hand
// over their one copy of the R matrix.
// Run it under /usr/bin/time -v (bench/run_peak.sh) for the peak resident set.
#include <cstdio>
#include <cstring>
#include <utility>

#include "bench_common.h"
#include "deriv/deriv.h"
#include "lsqr/lsqr.h"

using namespace bench;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_peak Q|M|S nnz\n");
    return 2;
  }
  const char* mode = argv[1];
  const int N = static_cast<int>(std::atof(argv[2]) / 10);
  SparseMatrix Q = random_sparse(N, 10, 42);
  const double bytes_Q = sparse_bytes(Q);
  const long nnz = static_cast<long>(Q.nonZeros());
  const Point pt = random_point(N, 43);
  const Vector b = random_vector(N, 44);
  double check = 0;
  if (std::strcmp(mode, "M") == 0) {
    const korvan::LinearOperator M = korvan::M_operator(std::move(Q), pt.cones, pt.u, pt.v, pt.w);
    check = korvan::lsqr(M, b, 0, 0, 0, 0, 5).solution[0];
  } else if (std::strcmp(mode, "S") == 0) {
    check = korvan::lsqr_sparse(std::move(Q), b, 0, 0, 0, 0, 5).solution[0];
  }
  std::printf("mode=%s N=%d nnz=%ld bytes_Q=%.0f vector_bytes=%.0f check=%g\n", mode, N,
              nnz, bytes_Q, 8.0 * N, check);
  return 0;
}
