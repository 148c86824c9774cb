"""Formula columns nothing reads, on Dask: a frame read from parquet files (8 partitions, the
synchronous scheduler), given 0, 3, 6 or 12 formula steps whose columns the final group by never
reads (arithmetic, catalogue forms on numbers and on texts), then a group by of two source columns.
Ours (the recorded steps, then the compute) against the same job in plain Dask (the same columns
assigned, the same group by), interleaved in one run; the time of our steps alone and of our
compute alone is printed too, and the ratio plain / ours (above 1: ours is faster) for each count.
The question it answers: does a step's time, or the compute's, grow with formula columns nothing
reads? VMR_BENCH_UNREAD_ROWS sets the rows (300 000), VMR_BENCH_REPEAT the rounds (5)."""
import os
import tempfile
import time
import warnings

import numpy as np
import pandas as pd

ROWS = int(float(os.environ.get("VMR_BENCH_UNREAD_ROWS", 300_000)))
REPEAT = int(os.environ.get("VMR_BENCH_REPEAT", 5))
COUNTS = (0, 3, 6, 12)

# (formula, the same column in plain Dask), cycled for as many unread columns as asked.
FORMULAS = [
    ("col[a] * 2 + col[b]", lambda df: df["a"] * 2 + df["b"]),
    ("ROUND(col[a] / col[b] * 60, 1)", lambda df: (df["a"] / df["b"] * 60).round(1)),
    ("UPPER(TRIM(col[t]))", lambda df: df["t"].str.strip().str.upper()),
    ("col[a] - col[b]", lambda df: df["a"] - df["b"]),
]


def frame(rows):
    rng = np.random.default_rng(5)
    return pd.DataFrame({
        "k": rng.integers(0, 20, rows),
        "a": rng.normal(100, 20, rows),
        "b": rng.uniform(1, 50, rows),
        "t": np.array([" ab ", "cd", " ef"], dtype=object)[rng.integers(0, 3, rows)],
    })


def steps_for(count):
    from velmoracore.steps import Step, StepParam, StepType

    def step(kind, **p):
        return Step(StepType[kind], {StepParam[k]: v for k, v in p.items()})

    made = [step("RUN_FORMULA", NEW_COLUMN_NAME=f"u{i}", FORMULA_EXPRESSION=FORMULAS[i % len(FORMULAS)][0])
            for i in range(count)]
    made.append(step("GROUP_BY", COLUMN_LIST=["k"], GROUP_BY_AGG_DICT={"a": ["sum"], "b": ["max"]}))
    return made


def ours(source, count):
    from velmoracore.wrangle import WrangleC

    engine, df = WrangleC(), source()
    start = time.perf_counter()
    for s in steps_for(count):
        df = engine.run_step(df, s)
    planned = time.perf_counter()
    out = df.compute()
    return out, planned - start, time.perf_counter() - planned


def plain(source, count):
    df = source()
    start = time.perf_counter()
    for i in range(count):
        df[f"u{i}"] = FORMULAS[i % len(FORMULAS)][1](df)
    out = df.groupby("k").agg({"a": ["sum"], "b": ["max"]})
    planned = time.perf_counter()
    out = out.compute()
    return out, planned - start, time.perf_counter() - planned


def main():
    import dask
    import dask.dataframe as dd

    warnings.simplefilter("ignore")
    with tempfile.TemporaryDirectory() as folder:
        data = frame(ROWS)
        for p, part in enumerate(np.array_split(np.arange(ROWS), 8)):
            data.iloc[part].to_parquet(os.path.join(folder, f"part.{p}.parquet"))
        with dask.config.set(scheduler="synchronous"):
            def source():
                return dd.read_parquet(folder)

            print(f"{ROWS} rows in 8 parquet parts, synchronous scheduler; best of {REPEAT} (ms)")
            print(" unread | ours: steps  compute  total | plain: assigns  compute  total | plain / ours")
            for count in COUNTS:
                best = {"ours": None, "plain": None}
                for _ in range(REPEAT):
                    for who, run in (("ours", ours), ("plain", plain)):
                        _, planned, computed = run(source, count)
                        if best[who] is None or planned + computed < sum(best[who]):
                            best[who] = (planned, computed)
                o, p = best["ours"], best["plain"]
                print(f" {count:6d} | {o[0] * 1e3:11.1f} {o[1] * 1e3:8.1f} {sum(o) * 1e3:6.1f} |"
                      f" {p[0] * 1e3:14.1f} {p[1] * 1e3:8.1f} {sum(p) * 1e3:6.1f} | {sum(p) / sum(o):12.2f}")


if __name__ == "__main__":
    main()
