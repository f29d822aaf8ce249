#!/usr/bin/env bash
# Folder backup benchmark (not part of the test suite). Builds a release tree, starts the cloud
# emulator with its request log, makes a source tree of 5,000 small files in 50 folders and runs
# the folder synchronisation twice: a first run that uploads everything, then an unchanged run.
# Prints for the second run the requests by kind (goal: no uploads, only the folder listings and
# folder look-ups) and its wall time against `find SRC -type f -exec md5sum {} +` (goal <= 1.5).
# VAULTRIX_BENCH_FILES / VAULTRIX_BENCH_FOLDERS change the tree (default 5000 / 50).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/emulator_env.sh

BUILD=${VAULTRIX_BENCH_BUILD_DIR:-build/release}
FILES=${VAULTRIX_BENCH_FILES:-5000}
FOLDERS=${VAULTRIX_BENCH_FOLDERS:-50}
prepare_folder_bench "$BUILD" bench

SRC="$WORK/src"
python3 - "$SRC" "$FILES" "$FOLDERS" <<'PY'
import os, sys
src, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(files):
    d = os.path.join(src, "klasor%02d" % (i % folders))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "dosya%05d.txt" % i), "w") as f:
        f.write(("satir %d\n" % i) * (1 + i % 40))
PY

start_bench_emulator "$BUILD" "$WORK"
export VAULTRIX_GOOGLE_API_URL="$BASE"
export VAULTRIX_BENCH_TOKEN=$(bench_token)
ROOT=$(curl -sf "$BASE/__admin/drive" | python3 -c 'import json,sys; print(json.load(sys.stdin)["rootId"])')

requests() {
    curl -sf "$BASE/__admin/requests" | python3 -c '
import json, sys
log = [r for r in json.load(sys.stdin) if not r["path"].startswith("/__admin")]
uploads = sum(1 for r in log if r["path"].startswith("/upload/"))
lists = sum(1 for r in log if r["method"] == "GET" and r["path"].rstrip("/") == "/drive/v3/files")
print("requests=%d uploads=%d listings_and_lookups=%d other=%d" % (len(log), uploads, lists, len(log) - uploads - lists))'
}

echo "tree: $FILES files in $FOLDERS folders"
curl -sf -X DELETE "$BASE/__admin/requests" >/dev/null
FIRST=$("$BUILD/bin/folder_sync_bench" "$SRC" "$ROOT" FolderBench)
echo "first run:  $(sed -n 's/^run_seconds=//p' <<<"$FIRST") s, $(sed -n 's/^message=//p' <<<"$FIRST")"
echo "            $(requests)"

# The floor: hashing every file once (warm page cache for both).
find "$SRC" -type f -exec md5sum {} + >/dev/null
T0=$(date +%s.%N)
find "$SRC" -type f -exec md5sum {} + >/dev/null
T1=$(date +%s.%N)
MD5_S=$(python3 -c "print('%.3f' % ($T1 - $T0))")

curl -sf -X DELETE "$BASE/__admin/requests" >/dev/null
SECOND=$("$BUILD/bin/folder_sync_bench" "$SRC" "$ROOT" FolderBench)
SECOND_S=$(sed -n 's/^run_seconds=//p' <<<"$SECOND")
echo "second run: $SECOND_S s, $(sed -n 's/^message=//p' <<<"$SECOND")"
echo "            $(requests)"
echo "            goal: uploads=0, listings_and_lookups <= folders + 1 listing pages + $FOLDERS look-ups"
echo "md5sum of the tree: $MD5_S s"
python3 -c "import sys; print('ratio second run / md5sum = %.2f (goal <= 1.5)' % (float(sys.argv[1]) / float(sys.argv[2])))" "$SECOND_S" "$MD5_S"
