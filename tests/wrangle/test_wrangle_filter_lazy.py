"""The filter step on the lazy engines gives pandas' answer: the rows pandas keeps for every column
kind (categorical, float32, date-time beside a text, lists of literals), or pandas' error at the
step, not when the result is computed."""
import contextlib
import io
import os

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from dask_partitions import CountingReader
from wrangle_support import WrangleC, filter_differences, query_rows, step, to_pandas

FRAME = pd.DataFrame({
    "cat": pd.Categorical(["a", "b", None, "a", "c"]),
    "i": [0, 1, 2, 3, 4],
    "f32": np.array([0.7, 0.1, 0.5, np.nan, 2.0], dtype="float32"),
    "t": ["Boston", None, "x", "O'Hare", "y"],
    "when": pd.to_datetime(["2020-01-02", None, "2020-01-03", "2019-05-05", "2021-01-01"]),
    "flag": [True, False, True, False, True],
    "nb": pd.array([True, None, False, True, False], dtype="boolean"),
    "n64": pd.array([1, None, 3, 4, 5], dtype="Int64"),
}, index=[10, 11, 12, 13, 14])

SAME_ROWS = [
    "col[cat] == 'a'",
    "col[cat] != 'a'",
    "col[cat] in ['a', 'c']",
    "col[cat] not in ['a']",
    "col[cat] == BLANK",
    "col[cat] != BLANK",
    "col[cat].startswith('a')",
    "col[cat] != None",
    "col[i] in [2.5]",
    "col[i] not in [0, 2.2]",
    "col[f32] in [0.7]",
    "col[f32] == 0.7",
    "col[t] in ['Boston', None]",
    "col[t] == \"O'Hare\"",
    "col[when] == '2020-01-02'",
    "col[when] != '2020-01-02'",
    "col[when] in ['NaT']",
    "col[when] > '01/02/2020'",
    "col[when] > '20200102'",
    "col[when] > 'Jan 2 2020'",
    "col[flag] or col[t]",
    "col[flag] == 1",
    "~col[nb]",
    "~(col[nb] == True)",
    "0.1 < col[f32] < 1",
    "0.5 > col[f32]",
    "col[n64] > 2 and col[nb]",
]


def lazy_rows(frame, expression):
    return sorted(to_pandas(WrangleC().run_step(frame, step("RUN_FILTER", FILTER_EXPRESSION=expression))).index)


def lazy_frames(pdf, spark=None):
    """`pdf` on Dask (one and three partitions, object and pyarrow texts) and on pandas on Spark."""
    frames = []
    for convert in (False, True):
        with dask.config.set({"dataframe.convert-string": convert}):
            frames += [dd.from_pandas(pdf, npartitions=1), dd.from_pandas(pdf, npartitions=3)]
    return frames + ([spark.from_pandas(pdf)] if spark else [])


def test_spark_keeps_pandas_rows(spark_pandas):
    assert filter_differences(spark_pandas.from_pandas(FRAME), SAME_ROWS) == {}
    assert query_rows(FRAME, "col[cat] == 'a'") == [10, 13] and query_rows(FRAME, "col[when] in ['NaT']") == [11]


def test_dask_keeps_pandas_rows():
    for frame in lazy_frames(FRAME):
        assert filter_differences(frame, SAME_ROWS) == {}


TEXTS = pd.DataFrame({"t": [None, "Boston", "x"], "b": [True, False, True], "i": [1, 2, 3]}, index=[10, 11, 12])
# pandas refuses these at once on a frame of the same dtypes; the lazy engines refuse them at the step.
REFUSED = [
    "col[t] > 1",  # the first row's missing text compares, the texts do not
    "col[i]",  # whole numbers are read as row labels
    "col[i] & col[i]",
]


def test_what_pandas_refuses_fails_at_the_step(spark_pandas):
    for frame in lazy_frames(TEXTS, spark_pandas):
        reference = to_pandas(frame)
        for e in REFUSED:
            with pytest.raises(Exception) as expected:
                query_rows(reference, e)
            with pytest.raises(Exception) as raised:
                WrangleC().run_step(frame, step("RUN_FILTER", FILTER_EXPRESSION=e))
            # Row labels are not followed on the lazy engines: such a filter is refused.
            assert isinstance(raised.value, type(expected.value)) or "not a test of the rows" in str(raised.value), e
    assert filter_differences(spark_pandas.from_pandas(TEXTS), ["col[b] or col[t]"]) == {}


