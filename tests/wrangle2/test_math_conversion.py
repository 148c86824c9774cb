"""BASE DECIMAL N ISNUMBER ISODD ISEVEN FLOAT VALUE REPLACE_EMPTY_NUM."""
import datetime
import re

import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from formula_cases import check
from velmoracore.wrangle2 import WrangleC2

NAN, INF = float("nan"), float("inf")
TEXT_TYPE = "Argument 't' has incorrect type (expected str, got int)"

SCALAR = [
    ("base", (10, 2), "1010"), ("base", (255, 16), "FF"), ("base", (0, 2), "0"), ("base", (-5, 2), "-101"),
    ("base", (-255, 16), "-FF"), ("base", (10.9, 2), "1010"), ("base", ("12", 16), "C"), ("base", (10, 2.0), "1010"),
    ("base", (10, 2, None), "1010"), ("base", (True, 2), "1"),
    ("base", (10, 8), NotImplementedError("Only binary and hex (2 and 16) radix is supported")),
    ("base", (10, "2"), NotImplementedError("Only binary and hex")),
    ("base", (10, 8, 4), NotImplementedError("min_length is not supported")),
    ("base", (10, 2, 0), NotImplementedError("min_length is not supported")), ("base", ("1.5", 2), ValueError),
    ("decimal", ("ff", 16), 255), ("decimal", ("-101", 2), -5), ("decimal", ("zz", 16), ValueError),
    ("decimal", (101, 2), TypeError(TEXT_TYPE)), ("decimal", (None, 2), TypeError), ("decimal", ("ff", 16.0), TypeError),
    ("n", (True,), 1), ("n", (False,), 0), ("n", (3.0,), 3), ("n", ("2.5",), 2.5), ("n", (" 7 ",), 7),
    ("n", (2**60 + 1,), 2**60), ("n", ("2000-01-01 00:00:00",), 36526), ("n", ("1900-01-01 00:00:00",), 2),
    ("n", ("1899-12-31 12:00:00",), 1), ("n", ("2000-01-01",), None), ("n", (datetime.datetime(2000, 1, 1),), None),
    ("n", ("abc",), None), ("n", (None,), None), ("n", (NAN,), None), ("n", (INF,), None), ("n", (10**400,), None),
    ("isnumber", (12,), True), ("isnumber", (-3.5,), True), ("isnumber", (1e-05,), True), ("isnumber", (1e16,), True),
    ("isnumber", (INF,), True), ("isnumber", (np.int64(5),), True), ("isnumber", (np.float32(2.5),), True),
    ("isnumber", ("1,234.5",), True), ("isnumber", ("1-2",), True), ("isnumber", ("١٢",), True),
    ("isnumber", ("e",), False), ("isnumber", ("",), False), ("isnumber", ("1 2",), False), ("isnumber", ("+5",), False),
    ("isnumber", ("café",), False), ("isnumber", (NAN,), False), ("isnumber", (np.float64("nan"),), False),
    ("isnumber", (None,), False), ("isnumber", (True,), False), ("isnumber", (np.bool_(True),), False),
    ("isodd", (3,), True), ("isodd", (-3,), True), ("isodd", (2.5,), True), ("isodd", (0,), False),
    ("isodd", (4,), False), ("isodd", (NAN,), True), ("isodd", ("abc",), TypeError),
    ("iseven", (3,), False), ("iseven", (-3,), False), ("iseven", (2.5,), False), ("iseven", (0,), True),
    ("iseven", (4,), True), ("iseven", (NAN,), False),
    ("float", ("1.5",), 1.5), ("float", ("1e3",), 1000.0), ("float", ("nan",), NAN), ("float", (" -2 ",), -2.0),
    ("float", ("1,5",), ValueError("could not convert string to float: '1,5'")), ("float", (3,), TypeError(TEXT_TYPE)),
    ("float", (None,), TypeError), ("value", ("1.5",), 1.5), ("value", (3,), TypeError(TEXT_TYPE)),
    ("replace_empty_num", (None, 0), 0), ("replace_empty_num", (NAN, 0), 0), ("replace_empty_num", (5, 0), 5),
    ("replace_empty_num", (0, 7), 0), ("replace_empty_num", ("", 1), ""), ("replace_empty_num", (INF, 0), INF),
]


@pytest.mark.parametrize("name, args, expected", SCALAR)
def test_scalar_form(name, args, expected):
    check(name, args, expected)


