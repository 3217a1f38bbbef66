#!/usr/bin/env python3
"""Times sorvane against the duplicate finders of Debian on the same trees, warm or cold.

Usage: compare_peers.py SORVANE TREES_ROOT [--floor FLOOR] [--cold] [--cpus LIST]
                        [--runs N] [--trees many,big,...] [--tools ...] [--timeout S]

For each tree it runs, alternating and several times each, sorvane (answering n) and fdupes,
jdupes, rdfind, rmlint and duff in their find-only modes, plus bounds: the walk alone
(find -printf '%s'), reading every size-twin file once, one after another (cat) and on 32
processes at once, and with --floor the floor program (the same work with the fewest system
calls). The disk bound is the bytes that must be read to prove sorvane's report (each
duplicate and the file it duplicates, once) at the bandwidth of that parallel read.
It prints the median wall time, CPU time and peak memory of each, sorvane's ratio to each, and
whether each tool's duplicate groups agree with sorvane's.

--cold drops the page cache before every run (root only); --cpus runs everything under
taskset -c LIST, such as 0,1 for two cores.
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

PEERS = ["jdupes", "rdfind", "fdupes", "duff", "rmlint"]


def drop_page_cache():
    subprocess.run(["sync"], check=True)
    with open("/proc/sys/vm/drop_caches", "w") as control:
        control.write("3\n")


def run_measured(argv, cwd, stdin_text=None, timeout=None):
    """Runs argv under GNU time; returns (wall seconds, cpu seconds, peak KiB, stdout text), or
    None when it ran past `timeout` seconds and was killed.

    GNU time, not this process, is the parent: a child forked from Python would count
    Python's own memory in its peak."""
    out = tempfile.TemporaryFile(dir=cwd)
    usage = os.path.join(cwd, ".usage")
    start = time.monotonic()
    proc = subprocess.Popen(["/usr/bin/time", "-q", "-o", usage, "-f", "%e %U %S %M"] + argv, cwd=cwd,
                            stdin=subprocess.PIPE if stdin_text is not None else subprocess.DEVNULL,
                            stdout=out, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        proc.communicate(stdin_text.encode() if stdin_text is not None else None, timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        return None
    wall = time.monotonic() - start
    with open(usage) as f:
        _, user, system, peak = f.read().split()[-4:]
    out.seek(0)
    text = out.read().decode("utf-8", "surrogateescape")
    return wall, float(user) + float(system), int(peak), text


def visible_regular_files(tree):
    """(path, size) of every file sorvane compares: regular, no hidden component, no link."""
    for dirpath, dirnames, filenames in os.walk(tree):
        dirnames[:] = [d for d in dirnames if not d.startswith(".") and not os.path.islink(os.path.join(dirpath, d))]
        for name in filenames:
            if name.startswith("."):
                continue
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            if (st.st_mode & 0o170000) == 0o100000:
                yield path, st.st_size


def twin_list(tree, workdir):
    """A file listing every file that shares its size with another, and their bytes."""
    by_size = {}
    for path, size in visible_regular_files(tree):
        by_size.setdefault(size, []).append(path)
    listing = os.path.join(workdir, "twins.list")
    total = count = 0
    with open(listing, "wb") as out:
        for size, paths in by_size.items():
            if len(paths) > 1:
                total += size * len(paths)
                count += len(paths)
                for path in paths:
                    out.write(os.fsencode(path) + b"\0")
    return listing, total, count


def bytes_to_compare(sorvane_text):
    """What any finder must read to prove sorvane's report: every byte of each duplicate and
    of the file it duplicates, once."""
    kept, total = set(), 0
    for line in sorvane_text.splitlines():
        m = re.match(r"^\d+: .* \[(\d+)\]  \((.*)\)$", line)
        if m:
            total += int(m.group(1))
            if m.group(2) not in kept:
                kept.add(m.group(2))
                total += int(m.group(1))
    return total


def blocks(text):
    """Groups separated by blank lines, one path a line (fdupes, jdupes, rmlint's fdupes output)."""
    groups, current = [], []
    for line in text.splitlines():
        if line.strip():
            current.append(line)
        elif current:
            groups.append(current)
            current = []
    if current:
        groups.append(current)
    return groups


def sorvane_groups(text, _cwd):
    by_kept = {}
    for line in text.splitlines():
        m = re.match(r"^\d+: (.*) \[\d+\]  \((.*)\)$", line)
        if m:
            by_kept.setdefault(m.group(2), [m.group(2)]).append(m.group(1))
    return list(by_kept.values())


def duff_groups(text, _cwd):
    groups = []
    for line in text.splitlines():
        if re.match(r"^\d+ files in cluster \d+", line):
            groups.append([])
        elif groups and line.strip():
            groups[-1].append(line)
    return groups


def rdfind_groups(_text, cwd):
    groups = {}
    with open(os.path.join(cwd, "results.txt"), encoding="utf-8", errors="surrogateescape") as results:
        for line in results:
            if line.startswith("#"):
                continue
            parts = line.rstrip("\n").split(" ", 7)
            if len(parts) == 8:
                groups.setdefault(abs(int(parts[1])), []).append(parts[7])
    return [g for g in groups.values() if len(g) > 1]


def rmlint_groups(_text, cwd):
    with open(os.path.join(cwd, "out.txt"), encoding="utf-8", errors="surrogateescape") as out:
        return blocks(out.read())


def commands(tool, sorvane, tree):
    """(argv, stdin, parser) of one tool's find-only run."""
    return {
        "sorvane": ([sorvane, tree], "n\n", sorvane_groups),
        "jdupes": (["jdupes", "-r", "-q", tree], None, lambda text, cwd: blocks(text)),
        "fdupes": (["fdupes", "-r", "-q", tree], None, lambda text, cwd: blocks(text)),
        "rdfind": (["rdfind", "-dryrun", "true", "-outputname", "results.txt", tree], None, rdfind_groups),
        "rmlint": (["rmlint", "-o", "fdupes:out.txt", tree], None, rmlint_groups),
        "duff": (["duff", "-r", tree], None, duff_groups),
    }[tool]


def normalized(groups):
    """Groups as sets of distinct files (device, inode), leaving out what sorvane leaves out by
    design: hidden entries, links, empty files, and extra names of one file."""
    result = set()
    for group in groups:
        files = set()
        for path in group:
            if any(part.startswith(".") for part in path.split("/") if part not in (".", "..")):
                continue
            try:
                st = os.lstat(path)
            except OSError:
                continue
            if (st.st_mode & 0o170000) != 0o100000 or st.st_size == 0:
                continue
            files.add((st.st_dev, st.st_ino))
        if len(files) > 1:
            result.add(frozenset(files))
    return result


def fmt_ratio(mine, theirs):
    return f"{mine / theirs:.2f}" if theirs > 0 else "-"


def bench_tree(name, tree, sorvane, tools, options):
    """The rows of one tree; the scratch folder of its runs goes when they are done."""
    work = tempfile.mkdtemp(prefix=f"sorvane-bench-{name}-")
    try:
        return bench_tree_in(work, name, tree, sorvane, tools, options)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def bench_tree_in(work, name, tree, sorvane, tools, options):
    runs, timeout = options.runs, options.timeout
    listing, twin_bytes, twin_count = twin_list(tree, work)
    per_reader = max(1, twin_count // 256)  # enough batches to keep 32 readers busy
    entries = {
        "walk bound": (["find", tree, "-type", "f", "-printf", "%s\n"], None, None),
        "read twins bound": (["sh", "-c", f"xargs -0 cat < '{listing}' > /dev/null"], None, None),
        "parallel read bound": (["sh", "-c", f"xargs -0 -P 32 -n {per_reader} cat < '{listing}' > /dev/null"], None, None),
    }
    if options.floor:
        entries["floor"] = ([options.floor, tree], None, None)
    for tool in ["sorvane"] + tools:
        entries[tool] = commands(tool, sorvane, tree)
    if options.cpus:
        entries = {key: (["taskset", "-c", options.cpus] + argv, stdin_text, parser)
                   for key, (argv, stdin_text, parser) in entries.items()}
    if not options.cold:
        run_measured(entries["read twins bound"][0], work)  # warm the page cache
    samples = {key: [] for key in entries}
    outputs = {}
    unfinished = set()
    for _ in range(runs):
        for key, (argv, stdin_text, parser) in entries.items():
            if key in unfinished:
                continue
            cwd = tempfile.mkdtemp(dir=work)
            if options.cold:
                drop_page_cache()
            measured = run_measured(argv, cwd, stdin_text, timeout)
            if measured is None:
                unfinished.add(key)
                continue
            wall, cpu, rss, text = measured
            samples[key].append((wall, cpu, rss))
            if parser is not None and key not in outputs:
                outputs[key] = normalized(parser(text, cwd))
            if key == "sorvane":
                must_read = bytes_to_compare(text)
    reference = outputs["sorvane"]
    mine = statistics.median(w for w, _, _ in samples["sorvane"])
    rows = []
    for key, values in samples.items():
        if key in unfinished:
            rows.append((name, key, float("nan"), float("nan"), float("nan"), "-", f"did not finish in {timeout} s"))
            continue
        wall = statistics.median(w for w, _, _ in values)
        cpu = statistics.median(c for _, c, _ in values)
        rss = statistics.median(r for _, _, r in values) / 1024
        if key in outputs and key != "sorvane":
            same = outputs[key] == reference
            agree = "same groups" if same else (f"differ: {len(outputs[key] - reference)} groups only theirs, "
                                               f"{len(reference - outputs[key])} only sorvane's")
        elif key == "sorvane":
            agree = f"{len(reference)} groups"
        else:
            agree = ""
        rows.append((name, key, wall, cpu, rss, fmt_ratio(mine, wall), agree))
    rows.append(disk_bound_row(name, samples["parallel read bound"], twin_bytes, must_read, mine))
    return rows


def disk_bound_row(name, parallel_reads, twin_bytes, must_read, mine):
    """The bytes that must be read at the bandwidth that the parallel read of every size twin
    reached in the same runs."""
    if not parallel_reads or twin_bytes == 0:
        return (name, "disk bound", float("nan"), float("nan"), float("nan"), "-", "")
    bandwidth = twin_bytes / statistics.median(w for w, _, _ in parallel_reads)
    bound = must_read / bandwidth
    return (name, "disk bound", bound, float("nan"), float("nan"), fmt_ratio(mine, bound),
            f"{must_read / 1e9:.2f} GB to compare at {bandwidth / 1e9:.2f} GB/s")


def cell(value, digits):
    return "-" if value != value else f"{value:.{digits}f}"  # NaN: not measured


def core_count(cpus):
    argv = (["taskset", "-c", cpus] if cpus else []) + ["nproc"]
    return int(subprocess.run(argv, capture_output=True, text=True, check=True).stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("sorvane")
    parser.add_argument("trees_root")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--trees", default="many,big,samesize,million,collide,home")
    parser.add_argument("--tools", default=",".join(PEERS))
    parser.add_argument("--timeout", type=float, default=900, help="seconds a run may take before it is stopped")
    parser.add_argument("--floor", help="the floor program, bench/sorvane_floor of the same build")
    parser.add_argument("--cold", action="store_true", help="drop the page cache before every run (root only)")
    parser.add_argument("--cpus", help="run everything on these processors only (taskset -c)")
    args = parser.parse_args()
    if args.cold and os.geteuid() != 0:
        sys.exit("--cold drops the page cache, which only root may do")
    sorvane = os.path.abspath(args.sorvane)
    if args.floor:
        args.floor = os.path.abspath(args.floor)
    tools = [t for t in args.tools.split(",") if t]
    print(f"\n{'Cold' if args.cold else 'Warm'} page cache, {core_count(args.cpus)} cores, median of {args.runs} alternating runs:\n")
    print("| tree | run | median wall s | median CPU s | peak MiB | sorvane's wall ratio | groups |")
    print("|---|---|---|---|---|---|---|")
    for name in args.trees.split(","):
        tree = os.path.join(args.trees_root, name)
        if not os.path.isdir(tree):
            print(f"no tree {tree}; make it with make_trees.py", file=sys.stderr)
            continue
        for row in bench_tree(name, tree, sorvane, tools, args):
            print("| {} | {} | {} | {} | {} | {} | {} |".format(
                row[0], row[1], cell(row[2], 2), cell(row[3], 2), cell(row[4], 1), row[5], row[6]), flush=True)


if __name__ == "__main__":
    main()
