#!/usr/bin/env python3
"""Quillop's performance figures, each beside the plain copy that is its floor.

Runs every comparison in interleaved rounds (quillop, cat, quillop, cat, ...),
takes each ratio within a round, and prints medians, spreads and ratios as a
Markdown table. Called by bench/run.sh, which builds the programs first.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1 << 20


def log(*args):
    print(*args, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- running


def run_timed(argv, stdout_path=None):
    """Runs argv to its end; returns its wall time in seconds. Stops on a failure."""
    out = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    try:
        start = time.perf_counter()
        proc = subprocess.run(argv, stdout=out, stderr=subprocess.PIPE)
        seconds = time.perf_counter() - start
    finally:
        if stdout_path:
            out.close()
    if proc.returncode != 0:
        err = proc.stderr.decode(errors="replace").strip()
        sys.exit(f"{' '.join(argv)} failed with status {proc.returncode}: {err}")
    return seconds


def peak_rss_kib(argv):
    """The program's maximum resident set, by GNU time (Debian's `time`).

    Not from this process's own children: a child started from Python inherits
    the interpreter's high-water mark across exec, some 20 MiB.
    """
    with tempfile.NamedTemporaryFile("r") as report:
        run_timed(["/usr/bin/time", "-f", "%M", "-o", report.name] + argv)
        return int(report.read().split()[-1])


class Variant:
    """A command of a comparison, with untimed set-up and clean-up around each run."""

    def __init__(self, name, argv, stdout=None, prepare=None, cleanup=None):
        self.name = name
        self.argv = argv
        self.stdout = stdout
        self.prepare = prepare or (lambda: None)
        self.cleanup = cleanup or (lambda: None)

    def run(self):
        self.prepare()
        result = run_timed(self.argv, self.stdout)
        self.cleanup()
        return result


def interleave(variants, rounds):
    """Runs each variant once per round, alternating their order between rounds.

    Returns {name: [seconds per round]}. One warm-up round fills the page cache first.
    What earlier comparisons left to write back is written first, so that the disk's
    writeback does not run during this one's rounds.
    """
    for v in variants:
        v.run()
    os.sync()
    runs = {v.name: [] for v in variants}
    for r in range(rounds):
        order = variants if r % 2 == 0 else list(reversed(variants))
        for v in order:
            runs[v.name].append(v.run())
    return runs


def remove(path):
    def go():
        if os.path.exists(path):
            os.remove(path)

    return go


# ---------------------------------------------------------------- statistics


def quartiles(values):
    if len(values) < 2:
        return values[0], values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[2]


def describe(values, unit_scale=1000.0, unit="ms"):
    med = statistics.median(values)
    lo, hi = quartiles(values)
    return f"{med * unit_scale:.1f} {unit} ({lo * unit_scale:.1f}–{hi * unit_scale:.1f})"


def ratio_of(runs, name, floor):
    ratios = [a / b for a, b in zip(runs[name], runs[floor])]
    return statistics.median(ratios), quartiles(ratios)


# ---------------------------------------------------------------- data


def make_file(path, size, seed):
    """Random bytes (incompressible, like audio); kept between runs when the size fits."""
    if os.path.exists(path) and os.path.getsize(path) == size:
        return path
    rng = random.Random(seed)
    block = 4 * MiB
    with open(path + ".part", "wb") as f:
        left = size
        while left > 0:
            n = min(block, left)
            f.write(rng.randbytes(n))
            left -= n
    os.replace(path + ".part", path)
    return path


def make_wrapped(quillop, path, sources):
    if os.path.exists(path):
        os.remove(path)
    run_timed([quillop, "join", "-q", "--no-warnings", path] + sources)
    return path


# ---------------------------------------------------------------- the figures


class Table:
    def __init__(self, judge):
        self.judge = judge
        self.rows = []

    def add(self, figure, measured, spread, target, meets):
        verdict = ("meets" if meets else "MISSES") if self.judge else ""
        self.rows.append((figure, measured, spread, target, verdict))

    def markdown(self):
        head = ["Figure", "Measured (median)", "Spread (quartiles)", "Target"]
        if self.judge:
            head.append("")
        lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        for row in self.rows:
            cells = list(row[:4]) + ([row[4]] if self.judge else [])
            lines.append("| " + " | ".join(cells) + " |")
        return "\n".join(lines)


def join_and_cat(args, a, b, tag, names, rounds):
    """Times `quillop join out a b` against `cat a b > out` in interleaved rounds."""
    out_q = os.path.join(args.data, f"{tag}-join.mp3")
    out_c = os.path.join(args.data, f"{tag}-cat.mp3")
    for p in (out_q, out_c):
        remove(p)()
    return interleave(
        [
            Variant(names[0], [args.quillop, "join", "-q", "--no-warnings", out_q, a, b],
                    cleanup=remove(out_q)),
            Variant(names[1], ["cat", a, b], stdout=out_c, cleanup=remove(out_c)),
        ],
        rounds,
    )


def join_vs_cat(args, table, detail):
    # A large join shows the copy's speed; a small one its fixed cost, which a
    # script that builds a file one join at a time pays on every call.
    for tag, size, rounds, target in (("join", args.source_size, args.rounds, 1.10),
                                      ("small", args.small_size, args.small_rounds, 1.4)):
        a = make_file(os.path.join(args.data, f"{tag}-a.mp3"), size, 1)
        b = make_file(os.path.join(args.data, f"{tag}-b.mp3"), size, 2)
        runs = join_and_cat(args, a, b, tag, ("quillop join", "cat a b > out"), rounds)
        ratio, (lo, hi) = ratio_of(runs, "quillop join", "cat a b > out")
        what = f"2 × {size // MiB} MiB"
        detail.append((f"new join, {what}", runs))
        table.add(f"1. new join of {what} ÷ `cat a b > out`", f"{ratio:.2f} ×",
                  f"{lo:.2f}–{hi:.2f}", f"≤ {target} ×", ratio <= target)


def many_vs_cat(args, table, detail):
    """A join of many small sources: what each source costs beyond its bytes
    (opening, looking it up, measuring it) against `cat` of the same files."""
    folder = os.path.join(args.data, "many")
    os.makedirs(folder, exist_ok=True)
    sources = [make_file(os.path.join(folder, f"s{i:03d}.mp3"), args.many_size, 100 + i)
               for i in range(args.many_count)]
    out_q = os.path.join(args.data, "many-join.mp3")
    out_c = os.path.join(args.data, "many-cat.mp3")
    for p in (out_q, out_c):
        remove(p)()
    runs = interleave(
        [
            Variant("quillop join", [args.quillop, "join", "-q", "--no-warnings", out_q] + sources,
                    cleanup=remove(out_q)),
            Variant("cat f* > out", ["cat"] + sources, stdout=out_c, cleanup=remove(out_c)),
        ],
        args.many_rounds,
    )
    ratio, (lo, hi) = ratio_of(runs, "quillop join", "cat f* > out")
    what = f"{args.many_count} × {args.many_size // 1024} KiB"
    detail.append((f"new join, {what}", runs))
    table.add(f"8. new join of {what} ÷ `cat f* > out`", f"{ratio:.2f} ×", f"{lo:.2f}–{hi:.2f}",
              "≤ 1.3 ×", ratio <= 1.3)


SAFE_FLOOR = "cat old s1 s2 > t && sync t && mv t old && sync ."


def extend_vs_cat(args, table, detail):
    half = args.wrapped_size // 2
    w1 = make_file(os.path.join(args.data, "w1.mp3"), half, 3)
    w2 = make_file(os.path.join(args.data, "w2.mp3"), args.wrapped_size - half, 4)
    wrapped = os.path.join(args.data, "wrapped.mp3")
    if not os.path.exists(wrapped) or os.path.getsize(wrapped) < args.wrapped_size:
        make_wrapped(args.quillop, wrapped, [w1, w2])
    s1 = make_file(os.path.join(args.data, "s1.mp3"), args.extend_size, 5)
    s2 = make_file(os.path.join(args.data, "s2.mp3"), args.extend_size, 6)
    # Each run gets a fresh copy of the wrapped file, the join's destination and
    # cat's first input alike, so that both start from the same page-cache state.
    old = os.path.join(args.data, "extend-old.mp3")
    out_c = os.path.join(args.data, "cat-out.mp3")

    def fresh_old():
        shutil.copyfile(wrapped, old)

    def cleanup(*paths):
        return lambda: [remove(p)() for p in paths]

    # The floor of replacing a file safely: the new bytes written, forced to the
    # disk, renamed over the old name, and the folder forced to the disk.
    temp = os.path.join(args.data, "extend-new.mp3")
    safe = ["sh", "-c", 'cat "$1" "$2" "$3" > "$4" && sync "$4" && mv "$4" "$1" && sync "$5"',
            "sh", old, s1, s2, temp, args.data]
    runs = interleave(
        [
            Variant("quillop join (extend)",
                    [args.quillop, "join", "-q", "--no-warnings", old, s1, s2],
                    prepare=fresh_old, cleanup=cleanup(old)),
            Variant(SAFE_FLOOR, safe, prepare=fresh_old, cleanup=cleanup(old, temp)),
            Variant("cat old s1 s2 > out", ["cat", old, s1, s2], stdout=out_c,
                    prepare=fresh_old, cleanup=cleanup(old, out_c)),
        ],
        args.rounds,
    )
    what = f"{args.wrapped_size // MiB} MiB + 2 × {args.extend_size // MiB} MiB"
    detail.append((f"extend, {what}", runs))
    ratio, (lo, hi) = ratio_of(runs, "quillop join (extend)", SAFE_FLOOR)
    table.add(f"2. extending {what} ÷ the safe floor: `{SAFE_FLOOR}`", f"{ratio:.2f} ×",
              f"{lo:.2f}–{hi:.2f}", "≤ 1.3 ×", ratio <= 1.3)
    ratio, (lo, hi) = ratio_of(runs, "quillop join (extend)", "cat old s1 s2 > out")
    table.add(f"2. the same ÷ `cat old s1 s2 > out` (for reference: no flush, no rename)",
              f"{ratio:.2f} ×", f"{lo:.2f}–{hi:.2f}", "", True)
    return wrapped


def reading_vs_cat(args, table, detail, figure, command, wrapped, what, target, label=None):
    """Times `quillop <command> wrapped` against reading the file with cat."""
    label = label or command[0]
    name = f"quillop {label}"
    runs = interleave(
        [
            Variant(name, [args.quillop] + command + [wrapped]),
            Variant("cat file > /dev/null", ["cat", wrapped]),
        ],
        args.rounds,
    )
    ratio, (lo, hi) = ratio_of(runs, name, "cat file > /dev/null")
    detail.append((f"{label}, {what}", runs))
    table.add(f"{figure}. {label} of {what} ÷ `cat file > /dev/null`", f"{ratio:.2f} ×",
              f"{lo:.2f}–{hi:.2f}", f"≤ {target} ×", ratio <= target)


def check_vs_cat(args, table, detail, wrapped):
    reading_vs_cat(args, table, detail, 3, ["check", "-q"], wrapped,
                   f"{args.wrapped_size // MiB} MiB", 1.05)


def make_audio_wrapped(args, quillop):
    """A wrapped file of at least args.list_size bytes of real MP3 audio: one lame
    encode of a few MB, joined as often as it takes. Kept between runs."""
    path = os.path.join(args.data, f"list-{args.list_size // MiB}.mp3")
    if os.path.exists(path):
        return path
    seconds = 180 if args.list_size >= 64 * MiB else 20
    wav = os.path.join(args.data, "list-source.wav")
    mp3 = os.path.join(args.data, f"list-source-{seconds}.mp3")
    if not os.path.exists(mp3):
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", wav, "synth", str(seconds),
                        "pinknoise", "vol", "0.3"], check=True)
        subprocess.run(["lame", "--quiet", wav, mp3 + ".part"], check=True)
        os.replace(mp3 + ".part", mp3)
        os.remove(wav)
    copies = -(-args.list_size // os.path.getsize(mp3))
    make_wrapped(quillop, path + ".part", [mp3] * copies)
    os.replace(path + ".part", path)
    return path


def list_vs_cat(args, table, detail, figure=7, command=("list",), label=None):
    """`list` reads every byte of every entry for its frames; `list --cue` reads the same
    and counts the frames a decoder plays before each entry."""
    if not (shutil.which("sox") and shutil.which("lame")):
        log("sox or lame is missing: list not measured")
        table.add(f"{figure}. {label or 'list'} of a wrapped file ÷ `cat file > /dev/null`",
                  "not measured", "", "≤ 1.3 ×", False)
        return
    wrapped = make_audio_wrapped(args, args.quillop)
    reading_vs_cat(args, table, detail, figure, list(command), wrapped,
                   f"{os.path.getsize(wrapped) // MiB} MiB of MP3 audio", 1.3, label)


def crc_throughput(args, table):
    """Google Benchmark's medians over repetitions, kernels interleaved at random."""
    out = subprocess.run(
        [args.crc_bench, "--benchmark_format=json", f"--benchmark_repetitions={args.crc_reps}",
         "--benchmark_enable_random_interleaving=true", "--benchmark_report_aggregates_only=true",
         f"--benchmark_min_time={args.crc_min_time}", "--benchmark_filter=/1048576$"],
        check=True, capture_output=True, text=True).stdout
    results = {}
    for bench in json.loads(out)["benchmarks"]:
        # One repetition reports the run itself, more report aggregates.
        kind = bench.get("aggregate_name", "median")
        if kind not in ("median", "stddev"):
            continue
        name = bench["run_name"].split("/")[0]
        results.setdefault(name, {})[kind] = bench["bytes_per_second"] / 1e9
    ours = results["Crc32Update"]
    zlib = results["zlib-crc32"]
    table.add("4. CRC-32 over 1 MiB, `Crc32Update`", f"{ours['median']:.1f} GB/s",
              f"± {ours.get('stddev', 0):.1f} GB/s", "≥ 20 GB/s", ours["median"] >= 20)
    table.add("4. CRC-32 over 1 MiB, zlib `crc32` (same run)", f"{zlib['median']:.1f} GB/s",
              f"± {zlib.get('stddev', 0):.1f} GB/s", "(about 5.6 GB/s)", True)
    return results


