// Fingerprint of operator products: applies sums, differences, compositions,
// block-diagonal stacks, the sparse and dense wrappers, dpi and M (mixed cone
// list) forward and in adjoint to fixed inputs (finite, signed zeros,
// infinities and NaN) and prints a hash of the raw bytes of every result.
// Two builds of the operator code agree bit for bit exactly when their
// fingerprints are equal.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "bench_common.h"
#include "deriv/deriv.h"
#include "linop/constructors.h"
#include "lsqr/lsqr.h"

using namespace bench;
using korvan::LinearOperator;

namespace {

std::uint64_t h = 1469598103934665603ULL;  // FNV-1a over every result byte
long long doubles = 0;
std::FILE* dump = nullptr;  // raw bytes of every result, when a path is given

void feed(const Vector& r) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(r.data());
  for (std::size_t i = 0; i < sizeof(double) * static_cast<std::size_t>(r.size()); ++i) {
    h ^= p[i];
    h *= 1099511628211ULL;
  }
  std::uint64_t n = static_cast<std::uint64_t>(r.size());
  for (int i = 0; i < 8; ++i) {
    h ^= (n >> (8 * i)) & 0xff;
    h *= 1099511628211ULL;
  }
  doubles += r.size();
  if (dump) std::fwrite(r.data(), sizeof(double), static_cast<std::size_t>(r.size()), dump);
}

Vector input(int n, std::uint64_t seed, bool special) {
  Vector x = random_vector(n, seed);
  if (special && n >= 4) {
    x[0] = -0.0;
    x[n / 3] = std::numeric_limits<double>::infinity();
    x[n / 2] = -std::numeric_limits<double>::infinity();
    x[n - 1] = std::numeric_limits<double>::quiet_NaN();
  }
  return x;
}

void apply(const LinearOperator& A, std::uint64_t seed) {
  for (bool special : {false, true}) {
    feed(A.matvec(input(A.n, seed, special)));
    feed(A.rmatvec(input(A.m, seed + 7, special)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) dump = std::fopen(argv[1], "wb");
  for (int N : {7, 40, 300, 5000}) {
    const SparseMatrix Q = random_sparse(N, 10, 11 + N);
    SparseMatrix Qz = Q;
    Qz.valuePtr()[0] = 0.0;  // an explicit zero
    korvan::Matrix Dm = korvan::Matrix::Zero(N, N);
    for (int j = 0; j < N; ++j) Dm.col(j) = random_vector(N, 50 + j) * 0.1;
    const Point p = random_point(N, 77 + N);
    const LinearOperator S = korvan::aslinearoperator(Q);
    const LinearOperator Sz = korvan::aslinearoperator(Qz);
    const LinearOperator D = korvan::aslinearoperator(Dm);
    const LinearOperator I = korvan::identity(N);
    const LinearOperator Z = korvan::zero(N, N);
    korvan::Array d = random_vector(N, 5).array();
    const LinearOperator G = korvan::diag(d);
    const LinearOperator P = korvan::dpi(p.u, p.v, p.w, p.cones);
    const LinearOperator P2 = korvan::dpi(p.u, p.v, -1.0, p.cones);
    const LinearOperator M = korvan::M_operator(Q, p.cones, p.u, p.v, p.w);
    std::vector<LinearOperator> ops = {
        S, Sz, D, I, Z, G, P, P2, M, M.transpose(), S + D, S - D, D - S, S * D, D * S,
        (S - I) * P + I, ((S - I) * P + I) * G - Z, S - S, (S + G) - (D * I),
        korvan::block_diag({S, korvan::scalar(3.0), D.transpose(), G}),
        korvan::block_diag({}), korvan::block_diag({korvan::identity(0), S - D}),
        korvan::block_diag({korvan::block_diag({S, I}), korvan::scalar(-2.0) * korvan::scalar(0.5)}),
        korvan::block_diag({korvan::block_diag({G, Z, I}).transpose(), korvan::zero(3, 3),
                            korvan::block_diag({I, korvan::block_diag({G, P})})}),
    };
    std::uint64_t seed = 1;
    for (const LinearOperator& A : ops) apply(A, seed++);
    // LSQR runs on the two operators it is used with
    const Vector b = random_vector(N, 9);
    feed(korvan::lsqr(M, b, 0.0, 1e-10, 1e-10, 1e8, 50).solution);
    feed(korvan::lsqr_sparse(Q, b, 0.1, 1e-10, 1e-10, 1e8, 50).solution);
    if (N <= 300) {  // the dense forms, with a signed zero, an infinity and a NaN in Q
      korvan::Matrix Qd = korvan::Matrix(Q);
      Qd(0, 0) = -0.0;
      Qd(N - 1, 0) = std::numeric_limits<double>::infinity();
      Qd(0, N - 1) = std::numeric_limits<double>::quiet_NaN();
      const korvan::Matrix Md = korvan::M_dense(Qd, p.cones, p.u, p.v, p.w);
      const korvan::Matrix Pd = korvan::dpi_dense(p.u, p.v, p.w, p.cones);
      feed(Vector(Eigen::Map<const Vector>(Md.data(), Md.size())));
      feed(Vector(Eigen::Map<const Vector>(Pd.data(), Pd.size())));
    }
  }
  if (dump) std::fclose(dump);
  std::printf("fingerprint %016llx over %lld doubles\n", static_cast<unsigned long long>(h),
              doubles);
  return 0;
}
