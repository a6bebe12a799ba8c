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
# Its own rooms keep floors of their own, in the same way.
declare -A room_floor=(
    [common]=0
    [store]=1
    [pack]=2 [object_storage]=2
    [commands]=3
)
system_headers='^(unistd|fcntl|spawn|signal|dirent|pwd|termios|poll|dlfcn|windows|winhttp|bcrypt|shlobj|shobjidl|zstd|curl/|openssl/|sys/|linux/|netinet/|arpa/)'

faults=0
fault() {
    echo "$1" >&2
    faults=$((faults + 1))
}

# check FILE FLOOR OWN-FOLDER [OWN-ROOM]
check() {
    local file=$1 own_floor=$2 own=$3 room=${4:-} line target header
    while IFS= read -r line; do
        if [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([a-z_]+)/ ]]; then
            target=${BASH_REMATCH[1]}
            if [[ -n $room && -v room_floor[$target] ]]; then
                [[ $target == "$room" ]] && continue
                if ((room_floor[$target] >= room_floor[$room])); then
                    fault "$file includes $target/, which is not below $room/: an include must point down (${line#*#})"
                fi
                continue
            fi
            [[ -v floor[$target] ]] || continue
            [[ $target == "$own" ]] && continue
            if ((floor[$target] >= own_floor)); then
                fault "$file includes $target/, which is not below $own/: an include must point down (${line#*#})"
            fi
        elif [[ -n $room && $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"[^/\"]+\" ]]; then
            fault "$file includes a header by its bare name: name its room (${line#*#})"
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
    done < <(find tools -path tools/publish -prune -o -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
fi

if [[ -d tools/publish ]]; then
    while IFS= read -r -d '' file; do
        fault "$file lies outside the publisher's rooms: move it into one (see ARCHITECTURE.md)"
    done < <(find tools/publish -maxdepth 1 -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
    for folder in tools/publish/*/; do
        [[ -d $folder ]] || continue
        folder=${folder%/}
        name=${folder#tools/publish/}
        if [[ ! -v room_floor[$name] ]]; then
            fault "$folder/ has no floor: add it to ARCHITECTURE.md and to scripts/check-floors.sh"
            continue
        fi
        if [[ -v floor[$name] ]]; then
            fault "$folder/ has the name of a folder of src/: give it another"
            continue
        fi
        while IFS= read -r -d '' file; do
            check "$file" "$tools_floor" tools "$name"
        done < <(find "$folder" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
    done
fi

if ((faults > 0)); then
    echo "check-floors: $faults include(s) break the floor rule" >&2
    exit 1
fi
echo "check-floors: every include points down"
