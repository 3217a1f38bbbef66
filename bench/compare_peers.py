#!/usr/bin/env python3
"""Times sorvane against the duplicate finders of Debian on the same trees, warm or cold.

Usage: compare_peers.py SORVANE TREES_ROOT [--floor FLOOR] [--cold] [--cpus LIST ...]
                        [--bounds walk,read,parallel,disk] [--runs N] [--trees many,big,...]
                        [--tools ...] [--timeout S] [--memory] [--details]

For each tree it runs, alternating and several times each, sorvane (answering n) and fdupes,
jdupes, rdfind, rmlint and duff in their find-only modes, plus bounds: the walk alone
(find -printf '%s', "walk"), reading every size-twin file once, one after another (cat,
"read") and on 32 processes at once ("parallel"), and with --floor the floor program (the same
work with the fewest system calls). The disk bound ("disk") is the bytes that must be read to
prove sorvane's report (each duplicate and the file it duplicates, once) at the bandwidth of
that parallel read. --bounds names those to run (default: the walk warm, the disk cold).

It prints a markdown table, one row a tree: sorvane's median wall time and each other's with,
in brackets, sorvane's time divided by it (a run stopped at the timeout shows as "> S"); then
whether each tool's duplicate groups agree with sorvane's; with --memory the median peak
memory of each, and with --details every median, CPU time included.

--cold drops the page cache before every run (root only); --cpus runs everything under
taskset -c LIST, such as 0,1 for two cores; given twice or more (all is every processor),
every set runs sorvane, the floor and the tools in the same rounds, each set's columns
after the first's, the bounds on the first set only.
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


BOUND_LABELS = {"walk": "walk bound", "read": "read bound", "parallel": "parallel read bound", "disk": "disk bound"}


def ratio_cell(mine, measured, timeout):
    """A yardstick's cell: its median and, in brackets, sorvane's time divided by it."""
    if measured is None:
        return "-"
    if measured == "unfinished":  # all that is known is that it took longer than the timeout
        return f"> {timeout:g} (< {mine / timeout:.2f})"
    wall = measured[0]
    return f"{wall:.2f} ({mine / wall:.2f})" if wall > 0 else f"{wall:.2f}"


def bench_tree(name, tree, sorvane, tools, options):
    """The measurements of one tree; the scratch folder of its runs goes when they are done."""
    work = tempfile.mkdtemp(prefix=f"sorvane-bench-{name}-")
    try:
        return bench_tree_in(work, tree, sorvane, tools, options)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def entries_of(tree, sorvane, tools, options, listing, per_reader):
    """(group, label, argv, stdin, parser) of every run of a round, in the order they take turns.
    Group 0 runs on the first processor set and holds the bounds; every other set runs sorvane,
    the floor and the tools again, so that a table can put them side by side."""
    bound_argv = {
        "walk": ["find", tree, "-type", "f", "-printf", "%s\n"],
        "read": ["sh", "-c", f"xargs -0 cat < '{listing}' > /dev/null"],
        "parallel": ["sh", "-c", f"xargs -0 -P 32 -n {per_reader} cat < '{listing}' > /dev/null"],
    }
    wanted = set(options.bounds) | ({"parallel"} if "disk" in options.bounds else set())
    entries = []
    for group, cpus in enumerate(options.cpus):
        prefix = ["taskset", "-c", cpus] if cpus else []
        if group == 0:
            entries += [(group, BOUND_LABELS[b], prefix + argv, None, None)
                        for b, argv in bound_argv.items() if b in wanted]
        if options.floor:
            entries.append((group, "floor", prefix + [options.floor, tree], None, None))
        for tool in ["sorvane"] + tools:
            argv, stdin_text, parser = commands(tool, sorvane, tree)
            entries.append((group, tool, prefix + argv, stdin_text, parser))
    return entries, bound_argv["read"]


def bench_tree_in(work, tree, sorvane, tools, options):
    listing, twin_bytes, twin_count = twin_list(tree, work)
    per_reader = max(1, twin_count // 256)  # enough batches to keep 32 readers busy
    entries, warm_read = entries_of(tree, sorvane, tools, options, listing, per_reader)
    if not options.cold:
        run_measured(warm_read, work)  # warm the page cache
    samples = {(group, label): [] for group, label, *_ in entries}
    outputs = {}
    unfinished = set()
    must_read = 0
    for _ in range(options.runs):
        for group, label, argv, stdin_text, parser in entries:
            key = (group, label)
            if key in unfinished:
                continue
            cwd = tempfile.mkdtemp(dir=work)
            if options.cold:
                drop_page_cache()
            measured = run_measured(argv, cwd, stdin_text, options.timeout)
            if measured is None:
                unfinished.add(key)
            else:
                wall, cpu, rss, text = measured
                samples[key].append((wall, cpu, rss))
                if parser is not None and key not in outputs:
                    outputs[key] = normalized(parser(text, cwd))
                if key == (0, "sorvane"):
                    must_read = bytes_to_compare(text)
            shutil.rmtree(cwd, ignore_errors=True)  # rdfind's and rmlint's result files
    return summarize(samples, outputs, unfinished, twin_bytes, must_read, options)


def summarize(samples, outputs, unfinished, twin_bytes, must_read, options):
    """{(group, label): (median wall, median CPU, median peak KiB) or "unfinished"}, the disk
    bound as (0, "disk bound"), and the groups' agreement as notes."""
    result = {}
    for key, values in samples.items():
        if key in unfinished:
            result[key] = "unfinished"
        elif values:
            result[key] = tuple(statistics.median(v[i] for v in values) for i in range(3))
    if "disk" in options.bounds:
        result[(0, "disk bound")] = disk_bound(result.get((0, "parallel read bound")), twin_bytes, must_read)
    reference = outputs[(0, "sorvane")]
    notes = []
    for (group, label), groups in outputs.items():
        if (group, label) != (0, "sorvane") and groups != reference:
            where = f" on processors {options.cpus[group]}" if group else ""
            notes.append(f"{label}{where} differs from sorvane: {len(groups - reference)} groups only its, "
                         f"{len(reference - groups)} only sorvane's")
    return result, len(reference), notes


