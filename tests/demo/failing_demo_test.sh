#!/usr/bin/env bash
# A demo that cannot finish says which step did not happen, exits non-zero and leaves nothing
# running: here the launcher trusts a different release key, so first-run setup refuses the
# store that nginx serves. Takes the demo's settings from the environment.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$DEMO_WORK"
other_key=$DEMO_WORK/../untrusted-release-key.pem
rm -f "$other_key"
"$DEMO_PUBLISH" keygen --key "$other_key" >/dev/null
out=$DEMO_WORK/../failing-demo.out

code=0
DEMO_KEY=$other_key bash "$repo/scripts/demo.sh" </dev/null >"$out" 2>&1 || code=$?
cat "$out"
[ "$code" -ne 0 ] || { echo "the demo exited 0" >&2; exit 1; }
grep -q '^Demo failed: the step "first-run setup" did not happen; exit code [1-9][0-9]*\.$' "$out"
! grep -q '^==> Summary' "$out"
# nginx, the only process started before the failing step, is gone.
if [ -f "$DEMO_WORK/nginx/nginx.pid" ] && kill -0 "$(cat "$DEMO_WORK/nginx/nginx.pid")" 2>/dev/null; then
    echo "nginx still runs" >&2
    exit 1
fi
port=$(sed -n 's|.*Release server: http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$out")
[ -n "$port" ]
! curl -s -o /dev/null "http://127.0.0.1:$port/channels.json"
