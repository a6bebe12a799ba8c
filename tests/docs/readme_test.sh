#!/usr/bin/env bash
# Follows the README's "Ship your own launcher" word for word: every command of its code
# blocks, up to its first subsection, in order, in a copy of this repository as a fresh clone
# has it, with a HOME of its own. It runs in a network namespace of its own, where only the
# loopback address exists, so the fixed port 8080 meets no other program.
# Environment: TELLUR_TEST_TMP (a folder for the copy; kept between runs so ccache finds it).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${README_TEST_NETNS:-}" ]; then
    exec unshare --map-root-user --net env README_TEST_NETNS=1 bash "$0" "$@"
fi
ip link set lo up

# The commands: indented lines of the section, joined where a line ends in a backslash.
commands=$(awk '
    /^## Ship your own launcher$/ { inside = 1; next }
    inside && /^#/ { exit }
    inside && /^    / { print substr($0, 5) }
' "$repo/README.md")
[ -n "$commands" ] || { echo "FAIL: no commands under \"## Ship your own launcher\"" >&2; exit 1; }

work=${TELLUR_TEST_TMP:?}/readme
clone=$work/clone
rm -rf "$work/home" "$clone.new"
mkdir -p "$work/home" "$clone.new"
# The tracked files as they are now: what a clone of this commit holds.
git -C "$repo" ls-files -z | (cd "$repo" && xargs -0 tar -cf - --no-recursion) |
    tar -xf - -C "$clone.new"
# Kept build folder: the copy replaces the sources, the build only compiles what changed.
if [ -d "$clone/build-studio" ]; then
    mv "$clone/build-studio" "$clone.new/"
fi
rm -rf "$clone"
mv "$clone.new" "$clone"
cleanup() {
    [ -f "$work/home/studio-nginx/nginx.pid" ] &&
        nginx -p "$work/home/studio-nginx" -c "$work/home/studio-nginx.conf" -s stop 2>/dev/null || true
}
trap cleanup EXIT

printf '%s\n' "$commands" > "$work/commands.sh"
echo "Running the README's commands:" && cat "$work/commands.sh"
# Root inside the namespace: nginx's workers keep the mapped root user (render.sh).
(cd "$clone" && env -u TELLUR_STATE HOME="$work/home" XDG_DATA_HOME= XDG_CONFIG_HOME= \
    NGINX_USER=root bash -euxo pipefail "$work/commands.sh") > "$work/output.log" 2>&1 ||
    { tail -n 60 "$work/output.log" >&2; echo "FAIL: a README command failed" >&2; exit 1; }

# What the reader was promised.
log=$work/output.log
home=$work/home
fail() { tail -n 40 "$log" >&2; echo "FAIL: $*" >&2; exit 1; }
grep -q '^\[Tellur Server\] Installed 1\.0\.0\.$' "$log" || fail "setup did not install 1.0.0"
grep -q '^\[Tellur Server\] Running 1\.0\.0\. Type quit to stop\.$' "$log" || fail "1.0.0 did not run"
grep -q 'Update check failed' "$log" && fail "a launcher did not reach the studio's server"
grep -q '^\[Tellur Server\] Installed 1\.0\.1\.$' "$log" || fail "--once did not install 1.0.1"
[ "$(cat "$home/studio-server/current.json")" = '{"version":"1.0.1"}' ] || fail "current.json"
cmp "$home/dist/1.0.1/services/hosting/main.mjs" \
    "$home/studio-server/versions/1.0.1/services/hosting/main.mjs" || fail "1.0.1 differs"
key=$("$clone/build-studio/tools/publish/tellur-publish" pubkey --key "$home/studio-release.pem")
grep -q "This launcher's release server: http://127.0.0.1:8080/" \
    <("$home/studio-server/TellurServer.exe" --help) || fail "the installed launcher's server"
[ "$(stat -c %a "$home/studio-release.pem")" = 600 ] || fail "the private key is readable by others"
echo "README followed word for word: installed 1.0.0, ran it, updated to 1.0.1 (key $key)"
