"""The engines' own sums and means give pandas' values where pandas sums in a wider type than the
column's (small whole numbers, int64 near its bounds, floats that overflow), keys pandas finds
equal (0.0 and -0.0; 1, 1.0 and True) make one group however the rows are spread over partitions,
and a NaN a formula makes on pandas on Spark is a missing value, as it is to pandas."""
import warnings

import numpy as np
import pandas as pd
import pytest

from wrangle_support import WrangleC, plain_dask_text, step, to_pandas

ROWS = 3000


def group_by(keys, aggregations):
    return step("GROUP_BY", COLUMN_LIST=keys, GROUP_BY_AGG_DICT=aggregations)


def frame_of(engine, pdf, request, parts):
    if engine == "spark":
        return request.getfixturevalue("spark_pandas").from_pandas(pdf)
    import dask.dataframe as dd

    with plain_dask_text():
        return dd.from_pandas(pdf, npartitions=parts)


def run(frame, *steps):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", (FutureWarning, RuntimeWarning))
        for s in steps:
            frame = WrangleC().run_step(frame, s)
    return frame


def values_equal(got, want):
    """pandas' values; a column's type may be the wider one the lazy engines declare by rule."""
    got, want = got.reset_index(drop=True), want.reset_index(drop=True)
    assert list(got.columns) == list(want.columns)
    for name in want.columns:
        g, w = got[name], want[name]
        if g.dtype != w.dtype and g.dtype.kind in "iu" and w.dtype.kind in "iu":
            g = g.astype(object)
            w = w.astype(object)
        pd.testing.assert_series_equal(g, w, check_exact=False, rtol=1e-12)


def keys(rows=ROWS):
    return np.arange(rows) % 3


# Each column's values make pandas' sum or mean leave the column's own type: an engine that sums
# in it wraps (or, for floats, overflows partial sums) and gives another answer.
SUMS = {
    "uint8 sum": (pd.Series(np.full(ROWS, 250, dtype="uint8")), "sum"),
    "int8 sum": (pd.Series(np.full(ROWS, -120, dtype="int8")), "sum"),
    "int16 sum": (pd.Series(np.full(ROWS, 30000, dtype="int16")), "sum"),
    "int32 sum": (pd.Series(np.full(ROWS, 2**31 - 5, dtype="int32")), "sum"),
    "uint8 prod": (pd.Series(np.where(np.arange(ROWS) < 9, 5, 1).astype("uint8")), "prod"),
    "int64 sum that wraps": (pd.Series(np.full(ROWS, 2**62, dtype="int64")), "sum"),
    "int64 sum that wraps below": (pd.Series(np.where(np.arange(ROWS) % 2 == 0, -(2**63), -7).astype("int64")), "sum"),
    "int64 mean near 2**63": (pd.Series(np.full(ROWS, 2**63 - 10, dtype="int64")), "mean"),
    "int64 std near 2**62": (pd.Series(np.where(np.arange(ROWS) % 2 == 0, 2**62, 2**61).astype("int64")), "std"),
    "uint8 mean": (pd.Series(np.full(ROWS, 250, dtype="uint8")), "mean"),
    "UInt8 sum": (pd.Series(pd.array(np.full(ROWS, 250), dtype="UInt8")), "sum"),
    "Int64 sum that wraps": (pd.Series(pd.array(np.full(ROWS, 2**62), dtype="Int64")), "sum"),
}
SUM_ENGINES = [("dask", 1), ("dask", 4), ("spark", 1)]


@pytest.mark.parametrize("engine, parts", SUM_ENGINES, ids=[f"{e}-{p}" for e, p in SUM_ENGINES])
@pytest.mark.parametrize("case", list(SUMS))
def test_sums_in_a_wider_type_than_the_column(case, engine, parts, request):
    column, agg = SUMS[case]
    if engine == "spark" and str(column.dtype).startswith(("uint", "UInt")):
        pytest.skip("pandas on Spark holds no unsigned numbers")
    pdf = pd.DataFrame({"k": keys(), "v": column})
    s = group_by(["k"], {"v": [agg]})
    want = run(pdf.copy(), s)
    got = to_pandas(run(frame_of(engine, pdf, request, parts), s))
    values_equal(got, want)


