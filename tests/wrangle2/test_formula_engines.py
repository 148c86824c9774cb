"""Every column form on Dask (threads and distributed workers) and pandas-on-Spark gives pandas'
answer on the same cells, in its engine's column type; and every formula evaluates with an empty
`__builtins__`, as the formula language evaluates column-wise formulas."""
import os
import pickle
import sys

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from formula_columns import (CHANGING, GAP_KINDS, GAP_ROWS, Col, as_series, call, entries, frame, gap_frame, is_missing,
                              read_only, same_cells, substituted)
from wrangle_support import spark_jobs
from velmoracore.wrangle2 import WrangleC2

ENTRIES = entries()
IDS = [e[1] for e in ENTRIES]
ROWS = 6


def pandas_answer(method, args, pdf):
    try:
        return call(method, "PANDAS", pdf, args, len(pdf)), None
    except Exception as e:  # the engine must fail the same way
        return None, type(e)


def check_engine_result(name, got, expected, rows):
    if name in CHANGING:
        assert len(as_series(got, rows)) == rows
        return
    same_cells(as_series(got, rows), as_series(expected, rows))


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("category, name, method, args", ENTRIES, ids=IDS)
def test_dask_gives_pandas_answer(category, name, method, args):
    ddf = dd.from_pandas(frame(), npartitions=2)
    pdf = ddf.compute()
    expected, error = pandas_answer(method, args, pdf)
    with dask.config.set(scheduler="threads"):
        if error is not None:
            with pytest.raises(error):
                as_series(call(method, "DASK", ddf, args, ROWS), ROWS)
            return
        got = call(method, "DASK", ddf, args, ROWS)
        if isinstance(expected, (pd.Series, np.ndarray)):
            assert isinstance(got, dd.Series), type(got)
        check_engine_result(name, got, expected, ROWS)


def outcome_of(method, engine, columns, args, rows):
    """The column form's answer as a pandas Series, or the type of the error it raises."""
    try:
        with dask.config.set(scheduler="sync"):
            got = call(method, engine, columns, args, rows)
            if isinstance(got, dd.Series):
                parts = dask.compute(*got.to_delayed())
                # Every part holds the declared type, whatever rows it holds.
                assert [str(p.dtype) for p in parts] == [str(got.dtype)] * len(parts), (method, got.dtype, parts)
                return pd.concat(parts).reset_index(drop=True)
        return as_series(got, rows)
    except AssertionError:
        raise
    except Exception as e:
        return type(e)


def same_kind_of_cells(got, want):
    """Cell by cell as same_cells, and a truth value only where a truth value is expected."""
    same_cells(got, want)
    for g, w in zip(got.tolist(), want.tolist()):
        if not is_missing(w):
            assert isinstance(g, (bool, np.bool_)) == isinstance(w, (bool, np.bool_)), (list(got), list(want))


GAP_CASES = [pytest.param(*e, kind, id=f"{e[1]}-{kind}") for e in ENTRIES for kind in GAP_KINDS
             if kind == "as declared" or list(map(repr, substituted(e[3], kind))) != list(map(repr, e[3]))]


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("category, name, method, args, kind", GAP_CASES)
def test_dask_answers_whatever_the_partitioning_with_partitions_of_gaps_only(category, name, method, args, kind):
    pdf = dd.from_pandas(gap_frame(), npartitions=1).compute()  # the cells as Dask holds them
    args = substituted(args, kind)
    want = outcome_of(method, "PANDAS", pdf, args, GAP_ROWS)
    for parts in (1, 3, 7):
        got = outcome_of(method, "DASK", dd.from_pandas(pdf, npartitions=parts), args, GAP_ROWS)
        if isinstance(want, type) or isinstance(got, type):
            assert got is want, (parts, got, want)
        elif name not in CHANGING:
            same_kind_of_cells(got, want)


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("category, name, method, args", ENTRIES, ids=IDS)
def test_every_column_form_reads_a_read_only_array_as_a_writable_one(category, name, method, args):
    columns = read_only(frame())
    assert not any(v.flags.writeable for v in columns.values())
    writable = {k: v.copy() for k, v in columns.items()}
    want = outcome_of(method, "PANDAS", writable, args, ROWS)
    got = outcome_of(method, "PANDAS", columns, args, ROWS)
    if isinstance(want, type) or isinstance(got, type):
        assert got is want
    elif name not in CHANGING:
        same_kind_of_cells(got, want)


