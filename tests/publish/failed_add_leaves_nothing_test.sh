#!/usr/bin/env bash
# An add or publish that fails after it has made a new store leaves nothing of it behind: the
# store lives on a small tmpfs (in a mount namespace of this test's own) that a build of 1 MiB
# does not fit, so the blobs fail to be written after the store folder came into being.
# Environment: PUBLISH, KEY (the test key), TELLUR_TEST_TMP.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${FAILED_ADD_NAMESPACE:-}" ]; then
    exec unshare --map-root-user --mount env FAILED_ADD_NAMESPACE=1 bash "$0" "$@"
fi
mkdir -p "$TELLUR_TEST_TMP"
work=$(mktemp -d "$TELLUR_TEST_TMP/failed-add-XXXXXX")
trap 'umount "$work/small" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

key=$work/key.pem
(umask 077 && cp "$KEY" "$key")
build=$work/build
mkdir -p "$build/services/hosting"
echo launcher > "$build/TellurServer.exe"
cp "$repo/tests/fixtures/standin/node.exe" "$build/node.exe"
echo '// server' > "$build/services/hosting/main.mjs"
head -c $((1 << 20)) /dev/urandom > "$build/services/hosting/world.map"

small=$work/small
mkdir -p "$small"
mount -t tmpfs -o size=256k tmpfs "$small"
mkdir "$small/existing"
for command in add publish; do
    for store in "$small/new/store" "$small/existing"; do
        arguments=("$command" --key "$key" --store "$store" --version 1.0 --from "$build" --level 1)
        [ "$command" = publish ] && arguments+=(--channel live)
        if "$PUBLISH" "${arguments[@]}" > "$work/out.log" 2>&1; then
            fail "$command into $store succeeded on a full file system"
        fi
        grep -q "created a new store in $store" "$work/out.log" ||
            fail "$command did not make the store it was to fill: $(cat "$work/out.log")"
        [ ! -e "$small/new" ] || fail "$command left $(find "$small/new")"
        [ -d "$small/existing" ] && [ -z "$(ls -A "$small/existing")" ] ||
            fail "$command left $(find "$small/existing") in a folder that was there"
    done
done
echo "a failed add or publish left nothing behind"
