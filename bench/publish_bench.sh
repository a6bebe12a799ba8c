#!/usr/bin/env bash
# Publishes a 1 GiB build of mixed content and a build of 5,000 small files with
# tellur-publish, and does the same work with the standard tools on the same files in the
# same run: openssl dgst -sha256 and zstd -T0 at the same level. Prints the times, the
# ratio tool/baseline (goal: at most 1.0) and the peak memory of each.
#
# Usage: bench/publish_bench.sh [build-folder] [work-folder]
#   build-folder  where tellur-publish was built (default: build)
#   work-folder   scratch space, about 4 GiB (default: a new folder under /tmp), removed at the end
# Environment: LEVEL (default 19), BIG_MIB (default 1024), SMALL_FILES (default 5000).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
tool=$(realpath "$build/tools/publish/tellur-publish")
level=${LEVEL:-19}
big_mib=${BIG_MIB:-1024}
small_files=${SMALL_FILES:-5000}
work=${2:-$(mktemp -d /tmp/tellur-publish-bench-XXXXXX)}
mkdir -p "$work"
work=$(realpath "$work")
trap 'rm -rf "$work"' EXIT
[ -x "$tool" ] || { echo "no tellur-publish at $tool; build first" >&2; exit 1; }
for program in openssl zstd awk split; do
    command -v "$program" >/dev/null || { echo "$program is needed" >&2; exit 1; }
done

# --- content -------------------------------------------------------------------------

# Compressible text: JSON lines as a server writes them, with varied numbers and words.
text_file() {  # bytes file seed
    awk -v bytes="$1" -v seed="$3" 'BEGIN {
        srand(seed);
        split("match player joined left score map round kick ban chat vote team spawn", words, " ");
        written = 0;
        while (written < bytes) {
            line = sprintf("{\"time\":%d,\"event\":\"%s\",\"player\":\"p%05d\",\"value\":%.3f,\"note\":\"%s %s\"}\n",
                           1700000000 + written, words[int(rand() * 14) + 1], int(rand() * 20000), rand() * 1000,
                           words[int(rand() * 14) + 1], words[int(rand() * 14) + 1]);
            if (written + length(line) > bytes) line = substr(line, 1, bytes - written);
            printf "%s", line;
            written += length(line);
        }
    }' > "$2"
}

# Already-compressed data: random bytes.
random_file() {  # bytes file
    openssl rand -out "$2" "$1" 2>/dev/null
}

# Binary-like data: the machine's own shared libraries, one after another.
library_pool="$work/libraries.bin"
make_library_pool() {  # bytes
    find /usr/lib /usr/bin -type f \( -name '*.so*' -o -perm -u+x \) -size +64k 2>/dev/null | sort |
        xargs cat 2>/dev/null | head -c "$1" > "$library_pool" || true
}
binary_file() {  # bytes file offset
    dd if="$library_pool" of="$2" bs=1M iflag=skip_bytes,count_bytes status=none \
       skip=$(( $3 % ( $(stat -c %s "$library_pool") - $1 ) )) count="$1"
}

make_big_build() {  # folder
    local folder=$1 mib=$big_mib
    mkdir -p "$folder/services/hosting/data" "$folder/services/hosting/logs" "$folder/assets" "$folder/lib"
    cp "$build/TellurServer.exe" "$folder/TellurServer.exe"
    make_library_pool $(( mib * 3 / 10 * 1048576 + 64 * 1048576 ))
    # 40% text, 30% random, 30% binary; a few large files and many middle-sized ones.
    local text=$(( mib * 4 / 10 )) random=$(( mib * 3 / 10 )) binary=$(( mib * 3 / 10 ))
    text_file $(( text / 4 * 1048576 )) "$folder/services/hosting/logs/history.jsonl" 1
    text_file $(( text / 8 * 1048576 )) "$folder/services/hosting/data/world.json" 2
    local i
    for (( i = 0; i < 80; i++ )); do
        text_file $(( text * 5 / 8 * 1048576 / 80 )) "$folder/services/hosting/data/region-$i.json" $(( i + 10 ))
    done
    random_file $(( random / 3 * 1048576 )) "$folder/assets/textures.pak"
    random_file $(( random / 6 * 1048576 )) "$folder/assets/sounds.pak"
    for (( i = 0; i < 100; i++ )); do
        random_file $(( random / 2 * 1048576 / 100 )) "$folder/assets/chunk-$i.bin"
    done
    binary_file $(( binary / 3 * 1048576 )) "$folder/node.exe" 0
    for (( i = 0; i < 60; i++ )); do
        binary_file $(( binary * 2 / 3 * 1048576 / 60 )) "$folder/lib/module-$i.dll" $(( i * 7919 * 4096 ))
    done
}

