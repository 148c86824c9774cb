"""The group by on the lazy engines declares its result's types by a rule over the keys' and values'
types, never by the rows: what the frame declares is what every computed partition (Dask) and every
batch (pandas on Spark) holds, where missing cells, equal keys of other kinds and wide sums appear
only in the last partition of a frame of 3 000 rows; the values are pandas', and the given frame is
left as it was."""
import warnings

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from dask_partitions import batch_differences, partition_differences
from wrangle_support import plain_dask_text, step, to_pandas
from velmoracore.wrangle import WrangleC

ROWS = 3000
LATE = np.arange(ROWS) >= 2500  # the last of 3 partitions


def given():
    i = np.arange(ROWS)
    # a float key missing late, an object key whose 1.0 and True come late, a small whole number
    # whose sums leave its type, nullable numbers and texts missing late
    f = np.where(i % 3 == 0, 0.5, 1.5)
    f[LATE & (i % 5 == 0)] = np.nan
    o = pd.Series(["x" if k % 2 == 0 else 1 for k in range(ROWS)], dtype=object)
    o[LATE & (i % 4 == 1)] = 1.0
    o[LATE & (i % 4 == 3)] = True
    n = pd.array(i % 11, dtype="Int64")
    n[LATE] = pd.NA
    t = pd.Series([f"t{k % 7}" for k in range(ROWS)], dtype=object)
    t[LATE] = None
    w = [f"w{k % 5}" if k < 2900 else f"zz{k}" for k in range(ROWS)]  # the greatest texts late
    # Booleans and whole numbers as objects, a cell missing in the middle partition only
    ob = pd.Series(i % 2 == 0, dtype=object)
    ob[1500] = None
    oi = pd.Series(i % 3, dtype=object)
    oi[1501] = None
    return pd.DataFrame({"k": i % 4, "f": f, "o": o, "u": np.full(ROWS, 200, dtype="uint8"), "n": n, "t": t,
                         "w": pd.Series(w, dtype=object), "v": np.where(LATE, np.nan, i / 7.0), "ob": ob, "oi": oi})


CASES = {
    "engine's own by a float key": (["f"], {"v": ["sum", "mean", "count"], "n": ["max"]}),
    "engine's own by an object key": (["o"], {"v": ["sum", "max"], "t": ["count"]}),
    "a sum beyond the column's type": (["k"], {"u": ["sum"], "n": ["sum", "min"]}),
    "pandas on the gathered rows": (["k", "f"], {"v": ["median"], "t": ["nunique", "first"]}),
    "texts' min and max": (["k"], {"w": ["min", "max"], "t": ["count"]}),
    "engine's own by object Booleans missing a cell": (["ob"], {"v": ["sum", "count"]}),
    "engine's own by object whole numbers missing a cell": (["oi"], {"v": ["max"], "k": ["sum"]}),
}
# pandas infers the keys of its groups from objects where a key is missing (Booleans, whole
# numbers): the lazy engines declare them as objects, holding pandas' values
KEYS_AS_OBJECTS = ("ob", "oi")


def group_by(case):
    keys, aggregations = CASES[case]
    return step("GROUP_BY", COLUMN_LIST=keys, GROUP_BY_AGG_DICT=aggregations)


def ran(frame, case):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", (FutureWarning, RuntimeWarning))
        return WrangleC().run_step(frame, group_by(case))


def same_values(got, want):
    """pandas' values; a sum of small whole numbers is of the 64-bit type the rule declares."""
    got, want = got.reset_index(drop=True), want.reset_index(drop=True)
    assert list(got.columns) == list(want.columns)
    for name in want.columns:
        g, w = got[name], want[name]
        if g.dtype != w.dtype and g.dtype.kind in "iu" and w.dtype.kind in "iu":
            g, w = g.astype(object), w.astype(object)
        if name in KEYS_AS_OBJECTS and g.dtype == object:
            w = w.astype(object)
        pd.testing.assert_series_equal(g, w)


@pytest.mark.parametrize("parts", [3, 7])
@pytest.mark.parametrize("case", CASES)
def test_every_dask_partition_holds_the_declared_types(case, parts):
    pdf = given()
    with plain_dask_text(), dask.config.set(scheduler="sync"):
        frame = dd.from_pandas(pdf, npartitions=parts)
        types = frame.dtypes.copy()
        out = ran(frame, case)
        assert partition_differences(out) == []
        same_values(out.compute(), ran(pdf.copy(), case))
        # the given frame is left as it was
        pd.testing.assert_series_equal(frame.dtypes, types)
        pd.testing.assert_frame_equal(frame.compute(), pdf)


# (pandas on Spark holds neither objects of mixed kinds nor unsigned numbers)
@pytest.mark.parametrize("case", [c for c in CASES if c not in ("engine's own by an object key", "a sum beyond the column's type")
                                  and not set(CASES[c][0]) & set(KEYS_AS_OBJECTS)])
def test_every_spark_batch_holds_the_declared_types(case, spark_pandas):
    pdf = given().drop(columns=["o", "u", *KEYS_AS_OBJECTS])
    frame = spark_pandas.from_pandas(pdf)
    out = ran(frame, case)
    assert batch_differences(out) == []
    same_values(to_pandas(out), ran(pdf.copy(), case))
    pd.testing.assert_frame_equal(to_pandas(frame), pdf)


def test_the_declared_types_are_the_kinds_rule():
    """The step's kind declares that the one executor runs it and that it leaves the given frame as it was."""
    declared = WrangleC.step_columns(group_by("texts' min and max"), list(given().columns))
    assert declared["lazy_work"] is True and declared["given"] == "untouched"
    assert declared["reads"] == ["k", "t", "w"] and declared["keeps_others"] is False
