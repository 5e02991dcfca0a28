#!/usr/bin/python3
"""The benchmark report: a Markdown table of ratios (each subject against its
floor or peer, median and interquartile spread) and a gnuplot plot of how the
costs grow, from one run's raw results.

    report.py RAW_DIR OUT_DIR [README]

RAW_DIR holds inprocess.json (Google Benchmark, repetitions interleaved),
process.tsv (vdbench_process: case, x, subject, microseconds per line, the
wear records: "wear", case, subject, blocks erased, bytes programmed, and
the peak resident sets: "rss", case, x, subject, KiB), process.tsv.load (the
contention: "load", load, size, round, process, what, microseconds) and,
when run-benchmarks.sh wrote it, loadavg (the load at the start and the
end). OUT_DIR receives table.md and plot.svg; README, when given, gets the
table between its two benchmark-results comments. Standard output gets one
line per target, met or not."""

import collections
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys


def quantile(values, q):
    ordered = sorted(values)
    position = (len(ordered) - 1) * q
    low = int(position)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (position - low)


def ratio_cells(ratios):
    """Median and interquartile range of per-round ratios."""
    return (f"{statistics.median(ratios):.3f}",
            f"{quantile(ratios, 0.25):.3f} – {quantile(ratios, 0.75):.3f}")


def us(value):
    return f"{value:.1f} µs" if value >= 10 else f"{value * 1000:.2f} ns" if value < 1 else f"{value:.2f} µs"


def ms(value_us):
    return f"{value_us / 1000:.1f} ms"


def load_inprocess(path):
    """Per benchmark name: the list of repetition records, in run order."""
    with open(path) as f:
        data = json.load(f)
    runs = collections.defaultdict(list)
    for run in data["benchmarks"]:
        if run.get("run_type") == "iteration" and not run.get("error_occurred"):
            runs[run["run_name"]].append(run)
    return data["context"], runs


def to_us(run, field="real_time"):
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[run["time_unit"]]
    return run[field] * scale


def paired_ratios(subject, floor):
    return [to_us(s) / to_us(f) for s, f in zip(subject, floor)]


def load_process(path):
    """(case, x) -> subject -> samples in round order; (case, subject) ->
    (blocks erased, bytes programmed) of one change; (case, x, subject) ->
    peak resident sets in KiB."""
    samples = collections.defaultdict(lambda: collections.defaultdict(list))
    wear = {}
    peaks = collections.defaultdict(list)
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if fields[0] == "wear":
                wear[(fields[1], fields[2])] = (int(fields[3]), int(fields[4]))
                continue
            if fields[0] == "rss":
                peaks[(fields[1], int(fields[2]), fields[3])].append(int(fields[4]))
                continue
            case, x, subject, value = fields
            samples[(case, int(x))][subject].append(float(value))
    return samples, wear, peaks


def load_contention(path):
    """(load, size) -> round -> {"makespan": us, "process": {i: us}, "commit": {i: [us...]}}."""
    loads = collections.defaultdict(lambda: collections.defaultdict(
        lambda: {"makespan": 0.0, "process": {}, "commit": collections.defaultdict(list)}))
    if not os.path.exists(path):
        return loads
    with open(path) as f:
        for line in f:
            _, load, size, rnd, proc, what, value = line.rstrip("\n").split("\t")
            entry = loads[(load, int(size))][int(rnd)]
            if what == "makespan":
                entry["makespan"] = float(value)
            elif what == "process":
                entry["process"][int(proc)] = float(value)
            else:
                entry["commit"][int(proc)].append(float(value))
    return loads


def jain(values):
    return sum(values) ** 2 / (len(values) * sum(v * v for v in values)) if values else 0.0


