#!/usr/bin/env bash
# Builds the libraries the native launcher links statically from Debian's own source packages,
# into DEPS-FOLDER/prefix (default: build-deps/prefix): libcurl with only what the launcher
# speaks (HTTP and HTTPS over OpenSSL, HTTP/2 through nghttp2, proxies), and libzstd with its
# threads (Debian's own libzstd.a has none, and the publisher compresses on several). Debian's
# shared libcurl pulls in some thirty libraries the launcher never uses, and their pages are
# most of its resident memory. The version is pinned and checked (scripts/debian-source.sh); a finished
# prefix is kept, so a second run with the same version does nothing.
# Usage: scripts/launcher-deps.sh [deps-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/debian-source.sh  # the pins shared with the other build, and the fetching
deps=$(realpath -m "${1:-build-deps}")
prefix=$deps/prefix

curl_version=7.88.1-10+deb12u15
curl_dsc_sha256=2744f12e3aef161c0361743fa1b318296b122e566e47f381e4a63320fbcc23f4

stamp_text="curl $curl_version $curl_dsc_sha256
libzstd $zstd_version $zstd_dsc_sha256"
prefix_is_built "$prefix" "$stamp_text" && exit 0

debian_source_init "$deps"
fetch_source curl "$curl_version" "$curl_dsc_sha256"
fetch_source libzstd "$zstd_version" "$zstd_dsc_sha256"

rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib"
jobs=$(($(nproc) < 8 ? $(nproc) : 8))

make -s -C "$deps/src/libzstd/lib" -j "$jobs" libzstd.a-mt CFLAGS="-O2" ZSTD_LEGACY_SUPPORT=0 \
    >/dev/null
cp "$deps/src/libzstd/lib/libzstd.a" "$prefix/lib/"
cp "$deps/src/libzstd/lib/zstd.h" "$deps/src/libzstd/lib/zstd_errors.h" \
    "$deps/src/libzstd/lib/zdict.h" "$prefix/include/"

mkdir -p "$deps/src/curl/build"
cd "$deps/src/curl/build"
# The certificate store is Debian's, as for Debian's own libcurl; SSL_CERT_FILE and
# SSL_CERT_DIR still override it.
../configure --quiet --prefix="$prefix" --disable-shared --enable-static \
    --disable-dependency-tracking --with-openssl --with-nghttp2 \
    --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs \
    --without-zlib --without-brotli --without-zstd --without-libpsl --without-libidn2 \
    --without-librtmp --without-libssh2 --without-libssh --without-gssapi --without-libgsasl \
    --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet \
    --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
    --disable-gopher --disable-mqtt --disable-ftp --disable-file --disable-manual \
    --disable-ntlm --disable-ntlm-wb --disable-alt-svc --disable-hsts --disable-cookies \
    --disable-netrc CFLAGS="-O2" >/dev/null
make -s -j "$jobs" -C lib >/dev/null
make -s -C lib install >/dev/null
make -s -C include install >/dev/null

printf '%s' "$stamp_text" > "$prefix/.built"
echo "launcher-deps: libcurl $curl_version and libzstd $zstd_version in $prefix"
