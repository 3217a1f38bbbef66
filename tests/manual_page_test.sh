#!/bin/sh
# The manual page renders without a single warning from man and groff, in its Linux form and in
# the Windows form that the Windows zip holds, and each form speaks of its own system.
set -eu
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$1" 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
linux=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$1")
echo "$linux" | grep -q "EXIT STATUS"
echo "$linux" | grep -Eq "130 +for +an +interrupt"
echo "$linux" | grep -q "^WINDOWS"

warnings=$(groff -man -ww -z -rwindows=1 "$1" 2>&1)
[ -z "$warnings" ] || { echo "Windows form: $warnings"; exit 1; }
windows=$(groff -man -Tascii -rwindows=1 -rLL=78n -P-cbou "$1")
echo "$windows" | grep -q "0xC000013A"
echo "$windows" | grep -q 'sorvane.exe C:\\Users'
if echo "$windows" | grep -E -- '~/|/media|man sorvane|130 for|inode|symbolic links, whether|FIFO|\| less|lease|FUSE'; then
    echo "the Windows form above speaks of Linux" >&2
    exit 1
fi
