"""EDATE_M, EDATE_Y and EDATE_D: calendar months and years, and days, in both forms."""
import datetime as dt

import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from velmoracore.wrangle2 import WrangleC2 as W

D = dt.datetime
NAT = pd.NaT


@pytest.mark.parametrize(
    "call, expected",
    [
        # Calendar months keep the time of day; a day the month lacks becomes its last day.
        (lambda: W.vmr_edate_m(D(2021, 1, 31, 10, 30), 1), D(2021, 2, 28, 10, 30)),
        (lambda: W.vmr_edate_m(D(2021, 1, 31, 10, 30), -1), D(2020, 12, 31, 10, 30)),
        (lambda: W.vmr_edate_m(D(2021, 1, 31, 10, 30), 0), D(2021, 1, 31, 10, 30)),
        (lambda: W.vmr_edate_m(D(2021, 10, 15), 2), D(2021, 12, 15)),
        (lambda: W.vmr_edate_m(D(2021, 12, 15), 12), D(2022, 12, 15)),
        (lambda: W.vmr_edate_m(D(2021, 11, 30), 3), D(2022, 2, 28)),
        (lambda: W.vmr_edate_m(D(2020, 2, 29), 12), D(2021, 2, 28)),
        (lambda: W.vmr_edate_m(D(2021, 3, 31, 8, 15), -1), D(2021, 2, 28, 8, 15)),
        (lambda: W.vmr_edate_m(D(2021, 3, 31), -1200), D(1921, 3, 31)),
        (lambda: W.vmr_edate_m(D(2021, 1, 31, 10, 30), 2.9), D(2021, 3, 31, 10, 30)),
        (lambda: W.vmr_edate_m(D(2021, 1, 31, 10, 30), -0.5), D(2021, 1, 31, 10, 30)),
        (lambda: W.vmr_edate_m(D(2021, 1, 31), "1"), D(2021, 2, 28)),
        (lambda: W.vmr_edate_m("2021-01-31", 1), D(2021, 2, 28)),
        (lambda: W.vmr_edate_m("Jan 31 2021 10:00", 1), D(2021, 2, 28, 10)),
        (lambda: W.vmr_edate_m(dt.date(2021, 1, 31), 1), D(2021, 2, 28)),
        (lambda: W.vmr_edate_m(pd.Timestamp("2021-01-31 00:00:00.000000001"), 1), pd.Timestamp("2021-02-28 00:00:00.000000001")),
        (lambda: W.vmr_edate_m(dt=D(2021, 1, 1), m=1), D(2021, 2, 1)),
        (lambda: W.vmr_edate_y(D(2020, 2, 29, 7), 1), D(2021, 2, 28, 7)),
        (lambda: W.vmr_edate_y("2021-03-04", 1), D(2022, 3, 4)),
        (lambda: W.vmr_edate_y("2021-03-04", -1), D(2020, 3, 4)),
        (lambda: W.vmr_edate_y(D(2019, 3, 1), 1.0), D(2020, 3, 1)),
        (lambda: W.vmr_edate_y(dt.date(2020, 2, 29), 1), dt.date(2021, 2, 28)),
        (lambda: W.vmr_edate_y(pd.Timestamp("2020-02-29 10:00"), 1), pd.Timestamp("2021-02-28 10:00")),
        (lambda: W.vmr_edate_y(t=D(2020, 1, 1), y=True), D(2021, 1, 1)),
        (lambda: W.vmr_edate_d(D(2021, 2, 28, 10), 1), D(2021, 3, 1, 10)),
        (lambda: W.vmr_edate_d(D(2021, 2, 28, 10), 1.5), D(2021, 3, 1, 22)),
        (lambda: W.vmr_edate_d(D(2021, 2, 28, 10), -1), D(2021, 2, 27, 10)),
        (lambda: W.vmr_edate_d("2021-02-28", 1), D(2021, 3, 1)),
        (lambda: W.vmr_edate_d(dt.date(2021, 2, 28), 1), dt.date(2021, 3, 1)),
        (lambda: W.vmr_edate_d(pd.Timestamp("2021-02-28"), 1), pd.Timestamp("2021-03-01")),
        # A missing start date or count gives a missing date.
        *[(lambda f=f, a=a, b=b: f(a, b), NAT) for f in (W.vmr_edate_m, W.vmr_edate_y, W.vmr_edate_d)
          for a, b in [(NAT, 1), (None, 1), (float("nan"), 1), (D(2021, 1, 1), None), (D(2021, 1, 1), float("nan"))]],
    ],
)
def test_scalar_forms(call, expected):
    got = call()
    assert type(got) is type(expected) and (got == expected or got is expected)


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: W.vmr_edate_m(D(2021, 1, 1), "x"), ValueError, "invalid literal"),
        (lambda: W.vmr_edate_m(5, 1), TypeError, None),
        (lambda: W.vmr_edate_m("no date", 1), ValueError, None),
        (lambda: W.vmr_edate_m(D(9999, 12, 1), 1), ValueError, "year 10000 is out of range"),
        # A bad count on a date names the count, not the date.
        (lambda: W.vmr_edate_y(D(2021, 1, 1), 1.5), ValueError, "Non-integer years"),
        (lambda: W.vmr_edate_y("2021-01-01", 1.5), ValueError, "Non-integer years"),
        (lambda: W.vmr_edate_y(D(9999, 1, 1), 1), ValueError, "out of range"),
        (lambda: W.vmr_edate_y(2021, 1), TypeError, None),
        (lambda: W.vmr_edate_d(D(2021, 1, 1), "x"), TypeError, "unsupported type for timedelta days component"),
        (lambda: W.vmr_edate_d(D(9999, 12, 31), 1), OverflowError, "date value out of range"),
        (lambda: W.vmr_edate_d("2021-02-30", 1), ValueError, None),
    ],
)
def test_scalar_failures(call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_a_text_that_fails_first_is_parsed_with_that_failure_as_context():
    with pytest.raises(ValueError) as info:
        W.vmr_edate_y("no date", 1)
    assert isinstance(info.value.__context__, TypeError)


# ---- column forms ----

DATES = pd.Series(
    [D(2021, 1, 31, 10, 30), "2020-02-29", None, pd.Timestamp("2019-03-01 00:00:00.000000007"), dt.date(2021, 12, 31)],
    index=[9, 7, 5, 3, 1], name="start", dtype=object,
)
COUNTS = pd.Series([1, 12, 3, -1, 2], index=[9, 7, 5, 3, 1])


@pytest.mark.parametrize("name", ["edate_m", "edate_y", "edate_d"])
@pytest.mark.parametrize(
    "dates, counts",
    [(DATES, COUNTS), (DATES, 1), (pd.to_datetime(DATES.astype(str).replace("None", None), format="mixed"), COUNTS),
     ("2021-01-31 06:00", COUNTS), (DATES, pd.Series([1.0, np.nan, 2.0, -3.0, 0.0], index=COUNTS.index))],
    ids=["columns", "single-count", "datetime64", "single-date", "float-counts"],
)
def test_column_forms_answer_as_the_scalar_form_row_by_row(name, dates, counts):
    got = getattr(W, f"vmr_{name}_fast")("PANDAS", 5, dates, counts)
    cells = lambda v: list(v) if isinstance(v, pd.Series) else [v] * 5
    for g, d, c in zip(got, cells(dates), cells(counts)):
        expected = getattr(W, f"vmr_{name}")(d, c)
        assert (g is NAT and expected is NAT) or g == pd.Timestamp(expected)
    assert got.dtype == "datetime64[ns]"
    assert list(got.index) == ([9, 7, 5, 3, 1] if isinstance(dates, pd.Series) or isinstance(counts, pd.Series) else list(range(5)))


@pytest.mark.parametrize(
    "name, start, count, expected",
    [
        ("edate_m", "2021-01-31 00:00:00", 1, "2021-02-28 00:00:00"),
        ("edate_m", "2021-10-15 00:00:00", 12, "2022-10-15 00:00:00"),
        ("edate_y", "2020-02-29 00:00:00", 1, "2021-02-28 00:00:00"),
        ("edate_y", "2019-03-01 00:00:00", 1, "2020-03-01 00:00:00"),
        ("edate_d", "2021-02-28 10:00:00", 1, "2021-03-01 10:00:00"),
        ("edate_d", "2021-02-28 10:00:00", 1.5, "2021-03-01 22:00:00"),  # a fraction of a day, as the scalar form
    ],
)
def test_column_examples(name, start, count, expected):
    got = getattr(W, f"vmr_{name}_fast")("PANDAS", 3, pd.Series(pd.to_datetime([start] * 3)), count)
    assert got.tolist() == [pd.Timestamp(expected)] * 3


def test_edate_d_column_equals_pandas_durations():
    dates = pd.Series(pd.date_range("1990-01-01", periods=300, freq="17h"), index=range(300, 0, -1))
    counts = pd.Series(np.arange(-150, 150), index=dates.index)
    pd.testing.assert_series_equal(W.vmr_edate_d_fast("PANDAS", 300, dates, counts),
                                   dates + counts.astype("timedelta64[D]"))
    texts = pd.Series(["1", "2"], dtype=object)
    with pytest.raises(ValueError):  # pandas' own conversion of a text count column
        W.vmr_edate_d_fast("PANDAS", 2, dates.iloc[:2], texts)


def test_text_columns_of_several_layouts_are_read_cell_by_cell():
    dates = pd.Series(["01/31/2021", "2020-02-29 10:00:00"], index=[7, 8])
    got = W.vmr_edate_y_fast("PANDAS", 2, dates, 1)
    assert got.tolist() == [pd.Timestamp("2022-01-31"), pd.Timestamp("2021-02-28 10:00")] and list(got.index) == [7, 8]


def test_zoned_dates_move_on_their_wall_clock():
    dates = pd.Series(pd.to_datetime(["2021-01-31 10:00", None]).tz_localize("America/New_York"), index=[4, 2])
    got = W.vmr_edate_m_fast("PANDAS", 2, dates, 1)
    assert got.iloc[0] == pd.Timestamp("2021-02-28 10:00", tz="America/New_York") and got.iloc[1] is NAT
    assert list(got.index) == [4, 2]


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: W.vmr_edate_y_fast("PANDAS", 1, pd.Series(pd.to_datetime(["2021-01-01"])), 0.5), ValueError),
        (lambda: W.vmr_edate_m_fast("PANDAS", 1, pd.Series(pd.to_datetime(["2262-01-01"])), 12), pd.errors.OutOfBoundsDatetime),
        (lambda: W.vmr_edate_d_fast("PANDAS", 1, pd.Series(pd.to_datetime(["2262-01-01"])), 1000), OverflowError),
        (lambda: W.vmr_edate_m_fast("PANDAS", 1, pd.Series(["not a date"]), 1), ValueError),
    ],
)
def test_column_failures(call, error):
    with pytest.raises(error):
        call()


