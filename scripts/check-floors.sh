#!/usr/bin/env bash
# Checks that every include of the project's own code points down the floors of
# ARCHITECTURE.md, never up and never sideways between two folders of one floor, and that
# only the platform folder includes the operating system's and the system libraries' headers.
# Usage: scripts/check-floors.sh [source root (default: the repository)]
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

declare -A floor=(
    [platform]=0
    [vocabulary]=1
    [state]=2 [release]=2
    [engine]=3
    [setup]=4 [supervisor]=4
    [launcher]=5
)
# The publisher stands beside the launcher's upper floors: it may use everything up to the
# engine, but nothing that knows a flow or the launcher's command line.
tools_floor=4
system_headers='^(unistd|fcntl|spawn|signal|dirent|pwd|termios|poll|dlfcn|windows|winhttp|bcrypt|shlobj|shobjidl|zstd|curl/|openssl/|sys/|linux/|netinet/|arpa/)'

faults=0
fault() {
    echo "$1" >&2
    faults=$((faults + 1))
}

# check FILE FLOOR OWN-FOLDER
check() {
    local file=$1 own_floor=$2 own=$3 line target header
    while IFS= read -r line; do
        if [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([a-z_]+)/ ]]; then
            target=${BASH_REMATCH[1]}
            [[ -v floor[$target] ]] || continue
            [[ $target == "$own" ]] && continue
            if ((floor[$target] >= own_floor)); then
                fault "$file includes $target/, which is not below $own/: an include must point down (${line#*#})"
            fi
        elif [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<([^\>]+)\> ]]; then
            header=${BASH_REMATCH[1]}
            if [[ $own != platform && $header =~ $system_headers ]]; then
                fault "$file includes the system header <$header>: only src/platform/ calls the system"
            fi
        fi
    done <"$file"
}

for folder in src/*/; do
    folder=${folder%/}
    name=${folder#src/}
    if [[ ! -v floor[$name] ]]; then
        fault "$folder/ has no floor: add it to ARCHITECTURE.md and to scripts/check-floors.sh"
        continue
    fi
    while IFS= read -r -d '' file; do
        check "$file" "${floor[$name]}" "$name"
    done < <(find "$folder" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
done

if [[ -d tools ]]; then
    while IFS= read -r -d '' file; do
        check "$file" "$tools_floor" tools
    done < <(find tools -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
fi

if ((faults > 0)); then
    echo "check-floors: $faults include(s) break the floor rule" >&2
    exit 1
fi
echo "check-floors: every include points down"
