#!/bin/sh
# Installs what is missing and cross-builds sorvane for Windows, 64-bit and 32-bit, as static
# console programs: build/windows-x86_64/sorvane.exe and build/windows-i686/sorvane.exe, and a
# zip of each with the README and the manual as text. wxWidgets' base library is built once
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
    dpkg-dev xz-utils man-db wine wine64 wine32:i386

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

# The manual as plain text for the zip: man's rendering without its overstrikes.
mkdir -p "$root/build/windows-doc"
LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$root/doc/sorvane.1" 2>/dev/null | sed 's/.\x08//g' > "$root/build/windows-doc/sorvane.txt"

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
        -DSORVANE_MANUAL_TEXT="$root/build/windows-doc/sorvane.txt" >&2
    cmake --build "$build" >&2
    (cd "$build" && cpack -G ZIP >&2)
    echo "$build/sorvane.exe"
done
