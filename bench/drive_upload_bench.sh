#!/usr/bin/env bash
# Upload and MD5 benchmarks (not part of the test suite). Builds a release tree, starts the cloud
# emulator, and in one run measures:
#   - a resumable upload of a 1 GiB file by Vaultrix against curl sending the same file to the same
#     emulator in one request (throughput ratio, goal >= 0.8), and Vaultrix's peak memory (<= 48 MiB);
#   - Vaultrix's MD5 of the file against md5sum (throughput ratio, goal >= 0.9).
# VAULTRIX_BENCH_SIZE_MIB changes the file size (default 1024).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/emulator_env.sh

BUILD=${VAULTRIX_BENCH_BUILD_DIR:-build/release}
SIZE_MIB=${VAULTRIX_BENCH_SIZE_MIB:-1024}
prepare_bench "$BUILD" bench bench_drive_upload bench_md5

DATA="$WORK/data.bin"
head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$DATA"
SIZE=$(stat -c %s "$DATA")

start_bench_emulator "$BUILD" "$WORK"
TOKEN=$(bench_token)

now() { date +%s.%N; }
ratio() { python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }

# MD5: md5sum first (it also brings the file into the page cache for every later reader).
md5sum "$DATA" >/dev/null
T0=$(now); REF_MD5=$(md5sum "$DATA" | cut -d' ' -f1); T1=$(now)
MD5SUM_S=$(python3 -c "print('%.3f' % ($T1 - $T0))")
OUT=$("$BUILD/bin/bench_md5" "$DATA")
OUR_MD5_S=$(sed -n 's/^md5_seconds=//p' <<<"$OUT")
OUR_MD5=$(sed -n 's/^md5=//p' <<<"$OUT")
[[ "$OUR_MD5" == "$REF_MD5" ]] || { echo "MD5 differs: $OUR_MD5 vs $REF_MD5"; exit 1; }

# Reference upload: curl, one resumable session, the whole file in one PUT.
SESSION=$(curl -sf -D - -o /dev/null -X POST -H "Authorization: Bearer $TOKEN" \
    -H 'Content-Type: application/json; charset=UTF-8' -H "X-Upload-Content-Length: $SIZE" \
    --data '{"name":"curl.bin"}' "$BASE/upload/drive/v3/files?uploadType=resumable&fields=id,size,md5Checksum" |
    awk 'tolower($1)=="location:"{print $2}' | tr -d '\r')
CURL_S=$(curl -sf -o "$WORK/curl.answer" -w '%{time_total}' -X PUT -H 'Expect:' -T "$DATA" "$SESSION")
grep -q "$REF_MD5" "$WORK/curl.answer" || { echo "curl upload incomplete"; exit 1; }

OUT=$(VAULTRIX_GOOGLE_API_URL="$BASE" VAULTRIX_BENCH_TOKEN="$TOKEN" "$BUILD/bin/bench_drive_upload" "$DATA")
OUR_UP_S=$(sed -n 's/^upload_seconds=//p' <<<"$OUT")
RSS_KIB=$(sed -n 's/^peak_rss_kib=//p' <<<"$OUT")
[[ "$(sed -n 's/^drive_md5=//p' <<<"$OUT")" == "$REF_MD5" ]] || { echo "Vaultrix upload MD5 differs"; exit 1; }

echo "file: ${SIZE_MIB} MiB"
echo "md5sum: ${MD5SUM_S} s, Vaultrix MD5: ${OUR_MD5_S} s, ratio (Vaultrix throughput / md5sum) = $(ratio "$MD5SUM_S" "$OUR_MD5_S") (goal >= 0.90)"
echo "curl one request: ${CURL_S} s, Vaultrix resumable 8 MiB chunks: ${OUR_UP_S} s, ratio (Vaultrix throughput / curl) = $(ratio "$CURL_S" "$OUR_UP_S") (goal >= 0.80)"
echo "Vaultrix uploader peak resident memory: $((RSS_KIB / 1024)) MiB (${RSS_KIB} KiB, goal <= 48 MiB)"