def peak_memory(args, table):
    if not os.access("/usr/bin/time", os.X_OK):
        log("GNU time is missing (Debian's `time`): peak memory not measured")
        table.add("5. peak resident set of `quillop join`", "not measured", "", "≤ 8 MiB", False)
        return {}
    peaks = {}
    for total in args.rss_totals:
        half = total // 2
        a = make_file(os.path.join(args.data, f"rss-{total // MiB}-a.mp3"), half, 7)
        b = make_file(os.path.join(args.data, f"rss-{total // MiB}-b.mp3"), total - half, 8)
        out = os.path.join(args.data, "rss-out.mp3")
        rss = []
        for _ in range(3):
            remove(out)()
            rss.append(peak_rss_kib([args.quillop, "join", "-q", "--no-warnings", out, a, b]))
        remove(out)()
        peaks[total] = max(rss)
    worst = max(peaks.values())
    measured = ", ".join(f"{v / 1024:.1f} MiB ({t // MiB} MiB join)" for t, v in peaks.items())
    spread = f"{min(peaks.values()) / 1024:.1f}–{worst / 1024:.1f} MiB"
    table.add("5. peak resident set of `quillop join`", measured, spread,
              "≤ 8 MiB, same for every size", worst <= 8 * 1024)
    return peaks


