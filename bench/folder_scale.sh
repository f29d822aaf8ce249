#!/usr/bin/env bash
# Folder backups at scale (not part of the test suite). Builds the release tree, starts the cloud
# emulator and prints three figures with their goals, each measured in this script run:
#   1. parallel uploads: first run of 2,000 small files in 20 folders with 50 ms emulator latency,
#      four uploads at once against one at a time (goal: ratio <= 0.3);
#   2. hash cache: unchanged re-run of 5,000 files of >= 1 GiB: bytes the run read against the
#      tree (goal < 1%), wall time against `find | xargs md5sum` (goal <= 0.5), uploads (goal 0);
#   3. memory: peak resident size of runs over 100,000 files (goal < 200 MiB).
# The Drive request pacer runs at VAULTRIX_BENCH_RATE starts a second (default 100 here: at the
# product's default of 10 a second the pacer, not the uploads, sets the pace of any run of
# thousands of files). Trees are removed at the end; run it with `nice`.
# VAULTRIX_BENCH_PARTS=123 picks the parts.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/emulator_env.sh

BUILD=${VAULTRIX_BENCH_BUILD_DIR:-build/release}
PARTS=${VAULTRIX_BENCH_PARTS:-123}
export VAULTRIX_BENCH_RATE=${VAULTRIX_BENCH_RATE:-100}
prepare_folder_bench "$BUILD" scale

# make_tree DIR FILES FOLDERS BYTES_PER_FILE
make_tree() {
    python3 - "$@" <<'PY'
import os, sys
src, files, folders, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
block = os.urandom(1 << 16)
for i in range(files):
    d = os.path.join(src, "klasor%03d" % (i % folders))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "dosya%06d.bin" % i), "wb") as f:
        head = b"%d\n" % i
        f.write(head)
        left = size - len(head)
        while left > 0:
            f.write(block[: min(left, len(block))])
            left -= min(left, len(block))
PY
}

start_bench_emulator "$BUILD" "$WORK"
export VAULTRIX_GOOGLE_API_URL="$BASE"
export VAULTRIX_BENCH_TOKEN=$(bench_token)
ROOT=$(curl -sf "$BASE/__admin/drive" | python3 -c 'import json,sys; print(json.load(sys.stdin)["rootId"])')
# Real Drive pages listings by up to 1,000 entries.
curl -sf -X POST -H 'Content-Type: application/json' -d '{"maxPageSize":1000,"shortPages":false}' \
    "$BASE/__admin/policies" >/dev/null

admin() { curl -sf -X "$1" -H 'Content-Type: application/json' ${3:+-d "$3"} "$BASE/__admin/$2" >/dev/null; }
value() { sed -n "s/^$1=//p" <<<"$2"; }
uploads() {
    curl -sf "$BASE/__admin/requests" |
        python3 -c 'import json,sys; print(sum(1 for r in json.load(sys.stdin) if r["path"].startswith("/upload/")))'
}
ratio() { python3 -c "import sys; print('%.3f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }

if [[ $PARTS == *1* ]]; then
    SRC="$WORK/small"
    make_tree "$SRC" 2000 20 200
    admin POST latency '{"ms":50}'
    SERIAL=$(VAULTRIX_BENCH_CONCURRENCY=1 "$BUILD/bin/folder_sync_bench" "$SRC" "$ROOT" Serial)
    PARALLEL=$(VAULTRIX_BENCH_CONCURRENCY=4 "$BUILD/bin/folder_sync_bench" "$SRC" "$ROOT" Parallel)
    admin DELETE latency
    S=$(value run_seconds "$SERIAL")
    P=$(value run_seconds "$PARALLEL")
    echo "1. 2,000 files, 20 folders, 50 ms latency, $VAULTRIX_BENCH_RATE requests/s"
    echo "   serial:   $S s, $(value message "$SERIAL")"
    echo "   parallel: $P s, $(value message "$PARALLEL")"
    echo "   ratio parallel/serial = $(ratio "$P" "$S") (goal <= 0.3)"
    rm -rf "$SRC"
fi

if [[ $PARTS == *2* ]]; then
    SRC="$WORK/big"
    make_tree "$SRC" 5000 50 216000
    TREE=$(du -sb "$SRC" | cut -f1)
    export VAULTRIX_BENCH_PLAN_ID=bench-cache VAULTRIX_BENCH_CONCURRENCY=4
    FIRST=$("$BUILD/bin/folder_sync_bench" "$SRC" "$ROOT" Cache)
    # The floor: hashing every file once (warm page cache for both).
    (cd "$SRC" && find . -type f -print0 | xargs -0 md5sum >/dev/null)
    T0=$(date +%s.%N)
    (cd "$SRC" && find . -type f -print0 | xargs -0 md5sum >/dev/null)
    T1=$(date +%s.%N)
    MD5_S=$(python3 -c "print('%.3f' % ($T1 - $T0))")
    admin DELETE requests
    SECOND=$("$BUILD/bin/folder_sync_bench" "$SRC" "$ROOT" Cache)
    unset VAULTRIX_BENCH_PLAN_ID
    S=$(value run_seconds "$SECOND")
    echo "2. 5,000 files, $TREE bytes"
    echo "   first run:  $(value run_seconds "$FIRST") s, $(value message "$FIRST")"
    echo "   second run: $S s, $(value message "$SECOND")"
    echo "   bytes read $(value read_bytes "$SECOND") = $(ratio "$(value read_bytes "$SECOND")" "$TREE") of the tree (goal < 0.01)"
    echo "   find | xargs md5sum: $MD5_S s; ratio second run/md5sum = $(ratio "$S" "$MD5_S") (goal <= 0.5)"
    echo "   uploads in the second run: $(uploads) (goal 0)"
    rm -rf "$SRC"
fi

if [[ $PARTS == *3* ]]; then
    SRC="$WORK/many"
    make_tree "$SRC" 100000 100 10
    export VAULTRIX_BENCH_PLAN_ID=bench-many VAULTRIX_BENCH_CONCURRENCY=8 VAULTRIX_BENCH_RATE=1000
    FIRST=$("$BUILD/bin/folder_sync_bench" "$SRC" "$ROOT" Many)
    SECOND=$("$BUILD/bin/folder_sync_bench" "$SRC" "$ROOT" Many)
    echo "3. 100,000 files in 100 folders"
    echo "   first run:  $(value run_seconds "$FIRST") s, peak RSS $(( $(value peak_rss_kib "$FIRST") / 1024 )) MiB, $(value message "$FIRST")"
    echo "   second run: $(value run_seconds "$SECOND") s, peak RSS $(( $(value peak_rss_kib "$SECOND") / 1024 )) MiB, $(value message "$SECOND")"
    echo "   (goal < 200 MiB)"
    rm -rf "$SRC"
fi
