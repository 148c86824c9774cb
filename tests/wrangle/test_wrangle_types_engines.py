"""Change type, missing values and update values give pandas' answer on Dask and pandas on Spark
where pandas decides from the whole column (column types, the text form of dates and durations,
Boolean columns with missing cells) or where pandas on Spark converts by its own rules; Dask
partitions hold the types their frame declares; a column the frame lacks is named with the
columns there are."""
import uuid
import zlib

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from wrangle_support import WrangleC, step, to_pandas

NAN = np.nan


def change(column, target):
    return step("CHANGE_COLUMN_TYPE", COLUMN_NAME=column, COLUMN_TYPE=target)


def fill(columns, value):
    return step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=columns,
                HANDLE_MISSING_CUSTOM_VALUE=value)


def update(column, old, new):
    return step("UPDATE_VALUES", COLUMN_NAME=column, OLD_VALUE=old, NEW_VALUE=new)


def pandas_answer(pdf, s):
    return WrangleC().run_step(pdf.copy(), s)


def partition_types(frame):
    """Each partition's column types that differ from those the Dask frame declares."""
    declared = frame._meta.dtypes
    return [{c: str(t) for c, t in part.dtypes.items() if t != declared[c]}
            for part in dask.compute(*frame.to_delayed())]


# ---- Dask partitions hold the types their frame declares ---------------------------------------

# Missing texts in the first partition only: the others have nothing to fill.
AMOUNTS = pd.DataFrame({"k": range(9), "amount": [None, "12", None, "7", "3", "5", "9", "1", "4"],
                        "flag": [True, False] * 4 + [True], "when": pd.date_range("2024-01-01", periods=9)})
TYPED_STEPS = {
    "fill texts with a number": fill(["amount"], "0"),
    "fill every column with a number": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom"),
    "replace a text by a number": update("amount", "12", 3),
    "blank a Boolean": update("flag", "False", None),
    "fill dates with a text": update("when", None, "x"),
    "dates read from texts": change("amount", "Date Time"),
}


def cells(column):
    """The cells of a column, each with its type; missing ones as None."""
    return [None if pd.isna(v) else (type(v).__name__, v) for v in column.tolist()]


@pytest.mark.parametrize("arrow_texts", [True, False])
@pytest.mark.parametrize("name", TYPED_STEPS)
def test_dask_partitions_hold_the_declared_types(name, arrow_texts):
    s = TYPED_STEPS[name]
    with dask.config.set({"dataframe.convert-string": arrow_texts}):
        frame = dd.from_pandas(AMOUNTS, npartitions=3)
        out = WrangleC().run_step(frame, s)
        assert partition_types(out) == [{}, {}, {}]
        got = out.compute()
    # Dask's Arrow texts hold the texts pandas holds as objects.
    want = pandas_answer(AMOUNTS.astype({"amount": "string[pyarrow]"}) if arrow_texts else AMOUNTS, s)
    for column in want.columns:
        assert (str(got[column].dtype), cells(got[column])) == (str(want[column].dtype), cells(want[column]))


# ---- the text form of dates and durations is the whole column's ---------------------------------

TIMES = pd.DataFrame({
    # Whole days in the first partitions, a time of day in the last one only.
    "dur": pd.to_timedelta(["1D", "2D", "3D", "1D", "4D", "1D 06:00:00"]),
    "when": pd.to_datetime(["2024-01-01", "2024-01-02", "2024-01-03", None, "2024-01-05", "2024-01-06 00:00:00.250"],
                           format="ISO8601"),
    "day": pd.to_datetime(["2024-01-01", "2024-01-02", None, "2024-01-04", "2024-01-05", "2024-01-06"]),
    "days": pd.to_timedelta(["1D", None, "2D", "3D", "1D", "5D"]),
})


@pytest.mark.parametrize("parts", [1, 3])
@pytest.mark.parametrize("column", list(TIMES.columns))
def test_dask_writes_times_as_pandas_writes_the_whole_column(column, parts):
    want = pandas_answer(TIMES, change(column, "Text"))[column]
    got = WrangleC().run_step(dd.from_pandas(TIMES, npartitions=parts), change(column, "Text"))[column].compute()
    assert got.tolist() == want.tolist()


def random_times(seed, kind, unit, fraction):
    rng = np.random.default_rng(seed)
    # Seconds reach years before 1000 (pandas writes them otherwise), the others about 30 to 120 years.
    span = {"s": 6 * 10**10, "ms": 10**12, "us": 10**15, "ns": 4 * 10**18}[unit]
    ticks = rng.integers(-span, span, 200)
    if fraction == "whole days":
        ticks -= ticks % ({"s": 1, "ms": 10**3, "us": 10**6, "ns": 10**9}[unit] * 86400)
    elif fraction == "seconds":
        ticks -= ticks % {"s": 1, "ms": 10**3, "us": 10**6, "ns": 10**9}[unit]
    values = ticks.astype(f"{'m8' if kind == 'duration' else 'M8'}[{unit}]")
    values[rng.random(200) < 0.1] = np.datetime64("NaT") if kind == "date" else np.timedelta64("NaT")
    return pd.Series(values)