def scaling(args, table, plot_path):
    points = []
    for total in args.scale_totals:
        half = total // 2
        a = make_file(os.path.join(args.data, f"scale-{total // MiB}-a.mp3"), half, 9)
        b = make_file(os.path.join(args.data, f"scale-{total // MiB}-b.mp3"), total - half, 10)
        runs = join_and_cat(args, a, b, "scale", ("quillop", "cat"), args.scale_rounds)
        q = statistics.median(runs["quillop"])
        c = statistics.median(runs["cat"])
        points.append((total, q, c))
        log(f"  scaling {total // MiB:5d} MiB: quillop {q * 1000:8.1f} ms, cat {c * 1000:8.1f} ms")
    fixed, per_mib, r2 = fit_line([t / MiB for t, _, _ in points], [q * 1000 for _, q, _ in points])
    table.add(f"6. join time against size, {points[0][0] // MiB} MiB to {points[-1][0] // MiB} MiB",
              f"{fixed:.1f} ms + {per_mib:.3f} ms/MiB", f"R² = {r2:.4f} (least squares)",
              "linear (plot)", r2 >= 0.99)
    if plot_path:
        plot(points, plot_path, (fixed, per_mib, r2))
    return points


def fit_line(xs, ys):
    """Least-squares y = a + b·x; returns a, b and the coefficient of determination."""
    n = len(xs)
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    b = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx if sxx else 0.0
    a = my - b * mx
    ss_tot = sum((y - my) ** 2 for y in ys)
    ss_res = sum((y - a - b * x) ** 2 for x, y in zip(xs, ys))
    return a, b, (1 - ss_res / ss_tot) if ss_tot else 1.0


