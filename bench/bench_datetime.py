"""Date formulas against the obvious pandas / python-dateutil way, on 1e6 rows.

Row mode: the scalar form called once per row of an ISO text column, against dateutil's parse in
a loop. Per call: every date part's scalar form on a datetime value (nanoseconds a call, beside
the attribute read it stands for), and YEAR, MONTH and DAY on pandas' timestamps, datetime
subclasses and numpy datetime64 values (ratio below 1: ours costs more than the attribute read). Column mode: the column forms against the pandas calls that give
the same answer, texts held as objects and by Arrow among them.
"""
from datetime import datetime

import dateutil.parser
import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc

from harness import ROWS, compare, contest, per_call
from velmoracore.wrangle2 import WrangleC2 as W


def same_series(a, b):
    pd.testing.assert_series_equal(a, b, check_names=False)


def same_list(a, b):
    assert a == b


def main():
    rng = np.random.default_rng(6)
    stamps = pd.Series(pd.to_datetime("1970-01-01") + pd.to_timedelta(rng.integers(0, 60 * 365 * 86400, ROWS), unit="s"))
    texts = stamps.dt.strftime("%Y-%m-%d %H:%M:%S").astype(object)
    dates = stamps.dt.strftime("%Y-%m-%d").astype(object)
    values = texts.tolist()

    compare("YEAR row mode, ISO texts (vs dateutil loop)",
            lambda: [W.vmr_year(v) for v in values],
            lambda: [dateutil.parser.parse(v).year for v in values],
            check=same_list, repeat=1)
    moment = datetime(2021, 3, 4, 10, 20, 30, 456789)
    parts = {"year": lambda: moment.year, "month": lambda: moment.month, "day": lambda: moment.day,
             "hour": lambda: moment.hour, "minute": lambda: moment.minute, "second": lambda: moment.second,
             "millisecond": lambda: moment.microsecond // 1000, "day_of_week": lambda: moment.weekday(),
             "day_of_year": lambda: moment.timetuple().tm_yday, "week_of_year": lambda: moment.isocalendar()[1],
             "days_in_month": None, "is_leap_year": None, "month_name": lambda: moment.strftime("%B"),
             "day_name": lambda: moment.strftime("%A")}
    for name, host in parts.items():
        form = getattr(W, f"vmr_{name}")
        per_call(f"{name.upper()} scalar, datetime value", lambda: form(moment),
                 {"the attribute": host} if host else {}, number=200000, unit="ns")
    # What row mode hands over for the cells of other date columns: pandas' timestamps (datetime64
    # columns), datetime subclasses of other libraries, numpy's datetime64 values (numpy arrays).
    class Moment(datetime):
        pass

    kinds = [("pd.Timestamp", pd.Timestamp("2021-03-04 10:20:30.456789123")),
             ("datetime subclass", Moment(2021, 3, 4, 10, 20, 30, 456789))]
    for kind, value in kinds:
        for name in ("year", "month", "day"):
            form = getattr(W, f"vmr_{name}")
            per_call(f"{name.upper()} scalar, {kind}", lambda form=form, value=value: form(value),
                     {"the attribute": lambda value=value, name=name: getattr(value, name)}, number=200000, unit="ns")
    numpy_value = np.datetime64("2021-03-04T10:20:30.456789123")
    for name in ("year", "month", "day"):
        form = getattr(W, f"vmr_{name}")
        per_call(f"{name.upper()} scalar, np.datetime64", lambda form=form: form(numpy_value),
                 {"pandas' timestamp of it": lambda name=name: getattr(pd.Timestamp(numpy_value), name),
                  "the attribute of a datetime": {"year": lambda: moment.year, "month": lambda: moment.month,
                                                  "day": lambda: moment.day}[name]}, number=200000, unit="ns")
    text_columns = [("ISO date-time texts", texts, "%Y-%m-%d %H:%M:%S"), ("ISO date texts", dates, "%Y-%m-%d"),
                    ("ISO date-time texts, string[pyarrow]", texts.astype("string[pyarrow]"), "%Y-%m-%d %H:%M:%S"),
                    ("ISO date texts, string[pyarrow]", dates.astype("string[pyarrow]"), "%Y-%m-%d")]
    for label, col, _ in text_columns:
        compare(f"YEAR column, {label}", lambda col=col: W.vmr_year_fast("PANDAS", ROWS, col),
                lambda col=col: pd.to_datetime(col).dt.year, check=same_series)
    # pyarrow's own parse of the same texts (its answers are Arrow integers; object texts are made
    # Arrow texts first)
    for label, col, layout in text_columns:
        held = col.array._pa_array if str(col.dtype) == "string" else None
        contest(f"YEAR column, {label}", lambda col=col: W.vmr_year_fast("PANDAS", ROWS, col),
                {"pyarrow": lambda col=col, held=held, layout=layout:
                 pc.year(pc.strptime(held if held is not None else pa.array(col), layout, "ns"))})
    compare("YEAR column, datetime64",
            lambda: W.vmr_year_fast("PANDAS", ROWS, stamps),
            lambda: stamps.dt.year, check=same_series)
    compare("MILLISECOND column, datetime64",
            lambda: W.vmr_millisecond_fast("PANDAS", ROWS, stamps),
            lambda: stamps.dt.microsecond // 1000, check=same_series)
    compare("DAY_OF_WEEK column, datetime64",
            lambda: W.vmr_day_of_week_fast("PANDAS", ROWS, stamps),
            lambda: stamps.dt.dayofweek, check=same_series)
    compare("WEEK_OF_YEAR column, datetime64",
            lambda: W.vmr_week_of_year_fast("PANDAS", ROWS, stamps),
            lambda: stamps.dt.isocalendar()["week"].astype(int), check=same_series)
    compare("MONTH_NAME column, datetime64",
            lambda: W.vmr_month_name_fast("PANDAS", ROWS, stamps),
            lambda: stamps.dt.month_name(), check=same_series)
    compare("IS_LEAP_YEAR column, datetime64",
            lambda: W.vmr_is_leap_year_fast("PANDAS", ROWS, stamps),
            lambda: stamps.dt.is_leap_year, check=same_series)

    later = stamps + pd.to_timedelta(rng.integers(-10**8, 10**8, ROWS), unit="s")
    compare("DAYS column, datetime64",
            lambda: W.vmr_days_fast("PANDAS", ROWS, later, stamps),
            lambda: (later - stamps).dt.days, check=same_series)
    counts = pd.Series(rng.integers(-500, 500, ROWS))
    compare("EDATE_D column, datetime64 + int column",
            lambda: W.vmr_edate_d_fast("PANDAS", ROWS, stamps, counts),
            lambda: stamps + counts.astype("timedelta64[D]"), check=same_series)
    compare("EDATE_M column, datetime64 + 1 month",
            lambda: W.vmr_edate_m_fast("PANDAS", ROWS, stamps, 1),
            lambda: stamps + pd.DateOffset(months=1), check=same_series)
    years = pd.Series(rng.integers(1971, 2030, ROWS))
    months = pd.Series(rng.integers(1, 13, ROWS))
    days = pd.Series(rng.integers(1, 29, ROWS))
    compare("DATE column, three int columns",
            lambda: W.vmr_date_fast("PANDAS", ROWS, years, months, days),
            lambda: pd.to_datetime(pd.DataFrame({"year": years, "month": months, "day": days})),
            check=same_series)
    clock = [f"{h}:{m:02d}:{s:02d}" for h, m, s in zip(rng.integers(0, 24, ROWS), rng.integers(0, 60, ROWS),
                                                      rng.integers(0, 60, ROWS))]
    compare("TIMEVALUE row mode (vs strptime loop)",
            lambda: [W.vmr_timevalue(v) for v in clock],
            lambda: [(datetime.strptime("2000-01-01 " + v, "%Y-%m-%d %H:%M:%S") - datetime(2000, 1, 1)).seconds
                     / 86400 for v in clock],
            check=same_list, repeat=1)


if __name__ == "__main__":
    main()
