#!/bin/sh
# Installs what is missing, builds sorvane and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-packages.sh" g++ make cmake libwxgtk3.2-dev libgtest-dev libgmock-dev man-db \
    mergerfs bindfs fuse3 less e2fsprogs
build="$root/build/test"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANE_SANITIZE=ON -DBUILD_TESTING=ON
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)"