def plot(points, path, fit):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        log("matplotlib is missing (python3-matplotlib): no plot drawn")
        return
    sizes = [t / MiB for t, _, _ in points]
    joins = [q * 1000 for _, q, _ in points]
    cats = [c * 1000 for _, _, c in points]
    fixed, per_mib, r2 = fit
    fig, (lin, logax) = plt.subplots(1, 2, figsize=(11, 4.5), dpi=100)
    for ax, draw in ((lin, "plot"), (logax, "loglog")):
        getattr(ax, draw)(sizes, joins, "o-", label="quillop join")
        getattr(ax, draw)(sizes, cats, "s--", label="cat a b > out")
        getattr(ax, draw)(sizes, [fixed + per_mib * s for s in sizes], ":", color="gray",
                          label=f"fit: {fixed:.1f} ms + {per_mib:.3f} ms/MiB (R² {r2:.4f})")
        ax.set_xlabel("bytes joined (MiB, two sources of half each)")
        ax.set_ylabel("wall time (ms, median)")
        ax.grid(True, which="both", alpha=0.3)
    lin.set_title("Linear axes: a straight line")
    logax.set_title("Logarithmic axes: the small sizes")
    lin.legend(loc="upper left")
    fig.suptitle("Join time against size, files in the page cache")
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    fig.savefig(path)
    log(f"plot written to {path}")


