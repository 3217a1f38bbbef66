#!/usr/bin/env python3
"""Times two sorvane builds against each other on warm trees, runs alternating, with the floor
program and jdupes (when installed) in the same rounds, and checks that both builds print the
same report byte for byte.

Usage: alternate.py NEW OLD FLOOR TREE... [--runs N] [--cpus LIST]

NEW and OLD are sorvane binaries (say this build and the one it started from); --cpus runs
everything under taskset -c LIST, such as 0,1 for two cores. Prints each tool's median wall
time and CPU time (user and system), and NEW's ratio to each.
"""
import argparse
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("new")
    parser.add_argument("old")
    parser.add_argument("floor")
    parser.add_argument("trees", nargs="+")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--cpus")
    options = parser.parse_args()
    prefix = ["taskset", "-c", options.cpus] if options.cpus else []
    tools = {"new": [options.new], "old": [options.old], "floor": [options.floor]}
    if shutil.which("jdupes"):
        tools["jdupes"] = ["jdupes", "-r", "-q"]
    for tree in options.trees:
        times = {name: [] for name in tools}
        cpu = {name: [] for name in tools}
        reports = {}
        for name, argv in tools.items():  # one warming round, not counted
            _, _, out = timed(prefix + argv + [tree], b"n\n")
            reports[name] = out
        if reports["new"] != reports["old"]:
            print(f"{tree}: the reports differ")
        for _ in range(options.runs):
            for name, argv in tools.items():
                seconds, cpu_seconds, _ = timed(prefix + argv + [tree], b"n\n")
                times[name].append(seconds)
                cpu[name].append(cpu_seconds)
        cpus = options.cpus or "all"
        for kind, values in (("wall", times), ("cpu", cpu)):
            medians = {name: statistics.median(runs) for name, runs in values.items()}
            line = f"{tree} (cpus {cpus}, {kind}): " + ", ".join(f"{name} {value:.3f}s" for name, value in medians.items())
            ratios = ", ".join(f"new/{name} {medians['new'] / medians[name]:.3f}" for name in medians if name != "new")
            print(line + "; " + ratios, flush=True)


if __name__ == "__main__":
    main()
