"""The filter step on the lazy engines gives pandas' answer: the rows pandas keeps for every column
kind (categorical, float32, date-time beside a text, lists of literals), or pandas' error at the
step, not when the result is computed."""
import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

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
