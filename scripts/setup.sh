#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the fuzzers, the benchmarks, the demo
# and the Windows build (cross compiler, Wine, Debian's source tools) need. Quick when
# everything is already there.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config ccache
    nlohmann-json3-dev libzstd-dev libcurl4-openssl-dev libssl-dev libnghttp2-dev libgtest-dev
    clang libclang-rt-14-dev clang-format
    nginx-light openssl curl zstd nodejs time chromium iproute2 squid
    swift swift-proxy swift-object swift-container swift-account
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 wine dpkg-dev
    autoconf automake libtool
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
