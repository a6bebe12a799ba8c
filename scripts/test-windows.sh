#!/usr/bin/env bash
# Builds the Windows launcher and its tests (scripts/build-windows.sh) and runs the tests
# under Wine. Wine keeps everything in a prefix inside the build folder, whose profile
# folders are real folders: nothing is written into the user's home. One wineserver serves
# the whole run; it is started and warmed before ctest, and at the end every process of the
# prefix ends with it (wineserver -k for this prefix only), so that nothing stays running.
# With the native build folder as second argument, the end-to-end tests run too: the native
# test program publishes a store, serves it with nginx and runs the Windows launcher.
# The tests run in a network namespace of their own, where only the loopback address exists:
# nothing reaches the network, and a test launcher built with a fixed loopback release
# server meets only the server its own test starts there. Wine's server makes every socket
# of its clients, so it starts inside the namespace too.
# Usage: scripts/test-windows.sh [build-folder] [native-build-folder] [ctest arguments...]
set -euo pipefail
script=$(realpath "$0")
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build-windows}")
native_tests=
[ -n "${2:-}" ] && native_tests=$(realpath "$2/tests/tellur_tests")

if [ -z "${TELLUR_WINDOWS_NETNS:-}" ]; then
    TELLUR_WINDOWS_CMAKE_ARGS="-DTELLUR_NATIVE_TESTS=$native_tests ${TELLUR_WINDOWS_CMAKE_ARGS:-}" \
        bash scripts/build-windows.sh "$build"
    # Where a network namespace can be made directly (root), the power-cut test keeps its
    # loop devices; elsewhere a user namespace gives the rights to set up lo. Either way the
    # user id stays the same: Wine finds its server by it.
    own_namespace=(unshare --net)
    unshare --net true 2>/dev/null ||
        own_namespace=(unshare --user --map-current-user --keep-caps --net)
    exec "${own_namespace[@]}" env TELLUR_WINDOWS_NETNS=1 bash "$script" "$@"
fi
ip link set lo up

export WINEPREFIX=$build/wine-prefix
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
export WINEDEBUG=-all
export WINEARCH=win64
if [ ! -f "$WINEPREFIX/.tellur-ready" ]; then
    rm -rf "$WINEPREFIX"
    wineboot --init >/dev/null 2>&1
    wineserver --wait
    # The prefix links the profile's folders (Desktop, Documents ...) into the user's home;
    # real folders keep every test inside the build folder.
    find "$WINEPREFIX/drive_c/users" -type l | while read -r link; do
        rm "$link"
        mkdir -p "$link"
    done
    touch "$WINEPREFIX/.tellur-ready"
fi

wineserver --foreground --persistent &
wineserver_pid=$!
stop_wineserver() {
    # Wine's own services (services.exe, winedevice.exe, explorer.exe ...) are clients of
    # this server; -k ends them with it.
    wineserver -k 2>/dev/null || true
    wait "$wineserver_pid" 2>/dev/null || true
}
trap stop_wineserver EXIT
# The first client of a fresh server pays its start; ctest's children must not.
wine cmd /c exit >/dev/null 2>&1
# The desktop's process (explorer.exe /desktop) is started by the first program that needs
# the desktop, inherits that program's output and outlives it: a test that read that output
# to its end waited for it. Started here, it holds nothing of a test's; it lasts the run.
wine explorer.exe /desktop >/dev/null 2>&1 &
desktop_started() {
    # Wine may rewrite a process's command line, so any explorer.exe of this prefix counts;
    # only those are looked at, since reading every process's files takes seconds a round.
    local pid
    for pid in $(pgrep -f 'explorer\.exe' || true); do
        grep -qaxz "WINEPREFIX=$WINEPREFIX" "/proc/$pid/environ" 2>/dev/null && return 0
    done
    return 1
}
for _ in $(seq 300); do desktop_started && break; sleep 0.1; done

jobs=$(($(nproc) < 8 ? $(nproc) : 8))
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" "${@:3}"
