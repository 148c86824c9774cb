"""The sort step on pandas on Spark puts missing cells where pandas puts them: last, in either
direction, for NaN made by arithmetic (no null in Spark) and for categorical columns."""
import pandas as pd
import pytest

from wrangle_support import WrangleC, step, to_pandas

# No two rows tie on a sort, so the order is one.
FRAME = pd.DataFrame({
    "x": [1.0, 0.0, 3.0, -1.0],
    "c": pd.Categorical(["b", "a", None, "c"], categories=["c", "b", "a"]),
    "t": ["b", None, "a", "B"],
    "i": [2, 1, 2, 1],
}, index=[10, 11, 12, 13])

SORTS = [(["x"], [True]), (["x"], [False]), (["c"], [True]), (["c"], [False]), (["c", "x"], [True, False]),
         (["i", "c"], [False, True]), (["t"], [False]), (["i", "x"], [])]


@pytest.mark.parametrize("by, ascending", SORTS)
def test_spark_sorts_missing_cells_as_pandas_does(by, ascending, spark_pandas):
    pdf = FRAME.assign(x=FRAME["x"] / FRAME["x"] * FRAME["x"])  # 0/0: NaN
    frame = spark_pandas.from_pandas(FRAME)
    frame["x"] = frame["x"] / frame["x"] * frame["x"]
    s = step("SORT", COLUMN_LIST=by, ASCENDING_LIST=ascending)
    expected = WrangleC().run_step(pdf, s)
    got = to_pandas(WrangleC().run_step(frame, s))
    assert got.index.tolist() == expected.index.tolist()
    assert got.columns.tolist() == expected.columns.tolist()