def disk_bound(parallel_read, twin_bytes, must_read):
    """The bytes that must be read to prove the report, at the bandwidth that the parallel read
    of every size twin reached in the same runs."""
    if not isinstance(parallel_read, tuple) or twin_bytes == 0 or parallel_read[0] <= 0:
        return None
    return (must_read / (twin_bytes / parallel_read[0]), float("nan"), float("nan"))


def core_count(cpus):
    argv = (["taskset", "-c", cpus] if cpus else []) + ["nproc"]
    return int(subprocess.run(argv, capture_output=True, text=True, check=True).stdout)


def columns(options, tools):
    """(group, label, heading) of each column after the tree's, as doc/speed.md's tables have them."""
    bounds = [BOUND_LABELS[b] for b in BOUND_LABELS if b in options.bounds]
    result = []
    for group, cpus in enumerate(options.cpus):
        labels = ["sorvane"] + (["floor"] if options.floor else []) + (bounds if group == 0 else []) + tools
        for label in labels:
            heading = label
            if group > 0 and label == "sorvane":
                heading = f"on {core_count(cpus)} cores: sorvane"
            result.append((group, label, heading))
    return result


def machine_line():
    load = " ".join(open("/proc/loadavg").read().split()[:3])
    stamp = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    return f"{stamp}, nproc {os.cpu_count()}, load {load}"