make_small_build() {  # folder
    local folder=$1 count=$small_files
    mkdir -p "$folder/services/hosting"
    cp "$build/TellurServer.exe" "$folder/TellurServer.exe"
    # A third text files of 1-40 KiB, a third random pieces, a third binary pieces.
    awk -v count=$(( count / 3 )) -v dir="$folder/services/hosting/text" 'BEGIN {
        srand(7);
        system("mkdir -p " dir);
        for (f = 0; f < count; f++) {
            name = sprintf("%s/module-%05d.mjs", dir, f);
            size = 1024 + int(rand() * 40 * 1024);
            written = 0;
            while (written < size) {
                line = sprintf("export const value%d = { id: %d, label: \"item %d\", weight: %.4f };\n", written, f * 1000 + written, int(rand() * 1e6), rand());
                printf "%s", line > name;
                written += length(line);
            }
            close(name);
        }
    }'
    mkdir -p "$folder/assets/random" "$folder/lib/binary"
    random_file $(( count / 3 * 12 * 1024 )) "$work/random-pool.bin"
    (cd "$folder/assets/random" && split -a 5 -d -b 12k "$work/random-pool.bin" piece- && rm -f "$work/random-pool.bin")
    make_library_pool $(( (count - 2 * (count / 3)) * 16 * 1024 ))
    (cd "$folder/lib/binary" && split -a 5 -d -b 16k --additional-suffix=.dll "$library_pool" part-)
}

# --- measuring -----------------------------------------------------------------------

# Runs a command, prints "<seconds> <peak KiB>" on file descriptor 3.
measure() {
    local report="$work/time.txt"
    if [ -x /usr/bin/time ]; then
        /usr/bin/time -f '%e %M' -o "$report" "$@" > /dev/null 2>"$work/stderr.txt" ||
            { cat "$work/stderr.txt" >&2; exit 1; }
        cat "$report"
    else
        local start end
        start=$(date +%s.%N)
        "$@" > /dev/null 2>"$work/stderr.txt" || { cat "$work/stderr.txt" >&2; exit 1; }
        end=$(date +%s.%N)
        awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f 0\n", b - a }'
    fi
}

baseline() {  # folder output-folder
    local folder=$1 out=$2
    mkdir -p "$out/zst"
    # One process of each tool for all files, as someone publishing by hand would run them.
    ( cd "$folder" && find . -type f -print0 | xargs -0 openssl dgst -sha256 > "$out/digests.txt" )
    ( cd "$folder" && find . -type f -print0 |
        xargs -0 zstd -T0 -"$level" -q -f --output-dir-flat "$out/zst" )
}
export -f baseline
export level

run_case() {  # name folder
    local name=$1 folder=$2 files bytes
    files=$(find "$folder" -type f | wc -l)
    bytes=$(du -sb "$folder" | cut -f1)
    find "$folder" -type f -exec cat {} + > /dev/null  # both start from a warm cache
    echo "== $name: $files files, $(( bytes / 1048576 )) MiB, level $level, $(nproc) threads"

    rm -rf "$work/baseline"
    sync
    read -r base_seconds base_kib < <(measure bash -c 'baseline "$0" "$1"' "$folder" "$work/baseline")
    # The openssl and zstd processes run one after another; the peak is the larger one.
    rm -rf "$work/baseline"

    rm -rf "$work/store" "$work/key.pem"
    "$tool" keygen --key "$work/key.pem" > /dev/null
    sync
    read -r tool_seconds tool_kib < <(measure "$tool" add --key "$work/key.pem" --store "$work/store" \
                                              --version 1.0 --from "$folder" --level "$level")
    local stored packed
    stored=$(du -sb "$work/store/blobs" | cut -f1)
    packed=$(find "$work/store/blobs" -name '*.zst' -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
    rm -rf "$work/store"

    printf '   baseline (openssl dgst -sha256 + zstd -T0 -%s): %8.2f s  peak %6d MiB\n' "$level" "$base_seconds" $(( base_kib / 1024 ))
    printf '   tellur-publish add:                         %8.2f s  peak %6d MiB\n' "$tool_seconds" $(( tool_kib / 1024 ))
    printf '   ratio tool/baseline: %.2f   (store: %d MiB of blobs, %d MiB of them .zst)\n' \
        "$(awk -v a="$tool_seconds" -v b="$base_seconds" 'BEGIN { print a / b }')" $(( stored / 1048576 )) $(( packed / 1048576 ))
}

echo "making the builds in $work ..."
make_big_build "$work/big"
make_small_build "$work/small"
rm -f "$library_pool"
run_case "$big_mib MiB mixed build" "$work/big"
run_case "$small_files small files" "$work/small"
