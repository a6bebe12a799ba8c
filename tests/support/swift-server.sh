#!/usr/bin/env bash
# Runs a one-disk OpenStack Swift with its S3 layer (s3api, tempauth) on 127.0.0.1, all of it
# inside FOLDER: configuration, ring files, the device folder and the logs. Writes the proxy's
# port to FOLDER/port once all four servers answer, then stays until its standard input
# closes (or SIGTERM) and takes the servers with it.
#   S3 access key "test:tester", secret "testing" (owner of the account AUTH_test), and
#   "test:reader", secret "reading", who may only read what the account lets anyone read.
# Usage: tests/support/swift-server.sh FOLDER
set -euo pipefail
folder=$(realpath "$1")
mkdir -p "$folder/devices/d1" "$folder/cache" "$folder/logs"

# Four free ports, and a ring of one device for each server, in one Python start: the
# servers pay for every further one.
read -r proxy_port account_port container_port object_port < <(
    /usr/bin/python3 - "$folder" <<'EOF'
import socket, sys
from swift.common.ring import RingBuilder
folder = sys.argv[1]
sockets = [socket.socket() for _ in range(4)]
for s in sockets:
    s.bind(("127.0.0.1", 0))
ports = [s.getsockname()[1] for s in sockets]
for s in sockets:
    s.close()
for name, port in zip(("account", "container", "object"), ports[1:]):
    builder = RingBuilder(0, 1, 0)
    builder.add_dev({"id": 0, "region": 1, "zone": 1, "ip": "127.0.0.1", "port": port,
                     "device": "d1", "weight": 1})
    builder.rebalance()
    builder.get_ring().save("%s/%s.ring.gz" % (folder, name))
print(*ports)
EOF
)
[[ -n ${object_port:-} ]] || { echo "swift-server: no ring files (is swift installed?)" >&2; exit 1; }

cat >"$folder/swift.conf" <<EOF
[swift-hash]
swift_hash_path_suffix = tellur-test-store
[storage-policy:0]
name = standard
default = yes
EOF

common() {
    cat <<EOF
[DEFAULT]
bind_ip = 127.0.0.1
bind_port = $1
workers = 0
swift_dir = $folder
devices = $folder/devices
mount_check = false
log_name = $2
log_address = $folder/no-syslog
log_level = WARNING
recon_cache_path = $folder/cache
user = $(id -un)
EOF
}

for server in account container object; do
    port_var=${server}_port
    {
        common "${!port_var}" "$server"
        cat <<EOF
[pipeline:main]
pipeline = $server-server
[app:$server-server]
use = egg:swift#$server
# A loaded machine must not turn an update of the listings into one left for an updater that
# never runs here: the object would be stored but missing from its bucket's listing.
conn_timeout = 10
node_timeout = 60
container_update_timeout = 60
EOF
    } >"$folder/$server-server.conf"
done

{
    common "$proxy_port" proxy
    cat <<EOF
[pipeline:main]
pipeline = catch_errors gatekeeper proxy-logging cache s3api tempauth slo proxy-logging proxy-server
[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true
conn_timeout = 10
node_timeout = 60
recoverable_node_timeout = 60
[filter:catch_errors]
use = egg:swift#catch_errors
[filter:gatekeeper]
use = egg:swift#gatekeeper
[filter:proxy-logging]
use = egg:swift#proxy_logging
[filter:cache]
use = egg:swift#memcache
memcache_servers = 127.0.0.1:1
[filter:s3api]
use = egg:swift#s3api
location = us-east-1
# Pages of three keys: every listing of a store takes several, so paging is always exercised.
max_bucket_listing = 3
[filter:slo]
use = egg:swift#slo
[filter:tempauth]
use = egg:swift#tempauth
user_test_tester = testing .admin
user_test_reader = reading
EOF
} >"$folder/proxy-server.conf"

pids=()
stop() {
    trap - TERM INT EXIT
    kill "${pids[@]}" 2>/dev/null || true
    wait 2>/dev/null || true
}
trap stop TERM INT EXIT

for server in account container object proxy; do
    "swift-$server-server" "$folder/$server-server.conf" >"$folder/logs/$server.log" 2>&1 &
    pids+=($!)
done
# Each server makes itself a session leader: the process group does not reach them, so
# whoever must kill them without this script finds them here.
echo "${pids[@]}" >"$folder/pids"

# Through the S3 layer, signed as S3's version 2 signs: tempauth's own tokens live in a
# memcache that this Swift does not have.
bucket_made() {
    local date signature status
    date=$(LC_ALL=C date -u '+%a, %d %b %Y %H:%M:%S GMT')
    signature=$(printf 'PUT\n\n\n%s\n/swift-server-ready' "$date" |
        openssl dgst -sha1 -hmac testing -binary | base64)
    status=$(curl -s -o /dev/null -w '%{http_code}' -X PUT -H "Date: $date" \
        -H "Authorization: AWS test:tester:$signature" \
        "http://127.0.0.1:$proxy_port/swift-server-ready")
    # 409: an earlier try made it, and its answer was lost.
    [ "$status" = 200 ] || [ "$status" = 409 ]
}

for _ in $(seq 1 600); do
    for pid in "${pids[@]}"; do
        if ! kill -0 "$pid" 2>/dev/null; then
            echo "swift-server: a server ended at start; see $folder/logs" >&2
            tail -n 20 "$folder"/logs/*.log >&2
            exit 1
        fi
    done
    # Ready when all four answer: a proxy without its backends refuses with 503.
    answering=0
    for port in "$account_port" "$container_port" "$object_port" "$proxy_port"; do
        curl -s -o /dev/null "http://127.0.0.1:$port/info" && answering=$((answering + 1))
    done
    # Answering is not serving: only a bucket made through the proxy shows that the account
    # and container servers behind it take requests.
    if ((answering == 4)) && bucket_made; then
        echo "$proxy_port" >"$folder/port.tmp"
        mv "$folder/port.tmp" "$folder/port"
        # Standard input is a pipe from the test: its end, however the test ends, is the end.
        while read -r _; do :; done
        exit 0
    fi
    sleep 0.05
done
echo "swift-server: the proxy did not answer within 30 s; see $folder/logs" >&2
exit 1
