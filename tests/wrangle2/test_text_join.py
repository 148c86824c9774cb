"""TEXTJOIN, TEXTJOIN2, TEXTCONCAT, CONCAT, CONCATENATE; STR, TEXT, CHAR, UNICHAR, CODE, UNICODE,
T, TYPE, ISTEXT, ISNONTEXT, ISBLANK."""
import numpy as np
import pandas as pd
import pytest

from formula_cases import NAN, Raises, check
from velmoracore.wrangle2 import WrangleC2 as W

JOINS = ["textjoin2", "textconcat", "concat", "concatenate"]

JOIN_TABLE = [
    ("textjoin", (",", False, "a", "", "b"), "a,,b"), ("textjoin", (",", True, "a", "", "b"), "a,b"),
    # float items are kept as their text; missing items are empty; empty items skipped anywhere
    ("textjoin", ("-", False, NAN, "a", "b"), "-a-b"), ("textjoin", ("-", True, NAN, "a", "b"), "a-b"),
    ("textjoin", ("-", True, "", "a"), "a"), ("textjoin", (",", False, "a", 2.5, 7), "a,2.5,7"),
    ("textjoin", (",", True, "a", 7), "a,7"), ("textjoin", (",", True, "a", None, "b"), "a,b"),
    ("textjoin", (",", False, "a", None, "b"), "a,,b"), ("textjoin", (",", NAN, "a", ""), "a"),
    ("textjoin", (",", False), ""), ("textjoin", (",", False, 2.5), "2.5"), ("textjoin", (",", False, 7, "a"), "7,a"),
    ("textjoin", (",", False, None), ""), ("textjoin", (",", False, None, "a"), ",a"),
    ("textjoin", (",", True, None, "a", "", None), "a"), ("textjoin", (None, False, "a", "b"), None),
    ("textjoin", (1, False, "a"), Raises(TypeError, "Argument 'delimiter' has incorrect type (expected str, got int)")),
    ("textjoin", (",",), Raises(TypeError)),
    *[(f, ("a", 1, True, 2.5), "a1True2.5") for f in JOINS],
    *[(f, ("a", None), None) for f in JOINS], *[(f, (NAN, "a"), None) for f in JOINS],
    *[(f, (), Raises(IndexError)) for f in JOINS],
]


@pytest.mark.parametrize("formula, args, expected", JOIN_TABLE)
def test_joining(formula, args, expected):
    check(formula, args, expected)


@pytest.mark.parametrize("name", JOINS)
def test_join_columns_join_texts_by_position(name):
    f = getattr(W, f"vmr_{name}_fast")
    texts = pd.Series(["a", "b", None], index=[7, 8, 9], name="t")
    numbers = pd.Series([1, 2, 3])  # labelled 0..2: lines up by position, never by label
    got = f("PANDAS", 3, texts, "-", numbers)
    assert got.tolist()[:2] == ["a-1", "b-2"] and pd.isna(got.tolist()[2]) and list(got.index) == [7, 8, 9]
    assert f("PANDAS", 2, pd.Series([1, 2]), pd.Series([10, 20])).tolist() == ["110", "220"]
    assert f("PANDAS", 2, pd.Series([1.5, np.nan]), "x").tolist()[0] == "1.5x"
    assert f("PANDAS", 1, "a", "b") == "ab"
    s = f("PANDAS", 3, texts.astype("string"), "!")
    assert s.dtype == "string" and s.tolist() == ["a!", "b!", pd.NA]
    before = texts.copy()
    f("PANDAS", 3, texts, "x")
    pd.testing.assert_series_equal(texts, before)
    with pytest.raises(ValueError):
        f("PANDAS", 3, texts, pd.Series([1, 2]))
    with pytest.raises(IndexError):
        f("PANDAS", 3)


TEXT_DTYPES = {
    "object": object, "string": pd.StringDtype("python"), "string[pyarrow]": pd.StringDtype("pyarrow"),
    "str": pd.StringDtype("pyarrow", na_value=np.nan), "str held as host texts": pd.StringDtype("python", na_value=np.nan),
}


