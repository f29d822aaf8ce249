#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. Any sanitizer report fails the run.
# The C++ tests then run once more in one process, in a shuffled order whose seed is printed, so
# that a test leaning on what an earlier one left behind fails here (VAULTRIX_TEST_SEED=N repeats
# an order). Arguments go to ctest; with any, or with VAULTRIX_SKIP_SHUFFLED=1, that run is left out.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

BUILD_DIR=${VAULTRIX_BUILD_DIR:-build/asan}
JOBS=${VAULTRIX_JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVAULTRIX_SANITIZE=ON >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" "$@"

if [ $# -eq 0 ] && [ "${VAULTRIX_SKIP_SHUFFLED:-0}" != 1 ]; then
    SEED=${VAULTRIX_TEST_SEED:-$(( $(date +%s) % 99999 + 1 ))}
    echo "Shuffled single-process run, seed $SEED (repeat with VAULTRIX_TEST_SEED=$SEED)"
    "$BUILD_DIR/bin/vaultrix_tests" --gtest_shuffle --gtest_random_seed="$SEED" --gtest_brief=1
fi
