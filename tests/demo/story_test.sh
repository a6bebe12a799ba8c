#!/usr/bin/env bash
# The demo's whole story, as the README's first command runs it but with the test launcher and
# short intervals: it exits 0 with standard input closed, leaves a PNG of the status page, and
# writes nothing into the HOME and XDG folders it was started with. Takes the demo's settings
# from the environment.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$DEMO_WORK"
outside=$DEMO_WORK/../story-outside-home
rm -rf "$outside"
mkdir -p "$outside"
HOME=$outside XDG_CONFIG_HOME=$outside/config XDG_DATA_HOME=$outside/data XDG_CACHE_HOME=$outside/cache \
    XDG_STATE_HOME=$outside/state XDG_RUNTIME_DIR=$outside/run bash "$repo/scripts/demo.sh" <&-
if [ -n "$(ls -A "$outside")" ]; then
    echo "the demo wrote into the HOME it was started with:" >&2
    find "$outside" >&2
    exit 1
fi
[ "$(head -c 8 "$DEMO_WORK/status-page.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]
# The second build changed one large file a little: it came as a patch, far smaller than the
# build, and every other file was copied from the first.
cost=$DEMO_WORK/logs/update-cost.log
grep -qE '^services/hosting/world\.map: a patch of [0-9.]+ (B|KiB) for a file of 4\.0 MiB$' "$cost" || {
    echo "the world map did not travel as a small patch:" >&2
    cat "$cost" >&2
    exit 1
}
summary=$(tail -n 1 "$cost")
fetched=$(sed -E 's/.*fetched [^(]+\(([0-9]+) bytes\).*/\1/' <<< "$summary")
build=$(sed -E 's/.*a build of [^(]+\(([0-9]+) bytes\).*/\1/' <<< "$summary")
[ "$fetched" -lt $((build / 100)) ] || { echo "fetched $fetched of $build bytes" >&2; exit 1; }
[ "$(grep -vc '^1\.0\.1: ' "$cost")" -eq 1 ] || { echo "more than the world map was fetched:" >&2; cat "$cost" >&2; exit 1; }
files=$(sed -E 's/.*; [0-9]+ of ([0-9]+) files copied unchanged$/\1/' <<< "$summary")
grep -qE "; $((files - 1)) of $files files copied unchanged\$" <<< "$summary" || {
    echo "not every unchanged file was copied: $summary" >&2
    exit 1
}
