#!/usr/bin/env bash
# Install benchmark: the launcher's --once against a release store served by nginx on
# 127.0.0.1, next to a baseline of standard tools doing the same work on the same store
# (one curl process over one kept-alive connection, zstd -d, openssl dgst -sha256, cp), and a
# second baseline that differs only in curl --parallel with as many transfers in flight as
# the launcher fetches files at once.
#
# Usage: bench/install_bench.sh [build-folder]     (default: build-bench)
# The folder is configured as RelWithDebInfo (the static library build); the launcher used
# is the one that trusts the test key, and the store is signed with that key.
# Environment: RUNS (timed runs per case, alternating with the baseline; medians and the spread
# are reported; default 5), CASES (which of the cases 1-5 to run; default all),
# KEEP=1 keeps the work folder, REUSE=FOLDER takes the builds and the store that an earlier
# run kept (KEEP=1) instead of publishing them again, WINDOWS_LAUNCHER=EXE times that Windows
# launcher (one that trusts the test key) under Wine instead, in the WINEPREFIX of the
# environment: a rough figure, with Wine's own costs in it. LAUNCHER and PUBLISHER (a
# TellurServer.exe that trusts the test key, and tellur-publish) time prebuilt programs
# instead; the folder is built for the one not given.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
runs=${RUNS:-5}
cases=${CASES:-1 2 3 4 5}

if [ -z "${LAUNCHER:-}" ] || [ -z "${PUBLISHER:-}" ]; then
    bash scripts/launcher-deps.sh >/dev/null
    cmake --preset bench -B "$build" >/dev/null
    cmake --build "$build" --target TellurServerTestKey tellur-publish >/dev/null
    LAUNCHER=${LAUNCHER:-$build/test-launcher/TellurServer.exe}
    PUBLISHER=${PUBLISHER:-$build/tools/publish/tellur-publish}
fi
launcher=$(realpath "$LAUNCHER")
publisher=$(realpath "$PUBLISHER")
helpers=$(realpath bench/install_bench_plan.py)

if [ -n "${REUSE:-}" ]; then
    work=$(realpath "$REUSE")
    [ -f "$work/published" ] || { echo "not a kept work folder with published builds: $work" >&2; exit 1; }
    rm -rf "$work/root" "$work/base" "$work/plan" "$work/root-small-1" "$work/base-small-1" "$work/nginx"
    if [ -f "$work/held.zst" ]; then mv "$work/held.zst" "$work/store/blobs/$(cat "$work/big-digest").zst"; fi
else
    work=$(mktemp -d /tmp/tellur-bench-XXXXXX)
fi
chmod 755 "$work"
store=$work/store
mkdir -p "$store" "$work/nginx"
key=$work/release-key.pem
install -m 600 tests/fixtures/test-release-key.pem "$key"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
NGINX_USER=root deploy/nginx/render.sh "$store" "$work/nginx" "127.0.0.1:$port" >"$work/nginx.conf"
nginx -p "$work/nginx/" -c "$work/nginx.conf"
url=http://127.0.0.1:$port/

