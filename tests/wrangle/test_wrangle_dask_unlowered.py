"""The layer's own Dask expressions over Dask's that are planned further only at the compute (a
concatenation, a sort, a join, a repartition): a formula and then a filter of texts, a sort or a
user's map_partitions give pandas' answer, and Dask knows each frame the steps give for one of its
own, on every Dask release the package admits (some ask an expression of a class of another module
for its graph to know it, which Dask's expressions not planned yet cannot give)."""
import warnings

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from wrangle_support import plain_dask_text, step
from velmoracore.wrangle import WrangleC

ROWS = 60
FORMULA = step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION="col[i] * 2")
AFTER = {
    "filter of texts": step("RUN_FILTER", FILTER_EXPRESSION="col[s].startswith('a')"),
    "sort": step("SORT", COLUMN_LIST=["i"], ASCENDING_LIST=[False]),
    "formula": step("RUN_FORMULA", NEW_COLUMN_NAME="g", FORMULA_EXPRESSION="col[f] + 1"),
}


def given():
    i = np.arange(ROWS)
    return pd.DataFrame({"i": i, "s": pd.Series([f"a{k}" if k % 3 else f"b{k}" for k in i], dtype=object)})


# Each a Dask frame of the rows of given(), whose expression Dask lowers only at the compute.
SOURCES = {
    "concat": lambda pdf: dd.concat([dd.from_pandas(pdf.iloc[:25], npartitions=2, sort=False),
                                     dd.from_pandas(pdf.iloc[25:], npartitions=2, sort=False)]),
    "sort": lambda pdf: dd.from_pandas(pdf, npartitions=3).sort_values("s"),
    "repartition": lambda pdf: dd.from_pandas(pdf, npartitions=4, sort=False).repartition(npartitions=2),
    "join": lambda pdf: dd.from_pandas(pdf, npartitions=3).merge(
        dd.from_pandas(pdf[["i"]].assign(k=1), npartitions=2), on="i").drop(columns="k"),
}


def ran(frame, s):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        return WrangleC().run_step(frame, s)


def by_rows(frame):
    return frame.sort_values("i", kind="stable").reset_index(drop=True)


def marked(part):
    return part.assign(n=len(part) >= 0)


@pytest.mark.parametrize("after", AFTER)
@pytest.mark.parametrize("source", SOURCES)
def test_steps_over_dask_expressions_planned_at_the_compute_give_pandas_answer(source, after):
    pdf = given()
    with plain_dask_text(), dask.config.set(scheduler="sync"):
        out = ran(ran(SOURCES[source](pdf), FORMULA), AFTER[after])
        assert dask.is_dask_collection(out.expr)
        got = out.map_partitions(marked).compute()
    want = marked(ran(ran(pdf.copy(), FORMULA), AFTER[after]))
    pd.testing.assert_frame_equal(by_rows(got), by_rows(want))
    if after == "sort":
        assert got["i"].tolist() == want["i"].tolist()
