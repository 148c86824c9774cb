"""Date Time on Dask: the pass at the step tells from the texts' own bytes which texts of the plain
ISO forms pandas' reading with the column's format reads, and asks pandas only about the others.
Whatever the text kind and the partitions, the values lost and the values read are pandas' own."""
import random

import numpy as np
import pyarrow as pa
import pytest

from wrangle_support import *  # noqa: F403

FORMATS = ["%Y-%m-%d", "%Y-%m-%d %H", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S",
           "%Y-%m-%d %H:%M:%S.%f", "%Y-%m-%dT%H:%M:%S%z", "%Y-%m-%dT%H:%M:%S.%f%z", "%Y-%m-%d %H:%M%z"]

# What a text near the plain forms may hold in place of its date, time, fraction and zone.
DATES = ["2013-01-01", "2013-02-28", "2012-02-29", "2013-02-29", "2013-02-30", "2013-04-31", "2013-13-01",
         "2013-00-10", "2013-01-00", "2013-1-01", "1677-09-22", "1678-01-01", "2261-12-31", "2262-04-10",
         "2262-04-12", "0001-01-01", "9999-12-31", "2013/01/01", "01/03/2013", "２０１３-01-01", "2013-01-01x"]
TIMES = ["", " 10", "T10", " 23:59", "T00:00", " 10:00:00", "T10:00:00", "T24:00:00", " 10:60:00", "T10:00:60",
         "T9:00:00", " 10:00:00 ", "  10:00:00", "T10:00:00.5", " 10:00:00.123456", " 10:00:00.123456789",
         " 10:00:00.1234567891", " 10:00:00.", "T10:00:00,5", " 10:00"]
ZONES = ["", "Z", "z", "+05:30", "-05:30", "+0530", "+05", "+23:59", "+24:00", "-14:00", "+05:30:00", "+5:30",
         " +05:30", "UTC", "+05:3"]
OTHERS = [None, np.nan, "", "NaT", "nan", "NaN", "now", "today", " ", "n/a", "TBD", "x" * 10_000,
          "2013-01-01T10:00:00Z" * 50, "2013-01-01\x00", "2013-01-01 10:00:00\u00e9"]


def fuzzed(seed, rows, format):
    """Texts mostly of `format`'s own form, with gaps and texts of other forms among them."""
    rng = random.Random(seed)
    plain = pd.Timestamp("2013-01-01")
    out = []
    for _ in range(rows):
        roll = rng.random()
        if roll < 0.55:
            moment = plain + pd.Timedelta(minutes=rng.randrange(0, 60 * 24 * 400))
            text = moment.strftime(format.replace("%z", "").replace("%f", "123"))
            if "%z" in format:
                text += rng.choice(["Z", "+01:00", "-0230", "+00:00"])
            out.append(text)
        elif roll < 0.9:
            out.append(rng.choice(DATES) + rng.choice(TIMES) + rng.choice(ZONES))
        else:
            out.append(rng.choice(OTHERS))
    return out


def pandas_count(texts, format):
    """The count of values lost by pandas' reading of `texts` with `format`: the cells that held a
    value (not missing, nor a text pandas reads as a missing date) left missing by the reading."""
    objects = pd.Series(texts, dtype=object)
    read = pd.to_datetime(objects, format=format, errors="coerce", utc="%z" in format)
    valued = objects.notnull() & ~objects.isin(["", "NaT", "nat", "NAT", "nan", "NaN", "NAN"])
    return int((read.isnull() & valued).sum())


KINDS = {
    "object": lambda texts: pd.Series(texts, dtype=object),
    "string[python]": lambda texts: pd.Series(texts, dtype="string[python]"),
    "string[pyarrow]": lambda texts: pd.Series(texts, dtype="string[pyarrow]"),
    "str NaN-marked": lambda texts: pd.Series(texts, dtype=pd.StringDtype("pyarrow", na_value=np.nan)),
    "Arrow large_string": lambda texts: pd.Series(texts, dtype=pd.ArrowDtype(pa.large_string())),
}


def survey(part, format):
    from velmoracore import wrangle

    return list(getattr(wrangle, "__date_survey__")()(part, None, format))


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("format", FORMATS)
def test_the_pass_counts_the_lost_values_as_pandas_reads_them(kind, format):
    for seed in range(3):
        texts = fuzzed(seed, 400, format)
        part = KINDS[kind](texts)
        first, lost, *_ = survey(part, format)
        assert lost == pandas_count(part.astype(object).where(part.notnull(), None).tolist(), format), (seed, kind)


