#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# in their own build folder, then runs each target for the given number of seconds, all in
# parallel. A finding is saved under <build>/artifacts/<target>/ and makes the script fail.
# Usage: fuzz/run.sh [seconds (default 60) | --build-only] [target ...]
#   (build folder: $FUZZ_BUILD or build-fuzz; --build-only builds the targets and runs none)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build_only=no
[[ $seconds == --build-only ]] && build_only=yes
build=${FUZZ_BUILD:-build-fuzz}
# Every fuzz/<name>_fuzzer.cpp is a target, so a new one is never left out.
mapfile -t all_targets < <(find fuzz -maxdepth 1 -name '*_fuzzer.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort)
targets=("$@")
[[ $# -gt 0 ]] || targets=("${all_targets[@]}")

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target "${targets[@]}"
[[ $build_only == yes ]] && exit 0

# Seeds: the target's own seed folder plus the release documents of the test fixtures.
seed_dirs() {
    echo "fuzz/seeds/${1%_fuzzer}"
    case $1 in
        signed_manifest_fuzzer|channel_index_fuzzer) echo tests/fixtures/release ;;
    esac
}

pids=()
for target in "${targets[@]}"; do
    corpus="$build/corpus/$target"
    artifacts="$build/artifacts/$target"
    mkdir -p "$corpus" "$artifacts" "$build/logs"
    # shellcheck disable=SC2046
    "$build/fuzz/$target" "$corpus" $(seed_dirs "$target") \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" \
        >"$build/logs/$target.log" 2>&1 &
    pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    if wait "${pids[$i]}"; then result=ok; else result="FINDING (see $build/logs/$target.log)"; status=1; fi
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$target.log" | grep -o '[0-9]*$' || echo "?")
    speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$build/logs/$target.log" | grep -o '[0-9]*$' || echo "?")
    cov=$(grep -o 'cov: [0-9]*' "$build/logs/$target.log" | tail -1 || true)
    printf '%-24s %s: %s runs, %s execs/s, %s\n' "$target" "$result" "$runs" "$speed" "$cov"
done
exit $status
