#!/bin/sh
# The layering test itself, on a copy of the floors: the copy as it is passes, and each bad
# include planted in it (the table below, one at a time) makes the test fail and name the
# very file and line. A layering test that reads too little, or a rule spelled wrong, passes
# everything; this is what shows it does not.
# Usage: layering_test_test.sh SOURCE_ROOT
set -eu
root=$1
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
cp -R "$root/app" "$root/walk" "$root/dedupe" "$root/removal" "$root/base" "$copy"

sh "$root/tests/layering_test.sh" "$copy" >/dev/null || { echo "the unchanged copy fails"; exit 1; }

failures=0
# file to plant in | what it includes
while IFS='|' read -r file included; do
    mkdir -p "$copy/$(dirname "$file")"
    [ -f "$copy/$file" ] && cp "$copy/$file" "$copy/$file.kept"
    printf '#include <string>\n#include "%s"\n' "$included" >>"$copy/$file"
    line=$(wc -l <"$copy/$file" | tr -d ' ')
    if out=$(sh "$root/tests/layering_test.sh" "$copy"); then
        echo "not caught: $file including \"$included\""
        failures=$((failures + 1))
    elif ! printf '%s\n' "$out" | grep -q "^$file:$line: includes \"$included\""; then
        echo "caught, but not named as $file:$line: $out"
        failures=$((failures + 1))
    fi
    if [ -f "$copy/$file.kept" ]; then mv "$copy/$file.kept" "$copy/$file"; else rm "$copy/$file"; fi
done <<'TABLE'
base/platform/posix.cpp|base/scan_state.h
base/platform/platform.h|base/progress.h
base/platform/deeper/part.cpp|base/threads.h
base/platform/windows.cpp|walk/browse_directory.h
base/scan_state.cpp|base/platform/shared.h
removal/remove_duplicate.cpp|base/platform/posix.h
app/main.cpp|base/platform/linux_ring.h
walk/deeper/part.cpp|removal/remove_duplicate.h
dedupe/grouping.cpp|walk/browse_directory.h
base/threads.cpp|app/run_sequence.h
removal/read_answer.cpp|no_folder.h
TABLE
[ "$failures" -eq 0 ]
