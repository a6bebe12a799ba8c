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
