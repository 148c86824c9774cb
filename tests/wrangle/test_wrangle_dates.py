"""Date Time conversion: one reading of the texts whatever the engine and its partitions, and a word
about every text that could not be read."""
import numpy as np
import pytest

from wrangle_support import *  # noqa: F403

# ISO texts first; the texts in the other notation stand where Dask's and Spark's partitions begin.
TEXTS = ["2024-03-01", "01/03/2024", None, "2024-03-04", "", "02/03/2024", "2024-03-07", "03/03/2024",
         "2024-03-09", "NaT"]
READ = [pd.Timestamp("2024-03-01"), None, None, pd.Timestamp("2024-03-04"), None, None,
        pd.Timestamp("2024-03-07"), None, pd.Timestamp("2024-03-09"), None]
LOST = "3 values of column d could not be read as dates with the format %Y-%m-%d"


def to_date(name="d"):
    return step("CHANGE_COLUMN_TYPE", COLUMN_NAME=name, COLUMN_TYPE="Date Time")


def frame_of(engine, parts, request, texts=TEXTS):
    pdf = pd.DataFrame({"d": texts, "k": range(len(texts))})
    if engine == "dask":
        import dask.dataframe as dd

        return dd.from_pandas(pdf, npartitions=parts)
    if engine == "spark":
        return request.getfixturevalue("spark_pandas").from_pandas(pdf)
    return pdf


def read_back(frame):
    out = to_pandas(frame).sort_values("k")
    return [None if pd.isna(v) else v for v in out["d"]]


@pytest.mark.parametrize("engine, parts", [("pandas", 1), ("dask", 1), ("dask", 2), ("dask", 3), ("dask", 4),
                                           ("spark", 1)])
@pytest.mark.parametrize("dask_text", ["object", "arrow"])
def test_every_engine_reads_the_texts_alike_and_counts_the_lost(engine, parts, dask_text, request, capsys):
    if dask_text == "arrow" and engine != "dask":
        pytest.skip("Dask's own text type only")
    import dask

    with dask.config.set({"dataframe.convert-string": dask_text == "arrow"}):
        out = WrangleC().run_step(frame_of(engine, parts, request), to_date())
        assert read_back(out) == READ
    # Empty and NaT texts are pandas' own missing dates: they are not counted as lost.
    assert LOST in capsys.readouterr().out


@pytest.mark.parametrize("texts, read, said", [
    # The first text that has a date format gives it, wherever it stands.
    (["n/a", "01/03/2024", "2024-03-02"], [None, pd.Timestamp("2024-01-03"), None],
     "2 values of column d could not be read as dates with the format %m/%d/%Y"),
    # Far down the column too.
    (["junk"] * 1500 + ["2024-03-01", "01/03/2024"], [None] * 1500 + [pd.Timestamp("2024-03-01"), None],
     "1501 values of column d could not be read as dates with the format %Y-%m-%d"),
    # Texts none of which has a format of its own are read one by one.
    (["2024-3-1 5pm", "1-Mar-24 ", "junk"], [pd.Timestamp("2024-03-01 17:00"), pd.Timestamp("2024-03-01"), None],
     "1 value of column d could not be read as dates and became missing"),
    # Nothing lost, nothing said.
    (["2024-03-01", None, ""], [pd.Timestamp("2024-03-01"), None, None], None),
])
def test_the_format_comes_from_the_first_text_that_has_one(texts, read, said, capsys):
    with plain_dask_text():
        for engine, parts in [("pandas", 1), ("dask", 3)]:
            out = WrangleC().run_step(frame_of(engine, parts, None, texts), to_date())
            assert read_back(out) == read
            shown = capsys.readouterr().out
            assert (said in shown) if said else "could not be read as dates" not in shown


