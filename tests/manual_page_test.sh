#!/bin/sh
# The manual page renders without a single warning from man and groff.
set -eu
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$1" 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$1" | grep -q "EXIT STATUS"
