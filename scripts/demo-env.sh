# Sourced by demo.sh and screenshots.sh: a temporary folder with the bundled cloud emulator holding
# the demo account, and the environment that points the programs at it.
#   start_demo_emulator BIN PREFIX  makes WORK (removed at exit), starts the emulator (stopped at
#                                   exit), sets BASE, exports the cloud addresses, the service
#                                   identity, VAULTRIX_CONFIG_DIR and TMPDIR, writes config.ini
#                                   with the emulator's OAuth client
#   seed_value EXPR                 a value of the demo seed, e.g. "['serviceIdentity']['email']"
#   demo_login BIN                  Firebird settings for the local server, then the demo account
#   demo_database DB                a new Firebird database DB with one customer row

DEMO_SEED=tools/emulator/demo-seed.json
EMU_PID=""
WORK=""

seed_value() { python3 -c "import json,sys; print(json.load(open('$DEMO_SEED'))$1)"; }

demo_cleanup() {
  if [[ -n "$EMU_PID" ]] && kill -0 "$EMU_PID" 2>/dev/null; then
    kill "$EMU_PID" 2>/dev/null || true
    wait "$EMU_PID" 2>/dev/null || true
  fi
  if [[ -n "$WORK" ]]; then rm -rf "$WORK"; fi
}

start_demo_emulator() {
  local bin=$1 prefix=$2 port=""
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/$prefix.XXXXXX")
  trap demo_cleanup EXIT
  trap 'exit 130' INT TERM

  echo "== Bulut emulatoru baslatiliyor"
  mkdir -p "$WORK/emu" "$WORK/config" "$WORK/data" "$WORK/out" "$WORK/tmp"
  "$bin/vaultrix-cloud-emulator" --state "$WORK/emu" --port 0 --seed "$DEMO_SEED" \
    >"$WORK/emu.out" 2>"$WORK/emu.err" &
  EMU_PID=$!
  for _ in $(seq 1 100); do
    port=$(sed -n 's/^PORT \([0-9]*\).*/\1/p' "$WORK/emu.out" | head -n1)
    [[ -n "$port" ]] && break
    kill -0 "$EMU_PID" 2>/dev/null || { cat "$WORK/emu.err" >&2; exit 1; }
    sleep 0.1
  done
  [[ -n "$port" ]] || { echo "Emulator baslamadi." >&2; exit 1; }
  BASE="http://127.0.0.1:$port"
  echo "   $BASE"

  export VAULTRIX_GOOGLE_OAUTH_URL="$BASE" VAULTRIX_GOOGLE_API_URL="$BASE" VAULTRIX_FIREBASE_AUTH_URL="$BASE"
  export VAULTRIX_FIREBASE_DB_URL="$BASE/"
  VAULTRIX_FIREBASE_API_KEY=$(seed_value "['serviceIdentity']['apiKey']")
  VAULTRIX_FIREBASE_EMAIL=$(seed_value "['serviceIdentity']['email']")
  VAULTRIX_FIREBASE_PASSWORD=$(seed_value "['serviceIdentity']['password']")
  export VAULTRIX_FIREBASE_API_KEY VAULTRIX_FIREBASE_EMAIL VAULTRIX_FIREBASE_PASSWORD
  export VAULTRIX_CONFIG_DIR="$WORK/config" TMPDIR="$WORK/tmp"

  # Settings as an administrator would type them; every value is protected on the first read.
  cat >"$WORK/config/config.ini" <<INI
[Google]
ClientID=$(seed_value "['oauthClients'][0]['clientId']")
ClientSecret=$(seed_value "['oauthClients'][0]['clientSecret']")
INI
}

demo_login() {
  local bin=$1
  export ISC_USER=SYSDBA ISC_PASSWORD=masterkey
  cat >>"$WORK/config/config.ini" <<INI
[FirebirdBackup]
Enabled=1
Server=localhost
UserName=SYSDBA
Password=masterkey
INI
  echo "== Demo hesabiyla giris (demo)"
  printf '%s\n' "$(seed_value "['database']['Lisanslar']['demo']['Sifre']")" |
    "$bin/vaultrixctl" account login demo --password-stdin
}

demo_database() {
  local db=$1
  cat >"$WORK/create.sql" <<SQL
CREATE DATABASE '$db' DEFAULT CHARACTER SET UTF8;
CREATE TABLE musteri (id INTEGER NOT NULL PRIMARY KEY, ad VARCHAR(200));
INSERT INTO musteri VALUES (1, 'Ilk musteri');
COMMIT;
SQL
  isql-fb -q -i "$WORK/create.sql" >/dev/null
}