@pytest.mark.parametrize("kind", list(KINDS))
def test_the_pass_finds_the_zone_offsets_the_texts_end_with(kind):
    from velmoracore import wrangle

    format = "%Y-%m-%dT%H:%M:%S%z"
    for texts, offsets in [
        (["2013-01-01T10:00:00Z", None, "2013-01-01T11:00:00Z"], [0]),
        (["2013-01-01T10:00:00+01:00", "bad", "2013-02-30T10:00:00-0230", "2013-01-01T10:00:00+01:00"],
         [-9000, 3600]),
        (["2013-01-01T10:00:00", ""], []),
    ]:
        part = KINDS[kind](texts)
        cells = survey(part, format)
        assert sorted(v for v in cells[2:] if v is not None) == offsets
        assert sorted(getattr(wrangle, "__date_zones__")()(part).tolist()) == offsets


def test_a_text_of_lone_surrogates_is_pandas_to_judge():
    texts = ["2013-01-01", "\ud800", "2013-02-30", None]
    assert survey(pd.Series(texts, dtype=object), "%Y-%m-%d")[1] == pandas_count(texts, "%Y-%m-%d")


@pytest.mark.parametrize("kind", ["object", "arrow"])
@pytest.mark.parametrize("parts", [1, 3, 7])
@pytest.mark.parametrize("format", ["%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S%z", "%Y-%m-%d %H:%M:%S.%f"])
def test_on_dask_the_step_loses_and_reads_what_pandas_does(kind, parts, format, capsys):
    import dask
    import dask.dataframe as dd

    # (the first text of each partition of the column's form: the column's format is the one asked)
    # ("now" and "today" read as the clock's time at each reading: their values are left out here)
    texts = [None if t in ("now", "today") else t for t in fuzzed(parts, 600, format)]
    for at in range(0, len(texts), -(-len(texts) // parts)):
        texts[at] = pd.Timestamp("2013-05-05 05:05:05").strftime(format.replace("%z", "Z").replace("%f", "5"))
    pdf = pd.DataFrame({"d": texts, "k": range(len(texts))})
    expected = WrangleC().run_step(pdf.copy(), step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="Date Time"))
    said = capsys.readouterr().out
    lost = pandas_count(texts, format)
    assert f"{lost} values of column d could not be read as dates" in said
    with dask.config.set({"dataframe.convert-string": kind == "arrow", "scheduler": "sync"}):
        frame = dd.from_pandas(pdf, npartitions=parts, sort=False)
        out = WrangleC().run_step(frame, step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="Date Time"))
        assert capsys.readouterr().out == said
        got = out.compute()
    pd.testing.assert_series_equal(got["d"], expected["d"])


@pytest.mark.parametrize("missing", [pd.NA, np.nan])
def test_on_dask_the_pass_turns_no_arrow_part_into_objects(missing, monkeypatch):
    """Texts held by Arrow are read in place: only the first texts (for the format) and the texts the
    bytes do not decide become Python objects, never a whole partition."""
    import dask
    import dask.dataframe as dd

    texts = [f"2013-01-{1 + i % 28:02d}T{i % 24:02d}:00:00Z" for i in range(20_000)]
    texts[5000], texts[9000], texts[15000] = "2013-02-30T10:00:00Z", None, "soon"
    pdf = pd.DataFrame({"d": texts, "k": range(len(texts))})
    converted = []
    array_type = pd.arrays.ArrowStringArray
    to_numpy, as_array = array_type.to_numpy, array_type.__array__

    def counted_to_numpy(self, *a, **k):
        converted.append(len(self))
        return to_numpy(self, *a, **k)

    def counted_array(self, *a, **k):
        converted.append(len(self))
        return as_array(self, *a, **k)

    pdf["d"] = pdf["d"].astype(pd.StringDtype("pyarrow", na_value=missing))
    with dask.config.set({"dataframe.convert-string": False, "scheduler": "sync"}):
        frame = dd.from_pandas(pdf, npartitions=4, sort=False)
        assert frame["d"].dtype == pdf["d"].dtype
        monkeypatch.setattr(array_type, "to_numpy", counted_to_numpy)
        monkeypatch.setattr(array_type, "__array__", counted_array)
        WrangleC().run_step(frame, step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="Date Time"))
    assert converted and max(converted) <= 1024
