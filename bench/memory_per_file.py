#!/usr/bin/env python3
"""Bytes of memory a file that sorvane holds, after the walk (what it keeps while it compares)
and at its peak, on warm trees, with jdupes' peak beside it.

Usage: memory_per_file.py SORVANE PHASE_TIMES TREE... [--runs N]

PHASE_TIMES is bench/sorvane_phase_times of the same build: the peak resident size once the
walk is done is the steady figure. The peak is GNU time's maximum resident size of a whole run
of SORVANE answering n. Each is given whole and above start-up, the size of the same program
run on an empty folder (the shared libraries and the buffers it holds whatever the tree), per
file the walk kept. Prints a markdown table of the medians of N runs.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time


def peak_kib(argv, stdin_text):
    """GNU time's maximum resident size of one run, and its standard error."""
    with tempfile.NamedTemporaryFile(prefix="sorvane-memory-", mode="r") as usage:
        done = subprocess.run(["/usr/bin/time", "-q", "-o", usage.name, "-f", "%M"] + argv, input=stdin_text,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        return int(usage.read().split()[-1]), done.stderr


def after_walk(phase_times, tree):
    """(MiB after the walk, files the walk kept) from sorvane_phase_times."""
    _, err = peak_kib([phase_times, tree], None)
    m = re.search(r"^walk\s+\S+ s\s+(\S+) MiB\s+(\d+) files", err, re.M)
    if not m:
        raise SystemExit("no walk line from %s: %r" % (phase_times, err[-300:]))
    return float(m.group(1)), int(m.group(2))


def cell(mib, base_mib, files):
    return "%.1f: %.0f (%.0f)" % (mib, mib * 2**20 / files, (mib - base_mib) * 2**20 / files)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("sorvane")
    parser.add_argument("phase_times")
    parser.add_argument("trees", nargs="+")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    empty = tempfile.mkdtemp(prefix="sorvane-memory-empty-")
    try:
        start_up = statistics.median(peak_kib([args.sorvane, empty], "n\n")[0] for _ in range(args.runs)) / 1024
        phase_start_up = statistics.median(after_walk(args.phase_times, empty)[0] for _ in range(args.runs))
    finally:
        shutil.rmtree(empty)
    load = " ".join(open("/proc/loadavg").read().split()[:3])
    stamp = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    print("\nMemory, warm, median of %d runs (%s, nproc %d, load %s): MiB, then bytes a file and, in brackets, "
          "bytes a file above start-up (%.1f MiB for sorvane):\n" % (args.runs, stamp, os.cpu_count(), load, start_up))
    has_jdupes = shutil.which("jdupes") is not None
    print("| tree | files | sorvane after the walk | sorvane peak |" + (" jdupes peak |" if has_jdupes else ""))
    print("|---|---|---|---|" + ("---|" if has_jdupes else ""), flush=True)
    for tree in args.trees:
        walks, peaks, theirs = [], [], []
        for _ in range(args.runs):
            mib, files = after_walk(args.phase_times, tree)
            walks.append(mib)
            peaks.append(peak_kib([args.sorvane, tree], "n\n")[0] / 1024)
            if has_jdupes:
                theirs.append(peak_kib(["jdupes", "-r", "-q", tree], None)[0] / 1024)
        row = [os.path.basename(tree.rstrip("/")), "{:,}".format(files),
               cell(statistics.median(walks), phase_start_up, files), cell(statistics.median(peaks), start_up, files)]
        if has_jdupes:
            row.append("%.1f: %.0f" % (statistics.median(theirs), statistics.median(theirs) * 2**20 / files))
        print("| " + " | ".join(row) + " |", flush=True)


if __name__ == "__main__":
    main()