def test_spark_failure_beyond_the_first_rows_is_raised_at_the_step(spark_pandas):
    """The step tries the first rows itself; where rows after them can fail, it looks for one."""
    texts = pd.DataFrame({"t": [None] * 6 + ["x"], "n": range(7)})
    with spark_pandas.option_context("compute.shortcut_limit", 2):
        frame = spark_pandas.from_pandas(texts)
        with pytest.raises(TypeError, match="not supported between instances of 'str' and 'int'"):
            WrangleC().run_step(frame, step("RUN_FILTER", FILTER_EXPRESSION="col[t] > 1"))
        # Rows that all compare keep pandas' rows.
        assert lazy_rows(frame, "col[n] > 1 or col[t] > 'a'") == query_rows(texts, "col[n] > 1 or col[t] > 'a'")


def test_dask_arrow_texts_fail_at_the_step_as_pandas_does():
    texts = pd.DataFrame({"t": pd.array(["ok", "b", None, "c"], dtype="string[pyarrow]")})
    expression = "not col[t].startswith('o') and '' < col[t] < 'z'"
    with pytest.raises(TypeError) as expected:
        query_rows(texts, expression)
    with dask.config.set({"dataframe.convert-string": True}):
        frame = dd.from_pandas(texts, npartitions=2)
        with pytest.raises(TypeError) as raised:
            WrangleC().run_step(frame, step("RUN_FILTER", FILTER_EXPRESSION=expression))
    assert str(raised.value) == str(expected.value)


def test_pandas_arrow_texts_fail_as_the_query_does():
    texts = pd.DataFrame({"t": pd.array(["ok", "b", None, "c"], dtype="string[pyarrow]")})
    expression = "not col[t].startswith('o') and '' < col[t] < 'z'"
    with pytest.raises(TypeError) as expected:
        query_rows(texts, expression)
    with pytest.raises(TypeError) as raised:
        WrangleC().run_step(texts, step("RUN_FILTER", FILTER_EXPRESSION=expression))
    assert str(raised.value) == str(expected.value)


# Comparisons of two columns that pandas makes for some cells and refuses for others: a missing cell
# of a text column beside a categorical, a nullable number or Boolean, or a text beside durations.
# The first rows compare; a later row fails, so the lazy engines must look at every row at the step.
PAIRS = pd.DataFrame({
    "cat": pd.Categorical(["a", "b", "a", None], categories=["a", "b"]),
    "catn": pd.Categorical([1, 2, 1, None], categories=[1, 2]),
    "s": pd.array(["a", "b", "c", None], dtype="string[python]"),
    "n64": pd.array([1, 2, 3, None], dtype="Int64"),
    "nb": pd.array([True, False, True, None], dtype="boolean"),
    "td": pd.to_timedelta([1, 2, 3, None], unit="D"),
}, index=[10, 11, 12, 13])
PAIRS["pa"] = PAIRS["s"].astype("string[pyarrow]")
DATA_DECIDES = [f"col[{a}] {op} col[{b}]" for op in ("==", "!=")
                for a, b in [("cat", "s"), ("catn", "pa"), ("n64", "s"), ("nb", "pa"), ("pa", "td")]]


@pytest.mark.parametrize("expression", DATA_DECIDES)
def test_comparisons_of_columns_that_fail_on_later_rows_fail_at_the_step(expression, spark_pandas):
    with pytest.raises((TypeError, ValueError)):
        query_rows(PAIRS, expression)
    with dask.config.set({"dataframe.convert-string": False}):
        frames = [dd.from_pandas(PAIRS, npartitions=1), dd.from_pandas(PAIRS, npartitions=2)]
    if "td" not in expression:  # pandas on Spark holds no texts beside durations of this kind
        frames.append(spark_pandas.from_pandas(PAIRS))
    for frame in frames:
        assert filter_differences(frame, [expression]) == {}, type(frame)


# The reader counts in this process: the threads of Dask's local scheduler compute here (a cluster
# another test started does not).
LOCAL_TEXTS = {"dataframe.convert-string": False, "scheduler": "threads"}


def counted_frame(texts):
    """A Dask frame of 6 partitions made by a reader that counts, its types read from the first one."""
    rng = np.random.default_rng(7)
    words = np.array(["apple", "mango", "zebra", "kiwi", None], dtype=object)
    parts = [pd.DataFrame({"x": rng.normal(5, 3, 50), "t": pd.array(words[rng.integers(0, 5, 50)], dtype=texts)},
                          index=range(50 * i, 50 * i + 50)) for i in range(6)]
    reader = CountingReader(lambda i: parts[i].copy())
    reader.parts = parts  # a test changes a cell of a part before it is read
    frame = dd.from_map(reader, range(6))
    reader.reads.clear()
    return frame, reader, pd.concat(parts)


