#!/usr/bin/env bash
# Delayed-link benchmark: the launcher's --once and curl (HTTP/2, 8 and 64 streams) fetching
# the same release store from nginx over TLS and HTTP/2, across a delay line between two
# network namespaces. The launcher and curl run in one namespace, nginx in the other; the
# line is `tc netem` where the kernel has it, otherwise vde's `wirefilter` between two
# `vde_switch` taps.
#
# Usage: bench/link_bench.sh [build-folder]     (default: build-bench, RelWithDebInfo)
# Environment:
#   RUNS       timed runs per case and tool, alternating (default 1; medians and spread)
#   RTTS       round trips in milliseconds (default "20 100")
#   MBIT       the line's bandwidth in Mbit/s, each way (default 100)
#   CASES      which of: small update big idle (default all)
#   BIG_MIB    size of the large file (default 256)
#   LEVEL      the publisher's Zstandard level (default 3: the link is measured, not the decoder)
#   LAUNCHER, PUBLISHER  prebuilt TellurServer.exe (test key) and tellur-publish; skips the build
#   KEEP=1     keeps the work folder
# Needs root (namespaces), nginx, curl, openssl, python3, and tc with netem or vde2.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
runs=${RUNS:-1}
rtts=${RTTS:-20 100}
mbit=${MBIT:-100}
cases=${CASES:-small update big idle}
big_mib=${BIG_MIB:-256}
level=${LEVEL:-3}

if [ -z "${LAUNCHER:-}" ] || [ -z "${PUBLISHER:-}" ]; then
    bash scripts/launcher-deps.sh >/dev/null
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
        -DTELLUR_STATIC_DEPS="$(realpath build-deps/prefix)" >/dev/null
    cmake --build "$build" --target TellurServerTestKey tellur-publish >/dev/null
    LAUNCHER=$build/test-launcher/TellurServer.exe
    PUBLISHER=$build/tools/publish/tellur-publish
fi
launcher=$(realpath "$LAUNCHER")
publisher=$(realpath "$PUBLISHER")
helpers=$(realpath bench/install_bench_plan.py)
report=$(realpath bench/link_bench_report.py)

work=$(mktemp -d /tmp/tellur-link-bench-XXXXXX)
chmod 755 "$work"
tag=tl$$
server_ns=${tag}s
client_ns=${tag}c
server_ip=10.77.0.2
client_ip=10.77.0.1
url=https://$server_ip/
line=""

