#!/bin/sh
# The floors of the house: the driver (app/) stands on the phases (walk/, dedupe/, removal/),
# which stand side by side on the ground (base/). A file may include its own folder and the
# folders below it, never one beside or above it, so that the phases meet only through the
# scan state and what they share lies on the ground. Subfolders belong to their floor.
#
# The platform room (base/platform/) is the one door to the operating system: it includes
# nothing of the program but its own files and the failure convention (base/failure.h), so
# that a port replaces it without touching the rest; and the rest sees only its contract,
# base/platform/platform.h, never the parts behind it. Includes are written from the root.
# Usage: layering_test.sh SOURCE_ROOT
set -eu
cd "$1"
# The rules are patterns, never to be matched against the files of the working directory.
set -f

# The floor (or room) of a file, from its path.
room_of() {
    case $1 in
        base/platform/*) echo "base/platform" ;;
        *) echo "${1%%/*}" ;;
    esac
}

# What a file of room $1 may include, as path patterns.
may_include() {
    case $1 in
        app) echo "app/* walk/* dedupe/* removal/* base/*" ;;
        walk | dedupe | removal) echo "$1/* base/*" ;;
        base) echo "base/*" ;;
        base/platform) echo "base/platform/* base/failure.h" ;;
    esac
}

# True when $1 matches one of the patterns $2.
matches() {
    for pattern in $2; do
        case $1 in $pattern) return 0 ;; esac
    done
    return 1
}

violations=$(
    find app walk dedupe removal base -type f \( -name '*.h' -o -name '*.cpp' \) | sort |
        while read -r file; do
            room=$(room_of "$file")
            allowed=$(may_include "$room")
            # Every quoted include as "line path"; a name without a folder is matched as it is.
            grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
                sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1 \2/' |
                while read -r line included; do
                    if ! matches "$included" "$allowed"; then
                        echo "$file:$line: includes \"$included\"; $room/ may include only: $allowed"
                    elif [ "$room" != base/platform ] && matches "$included" "base/platform/*" &&
                        [ "$included" != base/platform/platform.h ]; then
                        echo "$file:$line: includes \"$included\"; outside base/platform/ only its contract," \
                            "base/platform/platform.h, may be included"
                    fi
                done
        done
)
[ -z "$violations" ] || { echo "$violations"; exit 1; }