@pytest.mark.parametrize("kind", ["date", "duration"])
@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
@pytest.mark.parametrize("fraction", ["whole days", "seconds", "any"])
def test_pandas_text_of_times_is_pandas_own(kind, unit, fraction):
    # The step writes dates and durations itself: the texts are those of pandas' astype(str).
    column = random_times(zlib.crc32(f"{kind} {unit} {fraction}".encode()), kind, unit, fraction)
    pdf = pd.DataFrame({"c": column})
    got = WrangleC().run_step(pdf.copy(), change("c", "Text"))["c"]
    # (a missing time is the text NaT up to pandas 2.x, a missing cell of pandas' text type from 3.0)
    assert got.dtype == column.astype(str).dtype
    assert got.tolist() == column.astype(str).tolist()


# ---- Booleans of columns with missing cells -----------------------------------------------------

NULLABLE = pd.DataFrame({
    "n64": pd.array([1, 0, None, 4], dtype="Int64"),
    "nb": pd.array([True, False, True, None], dtype="boolean"),
    "f64": pd.array([1.5, None, 0.0, 2.0], dtype="Float64"),
    "cat": pd.Categorical(["lo", "", None, "hi"]),
    "whole": pd.array([1, 0, 3, 4], dtype="Int64"),
})


@pytest.mark.parametrize("column", list(NULLABLE.columns))
def test_dask_booleans_of_columns_with_missing_cells(column):
    s = change(column, "Boolean")
    want = pandas_answer(NULLABLE, s)
    out = WrangleC().run_step(dd.from_pandas(NULLABLE, npartitions=2), s)
    assert partition_types(out) == [{}, {}]
    got = out.compute()
    assert str(got[column].dtype) == str(want[column].dtype)
    assert got[column].astype(object).where(got[column].notna(), None).tolist() == \
        want[column].astype(object).where(want[column].notna(), None).tolist()


BOOLEAN_TEXTS = pd.DataFrame({"t": pd.Series(["yes", " No", None, "1", "TRUE", "0"] * 4, dtype=object)})


@pytest.mark.parametrize("texts, missing", [(object, True), ("string[pyarrow]", True), (object, False)])
def test_dask_booleans_of_texts_read_each_partition_once_at_the_step(texts, missing):
    """What the Boolean reading must know at the step (a text that is no Boolean, a missing cell) is
    found in one pass over the partitions."""
    pdf = BOOLEAN_TEXTS.astype({"t": texts})
    if not missing:
        pdf = pdf.dropna().reset_index(drop=True)
    bounds = np.linspace(0, len(pdf), 5).astype(int)
    reads = []

    def read(i):
        reads.append(i)
        return pdf.iloc[bounds[i]:bounds[i + 1]]

    s = change("t", "Boolean")
    with dask.config.set({"scheduler": "sync", "dataframe.convert-string": False}):
        out = WrangleC().run_step(dd.from_map(read, range(4), meta=pdf.iloc[:0], enforce_metadata=False), s)
        assert sorted(reads) == [0, 1, 2, 3]
        got = out.compute()
    pd.testing.assert_frame_equal(got, pandas_answer(pdf, s))


# Other columns beside the one changed: the frame is read whole.
READ_ONCE = pd.DataFrame({"k": range(24), "t": ["yes", " No", None, "1", "TRUE", "0"] * 4,
                          "n": ["1", "2", None, "4", "5", "6"] * 3 + ["7.5", "8", "9", "10", "11", "12"],
                          "w": [" 7", "-3", "12", "0", "+5", "40"] * 4, "f": np.arange(24) * 1.5,
                          "i": pd.array(range(24), dtype="Int64")})


@pytest.mark.parametrize("column, target, texts", [("t", "Boolean", object), ("t", "Boolean", "string[pyarrow]"),
                                                   ("n", "Decimal", object), ("n", "Decimal", "string[pyarrow]"),
                                                   ("w", "Integer", object), ("w", "Integer", "string[pyarrow]"),
                                                   ("f", "Integer", "float64"), ("i", "Integer", "Int64")])
def test_dask_change_of_type_reads_its_source_once_for_the_step_and_the_compute(column, target, texts):
    """What the step must know at the step is found in a pass that keeps the frame here: the frame
    computed afterwards reads the kept partitions, not its source again."""
    pdf = READ_ONCE.astype({column: texts})
    bounds = np.linspace(0, len(pdf), 5).astype(int)
    reads = []

    def read(i):
        reads.append(i)
        return pdf.iloc[bounds[i]:bounds[i + 1]]

    s = change(column, target)
    with dask.config.set({"scheduler": "sync", "dataframe.convert-string": False}):
        # (a name of its own: Dask would give a frame of the same source and reader an earlier one's)
        frame = dd.from_map(read, range(4), meta=pdf.iloc[:0], enforce_metadata=False,
                            label=f"read-{uuid.uuid4().hex}")
        out = WrangleC().run_step(frame, s)
        assert partition_types(out) == [{}] * 4
        got = out.compute()
    assert sorted(reads) == [0, 1, 2, 3]
    pd.testing.assert_frame_equal(got, pandas_answer(pdf, s))


