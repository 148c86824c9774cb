"""DAYS_IN_MONTH, DAY_OF_YEAR, DAY_OF_WEEK, WEEK_OF_YEAR, IS_LEAP_YEAR, MONTH_NAME, DAY_NAME."""
import datetime as dt

import pandas as pd
import pytest

from formula_cases import same_value
from velmoracore.wrangle2 import WrangleC2 as W

NAMES = ["days_in_month", "day_of_year", "day_of_week", "week_of_year", "is_leap_year", "month_name", "day_name"]
NAN = float("nan")
# Whether pandas holds texts as objects by default (pandas 2) rather than as its own text dtype.
TEXTS_ARE_OBJECTS = pd.Series(["a"]).dtype == object


def scalar(name):
    return getattr(W, f"vmr_{name}")


def column(name):
    return getattr(W, f"vmr_{name}_fast")


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("days_in_month", "2024-02-10", 29), ("days_in_month", dt.date(2000, 2, 1), 29),
        ("days_in_month", dt.datetime(1900, 2, 1), 28), ("days_in_month", "2023-02-14", 28),
        ("days_in_month", pd.Timestamp("2021-04-30"), 30),
        ("day_of_year", "2021-01-01", 1), ("day_of_year", dt.date(2020, 12, 31), 366), ("day_of_year", "2021-12-31", 365),
        ("day_of_week", "2024-01-01", 0), ("day_of_week", "2021-03-04", 3), ("day_of_week", dt.date(2027, 1, 3), 6),
        ("week_of_year", "2021-01-01", 53), ("week_of_year", dt.date(2027, 1, 3), 53), ("week_of_year", "2019-12-30", 1),
        ("week_of_year", dt.datetime(2024, 1, 1), 1), ("week_of_year", "2021-12-31", 52),
        ("is_leap_year", dt.date(1900, 2, 1), False), ("is_leap_year", "2021-03-04", False),
        ("is_leap_year", dt.date(2000, 2, 1), True), ("is_leap_year", "2024-06-01", True),
        ("month_name", "2021-03-04", "March"), ("day_name", "2021-03-04", "Thursday"),
        ("month_name", pd.Timestamp("2021-12-01"), "December"), ("day_name", dt.date(2024, 1, 7), "Sunday"),
        ("day_name", "March 5 2021", "Friday"),
        # A missing date gives a missing result in every one of them.
        *[(n, m, NAN) for n in NAMES for m in (pd.NaT, None, NAN)],
    ],
)
def test_scalar_forms(name, value, expected):
    assert same_value(scalar(name)(value), expected)


@pytest.mark.parametrize(
    "name, value, error",
    [("is_leap_year", 2024, TypeError), ("month_name", "nonsense", ValueError), ("day_of_year", dt.time(1, 2), TypeError)],
)
def test_scalar_failures(name, value, error):
    with pytest.raises(error):
        scalar(name)(value)


def test_names_are_english_whatever_the_time_locale(python_run):
    done = python_run(
        """
        import locale, datetime
        locale.setlocale(locale.LC_TIME, "C.UTF-8")
        from velmoracore.wrangle2 import WrangleC2 as W
        print(W.vmr_month_name(datetime.date(2021, 3, 4)), W.vmr_day_name("2021-03-04"))
        """
    )
    assert done.stdout.split() == ["March", "Thursday"], done.stderr


# ---- column forms ----

WITH_GAPS = pd.Series(
    [dt.datetime(2021, 1, 1, 5), None, "2020-12-31", pd.Timestamp("2027-01-03 23:59"), NAN, dt.date(2024, 2, 29)],
    index=[9, 8, 7, 6, 5, 4], name="d", dtype=object,
)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("col", [WITH_GAPS, pd.to_datetime(WITH_GAPS)], ids=["object", "datetime64"])
def test_column_forms_answer_as_the_scalar_form_row_by_row(name, col):
    got = column(name)("PANDAS", len(col), col)
    expected = [scalar(name)(c) for c in col]
    as_cell = (lambda v: v) if name in ("is_leap_year", "month_name", "day_name") else float
    assert all(same_value(as_cell(g), as_cell(e)) for g, e in zip(got.tolist(), expected))
    assert got.index.equals(col.index)


@pytest.mark.parametrize(
    "name, pandas_way, dtype",
    [
        ("days_in_month", lambda s: s.dt.daysinmonth, "int32"),
        ("day_of_year", lambda s: s.dt.dayofyear, "int32"),
        ("day_of_week", lambda s: s.dt.dayofweek, "int32"),
        ("week_of_year", lambda s: s.dt.isocalendar()["week"].astype(int), "int64"),
        ("is_leap_year", lambda s: s.dt.is_leap_year, "bool"),
        ("month_name", lambda s: s.dt.month_name(), "object"),
        ("day_name", lambda s: s.dt.day_name(), "object"),
    ],
)
def test_complete_columns_equal_pandas(name, pandas_way, dtype):
    col = pd.Series(pd.date_range("1899-12-25", "2101-01-08", freq="W-THU") + pd.Timedelta(hours=30), name="d")
    col.index = col.index * 3 + 1
    got = column(name)("PANDAS", len(col), col)
    pd.testing.assert_series_equal(got, pandas_way(col))
    if dtype != "object" or TEXTS_ARE_OBJECTS:  # names are of pandas' own text dtype where that is its default
        assert got.dtype == dtype


@pytest.mark.parametrize(
    "name, expected, dtype",
    [
        ("week_of_year", [53.0, NAN, 53.0], "float64"),  # missing rows missing, not a failed column
        ("is_leap_year", [False, NAN, True], "object"),  # missing, not False
        ("month_name", ["January", NAN, "December"], "object"),
        ("days_in_month", [31.0, NAN, 31.0], "float64"),
    ],
)
def test_missing_dates_give_missing_rows(name, expected, dtype):
    col = pd.Series(pd.to_datetime(["2021-01-01", None, "2020-12-31"]), index=[3, 1, 2])
    got = column(name)("PANDAS", 3, col)
    if name == "month_name" and not TEXTS_ARE_OBJECTS:
        dtype = col.dt.month_name().dtype  # pandas' own text dtype, NaN where a date is missing
    assert got.dtype == dtype and list(got.index) == [3, 1, 2]
    assert all(same_value(g, e) for g, e in zip(got.tolist(), expected))


def test_zoned_columns_with_gaps_mend_missing_rows_too():
    col = pd.Series(pd.to_datetime(["2021-01-01", None]).tz_localize("Europe/Paris"))
    assert W.vmr_week_of_year_fast("PANDAS", 2, col).tolist()[0] == 53
    assert W.vmr_is_leap_year_fast("PANDAS", 2, col).dtype == object


def test_a_single_text_is_repeated_for_every_row():
    got = W.vmr_day_name_fast("PANDAS", 2, "2024-01-01")
    pd.testing.assert_series_equal(got, pd.Series(pd.to_datetime(["2024-01-01"] * 2)).dt.day_name())
    assert got.tolist() == ["Monday", "Monday"]


def test_week_of_year_column_is_named_as_pandas_names_it():
    got = W.vmr_week_of_year_fast("PANDAS", 1, pd.Series(pd.to_datetime(["2021-06-01"]), name="d"))
    assert got.name == "week" and got.tolist() == [22]