@pytest.mark.parametrize("left", TEXT_DTYPES)
@pytest.mark.parametrize("right", TEXT_DTYPES)
def test_join_of_text_columns_is_pandas_addition_of_them(left, right):
    """The answer's dtype and missing marker are those pandas' addition of the columns gives."""
    a = pd.Series(["x", None, "y", "zz"], dtype=TEXT_DTYPES[left], index=[4, 3, 2, 1], name="t")
    b = pd.Series([" w", " v", None, "ß"], dtype=TEXT_DTYPES[right], index=[4, 3, 2, 1], name="t")
    want = a + "-" + b
    markers = {getattr(c.dtype, "na_value", None) is pd.NA for c in (a, b) if c.dtype != object}
    for name in JOINS:
        got = getattr(W, f"vmr_{name}_fast")("PANDAS", 4, a, "-", b)
        if len(markers) > 1:  # the two kinds of missing marker: pandas' own choice of one varies with the cells
            assert got.dropna().tolist() == want.dropna().tolist() and got.isna().tolist() == want.isna().tolist()
            continue
        pd.testing.assert_series_equal(got, want, check_dtype=False)
        assert got.dtype == want.dtype, (name, got.dtype, want.dtype)
        assert [type(v) for v in got] == [type(v) for v in want], name


def test_join_column_cell_by_cell_against_scalar():
    a = pd.Series(["x", None, "ß", "", "z"], index=list("vwxyz"))
    b = pd.Series([1.5, 2.0, np.nan, 4.0, 5.0])
    got = W.vmr_concat_fast("PANDAS", 5, a, b, "|")
    for i in range(5):
        want = W.vmr_concat(a.iloc[i], b.iloc[i], "|")
        assert (pd.isna(got.iloc[i]) and want is None) or got.iloc[i] == want


CONVERT_TABLE = [
    ("str", (7,), "7"), ("str", (2.0,), "2.0"), ("str", (True,), "True"), ("str", (None,), None), ("str", (NAN,), None),
    ("text", ("abc", "0.00"), "abc"), ("text", (5,), "5"), ("text", (2.5, "0.00"), "2.5"), ("text", (None,), None),
    ("text", (NAN,), None),
    ("char", (65,), "A"), ("char", (0,), "\x00"), ("char", (0x10FFFF,), "\U0010ffff"), ("char", (0xD800,), "\ud800"),
    ("char", (True,), "\x01"), ("char", (np.int64(97),), "a"), ("char", (65.0,), "A"), ("char", (NAN,), None),
    ("char", (None,), None), ("char", (-1,), Raises(ValueError, "chr() arg not in range(0x110000)")),
    ("char", (0x110000,), Raises(ValueError)), ("char", (2**40,), Raises(OverflowError)),
    ("char", (65.5,), Raises(TypeError)), ("char", ("A",), Raises(TypeError)),
    ("unichar", (128512,), "😀"), ("unichar", (-1,), Raises(ValueError)),
    ("code", ("A",), 65), ("code", ("ABC",), 65), ("code", ("é",), 233), ("code", ("😀",), 128512),
    ("code", ("\udc80",), 0xDC80), ("code", (None,), None), ("code", (NAN,), None),
    ("code", ("",), Raises(ValueError, "only single character unicode strings can be converted to Py_UCS4, got length 0")),
    ("unicode", ("😀x",), 128512), ("code", (5,), Raises(TypeError, "Argument 't' has incorrect type")),
    # T keeps every text, numeric-looking ones too; numbers and truth values give the empty text
    ("t", ("abc",), "abc"), ("t", ("12",), "12"), ("t", (" 1.5 ",), " 1.5 "), ("t", ("nan",), "nan"), ("t", ("",), ""),
    ("t", (12,), ""), ("t", (2.5,), ""), ("t", (True,), ""), ("t", (None,), None), ("t", (NAN,), None),
    ("type", ("a",), "str"), ("type", (1,), "int"), ("type", (NAN,), "float"), ("type", (True,), "bool"),
    ("type", (None,), "NoneType"), ("type", (pd.Timestamp("2024-01-01"),), "Timestamp"), ("type", (np.float64(1),), "float64"),
    ("istext", ("",), True), ("istext", (None,), False), ("istext", (1,), False), ("istext", (np.str_("a"),), True),
    ("isnontext", ("",), False), ("isnontext", (None,), True),
    # ISBLANK: missing values only, in both forms
    ("isblank", ("",), False), ("isblank", (" ",), False), ("isblank", ("abc",), False), ("isblank", (None,), True),
    ("isblank", (NAN,), True), ("isblank", (0,), False), ("isblank", (pd.NaT,), True), ("isblank", (pd.NA,), True),
]


@pytest.mark.parametrize("formula, args, expected", CONVERT_TABLE)
def test_conversion_and_type_tests(formula, args, expected):
    check(formula, args, expected)