@pytest.mark.parametrize("column, target", [("t", "Boolean"), ("n", "Decimal"), ("w", "Integer")])
def test_on_a_cluster_the_change_of_type_keeps_the_frame_it_read_at_the_step(column, target, dask_cluster):
    from distributed import get_task_stream

    s = change(column, target)
    with dask.config.set({"scheduler": dask_cluster.get, "dataframe.convert-string": False}):
        frame = dd.from_pandas(READ_ONCE, npartitions=4)
        # The kept partitions are reached through tasks named like the source's; the source's own
        # tasks carry its name.
        source = frame._name
        out = WrangleC().run_step(frame, s)
        with get_task_stream(dask_cluster) as tasks:
            got = out.compute()
    assert [t["key"] for t in tasks.data if source in str(t["key"])] == []
    pd.testing.assert_frame_equal(got, pandas_answer(READ_ONCE, s))


# A frame whose dates are read (the step keeps it on the workers), then a column of the user's own
# code beside them, which notes each cell it makes in a file.
KEPT_THEN_CODE = pd.DataFrame({"d": ["2024-01-0%d" % (i % 9 + 1) for i in range(24)],
                               "s": [" ab ", "c d", None, "ef"] * 6, "w": [" 7", "-3", "12", "0"] * 6,
                               "t": ["yes", " No", None, "1"] * 6})
NOTING_CODE = """
def f(df):
    def noted(cell):
        with open({path!r}, "a") as notes:
            notes.write("cell\\n")
        return str(cell).upper()
    df["u"] = df["s"].map(noted)
    return df
"""


@pytest.mark.parametrize("texts", [object, "string[pyarrow]"])
@pytest.mark.parametrize("column, target", [("w", "Integer"), ("w", "Decimal"), ("t", "Boolean")])
def test_on_a_cluster_a_change_of_type_that_keeps_nothing_computes_its_column_alone(column, target, texts,
                                                                                      dask_cluster, tmp_path):
    """The frame reads partitions the workers keep: the step's pass keeps nothing (its later
    computations start from the kept partitions anyway), and computes the changed column's work
    alone, not the user's column beside it, which the later computation makes again."""
    notes = tmp_path / "parts"
    notes.touch()
    pdf = KEPT_THEN_CODE.astype(texts)
    steps = [change("d", "Date Time"),
             step("RUN_CODE", CODE_BLOCK=NOTING_CODE.format(path=str(notes)), CODE_BLOCK_IS_ENCODED=False)]
    with dask.config.set({"scheduler": dask_cluster.get, "dataframe.convert-string": False}):
        engine = WrangleC()
        # (one partition: the user's rows of several are numbered across them by a pass of its own)
        out = dd.from_pandas(pdf, npartitions=1)
        for s in steps:
            out = engine.run_step(out, s)
        before = notes.read_text()
        out = engine.run_step(out, change(column, target))
        at_step = notes.read_text()[len(before):]
        got = out.compute()
    assert at_step == ""
    expected = pdf.copy()
    for s in steps + [change(column, target)]:
        expected = pandas_answer(expected, s)
    pd.testing.assert_frame_equal(got, expected)


@pytest.mark.parametrize("target", ["Integer", "Decimal", "Boolean"])
def test_dask_change_of_type_failing_at_the_step_leaves_the_frame_as_it_was(target):
    pdf = pd.DataFrame({"k": range(6), "t": ["1", "0", "1", "x", "0", "1"]})
    with dask.config.set({"scheduler": "sync", "dataframe.convert-string": False}):
        frame = dd.from_pandas(pdf, npartitions=3)
        with pytest.raises(ValueError):
            WrangleC().run_step(frame, change("t", target))
        pd.testing.assert_frame_equal(frame.compute(), pdf)


# The first cell pandas refuses stands in the second partition; another refused cell follows it.
INTEGER_REFUSED = {
    "a text that is no whole number": pd.Series(["1", "2", "7.5", "4", None, "6"], dtype=object),
    "a missing decimal": pd.Series([1.0, 2.0, NAN, 4.0, np.inf, 6.0]),
    "a missing whole number": pd.array([1, 2, None, 4, None, 6], dtype="Int64"),
    "a missing Arrow text after another": pd.Series(["1", "x", "3", "4", None, "6"], dtype="string[pyarrow]"),
}


@pytest.mark.parametrize("name", INTEGER_REFUSED)
def test_dask_integer_is_refused_at_the_step_as_pandas_refuses_it(name):
    pdf = pd.DataFrame({"k": range(6), "v": INTEGER_REFUSED[name]})
    with pytest.raises(Exception) as pandas_error:
        pandas_answer(pdf, change("v", "Integer"))
    with dask.config.set({"scheduler": "sync", "dataframe.convert-string": False}):
        with pytest.raises(Exception) as dask_error:
            WrangleC().run_step(dd.from_pandas(pdf, npartitions=3), change("v", "Integer"))
    assert (type(dask_error.value), str(dask_error.value)) == (type(pandas_error.value), str(pandas_error.value))


