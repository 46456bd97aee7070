// Projection onto the exponential cone, per point, over fixed-seed points with
// N(0, 1) coordinates (all cases of the projection occur), median over rounds.
//
//   bench_exp_cone [rounds] [points]    (default 9 rounds, 100000 points)
#include <cstdio>
#include <vector>

#include "bench_common.h"
#include "cones/exp.h"

using namespace bench;

int main(int argc, char** argv) {
  const int rounds = argc >= 2 ? std::atoi(argv[1]) : 9;
  const int n = argc >= 3 ? std::atoi(argv[2]) : 100000;
  // One stream of 3n draws is cut into consecutive triples, so point 2 takes draws 6, 7 and 8.
  const Vector raw = random_vector(3 * n, 99);
  std::vector<korvan::Vector3> pts(n);
  for (int i = 0; i < n; ++i) pts[i] = korvan::Vector3(raw[3 * i], raw[3 * i + 1], raw[3 * i + 2]);
  int inside = 0, polar = 0;
  // Counted outside the clock. A point lies in −K* exactly when its negation lies in K*, hence the
  // minus sign; what neither test accepts is printed as "other".
  for (const auto& p : pts) {
    inside += korvan::in_exp(p);
    polar += korvan::in_exp_dual(-p);
  }
  std::vector<double> tp, tm;
  double sink = 0;
  for (int r = 0; r < rounds; ++r) {
    double t0 = now();
    // Adding a coordinate of each result to sink, which the last printf tests, keeps the compiler
    // from dropping the projections.
    for (const auto& p : pts) sink += korvan::project_exp_cone(p)[0];
    tp.push_back((now() - t0) / n);
    t0 = now();
    for (const auto& p : pts) sink += korvan::in_exp(p) + korvan::in_exp_dual(p);
    tm.push_back((now() - t0) / n);
  }
  // human returns the buffer it is handed, so four strings in one printf need four buffers.
  char a[32], b[32], c[32], d[32];
  const Spread sp = spread(tp), sm = spread(tm);
  std::printf("| points | in K / in −K* / other | project_exp_cone per point, median [min, max] | "
              "in_exp + in_exp_dual per point |\n|---|---|---|---|\n");
  std::printf("| %d | %d / %d / %d | %s [%s, %s] | %s |\n", n, inside, polar, n - inside - polar,
              human(sp.median, a), human(sp.min, b), human(sp.max, c), human(sm.median, d));
  std::printf("\n%d rounds.%s\n", rounds, sink == 0.5 ? " " : "");
  return 0;
}
