"""FIND, FIND2, SEARCH, SEARCH2; EXACT, CONTAINS, COUNTT, STARTSWITH, ENDSWITH."""
import re

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from formula_cases import NAN, Raises, check
from velmoracore.wrangle2 import WrangleC2 as W

FIND_TABLE = [
    ("find", ("b", "abcb"), 2), ("find", ("b", "abcb", 3), 4), ("find", ("z", "abc"), 0), ("find", ("B", "abc"), 0),
    ("find", ("c", "abc", 0), 3), ("find", ("a", "abc", 0), 0), ("find", ("a", "abca", -1), 4),
    ("find", ("", "abc"), 1), ("find", ("", "abc", 4), 4), ("find", ("", "abc", 5), 0), ("find2", ("", "abc"), 0),
    ("find2", ("b", "abcb"), 1), ("find2", ("b", "abcb", 2), 3), ("find2", ("c", "abc", 0, 2), -1),
    ("find2", ("c", "abc", 0, 3), 2), ("find2", ("c", "abc", 0, -1), -1), ("find2", ("b", "abc", 0, -1), 1),
    ("find2", ("a", "abc", -1), -1), ("find2", ("c", "abc"), 2), ("find2", ("c", "abc", None, None), 2),
    ("search", ("B", "abc"), 2), ("search", ("ss", "Straße"), 5), ("search", ("e", "Straße"), 7),
    ("search", ("a*", "xa*"), 2), ("search", ("a*", "xab"), 0), ("search2", ("B", "abc"), 1), ("search2", ("x", "abc"), -1),
    ("find", ("😀", "a😀b"), 2), ("find", ("\udc00", "x\udc00"), 2),
    ("find", ("b", "abc", 2.0), Raises(TypeError, "slice indices must be integers")),
    ("find2", ("b", "abc", 1.0), Raises(TypeError)), ("find", ("b", "abc", None), Raises(TypeError)),
    *[(f, args, None) for f in ["find", "find2", "search", "search2"] for args in [("a", None), ("a", NAN), (None, "a"), (NAN, "a")]],
    ("find", (1, "a"), Raises(TypeError, "Argument 'to_find' has incorrect type (expected str, got int)")),
    ("find2", ("a", 1), Raises(TypeError, "Argument 'within' has incorrect type (expected str, got int)")),
]


@pytest.mark.parametrize("formula, args, expected", FIND_TABLE)
def test_find_and_search(formula, args, expected):
    check(formula, args, expected)


def test_find_columns_mark_missing_cells():
    col = pd.Series(["abc", None, "cab"], index=[2, 0, 1])
    assert W.vmr_find_fast("PANDAS", 3, "a", col).tolist()[::2] == [1.0, 2.0]
    assert W.vmr_find2_fast("PANDAS", 3, "a", col.astype("string")).tolist() == [0, pd.NA, 1]
    with pytest.raises(TypeError, match="slice indices"):
        W.vmr_find_fast("PANDAS", 3, "a", col, 2.0)
    assert W.vmr_find_fast("PANDAS", 3, None, col.astype("string")).isna().all()


MATCH_TABLE = [
    ("exact", ("abc", "abc"), True), ("exact", ("abc", "ABC"), False), ("exact", ("abc", "abc "), False),
    ("exact", ("", ""), True), ("exact", ("é", "e\u0301"), False),
    ("exact", (None, None), None), ("exact", (None, ""), None), ("exact", ("a", NAN), None),
    # CONTAINS and COUNTT read their second text as a regular expression in both forms
    ("contains", ("abc", ""), True), ("contains", ("", ""), True), ("contains", ("abc", "B"), False),
    ("contains", ("a.c", "."), True), ("contains", ("abc", "."), True), ("contains", ("abc", "^b"), False),
    ("contains", ("abc", "("), Raises(re.error)), ("contains", ("abc", 5), Raises(TypeError)),
    ("contains", (None, "a"), None), ("contains", ("abc", NAN), None),
    ("countt", ("aaaa", "aa"), 2), ("countt", ("abc", ""), 4), ("countt", ("", "a"), 0), ("countt", ("a.b.c", "."), 5),
    ("countt", ("a.b.c", r"\."), 2), ("countt", ("abab", "a|b"), 4), ("countt", (NAN, "a"), None),
    ("startswith", ("abc", "ab"), True), ("startswith", ("abc", "AB"), False), ("startswith", ("abc", ""), True),
    ("startswith", ("", "a"), False), ("startswith", ("abc", ("x", "a")), True), ("startswith", ("abc", ()), False),
    ("endswith", ("abc", "bc"), True), ("endswith", ("abc", ".c"), False), ("endswith", (None, "c"), None),
    ("startswith", ("abc", 1), Raises(TypeError)),
    ("exact", (1, "a"), Raises(TypeError, "Argument 't1' has incorrect type (expected str, got int)")),
    ("contains", (1, "a"), Raises(TypeError, "Argument 'args' has incorrect type (expected str, got int)")),
]


@pytest.mark.parametrize("formula, args, expected", MATCH_TABLE)
def test_comparisons_and_matching(formula, args, expected):
    check(formula, args, expected)


