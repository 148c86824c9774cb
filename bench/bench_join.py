"""The join and split steps on Dask and pandas on Spark against the obvious calls of the engine
itself on the same data: a left frame with missing keys (numbers and texts, in no order) joined
with a small frame in memory, and a text column split at blanks. Ours gives pandas' frame (rows
numbered 0..n-1, missing keys matched, the widest value's parts); the baseline gives the engine's
own answer. A right column of whole numbers takes pandas' type for the whole join, decimals where a
left row meets no right row: where the first rows do not tell (every key met), the step reads the
key column once for it, timed by the left join whose every key is met. VMR_BENCH_JOIN_ROWS sets the left rows (1e6 by default; pandas on Spark takes a fifth
of them), VMR_BENCH_JOIN_SPARK=0 leaves pandas on Spark out."""
import os
import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd

from harness import ROWS, compare, spark_session
from velmoracore.msgbase import InMemoryConnConf
from velmoracore.steps import Step, StepParam, StepType
from velmoracore.wrangle import WrangleC

ROWS_HERE = int(os.environ.get("VMR_BENCH_JOIN_ROWS", ROWS))


def frames(rows):
    rng = np.random.default_rng(7)
    keys = rng.integers(0, 1200, rows).astype(float)
    keys[rng.random(rows) < 0.03] = np.nan
    words = np.array(["north", "South", "east", "WEST", "centre", "north-east"], dtype=object)
    texts = words[rng.integers(0, len(words), rows)] + " " + words[rng.integers(0, len(words), rows)]
    texts[rng.random(rows) < 0.05] = None
    left = pd.DataFrame({"k": keys, "t": texts, "q": rng.integers(1, 9, rows)})
    right_keys = np.arange(1000, dtype=float)
    right_keys[::97] = np.nan
    right = pd.DataFrame({"k": right_keys, "region": words[np.arange(1000) % len(words)],
                          "rate": rng.random(1000), "rank": np.arange(1000)})
    return left, right


def step(kind, **params):
    return Step(StepType[kind], {StepParam[k]: v for k, v in params.items()})


def join(right, how):
    return step("JOIN", CONN_CONF=InMemoryConnConf(right), LEFT_KEY_COLUMN_NAME="k", RIGHT_KEY_COLUMN_NAME="k",
                JOIN_TECHNIQUE=how, JOIN_SUFFIX_FOR_OVERLAP="_r", JOIN_SUMMARY_COLUMN=False)


SPLIT = step("SPLIT_COLUMN", COLUMN_NAME="t", SPLIT_USING=" ")


def same_rows(ours, baseline):
    assert len(ours) == len(baseline), (len(ours), len(baseline))


def main():
    left, right = frames(ROWS_HERE)
    engine = WrangleC()
    ddf = dd.from_pandas(left, npartitions=8)
    with dask.config.set(scheduler="threads"):
        for how in ["inner", "left", "outer"]:
            compare(f"Dask {how} join step vs ddf.merge ({ROWS_HERE} rows)",
                    lambda: engine.run_step(ddf, join(right, how)).compute(),
                    lambda: ddf.merge(right, how=how, on="k", suffixes=("", "_r")).compute(),
                    check=same_rows if how != "outer" else None, repeat=3)
        met = left.assign(k=right["k"].dropna().to_numpy()[np.arange(len(left)) % 900])
        ddf_met = dd.from_pandas(met, npartitions=8)
        compare(f"Dask left join step, every key met ({ROWS_HERE} rows)",
                lambda: engine.run_step(ddf_met, join(right, "left")).compute(),
                lambda: ddf_met.merge(right, how="left", on="k", suffixes=("", "_r")).compute(),
                check=same_rows, repeat=3)
        # Whole-number keys against a right key of decimals with a missing key: the key takes the
        # type both fit in every partition (a change of type of each part that keeps every value).
        ints = left.assign(k=np.nan_to_num(left["k"].to_numpy(), nan=-1).astype("int64"))
        ddf_ints = dd.from_pandas(ints, npartitions=8)
        for how in ["right", "outer"]:
            compare(f"Dask {how} join step, int64 keys with float64 keys ({ROWS_HERE} rows)",
                    lambda: engine.run_step(ddf_ints, join(right, how)).compute(),
                    lambda: ddf_ints.merge(right, how=how, on="k", suffixes=("", "_r")).compute(), repeat=3)
        compare("Dask split step vs ddf.t.str.split(n=10, expand=True)",
                lambda: engine.run_step(ddf, SPLIT).compute(),
                lambda: ddf.join(ddf["t"].str.split(" ", n=10, expand=True)).compute(), repeat=3)
    if os.environ.get("VMR_BENCH_JOIN_SPARK", "1") == "0":
        return
    session, ps = spark_session()

    small = left.iloc[: max(1, ROWS_HERE // 5)]
    psdf = ps.from_pandas(small)
    psright = ps.from_pandas(right)
    for how in ["inner", "left", "outer"]:
        compare(f"Spark {how} join step vs psdf.merge ({len(small)} rows)",
                lambda: engine.run_step(psdf, join(right, how)).to_pandas(),
                lambda: psdf.merge(psright, how=how, on="k", suffixes=("", "_r")).to_pandas(), repeat=2)
    compare("Spark split step vs psdf.t.str.split(n=1, expand=True)",
            lambda: engine.run_step(psdf, SPLIT).to_pandas(),
            lambda: psdf["t"].str.split(" ", n=1, expand=True).to_pandas(), repeat=2)
    session.stop()


if __name__ == "__main__":
    main()