cleanup() {
    nginx -p "$work/nginx/" -c "$work/nginx.conf" -s quit 2>/dev/null || true
    if [ "${KEEP:-0}" = 1 ] || [ -n "${REUSE:-}" ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# Runs the publisher quietly; its messages are shown only when it fails.
publisher() {
    "$publisher" "$@" >"$work/publish.log" 2>&1 || { cat "$work/publish.log" >&2; exit 1; }
}

release() {  # release VERSION: put an added build on the live channel
    publisher release --key "$key" --store "$store" --channel live --version "$1"
}

# The baseline's work lists for the build on live; see install_bench_plan.py.
plan_baseline() {  # plan_baseline PLAN-FOLDER BASELINE-ROOT [PREVIOUS-VERSION]
    python3 "$helpers" plan "$store" "$url" "$1" "$2" "${3:-}"
}

# The standard tools installing what plan_baseline listed: cp for unchanged files, one curl
# for every blob over one kept-alive connection, zstd -d, openssl dgst -sha256 of every file;
# then, as the launcher prunes the versions it replaced, the previous version is removed.
baseline_install() {  # baseline_install PLAN-FOLDER [PREVIOUS-VERSION-FOLDER]
    local plan=$1 previous=${2:-} target
    target=$(cat "$plan/target")
    mkdir -p "$target"
    if [ -s "$plan/reuse" ]; then
        (cd "$previous" && xargs -0 -r cp --parents -t "$target" <"$plan/reuse")
    fi
    curl -s -f --create-dirs ${CURL_PARALLEL:+--parallel --parallel-max "$CURL_PARALLEL"} -K "$plan/curl.cfg"
    if [ -s "$plan/unpack" ]; then xargs -0 -r zstd -d -q -f --rm <"$plan/unpack"; fi
    xargs -0 -r openssl dgst -sha256 <"$plan/hash" >/dev/null
    if [ -n "$previous" ]; then rm -rf "$previous"; fi
}

# What standard tools need to see that an install is complete: the two documents, the size
# of every file and the digest of the installed launcher.
baseline_rerun() {  # baseline_rerun PLAN-FOLDER BASELINE-ROOT
    local plan=$1 root=$2
    curl -s -f ${CURL_PARALLEL:+--parallel --parallel-max "$CURL_PARALLEL"} -K <(head -n 4 "$plan/curl.cfg")
    xargs -0 -r stat -c %s <"$plan/stat" >/dev/null
    openssl dgst -sha256 "$root/TellurServer.exe" >/dev/null
}
export -f baseline_install baseline_rerun

# Runs "$@" once between two syncs, the second one inside the timed span (the launcher syncs
# its file system before a build becomes visible; the baseline has to as well); prints the
# seconds it took and its peak RSS in KiB.
timed() {
    local start end
    sync
    start=$EPOCHREALTIME
    if ! /usr/bin/time -f %M -o "$work/rss" "$@" >"$work/last.log" 2>&1; then
        echo "failed: $*" >&2
        cat "$work/last.log" >&2
        exit 1
    fi
    sync
    end=$EPOCHREALTIME
    echo "$(python3 -c "print($end - $start)") $(tail -n 1 "$work/rss")"
}

# measure_case NAME BYTES: $reset_launcher and $reset_baseline run before each timed run
# (untimed), $baseline_command is the baseline's work, run once with one transfer at a time and
# once with $fetches in flight. Launcher and baselines alternate, run by run, so that a busy
# moment of the machine hits all of them.
measure_case() {
    local name=$1 bytes=$2 t r ltimes=() lrss=() btimes=() ptimes=()
    for _ in $(seq "$runs"); do
        $reset_launcher
        read -r t r <<<"$(timed "${run_launcher[@]}" --once --root "$(launcher_path "$root")" --server "$url")"
        [ -n "$t" ] || exit 1
        ltimes+=("$t")
        lrss+=("$r")
        $reset_baseline
        read -r t r <<<"$(timed bash -c "$baseline_command")"
        [ -n "$t" ] || exit 1
        btimes+=("$t")
        $reset_baseline
        read -r t r <<<"$(timed env CURL_PARALLEL="$fetches" bash -c "$baseline_command")"
        [ -n "$t" ] || exit 1
        ptimes+=("$t")
    done
    launcher_seconds=$(python3 "$helpers" median "${ltimes[@]}")
    python3 "$helpers" report "$name" "$bytes" "${ltimes[*]}" "${btimes[*]}" \
        "$(printf '%s\n' "${lrss[@]}" | sort -g | tail -n 1)" "${ptimes[*]}"
}

wants() { [[ " $cases " == *" $1 "* ]]; }

run_launcher=("$launcher")
launcher_path() { echo "$1"; }
if [ -n "${WINDOWS_LAUNCHER:-}" ]; then
    run_launcher=(wine "$(realpath "$WINDOWS_LAUNCHER")")
    launcher_path() { echo "Z:$1" | tr / '\\'; }
    export WINEDEBUG=-all
fi

if [ -n "${REUSE:-}" ]; then
    echo "Reusing the builds published in $work"
    big_bytes=$(cat "$work/big-bytes")
    big_digest=$(cat "$work/big-digest")
    # The builds carry the launcher they were published with; the one timed is this build's.
    for version in $(if wants 1 || wants 2; then echo big; fi) small-1 small-2; do
        grep -qx "$version" "$work/published" ||
            { echo "build $version was not published in $work" >&2; exit 1; }
    done
else
    echo "Preparing the builds: 1 GiB of mixed content (files under /usr), 5,000 files of 1-64 KiB ..."
    big=$work/build-big
    mkdir -p "$big/data"
    # The builds carry the launcher as it ships, without the debug information of this
    # folder's build (40 MiB with it, 8 MiB without): both sides fetch and hash it.
    objcopy --strip-debug "$launcher" "$work/TellurServer.exe"
    cp "$work/TellurServer.exe" "$big/TellurServer.exe"
    { find /usr/lib /usr/share /usr/bin -xdev -type f -size +4k -print0 2>/dev/null | sort -z |
        xargs -0 cat 2>/dev/null | head -c 1073741824 >"$big/data/world.bin"; } || true
    python3 "$helpers" server-files "$big"
    python3 "$helpers" small-builds "$work" "$big/data/world.bin"
    cp "$work/TellurServer.exe" "$work/build-small-1/TellurServer.exe"
    cp "$work/TellurServer.exe" "$work/build-small-2/TellurServer.exe"
    big_bytes=$(stat -c %s "$big/data/world.bin")
    big_digest=$(sha256sum "$big/data/world.bin" | cut -c 1-64)

    echo "Publishing with Zstandard level 19 ..."
    versions="small-1 small-2"
    if wants 1 || wants 2; then versions="big $versions"; fi
    for version in $versions; do
        publisher add --key "$key" --store "$store" --version "$version" --from "$work/build-$version"
    done
    echo "$big_bytes" >"$work/big-bytes"
    echo "$big_digest" >"$work/big-digest"
    printf '%s\n' $versions >"$work/published"
fi

root=$work/root
base=$work/base
plan=$work/plan
mkdir -p "$plan"
fetches=$(sed -n 's/.*parallelFetches = \([0-9]*\);.*/\1/p' src/vocabulary/update_settings.h)
echo "launcher: $fetches files fetched at once (UpdateSettings::parallelFetches), $runs runs per case"
python3 "$helpers" header

if wants 1 || wants 2; then
    # 1. One 1 GiB file, raw: without its .zst blob the launcher takes the raw route after a 404.
    release big
    mv "$store/blobs/$big_digest.zst" "$work/held.zst"
    reset_launcher="rm -rf $root"
    reset_baseline="rm -rf $base"
    plan_baseline "$plan" "$base"
    python3 "$helpers" uncompress "$plan" "$big_digest"
    baseline_command="baseline_install $plan"
    if wants 1; then measure_case "1 GiB file, raw" "$big_bytes"; fi

    # 2. The same file published compressed (level 19).
    mv "$work/held.zst" "$store/blobs/$big_digest.zst"
    plan_baseline "$plan" "$base"
    if wants 2; then measure_case "1 GiB file, zstd -19" "$big_bytes"; fi
fi

if wants 3 || wants 4 || wants 5; then
    # 3. 5,000 files of 1 to 64 KiB (run for cases 4 and 5 too: they start from its install).
    release small-1
    reset_launcher="rm -rf $root"
    reset_baseline="rm -rf $base"
    plan_baseline "$plan" "$base"
    small_bytes=$(cat "$plan/bytes")
    baseline_command="baseline_install $plan"
    measure_case "5,000 files of 1-64 KiB" "$small_bytes"
    install_seconds=$launcher_seconds

    # 4. A re-check of the complete install that the last run of case 3 left.
    reset_launcher=:
    reset_baseline=:
    cp "$work/build-small-1/TellurServer.exe" "$base/TellurServer.exe"
    plan_baseline "$plan" "$base"
    baseline_command="baseline_rerun $plan $base"
    measure_case "re-check of a complete install" "$small_bytes"
    rerun_seconds=$launcher_seconds

    # 5. An update in which 95% of the files are unchanged, from the install of case 3.
    cp -a "$root" "$work/root-small-1"
    cp -a "$base" "$work/base-small-1"
    release small-2
    reset_launcher="eval rm -rf $root && cp -a $work/root-small-1 $root"
    reset_baseline="eval rm -rf $base && cp -a $work/base-small-1 $base"
    plan_baseline "$plan" "$base" small-1
    baseline_command="baseline_install $plan $base/versions/small-1"
    measure_case "update, 95% of files unchanged" "$small_bytes"

    echo
    python3 -c "print('re-check / install of 5,000 files: %.3f (goal: at most 0.05)' % ($rerun_seconds / $install_seconds))"
fi
echo "goals (ratio of medians): raw <= 0.30, zstd <= 0.45, 5,000 files <= 0.20, update <= 0.30,"
echo "re-check <= 0.05 of an install; against the parallel baseline every case <= 1.0;"
echo "peak RSS under 16 MiB in every case"
