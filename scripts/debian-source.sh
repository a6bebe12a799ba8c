# Sourced by the scripts that build libraries from Debian's own source packages.
# debian_source_init DEPS-FOLDER sets up a private apt sources list and lists folder below
# DEPS-FOLDER, so the machine's apt configuration is never touched; fetch_source NAME VERSION
# DSC-SHA256 then fetches and unpacks one pinned source package into DEPS-FOLDER/src/NAME,
# after checking its .dsc against the pinned digest (apt checks the tarballs against the .dsc
# and the .dsc against Debian's signed index).

# The libzstd that both the native and the Windows launcher link: one pin for both.
zstd_version=1.5.4+dfsg2-5
zstd_dsc_sha256=8f602f92b575aa8b5e979196fb6ee82d78f233521dc9636526d3ecba1f63c1b1

# prefix_is_built PREFIX STAMP: whether PREFIX was finished from exactly the sources STAMP
# names (each script writes its stamp to PREFIX/.built last).
prefix_is_built() {
    [ -f "$1/.built" ] && [ "$(cat "$1/.built")" = "$2" ]
}

debian_source_init() {
    deps=$1
    apt_dir=$deps/apt
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
    local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    cat > "$apt_dir/sources.list" <<SOURCES
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main
SOURCES
    apt_options=(
        -o "Dir::Etc::SourceList=$apt_dir/sources.list"
        -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
        -o "Dir::State::Lists=$apt_dir/lists"
        -o "Dir::Cache=$apt_dir/cache"
        -o "Debug::NoLocking=1"
        -o "APT::Sandbox::User=root"
    )
}

fetch_source() {
    local name=$1 version=$2 dsc_sha256=$3
    local downloads=$deps/downloads
    local dsc=$downloads/${name}_${version#*:}.dsc
    mkdir -p "$downloads"
    if [ ! -f "$dsc" ] || ! echo "$dsc_sha256  $dsc" | sha256sum --check --status; then
        if [ ! -f "$apt_dir/updated" ]; then
            apt-get "${apt_options[@]}" -qq update
            touch "$apt_dir/updated"
        fi
        (cd "$downloads" && apt-get "${apt_options[@]}" -qq source --download-only "$name=$version")
    fi
    if ! echo "$dsc_sha256  $dsc" | sha256sum --check --status; then
        echo "$(basename "$0"): $dsc does not have the pinned digest $dsc_sha256" >&2
        exit 1
    fi
    rm -rf "$deps/src/$name"
    mkdir -p "$deps/src"
    dpkg-source --no-check -x "$dsc" "$deps/src/$name" >/dev/null
}