def test_n_reads_dates_through_the_modules_datetime(monkeypatch):
    import velmoracore.wrangle2 as wrangle2

    class Clock(datetime.datetime):
        @classmethod
        def strptime(cls, text, fmt):
            return datetime.datetime(1900, 1, 11)

    monkeypatch.setattr(wrangle2, "datetime", Clock)
    assert WrangleC2.vmr_n("any text") == 12


MIXED = pd.Series(["12", "1,234.5", "café", "١٢", "", None, 7, 2.5, 1e16, NAN, True, "1e16", "x1"],
                  index=range(20, 33), dtype=object)
NUMBER_COLUMNS = [
    MIXED, pd.Series(["5", None, "a"], dtype="string"), pd.Series([1.5, NAN, 1e16, -INF]), pd.Series([3, -4]),
    pd.Series([True, False]), np.array(["12", "ab", "３"]), np.array([b"12", b"x"]), pd.Series([0.5], dtype="float32"),
    pd.Series(pd.to_datetime(["2024-01-01"])), np.array([[1.0, NAN], [2.0, 3.0]]),
]


@pytest.mark.parametrize("col", NUMBER_COLUMNS, ids=range(len(NUMBER_COLUMNS)))
def test_isnumber_column_agrees_with_the_scalar_form_cell_by_cell(col):
    got = WrangleC2.vmr_isnumber_fast("PANDAS", len(col), col)
    assert type(got) is np.ndarray and got.dtype == np.bool_
    cells = np.asarray(col.to_numpy() if isinstance(col, pd.Series) else col, dtype=object)
    assert got.shape == cells.shape
    assert got.ravel().tolist() == [WrangleC2.vmr_isnumber(c) for c in cells.ravel()]


@pytest.mark.parametrize("value", [12, "12", "x", np.float64(1.5)])
def test_isnumber_of_a_single_value_is_a_zero_dimensional_array(value):
    got = WrangleC2.vmr_isnumber_fast("PANDAS", 3, value)
    assert type(got) is np.ndarray and got.shape == () and bool(got) == WrangleC2.vmr_isnumber(value)


def test_isnumber_on_ascii_texts_matches_the_numpy_chain():
    texts = pd.Series(["12", "1.5", "-3", "1e5", "abc", "1 2", "", "12E", ",."])
    chain = np.char.array(texts)
    for old in [b",", b".", b"-", b"E", b"e"]:
        chain = chain.replace(old, b"")
    np.testing.assert_array_equal(WrangleC2.vmr_isnumber_fast("PANDAS", 9, texts), chain.isdigit())


def test_isnumber_dask_and_spark(spark_pandas):
    values = ["12", "x", "3.5"]
    dask_col = dd.from_pandas(pd.Series(values), npartitions=2)
    got = WrangleC2.vmr_isnumber_fast("DASK", 3, dask_col)
    assert isinstance(got, dd.Series) and got.compute().tolist() == [True, False, True]
    spark_col = spark_pandas.Series(values)
    got = WrangleC2.vmr_isnumber_fast("SPARK", 3, spark_col)
    assert isinstance(got, spark_pandas.Series) and got.to_pandas().tolist() == [True, False, True]


@pytest.mark.parametrize("col", [pd.Series([3, -3, 0, 4], index=[9, 8, 7, 6]), pd.Series([2.5, NAN, 1.0]),
                                 np.array([1, 2, 3]), 7, np.int64(8)])
def test_isodd_iseven_columns(col):
    odd = WrangleC2.vmr_isodd_fast("PANDAS", 4, col)
    even = WrangleC2.vmr_iseven_fast("PANDAS", 4, col)
    for got, want in [(odd, col % 2 != 0), (even, col % 2 == 0)]:
        assert type(got) is type(want)
        if isinstance(want, pd.Series):
            pd.testing.assert_series_equal(got, want)
        else:
            np.testing.assert_array_equal(got, want)


def test_isodd_column_of_texts_fails():
    with pytest.raises(TypeError):
        WrangleC2.vmr_isodd_fast("PANDAS", 1, pd.Series(["abc"]))


