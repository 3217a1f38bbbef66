#!/usr/bin/env python3
"""Times the removal alone: from the answer y to the exit, on a fresh tree of N pairs each time.

Usage: removal_cost.py SORVANE [OTHER_SORVANE ...] [--pairs N] [--runs R]

Each run makes the tree again (N kept files in d/, their copies in d/copies/), starts a program,
waits for the question, answers y and times until it exits; the programs take turns, R runs
each, so that a noisy machine weighs on all of them alike. It prints the median time of each,
its time per removed duplicate, and its ratio to the last program given (the bound: for
instance the landed build, or one built without a check, to price that check).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

QUESTION = b"Remove duplicated files? (y/n)\n"


def make_tree(root, pairs):
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "d", "copies"))
    for i in range(pairs):
        data = ("content %d\n" % i).encode() * 4
        for name in ("d/f%d" % i, "d/copies/f%d" % i):
            with open(os.path.join(root, name), "wb") as out:
                out.write(data)


def time_removal(program, root, pairs):
    make_tree(root, pairs)
    process = subprocess.Popen([program, os.path.join(root, "d")], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seen = b""
    while not seen.endswith(QUESTION):
        chunk = os.read(process.stdout.fileno(), 1 << 20)
        if not chunk:
            raise SystemExit("%s ended before the question" % program)
        seen += chunk
    start = time.perf_counter()
    process.stdin.write(b"y\n")
    process.stdin.close()
    err = process.stderr.read()
    process.wait()
    elapsed = time.perf_counter() - start
    expected = b"Removed %d duplicate" % pairs
    if expected not in err:
        raise SystemExit("%s did not remove every duplicate: %r" % (program, err[-300:]))
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("programs", nargs="+")
    parser.add_argument("--pairs", type=int, default=20000)
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="sorvane-removal-cost-")
    try:
        times = {program: [] for program in args.programs}
        for _ in range(args.runs):
            for program in args.programs:
                times[program].append(time_removal(program, root, args.pairs))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    bound = statistics.median(times[args.programs[-1]])
    for program in args.programs:
        median = statistics.median(times[program])
        print("%s: median %.3f s, %.1f us per duplicate, %.2f x the last" %
              (program, median, median / args.pairs * 1e6, median / bound))


if __name__ == "__main__":
    main()
