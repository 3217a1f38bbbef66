#!/bin/sh
# Installs what is missing and cross-builds sorvane for Windows, 64-bit and 32-bit, as static
# console programs: build/windows-x86_64/sorvane.exe and build/windows-i686/sorvane.exe, and a
# zip of each with the README, the licence and the manual as Windows text files. wxWidgets' base library is built once
# per architecture from Debian's own source package and kept under build/windows-deps; a
# second run rebuilds only what changed.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/build/windows-deps"
# As many build jobs as processors, unless CMAKE_BUILD_PARALLEL_LEVEL says otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

if ! dpkg --print-foreign-architectures | grep -qx i386; then
    [ "$(id -u)" -eq 0 ] || { echo "sorvane: the 32-bit Wine needs 'dpkg --add-architecture i386' as root" >&2; exit 1; }
    dpkg --add-architecture i386
    apt-get update -q >&2
fi
"$root/scripts/install-packages.sh" g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix cmake make \
    dpkg-dev xz-utils groff-base unzip wine wine64 wine32:i386

# Debian's source of wxWidgets, from the same archive as this machine's packages: a deb-src
# entry made from the machine's own Debian source list, in a private apt directory.
fetch_wx_source() {
    apt_dir="$deps/apt"
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
    : > "$apt_dir/sources.list"
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$apt_dir/sources.list.d/debian.sources"
    fi
    if [ -f /etc/apt/sources.list ]; then
        grep -E '^deb [^ ]*debian' /etc/apt/sources.list | sed 's/^deb /deb-src /' > "$apt_dir/sources.list" || true
    fi
    set -- -o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts="$apt_dir/sources.list.d" \
        -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache" -o APT::Get::Only-Source=true
    apt-get "$@" update -q >&2
    mkdir -p "$deps/src"
    (cd "$deps/src" && apt-get "$@" source -q wxwidgets3.2 >&2)
}

wx_source=$(ls -d "$deps"/src/wxwidgets3.2-*/ 2>/dev/null | head -n 1 || true)
if [ -z "$wx_source" ]; then
    fetch_wx_source
    wx_source=$(ls -d "$deps"/src/wxwidgets3.2-*/ | head -n 1)
fi

# The texts of the zip as a Windows user reads them, in Notepad or with `type` at a console:
# lines ended by CR LF; the manual in its Windows form, in plain ASCII; the README and the
# licence in UTF-8 with a byte order mark where they hold more than ASCII.
texts="$root/build/windows-doc"
mkdir -p "$texts"
groff -man -Tascii -rwindows=1 -rLL=78n -P-cbou "$root/doc/sorvane.1" | sed 's/$/\r/' > "$texts/sorvane.txt"
windows_text() {
    if LC_ALL=C grep -q '[^ -~	]' "$1"; then printf '\357\273\277'; fi > "$2"
    sed 's/$/\r/' "$1" >> "$2"
}
windows_text "$root/README.md" "$texts/README.txt"
windows_text "$root/LICENSE" "$texts/LICENSE.txt"

# Fails unless every text file in the zip `$1` has CR LF line ends only, and is ASCII or starts
# with a byte order mark.
check_zip_texts() {
    for name in $(unzip -Z1 "$1" | grep '\.txt$'); do
        unzip -p "$1" "$name" > "$texts/check"
        LC_ALL=C awk '!/\r$/ { exit 1 }' "$texts/check" ||
            { echo "sorvane: $name in $1 has a line not ended by CR LF" >&2; exit 1; }
        if [ "$(head -c 3 "$texts/check" | od -An -tx1 | tr -d ' ')" != efbbbf ] &&
            [ -n "$(LC_ALL=C tr -d '\r\n\t -~' < "$texts/check" | head -c 1)" ]; then
            echo "sorvane: $name in $1 holds more than ASCII and has no byte order mark" >&2
            exit 1
        fi
    done
    rm -f "$texts/check"
}

for arch in x86_64 i686; do
    toolchain="$root/cmake/mingw-$arch.cmake"
    wx_prefix="$deps/wx-$arch"
    if [ ! -f "$wx_prefix/.built" ]; then
        cmake -S "$wx_source" -B "$deps/wx-build-$arch" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$wx_prefix" \
            -DwxBUILD_SHARED=OFF -DwxUSE_GUI=OFF -DwxBUILD_MONOLITHIC=OFF -DwxUSE_REGEX=builtin \
            -DwxUSE_ZLIB=OFF -DwxUSE_EXPAT=OFF -DwxUSE_LIBJPEG=OFF -DwxUSE_LIBPNG=OFF -DwxUSE_LIBTIFF=OFF \
            -DwxUSE_NANOSVG=OFF -DwxUSE_ZIPSTREAM=OFF -DwxUSE_SOCKETS=OFF -DwxUSE_PROTOCOL=OFF -DwxUSE_URL=OFF \
            -DwxUSE_FS_INET=OFF -DwxUSE_WEBREQUEST=OFF -DwxUSE_XML=OFF -DwxUSE_XRC=OFF >&2
        cmake --build "$deps/wx-build-$arch" >&2
        cmake --install "$deps/wx-build-$arch" >&2
        touch "$wx_prefix/.built"
    fi
    build="$root/build/windows-$arch"
    cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_TESTING=OFF -DCMAKE_FIND_PACKAGE_PREFER_CONFIG=ON -DwxWidgets_DIR="$wx_prefix/lib/cmake/wxWidgets" \
        -DSORVANE_WINDOWS_TEXTS="$texts" >&2
    cmake --build "$build" >&2
    (cd "$build" && cpack -G ZIP >&2)
    check_zip_texts "$(ls -t "$build"/sorvane-*-windows-"$arch".zip | head -n 1)"
    echo "$build/sorvane.exe"
done
