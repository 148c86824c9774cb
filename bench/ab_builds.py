"""Two builds of the package on every case of bench_arrow.py: which of them is faster, case by case.

    python ab_builds.py OLD_SITE [NEW_SITE] [--rounds N] [--cpus 0-3] [--only TEXT ...]

The columns are made once and handed to every process. A site is a folder holding a built `velmoracore` (made by `pip install --no-deps --target SITE
<checkout>`); without NEW_SITE the new side is the package installed in this interpreter. Each
round runs every case once in a fresh process of each build, the two builds in turn and the order
swapped every other round, so both meet the same machine; `--cpus` pins both to the same cores
(the passes then split across that many threads). A case's time on a build is its best over all
rounds (each process times it best of 5 after a warm-up call). Printed per case: old and new best,
new/old (above 1 means the new build is slower) and the spread of new/old over the rounds; last the
cases past 1.05. `--only` keeps the cases whose name holds one of the texts given."""
import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def make_data():
    """The columns every case works on, made once by the parent and read by each child."""
    import pandas as pd
    import pyarrow as pa

    import bench_arrow as b
    from harness import text_cells

    rows = 250_000
    data = {}
    for label, alphabet in ALPHABETS:
        data["every", label] = b.column(alphabet, 1)
        for width in (8, 200):
            data["long", label, width] = b.fixed_width_column(alphabet, width, rows, 3)
        for width in (8, 200):
            for missing in (0.0, 0.3):
                for seed in (3, 4):
                    data["copy", label, width, missing, seed] = b.fixed_width_column(alphabet, width, rows, seed, missing)
        for seed in (1, 2):
            cells = text_cells(alphabet, seed, rows)
            for kind, dtype in [("ArrowDtype", pd.ArrowDtype(pa.string())), ("string[pyarrow]", "string[pyarrow]")]:
                data["answers", label, kind, seed] = pd.Series(cells, dtype=dtype, name="t")
    return data


ALPHABETS = [("ascii", "abcdefghij ABCDEFG 0123"), ("mixed", "abcΣσßéİ中文😀 \u0301ǅ")]


def cases(data):
    """(name, callable) for every text column form bench_arrow.py times on Arrow-held columns."""
    import bench_arrow as b

    W, E = b.W, b.E
    out = []
    for label, _ in ALPHABETS:
        col = data["every", label]
        for name, ours, _ in b.every_form(col):
            out.append((f"{name} ({label})", lambda ours=ours, col=col: ours(col)))
    for width in (8, 200):
        for label, _ in ALPHABETS:
            c = data["long", label, width]
            n = len(c)
            out += [
                (f"long CONTAINS ({label} {width})", lambda c=c, n=n: W.vmr_contains_fast(E, n, c, "a+b|c")),
                (f"long LEFT 3 ({label} {width})", lambda c=c, n=n: W.vmr_left_fast(E, n, c, 3)),
                (f"long MID 2,4 ({label} {width})", lambda c=c, n=n: W.vmr_mid_fast(E, n, c, 2, 4)),
                (f"long REPT 2 ({label} {width})", lambda c=c, n=n: W.vmr_rept_fast(E, n, c, 2)),
                (f"long LEN ({label} {width})", lambda c=c, n=n: W.vmr_len_fast(E, n, c)),
            ]
    for width, label in [(200, "ascii"), (200, "mixed"), (8, "mixed")]:
        for missing in (0.0, 0.3):
            a, c2 = data["copy", label, width, missing, 3], data["copy", label, width, missing, 4]
            n = len(a)
            tag = f"({label} {width}, {missing:.0%} missing)"
            out.append((f"copy REPT 2 {tag}", lambda a=a, n=n: W.vmr_rept_fast(E, n, a, 2)))
            if width == 200:
                out += [
                    (f"copy TEXTCONCAT a,b {tag}", lambda a=a, c2=c2, n=n: W.vmr_textconcat_fast(E, n, a, c2)),
                    (f"copy CONCAT a,'-',b {tag}", lambda a=a, c2=c2, n=n: W.vmr_concat_fast(E, n, a, "-", c2)),
                ]
    for label, _ in ALPHABETS:
        for kind in ("ArrowDtype", "string[pyarrow]"):
            a, c2 = data["answers", label, kind, 1], data["answers", label, kind, 2]
            n = len(a)
            tag = f"({label}, {kind})"
            out += [
                (f"answers EXACT text {tag}", lambda a=a, n=n: W.vmr_exact_fast(E, n, a, "abc")),
                (f"answers EXACT columns {tag}", lambda a=a, c2=c2, n=n: W.vmr_exact_fast(E, n, a, c2)),
                (f"answers LEN {tag}", lambda a=a, n=n: W.vmr_len_fast(E, n, a)),
                (f"answers FIND 'ab' {tag}", lambda a=a, n=n: W.vmr_find_fast(E, n, "ab", a)),
            ]
    return out


