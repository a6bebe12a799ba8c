#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the native suite on the Release
# build, the Windows build's tests under Wine, the native suite again under AddressSanitizer
# with UndefinedBehaviorSanitizer and under ThreadSanitizer, and a short run of every fuzz
# target. The floor and formatting checks come first.
#
# Each configuration is built once, one after another, in a build lane at a lower priority;
# beside it a test lane runs each build's tests as soon as that build is done, so that the
# tests of one build run while the next one compiles. Each stage's output is kept in
# <build-folder>/logs and printed as one block when the stage ends. The last line is the
# verdict: "test.sh: passed", or "test.sh: FAILED in stage: ..." naming every stage that failed.
#
# Usage: scripts/test.sh [build-folder] (default: build; the Windows build goes beside it,
# into build-folder-windows, the other builds below it)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
fuzz_seconds=${TELLUR_FUZZ_SECONDS:-5}
mkdir -p "$build/logs"
build=$(realpath "$build")
logs=$build/logs
rm -f "$logs"/*.log "$logs/failed" "$logs/verdict"
touch "$logs/failed"
exec 3>&1  # the terminal, for reports from either lane

# Half-idle tests (servers on loopback, child processes, Wine) leave room for a second one
# per core; the sanitizer builds' tests are CPU-bound and get one per core.
cores=$(nproc)
suite() {
    local folder=$1 jobs=$2
    ctest --test-dir "$folder" --output-on-failure --no-tests=error -j "$jobs"
}
build_config() {  # preset folder [cmake arguments]
    local preset=$1 folder=$2
    shift 2
    # shellcheck disable=SC2086
    cmake --preset "$preset" -B "$folder" "$@" ${TELLUR_CMAKE_ARGS:-} &&
        nice -n 10 cmake --build "$folder"
}

# Runs one stage with its output in its own log, then prints the log as one block headed by
# the stage's result and time; a failed stage is added to the verdict.
# The CPU time, in seconds, that a stage used, from what `times` printed at its end in a
# subshell of its own: a new subshell counts from zero and only its own children, so the CPU
# of the build lane, which the main shell reaps whenever it ends, falls into no test stage.
stage_cpu() {
    awk '{ for (i = 1; i <= 2; i++) { split($i, t, "m"); s += t[1] * 60 + t[2] } }
         END { printf "%d", s }' "$1"
}
minutes() { printf '%dm %02ds' $(($1 / 60)) $(($1 % 60)); }
stage() {
    local name=$1 log=$logs/$2.log
    shift 2
    local start=$SECONDS status=0
    printf -- '-- started: %s\n' "$name" >&3
    # Without the terminal: a process a stage leaves behind (a Wine service) must not keep
    # the output of the whole run open.
    (
        stage_status=0
        "$@" || stage_status=$?
        times >"$log.times"
        exit "$stage_status"
    ) >"$log" 2>&1 </dev/null 3>&- || status=$?
    local took=$((SECONDS - start)) cpu
    cpu=$(stage_cpu "$log.times")
    local result=passed
    [ "$status" -eq 0 ] || result="FAILED (exit $status)"
    {
        flock 4
        printf '\n== %s: %s in %s, CPU %s (log: %s)\n' "$name" "$result" "$(minutes "$took")" \
            "$(minutes "$cpu")" "$log"
        cat "$log"
        [ "$status" -eq 0 ] || echo "$name" >>"$logs/failed"
    } 4>"$logs/print.lock" >&3
    return "$status"
}
skip() {
    printf '\n== %s: not run, %s\n' "$1" "$2" >&3
}

verdict() {
    local status=$?
    [ -f "$logs/verdict" ] && return
    touch "$logs/verdict"
    local failed
    # The stages by name, without their folders.
    failed=$(sed 's/ ([^)]*)$//' "$logs/failed" | paste -sd ';' | sed 's/;/; /g')
    echo "test.sh took $(minutes "$SECONDS")" >&3
    if [ -z "$failed" ] && [ "$status" -eq 0 ]; then
        echo "test.sh: passed" >&3
        exit 0
    fi
    [ -n "$failed" ] || failed="test.sh itself (exit $status)"
    echo "test.sh: FAILED in stage: $failed" >&3
    exit 1
}
trap verdict EXIT

stage "setup of the machine" setup bash scripts/setup.sh || exit 1
stage "floor and format checks" checks \
    bash -c 'bash scripts/check-floors.sh && bash scripts/check-format.sh' || exit 1
# The static libcurl and libzstd every native build links, so that the suites test the
# libraries the launcher ships with.
stage "static libraries (build-deps)" deps bash scripts/launcher-deps.sh || exit 1
# The launcher of an earlier commit that the tests run is the same in every native build.
legacy=-DTELLUR_LEGACY_LAUNCHERS=$build/legacy-launcher

names=(release windows asan tsan fuzz)
declare -A build_stage=(
    [release]="Release build ($build)"
    [windows]="Windows build ($build-windows)"
    [asan]="AddressSanitizer and UndefinedBehaviorSanitizer build ($build/asan)"
    [tsan]="ThreadSanitizer build ($build/tsan)"
    [fuzz]="fuzz targets build ($build/fuzz)")
build_one() {
    case $1 in
        release) build_config release "$build" "$legacy" ;;
        windows)
            TELLUR_WINDOWS_CMAKE_ARGS="-DTELLUR_NATIVE_TESTS=$build/tests/tellur_tests" \
                nice -n 10 bash scripts/build-windows.sh "$build-windows" ;;
        asan) build_config asan "$build/asan" "$legacy" ;;
        tsan) build_config tsan "$build/tsan" "$legacy" ;;
        fuzz) FUZZ_BUILD="$build/fuzz" nice -n 10 bash fuzz/run.sh --build-only ;;
    esac
}
# The build lane: one line "<name> <status>" on its output per finished build.
build_lane() {
    for name in "${names[@]}"; do
        if stage "${build_stage[$name]}" "build-$name" build_one "$name"; then
            echo "$name 0"
        else
            echo "$name 1"
        fi
    done
}
exec {built}< <(build_lane)
build_lane_pid=$!

declare -A build_status=()
await() {  # waits until the build lane has finished the build $1
    local name status
    while [ -z "${build_status[$1]:-}" ]; do
        read -r -u "$built" name status || return 1
        build_status[$name]=$status
    done
    [ "${build_status[$1]}" -eq 0 ]
}
test_stage() {  # name log needed-builds... -- command...
    local name=$1 log=$2 needs=()
    shift 2
    while [ "$1" != -- ]; do needs+=("$1") && shift; done
    shift
    for need in "${needs[@]}"; do
        await "$need" || {
            skip "$name" "its build failed"
            return 0
        }
    done
    stage "$name" "$log" "$@" || true
}

test_stage "suite on the Release build ($build)" suite release -- \
    suite "$build" $((2 * cores))
test_stage "Windows suite under Wine ($build-windows)" windows release windows -- \
    bash scripts/test-windows.sh "$build-windows" "$build"
test_stage "suite under AddressSanitizer and UndefinedBehaviorSanitizer ($build/asan)" asan asan -- \
    suite "$build/asan" "$cores"
test_stage "suite under ThreadSanitizer ($build/tsan)" tsan tsan -- \
    suite "$build/tsan" "$cores"
test_stage "fuzz targets, ${fuzz_seconds} s each ($build/fuzz)" fuzz fuzz -- \
    env FUZZ_BUILD="$build/fuzz" bash fuzz/run.sh "$fuzz_seconds"

wait "$build_lane_pid" || true
