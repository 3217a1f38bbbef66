#!/bin/sh
# The floors of the house: the driver (app/) stands on the phases (walk/, dedupe/, removal/),
# which stand side by side on the ground (base/). A file may include its own folder and the
# folders below it, never one beside or above it, so that the phases meet only through the
# scan state and what they share lies on the ground. Includes are written from the root.
# Usage: layering_test.sh SOURCE_ROOT
set -eu
cd "$1"

may_include() {
    case $1 in
        app) echo "app walk dedupe removal base" ;;
        walk | dedupe | removal) echo "$1 base" ;;
        base) echo "base" ;;
    esac
}

violations=$(
    for floor in app walk dedupe removal base; do
        allowed=$(may_include "$floor")
        for file in "$floor"/*.h "$floor"/*.cpp; do
            [ -f "$file" ] || continue
            # Every quoted include as "line folder/name.h"; a name without a folder is its own.
            grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
                sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1 \2/' |
                while read -r line included; do
                    folder=${included%%/*}
                    [ "$folder" != "$included" ] || folder="(none)"
                    case " $allowed " in
                        *" $folder "*) ;;
                        *) echo "$file:$line: includes \"$included\"; $floor/ may include only: $allowed" ;;
                    esac
                done
        done
    done
)
[ -z "$violations" ] || { echo "$violations"; exit 1; }
