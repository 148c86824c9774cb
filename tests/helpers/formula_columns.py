"""Shared by the engine and evaluation tests: one call of every column form on the columns of a
small frame with missing cells, and the comparison of column results. Holds no tests itself."""
import math

import numpy as np
import pandas as pd

from velmoracore.wrangle2 import WrangleC2

NAN = float("nan")


def frame():
    """Six rows, a missing cell in most columns."""
    return pd.DataFrame({
        "num": [1.5, NAN, -2.0, 4.0, 0.25, 9.0],
        "unit": [0.5, NAN, -0.25, 0.75, 0.0, 0.9],
        "big": [1.5, NAN, 2.0, 4.0, 1.25, 9.0],
        "int": [1, 2, 3, 4, 5, 6],
        "year": [2024, 2023, 2000, 1999, 2020, 2021],
        "code": [65, 97, 48, 66, 98, 233],
        "text": ["ab", None, "Cd e", "x1", "hello world", "ÉCOLE"],
        "numtext": ["1.5", None, "2", "-3", "4e1", "7"],
        "date": pd.to_datetime(["2024-01-05 00:00:00", None, "2023-12-31 10:20:30.500", "2020-02-29 00:00:00", None, "2021-06-01 23:59:01"], format="ISO8601"),
        "date2": pd.to_datetime(["2024-01-01", "2023-01-01", None, "2020-01-01", "2019-01-01", "2021-06-05"]),
        "flag": [True, False, True, False, True, False],
        "flag2": [True, True, False, False, True, True],
    })


GAP_ROWS = 14
GAPS = range(4, 10)  # on 7 partitions of 2 rows the 3rd to 5th hold only gaps, on 3 the 2nd


def gap_frame():
    """Fourteen rows whose middle ones are missing in every column that holds a missing cell, so
    that whole Dask partitions hold only gaps; the truth values are Arrow's (numpy's hold no gap),
    and beside the dates of the frame are zoned ones and dates held as objects."""
    base = pd.concat([frame(), frame(), frame()], ignore_index=True).iloc[:GAP_ROWS].reset_index(drop=True)
    gone = pd.Series([i in GAPS for i in range(GAP_ROWS)])
    out = base.mask(gone, axis=0)
    for name in ("int", "year", "code"):
        out[name] = base[name]  # numpy's whole numbers hold no gap
    for name in ("flag", "flag2"):
        out[name] = base[name].astype("bool[pyarrow]").mask(gone)
    out["zoned"] = out["date"].dt.tz_localize("Europe/Oslo")
    out["objdate"] = out["date"].astype(object).where(out["date"].notna(), None)
    return out


# Kinds of column put in place of the frame's own, one substitution of columns by name a row.
GAP_KINDS = {
    "as declared": {},
    "Arrow truth values for numbers": {"num": "flag", "big": "flag", "unit": "flag", "int": "flag"},
    "zoned dates": {"date": "zoned", "date2": "zoned"},
    "dates as objects": {"date": "objdate", "date2": "objdate"},
}


def substituted(args, kind):
    """The arguments with the columns of `kind` put in place of the frame's own."""
    swap = GAP_KINDS[kind]
    return [Col(swap.get(a.name, a.name)) if isinstance(a, Col) else a for a in args]


def read_only(pdf):
    """Each column of `pdf` as pandas hands it out under Copy-on-Write: a numpy array that refuses
    writes; truth values as objects (as a column of them with a gap is held), which the logic
    forms read cell by cell."""
    with pd.option_context("mode.copy_on_write", True):
        held = pdf.astype({name: object for name in pdf.columns if pdf[name].dtype == bool})
        out = {name: held[name].to_numpy() for name in held.columns}
    for name, values in out.items():
        if values.flags.writeable:  # a copy pandas had to make: read-only as well
            values.flags.writeable = False
    return out


