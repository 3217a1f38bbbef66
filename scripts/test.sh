#!/bin/sh
# Installs what is missing, builds sorvane and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test, then builds them again with ThreadSanitizer
# and runs every test of the program's own behaviour (the threads are in the binary that the
# end-to-end tests run).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-packages.sh" g++ make cmake libwxgtk3.2-dev libgtest-dev libgmock-dev man-db \
    mergerfs bindfs fuse3 less e2fsprogs debhelper dpkg-dev lintian
jobs=$(nproc)

build="$root/build/test"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANE_SANITIZE=ON -DBUILD_TESTING=ON
cmake --build "$build" -j "$jobs"
(cd "$build" && ctest --output-on-failure -j "$jobs")

build="$root/build/test-tsan"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANE_TSAN=ON -DBUILD_TESTING=ON
cmake --build "$build" -j "$jobs"
(cd "$build" && ctest --output-on-failure -j "$jobs" -E 'PackageInstallsRunsAndRemoves|ManualPageRendersWithoutWarnings')
