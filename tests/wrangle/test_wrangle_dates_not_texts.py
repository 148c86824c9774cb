"""Date Time of columns not of texts (numbers, Booleans, dates with and without a zone, durations,
Arrow's types, categories), and of frames whose labels repeat, on Dask and pandas on Spark: pandas'
answer on the same frame, its types declared before a row is read and held by every partition, and
the count of values the reading loses told as pandas tells it. Gaps and unreadable values stand only
past the first 1 024 rows, in later partitions."""
import datetime as dt

import numpy as np
import pytest

from wrangle_support import *  # noqa: F403

ROWS = 3000
LATE = 1100  # past the first rows: in the second partition of four and after
MICRO = 1000  # a whole microsecond, in nanoseconds (pandas on Spark keeps no finer date)


def to_date(name="c"):
    return step("CHANGE_COLUMN_TYPE", COLUMN_NAME=name, COLUMN_TYPE="Date Time")


def late(values, gap, every=7):
    """`values` with `gap` at every `every`-th row past LATE."""
    return [gap if i >= LATE and i % every == 0 else v for i, v in enumerate(values)]


def days(n=ROWS):
    return list(pd.date_range("2020-01-01", periods=n, freq="13h"))


def texts_of_two_formats():
    # ISO texts first, then from the third partition on, texts month first and texts none reads.
    return ["2020-01-%02d" % (1 + i % 28) if i < 1600 else ("junk" if i % 5 == 0 else "02/%02d/2021" % (1 + i % 28))
            for i in range(ROWS)]


