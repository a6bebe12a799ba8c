#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the fuzzers, the benchmarks
# and the demo need. Quick when everything is already there.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config ccache
    nlohmann-json3-dev libzstd-dev libcurl4-openssl-dev libssl-dev libgtest-dev
    clang libclang-rt-14-dev
    nginx-light openssl curl zstd nodejs time chromium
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