READS = [
    # expression, the column kind of t, whether other rows than the first can fail
    ("col[x] > 5", object, False),
    ("col[t] == 'kiwi'", object, False),
    ("col[t] > 'm'", object, True),
    ("col[t].startswith('m')", object, True),
    ("col[t] > 'm'", "string[python]", False),
    ("col[t] > 'm'", "string[pyarrow]", False),
    ("col[t].startswith('m') or col[x] < 1", "string[pyarrow]", False),
]


@pytest.mark.parametrize("expression, texts, risky", READS)
def test_dask_step_reads_the_source_no_extra_time(expression, texts, risky):
    """A step tries its work on one partition at most; where other rows can fail, it computes every
    partition once and keeps the rows it kept, so computing the result reads nothing again."""
    with dask.config.set(LOCAL_TEXTS):
        frame, reader, data = counted_frame(texts)
        out = WrangleC().run_step(frame, step("RUN_FILTER", FILTER_EXPRESSION=expression))
        at_step = dict(reader.reads)
        got = out.compute()
    pd.testing.assert_frame_equal(got, data.loc[query_rows(data, expression)])
    if risky:
        assert set(at_step) == set(range(6)) and at_step[0] <= 2 and all(at_step[i] == 1 for i in range(1, 6)), at_step
        assert reader.reads == at_step, "computing the result read the source again"
    else:
        assert sum(at_step.values()) <= 1, at_step
        assert all(n <= 2 for n in reader.reads.values()) and sum(reader.reads.values()) <= 7, reader.reads


def test_dask_formula_step_reads_one_partition_at_the_step():
    with dask.config.set(LOCAL_TEXTS):
        frame, reader, _ = counted_frame(object)
        out = WrangleC().run_step(frame, step("RUN_FORMULA", NEW_COLUMN_NAME="R", FORMULA_EXPRESSION="col[x] * 2"))
        assert sum(reader.reads.values()) <= 1, dict(reader.reads)
        out.compute()


def test_dask_rows_beyond_the_memory_share_are_read_again(monkeypatch):
    """Rows that would take more than the step's share of memory are not kept: the result reads its
    source again, and is still pandas' answer. The machine's memory is read at each step, so a step
    run before the machine is made smaller does not hide it."""
    with dask.config.set(LOCAL_TEXTS):
        WrangleC().run_step(counted_frame(object)[0], step("RUN_FILTER", FILTER_EXPRESSION="col[t] > 'm'"))
    sysconf = os.sysconf
    monkeypatch.setattr(os, "sysconf", lambda name: 1 if name == "SC_PHYS_PAGES" else sysconf(name))
    with dask.config.set(LOCAL_TEXTS):
        frame, reader, data = counted_frame(object)
        out = WrangleC().run_step(frame, step("RUN_FILTER", FILTER_EXPRESSION="col[t] > 'm'"))
        assert sorted(reader.reads.values()) == [1] * 6
        got = out.compute()
    pd.testing.assert_frame_equal(got, data.loc[query_rows(data, "col[t] > 'm'")])
    assert sorted(reader.reads.values()) == [2] * 6


def test_dask_cell_of_a_later_partition_that_does_not_compare_fails_at_the_step():
    with dask.config.set(LOCAL_TEXTS):
        frame, reader, data = counted_frame(object)
        reader.parts[4].loc[reader.parts[4].index[7], "t"] = 5
        with pytest.raises(TypeError, match="not supported between instances of 'int' and 'str'"):
            WrangleC().run_step(frame, step("RUN_FILTER", FILTER_EXPRESSION="col[t] > 'm'"))


# Tests Spark makes as pandas does: numbers, float32 beside literals, nullable numbers and Booleans,
# texts, categoricals by their values, missing cells, lists of literals, two number columns.
SPARK_OWN = [
    "col[i] > 2",
    "col[t] == 'Boston'",
    "col[cat] != 'a'",
    "col[cat] in ['a', 'z']",
    "col[f32] == 0.7",
    "col[n64] >= 3 and col[flag]",
    "col[t].startswith('B') or col[i] in [1, 2]",
    "not (col[t] > 'P') | ~col[nb]",
    "col[i] < col[f32]",
    "col[when] == BLANK and col[t] != BLANK",
    "0 < col[n64] < 5",
]