# name: (the column, whether pandas on Spark holds it)
KINDS = {
    "whole numbers": (lambda: pd.Series([i * 86_400 * MICRO * 1000 // 7 // MICRO * MICRO for i in range(ROWS)]), True),
    "whole numbers of nanoseconds": (lambda: pd.Series(range(ROWS), dtype="int64"), False),
    "small whole numbers": (lambda: pd.Series([i % 100 * MICRO for i in range(ROWS)], dtype="int32"), True),
    "numbers with gaps and some too large": (
        lambda: pd.Series(late(late([float(i * MICRO) for i in range(ROWS)], np.nan), 1e20, every=11)), True),
    "nullable whole numbers": (lambda: pd.Series(late([i * MICRO for i in range(ROWS)], None), dtype="Int64"), True),
    "nullable numbers": (lambda: pd.Series(late([i * 1.0 * MICRO for i in range(ROWS)], None), dtype="Float64"), True),
    "Arrow whole numbers": (lambda: pd.Series(late(list(range(ROWS)), None), dtype="int64[pyarrow]"), False),
    "Arrow numbers": (lambda: pd.Series(late([i + 0.5 for i in range(ROWS)], None), dtype="double[pyarrow]"), False),
    "Booleans": (lambda: pd.Series([i % 3 == 0 for i in range(ROWS)]), True),
    "nullable Booleans": (lambda: pd.Series(late([i % 3 == 0 for i in range(ROWS)], None), dtype="boolean"), True),
    "Arrow Booleans": (lambda: pd.Series(late([i % 3 == 0 for i in range(ROWS)], None), dtype="bool[pyarrow]"), False),
    "dates": (lambda: pd.Series(late(days(), pd.NaT), dtype="datetime64[ns]"), True),
    "dates of seconds": (lambda: pd.Series(late(days(), pd.NaT), dtype="datetime64[ns]").astype("datetime64[s]"), True),
    "dates of a zone": (lambda: pd.Series(late(days(), pd.NaT), dtype="datetime64[ns]").dt.tz_localize("Europe/Paris"),
                        False),
    "Arrow dates": (lambda: pd.Series(late(days(), pd.NaT), dtype="datetime64[ns]").astype("timestamp[us][pyarrow]"),
                    False),
    "Arrow dates of a zone": (
        lambda: pd.Series(late(days(), pd.NaT), dtype="datetime64[ns]").dt.tz_localize("UTC").astype(
            "timestamp[us, tz=UTC][pyarrow]"), False),
    "durations": (lambda: pd.Series(late([pd.Timedelta(days=i) for i in range(ROWS)], pd.NaT)), True),
    "categories of texts": (lambda: pd.Series(texts_of_two_formats(), dtype="category"), True),
    "categories of texts, the first missing": (
        lambda: pd.Series([None] * 3 + texts_of_two_formats()[3:], dtype="category"), True),
    "categories of numbers": (lambda: pd.Series(late([i % 50 * MICRO for i in range(ROWS)], None), dtype="category"),
                              True),
    "categories of dates": (lambda: pd.Series(late(days(40) * 75, pd.NaT), dtype="category"), True),
    # Every category used, and no gap: pandas' dates are categories.
    "categories of dates, each used": (lambda: pd.Series(days(40) * 75, dtype="category"), True),
    "categories of texts, each used": (lambda: pd.Series(["2020-01-%02d" % (1 + i % 28) for i in range(ROWS)],
                                                         dtype="category"), True),
    "categories of texts, one unused": (
        lambda: pd.Series(pd.Categorical(["2020-01-%02d" % (1 + i % 28) for i in range(ROWS)],
                                         categories=["2020-01-%02d" % d for d in range(1, 30)])), True),
    "categories of dates of a zone, later parts missing": (
        lambda: pd.Series(pd.Categorical(
            list(pd.date_range("2020-01-01", periods=1000, tz="Europe/Paris")) + [pd.NaT] * (ROWS - 1000))), False),
    "categories of texts of one zone offset": (
        lambda: pd.Series(late(["2020-01-%02d 10:00+01:00" % (1 + i % 28) for i in range(ROWS)], "bad"),
                          dtype="category"), False),
    "categories of texts of two zone offsets": (
        lambda: pd.Series(["2020-01-%02d 10:00+0%d:00" % (1 + i % 28, 1 + (i >= 2000)) for i in range(ROWS)],
                          dtype="category"), False),
    "objects that mix": (
        lambda: pd.Series(late([dt.datetime(2020, 1, 1 + i % 28) if i % 2 else "2020-02-%02d" % (1 + i % 28)
                                for i in range(ROWS)], 5 * MICRO), dtype=object), False),
}

ENGINES = [("dask", "sync"), ("dask", "threads"), ("spark", None)]
CASES = [(kind, engine, scheduler) for kind, (_, on_spark) in KINDS.items() for engine, scheduler in ENGINES
         if engine != "spark" or on_spark]


def frame_of(kind):
    column = KINDS[kind][0]()
    assert len(column) == ROWS
    return pd.DataFrame({"c": column, "k": range(ROWS)})


def pandas_reading(pdf, capsys, s=None):
    capsys.readouterr()
    try:
        out = WrangleC().run_step(pdf.copy(), s or to_date())
    except Exception as raised:  # noqa: BLE001 - compared with the engine's failure
        return raised, capsys.readouterr().out
    return out, capsys.readouterr().out


def scheduled(scheduler):
    import dask

    return dask.config.set(scheduler=scheduler) if scheduler else dask.config.set({})


@pytest.mark.parametrize("kind, engine, scheduler", CASES, ids=[f"{k}-{e}-{s or ''}" for k, e, s in CASES])
def test_date_time_of_a_column_not_of_texts_is_pandas_answer(kind, engine, scheduler, request, capsys):
    pdf = frame_of(kind)
    with plain_dask_text(), scheduled(scheduler):
        if engine == "dask":
            import dask.dataframe as dd

            frame = dd.from_pandas(pdf, npartitions=4)
            given = pdf
        else:
            frame = request.getfixturevalue("spark_pandas").from_pandas(pdf)
            # (the frame as pandas on Spark holds it: dates of nanoseconds)
            given = frame.to_pandas()
        want, said = pandas_reading(given, capsys)
        assert not isinstance(want, Exception), want
        out = WrangleC().run_step(frame, to_date())
        # The count of values lost is told at the step, as pandas tells it.
        assert capsys.readouterr().out == said
        assert out.dtypes.to_dict() == want.dtypes.to_dict()
        if engine == "dask":
            declared = out.dtypes
            for i in range(out.npartitions):
                assert out.get_partition(i).compute().dtypes.equals(declared), i
            got = out.compute()
        else:
            got = out.to_pandas().sort_index()
        pd.testing.assert_frame_equal(got, want)


@pytest.mark.parametrize("engine", ["dask", "spark"])
def test_categories_of_texts_are_read_with_the_format_of_the_first_value(engine, request, capsys):
    """pandas reads a categorical column's values with the format of the column's first value: a
    partition that begins with a text of another format reads it so too."""
    pdf = frame_of("categories of texts")
    want, said = pandas_reading(pdf, capsys)
    assert "1400 values of column c could not be read as dates" in said
    if engine == "dask":
        import dask.dataframe as dd

        frame = dd.from_pandas(pdf, npartitions=4)
    else:
        frame = request.getfixturevalue("spark_pandas").from_pandas(pdf)
    got = to_pandas(WrangleC().run_step(frame, to_date())).sort_index()
    assert capsys.readouterr().out == said
    pd.testing.assert_frame_equal(got, want)


def test_dask_categories_not_known_yet_are_found_at_the_step(capsys):
    pdf = frame_of("categories of texts")
    want, said = pandas_reading(pdf, capsys)
    import dask.dataframe as dd

    frame = dd.from_pandas(pdf, npartitions=4)
    frame["c"] = frame["c"].cat.as_unknown()
    out = WrangleC().run_step(frame, to_date())
    assert capsys.readouterr().out == said
    pd.testing.assert_frame_equal(out.compute(), want)


@pytest.mark.parametrize("values, refused", [
    ([i * MICRO for i in range(ROWS)], None),
    # A date finer than microseconds in a later partition only: refused at the step, as before.
    ([i * MICRO + (i == 2500) for i in range(ROWS)], "holds numbers, which pandas reads as nanoseconds"),
    (pd.Categorical([i % 9 * MICRO + (i == 2500) for i in range(ROWS)]), "holds numbers"),
    (pd.Categorical(["2020-01-01 10:00:00.000000001" if i == 2500 else "2020-01-01 10:00:00.000001"
                     for i in range(ROWS)]), "fractions of a second finer than microseconds"),
    (pd.Categorical(["2020-01-01 10:00+01:00"] * ROWS), "holds date texts with a zone offset"),
    # whole numbers as objects, one missing in the middle partition: numbers, not texts
    (pd.Series([None if i == 1500 else i for i in range(ROWS)], dtype=object), "holds numbers, which pandas reads"),
], ids=["whole microseconds", "a nanosecond late", "categories of numbers", "categories of texts", "a zone offset",
        "whole numbers as objects"])
def test_spark_refuses_at_the_step_what_it_cannot_keep(values, refused, spark_pandas, capsys):
    pdf = pd.DataFrame({"c": values, "k": range(ROWS)})
    frame = spark_pandas.from_pandas(pdf)
    if refused is None:
        want, _ = pandas_reading(pdf, capsys)
        pd.testing.assert_frame_equal(WrangleC().run_step(frame, to_date()).to_pandas().sort_index(), want)
        return
    with pytest.raises(ValueError, match=refused):
        WrangleC().run_step(frame, to_date())


# ---- frames whose labels repeat -------------------------------------------------------------------

REPEATED = pd.DataFrame([["2020-01-01", 5 * MICRO, 1, "x"], ["bad", 6 * MICRO, 2, "2020-01-02"]] * 800,
                        columns=["c", "c", "k", "d"])


def spark_frame_of(ps, pdf):
    """A pandas-on-Spark frame whose labels repeat, as a rename can leave one."""
    frame = ps.from_pandas(pdf.set_axis([f"c{i}" for i in range(pdf.shape[1])], axis=1))
    frame.columns = list(pdf.columns)
    return frame


@pytest.mark.parametrize("engine", ["dask", "spark"])
@pytest.mark.parametrize("name", ["c", "d", "k"], ids=["the label that repeats", "texts beside it",
                                                       "numbers beside it"])
def test_date_time_in_a_frame_whose_labels_repeat(name, engine, request, capsys):
    want, said = pandas_reading(REPEATED, capsys, to_date(name))
    if engine == "dask":
        import dask.dataframe as dd

        with plain_dask_text():
            frame = dd.from_pandas(REPEATED, npartitions=3)
    else:
        frame = spark_frame_of(request.getfixturevalue("spark_pandas"), REPEATED)
    if isinstance(want, Exception):
        # pandas refuses a label that repeats before it reads a cell, and so does every engine.
        with pytest.raises(type(want)) as raised:
            WrangleC().run_step(frame, to_date(name))
        assert str(raised.value) == str(want)
        return
    if engine == "spark" and name == "d":
        # Texts are read in one pass over the rows of the frame's Spark columns, whose names repeat.
        with pytest.raises(ValueError, match="^Change of type: pandas on Spark cannot work on a frame whose column "
                                             "labels repeat: 'c'$"):
            WrangleC().run_step(frame, to_date(name))
        return
    if engine == "spark":
        # Beside a label that repeats a column not of texts changes as in a frame whose labels are
        # their own, refusals of pandas on Spark's own included (nanoseconds it cannot keep).
        own = request.getfixturevalue("spark_pandas").from_pandas(REPEATED.set_axis(["c", "c2", "k", "d"], axis=1))
        try:
            alone = WrangleC().run_step(own, to_date(name)).to_pandas()
        except ValueError as refused:
            capsys.readouterr()
            with pytest.raises(ValueError) as raised:
                WrangleC().run_step(frame, to_date(name))
            assert str(raised.value) == str(refused)
            return
        capsys.readouterr()
        out = WrangleC().run_step(frame, to_date(name))
        assert capsys.readouterr().out == said
        got = out.to_pandas().sort_index()
        assert list(got.columns) == list(want.columns)
        pd.testing.assert_frame_equal(got.set_axis(alone.columns, axis=1), alone.sort_index())
        pd.testing.assert_frame_equal(got, want)
        return
    out = WrangleC().run_step(frame, to_date(name))
    assert capsys.readouterr().out == said
    assert list(out.dtypes) == list(want.dtypes)
    for i in range(out.npartitions):
        assert list(out.get_partition(i).compute().dtypes) == list(want.dtypes)
    pd.testing.assert_frame_equal(out.compute(), want)


@pytest.mark.parametrize("kind", ["whole numbers of nanoseconds", "categories of texts", "categories of dates, each used",
                                  "dates of a zone"])
def test_date_time_of_a_column_not_of_texts_on_a_cluster(kind, dask_cluster, capsys):
    import dask
    import dask.dataframe as dd

    pdf = frame_of(kind)
    want, said = pandas_reading(pdf, capsys)
    with dask.config.set(scheduler=dask_cluster.get):
        out = WrangleC().run_step(dd.from_pandas(pdf, npartitions=4), to_date())
        assert capsys.readouterr().out == said
        pd.testing.assert_frame_equal(out.compute(), want)


@pytest.mark.parametrize("values", [[float(i) for i in range(1500)], [float(i % 4) for i in range(1500)]],
                         ids=["distinct", "repeated"])
def test_numbers_of_half_precision_are_read_or_refused_as_pandas_does(values, capsys):
    """pandas reads a column whose first values repeat one distinct value at a time, which for numbers of
    half precision fails: so does the step, whatever its partitions hold."""
    import dask.dataframe as dd

    pdf = pd.DataFrame({"c": pd.Series(values, dtype="float16"), "k": range(len(values))})
    want, said = pandas_reading(pdf, capsys)
    frame = dd.from_pandas(pdf, npartitions=4)
    if isinstance(want, Exception):
        with pytest.raises(type(want)) as raised:
            WrangleC().run_step(frame, to_date())
        assert str(raised.value) == str(want)
        return
    out = WrangleC().run_step(frame, to_date())
    assert capsys.readouterr().out == said
    pd.testing.assert_frame_equal(out.compute(), want)
