"""DATE, TIME, DATEVALUE, TIMEVALUE, NOW, TODAY and DAYS."""
import datetime as dt
import math

import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

from formula_cases import same_value
from velmoracore.wrangle2 import WrangleC2 as W

NAN = float("nan")


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: W.vmr_date(2020, 2, 29), dt.datetime(2020, 2, 29)),
        (lambda: W.vmr_date(2021.9, 3.2, 5), dt.datetime(2021, 3, 5)),
        (lambda: W.vmr_date("2021", " 3 ", "5"), dt.datetime(2021, 3, 5)),
        (lambda: W.vmr_date(year=1, month=True, day=1), dt.datetime(1, 1, 1)),
        (lambda: W.vmr_time(9, 5, 7), dt.datetime(2000, 1, 1, 9, 5, 7)),
        (lambda: W.vmr_time(23.9, "59", 59), dt.datetime(2000, 1, 1, 23, 59, 59)),
        (lambda: W.vmr_datevalue("2000-01-01 00:00:00"), 36526),
        (lambda: W.vmr_datevalue("1900-01-01 00:00:00"), 2),
        (lambda: W.vmr_datevalue("1900-03-01 00:00:00"), 61),
        (lambda: W.vmr_datevalue("1899-12-31 12:00:00"), 1),
        (lambda: W.vmr_datevalue("2000-01-01", "%Y-%m-%d"), 36526),
        (lambda: W.vmr_datevalue("2000-1-1 1:2:3"), 36526),
        (lambda: W.vmr_datevalue(s="01/02/2000", date_format="%m/%d/%Y"), 36527),
        (lambda: W.vmr_timevalue("12:00:00"), 0.5),
        (lambda: W.vmr_timevalue("04:30:00"), 0.1875),
        (lambda: W.vmr_timevalue("4:30:00"), 0.1875),
        (lambda: W.vmr_timevalue("00:00:00"), 0.0),
        (lambda: W.vmr_timevalue("23:59:59"), 86399 / 86400),
        (lambda: W.vmr_timevalue("  6:00:00"), 0.25),
        (lambda: W.vmr_days(dt.datetime(2021, 3, 1), dt.datetime(2021, 2, 28, 12)), 0),
        (lambda: W.vmr_days(dt.datetime(2021, 2, 28, 12), dt.datetime(2021, 3, 1)), -1),
        (lambda: W.vmr_days(dt.date(2021, 3, 1), dt.date(2020, 3, 1)), 365),
        (lambda: W.vmr_days(dt.datetime(2021, 3, 2, 12), dt.date(2021, 3, 1)), 1),
        (lambda: W.vmr_days(pd.Timestamp("2021-03-02 00:00:00.000000001"), pd.Timestamp("2021-03-01 00:00:00.000000002")), 0),
        (lambda: W.vmr_days("2021-03-01", "2020-03-01"), 365),
        (lambda: W.vmr_days("March 1 2021", dt.datetime(2021, 2, 1)), 28),
        (lambda: W.vmr_days(pd.NaT, dt.datetime(2021, 2, 1)), NAN),
        (lambda: W.vmr_days(dt.datetime(2021, 2, 1), None), NAN),
        (lambda: W.vmr_days(NAN, NAN), NAN),
    ],
)
def test_scalar_forms(call, expected):
    assert same_value(call(), expected)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: W.vmr_date(2021, 2, 29), ValueError),
        (lambda: W.vmr_date(2021, 4, 31), ValueError),
        (lambda: W.vmr_date(0, 1, 1), ValueError),
        (lambda: W.vmr_date(2**80, 1, 1), OverflowError),
        (lambda: W.vmr_date("12.5", 1, 1), ValueError),
        (lambda: W.vmr_date(None, 1, 1), TypeError),
        (lambda: W.vmr_time(24, 0, 0), ValueError),
        (lambda: W.vmr_time(1, 60, 0), ValueError),
        (lambda: W.vmr_datevalue("2000-01-01"), ValueError),
        (lambda: W.vmr_datevalue("2000-01-01 00:00:60"), ValueError),
        (lambda: W.vmr_datevalue(36526), TypeError),
        (lambda: W.vmr_datevalue(None), TypeError),
        (lambda: W.vmr_datevalue("2000-01-01", None), TypeError),
        (lambda: W.vmr_datevalue("2000-01-01 +0100", "%Y-%m-%d %z"), TypeError),
        (lambda: W.vmr_timevalue("04:30"), ValueError),
        (lambda: W.vmr_timevalue("04:30:00.5"), ValueError),
        (lambda: W.vmr_timevalue("25:00:00"), ValueError),
        (lambda: W.vmr_timevalue("12:00:00 "), ValueError),
        (lambda: W.vmr_timevalue(None), ValueError),
        (lambda: W.vmr_timevalue(0.5), TypeError),
        (lambda: W.vmr_days(dt.date(2021, 1, 1), 2), TypeError),
        (lambda: W.vmr_days(1, 2), AttributeError),  # numbers subtract; their difference has no days
        (lambda: W.vmr_days("no date", dt.datetime(2021, 2, 1)), ValueError),
    ],
)
def test_scalar_failures(call, error):
    with pytest.raises(error):
        call()