def test_date_columns_and_numbers_are_converted_as_before(capsys):
    pdf = pd.DataFrame({"t": pd.to_datetime(["2024-01-02", None]), "n": [0, 86_400_000_000_000]})
    out = run(WrangleC(), pdf.copy(), to_date("t"), to_date("n"))
    assert out["t"].tolist()[0] == pd.Timestamp("2024-01-02") and pd.isna(out["t"].tolist()[1])
    assert out["n"].tolist() == [pd.Timestamp("1970-01-01"), pd.Timestamp("1970-01-02")]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("odd", [
    [np.nan, np.float64("nan"), None, "nan", "NAT", "nat", ""],  # cells pandas reads as no value
    [pd.NaT, np.float64("nan"), "bad", "NaN"],  # cells pandas judges itself, beside a lost text
    ["x", "NaN ", " ", "now?"],  # texts that are no date, nor pandas' missing ones
])
def test_on_dask_the_lost_values_are_counted_as_pandas_counts_them(odd, capsys):
    """The values a reading lost are counted over the cells the reading left missing, each judged as
    pandas judges a missing cell and a text it reads as a missing date."""
    texts = ["2024-03-01", *odd, "2024-03-02", *odd, "2024-03-03"]
    with plain_dask_text():
        expected = WrangleC().run_step(frame_of("pandas", 1, None, texts), to_date())
        said = capsys.readouterr().out
        out = WrangleC().run_step(frame_of("dask", 3, None, texts), to_date())
        assert read_back(out) == [None if pd.isna(v) else v for v in expected.sort_values("k")["d"]]
    assert capsys.readouterr().out == said


@pytest.mark.parametrize("texts, step_reads", [
    # Every partition begins with a text of the column's format: one pass.
    (["2024-03-01", "n/a", None, "2024-03-04", "01/03/2024", "", "2024-03-07", "2024-03-08", "x", "NaT"], [0, 1, 2]),
    # The last begins with another: its lost values are counted again, from it alone, as kept here.
    (TEXTS, [0, 1, 2]),
])
def test_on_dask_the_step_reads_each_source_partition_once(texts, step_reads, capsys):
    """The format and the count of lost values come from one pass over the column: the step reads
    each partition of its source once and keeps here the first partitions, which hold the frame's
    first rows (here every partition: a partition that begins with a text of another format is
    counted again from them), so the computed frame reads the source no more."""
    import dask
    import dask.dataframe as dd

    source = pd.DataFrame({"d": texts, "k": range(len(texts))})
    bounds = [0, 3, 7, len(texts)]
    reads = []

    def read(i):
        reads.append(i)
        return source.iloc[bounds[i]:bounds[i + 1]]

    expected = WrangleC().run_step(source.copy(), to_date())
    said = capsys.readouterr().out
    assert "could not be read as dates with the format %Y-%m-%d" in said
    with dask.config.set(scheduler="sync"):
        frame = dd.from_map(read, [0, 1, 2], meta=source.iloc[:0], enforce_metadata=False)
        out = WrangleC().run_step(frame, to_date())
        assert sorted(reads) == step_reads
        assert capsys.readouterr().out == said
        pd.testing.assert_frame_equal(out.compute(), expected)
    assert sorted(reads) == step_reads


# A local-time log across daylight saving: texts of two offsets (and a missing cell, an unreadable
# text) where partitions begin.
ACROSS_DST = ["2024-01-10T08:00:00+01:00", "2024-07-10T08:00:00+02:00", None, "2024-03-31T01:30:00+0100",
              "bad", "2024-10-27T02:30:00+02:00"]
OFFSETS_NOTE = "The dates of column d have more than one zone offset: they are kept in UTC"


