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

echo "== Demo hesabiyla giris (demo)"
seed_value "['database']['Lisanslar']['demo']['Sifre']" | "$BIN/vaultrixctl" account login demo --password-stdin

echo "== Iki demo plani"
echo "Fatura 2026-03" >"$WORK/data/fatura.txt"
cat >"$WORK/plans.json" <<JSON
[{"ID":"{5A0C3E1D-2B4F-4E6A-9C71-8D3F0B2A6E15}","Name":"Muhasebe klasoru","BackupType":"folder","SourceFolder":"$WORK/data","TempDirectory":"$WORK/out",
  "DriveSubFolder":"Demo/Muhasebe","Enabled":true,"AutoRun":true,"ScheduleType":"daily","ScheduleTime":"22:30"},
 {"Name":"Demo Firebird","BackupType":"firebird","DatabaseName":"/var/lib/firebird/DEMO.FDB",
  "TempDirectory":"$WORK/out","DriveSubFolder":"Demo/Firebird","Enabled":true,"AutoRun":true,
  "ScheduleType":"periodic","IntervalMinutes":60}]
JSON
"$BIN/vaultrixctl" plans import "$WORK/plans.json" >/dev/null

echo "== Klasor plani iki kez (bulut dosyalari ve surumleri icin)"
"$BIN/vaultrixctl" run "{5A0C3E1D-2B4F-4E6A-9C71-8D3F0B2A6E15}" >/dev/null 2>&1
echo "Fatura 2026-04" >"$WORK/data/fatura.txt"
"$BIN/vaultrixctl" run "{5A0C3E1D-2B4F-4E6A-9C71-8D3F0B2A6E15}" >/dev/null 2>&1

echo "== Pencereler ciziliyor"
"$BIN/vaultrix-screenshots" "$OUT"
echo "== Ayni pencereler iki kat olcekte (HiDPI)"
QT_SCALE_FACTOR=2 "$BIN/vaultrix-screenshots" "$OUT/x2"
echo "Resimler: $OUT"
