#!/usr/bin/env bash
# A whole Firebird backup against the bundled cloud emulator, no Google account needed: installs
# what is missing, builds, starts the emulator with the demo account, signs in, backs up a small
# real Firebird database twice (service tick, then a manual run), prints what Drive holds, and
# then, as a new machine with an empty configuration folder, restores the database from Drive.
# Everything lives in a temporary folder that is removed at the end; nothing stays running.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

scripts/install-deps.sh

BUILD_DIR=${VAULTRIX_DEMO_BUILD_DIR:-build/demo}
echo "== Derleniyor ($BUILD_DIR)"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target vaultrixctl VaultrixService vaultrix-cloud-emulator >/dev/null
BIN="$ROOT/$BUILD_DIR/bin"

source scripts/demo-env.sh
start_demo_emulator "$BIN" vaultrix-demo
mkdir -p "$WORK/download"
demo_login "$BIN"

echo "== Firebird veritabani olusturuluyor"
DB="$WORK/data/DEMO.FDB"
demo_database "$DB"

PLAN_ID="{DE305D54-75B4-431B-ADB2-EB6B9E546014}"
cat >"$WORK/plans.json" <<JSON
[{"ID":"$PLAN_ID","Name":"Demo Firebird","BackupType":"firebird","DatabaseName":"$DB",
  "TempDirectory":"$WORK/out","DriveSubFolder":"Demo/Firebird","Enabled":true,"AutoRun":true,
  "ScheduleType":"periodic","IntervalMinutes":60,"RunOnServiceStart":true,"UploadRetryCount":1,
  "LocalBackupRetentionDays":7,"CleanupFailedFiles":true,"FailedFileRetentionHours":24}]
JSON
"$BIN/vaultrixctl" plans import "$WORK/plans.json"

echo "== Birinci calisma: VaultrixService --once"
"$BIN/VaultrixService" --once
cp "$WORK/out/DEMO_.fbk" "$WORK/first.fbk"

echo "== Ikinci calisma (veritabani degisti): vaultrixctl run"
cat >"$WORK/change.sql" <<SQL
CONNECT '$DB';
INSERT INTO musteri VALUES (2, 'Ikinci musteri');
COMMIT;
SQL
isql-fb -q -i "$WORK/change.sql" >/dev/null
"$BIN/vaultrixctl" run "$PLAN_ID" 2>/dev/null

echo "== Plan durumu"
"$BIN/vaultrixctl" plans list

echo "== Drive'daki yedekler (vaultrixctl backups)"
"$BIN/vaultrixctl" backups "$PLAN_ID"
FILE_ID=$("$BIN/vaultrixctl" backups "$PLAN_ID" 2>/dev/null | awk '$1=="DEMO_.fbk" {print $NF}')
echo "== Surumler (vaultrixctl revisions $FILE_ID)"
"$BIN/vaultrixctl" revisions "$FILE_ID"

echo "== Emulatorun Drive'i"
python3 - "$BASE" "$WORK" <<'PY'
import hashlib, json, sys, urllib.request
base, work = sys.argv[1], sys.argv[2]
def get(path, token=None, raw=False):
    req = urllib.request.Request(base + path)
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req) as r:
        data = r.read()
    return data if raw else json.loads(data)
files = get("/__admin/files")
by_id = {f["id"]: f for f in files}
def path_of(f):
    parts = [f["name"]]
    while f.get("parents") and f["parents"][0] in by_id:
        f = by_id[f["parents"][0]]
        parts.append(f["name"])
    return "/".join(reversed(parts))
folder = "application/vnd.google-apps.folder"
for f in sorted(files, key=path_of):
    if f.get("mimeType") == folder:
        print("  [klasor] " + path_of(f) + "/")
    else:
        print("  %-60s %8s bayt  md5 %s" % (path_of(f), f.get("size", ""), f.get("md5Checksum", "")))
        for r in f.get("revisions", []):
            print("      surum %-22s %8s bayt  md5 %s  %s" % (r.get("id"), r.get("size", ""),
                  r.get("md5Checksum", ""), r.get("modifiedTime", "")))
local = [hashlib.md5(open(work + "/" + n, "rb").read()).hexdigest() for n in ("first.fbk", "out/DEMO_.fbk")]
print("  Yerel .fbk MD5 (1. ve 2. calisma): " + ", ".join(local))
token = json.loads(urllib.request.urlopen(urllib.request.Request(
    base + "/__admin/accessToken", data=b"{}", method="POST",
    headers={"Content-Type": "application/json"})).read())
token = token.get("accessToken") or token.get("access_token")
for f in files:
    parent = by_id.get((f.get("parents") or [""])[0], {})
    if parent.get("name") == "restoremeta" and f.get("mimeType") != folder:
        text = get("/drive/v3/files/%s?alt=media" % f["id"], token, raw=True).decode("utf-8-sig")
        print("  restoremeta/%s:\n    %s" % (f["name"], text))
PY

echo "== Drive'dan geri alma (vaultrixctl download)"
"$BIN/vaultrixctl" download "$PLAN_ID" "$WORK/download"
cmp "$WORK/download/DEMO_.fbk" "$WORK/out/DEMO_.fbk" && echo "   Indirilen dosya yerel yedekle ayni."

echo "== Yeni makine: bos bir ayar klasoru, giris ve geri yukleme (vaultrixctl restore)"
mkdir -p "$WORK/newmachine" "$WORK/restored"
# Only the OAuth client, as an administrator types it on any new machine; nothing of the old one.
cat >"$WORK/newmachine/config.ini" <<INI
[Google]
ClientID=$(seed_value "['oauthClients'][0]['clientId']")
ClientSecret=$(seed_value "['oauthClients'][0]['clientSecret']")
INI
(
  export VAULTRIX_CONFIG_DIR="$WORK/newmachine"
  printf '%s\n' "$(seed_value "['database']['Lisanslar']['demo']['Sifre']")" |
    "$BIN/vaultrixctl" account login demo --password-stdin
  "$BIN/vaultrixctl" restore plans
  "$BIN/vaultrixctl" restore list "$PLAN_ID"
  "$BIN/vaultrixctl" restore "$PLAN_ID" --target "$WORK/restored/DEMO.FDB"
  "$BIN/vaultrixctl" verify "$PLAN_ID"
)
echo "== Geri yuklenen veritabanindan okunan satirlar"
cat >"$WORK/read.sql" <<SQL
CONNECT '$WORK/restored/DEMO.FDB';
SET LIST ON;
SELECT id, ad FROM musteri ORDER BY id;
SQL
isql-fb -q -ch UTF8 -i "$WORK/read.sql"
echo "== Bitti; emulator durduruluyor, gecici klasor siliniyor."
