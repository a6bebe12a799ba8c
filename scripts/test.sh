#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the native suite on the Release
# build, the Windows build's tests under Wine, the native suite again under AddressSanitizer
# with UndefinedBehaviorSanitizer and under ThreadSanitizer, and a short run of every fuzz
# target. The floor and formatting checks come first.
# Usage: scripts/test.sh [build-folder] (default: build; the Windows build goes beside it,
# into build-folder-windows, the other builds below it)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
fuzz_seconds=${TELLUR_FUZZ_SECONDS:-5}

bash scripts/setup.sh
bash scripts/check-floors.sh
bash scripts/check-format.sh
# The static libcurl and libzstd every native build links, so that the suites test the
# libraries the launcher ships with.
bash scripts/launcher-deps.sh
static_deps=$(realpath build-deps/prefix)

configure() {
    local folder=$1
    shift
    # shellcheck disable=SC2086
    cmake -S . -B "$folder" -G Ninja -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
        -DTELLUR_STATIC_DEPS="$static_deps" "$@" ${TELLUR_CMAKE_ARGS:-}
}
suite() {
    ctest --test-dir "$1" --output-on-failure --no-tests=error -j "$(nproc)"
}
step() { printf '\n== %s\n' "$1"; }

# The plain suite runs on the Release build: one build that is both the Release build and
# tested, which keeps the whole run well inside CI's time on two cores.
step "suite on the Release build ($build)"
configure "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build"
suite "$build"

step "Windows build under Wine ($build-windows)"
bash scripts/test-windows.sh "$build-windows" "$build"

step "suite under AddressSanitizer and UndefinedBehaviorSanitizer ($build/asan)"
configure "$build/asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELLUR_SANITIZE=ON
cmake --build "$build/asan"
suite "$build/asan"

step "suite under ThreadSanitizer ($build/tsan)"
configure "$build/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELLUR_TSAN=ON
cmake --build "$build/tsan"
suite "$build/tsan"

step "fuzz targets, ${fuzz_seconds} s each ($build/fuzz)"
FUZZ_BUILD="$build/fuzz" bash fuzz/run.sh "$fuzz_seconds"