# pandas' group-by sum of floats overflows to inf, or to NaN where a later value meets the inf its
# running sum became: a partition's sum that is NaN is no missing value to the sum of the
# partitions' sums. (The group's rows lie in one partition: pandas' NaN depends on their order.)
FLOAT_SUMS = {
    "overflow then a value": [np.nan, 1e308, 1e308, 2.5],
    "overflow last": [2.5, np.nan, 1e308, 1e308],
    "infinity then values": [1.0, np.inf, np.nan, 2.0],
    "both infinities": [np.inf, 1.0, -np.inf, 2.0],
}


FLOAT_ENGINES = [("dask", 1), ("dask", 3), ("spark", 1)]


@pytest.mark.parametrize("engine, parts", FLOAT_ENGINES, ids=[f"{e}-{p}" for e, p in FLOAT_ENGINES])
@pytest.mark.parametrize("aggregations", [["sum"], ["mean"], ["sum", "mean", "max"]], ids=["sum", "mean", "several"])
@pytest.mark.parametrize("case", list(FLOAT_SUMS))
def test_float_sums_that_overflow(case, aggregations, engine, parts, request):
    values = FLOAT_SUMS[case]
    rows = 3000
    pdf = pd.DataFrame({"k": [0] * len(values) + [1 + i % 2 for i in range(rows)],
                        "v": values + list(np.arange(rows) / 7)})
    s = group_by(["k"], {"v": aggregations})
    want = run(pdf.copy(), s)
    got = to_pandas(run(frame_of(engine, pdf, request, parts), s))
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want.reset_index(drop=True))


# Group 0's values by the partition they lie in (of three, over 3 000 rows): pandas' running sum
# over the whole frame overflows where no partition's does, or stays finite where a later
# partition's running sum, started from 0, overflows.
LATE_OVERFLOWS = {
    "finite, a later partition overflows": {0: [-1e308], 2: [1e308, 1e308, -1e308, -1e308]},
    "overflow across partitions, then a value": {0: [1e308], 1: [1e308], 2: [5.0]},
    "overflow met in a later partition": {0: [1e308], 2: [1e308, -1e308]},
}


@pytest.mark.parametrize("engine", ["dask", "spark"])
@pytest.mark.parametrize("aggregations", [["sum"], ["mean", "max"]], ids=["sum", "mean"])
@pytest.mark.parametrize("case", list(LATE_OVERFLOWS))
def test_float_sums_that_overflow_across_partitions(case, aggregations, engine, request):
    # (pandas on Spark's frame of these rows has a partition per worker thread: two here)
    rows = 3000
    k, v = [1 + i % 2 for i in range(rows)], list(np.arange(rows) / 7)
    for part, values in LATE_OVERFLOWS[case].items():
        at = part * rows // 3 + 100
        for j, value in enumerate(values):
            k[at + 7 * j], v[at + 7 * j] = 0, value
    pdf = pd.DataFrame({"k": k, "v": v})
    s = group_by(["k"], {"v": aggregations})
    want = run(pdf.copy(), s)
    got = to_pandas(run(frame_of(engine, pdf, request, 3), s))
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want.reset_index(drop=True))


@pytest.mark.parametrize("engine", ["dask", "spark"])
def test_float_sums_that_overflow_beside_the_engines_other_aggregations(engine, request):
    """Two float columns whose large values lie in other rows of other partitions, beside sums of
    whole numbers that wrap, counts, sizes, least and greatest texts and a mean of whole numbers."""
    rows = 3000
    i = np.arange(rows)
    v, w = i / 7.0, (i % 13) * 0.5
    # a large value in each group's own partition, then an infinity in group 2's
    v[[100, 1100, 2100]] = [1e308, 1e308, -1e308]
    v[[5, 2900]] = [np.nan, np.inf]
    # group 2 overflows at row 2 102 and its later values make it NaN
    w[[101, 2102]] = [-1e308, -1e308]
    pdf = pd.DataFrame({"k": i % 3, "v": v, "w": w, "n": np.full(rows, 2**62, dtype="int64"),
                        "m": (i % 7).astype("int32"), "t": [f"t{j % 11}" for j in range(rows)]})
    s = group_by(["k"], {"v": ["sum", "mean", "max"], "w": ["mean", "sum", "count"], "n": ["sum", "min"],
                         "m": ["mean", "size"], "t": ["min", "max", "count"]})
    want = run(pdf.copy(), s)
    got = to_pandas(run(frame_of(engine, pdf, request, 3), s))
    values_equal(got, want)


