#!/bin/sh
# Installs what is missing, builds sorvane in Release and runs it on the directories given.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-packages.sh" g++ make cmake libwxgtk3.2-dev liburing-dev
# As many build jobs as processors, unless CMAKE_BUILD_PARALLEL_LEVEL says otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >&2
cmake --build "$root/build/release" >&2
exec "$root/build/release/sorvane" "$@"