def contention_table(loads):
    """The contention table's lines, and its targets as (label, value, target, met)."""
    if not loads:
        return [], []
    lines = ["", "Contention (NAND, no bad block, fresh processes started at once; "
             f"writers commit {COMMITS_PER_WRITER} times each in a loop; a storm's processes each make one "
             "start-up): operations a second over the makespan, latency of one commit (writers) or of one "
             "whole process (storms), Jain's fairness index over each process's own rate, median over rounds.", "",
             "| Load | Processes | Operations a second | Latency median | p95 | Worst | Fairness (Jain) | Makespan |",
             "|---|---|---|---|---|---|---|---|"]
    targets = []
    alone = None
    for (load, size) in sorted(loads, key=lambda k: (k[0] != "writers", k[1])):
        rounds = loads[(load, size)]
        latencies, rates, spans, ops = [], [], [], 0
        for entry in rounds.values():
            spans.append(entry["makespan"])
            if load == "writers":
                per = {i: len(c) for i, c in entry["commit"].items()}
                latencies += [us for c in entry["commit"].values() for us in c]
                ops += sum(per.values())
                rates.append(jain([per[i] / entry["process"][i] for i in per]))
            else:
                latencies += list(entry["process"].values())
                ops += len(entry["process"])
                rates.append(jain([1 / us for us in entry["process"].values()]))
        per_second = ops / (sum(spans) / 1e6)
        median, p95, worst = statistics.median(latencies), quantile(latencies, 0.95), max(latencies)
        fairness = statistics.median(rates)
        kind = "writers in a loop" if load == "writers" else "start-up storm"
        lines.append(f"| {kind} | {size} | {per_second:.1f} | {ms(median)} | {ms(p95)} | {ms(worst)} | "
                     f"{fairness:.3f} | {ms(statistics.median(spans))} |")
        if load == "writers" and size == 1:
            alone = median
        if load == "writers" and size == 8:
            targets.append(("8 writers in a loop: fairness (Jain)", fairness, "≥ 0.95", fairness >= 0.95))
            if alone:
                # its own commit and one of each other writer's ahead of it
                bound = 1.5 * size * alone
                targets.append(("8 writers in a loop: the worst commit against 1.5 × the 8 commits queued with it "
                                "(one writer's median commit each)", worst / bound, "≤ 1", worst <= bound))
    return lines, targets


def peak_table(peaks):
    """The peak resident sets' lines, and the memory target."""
    if not peaks:
        return [], []
    lines = ["", "Peak resident set of one fresh process (median of its runs, through `vdbench_peak_exec`):", "",
             "| Case | Point | Subject | Peak RSS |", "|---|---|---|---|"]
    for (case, x, subject), kib in sorted(peaks.items()):
        lines.append(f"| {case} | {x} | {subject} | {statistics.median(kib) / 1024:.2f} MiB |")
    targets = []
    commit = peaks.get(("commit_nand", 0, "store"))
    if commit:
        mib = statistics.median(commit) / 1024
        targets.append(("peak RSS of a fresh process's start-up and commit, NAND (MiB)", mib, "≤ 2", mib <= 2))
    return lines, targets


def machine():
    cpu = "unknown processor"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{cpu}, {os.cpu_count()} cores, Linux {platform.release()}"


COMMITS_PER_WRITER = 15

READERS = [
    ("`qk_vendor_data_read_bool`", "BM_ReadBool", "BM_ReadBoolFloor"),
    ("`qk_vendor_data_read_int`", "BM_ReadInt", "BM_ReadIntFloor"),
    ("`qk_vendor_data_read_string`", "BM_ReadString", "BM_ReadStringFloor"),
]


# A target begins "≤ N" or "< N", on the median ratio.
def target_met(target, median):
    bound = float(target.split()[1].rstrip(","))
    return median <= bound if target.startswith("≤") else median < bound