@pytest.mark.parametrize("engine, parts", [("pandas", 1), ("dask", 1), ("dask", 2), ("dask", 3)])
@pytest.mark.parametrize("kind", ["object", "string[pyarrow]"])
def test_texts_of_several_offsets_become_dates_in_utc_with_a_note(engine, parts, kind, request, capsys):
    import warnings

    frame = frame_of(engine, parts, request, texts=pd.Series(ACROSS_DST, dtype=kind).tolist())
    if kind != "object":
        frame["d"] = frame["d"].astype(kind)
    with warnings.catch_warnings():
        # pandas' notice that it will refuse several offsets unless told UTC is not the user's to see.
        warnings.simplefilter("error", FutureWarning)
        out = WrangleC().run_step(frame, to_date())
        hours = WrangleC().run_step(out, step("RUN_FORMULA", NEW_COLUMN_NAME="h", FORMULA_EXPRESSION="HOUR(col[d])"))
        got = to_pandas(hours).sort_values("k")
    want = pd.to_datetime(pd.Series(ACROSS_DST), utc=True, errors="coerce", format="ISO8601")
    # (in the unit pandas reads such texts in: nanoseconds up to 2.x, microseconds from 3.0)
    assert str(got["d"].dtype) == str(want.dtype) and str(want.dtype).endswith(", UTC]")
    assert [None if pd.isna(v) else v for v in got["d"]] == [None if pd.isna(v) else v for v in want]
    assert got["h"].tolist()[:2] == [7, 6]
    said = capsys.readouterr().out
    assert OFFSETS_NOTE in said and "1 value of column d could not be read as dates" in said


def test_texts_of_one_offset_keep_their_zone_without_a_note(capsys):
    out = WrangleC().run_step(frame_of("pandas", 1, None, texts=ACROSS_DST[:1] + ACROSS_DST[3:5]), to_date())
    assert str(out["d"].dtype) == "datetime64[ns, UTC+01:00]"
    assert OFFSETS_NOTE not in capsys.readouterr().out


# Columns that hold dates already: pandas' reading keeps them as they are, the zone too.
DATES_HELD = {
    "dates of a zone": pd.Series(pd.to_datetime(["2024-03-01 10:00", None, "2024-03-02 00:00", "2024-03-04 12:00"])
                                 .tz_localize("Europe/Oslo")),
    "dates in UTC": pd.Series(pd.to_datetime(["2024-03-01 10:00", None, "2024-03-02 00:00", "2024-03-04 12:00"],
                                             utc=True)),
    "dates of no zone": pd.Series(pd.to_datetime(["2024-03-01 10:00", None, "2024-03-02 00:00", "2024-03-04 12:00"])),
}


@pytest.mark.parametrize("parts", [1, 2])
@pytest.mark.parametrize("name", DATES_HELD)
def test_dask_declares_the_dates_it_holds(name, parts):
    import dask.dataframe as dd
    from dask_partitions import partition_differences

    pdf = pd.DataFrame({"d": DATES_HELD[name], "k": range(4)})
    out = WrangleC().run_step(dd.from_pandas(pdf, npartitions=parts), to_date())
    assert partition_differences(out) == []
    pd.testing.assert_frame_equal(out.compute(), WrangleC().run_step(pdf.copy(), to_date()))


def test_on_dask_the_kept_texts_are_converted_at_the_compute_as_far_as_it_reads_them(capsys):
    """Dask turns a source's texts into Arrow's as it reads them: the result converts those its
    computation reads, as the plain frame does (a projection converts no other), with the plain
    frame's types; the step kept the first partitions alone, which hold the frame's first rows."""
    import dask
    import dask.dataframe as dd
    from dask_partitions import CountingReader

    rows = 3000
    source = pd.DataFrame({"d": [f"2024-03-{k % 28 + 1:02d}" if k % 11 else "n/a" for k in range(rows)],
                           "t": [f"t{k % 7}" for k in range(rows)], "k": range(rows)})
    reader = CountingReader(lambda i: source.iloc[i * 1000:(i + 1) * 1000])
    with dask.config.set({"dataframe.convert-string": True, "scheduler": "sync"}):
        plain = dd.from_map(reader, range(3), meta=source.iloc[:0]).dropna(subset=["k"])
        frame = dd.from_map(reader, range(3), meta=source.iloc[:0]).dropna(subset=["k"])
        out = WrangleC().run_step(frame, to_date())
        converted = [list(node.frame.columns) for node in out[["k", "d"]].optimize().expr.walk()
                     if type(node).__name__ == "ArrowStringConversion"]
        assert all("t" not in columns for columns in converted)
        reader.reads.clear()
        got = out.compute()
        assert dict(reader.reads) == {2: 1}
        want = plain.compute()
    want["d"] = pd.to_datetime(want["d"], errors="coerce", format="%Y-%m-%d")
    pd.testing.assert_frame_equal(got, want)
    assert "273 values of column d could not be read" in capsys.readouterr().out