def test_dask_results_assign_to_their_frame():
    ddf = dd.from_pandas(frame(), npartitions=2)
    with dask.config.set(scheduler="threads"):
        ddf["upper"] = WrangleC2.vmr_upper_fast("DASK", ROWS, ddf["text"])
        ddf["pick"] = WrangleC2.vmr_if_fast("DASK", ROWS, ddf["flag"], ddf["num"], 0.0)
        ddf["size"] = WrangleC2.vmr_len_fast("DASK", ROWS, "ab")
        out = ddf.compute()
    assert [v if isinstance(v, str) else None for v in out["upper"].tolist()] == [
        "AB", None, "CD E", "X1", "HELLO WORLD", "ÉCOLE"]
    assert out["pick"].tolist() == [1.5, 0.0, -2.0, 0.0, 0.25, 0.0]
    assert out["size"].tolist() == [2] * ROWS


def test_missing_dates_keep_the_decided_rules_on_dask():
    ddf = dd.from_pandas(frame(), npartitions=3)
    with dask.config.set(scheduler="threads"):
        week = WrangleC2.vmr_week_of_year_fast("DASK", ROWS, ddf["date"]).compute()
        leap = WrangleC2.vmr_is_leap_year_fast("DASK", ROWS, ddf["date"]).compute()
    pdf = frame()
    pd.testing.assert_series_equal(week, WrangleC2.vmr_week_of_year_fast("PANDAS", ROWS, pdf["date"]))
    pd.testing.assert_series_equal(leap, WrangleC2.vmr_is_leap_year_fast("PANDAS", ROWS, pdf["date"]))
    assert is_missing(leap[1]) and is_missing(week[1])


# Columns whose first partitions give pandas one type and the last another: a date column with a
# gap, texts of objects with a gap, a zero divisor, all in the last partition only.
DASK_LATE_ROWS = 3000
DASK_LATE = pd.DataFrame({
    "d": pd.Series(pd.date_range("2020-01-01", periods=DASK_LATE_ROWS, freq="h")).mask(
        pd.RangeIndex(DASK_LATE_ROWS) == 2900),
    "t": pd.Series(["ab"] * (DASK_LATE_ROWS - 1) + [None], dtype=object),
    "n": np.arange(DASK_LATE_ROWS, dtype=np.int32),
    "z": np.arange(DASK_LATE_ROWS, dtype=np.int32) - 2950,
})


@pytest.mark.parametrize("method, args", [
    ("vmr_year_fast", ["d"]), ("vmr_hour_fast", ["d"]), ("vmr_len_fast", ["t"]), ("vmr_mod_fast", ["n", "z"]),
    ("vmr_quotient_fast", ["n", "z"]),
], ids=["YEAR", "HOUR", "LEN", "MOD", "QUOTIENT"])
def test_dask_column_forms_hold_their_declared_type_in_every_partition(method, args):
    with dask.config.set({"dataframe.convert-string": False}):  # the texts stay objects, as pandas'
        ddf = dd.from_pandas(DASK_LATE, npartitions=3)
    want = getattr(WrangleC2, method)("PANDAS", DASK_LATE_ROWS, *[DASK_LATE[a] for a in args])
    got = getattr(WrangleC2, method)("DASK", DASK_LATE_ROWS, *[ddf[a] for a in args])
    assert got.dtype == want.dtype
    parts = dask.compute(*got.to_delayed(), scheduler="synchronous")
    assert [p.dtype for p in parts] == [got.dtype] * len(parts)
    same_cells(pd.concat(parts), want)


# An object column whose first partitions hold no text: the type of each form's answer is read
# from made-up rows of an object column, which must stay objects where pandas' default text type
# is its own (pandas would read them as a column of that type, whose answers differ).
TEXTS_LATE = pd.Series([None] * 4000 + ["ab", "Ab C", "ß x"] * 400, dtype=object, name="t")


@pytest.mark.parametrize("method", ["vmr_upper_fast", "vmr_proper_fast", "vmr_istitle_fast", "vmr_isalpha_fast",
                                    "vmr_len_fast", "vmr_trim_fast"])
