#!/usr/bin/env bash
# Benchmark of the cloud emulator: one resumable upload of a large file (2 GiB by default) in 8 MiB
# chunks. Prints the emulator's throughput as a ratio of `cp` of the same file on the same disk,
# and the emulator's peak resident memory (goal: under 64 MiB, at disk speed).
#
#   bench/emulator_upload.sh [SIZE_MIB] [CHUNK_MIB]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/emulator_env.sh

SIZE_MIB=${1:-2048}
CHUNK_MIB=${2:-8}
BUILD_DIR=${VAULTRIX_BENCH_BUILD_DIR:-build/bench}

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j 2 --target vaultrix-cloud-emulator emulator_upload_client >/dev/null

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vaultrix-emu-bench-XXXXXX")
EMU_PID=""
cleanup() {
  if [[ -n "$EMU_PID" ]]; then kill "$EMU_PID" 2>/dev/null || true; wait "$EMU_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

now() { date +%s.%N; }
mib_per_s() { awk -v m="$1" -v s="$2" 'BEGIN { printf "%.1f", m / s }'; }

echo "Writing a ${SIZE_MIB} MiB test file..."
head -c $((SIZE_MIB * 1048576)) /dev/urandom > "$WORK/data.bin"
sync

# Reference: the disk's own speed for the same bytes.
t0=$(now); cp "$WORK/data.bin" "$WORK/copy.bin"; sync; t1=$(now)
CP_SECONDS=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
rm -f "$WORK/copy.bin"; sync

start_bench_emulator "$BUILD_DIR" "$WORK"
TOKEN=$(bench_token)

t0=$(now)
"$BUILD_DIR/bin/emulator_upload_client" "$BASE" "$TOKEN" "$WORK/data.bin" "$CHUNK_MIB" > "$WORK/result.txt"
sync
t1=$(now)
EMU_SECONDS=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
PEAK_KIB=$(awk '/^VmHWM:/{print $2}' "/proc/$EMU_PID/status")

REMOTE_MD5=$(awk '/^md5Checksum /{print $2}' "$WORK/result.txt")
LOCAL_MD5=$(md5sum "$WORK/data.bin" | cut -d' ' -f1)

echo "file size:            ${SIZE_MIB} MiB, chunks of ${CHUNK_MIB} MiB"
echo "cp (reference):       $(mib_per_s "$SIZE_MIB" "$CP_SECONDS") MiB/s"
echo "emulator upload:      $(mib_per_s "$SIZE_MIB" "$EMU_SECONDS") MiB/s"
echo "ratio emulator / cp:  $(awk -v a="$CP_SECONDS" -v b="$EMU_SECONDS" 'BEGIN { printf "%.2f", a / b }')"
echo "emulator peak RSS:    $(awk -v k="$PEAK_KIB" 'BEGIN { printf "%.1f", k / 1024 }') MiB (goal: under 64 MiB)"
echo "md5Checksum matches:  $([[ "$REMOTE_MD5" == "$LOCAL_MD5" ]] && echo yes || echo "NO ($REMOTE_MD5 vs $LOCAL_MD5)")"
[[ "$REMOTE_MD5" == "$LOCAL_MD5" && "$PEAK_KIB" -lt 65536 ]]
