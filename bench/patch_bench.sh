#!/usr/bin/env bash
# Patch benchmark: an update taken as patches against the same update taken as .zst blobs,
# side by side in one run, with the real tellur-publish, nginx on 127.0.0.1 and the test
# launcher's --once. Two stores hold the same builds: in the first the new build was added
# while the old one was on live, so changed files got patches; in the second both were added
# before either was released, so there are none. Each route starts from a copy of the same
# root with the old build installed.
#
# Usage: bench/patch_bench.sh [build-folder]     (default: build-bench)
# Environment: LEVEL (Zstandard level of .zst blobs, default 3; patches take the publisher's
# default), BIG_MIB (default 1024), FILES and FILE_KIB (default 1000 and 256), CASES (default
# "big many"; "blocks" is one BIG_MIB file, half random and half text, with 1% rewritten in
# blocks of 256 KiB), KEEP=1 keeps the work folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
level=${LEVEL:-3}
big_mib=${BIG_MIB:-1024}
files=${FILES:-1000}
cases=${CASES:-big many}
file_kib=${FILE_KIB:-256}

bash scripts/launcher-deps.sh >/dev/null
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" --target TellurServerTestKey tellur-publish >/dev/null
launcher=$(realpath "$build/test-launcher/TellurServer.exe")
publisher=$(realpath "$build/tools/publish/tellur-publish")
data=$(realpath bench/patch_bench_data.py)

work=$(mktemp -d /tmp/tellur-patch-bench-XXXXXX)
chmod 755 "$work"
key=$work/release-key.pem
install -m 600 tests/fixtures/test-release-key.pem "$key"

declare -A urls
start_nginx() {  # start_nginx NAME: serves $work/store-NAME
    local port
    mkdir -p "$work/store-$1" "$work/nginx-$1"
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    NGINX_USER=root deploy/nginx/render.sh "$work/store-$1" "$work/nginx-$1" "127.0.0.1:$port" >"$work/nginx-$1.conf"
    nginx -p "$work/nginx-$1/" -c "$work/nginx-$1.conf"
    urls[$1]=http://127.0.0.1:$port/
}
cleanup() {
    for name in patch zst; do nginx -p "$work/nginx-$name/" -c "$work/nginx-$name.conf" -s quit 2>/dev/null || true; done
    if [ "${KEEP:-0}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
start_nginx patch
start_nginx zst

publisher() {  # quiet unless it fails; its last report line goes to $work/publish.log
    "$publisher" "$@" >"$work/publish.log" 2>&1 || { cat "$work/publish.log" >&2; exit 1; }
}
timed_publish() {  # prints seconds and peak RSS (KiB) of one add
    local start=$EPOCHREALTIME
    /usr/bin/time -f %M -o "$work/rss" "$publisher" "$@" >"$work/publish.log" 2>&1 ||
        { cat "$work/publish.log" >&2; exit 1; }
    echo "$(python3 -c "print(round($EPOCHREALTIME - $start, 1))") s, peak $(( $(tail -n 1 "$work/rss") / 1024 )) MiB"
}

# Served bytes of blob requests since line $2 of an access log.
served_bytes() {  # served_bytes NAME FROM-LINE
    tail -n +"$(( $2 + 1 ))" "$work/nginx-$1/access.log" | awk '$7 ~ /^\/blobs\// { sum += $10 } END { print sum + 0 }'
}
log_lines() { [ -f "$work/nginx-$1/access.log" ] && wc -l <"$work/nginx-$1/access.log" || echo 0; }

printf '\n%-34s %-6s %14s %9s %13s\n' "case" "route" "transferred" "seconds" "peak RSS"
run_case() {  # run_case NAME OLD-BUILD NEW-BUILD
    local name=$1 old=$2 new=$3 route before start seconds rss bytes
    local -A moved took
    cp "$launcher" "$old/TellurServer.exe"
    cp "$launcher" "$new/TellurServer.exe"
    # The patch store: the new build added while the old one is on live.
    publisher publish --key "$key" --store "$work/store-patch" --version "$name-1" --from "$old" --channel live --level "$level"
    echo "  publishing $name-2 with patches: $(timed_publish publish --key "$key" --store "$work/store-patch" \
        --version "$name-2" --from "$new" --channel live --level "$level")" >&2
    grep -h "patched\|added" "$work/publish.log" | sed 's/^/    /' >&2
    # The .zst store: both added before either is released, so no patches.
    publisher add --key "$key" --store "$work/store-zst" --version "$name-1" --from "$old" --level "$level"
    publisher add --key "$key" --store "$work/store-zst" --version "$name-2" --from "$new" --level "$level"
    publisher release --key "$key" --store "$work/store-zst" --channel live --version "$name-1"

    # One root with the old build, installed from the .zst store; each route gets a copy.
    rm -rf "$work/root-$name"
    "$launcher" --once --root "$work/root-$name" --server "${urls[zst]}" >/dev/null
    publisher release --key "$key" --store "$work/store-zst" --channel live --version "$name-2"
    for route in zst patch; do
        rm -rf "$work/root-$route"
        cp -a "$work/root-$name" "$work/root-$route"
        # The patch store's first release counter is the same as the .zst store's.
        cp "$work/root-$name/released.json" "$work/root-$route/" 2>/dev/null || true
        before=$(log_lines "$route")
        sync
        start=$EPOCHREALTIME
        /usr/bin/time -f %M -o "$work/rss" "$launcher" --once --root "$work/root-$route" --server "${urls[$route]}" \
            >"$work/launcher.log" 2>&1 || { cat "$work/launcher.log" >&2; exit 1; }
        seconds=$(python3 -c "print($EPOCHREALTIME - $start)")
        rss=$(( $(tail -n 1 "$work/rss") / 1024 ))
        bytes=$(served_bytes "$route" "$before")
        diff -rq -x TellurServer.exe -x version.json "$new" "$work/root-$route/versions/$name-2" >&2 ||
            { echo "the $route route installed something else" >&2; exit 1; }
        moved[$route]=$bytes
        took[$route]=$seconds
        printf '%-34s %-6s %14s %9.2f %9s MiB\n' "$4" "$route" "$bytes B" "$seconds" "$rss"
    done
    python3 -c "print('%-34s patch/zst: bytes %.4f (goal at most 0.05), time %.3f (goal at most 0.5)' % ('', ${moved[patch]} / ${moved[zst]}, ${took[patch]} / ${took[zst]}))"
}

echo "Preparing the builds ..." >&2
for case in $cases; do
    case $case in
    big)
        python3 "$data" big "$work/big-1" "$work/big-2" "$big_mib"
        run_case big "$work/big-1" "$work/big-2" "one $big_mib MiB file, 1% changed" ;;
    blocks)
        python3 "$data" blocks "$work/blocks-1" "$work/blocks-2" "$big_mib"
        run_case blocks "$work/blocks-1" "$work/blocks-2" "one $big_mib MiB file, 1% in blocks" ;;
    many)
        python3 "$data" many "$work/many-1" "$work/many-2" "$files" "$file_kib"
        run_case many "$work/many-1" "$work/many-2" "$files files of $file_kib KiB, 5% changed" ;;
    esac
    rm -rf "$work/$case-1" "$work/$case-2" "$work"/root-*
done
echo "level $level for .zst blobs, the publisher's default for patches"