# The whole-process cases in the table's order: the row's label ({x}: the
# point of the curve), what it is against, the subject's and the floor's or
# peer's names in process.tsv, and the target at a point.
PROCESS_CASES = {
    # the target is the start-up itself; the bad blocks draw how it grows
    "startup_nand": ("fresh process, first data call, NAND, bad blocks before the copy: {x}",
                     "raw-I/O floor, a plain C program (the lock's requests, ECC statistics, checksums, the "
                     "image on the heap and the line a start-up without reserved memory must log included)",
                     "store", "floor", lambda x: "≤ 1.10" if x == 0 else ""),
    "library_load": ("fresh process, NAND: the floor with `libvendordata.so` loaded, never called",
                     "raw-I/O floor", "loaded", "floor", lambda x: ""),
    "own_work": ("fresh process, first data call, NAND, no bad block",
                 "the floor with `libvendordata.so` loaded", "store", "floor", lambda x: ""),
    "bare_floor": ("fresh process, first data call, NAND, no bad block",
                   "the floor before it made the lock's requests (the lock file alone) and wrote the line",
                   "store", "floor", lambda x: ""),
    "static_client": ("fresh process, first data call, NAND, no bad block, a client of the static library",
                      "raw-I/O floor", "store", "floor", lambda x: ""),
    "startup_emmc": ("fresh process, first data call, eMMC, keys at {x} KiB",
                     "raw-I/O floor (one pass in 64 KiB reads, `memmem` for each key)", "store", "floor",
                     lambda x: "≤ 1.15"),
    "commit_nand": ("fresh process committing one change, NAND",
                    "`fw_setenv` of one variable (the device files shown to both as character devices)",
                    "store", "fw_setenv", lambda x: ""),
    "commit_emmc": ("fresh process committing one change, eMMC", "`fw_setenv` of one variable", "store",
                    "fw_setenv", lambda x: ""),
    "fresh_write_before": ("fresh process whose first call commits one change, NAND",
                           "the same with the library as it was before the first write started the store in "
                           "its commit's hold", "first_write", "before", lambda x: "≤ 0.98"),
    "fresh_write": ("fresh process whose first call commits one change, NAND (start-up in the commit's hold)",
                    "a fresh process of this library that starts the store, then commits (a hold and a look "
                    "each)", "first_write", "init_then_write", lambda x: ""),
}


def commit_pages(runs):
    return sorted({int(n.split(":")[1].split("/")[0]) for n in runs if n.startswith("BM_Commit/")})


def counted(count, noun):
    return f"{count:g} {noun}" + ("" if count == 1 else "s")


def nand_wear(run, page):
    """Erases and pages programmed per iteration, from the counters."""
    return f"{counted(run.get('op_erase', 0), 'erase')}, {counted(run.get('pages_write', 0), 'page')} of {page} B"


def process_wear(wear, case):
    """Each subject's erases and what it programmed for one change, and for a
    write of the value held."""
    nand = case.endswith("_nand")
    cells = []
    for subject in ("store", "fw_setenv"):
        if (case, subject) not in wear:
            continue
        parts = []
        for label, key in (("change", subject), ("unchanged", subject + " unchanged")):
            erased, programmed = wear.get((case, key), (0, 0))
            written = f"{counted(programmed / 2048, 'page')} of 2048 B" if nand else f"{programmed / 1024:g} KiB"
            parts.append(f"{label} {counted(erased, 'erase')}, {written}")
        cells.append(f"{subject}: {'; '.join(parts)}")
    return "<br>".join(cells)


def commit_ops(runs):
    first = runs[0]
    extra = []
    for kind in ("read", "write", "erase", "badblock", "sync"):
        count = first.get(f"op_{kind}", 0)
        if count:
            extra.append(f"{count:g} {kind}")
    return ", ".join(extra)


