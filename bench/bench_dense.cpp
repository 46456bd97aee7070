// Dense road: M_dense and the two direct solves against bare Eigen doing the
// same products and the same LDLT, alternating over rounds.
//
//   bench_dense [rounds] [N ...]     (default 5 rounds, N = 250, 500, 1000, 2000)
#include <Eigen/Cholesky>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench_common.h"
#include "deriv/deriv.h"

using namespace bench;
using korvan::Matrix;

namespace {

Matrix random_dense(int n, std::uint64_t seed) {
  Rng rng(seed);
  Matrix A(n, n);
  for (Eigen::Index j = 0; j < n; ++j)
    for (Eigen::Index i = 0; i < n; ++i) A(i, j) = rng.normal() / std::sqrt(double(n));
  return A;
}

// (Q − I)·P + I: P from korvan's dpi_dense (the cone derivatives, the same work
// for both), then the product and two diagonal updates in plain Eigen.
Matrix bare_M(const Matrix& Q, const Point& pt) {
  const Matrix P = korvan::dpi_dense(pt.u, pt.v, pt.w, pt.cones);
  Matrix QmI = Q;
  QmI.diagonal().array() -= 1.0;
  Matrix R = QmI * P;
  R.diagonal().array() += 1.0;
  return R;
}

Vector bare_solve(const Matrix& M, const Vector& rhs) {
  Matrix A = M.transpose() * M;
  Eigen::LDLT<Matrix> ldlt(A);
  return ldlt.solve(M.transpose() * rhs);
}

Vector bare_solve_adjoint(const Matrix& M, const Vector& dz) {
  Matrix A = M * M.transpose();
  Eigen::LDLT<Matrix> ldlt(A);
  return ldlt.solve(M * dz);
}

double sink = 0;

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::vector<int> Ns;
  if (argc >= 2) rounds = std::atoi(argv[1]);
  for (int i = 2; i < argc; ++i) Ns.push_back(std::atoi(argv[i]));
  if (Ns.empty()) Ns = {250, 500, 1000, 2000};

  std::printf("| N | M_dense | bare (Q − I)·P + I | ratio [min, max] | solve_derivative | bare "
              "MᵀM, LDLT | ratio [min, max] | solve_adjoint | bare MMᵀ, LDLT | ratio [min, max] "
              "|\n|---|---|---|---|---|---|---|---|---|---|\n");
  for (int N : Ns) {
    const Point pt = random_point(N, 500 + N);
    const Matrix Q = random_dense(N, 600 + N);
    const Vector rhs = random_vector(N, 700 + N);
    const Matrix M = korvan::M_dense(Q, pt.cones, pt.u, pt.v, pt.w);
    const Matrix MT = M.transpose();
    std::vector<double> t[6], r[3];
    // calls per sample: one at N = 1000 and above, more for small N, where a
    // single call of a few milliseconds is at the mercy of the machine
    const int reps = std::max(1, static_cast<int>(5e8 / (double(N) * N * N)));
    for (int k = 0; k < rounds; ++k) {
      double s[6];
      for (int j = 0; j < 6; ++j) {
        const int what = (j + k) % 6;  // rotate the order every round
        const double t0 = now();
        for (int rep = 0; rep < reps; ++rep) {
          switch (what) {
            case 0: sink += korvan::M_dense(Q, pt.cones, pt.u, pt.v, pt.w)(0, 0); break;
            case 1: sink += bare_M(Q, pt)(0, 0); break;
            case 2: sink += korvan::_solve_derivative_dense(M, MT, rhs)[0]; break;
            case 3: sink += bare_solve(M, rhs)[0]; break;
            case 4: sink += korvan::_solve_adjoint_derivative_dense(M, MT, rhs)[0]; break;
            case 5: sink += bare_solve_adjoint(M, rhs)[0]; break;
          }
        }
        s[what] = (now() - t0) / reps;
      }
      for (int j = 0; j < 6; ++j) t[j].push_back(s[j]);
      for (int j = 0; j < 3; ++j) r[j].push_back(s[2 * j] / s[2 * j + 1]);
    }
    char b[6][32];
    Spread m[6], q[3];
    for (int j = 0; j < 6; ++j) m[j] = spread(t[j]);
    for (int j = 0; j < 3; ++j) q[j] = spread(r[j]);
    std::printf("| %d | %s | %s | %.3f [%.3f, %.3f] | %s | %s | %.3f [%.3f, %.3f] | %s | %s | "
                "%.3f [%.3f, %.3f] |\n",
                N, human(m[0].median, b[0]), human(m[1].median, b[1]), q[0].median, q[0].min,
                q[0].max, human(m[2].median, b[2]), human(m[3].median, b[3]), q[1].median,
                q[1].min, q[1].max, human(m[4].median, b[4]), human(m[5].median, b[5]),
                q[2].median, q[2].min, q[2].max);
    std::fflush(stdout);
  }
  std::printf("\n%d rounds, medians (each sample the mean of 5·10⁸/N³ calls, at least one); a ratio is korvan / bare Eigen within one round. Both "
              "forms of M get P from korvan's dpi_dense (the cone derivatives).%s\n",
              rounds, sink == 0.123 ? " " : "");
  return 0;
}
