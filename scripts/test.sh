#!/bin/sh
# Installs what is missing and runs every test: builds sorvane and its tests with
# AddressSanitizer and UndefinedBehaviorSanitizer; cross-builds the Windows programs
# (scripts/build-windows.sh) and runs them under Wine; then builds everything again with
# ThreadSanitizer and runs the tests of the program's own behaviour (the threads are in the
# binary that the end-to-end tests run). The fault injection's thousands of runs are made once,
# in the first build, where AddressSanitizer watches each of them.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-packages.sh" g++ make cmake libwxgtk3.2-dev liburing-dev libgtest-dev libgmock-dev man-db \
    mergerfs bindfs fuse3 less tmux e2fsprogs build-essential debhelper dpkg-dev lintian
# As many build jobs and tests at once as processors, unless CMAKE_BUILD_PARALLEL_LEVEL and
# CTEST_PARALLEL_LEVEL say otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"

# The Windows programs need the 32-bit architecture for their Wine, which only root can add.
windows64="" windows32=""
if [ "$(id -u)" -eq 0 ] || dpkg --print-foreign-architectures | grep -qx i386; then
    "$root/scripts/build-windows.sh" >/dev/null
    windows64="$root/build/windows-x86_64/sorvane.exe"
    windows32="$root/build/windows-i686/sorvane.exe"
    # One persistent Wine server for every test, in a private prefix: each start would cost
    # seconds, and a server started by a test would hold its pipes open.
    export WINEPREFIX="$root/build/wine" WINEDEBUG=-all
    [ -d "$WINEPREFIX" ] || LC_ALL=C.UTF-8 wineboot -i >/dev/null 2>&1
    # Whatever server made the prefix (or an earlier run left) gives way to a persistent one.
    wineserver -k 2>/dev/null || true
    wineserver -w
    wineserver -p
    trap 'wineserver -k 2>/dev/null || true' EXIT
    LC_ALL=C.UTF-8 wine cmd /c exit >/dev/null 2>&1
else
    echo "sorvane: the Windows tests need root once, for the 32-bit Wine; they are skipped" >&2
fi

build="$root/build/test"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANE_SANITIZE=ON -DBUILD_TESTING=ON \
    -DSORVANE_WINDOWS_X86_64="$windows64" -DSORVANE_WINDOWS_I686="$windows32"
cmake --build "$build"
(cd "$build" && ctest --output-on-failure)

build="$root/build/test-tsan"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANE_TSAN=ON -DBUILD_TESTING=ON
cmake --build "$build"
(cd "$build" && ctest --output-on-failure -E 'PackageInstallsRunsAndRemoves|ManualPageRendersWithoutWarnings|WindowsTest|FaultInjection')
