#!/usr/bin/env bash
# TELLUR_RELEASE_SERVER is checked when the build is configured, by the launcher's rule for
# downloads: HTTPS anywhere, plain HTTP only to 127.0.0.1; no credentials built in.
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
status=0
check() {  # URL EXPECTED (the URL as the launcher uses it, or "refused")
    local output
    if output=$(cmake -DURL="$1" -P "$repo/cmake/release_server.cmake" 2>&1); then
        [ "$output" = "$2" ] && return
    elif [ "$2" = refused ] && grep -q "TELLUR_RELEASE_SERVER '" <<< "$output"; then
        return
    fi
    echo "FAIL: '$1' gave: $output (expected $2)" >&2
    status=1
}
check "https://releases.example.com/" "https://releases.example.com/"
check "https://releases.example.com/studio" "https://releases.example.com/studio/"
check "http://127.0.0.1:8080" "http://127.0.0.1:8080/"
check "http://127.0.0.1/store/" "http://127.0.0.1/store/"
check "http://releases.example.com/" refused
check "http://127.0.0.2/" refused
check "http://127.1/" refused
check "http://localhost:8080/" refused
check "http://127.0.0.1.example.com/" refused
check "ftp://releases.example.com/" refused
check "HTTPS://releases.example.com/" refused
check "https://user:secret@releases.example.com/" refused
check "https:///store/" refused
check "https://releases.example.com/?x=1" refused
check 'https://releases.example.com/"x' refused
check "https://releases.example.com/a b/" refused
check "" refused
# A build configured with a refused address stops before anything is generated.
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
if cmake -S "$repo" -B "$out" -DTELLUR_TESTS=OFF -DTELLUR_RELEASE_SERVER=http://example.com/ \
    > "$out/log" 2>&1; then
    echo "FAIL: configure accepted http://example.com/" >&2
    status=1
elif ! grep -q "TELLUR_RELEASE_SERVER 'http://example.com/'" "$out/log"; then
    echo "FAIL: configure failed without naming the server:" >&2
    cat "$out/log" >&2
    status=1
fi
exit $status