FLOAT_COLUMNS = [
    pd.Series(["1.5", " 2 ", "1e3", "-inf", "nan", "1_000", "١٢", "\t7\n", "+.5", "0x10"][:-1], index=range(5, 14)),
    pd.Series(["1.5", None, 3, 2.5, True, b"4"], dtype=object), pd.Series([1, 2, 3]), pd.Series([1.5, NAN]),
    pd.Series(["1.5", "2"], dtype="string"), np.array(["1.5", "2e2"]), np.array([[1, 2], [3, 4]]), "1.5", 4,
    pd.Series(["1,5"]), pd.Series(["1.5", "abc"], dtype=object), pd.Series(["1.5", None], dtype="string"),
    pd.Series([str(2**1100)]), pd.Series([2**70], dtype=object), pd.Series(["1e999", "\x1c1"]),
]


def float_chain(col):
    arr = col if isinstance(col, np.ndarray) else np.array(col)
    return arr.astype(float)


@pytest.mark.parametrize("name", ["float", "value"])
@pytest.mark.parametrize("col", FLOAT_COLUMNS, ids=range(len(FLOAT_COLUMNS)))
def test_float_value_columns_are_the_numpy_chain(name, col):
    fn = getattr(WrangleC2, f"vmr_{name}_fast")
    try:
        expected = float_chain(col)
    except Exception as e:
        with pytest.raises(type(e), match=re.escape(str(e))):
            fn("PANDAS", 3, col)
        return
    got = fn("PANDAS", 3, col)
    assert type(got) is np.ndarray and got.dtype == np.float64 and got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)


def test_float_column_leaves_its_input_alone():
    col = pd.Series(["1.5", "2"], dtype=object)
    WrangleC2.vmr_float_fast("PANDAS", 2, col)
    assert col.tolist() == ["1.5", "2"]
    arr = np.array([1.5, 2.5])
    assert WrangleC2.vmr_float_fast("PANDAS", 2, arr) is not arr


REPLACE_COLUMNS = [
    (pd.Series([NAN, 5.0, INF, -INF], index=[4, 3, 2, 1]), 0, [0.0, 5.0, INF, -INF]),
    (np.array([NAN, 1.0]), 2.5, [2.5, 1.0]),
    (pd.Series([1, 2]), 0, [1, 2]),
    (pd.Series([NAN, INF], dtype="float32"), 7, [7.0, INF]),
    (pd.Series([None, NAN, "x", 3], dtype=object), 0, [0, 0, "x", 3]),
    (pd.Series([NAN, 1.0]), True, [1.0, 1.0]),
]


@pytest.mark.parametrize("col, r, expected", REPLACE_COLUMNS)
def test_replace_empty_num_column(col, r, expected):
    got = WrangleC2.vmr_replace_empty_num_fast("PANDAS", len(col), col, r)
    assert type(got) is np.ndarray and got.tolist() == expected
    assert got.dtype == (col.dtype if isinstance(col, (pd.Series, np.ndarray)) else got.dtype)


def test_replace_empty_num_column_agrees_with_the_scalar_form():
    col = pd.Series([None, NAN, 4, 2.5, INF, "t"], dtype=object)
    got = WrangleC2.vmr_replace_empty_num_fast("PANDAS", 6, col, -1)
    assert got.tolist() == [WrangleC2.vmr_replace_empty_num(c, -1) for c in col]


@pytest.mark.parametrize("col, r", [(None, 3), (NAN, 3), (5, 0), (np.float64("nan"), 1)])
def test_replace_empty_num_single_values(col, r):
    got = WrangleC2.vmr_replace_empty_num_fast("PANDAS", 2, col, r)
    assert got == WrangleC2.vmr_replace_empty_num(col, r)


@pytest.mark.parametrize("r", ["x", None])
def test_replace_empty_num_replacement_that_is_no_number(r):
    """numpy refuses it; the scalar form gives it back for an empty cell, and so does each empty
    cell of the column (the others keep their floats)."""
    col = pd.Series([NAN, 1.0])
    with pytest.raises(Exception):
        np.nan_to_num(col, True, r, posinf=np.inf, neginf=-np.inf)
    got = WrangleC2.vmr_replace_empty_num_fast("PANDAS", 2, col, r)
    assert got.tolist() == [WrangleC2.vmr_replace_empty_num(None, r), 1.0]


def test_replace_empty_num_dask_column():
    col = dd.from_pandas(pd.Series([NAN, 1.0, INF]), npartitions=2)
    got = WrangleC2.vmr_replace_empty_num_fast("DASK", 3, col, 0)
    assert np.asarray(got).tolist() == [0.0, 1.0, INF]
