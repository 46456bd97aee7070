#!/usr/bin/env bash
# Fuzz test of korvan's compiled routines and R functions, in two parts:
#   routines  every compiled routine through .Call (the nine and each one
#             after them; one without a target in fuzz/generators.R is a
#             failure) and the kernel functions (batches 1..FUZZ_BATCHES, and
#             batch 0 under gctorture);
#   user API  cones(), as_cones(), cone_dim(), project_cone(), in_cone(), the
#             exponential-cone functions, solve_cone_program(), cone_solution(),
#             solution_quality(), derivative(), adjoint_derivative(),
#             jacobian() and print()/summary() of their results, on small
#             planted programs, with forged cone and solution objects
#             (batches 1001..1000+FUZZ_API_BATCHES; fuzz/api.R).
#
#   bash fuzz/run.sh [LIBRARY]
#
# LIBRARY is an R library where korvan is installed (default: $R_LIBS); the
# script installs nothing. Each batch of seeded cases runs in its own Rscript
# process under `timeout`, so a crash or a hang ends only that process: the
# driver reports the last case the batch logged (the one that was running),
# then resumes the batch after it. Every call must return a value of the
# documented kind or raise an R error; a crash, a hang, an R warning (other
# than R's documented coercion warnings from the compiled routines), a result
# of the wrong kind or a suspicious error (bad_alloc, a negative size in a
# message, ...) is a failure. So is a call that changes one of its arguments
# (compared by serialize() before and after), options(), an output diversion
# or, for the R functions, .Random.seed (or creates it). For the user API
# also: a warning or message that is not korvan's own (classes korvan_warning,
# korvan_message), an error that names none of the arguments the case broke,
# and an error from a case that broke nothing (fuzz/batch.R says how).
#
# Settings (environment): FUZZ_SEED (1), FUZZ_BATCHES (routine batches, 16),
# FUZZ_CASES (cases per routine batch, 400), FUZZ_API_BATCHES (user-API
# batches, 20), FUZZ_API_CASES (cases per user-API batch, 550), FUZZ_TIMEOUT
# (seconds per batch process, 120), FUZZ_JOBS (parallel processes, 2),
# FUZZ_GCT_CASES (cases of the compiled routines run under gctorture in one
# extra batch, which exposes unprotected R values; 30; that batch is only cut
# short, not failed, by the time limit), FUZZ_LOGS (keep the logs in this
# directory).
#
# The last line is "fuzz: N passed, N failed", counting calls: a call passes
# when it returned a value of the right kind or raised an R error without
# failing any of the checks above; a crashed or hung call counts as one failed
# call. Exit status 0 exactly when nothing failed.
#
# Rerun one case with its arguments printed:
#   R_LIBS=LIBRARY Rscript fuzz/batch.R SEED BATCH K K /dev/null /dev/null show
# A crash that needs the cases before it (memory damaged earlier) shows by
# rerunning the batch from 1; FUZZ_SKIP (regex of target names to leave out),
# FUZZ_ONLY (comma-separated case numbers) and FUZZ_GC_EACH=1 (a full
# collection after every call) help to narrow it down.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" = "--one-batch" ]; then
  # Internal: runs batch $2 to its end, restarting after a crash or a hang.
  b=$2
  if [ "$b" = 0 ]; then export FUZZ_GCTORTURE=1 FUZZ_CASES=$FUZZ_GCT_CASES; fi
  if [ "$b" -ge 1000 ]; then export FUZZ_CASES=$FUZZ_API_CASES; fi
  log="$FUZZ_WORK/batch-$b.log"; res="$FUZZ_WORK/batch-$b.res"; out="$FUZZ_WORK/batch-$b.out"
  : >"$log"; : >"$res"
  from=1
  while [ "$from" -le "$FUZZ_CASES" ]; do
    timeout -k 5 "$FUZZ_TIMEOUT" Rscript --vanilla "$here/batch.R" "$FUZZ_SEED" "$b" "$from" \
      "$FUZZ_CASES" "$log" "$res" >>"$out" 2>&1
    rc=$?
    if grep -q "^DONE batch $b cases $from\.\." "$log"; then
      if grep -q 'stack imbalance' "$out"; then
        echo "FAIL stack imbalance reported by R in batch $b (see its output)" >>"$res"
      fi
      break
    fi
    last=$(grep '^CASE ' "$log" | tail -n 1)
    k=$(printf '%s\n' "$last" | sed -n "s/^CASE case $b\/\([0-9]*\) .*/\1/p")
    if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then what=HANG; else what=CRASH; fi
    if [ "$b" = 0 ] && [ "$what" = HANG ]; then
      # under gctorture a call can be slow without hanging: the time limit
      # ends the batch, not counted as a failure (hangs are the other
      # batches' business)
      echo "NOTE gctorture batch stopped by the time limit at: $(grep '^CASE ' "$log" | tail -n 1 | cut -c1-200)" >>"$res"
      break
    fi
    echo "--- process of batch $b ended with exit status $rc after: $(grep '^CASE ' "$log" | tail -n 1 | cut -c1-300)" >>"$out"
    if [ -z "$k" ] || [ "$k" -lt "$from" ]; then
      # died before its first case: nothing to resume
      echo "$what batch $b before its first case (exit $rc): $(tail -n 5 "$out" | tr '\n' ' ')" >>"$res"
      break
    fi
    echo "$what (exit $rc) $last" | cut -c1-2000 >>"$res"
    echo "REPRO R_LIBS=$R_LIBS Rscript $here/batch.R $FUZZ_SEED $b $k $k /dev/null /dev/null show" >>"$res"
    from=$((k + 1))
  done
  exit 0