def child(data_file, only):
    """Times every case on the columns of `data_file` and prints {case: best seconds} as JSON."""
    import pickle
    import time

    sys.path.insert(0, HERE)
    with open(data_file, "rb") as f:
        data = pickle.load(f)
    best = {}
    for name, fn in cases(data):
        if only and not any(text in name for text in only):
            continue
        fn()
        t = float("inf")
        for _ in range(5):
            start = time.perf_counter()
            fn()
            t = min(t, time.perf_counter() - start)
        best[name] = t
    print(json.dumps(best))


def run_side(site, cpus, data_file, only):
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = os.path.abspath(site)
    else:
        env.pop("PYTHONPATH", None)
    cmd = [sys.executable, os.path.abspath(__file__), "--child", data_file, json.dumps(only)]
    if cpus:
        cmd = ["taskset", "-c", cpus, *cmd]
    done = subprocess.run(cmd, env=env, cwd=HERE, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    if sys.argv[1:2] == ["--child"]:
        return child(sys.argv[2], json.loads(sys.argv[3]))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("old")
    p.add_argument("new", nargs="?", default="")
    p.add_argument("--rounds", type=int, default=4)
    p.add_argument("--cpus", default="")
    p.add_argument("--only", nargs="*", default=[])
    args = p.parse_args()
    import pickle
    import tempfile

    sys.path.insert(0, HERE)
    runs = {"old": [], "new": []}
    sides = [("old", args.old), ("new", args.new)]
    with tempfile.TemporaryDirectory() as folder:
        data_file = os.path.join(folder, "columns.pickle")
        with open(data_file, "wb") as f:
            pickle.dump(make_data(), f)
        for round_ in range(args.rounds):
            for label, site in (sides if round_ % 2 == 0 else sides[::-1]):
                runs[label].append(run_side(site, args.cpus, data_file, args.only))
            print(f"round {round_ + 1} of {args.rounds} done", file=sys.stderr)
    names = list(runs["new"][0])
    slower = []
    print(f"{'case':<52} {'old ms':>9} {'new ms':>9} {'new/old':>8}   rounds' new/old")
    for name in names:
        old = min(r[name] for r in runs["old"])
        new = min(r[name] for r in runs["new"])
        per_round = [n[name] / o[name] for o, n in zip(runs["old"], runs["new"])]
        spread = f"{min(per_round):.2f}-{max(per_round):.2f} (median {statistics.median(per_round):.2f})"
        print(f"{name:<52} {old * 1e3:9.3f} {new * 1e3:9.3f} {new / old:8.3f}   {spread}")
        if new / old > 1.05:
            slower.append(f"{name} {new / old:.3f}")
    ratios = [min(r[n] for r in runs["new"]) / min(r[n] for r in runs["old"]) for n in names]
    print(f"{len(names)} cases; new/old median {statistics.median(ratios):.3f}, highest {max(ratios):.3f}")
    print(f"past 1.05: {', '.join(slower) if slower else 'none'}")


if __name__ == "__main__":
    main()