@pytest.mark.parametrize("parts", [1, 2])
def test_dask_booleans_of_texts_take_booleans_among_them_as_pandas_does(parts):
    # A column of objects may hold Python's Booleans beside texts: pandas reads them as they are.
    pdf = pd.DataFrame({"t": pd.Series(["yes", True, None, "no", False, "1"], dtype=object)})
    s = change("t", "Boolean")
    with dask.config.set({"dataframe.convert-string": False}):
        got = WrangleC().run_step(dd.from_pandas(pdf, npartitions=parts), s).compute()
    pd.testing.assert_frame_equal(got, pandas_answer(pdf, s))


# ---- numbers read from texts and categories: one type for the whole column ----------------------

@pytest.mark.parametrize("texts", ["object", "string[pyarrow]"])
def test_dask_decimal_numbers_take_the_type_of_the_whole_column(texts):
    pdf = pd.DataFrame({"t": pd.Series(["1", "2", "3", "4", "2.5", "6"], dtype=texts),
                        "c": pd.Categorical([1, 2, 2, 1, None, 2])})
    for column in pdf.columns:
        s = change(column, "Decimal")
        with dask.config.set({"dataframe.convert-string": False}):
            out = WrangleC().run_step(dd.from_pandas(pdf, npartitions=3), s)
        assert partition_types(out) == [{}, {}, {}]
        pd.testing.assert_frame_equal(out.compute(), pandas_answer(pdf, s))


def test_dask_refuses_as_pandas_does_for_the_first_failing_cell():
    # pandas meets the missing text first: TypeError, whichever partition Dask finishes first.
    pdf = pd.DataFrame({"t": pd.array([None, "1", "2", "x", "y", "z"], dtype="string[python]")})
    with pytest.raises(TypeError):
        pandas_answer(pdf, change("t", "Integer"))
    for _ in range(5):
        with pytest.raises(TypeError):
            WrangleC().run_step(dd.from_pandas(pdf, npartitions=3), change("t", "Integer"))


def test_dask_date_reading_keeps_the_declared_types_of_the_other_columns():
    frame = dd.from_pandas(AMOUNTS, npartitions=2)
    declared = frame.dtypes.drop("k").to_dict()
    out = WrangleC().run_step(frame, change("k", "Date Time"))
    assert out.dtypes.drop("k").to_dict() == declared


# ---- pandas on Spark ------------------------------------------------------------------------------

SPARK_FRAME = pd.DataFrame({
    "when": pd.to_datetime(["2024-01-01", None, "2024-03-01"]),
    "dur": pd.to_timedelta(["1D", "2D", None]),
    "cat": pd.Categorical(["1", "2.5", None]),
    "words": pd.Categorical(["lo", None, "hi"]),
    "n64": pd.array([1, None, 3], dtype="Int64"),
    "f64": pd.array([1.5, None, 3.0], dtype="Float64"),
})
SPARK_CHANGES = [("when", "Integer"), ("dur", "Integer"), ("when", "Double"), ("dur", "Decimal"),
                 ("when", "Text"), ("dur", "Text"), ("cat", "Boolean"), ("words", "Boolean"), ("cat", "Decimal"),
                 ("cat", "Text"), ("n64", "Text"), ("f64", "String"), ("when", "Boolean"), ("n64", "Boolean")]


@pytest.mark.parametrize("column, target", SPARK_CHANGES, ids=[f"{c} to {t}" for c, t in SPARK_CHANGES])
def test_spark_change_type_gives_pandas_column(column, target, spark_pandas):
    s = change(column, target)
    want = pandas_answer(SPARK_FRAME, s)[column]
    got = WrangleC().run_step(spark_pandas.from_pandas(SPARK_FRAME), s)[column].to_pandas()
    assert got.dtype.kind == want.dtype.kind
    assert got.astype(object).where(got.notna(), None).tolist() == \
        want.astype(object).where(want.notna(), None).tolist()


def test_spark_refuses_categories_that_are_no_numbers_as_pandas_does(spark_pandas):
    s = change("words", "Decimal")
    with pytest.raises(ValueError) as own:
        pandas_answer(SPARK_FRAME, s)
    frame = spark_pandas.from_pandas(SPARK_FRAME)
    with pytest.raises(ValueError) as raised:
        WrangleC().run_step(frame, s)
    assert type(raised.value) is type(own.value)
    assert str(frame["words"].dtype) == "category"