fi

lib=${1:-${R_LIBS:-}}
if [ -z "$lib" ]; then
  echo "usage: bash fuzz/run.sh LIBRARY   (an R library where korvan is installed)" >&2
  exit 2
fi
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
export FUZZ_SEED=${FUZZ_SEED:-1} FUZZ_CASES=${FUZZ_CASES:-400} FUZZ_TIMEOUT=${FUZZ_TIMEOUT:-120}
export FUZZ_GCT_CASES=${FUZZ_GCT_CASES:-30} FUZZ_API_CASES=${FUZZ_API_CASES:-550}
batches=${FUZZ_BATCHES:-16}
api_batches=${FUZZ_API_BATCHES:-20}
jobs=${FUZZ_JOBS:-2}
if ! Rscript --vanilla -e 'suppressPackageStartupMessages(library(korvan))' >/dev/null 2>&1; then
  echo "fuzz: korvan cannot be loaded from $lib" >&2
  echo "fuzz: 0 passed, 1 failed"
  exit 1
fi
if [ -n "${FUZZ_LOGS:-}" ]; then
  mkdir -p "$FUZZ_LOGS"; export FUZZ_WORK=$(cd "$FUZZ_LOGS" && pwd)
else
  export FUZZ_WORK=$(mktemp -d "${TMPDIR:-/tmp}/korvan-fuzz.XXXXXX")
  trap 'rm -rf "$FUZZ_WORK"' EXIT
fi

start=$(date +%s)
echo "fuzz: seed $FUZZ_SEED; routines: $batches batches of $FUZZ_CASES cases and $FUZZ_GCT_CASES under gctorture; user API: $api_batches batches of $FUZZ_API_CASES cases; $jobs at a time, ${FUZZ_TIMEOUT}s per process"
gct_batch=; [ "$FUZZ_GCT_CASES" -gt 0 ] && gct_batch=0
{ [ -n "$gct_batch" ] && echo 0
  [ "$api_batches" -gt 0 ] && seq 1001 $((1000 + api_batches))
  seq 1 "$batches"; } | xargs -P "$jobs" -I{} bash "$0" --one-batch {}

sum_count() { cat "$FUZZ_WORK"/batch-*.res 2>/dev/null | awk -v k="$1" '$1 == "count" && $2 == k { s += $3 } END { print s + 0 }'; }
calls=$(cat "$FUZZ_WORK"/batch-*.log | grep -c '^CASE ')
api_calls=$(cat "$FUZZ_WORK"/batch-*.log | grep -c '^CASE case 1[0-9][0-9][0-9]/')
crashes=$(cat "$FUZZ_WORK"/batch-*.res | grep -c '^CRASH')
hangs=$(cat "$FUZZ_WORK"/batch-*.res | grep -c '^HANG')
fails=$(cat "$FUZZ_WORK"/batch-*.res | grep -c '^FAIL')
slowest=$(cat "$FUZZ_WORK"/batch-*.res | awk '$1 == "slowest" && $2 > m { m = $2 } END { print m + 0 }')
messages=$(cat "$FUZZ_WORK"/batch-*.res | grep '^MSG ' | sort -u | wc -l)

echo "calls made:          $calls ($((calls - api_calls)) to the routines and kernels, $api_calls to the user API)"
echo "values returned:     $(sum_count ok)"
echo "R errors (expected): $(sum_count errors) ($messages distinct messages)"
echo "coercion warnings:   $(sum_count coercion_warnings) (R's documented coercions, not failures)"
echo "crashes:             $crashes"
echo "hangs:               $hangs"
echo "warnings:            $(sum_count warnings)"
echo "wrong results:       $(sum_count bad_results)"
echo "suspicious errors:   $(sum_count suspicious_errors)"
echo "later calls changed: $(sum_count canary_failures) (a well-formed call gave another result afterwards)"
echo "arguments changed:   $(sum_count inputs_changed)"
echo "state changed:       $(sum_count state_changed) (.Random.seed, options(), sinks)"
echo "leaked messages:     $(sum_count leaks)"
echo "errors from well-formed calls: $(sum_count unexpected_errors)"
echo "errors naming no broken argument: $(sum_count unnamed_errors)"
echo "slowest call:        ${slowest}s; wall time $(( $(date +%s) - start ))s"
echo "time per target (calls, seconds in the calls):"
cat "$FUZZ_WORK"/batch-*.res | awk '$1 == "target" { n[$2] += $3; t[$2] += $4 } END { for (k in n) printf "  %-36s %6d %8.2f\n", k, n[k], t[k] }' | sort -k3 -nr | head -n 8
cat "$FUZZ_WORK"/batch-*.res | grep -E '^(CRASH|HANG|REPRO|FAIL|NOTE)' | cut -c1-1500
failed=$((crashes + hangs + fails))
passed=$((calls - fails))
[ "$passed" -lt 0 ] && passed=0
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