@pytest.mark.parametrize("scheduler", ["sync", "threads"])
def test_on_dask_the_steps_after_are_tried_on_first_rows_made_from_the_kept_partitions(scheduler, capsys):
    """The step keeps the first partitions that hold the frame's first rows, read whole; the first
    rows of its result are made from them here, so the formulas after it are tried without a
    computation, and answer as pandas does."""
    import dask
    import dask.dataframe as dd
    from dask.callbacks import Callback
    from dask_partitions import CountingReader

    class Computations(Callback):
        def __init__(self):
            super().__init__()
            self.count = 0

        def _start(self, dsk):
            self.count += 1

    source = pd.DataFrame({"d": [f"2024-03-{k % 28 + 1:02d}" if k % 13 else "x" for k in range(3000)],
                           "n": np.arange(3000.0)})
    reader = CountingReader(lambda i: source.iloc[i * 1000:(i + 1) * 1000])
    formulas = [step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION="YEAR(col[d])"),
                step("RUN_FORMULA", NEW_COLUMN_NAME="m", FORMULA_EXPRESSION="col[n] * 2")]
    expected = run(WrangleC(), source.copy(), to_date(), *formulas)
    with dask.config.set(scheduler=scheduler):
        engine = WrangleC()
        frame = engine.run_step(dd.from_map(reader, range(3), meta=source.iloc[:0]), to_date())
        with Computations() as seen:
            frame = run(engine, frame, *formulas)
        assert seen.count == 0
        got = frame.compute()
    # (the last partition's column read for the step's pass, the partition again by the result)
    assert dict(reader.reads) == {0: 1, 1: 1, 2: 2}
    pd.testing.assert_frame_equal(got, expected)


def test_on_spark_the_step_reads_the_one_column_of_texts(spark_pandas, monkeypatch, capsys):
    from pyspark.sql import SparkSession

    rows = 3000
    texts = np.array(["2024-03-01 10:00:00", "junk", None, "2024-03-04 08:30:00"], dtype=object)[np.arange(rows) % 4]
    pdf = pd.DataFrame({"d": texts, "n": np.arange(rows, dtype=float), "t": ["x"] * rows})
    frame = spark_pandas.from_pandas(pdf)
    # The columns of every Spark frame a pass of Python work over its batches is asked to read.
    passes = []
    spark_frame = type(frame._internal.spark_frame)
    mapped = spark_frame.mapInArrow
    monkeypatch.setattr(spark_frame, "mapInArrow", lambda sdf, *a, **k: passes.append(sdf.columns) or mapped(sdf, *a, **k))
    jobs, out = spark_jobs(SparkSession.getActiveSession(), lambda: WrangleC().run_step(frame, to_date()))
    # One pass over the column alone, for the dates it loses, and the frame's first rows.
    assert passes == [["d"]], passes
    assert jobs <= 2, jobs
    assert "750 values of column d could not be read as dates" in capsys.readouterr().out
    expected = pd.to_datetime(pd.Series(texts), errors="coerce")
    assert to_pandas(out["d"]).reset_index(drop=True).tolist() == expected.tolist()
