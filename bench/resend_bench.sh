#!/usr/bin/env bash
# Bytes sent again after an interruption at 60 % of a 256 MiB blob: a build of one large file,
# served by nginx on 127.0.0.1 behind a front (bench/cutting_front.py) that cuts the transfer
# once 60 % of the blob has gone through. Two kinds of file: random bytes (stored as they are:
# the raw route) and base64 text of random bytes (a compressed blob of about 3/4 of its size:
# the compressed route). Two cases each: the cut within one run (the run goes on), and a run
# that fails at the cut because the front then takes no connection, followed by a second
# run. Bytes sent again: what the front passed beyond a run without a cut.
# Usage: bash bench/resend_bench.sh [build-folder]   (test-launcher and tellur-publish built)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
launcher=$build/test-launcher/TellurServer.exe
publisher=$build/tools/publish/tellur-publish
mib=${MIB:-256}

work=$(mktemp -d /tmp/tellur-resend-XXXXXX)
chmod 755 "$work"
front_pid=
cleanup() {
    [ -n "$front_pid" ] && kill "$front_pid" 2>/dev/null || true
    nginx -p "$work/nginx/" -c "$work/nginx.conf" -s quit 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/nginx"
install -m 600 tests/fixtures/test-release-key.pem "$work/key.pem"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# publish KIND: a store with one build of one large file of that kind
publish() {
    rm -rf "$work/build" "$work/store"
    mkdir -p "$work/build/data" "$work/store"
    cp "$launcher" "$work/build/TellurServer.exe"
    if [ "$1" = random ]; then
        head -c $((mib << 20)) /dev/urandom >"$work/build/data/blob.bin"
    else
        head -c $(((mib << 20) / 4 * 3)) /dev/urandom | base64 -w 0 | head -c $((mib << 20)) \
            >"$work/build/data/blob.bin"
    fi
    "$publisher" publish --key "$work/key.pem" --store "$work/store" --version 1.0.0 \
        --from "$work/build" --channel live --level 1 >"$work/publish.log"
    # the blob the launcher fetches for the large file: its compressed form when it has one
    blob_bytes=$(find "$work/store/blobs" -type f -size +$((mib / 8))M -printf '%s\n' | sort -n | head -n 1)
}

# run_case REFUSE: prints the bytes the front passed in all runs
run_case() {
    local refuse=$1
    rm -rf "$work/root"
    coproc FRONT { exec python3 bench/cutting_front.py "$port" "${cut_at:-$((blob_bytes * 6 / 10))}" "$refuse"; }
    front_pid=$FRONT_PID
    local front_port
    read -r front_port <&"${FRONT[0]}"
    local url=http://127.0.0.1:$front_port/
    if ! "$launcher" --once --root "$work/root" --server "$url" >"$work/run1.log" 2>&1; then
        [ "$refuse" = 1 ] || { cat "$work/run1.log" >&2; exit 1; }
        kill -USR1 "$front_pid"
        "$launcher" --once --root "$work/root" --server "$url" >"$work/run2.log" 2>&1 ||
            { cat "$work/run2.log" >&2; exit 1; }
    fi
    cmp -s "$work/build/data/blob.bin" "$work/root/versions/1.0.0/data/blob.bin" ||
        { echo "installed file differs" >&2; exit 1; }
    kill -USR2 "$front_pid"
    local passed
    read -r passed <&"${FRONT[0]}"
    kill "$front_pid"
    wait "$front_pid" 2>/dev/null || true
    front_pid=
    echo "$passed"
}

for kind in random text; do
    publish "$kind"
    NGINX_USER=root deploy/nginx/render.sh "$work/store" "$work/nginx" "127.0.0.1:$port" >"$work/nginx.conf"
    nginx -p "$work/nginx/" -c "$work/nginx.conf"
    clean=$(cut_at=$((1 << 62)) run_case 0)
    for refuse in 0 1; do
        passed=$(run_case "$refuse")
        name=$([ "$refuse" = 0 ] && echo "cut within one run" || echo "run failed at the cut, next run")
        python3 -c "import sys; p, c, b = map(int, sys.argv[2:]); \
print(f'{sys.argv[1]}: {p - c} bytes sent again, {(p - c) * 100 / b:.2f} % of the {b}-byte blob')" \
            "$kind blob, $name" "$passed" "$clean" "$blob_bytes"
    done
    nginx -p "$work/nginx/" -c "$work/nginx.conf" -s quit
    while [ -e "$work/nginx/nginx.pid" ]; do sleep 0.1; done
done