def test_dask_texts_of_an_object_column_with_no_text_first_are_pandas_answer(method):
    with dask.config.set({"dataframe.convert-string": False}):  # the texts stay objects, as pandas'
        column = dd.from_pandas(TEXTS_LATE, npartitions=4)
    want = getattr(WrangleC2, method)("PANDAS", len(TEXTS_LATE), TEXTS_LATE)
    got = getattr(WrangleC2, method)("DASK", len(TEXTS_LATE), column)
    assert got.dtype == want.dtype
    parts = dask.compute(*got.to_delayed(), scheduler="synchronous")
    assert [p.dtype for p in parts] == [want.dtype] * len(parts)
    pd.testing.assert_series_equal(pd.concat(parts), want)
    assert [type(v) for v in pd.concat(parts)] == [type(v) for v in want]  # None stays None, not NaN


def test_partition_runs_pickle():
    ddf = dd.from_pandas(frame(), npartitions=2)
    got = WrangleC2.vmr_proper_fast("DASK", ROWS, ddf["text"])
    graph = dict(got.__dask_graph__())
    runners = [v for v in pickle.loads(pickle.dumps(list(graph.values()))) if "partition_run" in repr(v)]
    assert runners, "the partition runner travels by pickle"


# ---- distributed workers ----

@pytest.fixture(scope="module")
def cluster_client():
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
    client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()


DISTRIBUTED = ["ABS", "EXP", "HYPOT", "UPPER", "PROPER", "ISTITLE", "IF", "IS_EQUAL", "WEEK_OF_YEAR", "IS_LEAP_YEAR",
               "EDATE_M"]


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("category, name, method, args", [e for e in ENTRIES if e[1] in DISTRIBUTED],
                         ids=[n for n in IDS if n in DISTRIBUTED])
def test_distributed_workers_give_pandas_answer(cluster_client, category, name, method, args):
    ddf = dd.from_pandas(frame(), npartitions=2)
    pdf = ddf.compute(scheduler="threads")
    expected, _ = pandas_answer(method, args, pdf)
    got = call(method, "DASK", ddf, args, ROWS)
    same_cells(got.compute().reset_index(drop=True), as_series(expected, ROWS))


# ---- pandas-on-Spark ----

SPARK = ["ABS", "EXP", "ROUND", "HYPOT", "SUM", "UPPER", "PROPER", "LEN", "LEFT", "ISTITLE", "CONCAT", "IF",
         "IS_EQUAL", "AND", "IFNA", "WEEK_OF_YEAR", "IS_LEAP_YEAR", "DAY_NAME", "EDATE_M", "DAYS", "PI"]


@pytest.fixture(scope="module")
def spark(spark_pandas):
    assert os.environ["PYSPARK_PYTHON"] == sys.executable  # workers run this interpreter
    return spark_pandas


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("category, name, method, args", [e for e in ENTRIES if e[1] in SPARK],
                         ids=[n for n in IDS if n in SPARK])
def test_spark_gives_pandas_answer(spark, category, name, method, args):
    psdf = spark.from_pandas(frame())
    pdf = psdf.to_pandas()
    expected, error = pandas_answer(method, args, pdf)
    assert error is None
    got = call(method, "SPARK", psdf, args, ROWS)
    if isinstance(expected, (pd.Series, np.ndarray)):
        assert isinstance(got, spark.Series), type(got)
    check_engine_result(name, got, expected, ROWS)


@pytest.mark.filterwarnings("ignore")
def test_spark_results_assign_to_their_frame(spark):
    psdf = spark.from_pandas(frame())
    psdf["upper"] = WrangleC2.vmr_upper_fast("SPARK", ROWS, psdf["text"])
    psdf["pick"] = WrangleC2.vmr_if_fast("SPARK", ROWS, psdf["flag"], psdf["num"], 0.0)
    with spark.option_context("compute.ops_on_diff_frames", True):
        psdf["size"] = WrangleC2.vmr_len_fast("SPARK", ROWS, "ab")
    out = psdf.to_pandas().sort_index()
    assert out["upper"].tolist() == ["AB", None, "CD E", "X1", "HELLO WORLD", "ÉCOLE"]
    assert out["pick"].tolist() == [1.5, 0.0, -2.0, 0.0, 0.25, 0.0]
    assert out["size"].tolist() == [2] * ROWS


