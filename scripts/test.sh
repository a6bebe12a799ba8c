#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the native suite, the Windows
# build's tests under Wine, the native suite again under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, a short run of every fuzz target, and
# a Release build with each compiler.
# Usage: scripts/test.sh [build-folder] (default: build; the Windows build goes beside it,
# into build-folder-windows, the other builds below it)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
fuzz_seconds=${TELLUR_FUZZ_SECONDS:-5}

bash scripts/setup.sh
bash scripts/check-floors.sh

configure() {
    local folder=$1
    shift
    # shellcheck disable=SC2086
    cmake -S . -B "$folder" -G Ninja -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" ${TELLUR_CMAKE_ARGS:-}
}
suite() {
    ctest --test-dir "$1" --output-on-failure --no-tests=error -j "$(nproc)"
}
step() { printf '\n== %s\n' "$1"; }

step "suite ($build)"
configure "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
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

step "Release build with GCC ($build/release)"
configure "$build/release" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build/release"

step "Release build with clang ($build/release-clang)"
configure "$build/release-clang" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++
cmake --build "$build/release-clang"
