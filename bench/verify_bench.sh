#!/usr/bin/env bash
# Verify benchmark: the launcher's --verify of an installed root (1 GiB in one file and 5,000
# files of 1-64 KiB) against sha256sum over the same files, eight at once, with warm caches.
# Prints the median seconds of each, their ratio and the launcher's peak RSS (goal: under
# 16 MiB).
#
# Usage: bench/verify_bench.sh [build-folder]     (default: build-bench; configured as
# RelWithDebInfo with the static libraries unless it is configured already)
# Environment: RUNS (timed runs, alternating with the baseline; default 5), SIZE_MIB (the
# large file; default 1024), KEEP=1 keeps the work folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
runs=${RUNS:-5}
size_mib=${SIZE_MIB:-1024}

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DTELLUR_STATIC_DEPS="$(realpath build-deps/prefix)" >/dev/null
fi
cmake --build "$build" --target TellurServerTestKey tellur-publish >/dev/null
launcher=$(realpath "$build/test-launcher/TellurServer.exe")
publisher=$(realpath "$build/tools/publish/tellur-publish")

work=$(mktemp -d /tmp/tellur-verify-bench-XXXXXX)
cleanup() {
    if [ "${KEEP:-0}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
key=$work/release-key.pem
install -m 600 tests/fixtures/test-release-key.pem "$key"

echo "Preparing a build: $size_mib MiB of mixed content (files under /usr), 5,000 files of 1-64 KiB ..."
build_folder=$work/build
mkdir -p "$build_folder/data"
cp "$launcher" "$build_folder/TellurServer.exe"
{ find /usr/lib /usr/share /usr/bin -xdev -type f -size +4k -print0 2>/dev/null | sort -z |
    xargs -0 cat 2>/dev/null | head -c $((size_mib * 1048576)) >"$build_folder/data/world.bin"; } || true
python3 - "$build_folder" <<'PY'
import os, random, sys
random.seed(7)
for i in range(5000):
    path = os.path.join(sys.argv[1], "small", str(i % 50), f"file-{i}.bin")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(random.randbytes(random.randint(1024, 65536)))
PY

# The root an install leaves, made by hand: no release server is needed for the check.
"$publisher" publish --key "$key" --store "$work/store" --version 1.0 --from "$build_folder" \
    --channel live --level 1 >"$work/publish.log" 2>&1 || { cat "$work/publish.log" >&2; exit 1; }
root=$work/root
mkdir -p "$root/versions" "$root/manifests"
cp -a "$build_folder" "$root/versions/1.0"
mv "$root/versions/1.0/TellurServer.exe" "$root/TellurServer.exe"
printf '{"version":"1.0"}' >"$root/versions/1.0/version.json"
printf '{"version":"1.0"}' >"$root/current.json"
cp "$work/store/live/server.json" "$root/manifests/1.0.json"

timed() {  # prints seconds and peak RSS (KiB) of one run of "$@"
    local start end
    start=$EPOCHREALTIME
    /usr/bin/time -f %M -o "$work/rss" "$@" >"$work/last.log" 2>&1 ||
        { echo "failed: $*" >&2; cat "$work/last.log" >&2; exit 1; }
    end=$EPOCHREALTIME
    echo "$(python3 -c "print($end - $start)") $(tail -n 1 "$work/rss")"
}
baseline() {
    find "$root/versions/1.0" "$root/TellurServer.exe" -type f -print0 |
        xargs -0 -P 8 -n 64 sha256sum >/dev/null
}
export root
export -f baseline

timed "$launcher" --verify --root "$root" >/dev/null  # warms the caches
ltimes=() btimes=() peak=0
for _ in $(seq "$runs"); do
    read -r t r <<<"$(timed "$launcher" --verify --root "$root")"
    ltimes+=("$t")
    [ "$r" -gt "$peak" ] && peak=$r
    read -r t r <<<"$(timed bash -c baseline)"
    btimes+=("$t")
done
python3 - "$peak" "${ltimes[*]}" "${btimes[*]}" <<'PY'
import statistics, sys
peak, launcher, baseline = int(sys.argv[1]), sys.argv[2].split(), sys.argv[3].split()
l = statistics.median(map(float, launcher))
b = statistics.median(map(float, baseline))
print(f"--verify {l:.2f} s, sha256sum x8 {b:.2f} s, ratio {l / b:.2f}, peak RSS {peak / 1024:.1f} MiB")
PY
