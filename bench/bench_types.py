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