cleanup() {
    set +e
    [ -f "$work/nginx.conf" ] && ip netns exec "$server_ns" nginx -p "$work/nginx/" -c "$work/nginx.conf" -s quit 2>/dev/null
    for pidfile in "$work"/*.pid; do [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null; done
    ip netns del "$server_ns" 2>/dev/null
    ip netns del "$client_ns" 2>/dev/null
    if [ "${KEEP:-0}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

in_client() { ip netns exec "$client_ns" "$@"; }
in_server() { ip netns exec "$server_ns" "$@"; }

# --- The two namespaces and the line between them --------------------------------------

ip netns add "$server_ns"
ip netns add "$client_ns"
in_server ip link set lo up
in_client ip link set lo up

if ! command -v wirefilter >/dev/null && [ "$(id -u)" -eq 0 ]; then
    # Only for the machines whose kernel has no netem; quick when it is there.
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends vde2 >/dev/null 2>&1 || true
fi
if ip netns exec "$client_ns" tc qdisc add dev lo root netem delay 1ms 2>/dev/null; then
    in_client tc qdisc del dev lo root
    line=netem
    ip link add "${tag}a" type veth peer name "${tag}b"
    ip link set "${tag}a" netns "$client_ns"
    ip link set "${tag}b" netns "$server_ns"
    client_if=${tag}a
    server_if=${tag}b
elif command -v wirefilter >/dev/null && command -v vde_switch >/dev/null; then
    line=wirefilter
    client_if=${tag}a
    server_if=${tag}b
    in_client vde_switch -tap "$client_if" -sock "$work/switch-client" -daemon -pidfile "$work/switch-client.pid"
    in_server vde_switch -tap "$server_if" -sock "$work/switch-server" -daemon -pidfile "$work/switch-server.pid"
    for _ in $(seq 50); do
        in_client ip link show "$client_if" >/dev/null 2>&1 && in_server ip link show "$server_if" >/dev/null 2>&1 && break
        sleep 0.1
    done
else
    echo "neither tc netem nor vde2's wirefilter is available (apt-get install vde2)" >&2
    exit 1
fi
in_client ip addr add "$client_ip/24" dev "$client_if"
in_server ip addr add "$server_ip/24" dev "$server_if"
in_client ip link set "$client_if" up
in_server ip link set "$server_if" up

# set_line RTT-MS: a round trip of RTT-MS and the bandwidth cap, each way.
set_line() {
    local half=$(($1 / 2)) bytes_per_second=$((mbit * 125000))
    if [ "$line" = netem ]; then
        # The queue holds twice the bandwidth-delay product, so the cap queues instead of dropping.
        local limit=$((2 * mbit * 125000 * $1 / 1000 / 1500 + 100))
        for side in client server; do
            local ns=${tag}${side:0:1} dev
            [ "$side" = client ] && dev=$client_if || dev=$server_if
            ip netns exec "$ns" tc qdisc replace dev "$dev" root netem delay "${half}ms" rate "${mbit}mbit" limit "$limit"
        done
    else
        if [ -f "$work/wirefilter.pid" ]; then
            kill "$(cat "$work/wirefilter.pid")" 2>/dev/null || true
            rm -f "$work/wirefilter.pid"
            sleep 0.2
        fi
        # The channel buffer holds twice the bandwidth-delay product (bytes).
        local buffer=$((2 * bytes_per_second * $1 / 1000 + 262144))
        wirefilter -v "$work/switch-client:$work/switch-server" -d "$half" -b "$bytes_per_second" \
            -c "$buffer" --daemon --pidfile "$work/wirefilter.pid"
        sleep 0.3
    fi
}

# --- TLS, nginx and the store -----------------------------------------------------------

tls=$work/tls
mkdir -p "$tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=bench authority" \
    -keyout "$tls/ca.key" -out "$tls/ca.pem" -addext basicConstraints=critical,CA:TRUE >/dev/null 2>&1
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$server_ip" \
    -keyout "$tls/server.key" -out "$tls/server.csr" >/dev/null 2>&1
printf 'subjectAltName=IP:%s\n' "$server_ip" >"$tls/ext.cnf"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial -days 2 \
    -extfile "$tls/ext.cnf" -out "$tls/server.pem" >/dev/null 2>&1

store=$work/store
mkdir -p "$store" "$work/nginx"
NGINX_USER=root deploy/nginx/render.sh "$store" "$work/nginx" "$server_ip:443 ssl http2" \
    "$tls/server.pem" "$tls/server.key" >"$work/nginx.conf"
in_server nginx -p "$work/nginx/" -c "$work/nginx.conf"

key=$work/release-key.pem
install -m 600 tests/fixtures/test-release-key.pem "$key"
publisher() {
    "$publisher" "$@" >"$work/publish.log" 2>&1 || { cat "$work/publish.log" >&2; exit 1; }
}
# A second after the release: a document changed within the second of an answer keeps no
# validators, and a server's documents are rarely younger than that.
release() {
    publisher release --key "$key" --store "$store" --channel live --version "$1"
    sleep 1.1
}

wants() { [[ " $cases " == *" $1 "* ]]; }

echo "Preparing the builds: 5,000 files of 1-64 KiB (files under /usr), ${big_mib} MiB of random bytes ..."
pool=$work/pool.bin
{ find /usr/lib /usr/share /usr/bin -xdev -type f -size +4k -print0 2>/dev/null | sort -z |
    xargs -0 cat 2>/dev/null | head -c 268435456 >"$pool"; } || true
python3 "$helpers" small-builds "$work" "$pool"
rm -f "$pool"
# The builds carry the launcher as it ships, without the debug information of the bench
# build (40 MiB with it, 8 MiB without): the launcher fetches and decodes it at the end.
shipped=$work/TellurServer.exe
objcopy --strip-debug "$launcher" "$shipped"
cp "$shipped" "$work/build-small-1/TellurServer.exe"
cp "$shipped" "$work/build-small-2/TellurServer.exe"
versions="small-1 small-2"
if wants big; then
    mkdir -p "$work/build-big/data"
    cp "$shipped" "$work/build-big/TellurServer.exe"
    python3 "$helpers" server-files "$work/build-big"
    head -c $((big_mib << 20)) /dev/urandom >"$work/build-big/data/world.bin"
    versions="$versions big"
fi
echo "Publishing with Zstandard level $level ..."
for version in $versions; do
    publisher add --key "$key" --store "$store" --version "$version" --from "$work/build-$version" --level "$level"
done
rm -rf "$work/build-big"

# --- Timing -------------------------------------------------------------------------------

wire() {  # bytes both ways on the client's interface so far
    echo $(($(in_client cat "/sys/class/net/$client_if/statistics/rx_bytes") + \
        $(in_client cat "/sys/class/net/$client_if/statistics/tx_bytes")))
}

# timed LABEL COMMAND...: runs the command in the client namespace; appends
# "label seconds wire-bytes peak-rss-kib" to the results.
timed() {
    local label=$1 start end before after
    shift
    before=$(wire)
    start=$EPOCHREALTIME
    if ! in_client env SSL_CERT_FILE="$tls/ca.pem" /usr/bin/time -f %M -o "$work/rss" "$@" >"$work/last.log" 2>&1; then
        echo "failed: $*" >&2
        cat "$work/last.log" >&2
        exit 1
    fi
    end=$EPOCHREALTIME
    after=$(wire)
    echo "$label $(python3 -c "print($end - $start)") $((after - before)) $(tail -n 1 "$work/rss")" >>"$results"
}

root=$work/root
plan=$work/plan
mkdir -p "$plan"
curl_out=$work/curl-out

# The curl side of one case: the plan's url/output pairs (the two documents first, then every
# blob the launcher fetches), over HTTP/2 with STREAMS in flight.
curl_fetch() {  # curl_fetch STREAMS
    rm -rf "$curl_out/versions" "$curl_out/TellurServer.new.exe"
    timed "curl-$1" curl -s -f --http2 --cacert "$tls/ca.pem" --parallel --parallel-max "$1" \
        --create-dirs -K "$plan/curl.cfg"
}

# The plan lists what the launcher fetches: for an update from small-1 the changed files and
# not the launcher, which the root already holds.
# The whole update with standard tools, as bench/install_bench.sh's baseline does it: cp of
# the unchanged files from the previous version, curl with STREAMS in flight for the rest,
# zstd -d, sha256sum of every installed file, and removing the previous version.
curl_update() {  # curl_update STREAMS
    rm -rf "$curl_out/versions"
    mkdir -p "$curl_out/versions"
    cp -a "$work/root-small-1/versions/small-1" "$curl_out/versions/"
    timed "tools-$1" bash -c '
        set -e
        plan=$1 previous=$2 target=$(cat "$1/target")
        mkdir -p "$target"
        (cd "$previous" && xargs -0 -r cp --parents -t "$target" <"$plan/reuse")
        curl -s -f --http2 --cacert "$3" --parallel --parallel-max "$4" --create-dirs -K "$plan/curl.cfg"
        xargs -0 -r zstd -d -q -f --rm <"$plan/unpack"
        xargs -0 -r sha256sum <"$plan/hash" >/dev/null
        rm -rf "$previous"' _ "$plan" "$curl_out/versions/small-1" "$tls/ca.pem" "$1"
}

plan_for() {  # plan_for [PREVIOUS-VERSION]
    rm -rf "$curl_out"
    mkdir -p "$curl_out"
    if [ -n "${1:-}" ]; then cp "$shipped" "$curl_out/TellurServer.exe"; fi
    python3 "$helpers" plan "$store" "$url" "$plan" "$curl_out" "${1:-}"
}

# measure NAME RESET...: RUNS rounds of the launcher (after RESET) and curl with 8 and 64 streams.
measure() {
    local name=$1 reset=$2
    results=$work/results-$name-$rtt
    : >"$results"
    for _ in $(seq "$runs"); do
        $reset
        timed launcher "$launcher" --once --root "$root" --server "$url"
        if [ "$name" = update ]; then
            curl_fetch 64
            curl_update 8
            curl_update 64
        elif [ "$name" != idle ]; then
            curl_fetch 8
            curl_fetch 64
        else
            timed curl-documents curl -s -f --http2 --cacert "$tls/ca.pem" -K <(head -n 4 "$plan/curl.cfg")
        fi
    done
    python3 "$report" row "$name" "$rtt" "$results" "$((mbit * 125000))" "${case_bytes:-0}"
}

install_small() { rm -rf "$root"; }
update_small() { rm -rf "$root" && cp -a "$work/root-small-1" "$root"; }

echo "Line: $line, bandwidth ${mbit} Mbit/s each way, round trips: $rtts ms; $runs run(s) per tool and case"
python3 "$report" header
for rtt in $rtts; do
    set_line "$rtt"
    # A second connection: the first one also waits for the address to be resolved.
    in_client curl -s -o /dev/null --cacert "$tls/ca.pem" "${url}channels.json" || true
    measured=$(in_client curl -s -o /dev/null --cacert "$tls/ca.pem" -w '%{time_connect}' \
        "${url}channels.json" || echo 0)
    echo "round trip $rtt ms (TCP connect measured: $(python3 -c "print('%.1f ms' % ($measured * 1000))"))"

    release small-1
    plan_for
    case_bytes=$(python3 "$report" wire-bytes "$plan/curl.cfg" "$store")
    if wants small; then measure small install_small; fi

    if wants update || wants idle; then
        rm -rf "$root"
        in_client env SSL_CERT_FILE="$tls/ca.pem" "$launcher" --once --root "$root" --server "$url" >/dev/null
        rm -rf "$work/root-small-1"
        cp -a "$root" "$work/root-small-1"
    fi
    if wants idle; then
        # The idle check follows an earlier check of the same documents.
        in_client env SSL_CERT_FILE="$tls/ca.pem" "$launcher" --once --root "$root" --server "$url" >/dev/null
        case_bytes=0
        measure idle :
    fi
    if wants update; then
        release small-2
        plan_for small-1
        case_bytes=$(python3 "$report" wire-bytes "$plan/curl.cfg" "$store")
        measure update update_small
    fi
    if wants big; then
        release big
        plan_for
        case_bytes=$(python3 "$report" wire-bytes "$plan/curl.cfg" "$store")
        measure big install_small
    fi
done
echo
echo "ratio: the launcher's median over the tool's. curl-N fetches what the launcher fetches"
echo "with N HTTP/2 streams; tools-N does the whole update (cp, curl, zstd -d, sha256sum, rm)."
echo "goals at 100 ms, against 64 streams:"
echo "5,000 files <= 1.1, update <= 1.0, the large file <= 1.3 of the bandwidth limit,"
echo "peak RSS < 16 MiB; idle check <= 2 KB of HTTP (wire bytes include TCP/IP and TLS)"