# Integer of pandas-on-Spark columns: pandas' refusal (its type and words) for the cell pandas meets
# first, where a cell pandas refuses stands after others.
SPARK_INTEGER_REFUSED = {
    "a text that is no whole number": pd.Series(["1", "2", "7.5", "4", None, "x"], dtype=object),
    "a missing text before one that is no whole number": pd.Series(["1", "2", None, "7.5", "x"], dtype=object),
    "a missing Arrow text after another": pd.Series(["1", "x", "3", "4", None, "6"], dtype="string[pyarrow]"),
    "a missing text of pandas' own": pd.Series(["1", "3", None, "6"], dtype="string[python]"),
    "a missing decimal": pd.Series([1.0, 2.0, NAN, 4.0, np.inf, 6.0]),
    "an infinite decimal": pd.Series([1.0, 2.0, np.inf, 4.0]),
    "a missing nullable whole number": pd.array([1, 2, None, 4], dtype="Int64"),
    "a missing nullable decimal": pd.array([1.5, 2.0, None, 4.0], dtype="Float64"),
    "a missing nullable Boolean": pd.array([True, False, None], dtype="boolean"),
    "a missing object among whole numbers": pd.Series([1, 2, None, 4], dtype=object),
    "an infinite object among decimals": pd.Series([1.0, 2.5, -np.inf, NAN], dtype=object),
    "a missing object among Booleans": pd.Series([True, False, None], dtype=object),
    "a missing category": pd.Categorical(["1", "2", None, "1"]),
    "a category that is no whole number": pd.Categorical(["1", "2.5", "1"]),
}


@pytest.mark.parametrize("name", SPARK_INTEGER_REFUSED)
def test_spark_integer_is_refused_at_the_step_as_pandas_refuses_it(name, spark_pandas):
    pdf = pd.DataFrame({"k": range(len(SPARK_INTEGER_REFUSED[name])), "v": SPARK_INTEGER_REFUSED[name]})
    with pytest.raises(Exception) as pandas_error:
        pandas_answer(pdf, change("v", "Integer"))
    frame = spark_pandas.from_pandas(pdf)
    before = frame.to_pandas()
    with pytest.raises(Exception) as spark_error:
        WrangleC().run_step(frame, change("v", "Integer"))
    assert (type(spark_error.value), str(spark_error.value)) == (type(pandas_error.value), str(pandas_error.value))
    pd.testing.assert_frame_equal(frame.to_pandas(), before)


# Integer of columns of every kind of route: whole ones and, last, one pandas refuses.
SPARK_INTEGER_ASKED = {
    "decimals": pd.Series([1.0, 2.5, -3.0] * 400),
    "nullable whole numbers": pd.array([1, 2, 3] * 400, dtype="Int64"),
    "Booleans": pd.Series([True, False, True] * 400),
    "objects Spark holds as decimals": pd.Series([1.0, 2.5, -3.0] * 400, dtype=object),
    "texts": pd.Series([" 7", "-3", "12"] * 400, dtype=object),
    "categories": pd.Categorical(["1", "2", "3"] * 400),
    "Arrow texts with a missing one after another refused": pd.Series(["1", "x", "3"] * 400 + [None],
                                                                      dtype="string[pyarrow]"),
}


@pytest.mark.parametrize("name", SPARK_INTEGER_ASKED)
def test_spark_asks_what_integer_may_refuse_in_one_select(name, spark_pandas, tmp_path):
    """Whether pandas refuses a cell of the column, and which it meets first, is found in one Spark
    select (whose collect runs up to two jobs), and the conversion runs no job of its own."""
    from pyspark.sql import SparkSession

    from wrangle_support import spark_jobs

    pdf = pd.DataFrame({"k": range(len(SPARK_INTEGER_ASKED[name])), "v": SPARK_INTEGER_ASKED[name]})
    frame = spark_pandas.from_pandas(pdf)

    def outcome(work):
        try:
            return work(), None
        except Exception as error:  # the refusal, compared with pandas' below
            return None, (type(error), str(error))

    jobs, (out, refused) = spark_jobs(SparkSession.getActiveSession(),
                                      lambda: outcome(lambda: WrangleC().run_step(frame, change("v", "Integer"))))
    assert jobs <= 2
    want, pandas_refused = outcome(lambda: pandas_answer(pdf, change("v", "Integer")))
    assert refused == pandas_refused
    if want is not None:
        pd.testing.assert_frame_equal(out.to_pandas(), want)


@pytest.mark.parametrize("values, answered", [([11, 12, 13], False), ([1_000, 2_000_000, NAN], True)],
                         ids=["nanoseconds", "whole microseconds"])
def test_spark_reads_numbers_as_dates_as_far_as_it_can_keep_them(values, answered, spark_pandas):
    pdf = pd.DataFrame({"n": values})
    s = change("n", "Date Time")
    want = pandas_answer(pdf, s)
    frame = spark_pandas.from_pandas(pdf)
    if answered:
        pd.testing.assert_frame_equal(WrangleC().run_step(frame, s).to_pandas(), want)
    else:
        with pytest.raises(ValueError, match="holds numbers, which pandas reads as nanoseconds"):
            WrangleC().run_step(frame, s)


SPARK_DATES = pd.DataFrame({
    "when": ["2024-01-05 10:00", "late", None, "2024-02-01 11:30", "NaT", "2024-03-09 08:15"] * 400,
    "n": range(2400),
})


@pytest.mark.parametrize("before", [[], [step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["n"])]],
                         ids=["the source", "after a row step"])
