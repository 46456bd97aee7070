// LSQR per iteration: lsqr_sparse's operator and the derivative operator M
// against the floor (the same iteration with inline sparse products and no
// operator machinery), alternating the three over rounds.
//
//   bench_lsqr [rounds] [N ...]          markdown table (default 9 rounds, N = 1e3 … 1e6)
//   bench_lsqr --one floor|sparse|M N k  one run of k iterations, for callgrind
//                                        (--toggle-collect=run_one)
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "deriv/deriv.h"
#include "floor_lsqr.h"
#include "linop/constructors.h"
#include "lsqr/lsqr.h"

using namespace bench;
using korvan::LinearOperator;

namespace {

constexpr int kPerCol = 10;

int iterations_for(int N) {
  if (N <= 1000) return 400;
  if (N <= 10000) return 60;
  if (N <= 100000) return 12;
  return 4;
}

struct Problem {
  int N;
  SparseMatrix Q;
  Vector b;
  Point pt;
};

Problem make_problem(int N) {
  Problem p{N, random_sparse(N, kPerCol, 1000 + N), random_vector(N, 2000 + N),
            random_point(N, 3000 + N)};
  return p;
}

// atol = btol = conlim = 0: the run ends by the iteration limit (or a
// machine-precision stop, reported by itn).
korvan::LsqrResult run_lsqr(const LinearOperator& A, const Vector& b, int k) {
  return korvan::lsqr(A, b, 0.0, 0.0, 0.0, 0.0, k);
}

}  // namespace

// One measured call, named for callgrind's --toggle-collect.
extern "C" __attribute__((noinline)) double run_one(int what, const Problem* p,
                                                    const LinearOperator* op, int k) {
  if (what == 0) {
    const FloorResult r = floor_lsqr(p->N, p->N, p->Q.outerIndexPtr(), p->Q.innerIndexPtr(),
                                     p->Q.valuePtr(), p->b, k);
    return r.x[0] + r.itn;
  }
  const korvan::LsqrResult r = run_lsqr(*op, p->b, k);
  return r.solution[0] + r.itn;
}

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "--one") == 0) {
    const std::string what = argv[2];
    const int N = std::atoi(argv[3]);
    const int k = std::atoi(argv[4]);
    Problem p = make_problem(N);
    const LinearOperator S = korvan::aslinearoperator(p.Q);
    const LinearOperator M = korvan::M_operator(p.Q, p.pt.cones, p.pt.u, p.pt.v, p.pt.w);
    const int code = what == "floor" ? 0 : what == "sparse" ? 1 : 2;
    const double r = run_one(code, &p, code == 2 ? &M : &S, k);
    std::printf("%s N=%d k=%d checksum=%.17g\n", what.c_str(), N, k, r);
    return 0;
  }

  int rounds = 9;
  std::vector<int> Ns;
  if (argc >= 2) rounds = std::atoi(argv[1]);
  for (int i = 2; i < argc; ++i) Ns.push_back(static_cast<int>(std::atof(argv[i])));
  if (Ns.empty()) Ns = {1000, 10000, 100000, 1000000};

  std::printf("| N | nnz(Q) | dpi blocks | iters | floor s/iter | lsqr_sparse s/iter | "
              "sparse / floor, median [min, max] | lsqr_M s/iter | M / floor, median [min, max] "
              "| same iterates |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (int N : Ns) {
    Problem p = make_problem(N);
    const LinearOperator S = korvan::aslinearoperator(p.Q);
    const LinearOperator M = korvan::M_operator(p.Q, p.pt.cones, p.pt.u, p.pt.v, p.pt.w);
    const int k = iterations_for(N);

    // Agreement check (not timed): the floor computes lsqr_sparse's iterates.
    const korvan::LsqrResult ks = run_lsqr(S, p.b, k);
    const FloorResult fl = floor_lsqr(N, N, p.Q.outerIndexPtr(), p.Q.innerIndexPtr(),
                                      p.Q.valuePtr(), p.b, ks.itn);
    const bool same = ks.itn == fl.itn &&
                      std::memcmp(ks.solution.data(), fl.x.data(), sizeof(double) * N) == 0;
    const int k_M = run_lsqr(M, p.b, k).itn;

    std::vector<double> tf, ts, tm, rs, rm;
    for (int r = 0; r < rounds; ++r) {
      double t[3];
      for (int j = 0; j < 3; ++j) {
        const int what = (r + j) % 3;  // rotate the order every round
        const double t0 = now();
        run_one(what, &p, what == 2 ? &M : &S, k);
        t[what] = (now() - t0) / (what == 0 ? fl.itn : what == 1 ? ks.itn : k_M);
      }
      tf.push_back(t[0]);
      ts.push_back(t[1]);
      tm.push_back(t[2]);
      rs.push_back(t[1] / t[0]);
      rm.push_back(t[2] / t[0]);
    }
    char a[32], b[32], c[32];
    const Spread f = spread(tf), s = spread(ts), m = spread(tm), qs = spread(rs),
                 qm = spread(rm);
    std::printf("| %d | %ld | %d | %d | %s | %s | %.3f [%.3f, %.3f] | %s | %.3f [%.3f, %.3f] | %s |\n",
                N, static_cast<long>(p.Q.nonZeros()), p.pt.mix.blocks(), ks.itn,
                human(f.median, a), human(s.median, b), qs.median, qs.min, qs.max,
                human(m.median, c), qm.median, qm.min, qm.max, same ? "yes" : "NO");
    std::fflush(stdout);
  }
  std::printf("\n%d rounds; in each round the floor, lsqr_sparse's operator and M run once, in "
              "an order rotated every round; a ratio is taken within a round.\n",
              rounds);
  return 0;
}
