#!/usr/bin/env bash
# Runs korvan's testthat suite under valgrind (memcheck) against a private
# install, and fails if valgrind reports any error (invalid read or write,
# use of uninitialised memory, invalid free) or a test fails.
#
#   bash tools/valgrind.sh [TEST_FILTER]
#
# TEST_FILTER (optional) is passed to testthat::test_dir(filter =), e.g.
# "malformed" to run only test-malformed.R. The package is copied to a
# temporary directory and installed there (nothing is written into the work
# tree); the valgrind log is kept when VALGRIND_LOG names a file. Leaks are
# not checked: R keeps memory until exit by design. KORVAN_SRC may name
# another copy of the package sources to install; KORVAN_LIB may name an R
# library where korvan is already installed, which is then used as it is (no
# install; tools/test.sh does this). The whole suite takes 10–20 minutes
# under valgrind on a 2-core machine.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
filter=${1:-}
command -v valgrind >/dev/null || { echo "valgrind is not installed (apt-get install valgrind)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/korvan-valgrind.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/pkg" "$work/lib"
src=${KORVAN_SRC:-$root}   # the package sources to install (default: this work tree)
tar -C "$src" --exclude=.git --exclude='./build*' --exclude=./fuzz -cf - . | tar -C "$work/pkg" -xf -
rm -f "$work"/pkg/src/*.o "$work"/pkg/src/*/*.o "$work"/pkg/src/*.so

start=$(date +%s)
if [ -n "${KORVAN_LIB:-}" ]; then
  [ -d "$KORVAN_LIB/korvan" ] || { echo "valgrind: korvan is not installed in $KORVAN_LIB"; exit 1; }
  rmdir "$work/lib" && ln -s "$(cd "$KORVAN_LIB" && pwd)" "$work/lib"
elif ! KORVAN_KEEP_DEBUG=1 R CMD INSTALL --no-test-load -l "$work/lib" "$work/pkg" >"$work/install.log" 2>&1; then
  tail -n 40 "$work/install.log"
  echo "valgrind: package install failed"
  exit 1
fi

cat >"$work/run.R" <<EOF
suppressMessages(library(testthat))
res <- as.data.frame(test_dir("$root/tests/testthat", package = "korvan",
                              load_package = "installed", stop_on_failure = FALSE,
                              filter = if (nzchar("$filter")) "$filter" else NULL,
                              reporter = SummaryReporter\$new(show_praise = FALSE)))
bad <- sum(res\$failed > 0 | res\$error)
cat(sprintf("valgrind-testthat %d %d\n", nrow(res) - bad, bad))
EOF
log=${VALGRIND_LOG:-$work/valgrind.log}
R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" NOT_CRAN=true \
  R --vanilla -d "valgrind --error-exitcode=1 --leak-check=no --track-origins=yes --log-file=$log" \
  -f "$work/run.R" >"$work/tests.out" 2>&1
rc=$?
grep -v '^valgrind-testthat' "$work/tests.out" | tail -n 30
counts=$(grep '^valgrind-testthat' "$work/tests.out" | tail -n 1)
summary=$(grep 'ERROR SUMMARY' "$log" | tail -n 1 | sed 's/^==[0-9]*== //')
echo "valgrind: $summary"
echo "valgrind: testthat ${counts#valgrind-testthat } (test blocks passed, failed); $(( $(date +%s) - start ))s"
errors=$(printf '%s\n' "$summary" | sed -n 's/^ERROR SUMMARY: \([0-9]*\) errors.*/\1/p')
if [ "${errors:-1}" != 0 ]; then
  # the first reports, with their stacks
  grep -v '^==[0-9]*== *$' "$log" | grep -A 25 -m 5 -E 'Invalid|uninitialised|Mismatched|invalid free|overlap' | head -n 150
fi
[ "$rc" -eq 0 ] && [ "${errors:-1}" = 0 ] && [ -n "$counts" ] && [ "$(echo "$counts" | awk '{print $3}')" = 0 ]
