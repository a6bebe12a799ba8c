#!/usr/bin/env bash
# The launcher's whole story on this machine, told by itself: a release key of its own and a
# launcher built to trust it; sample build 1.0.0 published with tellur-publish and served by
# nginx on 127.0.0.1; first-run setup into build-demo/install; then the installed launcher's
# run loop. A player joins, 1.0.1 is published (one small edit to the build's 4 MiB world map),
# the launcher prepares it beside the running server (a patch for the map, copies of the rest,
# counted from nginx's log), the server holds the restart back until the player has left, then
# restarts into 1.0.1. The demo ends everything with "quit", stops nginx and prints a summary. It exits 0
# when every step happened, otherwise non-zero with the missing step named.
#
# DEMO_INTERACTIVE=1 keeps the server running after the story instead: the terminal then
# talks to the server (type quit to stop), with commands to join players and publish builds.
#
# Everything it makes is in build-demo/ (HOME and the XDG folders point there); everything it
# starts it stops by pid. Settings for tests: DEMO_WORK (the folder), DEMO_INTERVAL (seconds
# between update checks), DEMO_STEP_TIMEOUT (seconds a step may take), DEMO_ZSTD_LEVEL, and
# DEMO_LAUNCHER, DEMO_PUBLISH, DEMO_KEY to use a launcher, tellur-publish and the private key
# that launcher trusts instead of building them.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
work=${DEMO_WORK:-$repo/build-demo}
interval=${DEMO_INTERVAL:-5}
step_timeout=${DEMO_STEP_TIMEOUT:-120}
interactive=${DEMO_INTERACTIVE:-0}
level=${DEMO_ZSTD_LEVEL:-19}

step="setting up the machine"
launcher_pid="" nginx_pid="" player_pid="" tail_pid="" forward_pid=""

# Prints a step of the story as it happens.
if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold="" plain=""; fi
say() { printf '\n%s==> %s%s\n' "$bold" "$*" "$plain"; }
failure=""
fail() {
    failure=$*
    exit 1
}
running() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }
stop_pid() { # pid [signal]: stops one process this script started and reaps it
    if running "$1"; then
        kill "-${2:-TERM}" "$1" 2>/dev/null || true
        wait "$1" 2>/dev/null || true
    fi
}

