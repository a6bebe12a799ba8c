#!/usr/bin/env bash
# Checks that the project's own C and C++ files (src, tests, tools, fuzz, bench) follow
# .clang-format, with clang-format 14, without changing them. With --fix, formats them.
# Usage: scripts/check-format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || command -v clang-format || true)
if [[ -z $format ]]; then
    echo "check-format: clang-format 14 is missing (bash scripts/setup.sh installs it)" >&2
    exit 1
fi
if ! "$format" --version | grep -q 'version 14\.'; then
    echo "check-format: $("$format" --version) is not clang-format 14" >&2
    exit 1
fi

mapfile -d '' files < <(git ls-files -z -- \
    'src/*.h' 'src/*.c' 'src/*.cpp' 'tests/*.h' 'tests/*.c' 'tests/*.cpp' \
    'tools/*.h' 'tools/*.c' 'tools/*.cpp' 'fuzz/*.h' 'fuzz/*.c' 'fuzz/*.cpp' \
    'bench/*.h' 'bench/*.c' 'bench/*.cpp')
if [[ ${1:-} == --fix ]]; then
    "$format" -i --style=file "${files[@]}"
    exit 0
fi
if ! "$format" --dry-run -Werror --style=file "${files[@]}"; then
    echo "check-format: the files above do not follow .clang-format (scripts/check-format.sh --fix)" >&2
    exit 1
fi
echo "check-format: ${#files[@]} files follow .clang-format"