def test_text_parameters_name_themselves_when_refused():
    with pytest.raises(TypeError, match=r"^Argument 'date_format' has incorrect type \(expected str, got int\)$"):
        W.vmr_datevalue("2000-01-01", 5)


def reference_timevalue(s):
    value = dt.datetime.strptime("2000-01-01 %s" % s, "%Y-%m-%d %H:%M:%S")
    return (value - dt.datetime(2000, 1, 1)).seconds / 86400


def reference_datevalue(s):
    return (dt.datetime.strptime(s, "%Y-%m-%d %H:%M:%S") - dt.datetime(1900, 1, 1)).days + 2


CLOCK = st.from_regex(r"\A[ \t]{0,2}[0-9]{1,3}:[0-9]{1,3}:[0-9]{1,3}[ ]?\Z")


@settings(max_examples=300, deadline=None)
@given(text=CLOCK, day=st.from_regex(r"\A[0-9]{4}-[0-9]{2}-[0-9]{2}\Z"))
def test_texts_read_as_strptime_reads_them(text, day):
    for ours, reference, value in [(W.vmr_timevalue, reference_timevalue, text),
                                   (W.vmr_datevalue, reference_datevalue, day + " " + text.strip())]:
        try:
            expected = reference(value)
        except ValueError:
            with pytest.raises(ValueError):
                ours(value)
            continue
        assert ours(value) == expected


# ---- DATE and TIME columns ----


def test_date_column_from_single_values():
    got = W.vmr_date_fast("PANDAS", 2, 2021, 3, 5)
    pd.testing.assert_series_equal(got, pd.Series(pd.to_datetime(["2021-03-05"] * 2)))
    assert W.vmr_date_fast("PANDAS", 1, 2021, 12, 31).tolist() == [pd.Timestamp("2021-12-31")]


@pytest.mark.parametrize(
    "year, month, day",
    [
        (pd.Series([2021, 2020, 1999], index=[5, 6, 7], name="y"), pd.Series([3, 2, 12], index=[5, 6, 7]), 29),
        # A year column with one missing cell is float64: fractions cut, the missing row missing.
        (pd.Series([2021.0, NAN, 1999.7], index=[5, 6, 7], name="y"), 2.9, pd.Series([1, 2, 3], index=[5, 6, 7])),
        (pd.Series(["2021", None, 1999], index=[5, 6, 7], dtype=object, name="y"), pd.Series([1, 2, 3], dtype="Int64", index=[5, 6, 7]), 1),
        (np.array([2021, 2022, 2023]), True, 1),
    ],
)
def test_date_column_answers_as_the_scalar_form_row_by_row(year, month, day):
    got = W.vmr_date_fast("PANDAS", 3, year, month, day)
    rows = [v if not isinstance(v, (pd.Series, np.ndarray)) else None for v in (year, month, day)]

    def cell(i, k, v):
        if rows[k] is None:
            return v.iloc[i] if isinstance(v, pd.Series) else v[i]
        return v

    for i in range(3):
        args = [cell(i, k, v) for k, v in enumerate((year, month, day))]
        if any(a is None or a is pd.NA or (isinstance(a, float) and math.isnan(a)) for a in args):
            assert got.iloc[i] is pd.NaT
        else:
            assert got.iloc[i] == W.vmr_date(*args)
    assert got.dtype == "datetime64[ns]"
    if isinstance(year, pd.Series):
        assert got.index.equals(year.index)


