#!/usr/bin/env python3
"""Times two sorvane builds against each other, runs alternating, with the floor program and
jdupes (when installed) in the same rounds, and checks that both builds print the same report
byte for byte.

Usage: alternate.py NEW OLD FLOOR TREE... [--runs N] [--cpus LIST ...] [--cold] [--no-jdupes] [--reports DIR]

NEW and OLD are sorvane binaries (say this build and the one it started from); --cpus runs
everything under taskset -c LIST, such as 0,1 for two cores, and given more than once measures
each tree on each set in turn. Prints a markdown table: each tool's median wall time and CPU
time (user and system) and, in brackets, NEW's time divided by it.

OLD also runs a second time in every round, as a copy of itself ("old again"): its ratio to
OLD, and the range of that ratio from round to round, is the spread of one build against
itself in the same call, which a change must clear to mean anything. Each round takes the tools
in another order, so that none always follows the same one.

The reports column says "same" when every run of NEW, OLD and OLD's copy printed one report,
"steady, not old's" when each build printed one report of its own in every run, on every set
of processors, but the two differ (a change that means to alter the report), and "DIFFER"
when a build's report changed from run to run. --reports DIR keeps NEW's report of each tree
in DIR/TREE.txt, and a later call given the same DIR (cold after warm, say) holds NEW to it.

--cold drops the whole page cache before every run (root only), and every run counts: there
is no warming round. The binaries are read back into memory after each drop, so that what is
timed is the tree, not the loading of each program's libraries. Without it, one uncounted round
warms the tree first.
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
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


def drop_page_cache():
    subprocess.run(["sync"], check=True)
    with open("/proc/sys/vm/drop_caches", "w") as control:
        control.write("3\n")


def program_files(binary):
    """The binary and the shared libraries it loads, as ldd names them."""
    files = [binary]
    listed = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    for line in listed.splitlines():
        parts = line.split()
        for part in parts:
            if part.startswith("/") and os.path.exists(part):
                files.append(part)
    return files


def read_back(files):
    for path in files:
        with open(path, "rb") as program:
            while program.read(1 << 20):
                pass


def cell(mine, theirs):
    return f"{theirs:.3f} ({mine / theirs:.2f})" if theirs > 0 else f"{theirs:.3f}"


def spread_cell(old, again):
    """OLD's median against its copy's, and the range of that ratio over the rounds."""
    median_ratio = statistics.median(old) / statistics.median(again) if statistics.median(again) > 0 else 0
    rounds = [a / b for a, b in zip(old, again) if b > 0]
    span = f" {min(rounds):.2f}-{max(rounds):.2f}" if rounds else ""
    return f"{statistics.median(again):.3f} ({median_ratio:.2f};{span})"


def report_path(folder, tree):
    return os.path.join(folder, os.path.basename(tree.rstrip("/")) + ".txt")


def kept_reports(folder, tree):
    """NEW's report of the tree that an earlier call kept, as the one its runs must print."""
    if folder and os.path.exists(report_path(folder, tree)):
        with open(report_path(folder, tree), "rb") as kept:
            return {"new": kept.read()}
    return {}


def keep_report(folder, tree, report):
    if folder:
        os.makedirs(folder, exist_ok=True)
        with open(report_path(folder, tree), "wb") as kept:
            kept.write(report)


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
    parser.add_argument("--cold", action="store_true", help="drop the page cache before every run (root only)")
    parser.add_argument("--no-jdupes", action="store_true", help="leave jdupes out")
    parser.add_argument("--reports", help="keep NEW's report of each tree here, and hold later calls to it")
    options = parser.parse_args()
    if options.cold and os.geteuid() != 0:
        sys.exit("--cold drops the page cache, which only root may do")
    scratch = tempfile.mkdtemp(prefix="alternate-")
    again = os.path.join(scratch, "old-again")
    shutil.copy2(options.old, again)
    tools = {"new": [options.new], "old": [options.old], "old again": [again], "floor": [options.floor]}
    if shutil.which("jdupes") and not options.no_jdupes:
        tools["jdupes"] = ["jdupes", "-r", "-q"]
    programs = [f for argv in tools.values() for f in program_files(shutil.which(argv[0]) or argv[0])]
    load = " ".join(open("/proc/loadavg").read().split()[:3])
    stamp = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    state = "cold, the page cache dropped before every run" if options.cold else "warm"
    print(f"\n{options.new} (new) against {options.old} (old), {state}, median of {options.runs} alternating runs "
          f"({stamp}, nproc {os.cpu_count()}, load {load}); in brackets new's time divided by it; for old again, "
          f"old's time divided by it and the range of that over the runs:\n")
    others = [name for name in tools if name != "new"]
    print("| tree | processors | time | new | " + " | ".join(others) + " | reports |")
    print("|" + "---|" * (len(tools) + 4), flush=True)
    try:
        for tree in options.trees:
            first = kept_reports(options.reports, tree)
            for cpus in options.cpus or ["all"]:
                prefix = ["taskset", "-c", cpus] if cpus != "all" else []
                times = {name: [] for name in tools}
                cpu = {name: [] for name in tools}
                steady = True
                alike = True
                if not options.cold:
                    for name, argv in tools.items():  # one warming round, not counted
                        timed(prefix + argv + [tree], b"n\n")
                order = list(tools)
                for run in range(options.runs):
                    reports = {}
                    for name in order[run % len(order):] + order[:run % len(order)]:
                        if options.cold:
                            drop_page_cache()
                            read_back(programs)
                        seconds, cpu_seconds, out = timed(prefix + tools[name] + [tree], b"n\n")
                        times[name].append(seconds)
                        cpu[name].append(cpu_seconds)
                        reports[name] = out
                    first.setdefault("new", reports["new"])
                    first.setdefault("old", reports["old"])
                    steady = steady and reports["new"] == first["new"] and reports["old"] == reports["old again"] == first["old"]
                    alike = alike and reports["new"] == reports["old"]
                keep_report(options.reports, tree, first["new"])
                verdict = "DIFFER" if not steady else "same" if alike else "steady, not old's"
                for kind, values in (("wall", times), ("CPU", cpu)):
                    medians = {name: statistics.median(runs) for name, runs in values.items()}
                    cells = [spread_cell(values["old"], values[name]) if name == "old again"
                             else cell(medians["new"], medians[name]) for name in others]
                    print(f"| {os.path.basename(tree.rstrip('/'))} | {cpus} | {kind} | {medians['new']:.3f} | "
                          + " | ".join(cells) + f" | {verdict} |", flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