# Column forms whose answers are texts, numbers and Booleans, without and with missing cells, of one
# column and of several.
WORDS = frame().assign(word=["ab", "c", "Dd", "e f", "gh", "i"])
DECLARED = {
    "texts": ("vmr_upper_fast", [Col("word")]),
    "texts with missing cells": ("vmr_upper_fast", [Col("text")]),
    "whole numbers": ("vmr_abs_fast", [Col("int")]),
    "numbers with missing cells": ("vmr_len_fast", [Col("text")]),
    "Booleans": ("vmr_not_fast", [Col("flag")]),
    "Booleans with missing cells": ("vmr_istitle_fast", [Col("text")]),
    "numbers of several columns": ("vmr_if_fast", [Col("flag"), Col("num"), 0.0]),
    "texts of several columns": ("vmr_concat_fast", [Col("word"), "-", Col("text")]),
}


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("name", DECLARED)
def test_spark_column_forms_are_declared_by_rule_without_a_job(spark, name):
    from pyspark.sql import SparkSession

    import velmoracore.wrangle  # noqa: F401  (the work on each batch the forms run through)

    session = SparkSession.getActiveSession()
    method, args = DECLARED[name]
    psdf = spark.from_pandas(WORDS)
    want = as_series(call(method, "PANDAS", WORDS, args, ROWS), ROWS)
    # The type comes from the columns' types: no call, the first one included, runs a job to find
    # it, and pandas on Spark is told pandas' answer's.
    for _ in range(2):
        jobs, got = spark_jobs(session, lambda: call(method, "SPARK", psdf, args, ROWS))
        assert jobs == 0
    assert got.dtype == want.dtype
    # Every batch holds the declared type: the computed column is pandas' answer, in its type.
    computed = got.to_pandas().sort_index().reset_index(drop=True)
    assert computed.dtype == got.dtype
    same_cells(computed, want)


# A column whose first rows give pandas one type and a later batch another: whole numbers Spark holds
# nullable with a missing cell late (pandas reads them as float64), texts whose first 1 100 rows are
# missing. Each call is declared by the rule over the columns' types, whatever the first rows hold.
LATE_ROWS = 3000
LATE = {
    "whole numbers missing late": ("vmr_abs_fast", ["i"]),
    "counts of texts missing first": ("vmr_len_fast", ["t"]),
    "texts of texts missing first": ("vmr_upper_fast", ["t"]),
    "truths of texts missing first": ("vmr_istitle_fast", ["t"]),
    "texts of two columns": ("vmr_concat_fast", ["t", "-", "t"]),
}


@pytest.fixture
def spark_small_batches(spark, monkeypatch):
    from pyspark.sql import SparkSession

    from engine_cases_long import spark_batches_checked

    conf = SparkSession.getActiveSession().conf
    before = conf.get("spark.sql.execution.arrow.maxRecordsPerBatch")
    conf.set("spark.sql.execution.arrow.maxRecordsPerBatch", "300")
    with spark_batches_checked(monkeypatch):
        yield spark
    conf.set("spark.sql.execution.arrow.maxRecordsPerBatch", before)


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("name", LATE)
def test_spark_column_forms_hold_their_declared_type_on_every_batch(spark_small_batches, name):
    from pyspark.sql import SparkSession

    import velmoracore.wrangle  # noqa: F401  (the work on each batch the forms run through)

    session = SparkSession.getActiveSession()
    rows = [(None if i == 2500 else i, None if i < 1100 else ("Ab cd" if i % 3 else "x y"))
            for i in range(LATE_ROWS)]
    psdf = session.createDataFrame(rows, "i long, t string").pandas_api()
    pdf = psdf.to_pandas()
    method, args = LATE[name]
    want = getattr(WrangleC2, method)("PANDAS", LATE_ROWS, *[pdf[a] if a in pdf.columns else a for a in args])
    jobs, got = spark_jobs(session, lambda: getattr(WrangleC2, method)(
        "SPARK", LATE_ROWS, *[psdf[a] if a in pdf.columns else a for a in args]))
    assert jobs == 0
    assert got.dtype == want.dtype
    # Every batch the call's function returns holds the declared type (spark_batches_checked fails
    # one that does not), and the column is pandas' answer.
    computed = got.to_pandas().sort_index()
    assert computed.dtype == want.dtype
    same_cells(computed.reset_index(drop=True), want.reset_index(drop=True))