# Keys pandas finds equal, spread over partitions: one group each, whatever the aggregation.
KEY_ROWS = 1200
EQUAL_KEYS = {
    "float zeros": pd.Series(np.where(np.arange(KEY_ROWS) % 2 == 0, 0.0, -0.0)),
    "float zeros and ones": pd.Series(np.where(np.arange(KEY_ROWS) % 3 == 0, -0.0, np.where(np.arange(KEY_ROWS) % 3 == 1, 0.0, 1.0))),
    "objects 1, 1.0, True": pd.Series([1, 1.0, True] * (KEY_ROWS // 3), dtype=object),
    "objects 0, -0.0, False, texts": pd.Series([0, -0.0, False, "a"] * (KEY_ROWS // 4), dtype=object),
}
VALUES = pd.DataFrame({
    "f": np.arange(KEY_ROWS, dtype=float),
    "n": pd.array(np.arange(KEY_ROWS), dtype="Int64"),
    "t": [f"t{i % 7}" for i in range(KEY_ROWS)],
    "d": pd.date_range("2020-01-01", periods=KEY_ROWS, freq="h"),
})
KEY_AGGREGATIONS = {"median": ("f", "median"), "nullable mean": ("n", "mean"), "text sum": ("t", "sum"),
                    "date mean": ("d", "mean")}


@pytest.mark.parametrize("parts", [3, 7])
@pytest.mark.parametrize("aggregation", list(KEY_AGGREGATIONS))
@pytest.mark.parametrize("key", list(EQUAL_KEYS))
def test_keys_pandas_finds_equal_make_one_group_on_dask(key, aggregation, parts, request):
    column, agg = KEY_AGGREGATIONS[aggregation]
    pdf = VALUES.assign(k=EQUAL_KEYS[key])
    s = group_by(["k"], {column: [agg]})
    want = run(pdf.copy(), s)
    got = to_pandas(run(frame_of("dask", pdf, request, parts), s))
    assert len(got) == len(want)
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want.reset_index(drop=True))


def test_a_formulas_nan_is_missing_to_a_group_by_on_spark(spark_pandas):
    # 0/0 is missing to pandas: the group's sum and mean leave it out and its count does not count it.
    rows = 2000
    pdf = pd.DataFrame({"k": np.arange(rows) % 2, "a": np.where(np.arange(rows) < 2, 0.0, 2.0),
                        "b": np.where(np.arange(rows) < 2, 0.0, 1.0)})
    formula = step("RUN_FORMULA", NEW_COLUMN_NAME="r", FORMULA_EXPRESSION="col[a] / col[b]")
    s = group_by(["k"], {"r": ["sum", "mean", "count", "min", "max", "std"]})
    want = run(pdf.copy(), formula, s)
    got = to_pandas(run(spark_pandas.from_pandas(pdf), formula, s))
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want.reset_index(drop=True))


@pytest.mark.parametrize("engine, parts", [("dask", 1), ("dask", 4), ("spark", 1)], ids=["dask-1", "dask-4", "spark"])
@pytest.mark.parametrize("dtype, value", [("Int64", 2**62), ("Int64", -(2**62) - 7), ("UInt64", 2**63 + 2**62)])
def test_average_fill_of_large_whole_numbers(dtype, value, engine, parts, request):
    # pandas' average of the column is taken in float64; a sum in the column's type wraps.
    if engine == "spark" and dtype.startswith("U"):
        pytest.skip("pandas on Spark holds no unsigned numbers")
    pdf = pd.DataFrame({"i": pd.array([value] * 2000 + [None] + [value] * 999, dtype=dtype)})
    s = step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["i"])
    want = run(pdf.copy(), s)
    got = to_pandas(run(frame_of(engine, pdf, request, parts), s))
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want.reset_index(drop=True))


