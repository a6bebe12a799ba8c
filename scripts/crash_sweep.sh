#!/usr/bin/env bash
# Kills a one-shot update at every file-system mutation (and cuts the power there), with
# the launcher and the crash shim of a normal build, and prints how many cuts were made.
# Usage: scripts/crash_sweep.sh [build-folder] (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

bash scripts/setup.sh
bash scripts/launcher-deps.sh >/dev/null
# shellcheck disable=SC2086
cmake --preset release -B "$build" ${TELLUR_CMAKE_ARGS:-}
cmake --build "$build"
TELLUR_CRASH_SWEEP=full "$build/tests/tellur_tests" --gtest_filter='CrashConsistency.*'