def test_exact_column_form():
    col = pd.Series(["a", "b", None], index=[5, 6, 7])
    got = W.vmr_exact_fast("PANDAS", 3, col, "a")
    assert got.tolist()[:2] == [True, False]
    assert type(got.tolist()[2]) is type(col.tolist()[2])  # a missing cell keeps the column's marker
    assert W.vmr_exact_fast("PANDAS", 3, "a", "a") is True
    assert W.vmr_exact_fast("PANDAS", 3, "a", None) is None
    other = pd.Series(["a", "c", "x"], index=[5, 6, 7]).astype("string")
    got = W.vmr_exact_fast("PANDAS", 3, col, other)
    assert got.dtype == "boolean" and got.tolist() == [True, False, pd.NA] and list(got.index) == [5, 6, 7]
    with pytest.raises(ValueError):
        W.vmr_exact_fast("PANDAS", 3, col, other.reset_index(drop=True))


@pytest.mark.parametrize("dtype", [object, "string[python]", "string[pyarrow]", "large_string[pyarrow]"])
@pytest.mark.parametrize("names", [("t", "t"), ("t", "u"), (None, "t"), ("t", None)])
def test_exact_of_two_columns_is_named_as_pandas_names_it(dtype, names):
    # as pandas' ==: the columns' name where both carry the same, else none
    left = pd.Series(["a", "b", None], dtype=dtype, name=names[0])
    right = pd.Series(["a", "c", "x"], dtype=dtype, name=names[1])
    assert W.vmr_exact_fast("PANDAS", 3, left, right).name == (left == right).name


@pytest.mark.filterwarnings("ignore:This pattern is interpreted as a regular expression")
@pytest.mark.parametrize("pat", ["a.", "(a|b)+", "", "x", "\\d"])
def test_pattern_columns_match_pandas(pat):
    col = pd.Series(["abc", None, "a1", "", "xyz"], dtype=object)
    pd.testing.assert_series_equal(W.vmr_contains_fast("PANDAS", 5, col, pat), col.str.contains(pat))
    pd.testing.assert_series_equal(W.vmr_countt_fast("PANDAS", 5, col, pat), col.str.count(pat))


def test_pattern_errors_in_the_column_form():
    with pytest.raises(re.error):
        W.vmr_contains_fast("PANDAS", 1, pd.Series(["abc"]), "(")
    with pytest.raises(TypeError):
        W.vmr_startswith_fast("PANDAS", 1, pd.Series(["abc"]), 5)
    assert W.vmr_endswith_fast("PANDAS", 2, pd.Series(["abc", np.nan]), "bc").tolist()[0] is True


class _Labelled(pd.Series):
    """A Series subclass: its texts read as a plain column's."""


@pytest.mark.parametrize("dtype", [object, "string[python]", "string[pyarrow]", pd.ArrowDtype(pa.string())])
@pytest.mark.parametrize("value", [65, np.str_("a"), pd.NaT, 2.0, np.int64(0)])
def test_exact_column_form_refuses_the_values_its_scalar_form_refuses(dtype, value):
    col = pd.Series(["a", None, "b"], dtype=dtype)
    for args in [(col, value), (value, col), (None, value)]:
        with pytest.raises(TypeError, match="has incorrect type"):
            W.vmr_exact_fast("PANDAS", 3, *args)
    cells = pd.Series(["a", value], dtype=object)
    if isinstance(value, str):  # a column's cell of numpy's str_ is the text it holds, as every form reads it
        got = W.vmr_exact_fast("PANDAS", 3, pd.Series(["a", None], dtype=object), cells)
        assert got.tolist() == [True, None]
        return
    with pytest.raises(TypeError, match="Argument 't2' has incorrect type"):
        W.vmr_exact_fast("PANDAS", 3, pd.Series(["a", None], dtype=object), cells)


def test_exact_of_a_text_and_a_column_the_loops_leave_is_that_columns_comparison():
    assert W.vmr_exact_fast("PANDAS", 2, "a", _Labelled(["a", "b"])).tolist() == [True, False]


TEXT_ARGUMENT_FORMS = [
    ("find", lambda t, col: (t, col)), ("search", lambda t, col: (t, col)), ("find2", lambda t, col: (t, col)),
    ("search2", lambda t, col: (t, col)), ("substitute2", lambda t, col: (col, t, "x")),
    ("replace2", lambda t, col: (col, t, "x")), ("replace2", lambda t, col: (col, "a", t)),
    ("contains", lambda t, col: (col, t)), ("startswith", lambda t, col: (col, t)),
]


@pytest.mark.parametrize("missing", [None, NAN, pd.NA], ids=["None", "NaN", "NA"])
@pytest.mark.parametrize("name, args", TEXT_ARGUMENT_FORMS, ids=[f[0] for f in TEXT_ARGUMENT_FORMS])
def test_a_missing_text_to_find_or_put_in_answers_missing_in_both_forms(name, args, missing):
    assert getattr(W, f"vmr_{name}")(*args(missing, "abc")) is None
    got = getattr(W, f"vmr_{name}_fast")("PANDAS", 2, *args(missing, pd.Series(["abc", None], dtype=object)))
    assert got.isna().all() and len(got) == 2
