#!/usr/bin/env bash
# Peak resident memory of a process that builds M and runs LSQR, against the
# bytes of Q, for Q with 1e6 and 1e7 stored entries: the C++ program
# bench_peak and the same through R (bench/peak.R), each under /usr/bin/time -v.
#
#   bench/run_peak.sh BUILD_DIR        (BUILD_DIR holds bench_peak)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:?usage: run_peak.sh BUILD_DIR}"
export BENCH_DIR="$here"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

peak_kb() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'; }

echo "| process | nnz(Q) | bytes of Q | peak RSS: Q only | peak RSS: lsqr_sparse | peak RSS: M + LSQR | (M − Q only) / bytes of Q | M / (Q only + 5 solver vectors) |"
echo "|---|---|---|---|---|---|---|---|"
for nnz in 1e6 1e7; do
  n=$(awk -v z="$nnz" 'BEGIN { printf "%d", z / 10 }')
  bq=$(awk -v z="$nnz" -v n="$n" 'BEGIN { printf "%.0f", 12 * z + 4 * (n + 1) }')
  vec=$(awk -v n="$n" 'BEGIN { printf "%.0f", 5 * 8 * n }')
  q=$(peak_kb "$build/bench_peak" Q "$nnz")
  s=$(peak_kb "$build/bench_peak" S "$nnz")
  m=$(peak_kb "$build/bench_peak" M "$nnz")
  awk -v z="$nnz" -v bq="$bq" -v q="$q" -v s="$s" -v m="$m" -v vec="$vec" 'BEGIN {
    printf "| C++ | %s | %.1f MB | %.1f MB | %.1f MB | %.1f MB | %.2f | %.2f |\n", z, bq / 1e6,
      q * 1.024e-3, s * 1.024e-3, m * 1.024e-3, (m - q) * 1024 / bq, m * 1024 / (q * 1024 + vec) }'
  Rscript "$here/peak.R" make "$nnz" "$tmp/Q.rds"
  q=$(peak_kb Rscript "$here/peak.R" load "$nnz" "$tmp/Q.rds")
  s=$(peak_kb Rscript "$here/peak.R" S "$nnz" "$tmp/Q.rds")
  m=$(peak_kb Rscript "$here/peak.R" M "$nnz" "$tmp/Q.rds")
  awk -v z="$nnz" -v bq="$bq" -v q="$q" -v s="$s" -v m="$m" -v vec="$vec" 'BEGIN {
    printf "| R | %s | %.1f MB | %.1f MB | %.1f MB | %.1f MB | %.2f | %.2f |\n", z, bq / 1e6,
      q * 1.024e-3, s * 1.024e-3, m * 1.024e-3, (m - q) * 1024 / bq, m * 1024 / (q * 1024 + vec) }'
done
echo
echo "Peak RSS from /usr/bin/time -v (Maximum resident set size). 'Q only': the same process"
echo "stopped after building (C++) or loading (R) Q and the point; 5 solver vectors: x, v, w, dk, u."
