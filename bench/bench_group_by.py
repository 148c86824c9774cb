"""The group-by step on Dask and pandas on Spark against the engines' own group by on the same
data: two keys (a text with missing cells, a number), rows in no order, sums and means (the
engines' own aggregations, put in pandas' order and types), and median, nunique and first (made by
pandas on the groups gathered by key, where the engines' own differ from pandas or refuse).
Prints the time ratio of each (above 1: ours is faster).

    .venv/bin/python bench/bench_group_by.py       (VMR_BENCH_GROUP_BY_ROWS=1000000 by default)
"""
import os
import warnings

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd

from harness import compare, text_cells
from velmoracore.steps import Step, StepParam, StepType
from velmoracore.wrangle import WrangleC

ROWS = int(os.environ.get("VMR_BENCH_GROUP_BY_ROWS", "1000000"))
KEYS = ["city", "size"]
OWN = {"amount": ["sum", "mean"], "qty": ["sum", "max"], "name": ["count"]}
PANDAS_ONLY = {"amount": ["median"], "name": ["nunique", "first"]}


def frame(rows):
    rng = np.random.default_rng(11)
    cities = [c for c in text_cells("abcdefgh", 3, rows=400) if c]
    city = pd.Series(rng.choice(cities, rows), dtype=object)
    city[rng.random(rows) < 0.05] = None
    amount = rng.normal(100, 30, rows)
    amount[rng.random(rows) < 0.1] = np.nan
    return pd.DataFrame({
        "city": city,
        "size": rng.integers(1, 6, rows),
        "amount": amount,
        "qty": rng.integers(0, 50, rows),
        "name": pd.Series(text_cells("xyzw", 4, rows=rows), dtype=object),
    })


def group_by(aggregations):
    return Step(StepType.GROUP_BY, {StepParam.COLUMN_LIST: KEYS, StepParam.GROUP_BY_AGG_DICT: aggregations})


def names(aggregations):
    return [f"{c}_{a}" for c, aggs in aggregations.items() for a in aggs]


def ours(df, aggregations, to_pandas):
    out = WrangleC().run_step(df, group_by(aggregations))
    return to_pandas(out)


def engine_own(df, aggregations, to_pandas):
    grouped = df.groupby(KEYS).agg(aggregations)
    grouped.columns = names(aggregations)
    return to_pandas(grouped.reset_index())


def dask_pandas_only(df):
    # Dask's agg takes no nunique: its own nunique beside the rest.
    grouped = df.groupby(KEYS).agg({"amount": ["median"], "name": ["first"]})
    counts = df.groupby(KEYS)["name"].nunique()
    grouped, counts = dask.compute(grouped, counts)
    grouped.columns = ["amount_median", "name_first"]
    return grouped.join(counts.rename("name_nunique")).reset_index()


def same_groups(ours_result, baseline):
    # The same groups and sums; the engines' own order is not pandas'.
    want = baseline.sort_values(KEYS).reset_index(drop=True)
    pd.testing.assert_frame_equal(ours_result[list(want.columns)].reset_index(drop=True), want,
                                  check_dtype=False, rtol=1e-6)


def main():
    warnings.simplefilter("ignore")
    pdf = frame(ROWS)
    with dask.config.set({"dataframe.convert-string": False, "scheduler": "threads"}):
        ddf = dd.from_pandas(pdf, npartitions=8)
        compute = lambda f: f.compute()  # noqa: E731
        compare(f"group by on Dask, sum/mean/max/count, {ROWS} rows vs Dask's own",
                lambda: ours(ddf, OWN, compute), lambda: engine_own(ddf, OWN, compute), check=same_groups, repeat=3)
        compare(f"group by on Dask, median/nunique/first, {ROWS} rows vs Dask's own",
                lambda: ours(ddf, PANDAS_ONLY, compute), lambda: dask_pandas_only(ddf), repeat=3)
    try:
        import pyspark.pandas as ps
        from pyspark.sql import SparkSession
    except ImportError:
        return
    os.environ.setdefault("PYSPARK_PYTHON", os.sys.executable)
    session = (SparkSession.builder.master("local[2]").config("spark.ui.enabled", "false")
               .config("spark.sql.shuffle.partitions", "2").getOrCreate())
    session.sparkContext.setLogLevel("ERROR")
    rows = min(ROWS, 200_000)
    sdf = ps.from_pandas(frame(rows))
    collect = lambda f: f.to_pandas()  # noqa: E731
    compare(f"group by on pandas on Spark, sum/mean/max/count, {rows} rows vs its own",
            lambda: ours(sdf, OWN, collect), lambda: engine_own(sdf, OWN, collect), check=same_groups, repeat=5)
    compare(f"group by on pandas on Spark, median/nunique/first, {rows} rows vs its own",
            lambda: ours(sdf, PANDAS_ONLY, collect), lambda: engine_own(sdf, PANDAS_ONLY, collect), repeat=5)
    session.stop()


if __name__ == "__main__":
    main()
