#!/bin/sh
# Installs what is missing, builds sorvane and its benchmarks in Release, makes the benchmark
# trees once (about 30 GB, outside this folder) and prints, as the markdown tables of
# doc/speed.md:
#   micro     the Google Benchmark targets (hash kernel, bookkeeping)
#   warm      warm, every core: sorvane against the floor program, the walk bound, fdupes,
#             jdupes, rdfind, rmlint and duff, and the peak memory of each
#   two       warm, two cores (taskset): sorvane against the floor and jdupes
#   memory    bytes a file after the walk and at the peak (sorvane_phase_times, GNU time)
#   removal   the removal of 50,000 duplicates against rm given the same list, jdupes -d -N
#             and fdupes -d -N, and OLD's removal too when it is given
#   alternate this build against an OLD one, alternating, on every core and on two (only when
#             OLD is given)
#   cold      cold, every core and two, against the floor, the disk bound and jdupes (root
#             only: it drops the page cache before every run, which slows everyone else's
#             warm runs, so it comes last)
# Usage: scripts/bench.sh [TREES_DIR [OLD_SORVANE]] [compare_peers.py options ...]
# Environment:
#   BENCH_TABLES  the tables to print, e.g. warm,two (default: all of them)
#   BENCH_TREES   the trees of warm, two, alternate and cold (default many,samesize,big,
#                 million,collide,home)
#   BENCH_MEMORY_TREES  the trees of memory (default million; tenmillion is made only if named)
#   BENCH_RUNS    alternating runs of warm, two and cold (default 3, cold 2), of alternate 7
#   BENCH_TIMEOUT seconds after which a peer's run is stopped and shown as "> S" (default 120)
#   OLD           the sorvane binary to compare this build with, as the second argument does
#   BENCH_TWO_CORES  the processors of the two-core runs (default the first two this shell has)
# The options go to the warm, two and cold tables; a --tools given there replaces jdupes in the
# last two. Everything took about an hour and a quarter on a busy 15-core machine; doc/speed.md
# says how long each table took.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
trees=/var/tmp/sorvane-trees
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then trees=$1; shift; fi
old=${OLD:-}
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then old=$1; shift; fi
tables=${BENCH_TABLES:-micro,warm,two,memory,removal,alternate,cold}
tree_list=${BENCH_TREES:-many,samesize,big,million,collide,home}
memory_trees=${BENCH_MEMORY_TREES:-million}
timeout=${BENCH_TIMEOUT:-120}
wanted() { case ",$tables," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }

"$root/scripts/install-packages.sh" g++ make cmake libwxgtk3.2-dev liburing-dev libbenchmark-dev python3 time \
    fdupes jdupes rdfind rmlint duff
# At most 8 build jobs on a shared machine, unless CMAKE_BUILD_PARALLEL_LEVEL says otherwise.
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}"
build="$root/build/bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSORVANE_BENCHMARKS=ON -DBUILD_TESTING=OFF >&2
cmake --build "$build" >&2
sorvane="$build/sorvane"
floor="$build/bench/sorvane_floor"

make_list=""
for table in warm two alternate cold; do wanted $table && make_list="$make_list,$tree_list"; done
wanted memory && make_list="$make_list,$memory_trees"
# shellcheck disable=SC2046 # one argument a tree, each made once
[ -n "$make_list" ] && python3 "$root/bench/make_trees.py" "$trees" $(echo "$make_list" | tr ',' '\n' | sed '/^$/d' | sort -u)

two_cores=${BENCH_TWO_CORES:-$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')}
paths() { echo "$1" | tr ',' '\n' | sed "/^\$/d; s|^|$trees/|"; }
compare() { python3 "$root/bench/compare_peers.py" "$sorvane" "$trees" --floor "$floor" --trees "$tree_list" \
    --timeout "$timeout" "$@"; }
# Runs one table and says on standard error how long it took.
table() {
    name=$1; shift
    wanted "$name" || return 0
    started=$(date +%s)
    "$@"
    echo "bench.sh: the $name table took $(($(date +%s) - started)) s" >&2
}

table micro sh -c "'$build/bench/sorvane_hash_bench' && '$build/bench/sorvane_bookkeeping_bench'"
table warm compare --runs "${BENCH_RUNS:-3}" --memory "$@"
table two compare --runs "${BENCH_RUNS:-3}" --tools jdupes --cpus "$two_cores" --bounds "" "$@"
# shellcheck disable=SC2046 # one argument a tree
table memory python3 "$root/bench/memory_per_file.py" "$sorvane" "$build/bench/sorvane_phase_times" $(paths "$memory_trees")
# With OLD, it takes its turns in the same runs, so that the two builds meet the same disk.
table removal python3 "$root/bench/removal_vs_rm.py" "$sorvane" ${old:+"$old"}
if wanted alternate; then
    if [ -n "$old" ]; then
        # shellcheck disable=SC2046 # one argument a tree
        table alternate python3 "$root/bench/alternate.py" "$sorvane" "$old" "$floor" $(paths "$tree_list") \
            --runs "${BENCH_RUNS:-7}" --cpus all --cpus "$two_cores"
    else
        echo "bench.sh: no OLD binary given, so no alternate table" >&2
    fi
fi
if wanted cold; then
    if [ "$(id -u)" -eq 0 ]; then
        table cold compare --runs "${BENCH_RUNS:-2}" --tools jdupes --cold --cpus all --cpus "$two_cores" "$@"
    else
        echo "bench.sh: not root, so no cold table, which needs the page cache dropped" >&2
    fi
fi
