"""YEAR, MONTH, DAY, HOUR, MINUTE, SECOND, MILLISECOND: both forms, and the date frame they share."""
import datetime as dt

import dask.dataframe as dd
import dateutil.parser
import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

from formula_cases import same_value
from velmoracore.wrangle2 import WrangleC2 as W

GETTERS = ["year", "month", "day", "hour", "minute", "second", "millisecond"]
TS = pd.Timestamp("2021-03-04 10:20:30.123456789")
THIS_YEAR = dt.date.today().year


def scalar(name):
    return getattr(W, f"vmr_{name}")


def column(name):
    return getattr(W, f"vmr_{name}_fast")


@pytest.mark.parametrize(
    "name, value, expected",
    [
        *[(n, TS, v) for n, v in zip(GETTERS, [2021, 3, 4, 10, 20, 30, 123])],
        *[(n, dt.datetime(2021, 3, 4, 10, 20, 30, 999999), v) for n, v in zip(GETTERS, [2021, 3, 4, 10, 20, 30, 999])],
        *[(n, "2021-03-04 10:20:30.123456", v) for n, v in zip(GETTERS, [2021, 3, 4, 10, 20, 30, 123])],
        ("millisecond", "2020-01-01 10:00:00.25", 250),
        ("millisecond", "10:00:00.25", 250),
        ("year", "03/04/2021", 2021), ("month", "03/04/2021", 3), ("day", "03/04/2021", 4),
        ("hour", "2021-03-04", 0),
        ("year", "March 5", THIS_YEAR),
        ("hour", "2020-01-01T23:30:00+05:00", 23),
        ("minute", "2021-03-04T10:20", 20),
        ("year", dt.date(2021, 3, 4), 2021),
        # A calendar date is midnight in both forms.
        ("hour", dt.date(2021, 3, 4), 0), ("millisecond", dt.date(2021, 3, 4), 0),
        ("hour", dt.time(10, 20, 30, 456789), 10), ("millisecond", dt.time(10, 20, 30, 456789), 456),
        ("year", np.datetime64("2021-03-04T10:20"), 2021), ("minute", np.datetime64("2021-03-04T10:20"), 20),
        # A missing date gives a missing result.
        *[(n, m, float("nan")) for n in GETTERS for m in (pd.NaT, None, float("nan"), pd.NA, np.datetime64("NaT"))],
    ],
)
def test_scalar_getters(name, value, expected):
    assert same_value(scalar(name)(value), expected)


@pytest.mark.parametrize(
    "name, value, error",
    [
        ("year", "", ValueError), ("year", "no date here", ValueError), ("day", "2021-02-30", ValueError),
        ("year", 2021, TypeError), ("year", 2021.5, TypeError), ("year", dt.time(10, 0), TypeError),
        ("month", [2021, 3], TypeError),
    ],
)
def test_scalar_getter_failures(name, value, error):
    with pytest.raises(error):
        scalar(name)(value)


def test_the_first_attempts_error_is_the_context_of_the_parsers():
    with pytest.raises(ValueError) as info:
        W.vmr_year("no date here")
    assert isinstance(info.value.__context__, AttributeError)


@pytest.mark.parametrize("call", [lambda: W.vmr_year(), lambda: W.vmr_year(t=TS), lambda: W.vmr_year(TS, TS)])
def test_getters_take_one_positional_argument(call):
    with pytest.raises(TypeError):
        call()


ISO_TEXTS = st.from_regex(r"\A[0-9]{4}-[0-9]{2}-[0-9]{2}([ T][0-9]{2}:[0-9]{2}(:[0-9]{2}(\.[0-9]{1,7})?)?)?\Z")


