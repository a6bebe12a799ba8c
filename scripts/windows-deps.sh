#!/usr/bin/env bash
# Cross-builds the C libraries the Windows launcher links (libzstd, libsodium) from Debian's
# own source packages, into PREFIX (default: build-windows/deps/prefix).
# The versions are pinned and checked (scripts/debian-source.sh); the machine's apt
# configuration is never touched. A finished prefix is kept:
# a second run with the same versions does nothing.
# Usage: scripts/windows-deps.sh [deps-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/debian-source.sh  # the pins shared with the other build, and the fetching
deps=$(realpath -m "${1:-build-windows/deps}")
prefix=$deps/prefix
host=x86_64-w64-mingw32

sodium_version=1.0.18-1+deb12u1
sodium_dsc_sha256=2c23c57b5a9385dab5a1916014c9b5f2cdd7dadeb8a35b28c1bfb603ce7095c4

stamp_text="libzstd $zstd_version $zstd_dsc_sha256
libsodium $sodium_version $sodium_dsc_sha256"
prefix_is_built "$prefix" "$stamp_text" && exit 0

debian_source_init "$deps"

fetch_source libzstd "$zstd_version" "$zstd_dsc_sha256"
fetch_source libsodium "$sodium_version" "$sodium_dsc_sha256"

rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib"
jobs=$(($(nproc) < 8 ? $(nproc) : 8))

# libzstd: the library alone, static, with its own Windows threads for multi-threaded
# compression.
make -s -C "$deps/src/libzstd/lib" -j "$jobs" libzstd.a-mt \
    CC="$host-gcc-posix" AR="$host-ar" RANLIB="$host-ranlib" \
    CFLAGS="-O2" ZSTD_LEGACY_SUPPORT=0 >/dev/null
cp "$deps/src/libzstd/lib/libzstd.a" "$prefix/lib/"
cp "$deps/src/libzstd/lib/zstd.h" "$deps/src/libzstd/lib/zstd_errors.h" \
    "$deps/src/libzstd/lib/zdict.h" "$prefix/include/"

# libsodium: its configure script is generated from the package's own autotools files.
(
    cd "$deps/src/libsodium"
    autoreconf -fi >/dev/null 2>&1
    mkdir -p build && cd build
    ../configure --quiet --host="$host" --prefix="$prefix" --disable-shared --enable-static \
        --disable-dependency-tracking CC="$host-gcc-posix" CFLAGS="-O2" >/dev/null
    make -s -j "$jobs" >/dev/null
    make -s install >/dev/null
)

printf '%s' "$stamp_text" > "$prefix/.built"
echo "windows-deps: libzstd $zstd_version and libsodium $sodium_version in $prefix"
