#!/usr/bin/env bash
# The launcher from end to end on this machine: a release key of its own, a launcher built to
# trust it, a sample build published with tellur-publish and served by nginx on 127.0.0.1,
# first-run setup into build-demo/install, then the installed launcher running the sample
# server. A second build is published while it runs: the launcher prepares it in the
# background and swaps it in when the sample server asks for a restart.
# Type quit to stop. DEMO_STOP_AFTER=N makes the sample server stop by itself after N seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
work=$repo/build-demo

bash scripts/setup.sh

# tellur-publish first, to make the demo's own key pair; then the launcher that trusts it.
cmake -S . -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DTELLUR_TESTS=OFF >/dev/null
cmake --build "$work/build" --target tellur-publish >/dev/null
publish=$work/build/tools/publish/tellur-publish
key=$work/demo-release-key.pem
[ -f "$key" ] || "$publish" keygen --key "$key" >/dev/null
public_key=$("$publish" pubkey --key "$key")
cmake -S . -B "$work/build" -DTELLUR_RELEASE_PUBLIC_KEY="$public_key" >/dev/null
cmake --build "$work/build" >/dev/null
echo "Built build-demo/build/TellurServer.exe trusting the demo key $public_key"

# A sample build: the launcher itself, Node.js as node.exe and a small sample server.
rm -rf "$work/store" "$work/install" "$work/sample-build" "$work/nginx" "$work/state"
sample=$work/sample-build
mkdir -p "$sample"
cp -r demo/sample-server/. "$sample/"
cp "$work/build/TellurServer.exe" "$sample/TellurServer.exe"
cp "$(command -v node)" "$sample/node.exe"
"$publish" publish --key "$key" --store "$work/store" --channel live --version 1.0.0 \
    --from "$sample" --notes "First sample build" 2>/dev/null

port=$(node -e "const s=require('net').createServer();s.listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
[ "$(id -u)" -eq 0 ] && export NGINX_USER=root
bash deploy/nginx/render.sh "$work/store" "$work/nginx" "127.0.0.1:$port" > "$work/nginx.conf"
nginx -p "$work/nginx" -c "$work/nginx.conf" -e "$work/nginx/error.log"
trap 'nginx -p "$work/nginx" -c "$work/nginx.conf" -e "$work/nginx/error.log" -s quit 2>/dev/null || true' EXIT
server=http://127.0.0.1:$port/
echo "Release server: $server (nginx serving build-demo/store)"

# First-run setup from outside the install root.
"$work/build/TellurServer.exe" --root "$work/install" --server "$server" --channel live \
    --no-shortcuts --no-launch </dev/null

# A newer build, published a little later while the server runs.
(
    sleep 12
    echo 'console.log("[Sample server] this line comes with build 1.0.1");' >> "$sample/services/hosting/main.mjs"
    "$publish" publish --key "$key" --store "$work/store" --channel live --version 1.0.1 \
        --from "$sample" --notes "Second sample build" 2>/dev/null
    echo "(demo) published 1.0.1 on the live channel"
) &

export TELLUR_STATE=$work/state
export TELLUR_DEMO_STOP_AFTER=${DEMO_STOP_AFTER:-0}
"$work/install/TellurServer.exe" --server "$server" --interval 5 --no-browser