@settings(max_examples=400, deadline=None)
@given(text=ISO_TEXTS | st.sampled_from(["2024-02-29 23:59:59.999999", "1000-01-01", "0999-12-31", "9999-12-31T23:59"]))
def test_iso_texts_read_as_the_parser_reads_them(text):
    try:
        parsed = dateutil.parser.parse(text)
    except Exception as e:
        with pytest.raises(type(e)):
            W.vmr_year(text)
        return
    expected = [parsed.year, parsed.month, parsed.day, parsed.hour, parsed.minute, parsed.second,
                parsed.microsecond // 1000]
    assert [scalar(n)(text) for n in GETTERS] == expected


DATE_PARTS = GETTERS + ["days_in_month", "day_of_year", "day_of_week", "week_of_year", "is_leap_year", "month_name",
                        "day_name"]


def test_python_dateutil_is_needed_only_for_texts_it_reads_and_then_on_every_call(python_run):
    done = python_run(
        f"""
        import sys, datetime
        from velmoracore.wrangle2 import WrangleC2
        sys.modules["dateutil.parser"] = None
        for _ in range(2):
            print([getattr(WrangleC2, "vmr_" + n)(datetime.datetime(2021, 3, 4, 10, 20)) for n in {DATE_PARTS!r}])
            try:
                WrangleC2.vmr_year("March 4, 2021")
            except ImportError:
                print("import error")
        """
    )
    answers = str([2021, 3, 4, 10, 20, 0, 0, 31, 63, 3, 9, False, "March", "Thursday"])
    assert done.stdout.split("\n")[:4] == [answers, "import error"] * 2, done.stderr


UNITS = ["Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "10s"]


def outcome_of(fn, value):
    try:
        return fn(value)
    except Exception as e:
        return type(e)


@settings(max_examples=300, deadline=None)
@given(unit=st.sampled_from(UNITS),
       count=st.integers(-2**63 + 1, 2**63 - 1) | st.integers(-10**6, 10**6) | st.integers(-10**13, 10**13)
       | st.integers(-10**19, 10**19).filter(lambda n: -2**63 < n < 2**63),
       name=st.sampled_from(DATE_PARTS))
def test_datetime64_values_read_as_pandas_timestamps_of_them(unit, count, name):
    value = np.datetime64(count, unit)
    try:
        stamp = pd.Timestamp(value)
    except Exception:
        stamp = None
    if stamp is None or stamp is pd.NaT:
        # What pandas cannot hold is the host's to read (and refuse).
        assert type(outcome_of(scalar(name), value)) is type or same_value(scalar(name)(value), float("nan"))
        return
    assert same_value(scalar(name)(value), scalar(name)(stamp))


class Moment(dt.datetime):
    pass


class OwnYear(dt.datetime):
    @property
    def year(self):
        return 1234


class OwnLookup(dt.datetime):
    def __getattribute__(self, name):
        value = super().__getattribute__(name)
        return value + 1 if name in ("month", "hour") else value


class InheritedYear(OwnYear):
    pass


def with_own_day():
    value = Moment(2021, 3, 4, 10, 20, 30, 456789)
    value.__dict__["day"] = 17  # the type's descriptor comes first, for the host as for us
    return value


@pytest.mark.parametrize("value", [
    Moment(2021, 3, 4, 10, 20, 30, 456789), OwnYear(2021, 3, 4, 10, 20, 30, 456789),
    OwnLookup(2021, 3, 4, 10, 20, 30, 456789), InheritedYear(2021, 3, 4, 10, 20, 30, 456789), with_own_day(),
    pd.Timestamp("2021-03-04 10:20:30.456789999"), pd.Timestamp("1677-09-21 00:12:43.145224193"),
    pd.Timestamp(np.datetime64("3000-01-01T01:02:03.999", "ms")), pd.Timestamp("2021-03-04 10:20:30.5", tz="Asia/Tokyo"),
])
def test_datetime_kinds_give_their_own_fields(value):
    fields = [value.year, value.month, value.day, value.hour, value.minute, value.second, value.microsecond // 1000]
    assert [scalar(n)(value) for n in GETTERS] == fields


def test_a_field_given_to_a_datetime_class_later_is_seen_at_the_next_call():
    class Later(dt.datetime):
        pass

    value = Later(2021, 3, 4, 10, 20, 30)
    assert [scalar(n)(value) for n in GETTERS[:6]] == [2021, 3, 4, 10, 20, 30]
    Later.minute = property(lambda self: 59)
    Moment.second = 7  # another class: not this one's
    try:
        assert [scalar(n)(value) for n in GETTERS[:6]] == [2021, 3, 4, 10, 59, 30]
        del Later.minute
        assert scalar("minute")(value) == 20
        value.__class__ = OwnYear
        assert scalar("year")(value) == 1234
    finally:
        del Moment.second


# ---- column forms ----

MIXED = pd.Series(
    [dt.datetime(2021, 3, 4, 10, 20, 30, 123456), TS, dt.date(2020, 2, 29), "2019-12-31 23:59:59.5", "2021-03-04T10:20",
     None, float("nan"), pd.NaT],
    index=[10, 20, 30, 40, 50, 60, 70, 80], name="when", dtype=object,
)


@pytest.mark.parametrize("name", GETTERS)
@pytest.mark.parametrize(
    "col",
    [
        MIXED,
        pd.Series(pd.to_datetime(["2021-03-04 10:20:30.123456789", None, "1999-12-31 23:59:59"], format="ISO8601"), index=[7, 3, 5]),
        pd.Series(["2021-03-04", None, "2020-02-29 01:02:03"], dtype="string", index=[2, 1, 0], name="s"),
        pd.Series(pd.to_datetime(["1969-12-31 23:59:59.999", "2262-04-11"], format="ISO8601").as_unit("ms")),
        np.array(["2021-03-04", "1999-01-02T03:04:05"]),
    ],
    ids=["object", "datetime64", "string", "ms-unit", "ndarray"],
)
def test_column_forms_answer_as_the_scalar_form_row_by_row(name, col):
    got = column(name)("PANDAS", len(col), col)
    cells = list(col) if not isinstance(col, np.ndarray) else col.tolist()
    expected = [scalar(name)(c) for c in cells]
    assert len(got) == len(expected) and all(same_value(float(g), float(e)) for g, e in zip(got, expected))
    if isinstance(col, pd.Series):
        assert got.index.equals(col.index) and got.name == col.name
    assert got.dtype == ("float64" if any(isinstance(e, float) for e in expected) else "int32")


@pytest.mark.parametrize("name", GETTERS)
def test_column_forms_equal_pandas_on_datetime_columns(name):
    col = pd.Series(pd.date_range("1990-01-01", periods=500, freq="37h13min7s123ms"), index=range(1000, 1500), name="d")
    field = "microsecond" if name == "millisecond" else name
    expected = getattr(col.dt, field)
    if name == "millisecond":
        expected = expected // 1000
    pd.testing.assert_series_equal(column(name)("PANDAS", 500, col), expected)


@pytest.mark.parametrize(
    "value, rows, expected, dtype",
    [
        ("2021-03-04", 3, [2021.0] * 3, "int32"),
        (TS, 2, [2021.0] * 2, "int32"),
        ("March 5", 2, [float(THIS_YEAR)] * 2, "int32"),
        (None, 2, [float("nan")] * 2, "float64"),
        (np.datetime64("2021-03-04"), 1, [2021.0], "int32"),
        ("2021-03-04", 0, [], "int32"),
        # Beyond datetime64[ns], where pandas' widening would give another date.
        ("1500-01-01", 2, [1500.0] * 2, "int32"),
    ],
)
def test_a_single_value_is_repeated_for_every_row(value, rows, expected, dtype):
    got = W.vmr_year_fast("PANDAS", rows, value)
    assert got.dtype == dtype and list(got.index) == list(range(rows))
    np.testing.assert_array_equal(got.to_numpy(dtype=float), np.array(expected, dtype=float))


def test_texts_the_kernel_does_not_read_are_read_by_pandas():
    col = pd.Series(["03/04/2021", "12/25/2020"], index=[4, 9])
    pd.testing.assert_series_equal(W.vmr_month_fast("PANDAS", 2, col), pd.to_datetime(col).dt.month)
    with pytest.raises(ValueError):
        W.vmr_year_fast("PANDAS", 1, pd.Series(["not a date"]))


@pytest.mark.parametrize("name", ["day", "hour"])
def test_text_columns_of_several_layouts_are_read_cell_by_cell(name):
    col = pd.Series(["03/04/2021", "2021-03-05 10:00:00", None, "March 6 2021 7pm"], index=[3, 2, 1, 0], dtype=object)
    with pytest.raises(ValueError):
        pd.to_datetime(col)  # pandas reads one layout per column
    got = column(name)("PANDAS", 4, col)
    expected = [scalar(name)(c) for c in col]
    assert all(same_value(float(g), float(e)) for g, e in zip(got, expected)) and list(got.index) == [3, 2, 1, 0]


def test_dates_beyond_nanosecond_timestamps_keep_their_fields():
    col = pd.Series(["1500-01-01 12:00:00", "9999-12-31"], dtype=object)
    assert W.vmr_year_fast("PANDAS", 2, col).tolist() == [1500, 9999]
    assert W.vmr_hour_fast("PANDAS", 2, col).tolist() == [12, 0]


def test_zoned_columns_keep_their_wall_clock():
    col = pd.Series(pd.to_datetime(["2021-03-04 23:30", None]).tz_localize("Asia/Kolkata"))
    pd.testing.assert_series_equal(W.vmr_hour_fast("PANDAS", 2, col), col.dt.hour)


def test_calendar_dates_in_a_column_read_as_midnight():
    got = W.vmr_hour_fast("PANDAS", 2, pd.Series([dt.date(2021, 3, 4), dt.date(2021, 3, 5)]))
    assert got.tolist() == [0, 0]


def test_dask_columns_of_dates_use_their_own_accessor():
    col = dd.from_pandas(pd.Series(pd.to_datetime(["2021-03-04 10:00", "1999-12-31 23:00"])), npartitions=2)
    got = W.vmr_hour_fast("DASK", 2, col)
    assert got.compute().tolist() == [10, 23]


@pytest.mark.filterwarnings("ignore:`to_pandas` loads all data")
def test_spark_columns_of_dates_use_their_own_accessor(spark_pandas):
    col = spark_pandas.Series(pd.to_datetime(["2021-03-04 10:00", "1999-12-31 23:00"]))
    assert W.vmr_year_fast("SPARK", 2, col).to_pandas().tolist() == [2021, 1999]