def print_table(title, headings, rows):
    print(f"\n{title}\n")
    print("| " + " | ".join(["tree"] + headings) + " |")
    print("|" + "---|" * (len(headings) + 1))
    for row in rows:
        print("| " + " | ".join(row) + " |")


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
    parser.add_argument("--cpus", action="append",
                        help="run on these processors only (taskset -c); given again, the same runs on another "
                             "set, in the same rounds, as more columns; 'all' is every processor")
    parser.add_argument("--bounds", help="which of walk, read, parallel, disk to run and show "
                                         "(default: walk warm, disk cold)")
    parser.add_argument("--memory", action="store_true", help="also print the peak memory of each tool")
    parser.add_argument("--details", action="store_true", help="also print CPU time and memory of every run")
    args = parser.parse_args()
    if args.cold and os.geteuid() != 0:
        sys.exit("--cold drops the page cache, which only root may do")
    args.cpus = [None if c in ("", "all") else c for c in (args.cpus or ["all"])]
    args.bounds = [b for b in (args.bounds if args.bounds is not None else ("disk" if args.cold else "walk")).split(",") if b]
    if any(b not in BOUND_LABELS for b in args.bounds):
        sys.exit(f"--bounds takes {', '.join(BOUND_LABELS)}")
    sorvane = os.path.abspath(args.sorvane)
    if args.floor:
        args.floor = os.path.abspath(args.floor)
    tools = [t for t in args.tools.split(",") if t]
    missing = [t for t in tools if shutil.which(t) is None]
    tools = [t for t in tools if t not in missing]
    cores = " and ".join(f"{core_count(c)} cores" + (f" (taskset -c {c})" if c else "") for c in args.cpus)
    title = (f"{'Cold (the page cache dropped before every run)' if args.cold else 'Warm page cache'}, {cores}, "
             f"median of {args.runs} alternating runs ({machine_line()}):")
    heads = columns(args, tools)
    print(f"\n{title}\n")
    print("| " + " | ".join(["tree"] + [h for _, _, h in heads]) + " |")
    print("|" + "---|" * (len(heads) + 1), flush=True)
    started = time.monotonic()
    memory_rows, details, notes = [], [], []
    for name in args.trees.split(","):
        tree = os.path.join(args.trees_root, name)
        if not os.path.isdir(tree):
            print(f"no tree {tree}; make it with make_trees.py", file=sys.stderr)
            continue
        result, group_count, tree_notes = bench_tree(name, tree, sorvane, tools, args)
        cells = []
        for group, label, _ in heads:
            mine = result[(group, "sorvane")][0]
            measured = result.get((group, label))
            cells.append(f"{mine:.2f}" if label == "sorvane" else ratio_cell(mine, measured, args.timeout))
        print("| " + " | ".join([name] + cells) + " |", flush=True)
        memory_rows.append([name] + [f"{result[(0, label)][2] / 1024:.1f}" if isinstance(result.get((0, label)), tuple) else "-"
                                     for group, label, _ in heads if group == 0 and label not in BOUND_LABELS.values()])
        notes.append(f"{name}: sorvane {group_count} groups" + "".join(f"; {n}" for n in tree_notes))
        for (group, label), measured in result.items():
            if isinstance(measured, tuple):
                details.append([name, (args.cpus[group] or "all"), label, f"{measured[0]:.3f}",
                                "-" if measured[1] != measured[1] else f"{measured[1]:.2f}",
                                "-" if measured[2] != measured[2] else f"{measured[2] / 1024:.1f}"])
    print(f"\nEnded {machine_line()}, after {time.monotonic() - started:.0f} s. "
          f"Every peer's groups agree with sorvane's where no difference is named"
          + (f"; not installed: {', '.join(missing)}" if missing else "") + ":")
    for note in notes:
        print(f"- {note}")
    if args.memory:
        print_table(f"Peak memory in MiB, the same runs ({cores}):",
                    [h for g, label, h in heads if g == 0 and label not in BOUND_LABELS.values()], memory_rows)
    if args.details:
        print_table("Every run's medians:", ["processors", "run", "wall s", "CPU s", "peak MiB"], details)


if __name__ == "__main__":
    main()
