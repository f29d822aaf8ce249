#!/usr/bin/env bash
# Encrypted against clear upload (not part of the test suite). Builds a release tree, starts the
# cloud emulator and uploads one 1 GiB file through the Drive client's resumable path, in clear
# and encrypted, alternating, ROUNDS times each (default 2). Prints the best time of each and the
# throughput ratio encrypted / clear (goal >= 0.80), the uploader's CPU time of each round (what
# encryption costs when the line is the bottleneck) and its peak memory.
# VAULTRIX_BENCH_SIZE_MIB changes the file size (default 1024).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/emulator_env.sh

BUILD=${VAULTRIX_BENCH_BUILD_DIR:-build/release}
SIZE_MIB=${VAULTRIX_BENCH_SIZE_MIB:-1024}
ROUNDS=${ROUNDS:-2}
prepare_bench "$BUILD" encbench bench_encrypted_upload

DATA="$WORK/data.bin"
head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$DATA"
cat "$DATA" >/dev/null # into the page cache for both modes alike

start_bench_emulator "$BUILD" "$WORK"
TOKEN=$(bench_token)

declare -A BEST=([clear]="" [encrypted]="")
declare -A RSS=([clear]=0 [encrypted]=0)
for ((round = 1; round <= ROUNDS; round++)); do
    for mode in clear encrypted; do
        OUT=$(VAULTRIX_GOOGLE_API_URL="$BASE" VAULTRIX_BENCH_TOKEN="$TOKEN" \
            "$BUILD/bin/bench_encrypted_upload" "$DATA" "$mode") || { echo "$mode upload failed: $OUT"; exit 1; }
        S=$(sed -n 's/^upload_seconds=//p' <<<"$OUT")
        K=$(sed -n 's/^peak_rss_kib=//p' <<<"$OUT")
        echo "round $round $mode: $S s (uploader CPU $(sed -n 's/^cpu_seconds=//p' <<<"$OUT") s)"
        if [[ -z "${BEST[$mode]}" ]] || python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) < float(sys.argv[2]) else 1)" "$S" "${BEST[$mode]}"; then
            BEST[$mode]=$S
        fi
        ((K > RSS[$mode])) && RSS[$mode]=$K
    done
done

ratio() { python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }
echo "file: ${SIZE_MIB} MiB, best of ${ROUNDS}"
echo "clear: ${BEST[clear]} s, encrypted: ${BEST[encrypted]} s, ratio (encrypted throughput / clear) = $(ratio "${BEST[clear]}" "${BEST[encrypted]}") (goal >= 0.80)"
echo "peak resident memory: clear $((RSS[clear] / 1024)) MiB, encrypted $((RSS[encrypted] / 1024)) MiB"
