"""Change type and fills, 1e6 rows: dates and durations to Text on pandas against pandas' astype(str),
and on Dask (8 partitions) the step (pandas' answer for the whole column) against the obvious Dask
call, which answers partition by partition (another text form of durations and dates per
partition, partitions of other types than the frame declares)."""
import contextlib
import io

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd

from harness import ROWS, compare
from velmoracore.steps import Step, StepParam, StepType
from velmoracore.wrangle import WrangleC

rng = np.random.default_rng(11)
# Whole days, a time of day in one row of the last partition only; dates at midnight alike.
days = rng.integers(0, 900, ROWS)
spans = pd.to_timedelta(days, unit="D").to_numpy().copy()
spans[-3] += np.timedelta64(6, "h")
spans[rng.random(ROWS) < 0.02] = np.timedelta64("NaT")
when = (pd.Timestamp("2020-01-01") + pd.to_timedelta(days, unit="D")).to_numpy().copy()
when[-3] += np.timedelta64(250, "ms")
texts = np.array(["12", "7.5", "x", None], dtype=object)[rng.integers(0, 4, ROWS)]
base = pd.DataFrame({"dur": spans, "when": when, "t": texts, "k": np.arange(ROWS)})
engine = WrangleC()


def step(kind, **p):
    return Step(StepType[kind], {StepParam[k]: v for k, v in p.items()})


def same(a, b):
    assert a.tolist() == b.tolist()


for column in ("dur", "when"):
    s = step("CHANGE_COLUMN_TYPE", COLUMN_NAME=column, COLUMN_TYPE="Text")
    compare(f"{column} to Text on pandas vs .astype(str)", lambda: engine.run_step(base.copy(), s)[column],
            lambda: base[column].astype(str), check=same, repeat=3)

with dask.config.set({"dataframe.convert-string": False, "scheduler": "threads"}):
    ddf = dd.from_pandas(base, npartitions=8)
    for column in ("dur", "when"):
        s = step("CHANGE_COLUMN_TYPE", COLUMN_NAME=column, COLUMN_TYPE="Text")
        # The check: the step gives pandas' texts of the whole column.
        same(engine.run_step(ddf.copy(), s)[column].compute(), base[column].astype(str))
        compare(f"{column} to Text on Dask vs ddf.{column}.astype(str)",
                lambda: engine.run_step(ddf.copy(), s)[column].compute(),
                lambda: ddf[column].astype(str).compute(), repeat=3)
    fill = step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["t"], HANDLE_MISSING_CUSTOM_VALUE="0")

    def filled():
        with contextlib.redirect_stdout(io.StringIO()):
            return engine.run_step(ddf.copy(), fill)["t"].compute()

    same(filled(), base["t"].fillna(0))
    compare("fill texts with 0 on Dask vs ddf.t.fillna(0)", filled, lambda: ddf["t"].fillna(0).compute(), repeat=5)

# Boolean texts to Boolean on Dask, read from parquet files as a user reads them: the step must know
# at the step whether a text is no Boolean and whether a cell is missing.
import os
import tempfile

answers = np.array(["yes", " No", "TRUE", "0", None], dtype=object)[rng.integers(0, 5, ROWS)]


def whole_average_counts():
    """Counts 0..8 whose average is 4 exactly (pairs k, 8 - k, a pair missing together; pandas fills
    whole numbers with a whole average only), in random order."""
    half = rng.integers(0, 9, ROWS // 2)
    gone = np.tile(rng.random(ROWS // 2) < 0.05, 2)
    order = rng.permutation(ROWS)
    return pd.array(np.where(gone, None, np.concatenate([half, 8 - half]))[order], dtype="Int64")


counts = pd.DataFrame({f"n{i}": whole_average_counts() for i in range(4)})
counts["b"] = answers
counts["w"] = rng.integers(-1000, 1000, ROWS).astype(str).astype(object)
BOOLEAN_TEXTS = {"true": True, "false": False, "1": True, "0": False, "yes": True, "no": False}
with tempfile.TemporaryDirectory() as folder, \
        dask.config.set({"dataframe.convert-string": False, "scheduler": "threads"}):
    for i, part in enumerate(np.array_split(counts, 8)):
        part.to_parquet(os.path.join(folder, f"part{i}.parquet"))
    source = os.path.join(folder, "*.parquet")
    to_boolean = step("CHANGE_COLUMN_TYPE", COLUMN_NAME="b", COLUMN_TYPE="Boolean")

    def plain_booleans():
        b = dd.read_parquet(source)["b"]
        return b.str.strip().str.lower().map(BOOLEAN_TEXTS, meta=("b", "object")).compute()

    compare("Boolean texts on Dask (parquet) vs str.lower().map", lambda: engine.run_step(dd.read_parquet(source),
            to_boolean)["b"].compute(), plain_booleans, check=same, repeat=5)
    # Texts of numbers to Integer and Decimal on Dask (parquet): the step converts every partition in
    # the pass that keeps the frame and finds the one type pandas gives the whole column.
    def plain_numbers(whole):
        w = dd.read_parquet(source)["w"]
        return (w.astype(int) if whole else dd.to_numeric(w)).compute()

    for to, whole in (("Integer", True), ("Decimal", False)):
        change = step("CHANGE_COLUMN_TYPE", COLUMN_NAME="w", COLUMN_TYPE=to)
        compare(f"texts of numbers to {to} on Dask (parquet) vs {'astype(int)' if whole else 'dd.to_numeric'}",
                lambda change=change: engine.run_step(dd.read_parquet(source), change)["w"].compute(),
                lambda whole=whole: plain_numbers(whole), check=same, repeat=5)
    numbers = [f"n{i}" for i in range(4)]
    average = step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=numbers)

    def plain_average():
        ddf = dd.read_parquet(source)[numbers]
        return ddf.fillna(ddf.mean()).compute()

    compare("average fill of 4 Int64 columns on Dask (parquet) vs fillna(mean)",
            lambda: engine.run_step(dd.read_parquet(source), average)[numbers].compute(), plain_average,
            check=lambda a, b: pd.testing.assert_frame_equal(a, b), repeat=5)
