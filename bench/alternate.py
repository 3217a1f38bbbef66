#!/usr/bin/env python3
"""Times two sorvane builds against each other on warm trees, runs alternating, with the floor
program and jdupes (when installed) in the same rounds, and checks that both builds print the
same report byte for byte.

Usage: alternate.py NEW OLD FLOOR TREE... [--runs N] [--cpus LIST ...]

NEW and OLD are sorvane binaries (say this build and the one it started from); --cpus runs
everything under taskset -c LIST, such as 0,1 for two cores, and given more than once measures
each tree on each set in turn. Prints a markdown table: each tool's median wall time and CPU
time (user and system) and, in brackets, NEW's time divided by it.
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import time


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(argv, stdin_text):
    """Wall seconds, CPU seconds (user and system) and standard output of one run."""
    cpu = children_cpu()
    start = time.perf_counter()
    done = subprocess.run(argv, input=stdin_text, capture_output=True, text=False)
    return time.perf_counter() - start, children_cpu() - cpu, done.stdout


def cell(mine, theirs):
    return f"{theirs:.3f} ({mine / theirs:.2f})" if theirs > 0 else f"{theirs:.3f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("new")
    parser.add_argument("old")
    parser.add_argument("floor")
    parser.add_argument("trees", nargs="+")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--cpus", action="append",
                        help="taskset -c LIST, such as 0,1; given again, another table row for each tree; "
                             "'all' is every processor")
    options = parser.parse_args()
    tools = {"new": [options.new], "old": [options.old], "floor": [options.floor]}
    if shutil.which("jdupes"):
        tools["jdupes"] = ["jdupes", "-r", "-q"]
    load = " ".join(open("/proc/loadavg").read().split()[:3])
    stamp = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    print(f"\n{options.new} (new) against {options.old} (old), median of {options.runs} alternating runs "
          f"({stamp}, nproc {os.cpu_count()}, load {load}); in brackets new's time divided by it:\n")
    print("| tree | processors | time | new | " + " | ".join(name for name in tools if name != "new") + " | reports |")
    print("|" + "---|" * (len(tools) + 4), flush=True)
    for tree in options.trees:
        for cpus in options.cpus or ["all"]:
            prefix = ["taskset", "-c", cpus] if cpus != "all" else []
            times = {name: [] for name in tools}
            cpu = {name: [] for name in tools}
            reports = {}
            for name, argv in tools.items():  # one warming round, not counted
                _, _, out = timed(prefix + argv + [tree], b"n\n")
                reports[name] = out
            same = "same" if reports["new"] == reports["old"] else "DIFFER"
            for _ in range(options.runs):
                for name, argv in tools.items():
                    seconds, cpu_seconds, _ = timed(prefix + argv + [tree], b"n\n")
                    times[name].append(seconds)
                    cpu[name].append(cpu_seconds)
            for kind, values in (("wall", times), ("CPU", cpu)):
                medians = {name: statistics.median(runs) for name, runs in values.items()}
                cells = [cell(medians["new"], medians[name]) for name in medians if name != "new"]
                print(f"| {os.path.basename(tree.rstrip('/'))} | {cpus} | {kind} | {medians['new']:.3f} | " + " | ".join(cells) + f" | {same} |",
                      flush=True)


if __name__ == "__main__":
    main()
