#!/usr/bin/env bash
# A launcher built with TELLUR_RELEASE_SERVER (LAUNCHER, built for http://127.0.0.1:PORT)
# installs from that address with no --server: in a network namespace of its own, where only
# the loopback address exists, nginx serves a store there and nothing else answers. Setup,
# the installed launcher that its shortcut starts, and --once all find it; --server still
# overrides it.
# Environment: LAUNCHER, PUBLISH, KEY (the test key), PORT, TELLUR_TEST_TMP.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${OWN_SERVER_NETNS:-}" ]; then
    exec unshare --map-root-user --net env OWN_SERVER_NETNS=1 bash "$0" "$@"
fi
ip link set lo up

mkdir -p "$TELLUR_TEST_TMP"
work=$(mktemp -d "$TELLUR_TEST_TMP/own-server-XXXXXX")
nginx_conf=$work/nginx.conf
cleanup() {
    [ -f "$work/nginx-run/nginx.pid" ] && nginx -p "$work/nginx-run" -c "$nginx_conf" -s stop 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# One build whose launcher is this launcher, so that the installed one asks the same server.
build=$work/build-1.0.0
mkdir -p "$build/services/hosting"
cp "$LAUNCHER" "$build/TellurServer.exe"
cp "$repo/tests/fixtures/standin/node.exe" "$build/node.exe"
echo 'console.log("hosting")' > "$build/services/hosting/main.mjs"
key=$work/release-key.pem
(umask 077 && cp "$KEY" "$key")  # the tool takes only a key its owner alone can read
"$PUBLISH" publish --key "$key" --store "$work/store" --version 1.0.0 --from "$build" \
    --channel live --notes "First" > "$work/publish.log"

# Root inside a user namespace: nginx's workers keep the mapped root user.
NGINX_USER=root bash "$repo/deploy/nginx/render.sh" "$work/store" "$work/nginx-run" \
    "127.0.0.1:$PORT" > "$nginx_conf"
nginx -p "$work/nginx-run" -c "$nginx_conf"

home=$work/home
mkdir -p "$home"
run() {
    HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config TELLUR_STATE=$home/state \
        "$@" < /dev/null
}

# First-run setup from a launcher outside any root, then what its shortcut starts.
setup_launcher=$work/download/TellurServer.exe
mkdir -p "$(dirname "$setup_launcher")"
cp "$LAUNCHER" "$setup_launcher"
root=$work/root
run "$setup_launcher" --root "$root" --channel live --no-launch > "$work/setup.log" 2>&1 ||
    { cat "$work/setup.log" >&2; fail "setup without --server"; }
grep -q 'Installed 1.0.0\.' "$work/setup.log" || fail "setup did not install 1.0.0"
cmp "$build/services/hosting/main.mjs" "$root/versions/1.0.0/services/hosting/main.mjs"
shortcut=$(grep -rl "$root/TellurServer.exe" "$home" --include='*.desktop' | head -n 1)
[ -n "$shortcut" ] || fail "setup wrote no shortcut"
grep -q -- '--server' "$shortcut" && fail "the shortcut names a server: $shortcut"

# The shortcut starts the installed launcher with no arguments: its start-up check reaches the
# same server (a failed check would print "Update check failed") and the server runs.
echo "exit 0" > "$root/server-plan"
(cd "$root" && run "$root/TellurServer.exe") > "$work/run.log" 2>&1 ||
    { cat "$work/run.log" >&2; fail "the installed launcher"; }
grep -q 'Update check failed' "$work/run.log" && { cat "$work/run.log" >&2; fail "the installed launcher did not reach its server"; }
grep -q 'Running 1.0.0' "$work/run.log" || fail "the installed launcher did not run 1.0.0"

# --once into a second root, then --server pointing where nothing listens overrides the
# built-in address.
run "$LAUNCHER" --once --root "$work/once-root" > "$work/once.log" 2>&1 ||
    { cat "$work/once.log" >&2; fail "--once without --server"; }
grep -q 'Installed 1.0.0\.' "$work/once.log" || fail "--once did not install 1.0.0"
other_port=$((PORT + 1))
if run "$LAUNCHER" --once --root "$work/other-root" --server "http://127.0.0.1:$other_port/" \
    > "$work/override.log" 2>&1; then
    fail "--server did not override the built-in server"
fi
grep -q 'Error: ' "$work/override.log" || fail "no error line for an unreachable --server"
echo "own release server: setup, run loop and --once installed from http://127.0.0.1:$PORT/"