def test_spark_date_time_of_texts_knows_its_format_count_and_first_rows_in_two_jobs(before, spark_pandas, capsys):
    from pyspark.sql import SparkSession

    from wrangle_support import spark_jobs

    session = SparkSession.getActiveSession()
    engine, s = WrangleC(), change("when", "Date Time")
    frame = spark_pandas.from_pandas(SPARK_DATES)
    for b in before:
        frame = engine.run_step(frame, b)
    capsys.readouterr()
    jobs, out = spark_jobs(session, lambda: engine.run_step(frame, s))
    assert "400 values of column when could not be read as dates with the format %Y-%m-%d %H:%M" in capsys.readouterr().out
    # One job reads the first rows, which no step before has read, and one reads the column of texts
    # alone for its format and lost dates; the rows the step kept serve the next one: it runs no job
    # of its own.
    then, out = spark_jobs(session, lambda: engine.run_step(out, change("n", "Text")))
    assert (jobs, then) == (2, 0)
    want = pandas_answer(pandas_answer(SPARK_DATES, s), change("n", "Text"))
    pd.testing.assert_frame_equal(out.to_pandas().sort_index(), want)


def test_spark_date_time_whose_first_partitions_hold_no_values_reads_the_column_once(spark_pandas, capsys):
    from pyspark.sql import SparkSession

    from wrangle_support import spark_jobs

    # The first rows hold no text, so the column's format comes from the pass over it; partitions of
    # no values lose none whatever they are read with, and ask no second pass.
    pdf = pd.DataFrame({"when": [None] * 1200 + ["2024-01-05 10:00", "late", "2024-02-01 11:30"] * 400,
                        "n": range(2400)})
    frame = spark_pandas.from_pandas(pdf)
    engine, s = WrangleC(), change("when", "Date Time")
    capsys.readouterr()
    jobs, out = spark_jobs(SparkSession.getActiveSession(), lambda: engine.run_step(frame, s))
    assert "400 values of column when could not be read as dates with the format %Y-%m-%d %H:%M" in capsys.readouterr().out
    assert jobs == 2
    pd.testing.assert_frame_equal(out.to_pandas().sort_index(), pandas_answer(pdf, s))


def test_spark_date_time_of_many_small_partitions_keeps_no_partial_first_rows(spark_pandas):
    # Only the first partitions send their rows along: where they hold fewer than the first rows
    # and more partitions follow, the next step reads the first rows itself and sees the same rows.
    pdf = SPARK_DATES.iloc[:600]
    frame = spark_pandas.from_pandas(pdf).spark.repartition(12)
    engine, s = WrangleC(), change("when", "Date Time")
    out = engine.run_step(engine.run_step(frame, s), change("n", "Text"))
    want = pandas_answer(pandas_answer(pdf, s), change("n", "Text"))
    pd.testing.assert_frame_equal(out.to_pandas().sort_values("n").reset_index(drop=True),
                                  want.sort_values("n").reset_index(drop=True))


@pytest.mark.parametrize("columns", [["c"], ["c", "x"], None])
def test_spark_delete_drops_rows_missing_a_category(columns, spark_pandas):
    pdf = pd.DataFrame({"c": pd.Categorical(["a", None, "b", "a"]), "x": [1.0, 2.0, NAN, 4.0]})
    s = step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", **({"COLUMN_LIST": columns} if columns else {}))
    got = WrangleC().run_step(spark_pandas.from_pandas(pdf), s).to_pandas()
    pd.testing.assert_frame_equal(got, pandas_answer(pdf, s))


def test_spark_polynomial_fill_keeps_the_categories_of_other_columns(spark_pandas):
    pdf = pd.DataFrame({"g": [1.0, NAN, 3.0, 4.5, NAN, 7.0, 8.0], "c": pd.Categorical(list("abcabca"))})
    s = step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="polynomial", COLUMN_LIST=["g"])
    got = WrangleC().run_step(spark_pandas.from_pandas(pdf), s).to_pandas()
    pd.testing.assert_frame_equal(got, pandas_answer(pdf, s))


def test_spark_finds_a_date_given_as_text_to_replace(spark_pandas):
    pdf = pd.DataFrame({"when": pd.to_datetime(["2021-10-20", "2021-10-21"])})
    s = update("when", "2021-10-20 00:00:00", False)
    assert pandas_answer(pdf, s)["when"].tolist()[0] is False  # pandas: a column of objects
    with pytest.raises(TypeError, match="on pandas on Spark, which keeps one type of value per column"):
        WrangleC().run_step(spark_pandas.from_pandas(pdf), s)


@pytest.mark.parametrize("texts", [["1", None, "3"], ["1", "x", None], [None, "x", "2"], ["1", "2", "3"]],
                         ids=["missing", "text, then missing", "missing, then text", "whole numbers"])
