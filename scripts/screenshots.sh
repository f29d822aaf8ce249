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

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vaultrix-shots.XXXXXX")
EMU_PID=""
cleanup() {
  if [[ -n "$EMU_PID" ]] && kill -0 "$EMU_PID" 2>/dev/null; then
    kill "$EMU_PID" 2>/dev/null || true
    wait "$EMU_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== Bulut emulatoru baslatiliyor"
mkdir -p "$WORK/emu" "$WORK/config" "$WORK/data" "$WORK/out" "$WORK/tmp"
"$BIN/vaultrix-cloud-emulator" --state "$WORK/emu" --port 0 --seed tools/emulator/demo-seed.json \
  >"$WORK/emu.out" 2>"$WORK/emu.err" &
EMU_PID=$!
PORT=""
for _ in $(seq 1 100); do
  PORT=$(sed -n 's/^PORT \([0-9]*\).*/\1/p' "$WORK/emu.out" | head -n1)
  [[ -n "$PORT" ]] && break
  kill -0 "$EMU_PID" 2>/dev/null || { cat "$WORK/emu.err" >&2; exit 1; }
  sleep 0.1
done
[[ -n "$PORT" ]] || { echo "Emulator baslamadi." >&2; exit 1; }
BASE="http://127.0.0.1:$PORT"

seed_value() { python3 -c "import json,sys; print(json.load(open('tools/emulator/demo-seed.json'))$1)"; }
export VAULTRIX_GOOGLE_OAUTH_URL="$BASE" VAULTRIX_GOOGLE_API_URL="$BASE" VAULTRIX_FIREBASE_AUTH_URL="$BASE"
export VAULTRIX_FIREBASE_DB_URL="$BASE/"
VAULTRIX_FIREBASE_API_KEY=$(seed_value "['serviceIdentity']['apiKey']")
VAULTRIX_FIREBASE_EMAIL=$(seed_value "['serviceIdentity']['email']")
VAULTRIX_FIREBASE_PASSWORD=$(seed_value "['serviceIdentity']['password']")
export VAULTRIX_FIREBASE_API_KEY VAULTRIX_FIREBASE_EMAIL VAULTRIX_FIREBASE_PASSWORD
export VAULTRIX_CONFIG_DIR="$WORK/config" TMPDIR="$WORK/tmp"

cat >"$WORK/config/config.ini" <<INI
[Google]
ClientID=$(seed_value "['oauthClients'][0]['clientId']")
ClientSecret=$(seed_value "['oauthClients'][0]['clientSecret']")
INI

echo "== Demo hesabiyla giris (demo)"
seed_value "['database']['Lisanslar']['demo']['Sifre']" | "$BIN/vaultrixctl" account login demo --password-stdin

echo "== Iki demo plani"
echo "Fatura 2026-03" >"$WORK/data/fatura.txt"
cat >"$WORK/plans.json" <<JSON
[{"Name":"Muhasebe klasoru","BackupType":"folder","SourceFolder":"$WORK/data","TempDirectory":"$WORK/out",
  "DriveSubFolder":"Demo/Muhasebe","Enabled":true,"AutoRun":true,"ScheduleType":"daily","ScheduleTime":"22:30"},
 {"Name":"Demo Firebird","BackupType":"firebird","DatabaseName":"/var/lib/firebird/DEMO.FDB",
  "TempDirectory":"$WORK/out","DriveSubFolder":"Demo/Firebird","Enabled":true,"AutoRun":true,
  "ScheduleType":"periodic","IntervalMinutes":60}]
JSON
"$BIN/vaultrixctl" plans import "$WORK/plans.json" >/dev/null

echo "== Pencereler ciziliyor"
"$BIN/vaultrix-screenshots" "$OUT"
echo "== Ayni pencereler iki kat olcekte (HiDPI)"
QT_SCALE_FACTOR=2 "$BIN/vaultrix-screenshots" "$OUT/x2"
echo "Resimler: $OUT"