def test_other_engines_take_days_and_calendar_months():
    # Each Dask partition runs the pandas kernel, so calendar months work there too.
    dates = dd.from_pandas(pd.Series(pd.to_datetime(["2021-01-31"])), npartitions=1)
    assert W.vmr_edate_d_fast("DASK", 1, dates, 3).compute().tolist() == [pd.Timestamp("2021-02-03")]
    assert W.vmr_edate_m_fast("DASK", 1, dates, 1).compute().tolist() == [pd.Timestamp("2021-02-28")]


FRACTION_DATES = pd.Series(pd.to_datetime(["2020-01-01", "2020-03-01 06:00", None, "2021-02-28 23:59:59"], format="ISO8601"))


@pytest.mark.parametrize("count", [
    2.5, -0.5, 1 / 3, np.float64(0.25), 3, np.int64(3), np.int8(-2),
    pd.Series([2.5, -0.5, 1.0, 1e-7]), pd.Series([2.5, None, -1.25, 0.1], dtype=object),
], ids=lambda c: type(c).__name__ + (str(c) if not isinstance(c, pd.Series) else str(c.dtype)))
@pytest.mark.parametrize("zone", [None, "Europe/Paris"])
def test_edate_d_column_answers_each_row_as_the_scalar_form(count, zone):
    dates = FRACTION_DATES if zone is None else FRACTION_DATES.dt.tz_localize(zone)
    got = W.vmr_edate_d_fast("PANDAS", len(dates), dates, count)
    cells = count.tolist() if isinstance(count, pd.Series) else [count] * len(dates)
    want = [W.vmr_edate_d(t, c) for t, c in zip(dates, cells)]
    assert [str(v) for v in got] == [str(v) for v in want]
