#!/usr/bin/env bash
# LSQR per iteration in instructions (valgrind --tool=callgrind, counting only
# inside the measured call): the floor, lsqr_sparse's operator and M. The counts
# repeat exactly from run to run, unlike times on a shared machine.
#
#   bench/run_callgrind.sh BUILD_DIR [N ...]      (default N = 1e3 1e4 1e5)
set -euo pipefail
build="${1:?usage: run_callgrind.sh BUILD_DIR [N ...]}"
shift
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(1000 10000 100000)
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

irefs() {
  valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.out" --toggle-collect=run_one \
    "$build/bench_lsqr" --one "$@" 2>&1 | awk '/I *refs:/ { gsub(",", "", $NF); print $NF }'
}

echo "| N | iters | floor Ir/iter | lsqr_sparse Ir/iter | sparse / floor | lsqr_M Ir/iter | M / floor |"
echo "|---|---|---|---|---|---|---|"
for n in "${sizes[@]}"; do
  k=$(awk -v n="$n" 'BEGIN { print (n <= 1000 ? 200 : (n <= 10000 ? 40 : 8)) }')
  f=$(irefs floor "$n" "$k")
  s=$(irefs sparse "$n" "$k")
  m=$(irefs M "$n" "$k")
  awk -v n="$n" -v k="$k" -v f="$f" -v s="$s" -v m="$m" 'BEGIN {
    printf "| %d | %d | %.0f | %.0f | %.3f | %.0f | %.3f |\n", n, k, f / k, s / k, s / f, m / k, m / f }'
done
echo
echo "Instructions executed inside one LSQR call of 'iters' iterations (its set-up included, the"
echo "same for all three), divided by the iterations."
