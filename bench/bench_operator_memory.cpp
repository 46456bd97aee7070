// Memory held by an operator expression of depth 4 over a large sparse Q,
// ((((Q − I)·P) + I)·G), against one copy of Q: copies of an operator share
// its captured data, so the expression should hold Q about once (the
// copy-per-level rule taken literally would hold it 2·2⁴ = 32 times).
//
//   bench_operator_memory [nnz ...]     (default 1e7; N = nnz / 10)
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_common.h"
#include "linop/constructors.h"

using namespace bench;
using korvan::LinearOperator;

namespace {

LinearOperator depth4(const SparseMatrix& Q, const korvan::Array& p, const korvan::Array& g) {
  const int N = static_cast<int>(Q.rows());
  const LinearOperator I = korvan::identity(N);
  return (((korvan::aslinearoperator(Q) - I) * korvan::diag(p)) + I) * korvan::diag(g);
}

long long settled_rss() {
  malloc_trim(0);
  return rss_bytes();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atof(argv[i]));
  if (sizes.empty()) sizes = {1e7};

  std::printf("| stored entries | N | bytes of Q | held by the expression, Q freed | of which Q "
              "| held / bytes of Q | after 10 more copies | products unchanged |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (double nnz : sizes) {
    const int N = static_cast<int>(nnz / 10);
    const korvan::Array p = (random_vector(N, 7).array() > 0).cast<double>();
    const korvan::Array g = random_vector(N, 8).array();
    const Vector x = random_vector(N, 9);

    // The same expression over an N × N matrix without stored entries: what
    // the expression holds besides Q (the diagonals, the column starts).
    long long base = settled_rss();
    long long held_empty;
    {
      SparseMatrix E(N, N);
      E.makeCompressed();
      LinearOperator op = depth4(E, p, g);
      E = SparseMatrix();
      held_empty = settled_rss() - base;
    }

    base = settled_rss();
    auto Q = std::make_unique<SparseMatrix>(random_sparse(N, 10, 42));
    const double qbytes = sparse_bytes(*Q);
    LinearOperator op = depth4(*Q, p, g);
    const Vector y_before = op.matvec(x);
    const Vector z_before = op.rmatvec(x);
    Q.reset();  // the source matrix is gone
    const long long held = settled_rss() - base;
    std::vector<LinearOperator> copies(10, op);
    const long long held_copies = settled_rss() - base;
    const Vector y_after = copies.back().matvec(x);
    const Vector z_after = copies.front().rmatvec(x);
    const bool same =
        std::memcmp(y_before.data(), y_after.data(), sizeof(double) * N) == 0 &&
        std::memcmp(z_before.data(), z_after.data(), sizeof(double) * N) == 0;
    const double of_q = static_cast<double>(held - held_empty);
    std::printf("| %.0e | %d | %.1f MB | %.1f MB | %.1f MB | %.2f | %.1f MB | %s |\n", nnz, N,
                qbytes / 1e6, held / 1e6, of_q / 1e6, of_q / qbytes, held_copies / 1e6,
                same ? "yes" : "NO");
  }
  std::printf("\nResident memory (VmRSS, after malloc_trim) held by "
              "(((aslinearoperator(Q) − I)·diag(p)) + I)·diag(g) once Q itself is destroyed; "
              "'of which Q' subtracts the same expression built over an empty N × N matrix.\n");
  return 0;
}
