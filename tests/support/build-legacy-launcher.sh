#!/usr/bin/env bash
# Builds the launcher of an earlier commit of this repository, trusting PUBLIC_KEY, so that
# tests can run a launcher as users still have it against what this tree publishes.
#
# Usage: build-legacy-launcher.sh SOURCE_DIR COMMIT PUBLIC_KEY OUT_DIR
#
# Leaves OUT_DIR/TellurServer.exe, or, when the checkout has no such commit (a source archive
# without history), OUT_DIR/unavailable with the reason; tests then skip. Only the launcher
# target is built, with ccache when there is one, so a second build is quick; a launcher
# already built in OUT_DIR for the same commit and key (by another build folder) is kept.
set -euo pipefail
source_dir=$1 commit=$2 public_key=$3 out=$4

mkdir -p "$out"
exec 9>"$out/lock"
flock 9
built_for="$commit $public_key"
if [ -f "$out/TellurServer.exe" ] && [ "$(cat "$out/built-for" 2>/dev/null)" = "$built_for" ]; then
    exit 0
fi
rm -f "$out/unavailable" "$out/built-for"
if ! git -C "$source_dir" rev-parse --verify --quiet "$commit^{commit}" >/dev/null 2>&1; then
    echo "the checkout at $source_dir has no commit $commit (no git history), so no launcher" \
         "of that commit can be built" > "$out/unavailable"
    cat "$out/unavailable" >&2
    exit 0
fi

rm -rf "$out/src"
mkdir -p "$out/src"
git -C "$source_dir" archive --format=tar "$commit" | tar -x -C "$out/src"
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
cmake -S "$out/src" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELLUR_TESTS=OFF \
      "-DTELLUR_RELEASE_PUBLIC_KEY=$public_key" > "$out/configure.log"
cmake --build "$out/build" --target TellurServer -j "$jobs" > "$out/build.log"
cp "$out/build/TellurServer.exe" "$out/TellurServer.exe.tmp"
mv "$out/TellurServer.exe.tmp" "$out/TellurServer.exe"
echo "$built_for" > "$out/built-for"