def spread_forms(forms, lead, rows=3000):
    # Each third of the rows holds one form of the key; `lead` shares the first third with it.
    cells = [lead if lead is not None and i < rows // 3 and i % 2 == 0 else forms[i * 3 // rows] for i in range(rows)]
    return pd.Series(cells, dtype=object)


@pytest.mark.parametrize("aggregation", [("f", "median"), ("t", "sum"), ("f", "sum"), ("f", "mean"), ("f", "count"),
                                         ("f", "min"), ("t", "max")], ids=lambda a: "-".join(a))
@pytest.mark.parametrize("lead", [None, 5], ids=["one key", "beside another"])
@pytest.mark.parametrize("forms", [(1, 1.0, True), (True, 1.0, 1)], ids=str)
def test_a_group_of_equal_keys_keeps_the_frames_first_key(forms, lead, aggregation, request):
    # pandas labels the group by the key it meets first in the frame: 1, 1.0 or True, as it is,
    # whether pandas makes the groups of the gathered rows (median, text sum) or Dask's own
    # aggregations make them (whose parts' numbers would label it 1.0).
    rows = 3000
    pdf = pd.DataFrame({"k": spread_forms(forms, lead, rows), "f": np.arange(rows, dtype=float),
                        "t": [f"t{i % 7}" for i in range(rows)]})
    column, agg = aggregation
    s = group_by(["k"], {column: [agg]})
    want = run(pdf.copy(), s)
    got = to_pandas(run(frame_of("dask", pdf, request, 3), s))
    assert [(type(k), k) for k in got["k"]] == [(type(k), k) for k in want["k"]]
    pd.testing.assert_frame_equal(got.reset_index(drop=True), as_declared(want, got))


def as_declared(want, got):
    """pandas' answer with its key `k` as objects where Dask's own aggregations gave it so: a key of
    objects is declared, and held, as objects, where pandas infers whole numbers from the keys it
    labels the groups by."""
    want = want.reset_index(drop=True)
    return want.astype({"k": object}) if got["k"].dtype == object and want["k"].dtype != object else want


# pandas' average of a whole column sums it pairwise over the frame's rows: large values far
# apart in two partitions cancel there, where each partition's own sum overflows.
AVERAGE_OVERFLOWS = {
    "pandas finite, partitions overflow": {1100: 1e308, 1900: 1e308, 2100: -1e308, 2900: -1e308},
    "pandas overflows, partitions cancel": {100: 1e308, 1101: 1e308, 1900: -1e308, 2900: -1e308, 2901: 3e307},
    # numpy's eight running sums of a block cancel each pair where a sum in row order overflows
    "pandas finite, a later partition's own sum overflows": {100: 1e308, 1504: 1e308, 1505: 1e308, 1512: -1e308,
                                                              1513: -1e308},
}


@pytest.mark.parametrize("engine", ["dask", "spark"])
@pytest.mark.parametrize("case", list(AVERAGE_OVERFLOWS))
def test_average_fill_of_floats_that_overflow_across_partitions(case, engine, request):
    values = np.arange(3000) / 7
    for at, value in AVERAGE_OVERFLOWS[case].items():
        values[at] = value
    values[2500] = np.nan
    pdf = pd.DataFrame({"f": values})
    s = step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["f"])
    want = run(pdf.copy(), s)
    got = to_pandas(run(frame_of(engine, pdf, request, 3), s))
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want.reset_index(drop=True))


@pytest.mark.parametrize("forms", [(1, 1.0, True), (True, 1.0, 1)], ids=str)
def test_equal_keys_beside_another_key_keep_the_first_key_met_in_the_column(forms, request):
    # With two keys pandas labels each key's groups by the key it meets first in that column: here
    # the first row's 1, in a group of its own, whatever the other groups' first rows hold.
    rows = 3000
    k = spread_forms(forms, None, rows)
    k[0] = 1
    b = pd.Series(["first" if i == 0 else f"b{i % 2}" for i in range(rows)], dtype=object)
    pdf = pd.DataFrame({"k": k, "b": b, "f": np.arange(rows, dtype=float)})
    s = group_by(["k", "b"], {"f": ["sum", "count"]})
    want = run(pdf.copy(), s)
    got = to_pandas(run(frame_of("dask", pdf, request, 3), s))
    assert [(type(k), k) for k in got["k"]] == [(type(k), k) for k in want["k"]]
    pd.testing.assert_frame_equal(got.reset_index(drop=True), as_declared(want, got))
