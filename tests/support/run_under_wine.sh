#!/usr/bin/env bash
# Runs a Windows test program under Wine for ctest: wine WINE-PROGRAM PROGRAM ARGS...
# Its output goes through files, not through ctest's pipes: a Wine helper that a test's
# process starts (explorer.exe for the desktop, conhost.exe for a new console) inherits
# that process's output and outlives it by half a minute or more, and ctest would wait for
# it to close the pipe. Once the program has ended, what it printed is passed on.
set -u
wine=$1
shift
output=$(mktemp)
errors=$(mktemp)
"$wine" "$@" >"$output" 2>"$errors"
code=$?
cat "$output"
cat "$errors" >&2
rm -f "$output" "$errors"
exit "$code"
