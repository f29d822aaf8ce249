# Sourced by the shell benchmarks: the cloud emulator of a build with one default Drive user.
#   start_bench_emulator BUILD_DIR WORK_DIR   sets EMU_PID and BASE (the caller's EXIT trap stops it)
#   bench_token                               prints an access token of that user

start_bench_emulator() {
    local build=$1 work=$2 port=""
    printf '%s\n' '{"driveUsers":[{"email":"bench@drive.emulator.test","default":true}]}' >"$work/seed.json"
    "$build/bin/vaultrix-cloud-emulator" --state "$work/state" --port 0 --seed "$work/seed.json" \
        >"$work/emu.out" 2>"$work/emu.err" &
    EMU_PID=$!
    for _ in $(seq 1 200); do
        port=$(awk '/^PORT /{print $2}' "$work/emu.out" 2>/dev/null)
        [[ -n "$port" ]] && break
        kill -0 "$EMU_PID" 2>/dev/null || { cat "$work/emu.err" >&2; return 1; }
        sleep 0.05
    done
    [[ -n "$port" ]] || { echo "the emulator did not start" >&2; return 1; }
    BASE="http://127.0.0.1:$port"
}

bench_token() {
    curl -sf -X POST -H 'Content-Type: application/json' -d '{}' "$BASE/__admin/accessToken" |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])'
}
