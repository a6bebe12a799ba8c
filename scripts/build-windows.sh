#!/usr/bin/env bash
# Cross-builds the Windows launcher and its tests with MinGW-w64 into one folder (default:
# build-windows): build-windows/TellurServer.exe, with the C libraries it links kept in
# build-windows/deps between runs.
# Usage: scripts/build-windows.sh [build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build-windows}")

bash scripts/setup.sh
bash scripts/windows-deps.sh "$build/deps"
# shellcheck disable=SC2086
cmake --preset windows -B "$build" -DTELLUR_WINDOWS_DEPS="$build/deps/prefix" ${TELLUR_WINDOWS_CMAKE_ARGS:-} >/dev/null
jobs=$(($(nproc) < 8 ? $(nproc) : 8))
cmake --build "$build" -j "$jobs"
