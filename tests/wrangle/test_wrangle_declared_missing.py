"""Missing values and update values run on the lazy engines as the one executor plans their declared
work: every Dask partition and every pandas-on-Spark batch holds the declared types where the cells
a fill or a replacement changes stand only in the last partition of the frame, the values are
pandas', what the result does not read is not computed, and the given frame is left as it was where
the step makes a new frame, or changed in place where it works in place."""
import warnings

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from dask_partitions import CONCATENATIONS, batch_differences, partition_differences, planned
from wrangle_support import plain_dask_text, step, to_pandas
from velmoracore.wrangle import WrangleC

ROWS = 3000


def planned_beside(frame):
    """The kinds of expression of the frame's optimised plan, a concatenation of one frame aside."""
    return planned(frame, aside=CONCATENATIONS)


def given():
    """Missing cells and the value replaced only in the last of 3 partitions (rows 2000 on)."""
    i = np.arange(ROWS)
    p = (i * 0.5).astype(float)
    p[[2950, 2990]] = np.nan
    # an average near 2**62, whose sum wraps in 64 bits
    n = pd.array([2**62] * ROWS, dtype="Int64")
    n[2960] = pd.NA
    t = np.array([f"w{k % 7}" for k in range(ROWS)], dtype=object)
    t[2970] = None
    t[[2980, 2985]] = "12"
    return pd.DataFrame({"i": i, "p": p, "n": n, "t": t})


def missing(technique, columns=None, value=None):
    params = {"HANDLE_MISSING_TECHNIQUE": technique}
    if columns is not None:
        params["COLUMN_LIST"] = columns
    if value is not None:
        params["HANDLE_MISSING_CUSTOM_VALUE"] = value
    return step("HANDLE_MISSING", **params)


def update(column, old, new):
    return step("UPDATE_VALUES", COLUMN_NAME=column, OLD_VALUE=old, NEW_VALUE=new)


KINDS = {
    "delete": missing("delete"),
    "delete of listed columns": missing("delete", ["p"]),
    "custom number into every column": missing("custom", value="7"),
    "custom text into listed numbers": missing("custom", ["p"], "x"),
    "custom number, no value given": missing("custom", ["p", "t"]),
    "average": missing("average", ["p", "t"]),
    "average of nullable whole numbers": missing("average", ["n"]),
    "minimum": missing("minimum", ["p"]),
    "polynomial": missing("polynomial", ["p"]),
    "replace a text by a number": update("t", "12", 3),
    "blank a whole number": update("i", "2999", None),
    "fill texts with a text": update("t", None, "x"),
}
# The steps that make a new frame (rows dropped, the whole frame filled), as their declaration says;
# the others set their columns in the given frame, which they give back.
NEW_FRAME = {kind for kind, s in KINDS.items() if WrangleC.step_columns(s, list(given().columns))["given"] != "in place"}


def test_the_steps_that_drop_rows_or_fill_the_whole_frame_declare_a_new_frame():
    assert NEW_FRAME == {"delete", "delete of listed columns", "custom number into every column"}
# pandas on Spark keeps one type of value per column: it refuses, at the step, a number into texts and
# a text into numbers where the column holds a cell the step would change.
SPARK_REFUSES = {"custom number into every column", "custom text into listed numbers", "replace a text by a number"}
# The column each in-place step changes.
CHANGED = {"custom text into listed numbers": "p", "custom number, no value given": "p", "average": "p",
           "minimum": "p", "polynomial": "p", "replace a text by a number": "t", "blank a whole number": "i",
           "fill texts with a text": "t"}


def ran(frame, kind):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        return WrangleC().run_step(frame, KINDS[kind])


@pytest.mark.parametrize("kind", KINDS)
def test_every_dask_partition_holds_the_declared_types(kind, capsys):
    pdf = given()
    with plain_dask_text():
        out = ran(dd.from_pandas(pdf, npartitions=3), kind)
        want = ran(pdf.copy(), kind)
        assert partition_differences(out, scheduler="sync") == []
        pd.testing.assert_frame_equal(out.compute(scheduler="sync"), want)


