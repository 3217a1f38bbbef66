#!/usr/bin/env python3
"""Times sorvane's removal against `rm` given the same list of duplicates.

Usage: removal_vs_rm.py SORVANE [OTHER_SORVANE ...] [--dirs D] [--files F] [--runs R]
                        [--cpus LIST] [--root DIR] [--peers jdupes,fdupes]

The tree is two sibling trees, a/ and b/, each of D directories of F files, every file of b/ a
copy of the same name in a/: sorvane is given a/ and b/, keeps a/ and removes the D x F
duplicates in b/. Each run starts from a fresh copy of the tree, written out (sync) and left
until its files are older than the tick of the clock, as yesterday's are (older builds compare
again only the bytes of files changed within it; this one compares every pair again). Then
sorvane is started, and timed from the answer y to its exit; `xargs -0 rm -f` of b/'s files is
timed whole. jdupes -d -N and fdupes -d -N (those of --peers that are installed; given a/ first
and told to keep it) are timed whole too, their scan included, as they do not stop between the
scan and the removal. The programs take turns, R runs each, so that a noisy machine weighs on
all alike. With --cpus every program, rm too, runs on those processors only (taskset).
Prints a markdown table: each program's median, its time per file and its ratio to rm's median,
and the ratio of each run to the rm run beside it.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

QUESTION = b"Remove duplicated files? (y/n)\n"
# Older builds compare again only the bytes of a file that changed this shortly before the walk.
CHANGED_LATELY_S = 2.1


def make_master(root, dirs, files, size):
    for tree in ("a", "b"):
        for d in range(dirs):
            os.makedirs(os.path.join(root, tree, "d%d" % d))
    for d in range(dirs):
        for f in range(files):
            stamp = ("%d/%d " % (d, f)).encode()
            data = (stamp * (size // len(stamp) + 1))[:size]
            for tree in ("a", "b"):
                with open(os.path.join(root, tree, "d%d" % d, "f%d" % f), "wb") as out:
                    out.write(data)


def fresh_copy(master, run):
    shutil.rmtree(run, ignore_errors=True)
    subprocess.run(["cp", "-a", master, run], check=True)
    os.sync()
    written = time.time()
    # So that the times of every file tell a change apart, as they do for files of yesterday.
    time.sleep(max(0.0, written + CHANGED_LATELY_S - time.time()))


def pinned(command, cpus):
    return (["taskset", "-c", cpus] if cpus else []) + command


def time_sorvane(program, run, cpus, expected):
    process = subprocess.Popen(pinned([program, os.path.join(run, "a"), os.path.join(run, "b")], cpus),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seen = b""
    while not seen.endswith(QUESTION):
        chunk = os.read(process.stdout.fileno(), 1 << 20)
        if not chunk:
            raise SystemExit("%s ended before the question" % program)
        seen = (seen + chunk)[-len(QUESTION):]
    start = time.perf_counter()
    process.stdin.write(b"y\n")
    process.stdin.close()
    err = process.stderr.read()
    process.wait()
    elapsed = time.perf_counter() - start
    if (b"Removed %d duplicates" % expected) not in err:
        raise SystemExit("%s did not remove every duplicate: %r" % (program, err[-300:]))
    return elapsed


def time_rm(run, cpus, expected):
    listing = []
    for d in sorted(os.listdir(os.path.join(run, "b"))):
        directory = os.path.join(run, "b", d)
        listing += [os.path.join(directory, name) for name in os.listdir(directory)]
    data = b"\0".join(os.fsencode(path) for path in listing) + b"\0"
    start = time.perf_counter()
    subprocess.run(pinned(["xargs", "-0", "rm", "-f"], cpus), input=data, check=True)
    elapsed = time.perf_counter() - start
    if len(listing) != expected or any(os.listdir(os.path.join(run, "b", d)) for d in os.listdir(os.path.join(run, "b"))):
        raise SystemExit("rm did not remove every duplicate")
    return elapsed


PEER_COMMANDS = {
    "jdupes": lambda a, b: ["jdupes", "-r", "-q", "-O", "-d", "-N", a, b],
    "fdupes": lambda a, b: ["fdupes", "-r", "-q", "-o", "name", "-d", "-N", a, b],
}


def time_peer(peer, run, cpus, expected):
    a, b = os.path.join(run, "a"), os.path.join(run, "b")
    start = time.perf_counter()
    subprocess.run(pinned(PEER_COMMANDS[peer](a, b), cpus), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True)
    elapsed = time.perf_counter() - start
    left = sum(len(files) for tree in (a, b) for _, _, files in os.walk(tree))
    if left != expected:
        raise SystemExit("%s left %d files, not %d" % (peer, left, expected))
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("programs", nargs="+")
    parser.add_argument("--dirs", type=int, default=50)
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--size", type=int, default=2048, help="bytes a file")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--cpus", default="", help="processors for taskset -c, e.g. 0,1")
    parser.add_argument("--root", default="/var/tmp", help="where the trees are made (a disk, not tmpfs)")
    parser.add_argument("--peers", default="jdupes,fdupes", help="of jdupes and fdupes, those to time too")
    args = parser.parse_args()
    # A terminated run still removes its trees.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    expected = args.dirs * args.files
    work = tempfile.mkdtemp(prefix="sorvane-removal-vs-rm-", dir=args.root)
    master, run = os.path.join(work, "master"), os.path.join(work, "run")
    peers = [p for p in args.peers.split(",") if p in PEER_COMMANDS and shutil.which(p)]
    names = ["rm"] + args.programs + peers
    times = {name: [] for name in names}
    load = " ".join(open("/proc/loadavg").read().split()[:3])
    stamp = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    try:
        make_master(master, args.dirs, args.files, args.size)
        for _ in range(args.runs):
            for name in names:
                fresh_copy(master, run)
                if name == "rm":
                    times[name].append(time_rm(run, args.cpus, expected))
                elif name in peers:
                    times[name].append(time_peer(name, run, args.cpus, expected))
                else:
                    times[name].append(time_sorvane(name, run, args.cpus, expected))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    bound = statistics.median(times["rm"])
    cores = args.cpus if args.cpus else "all %d" % len(os.sched_getaffinity(0))
    print("\nRemoval of %d duplicates (%d directories of %d files of %d bytes, each run on a fresh, synced copy), "
          "processors %s, median of %d alternating runs (%s, nproc %d, load %s):\n" %
          (expected, args.dirs, args.files, args.size, cores, args.runs, stamp, os.cpu_count(), load))
    print("| program | median s | us a file | to rm | each run to the rm run beside it |")
    print("|---|---|---|---|---|")
    labels = {"rm": "`xargs -0 rm -f`, the same list", "jdupes": "jdupes -d -N, whole run",
              "fdupes": "fdupes -d -N, whole run"}
    for name in names:
        median = statistics.median(times[name])
        ratios = " ".join("%.2f" % (t / r) for t, r in zip(times[name], times["rm"]))
        label = labels.get(name, "%s, from the answer to its exit" % name)
        print("| %s | %.3f | %.2f | %.2f | %s |" % (label, median, median / expected * 1e6, median / bound, ratios))


if __name__ == "__main__":
    main()
