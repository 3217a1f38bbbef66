#!/bin/sh
# Installs what is missing, builds sorvane and its benchmarks in Release, runs the Google
# Benchmark targets, makes the benchmark trees once (about 30 GB, outside this folder) and
# times sorvane against fdupes, jdupes, rdfind, rmlint and duff on them.
# Usage: scripts/bench.sh [TREES_DIR [compare_peers.py options ...]]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
trees=${1:-/var/tmp/sorvane-trees}
[ $# -gt 0 ] && shift
"$root/scripts/install-packages.sh" g++ make cmake libwxgtk3.2-dev libbenchmark-dev python3 time \
    fdupes jdupes rdfind rmlint duff
build="$root/build/bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSORVANE_BENCHMARKS=ON -DBUILD_TESTING=OFF >&2
cmake --build "$build" -j "$(nproc)" >&2
"$build/bench/sorvane_hash_bench"
"$build/bench/sorvane_bookkeeping_bench"
python3 "$root/bench/make_trees.py" "$trees"
python3 "$root/bench/compare_peers.py" "$build/sorvane" "$trees" "$@"