@pytest.mark.parametrize("kind", KINDS)
def test_every_spark_batch_holds_the_declared_types(kind, spark_pandas, capsys):
    pdf = given()
    if kind in SPARK_REFUSES:
        with pytest.raises(TypeError, match="one type of value per column"):
            ran(spark_pandas.from_pandas(pdf), kind)
        return
    out = ran(spark_pandas.from_pandas(pdf), kind)
    want = ran(pdf.copy(), kind)
    assert batch_differences(out) == []
    got = to_pandas(out)
    assert list(got.dtypes.astype(str)) == list(want.dtypes.astype(str))
    pd.testing.assert_frame_equal(got, want, check_index_type=False)


@pytest.mark.parametrize("kind", sorted(set(CHANGED) - {"average of nullable whole numbers"}))
def test_dask_plans_nothing_of_a_changed_column_the_result_does_not_read(kind, capsys):
    pdf = given()
    with plain_dask_text(), dask.config.set(scheduler="sync"):
        out = ran(dd.from_pandas(pdf, npartitions=3), kind)
        kept = [c for c in ["i", "n"] if c != CHANGED[kind]]
        plain = dd.from_pandas(pdf, npartitions=3)
        assert planned_beside(out[kept]) == planned_beside(plain[kept])
        assert planned_beside(out[[*kept, CHANGED[kind]]]) != planned_beside(plain[kept])
        pd.testing.assert_frame_equal(out[kept].compute(), pdf[kept])


@pytest.mark.parametrize("engine", ["dask", "spark"])
@pytest.mark.parametrize("kind", KINDS)
def test_the_given_frame_is_changed_only_where_the_step_works_in_place(kind, engine, request, capsys):
    pdf = given()
    with plain_dask_text(), dask.config.set(scheduler="sync"):
        if engine == "dask":
            frame = dd.from_pandas(pdf, npartitions=3)
        else:
            frame = request.getfixturevalue("spark_pandas").from_pandas(pdf)
        if engine == "spark" and kind in SPARK_REFUSES:
            with pytest.raises(TypeError):
                ran(frame, kind)
            pd.testing.assert_frame_equal(to_pandas(frame), pdf, check_index_type=False)
            return
        out = ran(frame, kind)
        after = to_pandas(frame)
    if kind in NEW_FRAME:
        assert out is not frame
        pd.testing.assert_frame_equal(after, pdf, check_index_type=False)
    else:
        assert out is frame
        pd.testing.assert_frame_equal(after, ran(pdf.copy(), kind), check_index_type=False)


@pytest.mark.parametrize("kind", ["custom text into listed numbers", "blank a whole number"])
def test_an_in_place_step_that_asks_the_data_gives_the_given_frame_reading_the_source_once(kind, capsys):
    """Whether the column misses a cell (holds the old value) is found in the pass that keeps the
    partitions; the given frame, which is the result, then reads them."""
    from dask_partitions import CountingReader

    pdf = given()
    bounds = [0, 1000, 2000, ROWS]
    reader = CountingReader(lambda k: pdf.iloc[bounds[k]:bounds[k + 1]])
    with plain_dask_text(), dask.config.set(scheduler="sync"):
        frame = dd.from_map(reader, range(3), meta=pdf.iloc[:0])
        reader.reads.clear()
        out = ran(frame, kind)
        assert out is frame
        got = frame.compute()
    assert dict(reader.reads) == {0: 1, 1: 1, 2: 1}
    pd.testing.assert_frame_equal(got, ran(pdf.copy(), kind))


def test_spark_asks_whether_the_columns_a_fill_may_refuse_miss_a_cell_in_one_select(spark_pandas, tmp_path, capsys):
    """A number into several text columns, which pandas on Spark cannot hold, is refused only where
    a column misses a cell: whether each does is found in one Spark select for them all (whose
    collect runs up to two jobs, as each column's own any did)."""
    from pyspark.sql import SparkSession

    from wrangle_support import spark_jobs

    pdf = pd.DataFrame({"p": [1.5, np.nan, 3.0] * 400, **{f"t{k}": ["a", "b", "c"] * 400 for k in range(4)}})
    pdf.to_parquet(tmp_path / "f.parquet")
    frame = spark_pandas.read_parquet(str(tmp_path / "f.parquet"))
    jobs, out = spark_jobs(SparkSession.getActiveSession(), lambda: ran_step(frame, missing("custom", value="7")))
    assert jobs <= 2
    pd.testing.assert_frame_equal(to_pandas(out), WrangleC().run_step(pdf.copy(), missing("custom", value="7")))


def ran_step(frame, the_step):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        return WrangleC().run_step(frame, the_step)