class Col:
    """A column of the frame, by name."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


C = Col
BY_TYPE = {"Integer, Decimal": C("num"), "Integer": C("int"), "Text": C("text"), "DateTime": C("date"),
           "Boolean": C("flag"), "Any": C("num"), "Integer, Decimal, Text": C("numtext")}
OVERRIDES = {
    "ACOS": [C("unit")], "ASIN": [C("unit")], "ARCTANH": [C("unit")], "ARCCOSH": [C("big")], "LOG2": [C("big")],
    "LOG10": [C("big")], "LN": [C("big")], "SQRT": [C("big")], "SQRTPI": [C("big")], "LOG": [C("big"), 10],
    "MOD": [C("num"), 3], "POWER": [C("num"), 2], "ROUND": [C("num"), 1], "TRUNC": [C("num"), 1],
    "QUOTIENT": [C("num"), 3], "REPLACE_EMPTY_NUM": [C("num"), 0], "INT2": [C("numtext")],
    "VALUE": [C("numtext")], "FLOAT": [C("numtext")], "ISNUMBER": [C("num")],
    "SUM": [C("num"), C("big")], "NANSUM": [C("num"), C("big")], "PRODUCT": [C("num"), C("big")],
    "NANPROD": [C("num"), C("big")], "GCD": [C("int"), 4], "LCM": [C("int"), 4], "ADD": [C("num"), C("big")],
    "REMAINDER": [C("num"), 3], "HYPOT": [C("num"), C("big")], "HEAVISIDE": [C("num"), 0.5],
    "SUBTRACT": [C("num"), C("big")], "MULTIPLY": [C("num"), C("big")], "DIVIDE": [C("num"), C("big")],
    "LEFT": [C("text"), 2], "MID": [C("text"), 2, 3], "FIND": ["o", C("text"), 1], "FIND2": ["o", C("text"), 0, 8],
    "SEARCH": ["E", C("text"), 1], "SEARCH2": ["e", C("text"), 0, 8], "EXACT": [C("text"), "ab"],
    "REPT": [C("text"), 2], "TEXTJOIN2": [C("text"), "-", C("numtext")], "TEXTCONCAT": [C("text"), "-", C("numtext")],
    "CONCAT": [C("text"), "-", C("numtext")], "CONCATENATE": [C("text"), "-", C("numtext")],
    "REPLACE2": [C("text"), "l", "L"], "SUBSTITUTE2": [C("text"), "l", "L"], "TEXT": [C("num"), ""],
    "STR": [C("num")], "CHAR": [C("code")], "UNICHAR": [C("code")], "RJUST": [C("text"), 8, "*"],
    "LJUST": [C("text"), 8, "*"], "CONTAINS": [C("text"), "o"], "ZFILL": [C("text"), 6],
    "SLICE": [C("text"), 0, 3, 1], "SLICE_REPL": [C("text"), 1, 2, "Z"], "PAD": [C("text"), 8, "left", "-"],
    "COUNTT": [C("text"), "l"], "STARTSWITH": [C("text"), "h"], "ENDSWITH": [C("text"), "d"],
    "LTRIM": [C("text"), "a"], "RTRIM": [C("text"), "d"], "ISBLANK": [C("text")],
    "IF": [C("flag"), C("num"), 0.0], "AND": [C("flag"), C("flag2")], "OR": [C("flag"), C("flag2")],
    "XOR": [C("flag"), C("flag2")], "ISLOGICAL": [C("flag")], "IS_NTH_ELEMENT": [C("int"), 2],
    "IFNA": [C("num"), 0.0], "NOT": [C("flag")], "DATE": [C("year"), C("int"), 1], "TIME": [C("int"), 30, 15],
    "EDATE_M": [C("date"), 1], "EDATE_Y": [C("date"), 1], "EDATE_D": [C("date"), 3],
    "DAYS": [C("date"), C("date2")],
}
for _name in ("IS_EQUAL", "IS_UNEQUAL", "IS_LT_OR_EQ", "IS_GT_OR_EQ", "IS_GREATER_THAN", "IS_LESS_THAN"):
    OVERRIDES[_name] = [C("num"), 1.5]
# Answers that change from one call to the next: only the kind of result is compared.
CHANGING = {"NOW", "TODAY"}


def entries():
    """(category, name, column form, arguments) of every formula with a column form."""
    out = []
    for e in WrangleC2.arr_fn:
        method = f"vmr_{e[1].lower()}_fast"
        if not hasattr(WrangleC2, method):
            continue
        args = OVERRIDES.get(e[1])
        if args is None:
            args = [BY_TYPE[t[1]] for t in e[6]]
        out.append((e[0], e[1], method, args))
    return out


def call(method, engine, columns, args, rows):
    """The column form on `columns` (a frame of any engine, indexed by column name)."""
    values = [columns[a.name] if isinstance(a, Col) else a for a in args]
    return getattr(WrangleC2, method)(engine, rows, *values)


def as_series(result, rows):
    """A column result as a pandas Series labelled 0 .. rows - 1 (a single value widened)."""
    if hasattr(result, "compute"):
        result = result.compute()
    elif hasattr(result, "to_pandas"):
        result = result.to_pandas()
    if isinstance(result, pd.Series):
        return result.reset_index(drop=True)
    if isinstance(result, pd.api.extensions.ExtensionArray):  # pandas' own array: its cells as they are
        return pd.Series(result)
    arr = np.asarray(result)
    if arr.ndim == 2 and arr.shape[1] == 1:
        arr = arr.ravel()
    if arr.ndim == 0:
        return pd.Series([arr.item()] * rows)
    return pd.Series(arr)


def is_missing(v):
    return v is None or v is pd.NA or v is pd.NaT or (isinstance(v, float) and math.isnan(v)) or (
        isinstance(v, np.floating) and np.isnan(v)) or (isinstance(v, np.datetime64) and np.isnat(v))


def same_cells(got, expected):
    """Cell by cell: missing matches missing (None, NaN, NA, NaT), others equal, floats bit for bit."""
    assert len(got) == len(expected), (list(got), list(expected))
    for g, x in zip(got.tolist(), expected.tolist()):
        if is_missing(x):
            assert is_missing(g), (list(got), list(expected))
        else:
            assert not is_missing(g) and g == x and type(g) is type(x) or (g == x and not isinstance(x, float)), (
                list(got), list(expected))