def test_columns_line_up_by_position_not_by_label():
    days = pd.Series([1, 2], index=[10, 11])
    got = W.vmr_date_fast("PANDAS", 2, 2021, 3, days)
    assert got.tolist() == [pd.Timestamp("2021-03-01"), pd.Timestamp("2021-03-02")] and list(got.index) == [10, 11]


def test_time_column():
    got = W.vmr_time_fast("PANDAS", 3, pd.Series([9, 23, NAN]), 5, pd.Series([7, 59, 0]))
    assert got.tolist()[:2] == [pd.Timestamp("2000-01-01 09:05:07"), pd.Timestamp("2000-01-01 23:05:59")]
    assert got.iloc[2] is pd.NaT


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: W.vmr_date_fast("PANDAS", 2, pd.Series([2021, 2021]), 2, pd.Series([28, 29])), ValueError,
         "day is out of range for month"),
        (lambda: W.vmr_date_fast("PANDAS", 1, 2021, 13, 1), ValueError, "month must be in 1..12"),
        (lambda: W.vmr_date_fast("PANDAS", 1, 1500, 1, 1), pd.errors.OutOfBoundsDatetime, "1500-01-01"),
        (lambda: W.vmr_time_fast("PANDAS", 1, 24, 0, 0), ValueError, "hour must be in 0..23"),
        (lambda: W.vmr_date_fast("PANDAS", 1, pd.Series(["x"]), 1, 1), ValueError, "invalid literal"),
        (lambda: W.vmr_date_fast("PANDAS", 2, pd.Series([2021, 2021]), 1, pd.Series([1, 2, 3])), ValueError,
         "different lengths"),
    ],
)
def test_column_failures(call, error, text):
    with pytest.raises(error, match=text):
        call()


# ---- NOW and TODAY: the local clock in both forms ----


def test_now_and_today_read_the_local_clock():
    before = dt.datetime.now()
    now, now_col = W.vmr_now(), W.vmr_now_fast("PANDAS", 3)
    today, today_col = W.vmr_today(), W.vmr_today_fast("PANDAS", 3)
    after = dt.datetime.now()
    assert before <= now <= after and now.tzinfo is None
    assert isinstance(now_col, np.datetime64) and np.datetime_data(now_col.dtype)[0] == "us"
    assert np.datetime64(before) <= now_col <= np.datetime64(after)
    midnight = dt.datetime.combine(after.date(), dt.time())
    assert today in (midnight, dt.datetime.combine(before.date(), dt.time()))
    assert today_col == np.datetime64(today.date()) and np.datetime_data(today_col.dtype)[0] == "D"


def test_now_and_today_are_local_far_from_utc(python_run):
    done = python_run(
        """
        import datetime, numpy as np
        from velmoracore.wrangle2 import WrangleC2 as W
        utc = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        for value in (W.vmr_now(), W.vmr_now_fast("PANDAS", 1).astype(datetime.datetime),
                      W.vmr_today(), W.vmr_today_fast("PANDAS", 1).astype("M8[us]").astype(datetime.datetime)):
            print(round((value - utc).total_seconds() / 3600))
        print((W.vmr_today() - datetime.datetime.combine(W.vmr_now().date(), datetime.time())).total_seconds())
        """,
        env={"TZ": "Pacific/Kiritimati"},
    )
    lines = done.stdout.split()
    assert lines[:2] == ["14", "14"], done.stderr
    assert lines[2] == lines[3] and lines[4] == "0.0"


# ---- DAYS column ----


