"""The filter and the sort run on the lazy engines as the one executor plans a kind whose own plan
makes the whole result: the result holds the input's columns in the input's types in every computed
partition, also where the kept rows, the texts and the missing cells are only in the last partition
of a frame longer than 1 024 rows, a formula column nothing reads after the step is never computed,
the values are pandas', the given frame (its plan too) is left as it was, and pandas on Spark calls
no Python function where Spark's own test or sort answers as pandas does."""
import warnings

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

import velmoracore.wrangle as wrangle
from dask_partitions import CountingReader, partition_differences, planned, python_functions
from wrangle_support import plain_dask_text, step, to_pandas
from velmoracore.wrangle import WrangleC

ROWS = 3000


def given():
    """The rows a filter keeps, the texts and a sort key's missing cells only in the last of 3 partitions."""
    i = np.arange(ROWS)
    return pd.DataFrame({
        "i": i,
        "x": np.where(i < 2500, 1.0, np.where(i % 9 == 0, np.nan, i % 13)),
        # no text in the first rows: a text test judges the column by the texts of the last partition
        "s": pd.Series([None] * 2200 + [f"a{k}" if k % 3 else f"b{k}" for k in range(ROWS - 2200)], dtype=object),
        "c": pd.Categorical(np.where(i < 2800, "p", "q")),
        "d": pd.Timestamp("2020-01-01") + pd.to_timedelta(i % 400, unit="D"),
    })


KINDS = {
    "filter": step("RUN_FILTER", FILTER_EXPRESSION="col[x] > 5"),
    "filter of texts": step("RUN_FILTER", FILTER_EXPRESSION="col[s].startswith('a')"),
    "filter of dates": step("RUN_FILTER", FILTER_EXPRESSION="col[d] > '2020-12-01' and col[c] == 'q'"),
    "sort": step("SORT", COLUMN_LIST=["x", "i"], ASCENDING_LIST=[False, True]),
    "sort of texts": step("SORT", COLUMN_LIST=["s"], ASCENDING_LIST=[False]),
}
UNREAD = step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION="col[i] * 2")


def ran(frame, s):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        return WrangleC().run_step(frame, s)


@pytest.fixture(params=[None, 1000], ids=["as it is", "shuffled"])
def one_task_rows(request, monkeypatch):
    """The sort in one task (this frame's rows are fewer than the bound), or by its ranges."""
    if request.param is not None:
        monkeypatch.setattr(wrangle, "__sort_one_task_rows__", request.param)


@pytest.mark.parametrize("kind", KINDS)
def test_dask_partitions_hold_the_input_types_and_pandas_values(kind, one_task_rows, capsys):
    pdf = given()
    with plain_dask_text(), dask.config.set(scheduler="sync"):
        frame = dd.from_pandas(pdf, npartitions=3)
        name, types = frame._name, frame.dtypes.copy()
        out = ran(frame, KINDS[kind])
        pd.testing.assert_series_equal(out.dtypes, types)
        assert partition_differences(out) == []
        got = out.compute()
        # the given frame keeps its plan, its types and its rows
        assert frame._name == name
        pd.testing.assert_series_equal(frame.dtypes, types)
        pd.testing.assert_frame_equal(frame.compute(), pdf)
    pd.testing.assert_frame_equal(got, ran(pdf.copy(), KINDS[kind]))


@pytest.mark.parametrize("kind", KINDS)
def test_dask_plans_nothing_of_a_formula_column_nothing_reads_after_the_step(kind, one_task_rows, capsys):
    pdf = given()
    with plain_dask_text(), dask.config.set(scheduler="sync"):
        plain = ran(dd.from_pandas(pdf, npartitions=3), KINDS[kind])
        out = ran(ran(dd.from_pandas(pdf, npartitions=3), UNREAD), KINDS[kind])
        assert planned(out[["i", "c"]]) == planned(plain[["i", "c"]])
        assert "Mul" in planned(out[["i", "f"]])
        got = out.compute()
    pd.testing.assert_frame_equal(got, ran(ran(pdf.copy(), UNREAD), KINDS[kind]))


@pytest.mark.parametrize("scheduler", ["sync", "threads"])
@pytest.mark.parametrize("kind", ["filter of texts", "sort"])
def test_a_dask_step_after_a_formula_and_its_result_read_the_source_once(kind, scheduler, one_task_rows, capsys):
    """The pass at the step keeps the frame below the formula column, which the result then reads."""
    pdf = given()
    bounds = np.linspace(0, ROWS, 7).astype(int)
    reader = CountingReader(lambda i: pdf.iloc[bounds[i]:bounds[i + 1]])
    with plain_dask_text(), dask.config.set(scheduler=scheduler):
        # (the formula step reads the first partition for its first rows, which the frame then reads as read)
        frame = ran(dd.from_map(reader, range(6), meta=pdf.iloc[:0]), UNREAD)
        got = ran(frame, KINDS[kind]).compute()
    assert dict(reader.reads) == {i: 1 for i in range(6)}
    pd.testing.assert_frame_equal(got, ran(ran(pdf.copy(), UNREAD), KINDS[kind]))


def test_a_dask_filter_that_fails_only_in_the_last_partition_fails_at_the_step(capsys):
    """pandas refuses to order a text against a number; the one text is in the last rows."""
    pdf = given().assign(m=lambda f: pd.Series(np.arange(ROWS) % 7, dtype=object))
    pdf.loc[2990, "m"] = "seven"
    s = step("RUN_FILTER", FILTER_EXPRESSION="col[m] > 3")
    with pytest.raises(TypeError) as pandas_error:
        ran(pdf.copy(), s)
    with plain_dask_text(), dask.config.set(scheduler="sync"):
        frame = dd.from_pandas(pdf, npartitions=3)
        with pytest.raises(TypeError) as dask_error:
            ran(frame, s)
        pd.testing.assert_frame_equal(frame.compute(), pdf)
    assert str(dask_error.value) == str(pandas_error.value)


@pytest.mark.parametrize("kind", KINDS)
def test_pandas_on_spark_keeps_the_input_types_and_calls_no_python_function(kind, spark_pandas, capsys):
    pdf = given()
    frame = spark_pandas.from_pandas(pdf)
    types = frame.dtypes.copy()
    out = ran(frame, KINDS[kind])
    pd.testing.assert_series_equal(out.dtypes, types)
    assert python_functions(out) == 0
    want = ran(pdf.copy(), KINDS[kind])
    got = to_pandas(out)
    pd.testing.assert_frame_equal(got, want, check_dtype=False, check_categorical=False)
    assert list(got.dtypes.astype(str)) == list(want.dtypes.astype(str))
    pd.testing.assert_frame_equal(to_pandas(frame), pdf, check_categorical=False)
