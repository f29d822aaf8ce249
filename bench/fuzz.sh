#!/usr/bin/env bash
# Builds the fuzz programs of fuzz/ with clang in a build folder of their own and runs each one
# from its committed seeds (fuzz/corpus/<target>/) for SECONDS (default 300). Prints per target
# the time run, the executions and the crashes found; every input that crashed, hung or ran out
# of memory is copied to tests/fuzz-regressions/<target>/, which the test suite replays.
#
#   bench/fuzz.sh [SECONDS] [TARGET...]      (all targets when none is named)
#   JOBS=2 bench/fuzz.sh                      build jobs (default 2)
#
# One fuzzing process at a time; run it niced (nice -n 19) on a shared machine.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-300}
[[ $# -gt 0 ]] && shift
build=$root/build/fuzz
cxx=${CXX:-clang++-14}
command -v "$cxx" >/dev/null || { echo "fuzz.sh: $cxx not found (scripts/install-deps.sh)" >&2; exit 1; }

# -O1 with line tables: quick to build, fast enough to fuzz, and stack traces name the lines.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" \
  -DCMAKE_CXX_COMPILER="$cxx" \
  -DVAULTRIX_FUZZ=ON -DVAULTRIX_BUILD_TESTS=OFF -DVAULTRIX_BUILD_DESKTOP=OFF >/dev/null
cmake --build "$build" --target vaultrix_fuzz -j"${JOBS:-2}"

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for dir in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

# Faults already known and being mended elsewhere are listed in fuzz/known-faults.supp, so that
# the fuzzer looks past them; everything else halts the run and becomes a finding.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$root/fuzz/known-faults.supp"

printf '\n%-22s %8s %12s %8s\n' target seconds executions crashes
total_crashes=0
for target in "${targets[@]}"; do
  program=$build/bin/fuzz_$target
  [[ -x $program ]] || { echo "fuzz.sh: no program for $target" >&2; exit 1; }
  work=$build/corpus/$target        # what the fuzzer adds stays out of the committed seeds
  found=$build/artifacts/$target
  log=$build/logs/$target.log
  mkdir -p "$work" "$found" "$(dirname "$log")"
  rm -f "$found"/*
  start=$(date +%s)
  # A process per run (-fork), so one crash does not end the target's time; -rss_limit_mb and
  # -timeout turn a runaway input into a finding instead of a stuck machine.
  "$program" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="$found/" "$work" "$root/fuzz/corpus/$target" >"$log" 2>&1 || true
  ran=$(( $(date +%s) - start ))
  # Fork mode's status lines: "#<executions>: cov: ... time: <s>s ...".
  execs=$(grep -oE '^#[0-9]+' "$log" | tail -1 | tr -d '#' || true)
  crashes=0
  for input in "$found"/*; do
    [[ -f $input ]] || continue
    crashes=$((crashes + 1))
    mkdir -p "$root/tests/fuzz-regressions/$target"
    cp "$input" "$root/tests/fuzz-regressions/$target/"
  done
  total_crashes=$((total_crashes + crashes))
  printf '%-22s %8s %12s %8s\n' "$target" "$ran" "${execs:-0}" "$crashes"
done
echo
echo "logs: $build/logs/; crash inputs copied to tests/fuzz-regressions/ ($total_crashes)"
