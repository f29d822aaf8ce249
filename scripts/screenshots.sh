#!/usr/bin/env bash
# Pictures of every window of the desktop program, drawn offscreen against the bundled cloud
# emulator with the demo account: builds what it needs, starts the emulator with the demo seed,
# signs in, imports two demo plans and writes the PNG files into a folder it prints at the end
# (VAULTRIX_SCREENSHOT_DIR, or a new folder under the build folder). Nothing stays running.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

scripts/install-deps.sh

BUILD_DIR=${VAULTRIX_SCREENSHOT_BUILD_DIR:-build/demo}
echo "== Derleniyor ($BUILD_DIR)"
if [[ ! -f "$BUILD_DIR/CMakeCache.txt" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$BUILD_DIR" -j "$(nproc)" --target vaultrixctl vaultrix-cloud-emulator vaultrix-screenshots >/dev/null
BIN="$ROOT/$BUILD_DIR/bin"

OUT=${VAULTRIX_SCREENSHOT_DIR:-$ROOT/$BUILD_DIR/screenshots}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

source scripts/demo-env.sh
start_demo_emulator "$BIN" vaultrix-shots
# The demo Firebird plan is run for real (restore points for the restore wizard).
demo_login "$BIN"

echo "== Iki demo plani"
mkdir -p "$WORK/data/belgeler/2026" "$WORK/db"
echo "Fatura 2026-03" >"$WORK/data/belgeler/2026/fatura.txt"
echo "Sozlesme" >"$WORK/data/belgeler/sozlesme.txt"
DB="$WORK/db/DEMO.FDB"
demo_database "$DB"
cat >"$WORK/plans.json" <<JSON
[{"ID":"{5C0F3D2A-0001-4A53-9E1B-2D6A0C1F0001}","Name":"Muhasebe klasoru","BackupType":"folder",
  "SourceFolder":"$WORK/data","TempDirectory":"$WORK/out",
  "DriveSubFolder":"Demo/Muhasebe","Enabled":true,"AutoRun":true,"ScheduleType":"daily","ScheduleTime":"22:30"},
 {"ID":"{5C0F3D2A-0002-4A53-9E1B-2D6A0C1F0002}","Name":"Demo Firebird","BackupType":"firebird","DatabaseName":"$DB",
  "TempDirectory":"$WORK/out","DriveSubFolder":"Demo/Firebird","Enabled":true,"AutoRun":true,
  "ScheduleType":"periodic","IntervalMinutes":60}]
JSON
"$BIN/vaultrixctl" plans import "$WORK/plans.json" >/dev/null

# Two runs of each plan, so that the restore wizard has restore points to show.
echo "== Planlar iki kez calistiriliyor"
for run in 1 2; do
  for id in "{5C0F3D2A-0001-4A53-9E1B-2D6A0C1F0001}" "{5C0F3D2A-0002-4A53-9E1B-2D6A0C1F0002}"; do
    "$BIN/vaultrixctl" run "$id" >/dev/null 2>&1
  done
  echo "Fatura 2026-0$((run + 3))" >"$WORK/data/belgeler/2026/fatura.txt"
  sleep 1.1
done
# A third run of the folder plan, then both kinds of old revision for the revisions window: the
# oldest kept forever, the middle one not (Drive no longer hands that one out).
"$BIN/vaultrixctl" run "{5C0F3D2A-0001-4A53-9E1B-2D6A0C1F0001}" >/dev/null 2>&1
python3 - "$BASE" <<'PY'
import json, sys, urllib.request
base = sys.argv[1]
def call(path, method="GET", body=None, token=None):
    req = urllib.request.Request(base + path, method=method,
                                 data=None if body is None else json.dumps(body).encode())
    req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req) as r:
        return json.loads(r.read() or b"null")
token = call("/__admin/accessToken", "POST", {})["access_token"]
for f in call("/__admin/files"):
    revisions = f.get("revisions", [])
    if f.get("name") == "fatura.txt" and len(revisions) >= 3:
        for rev, keep in ((revisions[0], True), (revisions[1], False)):
            call("/drive/v3/files/%s/revisions/%s?fields=id,keepForever" % (f["id"], rev["id"]), "PATCH",
                 {"keepForever": keep}, token)
PY

echo "== Pencereler ciziliyor"
"$BIN/vaultrix-screenshots" "$OUT"
echo "== Ayni pencereler iki kat olcekte (HiDPI)"
QT_SCALE_FACTOR=2 "$BIN/vaultrix-screenshots" "$OUT/x2"
echo "Resimler: $OUT"
