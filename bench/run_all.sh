#!/usr/bin/env bash
# Runs the whole benchmark suite and prints every table (markdown) to stdout.
#
#   KORVAN_LIB=/path/to/private/lib bench/run_all.sh [BUILD_DIR]
#
# BUILD_DIR (default /tmp/korvan-bench-build) receives the C++ programs. The R
# scripts need korvan installed in KORVAN_LIB (see bench/README.md). About an
# hour on a 2-core machine (the derivative scripts at the end about 45 minutes
# of it, system.R about 30).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-/tmp/korvan-bench-build}"
export BENCH_DIR="$here"

cmake -S "$here" -B "$build" > /dev/null
cmake --build "$build" -j2 > /dev/null

section() { printf '\n## %s\n\n' "$1"; }

echo "# korvan benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo
echo "Machine: $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(nproc) cores," \
     "$(awk '/MemTotal/ {printf "%.0f GB", $2 / 1048576}' /proc/meminfo) RAM; $(uname -sr);" \
     "$(g++ --version | head -1); $(R --version | head -1)"
if [ -n "${GLIBC_TUNABLES:-}" ]; then echo; echo "GLIBC_TUNABLES=$GLIBC_TUNABLES"; fi

section "LSQR per iteration, C++ (korvan vs the floor)"
"$build/bench_lsqr" 9
section "LSQR per iteration, C++, with glibc's heap trimming and mmap of large blocks turned off"
GLIBC_TUNABLES=glibc.malloc.trim_threshold=4000000000:glibc.malloc.mmap_threshold=4000000000 \
  "$build/bench_lsqr" 9 1e4 1e5 1e6
section "LSQR per iteration, instruction counts (callgrind)"
"$here/run_callgrind.sh" "$build"
section "LSQR per iteration from R (korvan vs the floor vs plain R)"
Rscript "$here/lsqr.R" 9
section "Set-up of one call, C++ (building M vs a plain copy of Q)"
"$build/bench_setup" 9
section "Set-up of one call from R (conversion, copy, building M vs a plain copy of Q)"
Rscript "$here/setup.R" 9
section "Peak memory"
"$here/run_peak.sh" "$build"
section "Memory held by an operator expression of depth 4"
"$build/bench_operator_memory" 1e6 1e7
section "Dense road, C++ (korvan vs bare Eigen)"
"$build/bench_dense" 3
section "Dense road from R (korvan vs R's solve)"
Rscript "$here/dense.R" 3
section "Exponential cone, C++"
"$build/bench_exp_cone" 9
section "Exponential cone and call cost from R"
Rscript "$here/exp_cone.R"
section "Solver overhead: korvan's own time around each solver"
Rscript "$here/solver_overhead.R"
section "Refinement of the solver's point"
Rscript "$here/refine.R"
section "Derivative roads: sparse, LSQR, dense"
Rscript "$here/roads.R"
section "A later derivative taken apart (logistic family)"
Rscript "$here/later_call.R"
section "The steps to the kinks after a derivative (derivative_range)"
Rscript "$here/kink_range.R"
section "Quadratic objectives"
Rscript "$here/quadratic.R"
Rscript "$here/degenerate.R"
section "Linearised system in compiled code: end to end"
Rscript "$here/system.R"