@pytest.mark.filterwarnings("ignore")
def test_spark_batch_its_declared_type_cannot_hold_fails_naming_the_form_and_column(spark_small_batches):
    from pyspark.sql import SparkSession

    import velmoracore.wrangle  # noqa: F401

    # Whole numbers Spark holds nullable are declared float64, which cannot hold these unchanged.
    rows = [(None if i == 2500 else 2**60 + i,) for i in range(LATE_ROWS)]
    psdf = SparkSession.getActiveSession().createDataFrame(rows, "i long").pandas_api()
    got = WrangleC2.vmr_abs_fast("SPARK", LATE_ROWS, psdf["i"])
    assert got.dtype == np.float64
    with pytest.raises(Exception, match=r"WrangleC2\.vmr_abs_fast on column 'i': a part's column holds int64"):
        got.to_pandas()


# ---- evaluation with an empty __builtins__ ----

def evaluated(expression, names):
    try:
        return eval(expression, {"__builtins__": {}}, names), None
    except Exception as e:
        return None, e


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("category, name, method, args", ENTRIES, ids=IDS)
def test_forms_need_no_builtins(category, name, method, args):
    pdf = frame()
    names = {"WrangleC2": WrangleC2, **{f"a{i}": pdf[a.name] if isinstance(a, Col) else a for i, a in enumerate(args)}}
    listed = ", ".join(f"a{i}" for i in range(len(args)))
    got, err = evaluated(f"WrangleC2.{method}('PANDAS', {ROWS}{', ' if args else ''}{listed})", names)
    expected, error = pandas_answer(method, args, pdf)
    if error is not None:
        assert type(err) is error, repr(err)
    else:
        assert err is None, repr(err)
        check_engine_result(name, got, expected, ROWS)
    # The scalar form on the cells of the first row.
    scalar = method[: -len("_fast")]
    cells = {f"a{i}": (pdf[a.name][0].item() if hasattr(pdf[a.name][0], "item") else pdf[a.name][0])
             if isinstance(a, Col) else a for i, a in enumerate(args)}
    try:
        want = getattr(WrangleC2, scalar)(*cells.values())
    except Exception as e:
        want = type(e)
    got, err = evaluated(f"WrangleC2.{scalar}({listed})", {"WrangleC2": WrangleC2, **cells})
    if isinstance(want, type):
        assert type(err) is want, repr(err)
    else:
        assert err is None, repr(err)
        if name not in CHANGING:
            assert got == want or (is_missing(got) and is_missing(want)), (got, want)


@pytest.mark.filterwarnings("ignore")
def test_nested_widened_values_meet_frame_columns(spark):
    # A nested form's single value comes back as an engine column of its own; the outer form
    # lines it up with the frame's column.
    pdf = frame()
    expected = WrangleC2.vmr_concat_fast("PANDAS", ROWS, pdf["text"], "-", WrangleC2.vmr_len_fast("PANDAS", ROWS, "ab"))
    ddf = dd.from_pandas(pdf, npartitions=2)
    with dask.config.set(scheduler="threads"):
        got = WrangleC2.vmr_concat_fast("DASK", ROWS, ddf["text"], "-", WrangleC2.vmr_len_fast("DASK", ROWS, "ab"))
        same_cells(as_series(got, ROWS), as_series(expected, ROWS))
    psdf = spark.from_pandas(pdf)
    got = WrangleC2.vmr_concat_fast("SPARK", ROWS, psdf["text"], "-", WrangleC2.vmr_len_fast("SPARK", ROWS, "ab"))
    assert isinstance(got, spark.Series)
    same_cells(got.to_pandas().sort_index().reset_index(drop=True), as_series(expected, ROWS))


# An argument every row would refuse is refused at the call on Dask, as on pandas, not once the
# partitions are computed.
@pytest.mark.parametrize("name, dates, args", [
    ("round", False, ("x",)), ("trunc", False, (None,)), ("log", False, ("x",)), ("edate_d", True, ("x",)),
])
def test_a_bad_argument_is_refused_at_the_call_on_dask(name, dates, args):
    pdf = pd.Series(pd.to_datetime(["2020-01-01", None, "2021-01-01"])) if dates else pd.Series([1.25, 2.5, None])
    form = getattr(WrangleC2, f"vmr_{name}_fast")
    with pytest.raises((TypeError, ValueError)) as on_pandas:
        form("PANDAS", 3, pdf, *args)
    with pytest.raises(on_pandas.type):
        form("DASK", 3, dd.from_pandas(pdf, npartitions=2), *args)