def spark_plan(frame):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        frame.spark.explain()
    return out.getvalue()


def test_spark_filters_it_answers_as_pandas_are_its_own(spark_pandas):
    """Such a filter is a Spark expression: no row crosses to Python, nothing is computed at the step."""
    frame = spark_pandas.from_pandas(FRAME)
    context = frame.spark.frame().sparkSession.sparkContext
    for e in SPARK_OWN:
        context.setJobGroup("filter-step", e)
        try:
            out = WrangleC().run_step(frame, step("RUN_FILTER", FILTER_EXPRESSION=e))
            assert list(context.statusTracker().getJobIdsForGroup("filter-step")) == [], e
        finally:
            context.setLocalProperty("spark.jobGroup.id", None)
        assert "python" not in spark_plan(out).lower(), e
    assert filter_differences(frame, SPARK_OWN) == {}


def test_spark_own_filters_read_nan_and_missing_numbers_as_pandas(spark_pandas):
    """Spark holds NaN apart from a missing number (and orders NaN above every number); a column of
    whole numbers with missing cells is pandas' float column. The rows are still pandas'."""
    session = spark_pandas.from_pandas(FRAME).spark.frame().sparkSession
    rows = [(1.0, 2.0, 1), (float("nan"), 1.0, 2), (None, float("nan"), 3), (5.0, None, None), (float("inf"), 3.0, 5)]
    frame = session.createDataFrame(rows, "x double, y double, n long").pandas_api()
    expressions = ["col[x] > 1", "col[x] != 1", "col[x] == BLANK", "not (col[x] < 2)", "col[x] in [1, 5]",
                   "col[x] not in [1]", "col[x] < col[y]", "col[x] != col[y]", "col[n] != 2", "col[n] == BLANK",
                   "col[n] < col[x]", "~(col[n] in [1, 2])"]
    for e in expressions:
        assert "python" not in spark_plan(WrangleC().run_step(frame, step("RUN_FILTER", FILTER_EXPRESSION=e))).lower(), e
    assert filter_differences(frame, expressions) == {}


# A date-time column beside texts pandas reads as Timestamps: in ISO, American and compact forms,
# a bare month, a time of day, on either side; missing dates late in the column, in several batches.
DATE_TEXTS = ["col[d] > '2020-06-01'", "col[d] >= '2020-06-01 06:00:00'", "col[d] < '06/01/2020'",
              "col[d] <= '20200601'", "col[d] == '2020-06-01T12:00'", "col[d] != '2020-06-01 12:00:00.000000'",
              "'2020-06' < col[d]", "col[d] > 'June 1 2020' and col[d] < '2021-03-01'",
              "col[d] > '2020-06-01' or col[i] < 3"]
# Texts that leave Spark's path: pandas refuses them (no date; a zone beside naive dates) or reads
# them finer than Spark keeps; the step gives pandas' answer or error all the same.
DATE_TEXTS_PANDAS = ["col[d] > 'abc'", "col[d] > '2020-06-01T00:00:00+02:00'",
                     "col[d] == '2020-06-01T00:00:00+00:00'", "col[d] >= '2020-06-01 12:00:00.000000001'",
                     "col[d] > ''"]


def date_frame(rows=3000):
    when = pd.Series(pd.date_range("2020-01-01", periods=rows, freq="3h"))
    when[rows - 40:rows - 30] = pd.NaT
    return pd.DataFrame({"i": range(rows), "d": when})


@pytest.mark.parametrize("zone", ["UTC", "America/New_York"])
def test_spark_date_time_beside_a_text_is_spark_own_comparison(zone, spark_pandas):
    """No row crosses to Python, and the rows are pandas' (also in a session zone with summer time)."""
    session = spark_pandas.from_pandas(FRAME).spark.frame().sparkSession
    before = session.conf.get("spark.sql.session.timeZone")
    session.conf.set("spark.sql.session.timeZone", zone)
    try:
        frame = spark_pandas.from_pandas(date_frame()).spark.repartition(4)
        for e in DATE_TEXTS:
            assert "python" not in spark_plan(WrangleC().run_step(frame, step("RUN_FILTER", FILTER_EXPRESSION=e))).lower(), e
        assert filter_differences(frame, DATE_TEXTS + DATE_TEXTS_PANDAS) == {}
    finally:
        session.conf.set("spark.sql.session.timeZone", before)
