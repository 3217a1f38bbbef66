#!/bin/sh
# Builds the Debian package in Release, installs it as a user would, runs the installed
# sorvane on a small tree, checks that man finds its page, and removes the package again.
# Needs root; exits 77 (skipped) otherwise.
set -eu
source_dir=$1
[ "$(id -u)" -eq 0 ] || { echo "installing a package needs root"; exit 77; }
if dpkg-query -W -f='${Status}' sorvane 2>/dev/null | grep -q "install ok installed"; then
    echo "sorvane is already installed on this machine; not touching it"
    exit 77
fi
work=$(mktemp -d)
trap 'dpkg -r sorvane >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
cmake -S "$source_dir" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$work/build" -j "$(nproc)" >/dev/null
(cd "$work/build" && cpack -G DEB >/dev/null)
deb=$(ls "$work"/build/sorvane_*.deb)
dpkg-deb --field "$deb" Depends | grep -v -- '-dev' >/dev/null
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >/dev/null

mkdir -p "$work/tree/sub"
echo same > "$work/tree/a"
echo same > "$work/tree/sub/b"
out=$(echo n | /usr/bin/sorvane "$work/tree")
echo "$out" | grep -qx "1: $work/tree/sub/b \[5\]  ($work/tree/a)"
[ -e "$work/tree/sub/b" ]

if ! man -w sorvane >/dev/null 2>&1; then
    if grep -qs 'path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
        echo "this machine's dpkg leaves out manual pages; the page is in the package:"
        dpkg-deb -c "$deb" | grep 'man1/sorvane.1'
    else
        echo "man does not find the installed page" >&2
        exit 1
    fi
fi
dpkg -r sorvane >/dev/null
[ ! -e /usr/bin/sorvane ]
echo "package installed, ran, and removed"
