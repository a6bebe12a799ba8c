#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the native suite, then the
# Windows build's tests under Wine.
# Usage: scripts/test.sh [build-folder] (default: build; the Windows build goes beside it,
# into build-folder-windows)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

bash scripts/setup.sh
bash scripts/check-floors.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${TELLUR_CMAKE_ARGS:-}
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)"
bash scripts/test-windows.sh "$build-windows" "$build"
