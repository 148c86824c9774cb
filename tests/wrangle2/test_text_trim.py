"""TRIM, LTRIM, RTRIM, ZFILL, LJUST, RJUST, PAD and CLEAN."""
import numpy as np
import pandas as pd
import pytest

from formula_cases import NAN, Raises, check
from velmoracore.wrangle2 import WrangleC2 as W

TABLE = [
    # TRIM: white space off both ends, inner runs of spaces made one
    ("trim", ("  a  b  ",), "a b"), ("trim", ("\t\n\xa0\u3000",), ""), ("trim", ("\u200ba",), "\u200ba"),
    ("trim", ("a \t b",), "a \t b"), ("trim", ("a    b   c",), "a b c"), ("trim", ("",), ""),
    ("trim", (None,), None), ("trim", (NAN,), None),
    ("ltrim", ("xxaxx", "x"), "axx"), ("rtrim", ("xxaxx", "x"), "xxa"), ("ltrim", ("abcba", "ba"), "cba"),
    ("ltrim", ("  a", ""), "  a"), ("ltrim", ("  a", None), "a"), ("rtrim", ("a \n", None), "a"),
    ("ltrim", (None, "x"), None), ("ltrim", ("a", 5), Raises(TypeError, "lstrip arg must be None or str")),
    ("zfill", ("42", 5), "00042"), ("zfill", ("-42", 5), "-0042"), ("zfill", ("+7", 3), "+07"),
    ("zfill", ("abc", 2), "abc"), ("zfill", ("", 3), "000"), ("zfill", (" -1", 5), "00 -1"),
    ("zfill", ("ab", -3), "ab"), ("zfill", ("ab", 2.0), Raises(TypeError)), ("zfill", (NAN, 3), None),
    ("ljust", ("ab", 5, "*"), "ab***"), ("rjust", ("ab", 5, "*"), "***ab"), ("ljust", ("abcdef", 3, "*"), "abcdef"),
    ("ljust", ("ab", 5, "**"), Raises(TypeError)), ("rjust", ("ab", 5, ""), Raises(TypeError)),
    ("pad", ("ab", 5, "left", "*"), "***ab"), ("pad", ("ab", 5, "right", "*"), "ab***"),
    ("pad", ("ab", 5, "both", "*"), "**ab*"), ("pad", ("ab", 6, "both", "-"), "--ab--"), ("pad", ("a", 4, "both", "*"), "*a**"),
    # an unknown side is an error, as in the column form, not a silent None
    ("pad", ("ab", 5, "Left", "*"), Raises(ValueError, "Invalid side")), ("pad", ("ab", 5, "center", "*"), Raises(ValueError)),
    ("pad", (None, 5, "Left", "*"), None),
    # CLEAN removes control characters (Cc) only
    ("clean", ("Hello, World 123!",), "Hello, World 123!"), ("clean", ("a\x00b\x07c\x1f\x7f\x85\x9fd",), "abcd"),
    ("clean", ("Straße\u200b ǅ 中",), "Straße\u200b ǅ 中"), ("clean", ("tab\there\r\n",), "tabhere"),
    ("clean", ("",), ""), ("clean", (NAN,), None), ("clean", (3,), Raises(TypeError, "Argument 't' has incorrect type")),
]


@pytest.mark.parametrize("formula, args, expected", TABLE)
def test_trim_pad_clean(formula, args, expected):
    check(formula, args, expected)


def test_trim_column_on_text_columns_and_arrays():
    col = pd.Series(["  a   b ", None, "c"], index=[4, 2, 9], name="n")
    got = W.vmr_trim_fast("PANDAS", 3, col)
    assert got.tolist()[::2] == ["a b", "c"] and list(got.index) == [4, 2, 9] and got.name == "n"
    assert got.dtype == col.str.strip().dtype and type(got.tolist()[1]) is type(col.tolist()[1])  # pandas' kind and marker
    s = W.vmr_trim_fast("PANDAS", 3, col.astype("string"))
    assert s.dtype == "string" and s.tolist()[0] == "a b" and s.isna().tolist() == [False, True, False]
    arr = np.array([["  a  b", "x "], ["y", "  "]])
    out = W.vmr_trim_fast("PANDAS", 4, arr)
    assert out.dtype == arr.dtype and out.shape == (2, 2) and out.tolist() == [["a b", "x"], ["y", ""]]
    single = W.vmr_trim_fast("PANDAS", 1, "  a  ")
    assert single.shape == () and single.dtype == np.dtype("<U5") and single.item() == "a"
    assert W.vmr_trim_fast("PANDAS", 1, None) is None


@pytest.mark.parametrize(
    "name, args, error",
    [("pad", (5, "Left", "*"), ValueError), ("ljust", (5, "**"), TypeError), ("zfill", (2.0,), TypeError),
     ("ltrim", (5,), TypeError)],
)
def test_column_forms_refuse_bad_arguments_like_pandas(name, args, error):
    with pytest.raises(error):
        getattr(W, f"vmr_{name}_fast")("PANDAS", 2, pd.Series(["a", "b"]), *args)