# ---------------------------------------------------------------- main


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--quillop", required=True)
    p.add_argument("--crc-bench", required=True)
    p.add_argument("--data", required=True, help="folder for the generated files")
    p.add_argument("--smoke", action="store_true", help="tiny sizes, few rounds, no verdicts")
    p.add_argument("--rounds", type=int)
    p.add_argument("--plot", help="PNG to draw the scaling plot into")
    p.add_argument("--markdown", help="also write the table to this file")
    p.add_argument("--only", help="comma-separated: crc, join, many, extend, check, list, "
                                         "cue, memory, scaling")
    args = p.parse_args()

    if args.smoke:
        args.source_size, args.wrapped_size, args.extend_size = 2 * MiB, 4 * MiB, 1 * MiB
        args.small_size = 1 * MiB
        args.many_count, args.many_size = 20, 4096
        args.list_size = 4 * MiB
        args.rss_totals = [2 * MiB, 4 * MiB]
        args.scale_totals = [1 * MiB, 2 * MiB, 4 * MiB]
        args.rounds = args.rounds or 2
        args.small_rounds = args.rounds
        args.many_rounds = args.rounds
        args.scale_rounds = 1
        args.crc_reps, args.crc_min_time = 1, 0.01
    else:
        args.source_size, args.wrapped_size, args.extend_size = 256 * MiB, 512 * MiB, 8 * MiB
        args.small_size = 1 * MiB
        args.many_count, args.many_size = 250, 64 * 1024
        args.list_size = 256 * MiB
        args.rss_totals = [64 * MiB, 1024 * MiB]
        args.scale_totals = [1 * MiB, 2 * MiB, 4 * MiB, 16 * MiB, 64 * MiB, 256 * MiB, 1024 * MiB]
        args.rounds = args.rounds or 15
        # Milliseconds each: many rounds for a steady median.
        args.small_rounds = 10 * args.rounds
        args.many_rounds = 5 * args.rounds
        args.scale_rounds = 5
        args.crc_reps, args.crc_min_time = 7, 0.5
    os.makedirs(args.data, exist_ok=True)

    table = Table(judge=not args.smoke)
    detail = []
    def want(name):
        return not args.only or name in args.only.split(",")

    crc = {}
    if want("crc"):
        log("CRC-32 kernels ...")
        crc = crc_throughput(args, table)
    if want("join"):
        log("new join ...")
        join_vs_cat(args, table, detail)
    if want("many"):
        log("join of many small sources ...")
        many_vs_cat(args, table, detail)
    if want("extend") or want("check"):
        log("extension ...")
        wrapped = extend_vs_cat(args, table, detail)
        log("check ...")
        check_vs_cat(args, table, detail, wrapped)
    if want("list"):
        log("list ...")
        list_vs_cat(args, table, detail)
    if want("cue"):
        log("list --cue ...")
        list_vs_cat(args, table, detail, 9, ("list", "--cue"), "list --cue")
    if want("memory"):
        log("peak memory ...")
        peak_memory(args, table)
    if want("scaling"):
        log("scaling ...")
        scaling(args, table, args.plot)

    print()
    print(table.markdown())
    print()
    print("Times of each command (median and quartiles over the interleaved rounds):")
    print()
    print("| Comparison | Command | Time |")
    print("|---|---|---|")
    for what, runs in detail:
        for name, seconds in runs.items():
            print(f"| {what} | `{name}` | {describe(seconds)} |")
    print()
    print("CRC-32 kernels over 1 MiB (median of repetitions):")
    print()
    print("| Kernel | GB/s |")
    print("|---|---|")
    for name, r in sorted(crc.items(), key=lambda kv: -kv[1]["median"]):
        print(f"| {name} | {r['median']:.1f} |")
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(table.markdown() + "\n")


if __name__ == "__main__":
    main()