def table(context, runs, process, wear, raw_dir, extra=()):
    """The table's text, and one (row, median, target, holds) per row with a target."""
    rows = []
    targets = []

    # `holds`: what the target asks beside the ratio
    def row(label, against, ratios, subject, floor, target="", worn="", holds=True):
        median, spread = ratio_cells(ratios)
        rows.append(f"| {label} | {against} | {median} | {spread} | {us(subject)} | {us(floor)} | {target} | {worn} |")
        if target:
            targets.append((label, statistics.median(ratios), target, holds))

    def median_us(records):
        return statistics.median(map(to_us, records))

    rows.append("| What | Against | Median ratio | Spread (IQR) | Subject median | Floor/peer median | Target "
                "| Wear per committed change |")
    rows.append("|---|---|---|---|---|---|---|---|")
    for label, subject, floor in READERS:
        if subject in runs and floor in runs:
            row(label, "memcpy + parse, one call", paired_ratios(runs[subject], runs[floor]),
                median_us(runs[subject]), median_us(runs[floor]), "≤ 2")
    if "BM_StartUpWarm" in runs and "BM_StartUpWarmFloor" in runs:
        row("warm start-up in process (release + init)", "the same requests, raw",
            paired_ratios(runs["BM_StartUpWarm"], runs["BM_StartUpWarmFloor"]), median_us(runs["BM_StartUpWarm"]),
            median_us(runs["BM_StartUpWarmFloor"]))
    for page in commit_pages(runs):
        name, floor = f"BM_Commit/page:{page}/real_time", f"BM_CommitFloor/page:{page}/real_time"
        unchanged = f"BM_CommitUnchanged/page:{page}/real_time"
        ideal = runs[name][0]["ideal_us"]
        row(f"commit, NAND page {page} B ({commit_ops(runs[name])})", "the timing model's ideal: per copy one "
            "erase, program and read-back, and the look at both copies under the lock",
            [to_us(r) / ideal for r in runs[name]], median_us(runs[name]), ideal, "≤ 1.05",
            nand_wear(runs[name][0], page))
        if floor in runs:
            row(f"commit, NAND page {page} B", "every request the design needs, made raw on descriptors kept open "
                f"({commit_ops(runs[floor])})", paired_ratios(runs[name], runs[floor]), median_us(runs[name]),
                median_us(runs[floor]))
            row(f"the requests the design needs made raw, page {page} B", "the timing model's ideal",
                [to_us(r) / ideal for r in runs[floor]], median_us(runs[floor]), ideal)
        if unchanged in runs:
            row(f"unchanging write, NAND page {page} B ({commit_ops(runs[unchanged])})",
                "a commit that changes a value, the same page size", paired_ratios(runs[unchanged], runs[name]),
                median_us(runs[unchanged]), median_us(runs[name]), "< 0.05, no erase",
                nand_wear(runs[unchanged][0], page), runs[unchanged][0].get("op_erase", 0) == 0)
    cases = list(PROCESS_CASES)
    points = sorted((point for point in process if point[0] in PROCESS_CASES),
                    key=lambda point: (cases.index(point[0]), point[1]))
    for case, x in points:
        label, against, subject, peer, target = PROCESS_CASES[case]
        a, b = process[(case, x)][subject], process[(case, x)][peer]
        row(label.format(x=x), against, [s / f for s, f in zip(a, b)], statistics.median(a), statistics.median(b),
            target(x), process_wear(wear, case))
    reps = max((len(r) for r in runs.values()), default=0)
    rounds = max((len(s) for subjects in process.values() for s in subjects.values()), default=0)
    # when the run ended, not when the report was written
    ended = os.path.getmtime(os.path.join(raw_dir, "process.tsv"))
    taken = datetime.datetime.fromtimestamp(ended, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    load = ""
    try:
        with open(os.path.join(raw_dir, "loadavg")) as f:
            averages = [line.split() for line in f if line.strip()]
        load = (f", load average (1, 5, 15 min) {' '.join(averages[0])} at the start and "
                f"{' '.join(averages[-1])} at the end")
    except (OSError, IndexError):
        pass
    pinned = ""
    try:
        with open(os.path.join(raw_dir, "cpus")) as f:
            cpus = f.read().strip()
        pinned = " The worlds ran on every CPU." if cpus == "all" else f" The worlds ran pinned to CPU {cpus}."
    except OSError:
        pass
    head = [
        "# Benchmark results",
        "",
        f"Taken {taken} on {machine()}{load}, by `bash benchmarks/run-benchmarks.sh` "
        f"(in-process: {reps} interleaved repetitions; whole processes: {rounds} alternating rounds), "
        f"with the flash timing model on (latencies in µs: {context.get('timing_model_us', '?').strip(',')}; "
        "transport: the flash daemon's round trip, measured in the run and taken off the charged requests)."
        + pinned,
        "A ratio is the subject's time over its floor or peer's, per repetition or round; "
        "the spread is the interquartile range of those ratios.",
        "",
    ]
    return "\n".join(head + rows + list(extra)) + "\n", targets


def plot(process, runs, raw_dir, out_dir):
    def series(case, subject):
        points = sorted((x, statistics.median(s[subject])) for (c, x), s in process.items() if c == case)
        return "\n".join(f"{x} {v / 1000:.4f}" for x, v in points) + "\n"

    files = {
        "nand_store": series("startup_nand", "store"), "nand_floor": series("startup_nand", "floor"),
        "emmc_store": series("startup_emmc", "store"), "emmc_floor": series("startup_emmc", "floor"),
    }
    commit = []
    for page in commit_pages(runs):
        store = runs[f"BM_Commit/page:{page}/real_time"]
        floor = runs.get(f"BM_CommitFloor/page:{page}/real_time", store)
        commit.append((page, statistics.median(map(to_us, store)), statistics.median(map(to_us, floor)),
                       store[0]["ideal_us"]))
    files["commit"] = "\n".join(f"{p} {m / 1000:.4f} {f / 1000:.4f} {i / 1000:.4f}" for p, m, f, i in commit) + "\n"
    for name, text in files.items():
        with open(os.path.join(raw_dir, name + ".dat"), "w") as f:
            f.write(text)
    d = lambda name: os.path.join(raw_dir, name + ".dat")
    script = f"""
set terminal svg size 1200,380 dynamic font "sans,11"
set output "{os.path.join(out_dir, 'plot.svg')}"
set multiplot layout 1,3
set grid
set key top left
set ylabel "ms (median)"
set yrange [0:*]
set title "Start-up (fresh process), NAND"
set xlabel "bad blocks before the copy"
plot "{d('nand_store')}" using 1:2 with linespoints title "store", \\
     "{d('nand_floor')}" using 1:2 with linespoints title "raw-I/O floor"
set title "Start-up (fresh process), eMMC"
set xlabel "position of the keys (MiB)"
plot "{d('emmc_store')}" using ($1/1024):2 with linespoints title "store", \\
     "{d('emmc_floor')}" using ($1/1024):2 with linespoints title "raw-I/O floor"
set title "Commit under the timing model, NAND"
set xlabel "page size (bytes)"
set logscale x 2
plot "{d('commit')}" using 1:2 with linespoints title "store", \\
     "{d('commit')}" using 1:3 with linespoints title "ideal operations, raw", \\
     "{d('commit')}" using 1:4 with linespoints title "model's ideal"
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


BEGIN_MARK = "<!-- benchmark results: written by benchmarks/run-benchmarks.sh -->"
END_MARK = "<!-- end of benchmark results -->"


def update_readme(path, text):
    with open(path) as f:
        readme = f.read()
    begin, end = readme.find(BEGIN_MARK), readme.find(END_MARK)
    if begin < 0 or end < begin:
        sys.exit(f"{path}: no benchmark-results comments to write the table between")
    # the table's own title gives way to the README's section
    body = text.split("\n", 2)[2] if text.startswith("# ") else text
    with open(path, "w") as f:
        f.write(readme[:begin + len(BEGIN_MARK)] + "\n" + body + readme[end:])


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    raw_dir, out_dir = sys.argv[1], sys.argv[2]
    context, runs = load_inprocess(os.path.join(raw_dir, "inprocess.json"))
    process, wear, peaks = load_process(os.path.join(raw_dir, "process.tsv"))
    loads = load_contention(os.path.join(raw_dir, "process.tsv.load"))
    os.makedirs(out_dir, exist_ok=True)
    peak_lines, peak_targets = peak_table(peaks)
    load_lines, load_targets = contention_table(loads)
    text, targets = table(context, runs, process, wear, raw_dir, peak_lines + load_lines)
    with open(os.path.join(out_dir, "table.md"), "w") as f:
        f.write(text)
    plot(process, runs, raw_dir, out_dir)
    if len(sys.argv) == 4:
        update_readme(sys.argv[3], text)
    for label, median, target, holds in targets:
        met = holds and target_met(target, median)
        print(f"target {'met' if met else 'NOT met'}: {label}: {median:.3f} (target {target})")
    for label, value, target, met in peak_targets + load_targets:
        print(f"target {'met' if met else 'NOT met'}: {label}: {value:.3f} (target {target})")
    if not peak_targets:
        print("target NOT met: peak RSS of a fresh process's start-up and commit: not measured (no commit_nand)")
    if ("fresh_write_before", 0) not in process:
        print("target NOT met: a fresh process's first write against the library before: not measured "
              "(the repository's history is not there)")


if __name__ == "__main__":
    main()