@pytest.mark.parametrize(
    "end, start",
    [
        (pd.Series(pd.to_datetime(["2021-03-01", None, "2021-03-01 06:00"], format="ISO8601"), index=[4, 5, 6], name="e"),
         pd.Series(pd.to_datetime(["2020-03-01", "2020-01-01", "2021-03-02"]), index=[4, 5, 6], name="e")),
        (pd.Series(["2021-03-01", "1999-12-31 23:00", None], index=[4, 5, 6]), "2000-01-01"),
        (dt.datetime(2030, 1, 1), pd.Series([dt.date(2021, 1, 1), pd.NaT, pd.Timestamp("2029-12-31 00:00:01")])),
    ],
)
def test_days_column_answers_as_the_scalar_form_row_by_row(end, start):
    got = W.vmr_days_fast("PANDAS", 3, end, start)
    cells = lambda v: list(v) if isinstance(v, pd.Series) else [v] * 3
    expected = [W.vmr_days(e, s) for e, s in zip(cells(end), cells(start))]
    assert all(same_value(float(g), float(x)) for g, x in zip(got.tolist(), expected))
    assert got.dtype == ("float64" if any(isinstance(x, float) for x in expected) else "int64")
    first = end if isinstance(end, pd.Series) else start
    assert got.index.equals(first.index)


def test_days_column_equals_pandas_on_date_columns():
    end = pd.Series(pd.date_range("1800-01-01", periods=400, freq="41D7h"), name="x")
    start = pd.Series(pd.date_range("2000-01-01", periods=400, freq="-13D5min"), name="x")
    pd.testing.assert_series_equal(W.vmr_days_fast("PANDAS", 400, end, start), (end - start).dt.days)


def test_days_column_of_zoned_dates():
    end = pd.Series(pd.to_datetime(["2021-03-01 00:30"]).tz_localize("Europe/Paris"), index=[3])
    start = pd.Series(pd.to_datetime(["2021-02-28 23:00"]).tz_localize("UTC"), index=[3])
    got = W.vmr_days_fast("PANDAS", 1, end, start)
    assert got.tolist() == [0] and list(got.index) == [3]


def test_date_and_time_columns_of_dask_numbers_are_read_by_pandas():
    years = dd.from_pandas(pd.Series([2021, 2020]), npartitions=1)
    assert list(W.vmr_date_fast("DASK", 2, years, 3, 5)) == [pd.Timestamp("2021-03-05"), pd.Timestamp("2020-03-05")]
    assert list(W.vmr_time_fast("DASK", 2, years % 24, 3, 5)) == [pd.Timestamp("2000-01-01 05:03:05"),
                                                                  pd.Timestamp("2000-01-01 04:03:05")]


def test_days_column_of_dask_dates():
    end = dd.from_pandas(pd.Series(pd.to_datetime(["2021-03-01", "2021-01-01"])), npartitions=1)
    start = dd.from_pandas(pd.Series(pd.to_datetime(["2020-03-01", "2021-01-02"])), npartitions=1)
    assert W.vmr_days_fast("DASK", 2, end, start).compute().tolist() == [365, -1]


# A single value the scalar form refuses is refused by the column form, with the same error, on
# pandas as on Dask, whatever the columns beside it.
@pytest.mark.parametrize("bad, error", [(None, TypeError), (NAN, ValueError), (pd.NA, TypeError), ("x", ValueError)])
@pytest.mark.parametrize("name, place", [("date", 2), ("date", 0), ("time", 1)])
@pytest.mark.parametrize("engine", ["PANDAS", "DASK"])
def test_a_single_value_the_scalar_form_refuses_is_refused_by_the_column_form(name, place, bad, error, engine):
    values = [2021, 3, 5] if name == "date" else [9, 5, 7]
    scalar_args = list(values)
    scalar_args[place] = bad
    with pytest.raises(error) as scalar_error:
        getattr(W, f"vmr_{name}")(*scalar_args)
    col = pd.Series([values[1]] * 1500 + [values[1] + 1] * 1500, name="m")
    if engine == "DASK":
        col = dd.from_pandas(col, npartitions=3)
    column_args = [values[0], col, values[2]] if place != 1 else [values[0], values[1], col]
    column_args[place] = bad
    with pytest.raises(error) as column_error:
        got = getattr(W, f"vmr_{name}_fast")(engine, 3000, *column_args)
        if engine == "DASK":
            got.compute(scheduler="threads")
    assert str(column_error.value) == str(scalar_error.value)
