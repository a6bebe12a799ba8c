#!/usr/bin/env bash
# cmake --install of this build into a temporary prefix gives a working tellur-publish (a key,
# a published and verified store), the launcher, the nginx template that renders from where it
# was installed, and the documentation; CPack makes a .deb of the same.
# Usage: install_test.sh BUILD_DIR; environment: TELLUR_TEST_TMP.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
mkdir -p "$TELLUR_TEST_TMP"
work=$(mktemp -d "$TELLUR_TEST_TMP/install-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
publish=$prefix/bin/tellur-publish
for file in bin/tellur-publish bin/TellurServer.exe share/tellur-server/nginx/render.sh \
    share/tellur-server/nginx/tellur-store.conf.in share/doc/tellur-server/README.md \
    share/doc/tellur-server/options.md share/doc/tellur-server/server-contract.md \
    share/doc/tellur-server/messages.md; do
    [ -f "$prefix/$file" ] || fail "cmake --install left out $file"
done

# The installed publisher, away from the build folder: help, a key, a build, a store.
cd "$work"
"$publish" --help | grep -q '^Usage: tellur-publish COMMAND' || fail "tellur-publish --help"
"$publish" keygen --key "$work/key.pem" > "$work/keygen.log" 2>&1 || fail "keygen"
key=$("$publish" pubkey --key "$work/key.pem")
[[ $key =~ ^[0-9a-f]{64}$ ]] || fail "pubkey printed '$key'"
mkdir -p "$work/dist/1.0.0/services/hosting"
cp "$prefix/bin/TellurServer.exe" "$work/dist/1.0.0/"
cp "$repo/tests/fixtures/standin/node.exe" "$work/dist/1.0.0/"
echo 'console.log("hosting")' > "$work/dist/1.0.0/services/hosting/main.mjs"
"$publish" publish --key "$work/key.pem" --store "$work/store" --version 1.0.0 \
    --from "$work/dist/1.0.0" --channel live --notes "Installed tool" > "$work/publish.log" 2>&1 ||
    { cat "$work/publish.log" >&2; fail "publish"; }
"$publish" verify --store "$work/store" --public-key "$key" > "$work/verify.log" 2>&1 ||
    { cat "$work/verify.log" >&2; fail "verify"; }
"$prefix/bin/TellurServer.exe" --help | grep -q '^Usage: TellurServer.exe' || fail "launcher --help"
"$prefix/share/tellur-server/nginx/render.sh" "$work/store" "$work/nginx" 127.0.0.1:8080 \
    > "$work/nginx.conf"
grep -q "listen 127.0.0.1:8080;" "$work/nginx.conf" || fail "render.sh from the prefix"
grep -q "root $work/store;" "$work/nginx.conf" || fail "render.sh did not name the store"

# The .deb: the same files under /usr.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" > "$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/package/*.deb)
contents=$(dpkg-deb -c "$deb")
for file in ./usr/bin/tellur-publish ./usr/bin/TellurServer.exe \
    ./usr/share/tellur-server/nginx/render.sh ./usr/share/doc/tellur-server/README.md; do
    grep -q " $file\$" <<< "$contents" || fail "the .deb lacks $file"
done
[ "$(dpkg-deb -f "$deb" Package)" = tellur-server-launcher ] || fail "package name"
echo "installed into $prefix and packed as $(basename "$deb")"