@pytest.mark.parametrize("dtype", ["object", "string[python]", "string[pyarrow]"])
def test_spark_whole_numbers_of_texts_fail_as_pandas_does(texts, dtype, spark_pandas):
    pdf = pd.DataFrame({"t": pd.Series(texts, dtype=dtype)})
    s = change("t", "Integer")
    try:
        want = pandas_answer(pdf, s)
    except (TypeError, ValueError) as refused:
        with pytest.raises(type(refused)):
            WrangleC().run_step(spark_pandas.from_pandas(pdf), s)
    else:
        pd.testing.assert_frame_equal(WrangleC().run_step(spark_pandas.from_pandas(pdf), s).to_pandas(), want)


@pytest.mark.parametrize("new", [None, pd.Timedelta("5D")], ids=["blanked", "another duration"])
def test_spark_replaces_a_duration(new, spark_pandas):
    pdf = pd.DataFrame({"dur": pd.to_timedelta(["1D", "2D", None, "2D"])})
    s = update("dur", pd.Timedelta("2D"), new)
    got = WrangleC().run_step(spark_pandas.from_pandas(pdf), s).to_pandas()
    pd.testing.assert_frame_equal(got, pandas_answer(pdf, s))


# ---- a column the frame lacks --------------------------------------------------------------------

FRAME = pd.DataFrame({"qty": [1, None, 3], "channel": ["web", None, "test"]})
SAID = "no column named 'qtty' exists; the columns are 'qty', 'channel'"
MISSING_COLUMN = {
    "change type": change("qtty", "Integer"),
    "delete": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["qty", "qtty"]),
    "custom": fill(["qtty"], "0"),
    "average": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["channel", "qtty"]),
    "update values": update("qtty", "1", "2"),
    "fill by update": update("qtty", None, "2"),
}


@pytest.mark.parametrize("engine", ["pandas", "dask", "spark"])
@pytest.mark.parametrize("name", MISSING_COLUMN)
def test_missing_column_is_named_with_the_columns_there_are(name, engine, request):
    frame = FRAME.copy()
    if engine == "dask":
        frame = dd.from_pandas(FRAME, npartitions=2)
    elif engine == "spark":
        frame = request.getfixturevalue("spark_pandas").from_pandas(FRAME)
    with pytest.raises(KeyError) as raised:
        WrangleC().run_step(frame, MISSING_COLUMN[name])
    assert raised.value.args[0] == SAID
    assert list(to_pandas(frame).columns) == ["qty", "channel"]


# Changes whose pandas answer pandas on Spark gave in types or texts of its own (32-bit numbers of
# texts, Java's writing of numbers, Booleans beside a missing cell declared as Booleans).
SPARK_PANDAS_TYPES = {
    "texts of numbers to Decimal": ("t", ["1.5", "2", None, "1e2"], [change("t", "Decimal")]),
    "texts of whole numbers to Decimal": ("t", ["1", "2", "3", "-4"], [change("t", "Double")]),
    "pandas' texts to Decimal": ("t", pd.array(["1.5", None, "2", "3"], dtype="string"), [change("t", "Decimal")]),
    "pandas' texts of whole numbers to Decimal": ("t", pd.array(["1", None, "2", "3"], dtype="string"),
                                                  [change("t", "Decimal")]),
    "large and small numbers to Text": ("x", [1e10, 2.5, NAN, 1e-7, 1e16, 123456789012.0], [change("x", "Text")]),
    "32-bit numbers to Text": ("x", np.array([1e10, 2.5, NAN, 0.1], dtype="float32"), [change("x", "Text")]),
    "categories with a missing one to Boolean": ("c", pd.Categorical(["a", None, "b", "a"]), [change("c", "Boolean")]),
    "categories to Boolean, then to Text": ("c", pd.Categorical(["a", None, "b", "a"]),
                                            [change("c", "Boolean"), change("c", "Text")]),
    "Boolean texts with a missing one to Boolean, then to Text": ("t", ["yes", None, "no", "1"],
                                                                   [change("t", "Boolean"), change("t", "Text")]),
}


@pytest.mark.parametrize("name", SPARK_PANDAS_TYPES)
def test_spark_change_type_gives_pandas_types_and_texts(name, spark_pandas):
    column, values, steps = SPARK_PANDAS_TYPES[name]
    pdf = pd.DataFrame({column: values, "k": range(len(values))})
    want, frame = pdf.copy(), spark_pandas.from_pandas(pdf)
    for s in steps:
        want, frame = pandas_answer(want, s), WrangleC().run_step(frame, s)
    got = frame.to_pandas()
    assert {c: str(t) for c, t in frame.dtypes.items()} == {c: str(t) for c, t in want.dtypes.items()}
    assert str(got[column].dtype) == str(want[column].dtype)
    assert got[column].astype(object).where(got[column].notna(), None).tolist() == \
        want[column].astype(object).where(want[column].notna(), None).tolist()


# Columns of objects that pandas on Spark holds as Booleans or numbers, and pandas' texts marked
# missing by NaN, with their missing cell late (beyond the first rows, in the last batch and
# partition): each change of type gives pandas' column, or pandas' own refusal.
LATE = 2500
NAN_TEXTS = pd.StringDtype("pyarrow", na_value=np.nan)


def late_gap(values, dtype=object, gap=None):
    cells = list(values)
    cells[LATE] = gap
    return pd.Series(cells, dtype=dtype)


