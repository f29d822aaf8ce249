# Sourced by the shell benchmarks: the cloud emulator of a build with one default Drive user.
#   start_bench_emulator BUILD_DIR WORK_DIR   sets EMU_PID and BASE (the caller's EXIT trap stops it)
#   bench_token                               prints an access token of that user
#   prepare_bench BUILD_DIR NAME TARGET...    builds the targets and the emulator (Release), makes
#                                             WORK and an EXIT trap that stops the emulator and
#                                             removes WORK
#   prepare_folder_bench BUILD_DIR NAME       the same for the folder benchmark, with a private
#                                             configuration folder in WORK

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

prepare_bench() {
    local build=$1 name=$2
    shift 2
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd .. && pwd)}
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVAULTRIX_SANITIZE=OFF >/dev/null
    cmake --build "$build" -j "${VAULTRIX_JOBS:-2}" --target "$@" vaultrix-cloud-emulator >/dev/null
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/vaultrix-$name-XXXXXX")
    EMU_PID=""
    trap 'cleanup_bench' EXIT
}

cleanup_bench() {
    [[ -n "$EMU_PID" ]] && kill "$EMU_PID" 2>/dev/null && wait "$EMU_PID" 2>/dev/null || true
    rm -rf "$WORK"
}

prepare_folder_bench() {
    prepare_bench "$1" "folder-$2" folder_sync_bench
    export VAULTRIX_CONFIG_DIR="$WORK/config"
    mkdir -p "$VAULTRIX_CONFIG_DIR"
}
