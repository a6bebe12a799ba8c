#!/usr/bin/env bash
# DEMO_INTERACTIVE=1: after the story the server keeps running, the commands the demo prints
# work as printed (a player joins, another build is published and installed), and a quit typed
# at the demo's console stops it. Takes the demo's settings from the environment.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$DEMO_WORK"
out=$DEMO_WORK/../interactive-demo.out
launcher_log=$DEMO_WORK/logs/launcher.log
console=$DEMO_WORK/../interactive-demo.console
rm -f "$console"
mkfifo "$console"
exec 3<>"$console"
DEMO_INTERACTIVE=1 bash "$repo/scripts/demo.sh" <&3 >"$out" 2>&1 &
demo_pid=$!
trap 'kill "$demo_pid" 2>/dev/null || true; rm -f "$console"' EXIT

wait_for() { # pattern [file]
    # The whole story comes before the first line: on a busy machine that takes a while, so
    # each wait ends with the demo or after four minutes, within the test's own time-out.
    local deadline=$((SECONDS + 240))
    while [ "$SECONDS" -lt "$deadline" ]; do
        grep -qE -- "$1" "${2:-$out}" 2>/dev/null && return 0
        kill -0 "$demo_pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "no line matching \"$1\" in ${2:-$out}:" >&2
    cat "$out" >&2
    exit 1
}

wait_for '^Type quit to stop the server\.$'
join=$(sed -n 's/^Join a player: *//p' "$out")
publish=$(grep -A1 '^Publish a build:' "$out" | sed -e 's/^Publish a build: *//' -e 's/\\$//' | tr '\n' ' ')
[ -n "$join" ] && [ -n "$publish" ] || { cat "$out" >&2; exit 1; }

eval "$join --for 1" >"$DEMO_WORK/../interactive-player.out"
grep -qx 'Joined Tellur Server 1.0.1 as You.' "$DEMO_WORK/../interactive-player.out"
wait_for '^\[Sample server 1\.0\.1\] Player You left \(0 players connected\)\.$' "$launcher_log"

eval "$publish" >/dev/null 2>&1
wait_for '^\[Tellur Server\] Update 1\.0\.2 is ready\.' "$launcher_log"
wait_for '^\[Tellur Server\] Running 1\.0\.2\. Type quit to stop\.$' "$launcher_log"

echo quit >&3
code=0
wait "$demo_pid" || code=$?
if [ "$code" -ne 0 ]; then
    cat "$out" >&2
    exit "$code"
fi
grep -q '^The launcher ended with exit code 0\.$' "$out"
grep -q '^Versions installed: 1\.0\.0 1\.0\.1 1\.0\.2 ' "$out"
