#!/bin/sh
# Builds the Debian package the way Debian's own tools do (dpkg-buildpackage and debhelper) in a
# copy of the source, checks that lintian has nothing to say about it, not even pedantically,
# installs it as a user would, runs the installed sorvane on a small tree, checks that man finds
# its page, and removes the package again.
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
version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
copy="$work/sorvane-$version"
mkdir "$copy"
# Only the source: what git tracks or would track. A package built in the tree itself, as the
# README shows, leaves debhelper's records of files outside the copy, which its clean would try
# to restore.
if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
        tar -cf - --null --files-from=- --no-recursion --ignore-failed-read 2>/dev/null) | (cd "$copy" && tar -xf -)
else
    (cd "$source_dir" && tar -cf - --exclude=./build --exclude=./.git --exclude='./obj-*' --exclude=./debian/.debhelper \
        --exclude=./debian/sorvane --exclude=./debian/files --exclude='./debian/*.substvars' \
        --exclude='./debian/*.debhelper.log' --exclude=./debian/debhelper-build-stamp .) | (cd "$copy" && tar -xf -)
fi
(cd "$copy" && dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) || { cat "$work/build.log"; exit 1; }
deb=$(ls "$work"/sorvane_*.deb)
# lintian leaves folders of its own in the temporary directory: they go with the work folder.
mkdir "$work/tmp"
tags=$(TMPDIR="$work/tmp" lintian -I --pedantic "$work"/sorvane_*.changes 2>/dev/null | grep -E '^[A-Z]: ' || true)
[ -z "$tags" ] || { echo "lintian: $tags" >&2; exit 1; }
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
        dpkg-deb -c "$deb" | grep 'man1/sorvane.1.gz'
    else
        echo "man does not find the installed page" >&2
        exit 1
    fi
else
    LC_ALL=C.UTF-8 MANWIDTH=80 man sorvane 2>/dev/null | grep -q "COPYRIGHT"
fi
dpkg -r sorvane >/dev/null
[ ! -e /usr/bin/sorvane ]
echo "package built, checked, installed, ran, and removed"
