#!/bin/sh
# Installs what is missing, builds sorvane and its benchmarks in Release, runs the Google
# Benchmark targets, makes the benchmark trees once (about 30 GB, outside this folder) and
# times sorvane against fdupes, jdupes, rdfind, rmlint and duff on them, and against the floor
# program and the walk and read bounds: warm on every core, then against jdupes warm on two
# cores, cold on every core and cold on two (cold runs drop the page cache: root only).
# Usage: scripts/bench.sh [TREES_DIR [compare_peers.py options ...]]
# The options go to every table; a --tools given there replaces jdupes in the last three.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
trees=${1:-/var/tmp/sorvane-trees}
[ $# -gt 0 ] && shift
"$root/scripts/install-packages.sh" g++ make cmake libwxgtk3.2-dev liburing-dev libbenchmark-dev python3 time \
    fdupes jdupes rdfind rmlint duff
# As many build jobs as processors, unless CMAKE_BUILD_PARALLEL_LEVEL says otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
build="$root/build/bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSORVANE_BENCHMARKS=ON -DBUILD_TESTING=OFF >&2
cmake --build "$build" >&2
"$build/bench/sorvane_hash_bench"
"$build/bench/sorvane_bookkeeping_bench"
python3 "$root/bench/make_trees.py" "$trees"
compare() { python3 "$root/bench/compare_peers.py" "$build/sorvane" "$trees" --floor "$build/bench/sorvane_floor" "$@"; }
compare "$@"
two_cores=$(taskset -pc $$ | sed 's/.*: *//' | tr ',-' '\n\n' | head -2 | paste -sd, -)
compare --tools jdupes --cpus "$two_cores" "$@"
if [ "$(id -u)" -eq 0 ]; then
    compare --tools jdupes --cold "$@"
    compare --tools jdupes --cold --cpus "$two_cores" "$@"
else
    echo "not root: no cold tables, which need the page cache dropped" >&2
fi
