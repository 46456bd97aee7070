#!/usr/bin/env bash
# Runs every test suite of korvan and ends with one line "N passed, N failed"
# over all of them:
#   1. the C++ core's GoogleTest suite, built under AddressSanitizer and
#      UndefinedBehaviorSanitizer;
#   2. the testthat suite, against the package built and installed into a
#      private library;
#   3. the fuzz of the compiled routines and the R API (counted as one check);
#   4. R CMD check --as-cran --no-manual (an ERROR or WARNING fails it);
#   5. the testthat suite again under valgrind (counted as one check; any
#      memory error fails it). KORVAN_SKIP_VALGRIND=1 leaves it out.
# Exits non-zero when anything failed.
set -uo pipefail
cd "$(dirname "$0")/.."
# the package compiles three times (install, the vignettes' build, the check):
# in parallel on every core
export MAKEFLAGS="${MAKEFLAGS:--j$(nproc 2>/dev/null || echo 2)}"
root=$(pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/korvan-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
add() { passed=$((passed + $1)); failed=$((failed + $2)); echo "== $3: $1 passed, $2 failed"; }

# 1. core tests under the sanitizers
echo "== core tests (ASan + UBSan)"
if cmake -S core_tests -B "$work/core" -DKORVAN_SANITIZE=ON >"$work/cmake.log" 2>&1 &&
   cmake --build "$work/core" -j2 >>"$work/cmake.log" 2>&1; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$work/core/core_tests" 2>&1 | tee "$work/core.log" | grep -E '^\[  (FAILED|PASSED) |ERROR: |runtime error' || true
  rc=${PIPESTATUS[0]}
  p=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$work/core.log" | tail -n 1)
  f=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) test.*/\1/p' "$work/core.log" | tail -n 1)
  p=${p:-0}; f=${f:-0}
  if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then f=1; echo "core tests exited with $rc"; tail -n 40 "$work/core.log"; fi
  add "$p" "$f" "core tests"
else
  tail -n 60 "$work/cmake.log"
  add 0 1 "core build"
fi

# 2. testthat against the built package
echo "== testthat"
lib="$work/lib"
mkdir -p "$lib"
(cd "$work" && R CMD build --no-build-vignettes --no-manual "$root" >"$work/build.log" 2>&1)
tarball=$(ls "$work"/korvan_*.tar.gz 2>/dev/null | head -n 1)
if [ -n "$tarball" ] && R CMD INSTALL -l "$lib" "$tarball" >"$work/install.log" 2>&1; then
  R_LIBS="$lib${R_LIBS:+:$R_LIBS}" NOT_CRAN=true Rscript -e '
    suppressMessages(library(testthat))
    res <- as.data.frame(test_dir("tests/testthat", package = "korvan",
                                  load_package = "installed", stop_on_failure = FALSE,
                                  reporter = "summary"))
    bad <- res$failed > 0 | res$error
    cat(sprintf("testthat-counts %d %d %d\n", sum(!bad & !res$skipped), sum(bad), sum(res$skipped)))
  ' 2>&1 | tee "$work/testthat.log" | grep -v '^testthat-counts'
  counts=$(grep '^testthat-counts' "$work/testthat.log" | tail -n 1)
  if [ -n "$counts" ]; then
    set -- $counts
    add "$2" "$3" "testthat ($4 skipped)"
  else
    add 0 1 "testthat (did not finish)"
  fi
else
  cat "$work/build.log" "$work/install.log" 2>/dev/null | tail -n 60
  add 0 1 "package build/install"
fi

# 3. fuzz: malformed and extreme arguments, each batch in its own R process
echo "== fuzz"
if [ -n "$tarball" ] && [ -d "$lib/korvan" ]; then
  bash fuzz/run.sh "$lib" >"$work/fuzz.log" 2>&1
  tail -n 12 "$work/fuzz.log"
  fz=$(grep '^fuzz: [0-9]* passed' "$work/fuzz.log" | tail -n 1)
  if [ -n "$fz" ] && [ "$(echo "$fz" | awk '{print $4}')" = "0" ]; then
    add 1 0 "fuzz"
  else
    add 0 1 "fuzz"
  fi
else
  add 0 1 "fuzz (no installed package)"
fi

# 4. R CMD check
echo "== R CMD check --as-cran --no-manual"
(cd "$work" && rm -f korvan_*.tar.gz && R CMD build "$root" >"$work/build2.log" 2>&1)
tarball=$(ls "$work"/korvan_*.tar.gz 2>/dev/null | head -n 1)
if [ -z "$tarball" ]; then
  tail -n 60 "$work/build2.log"
  add 0 1 "R CMD build"
else
  # --as-cran without the checks that need the network (CRAN's package index
  # for the incoming checks, a time server for file timestamps)
  (cd "$work" && _R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false \
     _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false _R_CHECK_SYSTEM_CLOCK_=false \
     R CMD check --as-cran --no-manual "$tarball" >"$work/check.log" 2>&1)
  status=$(grep '^Status:' "$work/check.log" | tail -n 1)
  echo "$status"
  if grep -q '^Status:' "$work/check.log" && ! echo "$status" | grep -qE 'ERROR|WARNING'; then
    grep -E '(NOTE|WARNING|ERROR)$' "$work/check.log" || true
    add 1 0 "R CMD check"
  else
    grep -B2 -A25 -E '(WARNING|ERROR)$' "$work/check.log" | head -n 120
    add 0 1 "R CMD check"
  fi
fi

# 5. the routine-level test files under valgrind, against the package installed in step 2
valgrind_filter=${KORVAN_VALGRIND_FILTER:-frame|cone-list|dense-routines|lsqr-routines|exp-cone|cone-math|roads}
if [ "${KORVAN_SKIP_VALGRIND:-0}" = 1 ]; then
  echo "== valgrind: left out (KORVAN_SKIP_VALGRIND=1)"
elif [ -d "$lib/korvan" ]; then
  echo "== testthat under valgrind ($valgrind_filter)"
  if KORVAN_LIB="$lib" bash tools/valgrind.sh "$valgrind_filter" >"$work/valgrind.log" 2>&1; then
    grep '^valgrind:' "$work/valgrind.log"
    add 1 0 "valgrind"
  else
    tail -n 60 "$work/valgrind.log"
    add 0 1 "valgrind"
  fi
else
  add 0 1 "valgrind (no installed package)"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