@pytest.mark.parametrize("name", ["char", "unichar"])
def test_char_columns_take_the_scalar_range(name):
    f = getattr(W, f"vmr_{name}_fast")
    got = f("PANDAS", 4, pd.Series([65, 0, 0x1F600, 0xD800]))
    assert got.tolist() == ["A", "\x00", "😀", "\ud800"] and got.dtype == object
    assert f("PANDAS", 2, pd.Series([65.0, np.nan])).tolist() == ["A", None]
    assert f("PANDAS", 1, 97) == "a" and f("PANDAS", 1, np.int64(97)) == "a"
    assert f("PANDAS", 2, np.array([[65, 66]])).shape == (1, 2)
    for bad, error in [(-1, ValueError), (0x110000, ValueError), (65.5, TypeError)]:
        with pytest.raises(error):
            f("PANDAS", 2, pd.Series([65, bad]))
    col = pd.Series([60, np.nan, 0x10FFFF, 1])
    for cell, value in zip(col, f("PANDAS", 4, col)):
        assert value == getattr(W, f"vmr_{name}")(cell)


def test_str_and_text_columns():
    col = pd.Series([1.5, np.nan, 3.0], index=[4, 5, 6], name="v")
    got = W.vmr_str_fast("PANDAS", 3, col)
    assert isinstance(got, np.ndarray) and got.tolist() == ["1.5", None, "3.0"]
    assert W.vmr_str_fast("PANDAS", 2, pd.Series([1, 2])).tolist() == ["1", "2"]
    assert W.vmr_str_fast("PANDAS", 1, 7).shape == ()
    text = W.vmr_text_fast("PANDAS", 3, col, "0.00")
    assert text.tolist()[::2] == ["1.5", "3.0"] and pd.isna(text.iloc[1]) and list(text.index) == [4, 5, 6]
    assert W.vmr_text_fast("PANDAS", 3, "ab").tolist() == ["ab"] * 3
    for cell, value in zip(col, text):
        assert (pd.isna(value) and W.vmr_text(cell) is None) or value == W.vmr_text(cell)


def test_isblank_column_and_scalar_agree():
    col = pd.Series(["abc", "", None, np.nan], index=[3, 2, 1, 0])
    got = W.vmr_isblank_fast("PANDAS", 4, col)
    assert got.tolist() == [False, False, True, True] and list(got.index) == [3, 2, 1, 0]
    assert [W.vmr_isblank(v) for v in col] == got.tolist()
    assert W.vmr_isblank_fast("PANDAS", 4, None) is True


@pytest.mark.parametrize("name, value", [("char", np.True_), ("unichar", np.True_), ("char", np.int8(65)),
                                         ("text", np.float64(NAN)), ("text", np.int8(-128)), ("str", np.float32(1.5))])
def test_a_single_numpy_value_answers_in_the_column_form_as_in_the_scalar_form(name, value):
    scalar, column = getattr(W, f"vmr_{name}"), getattr(W, f"vmr_{name}_fast")
    try:
        want = scalar(value)
    except TypeError:
        with pytest.raises(TypeError):
            column("PANDAS", 1, value)
        return
    got = column("PANDAS", 1, value)
    got = got.item() if isinstance(got, (np.ndarray, np.generic)) else got
    assert got == want and type(got) is type(want)


@pytest.mark.parametrize("dtype", ["Int64", "UInt64", "int64[pyarrow]"])
def test_str_of_a_nullable_integer_column_is_each_integer_as_the_scalar_form_writes_it(dtype):
    values = [65, None, 2**53 + 1]
    got = W.vmr_str_fast("PANDAS", 3, pd.Series(values, dtype=dtype))
    assert list(got) == [W.vmr_str(65), None, W.vmr_str(2**53 + 1)] == ["65", None, "9007199254740993"]


@pytest.mark.parametrize("col", [
    pd.Series(pd.to_datetime(["2012-01-05 00:00:00", None, "2013-11-04 10:30:01.5"], format="ISO8601")),
    pd.Series(pd.to_datetime(["2012-01-05", "2016-02-29"]).astype("datetime64[s]")),
    pd.Series(pd.to_timedelta(["1 days", None, "36:00:00"])),
], ids=["dates", "dates_in_seconds", "durations"])
def test_str_of_dates_writes_each_cell_as_the_scalar_form(col):
    got = W.vmr_str_fast("PANDAS", len(col), col)
    assert list(got) == [W.vmr_str(v) for v in col]
    assert got[0] in ("2012-01-05 00:00:00", "1 days 00:00:00")