ROWS = 3000
OBJECTS_HELD_AS = {
    "Booleans": lambda: late_gap([i % 3 == 0 for i in range(ROWS)]),
    "Booleans, none missing": lambda: pd.Series([i % 3 == 0 for i in range(ROWS)], dtype=object),
    "whole numbers": lambda: late_gap(range(ROWS)),
    "numbers with a fraction": lambda: late_gap([i / 4 for i in range(ROWS)]),
    "texts": lambda: late_gap([f"t{i}" for i in range(ROWS)]),
    "Boolean texts": lambda: late_gap(["yes" if i % 2 else "False" for i in range(ROWS)]),
    "Arrow's texts of numbers": lambda: late_gap([str(i) for i in range(ROWS)], "string[pyarrow]"),
    "NaN-marked texts of numbers": lambda: late_gap([str(i) for i in range(ROWS)], NAN_TEXTS),
    "NaN-marked texts": lambda: late_gap([f"t{i}" for i in range(ROWS)], NAN_TEXTS),
    "NaN-marked Boolean texts": lambda: late_gap(["true" if i % 2 else "0" for i in range(ROWS)], NAN_TEXTS),
}
OBJECT_CHANGES = {
    "Boolean": [change("c", "Boolean")],
    "Boolean, then Text": [change("c", "Boolean"), change("c", "Text")],
    "Integer": [change("c", "Integer")],
    "Decimal": [change("c", "Decimal")],
    "Text": [change("c", "Text")],
}


def answer_of(frame, steps):
    """The column `c` after the steps (computed), or the refusal's type and message."""
    try:
        for s in steps:
            frame = WrangleC().run_step(frame, s)
        return str(frame["c"].dtype), cells(to_pandas(frame)["c"])
    except Exception as error:  # noqa: BLE001 - compared with pandas' refusal
        return type(error), str(error)


# Left out: Text of objects Spark holds as Booleans or numbers with a fraction (it holds a missing
# object, None, as it holds NaN, which pandas writes "nan" where it writes None "None"), and the
# Decimal refusal of texts
# that are no numbers where the first is not the column's first cell, whose position in pandas'
# message pandas on Spark does not know.
OBJECT_CASES = [(kind, name) for kind in OBJECTS_HELD_AS for name in OBJECT_CHANGES
                if (kind, name) not in {("Booleans", "Text"), ("numbers with a fraction", "Text"),
                                        ("NaN-marked Boolean texts", "Decimal")}]


@pytest.mark.parametrize("kind, change_name", OBJECT_CASES, ids=[f"{k} to {c}" for k, c in OBJECT_CASES])
def test_lazy_changes_of_objects_with_a_late_missing_cell_give_pandas_answer(kind, change_name, spark_pandas):
    pdf = pd.DataFrame({"k": range(ROWS), "c": OBJECTS_HELD_AS[kind]()})
    steps = OBJECT_CHANGES[change_name]
    want = answer_of(pdf.copy(), steps)
    assert answer_of(spark_pandas.from_pandas(pdf), steps) == want
    with dask.config.set({"dataframe.convert-string": False}):
        assert answer_of(dd.from_pandas(pdf, npartitions=3), steps) == want


# A Spark table's nullable columns, which pandas on Spark declares as numpy's whole numbers and
# Booleans: pandas reads them (to_pandas) as numbers with a fraction and as objects beside their
# missing cell, here late in the column.
TABLE_CHANGES = {
    "Boolean": [change("c", "Boolean")],
    "Boolean, then Text": [change("c", "Boolean"), change("c", "Text")],
    "Integer": [change("c", "Integer")],
    "Decimal": [change("c", "Decimal")],
    "Text": [change("c", "Text")],
    "average fill": [step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["c"])],
}


# (pandas' average fill of the Booleans beside a missing cell fills them with a text, which a
# column of Spark's Booleans cannot hold: refused at the step.)
TABLE_CASES = [(t, gap, name) for t in ("long", "boolean") for gap in (True, False) for name in TABLE_CHANGES
               if (t, gap, name) != ("boolean", True, "average fill")]
TABLE_VALUES = {"long": lambda i: i % 7, "boolean": lambda i: i % 3 == 0}


@pytest.mark.parametrize("spark_type, gap, change_name", TABLE_CASES,
                         ids=[f"{t}{' with a missing cell' if g else ''} to {n}" for t, g, n in TABLE_CASES])
def test_spark_changes_of_a_nullable_table_column_give_pandas_answer(spark_type, gap, change_name, spark_pandas):
    session = spark_pandas.from_pandas(FRAME).spark.frame().sparkSession
    rows = [(i, None if gap and i == LATE else TABLE_VALUES[spark_type](i)) for i in range(ROWS)]
    frame = session.createDataFrame(rows, f"k long, c {spark_type}").pandas_api()
    steps = TABLE_CHANGES[change_name]
    want = answer_of(frame.to_pandas(), steps)  # before the steps change the frame in place
    assert answer_of(frame, steps) == want