cleanup() {
    local code=$?
    set +e
    trap - INT TERM
    if running "$launcher_pid"; then
        echo quit >&3
        for _ in $(seq 50); do running "$launcher_pid" || break; sleep 0.1; done
        if running "$launcher_pid"; then
            # The server is the launcher's child; stop it first, by its pid.
            for child in $(pgrep -P "$launcher_pid"); do kill "$child" 2>/dev/null; done
            stop_pid "$launcher_pid"
        fi
    fi
    stop_pid "$player_pid" INT
    stop_pid "$forward_pid"
    stop_pid "$nginx_pid" QUIT
    stop_pid "$tail_pid"
    if [ "$code" -ne 0 ] && [ -n "$step" ]; then
        echo "Demo failed: the step \"$step\" did not happen${failure:+ ($failure)}; exit code $code." >&2
        echo "Logs: ${logs:-$work}" >&2
    fi
    exit "$code"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits until FILE has a line matching PATTERN (extended grep), while the launcher runs.
wait_for() {
    local pattern=$1 file=${2:-$logs/launcher.log}
    local deadline=$((SECONDS + step_timeout))
    until grep -qE -- "$pattern" "$file" 2>/dev/null; do
        if [ -n "$launcher_pid" ] && ! running "$launcher_pid"; then
            fail "the launcher ended before a line matching \"$pattern\""
        fi
        [ "$SECONDS" -lt "$deadline" ] || fail "no line matching \"$pattern\" within ${step_timeout} s"
        sleep 0.1
    done
}

if [ -z "${DEMO_LAUNCHER:-}" ]; then
    bash scripts/setup.sh
fi

# A fresh story every time; the build folder is kept so that rebuilding is quick.
mkdir -p "$work"
work=$(cd "$work" && pwd)
rm -rf "$work/home" "$work/store" "$work/install" "$work/sample-build" "$work/nginx" "$work/logs" \
    "$work/status-page.png"
logs=$work/logs
mkdir -p "$logs" "$work/home/Desktop" "$work/home/.run"
chmod 700 "$work/home/.run"
export HOME=$work/home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export XDG_STATE_HOME=$HOME/.local/state XDG_RUNTIME_DIR=$HOME/.run
unset TELLUR_STATE TELLUR_UPDATE_FLAG

key=$work/demo-release-key.pem
if [ -n "${DEMO_LAUNCHER:-}" ]; then
    step="finding the given launcher and publisher"
    launcher=$DEMO_LAUNCHER
    publish=${DEMO_PUBLISH:?DEMO_PUBLISH names tellur-publish when DEMO_LAUNCHER is given}
    rm -f "$key"
    (umask 077 && cp "${DEMO_KEY:?DEMO_KEY names the private key that DEMO_LAUNCHER trusts}" "$key")
    [ -x "$launcher" ] && [ -x "$publish" ] || fail "$launcher or $publish is not a program"
else
    step="building the launcher and tellur-publish"
    say "Building tellur-publish, a release key for this demo and a launcher that trusts it"
    # tellur-publish first, to make the demo's own key pair; then the launcher that trusts it.
    bash scripts/launcher-deps.sh >/dev/null
    cmake --preset release -B "$work/build" -DTELLUR_TESTS=OFF >/dev/null
    cmake --build "$work/build" --target tellur-publish >/dev/null
    publish=$work/build/tools/publish/tellur-publish
    [ -f "$key" ] || "$publish" keygen --key "$key" >/dev/null
    cmake -S . -B "$work/build" -DTELLUR_RELEASE_PUBLIC_KEY="$("$publish" pubkey --key "$key")" >/dev/null
    cmake --build "$work/build" >/dev/null
    launcher=$work/build/TellurServer.exe
fi
echo "Launcher: $launcher, trusting $("$publish" pubkey --key "$key")"

step="publishing 1.0.0"
say "Publishing sample build 1.0.0 on the live channel"
# A sample build: the launcher itself, Node.js as node.exe, the sample server and its 4 MiB
# world map.
sample=$work/sample-build
mkdir -p "$sample"
cp -r demo/sample-server/. "$sample/"
node demo/world_map.mjs create "$sample/services/hosting/world.map"
cp "$launcher" "$sample/TellurServer.exe"
cp "$(command -v node)" "$sample/node.exe"
"$publish" publish --key "$key" --store "$work/store" --channel live --version 1.0.0 \
    --from "$sample" --level "$level" --notes "First sample build" 2>&1 | tee "$logs/publish.log"

step="serving the store with nginx"
port=$(node -e "const s=require('net').createServer();s.listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
[ "$(id -u)" -eq 0 ] && export NGINX_USER=root
mkdir -p "$work/nginx"
bash deploy/nginx/render.sh "$work/store" "$work/nginx" "127.0.0.1:$port" > "$work/nginx/nginx.conf"
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" -g 'daemon off;' &
nginx_pid=$!
server=http://127.0.0.1:$port/
deadline=$((SECONDS + step_timeout))
until curl -sf -o /dev/null "${server}channels.json"; do
    running "$nginx_pid" || fail "nginx ended; see $work/nginx/error.log"
    [ "$SECONDS" -lt "$deadline" ] || fail "nginx does not answer at $server"
    sleep 0.1
done
say "Release server: $server (nginx serving $work/store)"

step="first-run setup"
say "First-run setup from outside the install root, into $work/install"
"$launcher" --root "$work/install" --server "$server" --channel live --no-launch </dev/null 2>&1 |
    tee "$logs/setup.log"
grep -q "Installed 1.0.0." "$logs/setup.log" || fail "setup did not install 1.0.0"

step="starting the run loop"
say "Starting the installed launcher: it runs the server and watches the channel every $interval s"
# The server reads its console from this pipe; the demo types "quit" into it at the end.
mkfifo "$work/console"
exec 3<>"$work/console"
rm "$work/console"
: >"$logs/launcher.log"
"$work/install/TellurServer.exe" --server "$server" --interval "$interval" --no-browser \
    <&3 >"$logs/launcher.log" 2>&1 &
launcher_pid=$!
tail -n +1 -f "$logs/launcher.log" &
tail_pid=$!
wait_for '^\[Tellur Server\] Running 1\.0\.0\. Type quit to stop\.$'
wait_for '^\[Sample server 1\.0\.0\] Status page: http://127\.0\.0\.1:[0-9]+/$'
page=$(grep -oE 'Status page: http://127\.0\.0\.1:[0-9]+/' "$logs/launcher.log" | tail -1 | cut -d' ' -f3)
page_port=${page%/}
page_port=${page_port##*:}
player_script=$work/install/versions/1.0.0/services/hosting/player.mjs

step="a player joins"
say "A player joins (node player.mjs --name Ada)"
node "$player_script" --name Ada >"$logs/player.log" 2>&1 &
player_pid=$!
wait_for '^\[Sample server 1\.0\.0\] Player Ada joined \(1 player connected\)\.$'

step="publishing 1.0.1"
say "Publishing sample build 1.0.1 while the server runs: one small edit to its world map"
# The release server's log from here on tells what the update cost.
requests_before=$(wc -l < "$work/nginx/access.log")
node demo/world_map.mjs edit "$sample/services/hosting/world.map" 1.0.1
"$publish" publish --key "$key" --store "$work/store" --channel live --version 1.0.1 \
    --from "$sample" --level "$level" --notes "Second sample build" 2>&1 | tee -a "$logs/publish.log"

step="the launcher prepares 1.0.1"
say "The launcher prepares 1.0.1 beside the running build"
wait_for '^\[Tellur Server\] Live build 1\.0\.1 found\. Downloading\.$'
wait_for '^\[Tellur Server\] Update 1\.0\.1 is ready\. It installs when no players are connected\.$'

step="counting what 1.0.1 cost"
say "What the launcher fetched for 1.0.1 (from nginx's log): a patch for the changed file, copies for the rest"
node demo/update_cost.mjs "$work/store/builds/1.0.1/server.json" "$work/nginx/access.log" \
    "$requests_before" | tee "$logs/update-cost.log"
grep -q '^services/hosting/world\.map: a patch of ' "$logs/update-cost.log" ||
    fail "the changed world map did not travel as a patch"

step="the server holds the update back for the player"
say "The server keeps running: the update waits for the player"
wait_for '^\[Sample server 1\.0\.0\] Update 1\.0\.1 waits for 1 player to leave\.$'
running "$player_pid" || fail "the player is gone already"

step="a screenshot of the status page"
say "Screenshot of the status page: $work/status-page.png"
node demo/screenshot.mjs "$page" "$work/status-page.png" '#players' 1 \
    '#update' '1.0.1 waits for the players to leave' 2>&1 | tee "$logs/screenshot.log"
[ -s "$work/status-page.png" ] || fail "no screenshot written"

step="the player leaves"
say "The player leaves (Ctrl+C)"
kill -INT "$player_pid"
wait "$player_pid" || fail "the player ended with $?"
player_pid=""
wait_for '^\[Sample server 1\.0\.0\] Player Ada left \(0 players connected\)\.$'

step="the server restarts into 1.0.1"
say "No player left: the server asks for a restart and the launcher starts 1.0.1"
wait_for '^\[Sample server 1\.0\.0\] Update 1\.0\.1 is ready and no player is connected; restarting \(exit code 75\)\.$'
wait_for '^\[Tellur Server\] Installed 1\.0\.1\.$'
wait_for '^\[Tellur Server\] Running 1\.0\.1\. Type quit to stop\.$'
wait_for '^\[Sample server 1\.0\.1\] Status page: http://127\.0\.0\.1:[0-9]+/$'
grep -q '"1.0.1"' "$work/install/current.json" || fail "current.json does not name 1.0.1"

if [ "$interactive" = 1 ]; then
    step=""
    say "The server runs 1.0.1. Over to you."
    echo "Status page:      $page"
    echo "Join a player:    node $work/install/versions/1.0.1/services/hosting/player.mjs --port $page_port --name You"
    echo "                  (Ctrl+C leaves; updates wait while you play)"
    echo "Publish a build:  $publish publish --key $key --store $work/store \\"
    echo "                      --channel live --from $sample --version 1.0.2"
    echo "                  (a version is published once: count up for each further build)"
    echo "Type quit to stop the server."
    # The terminal's lines go to the server's console (a command started with & would read
    # nothing but /dev/null without the explicit copy of standard input).
    exec 4<&0
    cat <&4 >&3 &
    forward_pid=$!
    launcher_code=0
    wait "$launcher_pid" || launcher_code=$?
    launcher_pid=""
    stop_pid "$forward_pid"
    forward_pid=""
else
    step="quit"
    say "Typing quit into the server's console"
    echo quit >&3
    deadline=$((SECONDS + step_timeout))
    while running "$launcher_pid"; do
        [ "$SECONDS" -lt "$deadline" ] || fail "the launcher still runs ${step_timeout} s after quit"
        sleep 0.1
    done
    launcher_code=0
    wait "$launcher_pid" || launcher_code=$?
    launcher_pid=""
    [ "$launcher_code" -eq 0 ] || fail "the launcher ended with $launcher_code"
fi

step="stopping nginx"
stop_pid "$nginx_pid" QUIT
nginx_pid=""
sleep 0.2
stop_pid "$tail_pid"
tail_pid=""

step=""
say "Summary"
echo "Versions published: $(ls "$work/store/builds" | tr '\n' ' ' | sed 's/ $//')"
echo "Versions installed: $(cat "$logs/setup.log" "$logs/launcher.log" | grep -oE 'Installed [^ ]+\.$' |
    sed -e 's/^Installed //' -e 's/\.$//' | tr '\n' ' ' | sed 's/ $//') (setup, then the run loop)"
echo "Active version:     $(cat "$work/install/current.json")"
echo "Update to 1.0.1:    $(tail -n 1 "$logs/update-cost.log" | sed 's/^1\.0\.1: //')"
echo "Install root:       $work/install ($(ls "$work/install/versions" | tr '\n' ' ' | sed 's/ $//') in versions)"
echo "Release store:      $work/store"
echo "Server state:       $XDG_DATA_HOME/Tellur/Server"
for shortcut in "$HOME/Desktop"/*.desktop "$XDG_DATA_HOME/applications"/*.desktop; do
    if [ -e "$shortcut" ]; then echo "Shortcut:           $shortcut"; fi
done
echo "Status page image:  $work/status-page.png"
echo "Logs:               $logs"
echo "The launcher ended with exit code $launcher_code."
