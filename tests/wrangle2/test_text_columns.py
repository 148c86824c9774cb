"""Column forms of the text formulas against the pandas call they stand for, and cell by cell
against their scalar forms, on object and "string" columns with missing cells and a frame index
other than 0..n-1."""
import math

import numpy as np
import pandas as pd
import pytest

import velmoracore.wrangle2 as wrangle2
from velmoracore.wrangle2 import WrangleC2 as W

# the class tests, as the module declares them
CLASSES = [name.lower() for name in wrangle2.__formula_families__["class tests"]]

TEXTS = ["hello WORLD", "", " a  b ", "Straße", "ΣΑΣ", "İx", "ǆemal", "x\u0301y", "😀ab", "a.c", "aaaa",
         None, "123", "²", "Ⅷ", "\ud800z", "\t\n", np.nan, "They're 3rd", "-42", "ab-ab"]
INDEX = [10 + 3 * i for i in range(len(TEXTS))]


def columns():
    """The column kinds pandas holds texts in: objects, "string" held as host texts, and the
    NaN-marked text dtype (pandas 3's default) held as host texts or by Arrow, which cannot hold a
    lone surrogate."""
    obj = pd.Series(TEXTS, index=INDEX, name="t", dtype=object)
    surrogates = obj.map(lambda v: isinstance(v, str) and "\ud800" in v)
    return [obj, obj.astype(pd.StringDtype("python")), obj.astype(pd.StringDtype("python", na_value=np.nan)),
            obj[~surrogates].astype(pd.StringDtype("pyarrow", na_value=np.nan))]


KINDS = ["object", "string", "str", "str-arrow"]


def held_by_arrow(col):
    return isinstance(col.dtype, pd.StringDtype) and col.dtype.storage == "pyarrow"


def nan_marked(col):
    return isinstance(col.dtype, pd.StringDtype) and col.dtype.na_value is not pd.NA


def assert_pandas_answer(got, col, call):
    """The pandas call's answer on the column; on a column held by Arrow, whose own kernels read
    some texts otherwise than the host does (the case of "ß", counts of an empty pattern), the
    values are those of the same texts held as host texts, texts held by Arrow as the column's are
    (pandas 2.3's own replace of an empty text on such a column never returns)."""
    if not held_by_arrow(col):
        pd.testing.assert_series_equal(got, call(col))
        return
    want = call(col.astype(pd.StringDtype("python", na_value=col.dtype.na_value)))
    pd.testing.assert_series_equal(got, want, check_dtype=False)
    assert got.dtype == (col.dtype if isinstance(want.dtype, pd.StringDtype) else want.dtype)


def missing(v):
    return v is None or v is pd.NA or (isinstance(v, float) and math.isnan(v))


# (formula, arguments after the column, the pandas call it must match)
SAME_AS_PANDAS = [
    ("len", (), lambda c: c.str.len()),
    ("upper", (), lambda c: c.str.upper()),
    ("lower", (), lambda c: c.str.lower()),
    ("title", (), lambda c: c.str.title()),
    ("casefold", (), lambda c: c.str.casefold()),
    ("swapcase", (), lambda c: c.str.swapcase()),
    *[(m, (), (lambda m: lambda c: getattr(c.str, m)())(m))
      for m in CLASSES],
    ("ltrim", ("ab ",), lambda c: c.str.lstrip("ab ")),
    ("rtrim", (None,), lambda c: c.str.rstrip()),
    ("zfill", (5,), lambda c: c.str.zfill(5)),
    ("ljust", (6, "*"), lambda c: c.str.ljust(6, "*")),
    ("rjust", (6, "*"), lambda c: c.str.rjust(6, "*")),
    ("pad", (7, "both", "-"), lambda c: c.str.pad(7, "both", "-")),
    ("left", (2,), lambda c: c.str[:2]),
    ("mid", (2, 3), lambda c: c.str[1:4]),
    ("slice", (None, None, -1), lambda c: c.str.slice(None, None, -1)),
    ("slice", (1, 5, 2), lambda c: c.str.slice(1, 5, 2)),
    ("slice_repl", (2, None, "X"), lambda c: c.str.slice_replace(2, None, "X")),
    ("slice_repl", (4, 2, "X"), lambda c: c.str.slice_replace(4, 2, "X")),
    ("rept", (3,), lambda c: c.str.repeat(3)),
    ("contains", ("a.",), lambda c: c.str.contains("a.")),
    ("contains", ("a",), lambda c: c.str.contains("a")),
    ("countt", ("a|b",), lambda c: c.str.count("a|b")),
    ("countt", ("",), lambda c: c.str.count("")),
    ("startswith", ("ab",), lambda c: c.str.startswith("ab")),
    ("endswith", (("b", "c"),), lambda c: c.str.endswith(("b", "c"))),
    ("replace2", ("a", "XY", 1), lambda c: c.str.replace("a", "XY", n=1, regex=False)),
    ("replace2", (".", "-"), lambda c: c.str.replace(".", "-", regex=False)),
    ("substitute2", ("", "-"), lambda c: c.str.replace("", "-", regex=False)),
]
FIND_CASES = [
    ("find", ("a",), lambda c: c.str.find("a") + 1),
    ("find", ("b", 3), lambda c: c.str.find("b", 2) + 1),
    ("find2", ("a", 1, -1), lambda c: c.str.find("a", 1, -1)),
    ("search", ("SS",), lambda c: c.str.upper().str.find("SS") + 1),
    ("search2", ("l", 0, None), lambda c: c.str.upper().str.find("L", 0, None)),
]


@pytest.mark.parametrize("col", columns(), ids=KINDS)
@pytest.mark.parametrize("name, args, call", SAME_AS_PANDAS, ids=lambda x: x if isinstance(x, str) else "")
def test_column_form_gives_the_pandas_answer(col, name, args, call):
    got = getattr(W, f"vmr_{name}_fast")("PANDAS", len(col), col, *args)
    assert_pandas_answer(got, col, call)


@pytest.mark.parametrize("col", columns(), ids=KINDS)
@pytest.mark.parametrize("name, args, call", FIND_CASES, ids=lambda x: x if isinstance(x, str) else "")
def test_find_family_gives_the_pandas_answer(col, name, args, call):
    got = getattr(W, f"vmr_{name}_fast")("PANDAS", len(col), args[0], col, *args[1:])
    assert_pandas_answer(got, col, call)


CELL_BY_CELL = [(n, a) for n, a, _ in SAME_AS_PANDAS] + [
    ("proper", ()), ("trim", ()), ("contains", ("(a|Σ)+",)), ("countt", (".",)), ("replace2", ("ab", "")),
    ("slice_repl", (None, 2, "X")), ("rept", (2.5,)),
]


@pytest.mark.parametrize("col", columns(), ids=KINDS)
@pytest.mark.parametrize("name, args", CELL_BY_CELL, ids=lambda x: x if isinstance(x, str) else "")
def test_column_form_agrees_with_scalar_form_cell_by_cell(col, name, args):
    got = getattr(W, f"vmr_{name}_fast")("PANDAS", len(col), col, *args)
    assert list(got.index) == list(col.index)
    scalar = getattr(W, f"vmr_{name}")
    for cell, value in zip(col.astype(object), got.astype(object)):
        if missing(cell):
            # pandas' truth values on the NaN-marked text dtype are plain Booleans: False where missing
            assert missing(value) or (nan_marked(col) and got.dtype == bool and value is False)
            assert scalar(None, *args) is None
            continue
        expected = scalar(cell, *args)
        assert value == expected and type(value) in (type(expected), float, np.float64), (cell, value, expected)


@pytest.mark.parametrize("col", columns(), ids=KINDS)
@pytest.mark.parametrize("name, args", [(n, a) for n, a, _ in FIND_CASES], ids=lambda x: x if isinstance(x, str) else "")
def test_find_family_agrees_with_scalar_form(col, name, args):
    got = getattr(W, f"vmr_{name}_fast")("PANDAS", len(col), args[0], col, *args[1:]).astype(object)
    for cell, value in zip(col.astype(object), got):
        expected = None if missing(cell) else getattr(W, f"vmr_{name}")(args[0], cell, *args[1:])
        assert (missing(value) and expected is None) or value == expected


@pytest.mark.parametrize("name, args", [("upper", ()), ("isalpha", ()), ("len", ()), ("find", ("b",)), ("left", (1,))])
def test_single_value_widens_to_row_count(name, args):
    f = getattr(W, f"vmr_{name}_fast")
    call = (lambda v: f("PANDAS", 3, *args, v)) if name == "find" else (lambda v: f("PANDAS", 3, v, *args))
    got = call("abc")
    assert list(got.index) == [0, 1, 2] and len(set(got.tolist())) == 1
    assert not got.isna().any()
    assert call(None).isna().all()
    assert len(f("PANDAS", 0, *args, "abc") if name == "find" else f("PANDAS", 0, "abc", *args)) == 0


def test_mixed_object_column_answers_missing_for_non_texts():
    col = pd.Series(["ab", 5, None, 2.5], index=[3, 1, 2, 0])
    pd.testing.assert_series_equal(W.vmr_upper_fast("PANDAS", 4, col), col.str.upper())
    pd.testing.assert_series_equal(W.vmr_len_fast("PANDAS", 4, col), col.str.len())
    assert W.vmr_proper_fast("PANDAS", 4, col).tolist()[:1] == ["Ab"]
    assert pd.isna(W.vmr_proper_fast("PANDAS", 4, col).tolist()[1])


def test_number_column_is_refused_by_the_accessor():
    with pytest.raises(AttributeError, match="Can only use .str accessor"):
        W.vmr_upper_fast("PANDAS", 2, pd.Series([1, 2]))
    with pytest.raises(AttributeError, match="Can only use .str accessor"):
        W.vmr_proper_fast("PANDAS", 2, pd.Series([1, 2], dtype=object))


# A column the accessor refuses: the form says its own name, the column's (or its argument's, for
# a column without a name) and its type, and what to do; pandas' own words stay in the message.
REFUSED = [
    ("left", (pd.Series([1.5, 2.0, 3.0], name="wind"), 1), "LEFT", "column 'wind' is of type float64",
     "STR(col[wind])"),
    ("upper", (pd.Series([1, 2, None], dtype=object, name="o"),), "UPPER",
     "column 'o' is of type object, holding no text", "STR(col[o])"),
    ("len", (pd.Series(pd.to_datetime(["2020-01-02", None])).astype("datetime64[ns]"),), "LEN",
     "argument 'col' is a column of type datetime64[ns]", "STR"),
    ("find", ("a", pd.Series([True, False], name="flag")), "FIND", "column 'flag' is of type bool",
     "STR(col[flag])"),
    ("mid", (pd.Series([1, 2], name=("a", "b")), 1, 2), "MID", "column ('a', 'b') is of type int64", "STR"),
    ("zfill", (pd.Series([1.5, 2.5], dtype="category", name="c"), 3), "ZFILL", "column 'c' is of type category",
     "STR(col[c])"),
    ("isalpha", (pd.Series([1, None], dtype="Int64", name="n"),), "ISALPHA", "column 'n' is of type Int64",
     "STR(col[n])"),
]


@pytest.mark.parametrize("method, args, form, named, remedy", REFUSED, ids=[r[0] for r in REFUSED])
def test_column_the_accessor_refuses_is_named_with_what_to_do(method, args, form, named, remedy):
    with pytest.raises(AttributeError) as e:
        rows = len(next(a for a in args if isinstance(a, pd.Series)))
        getattr(W, f"vmr_{method}_fast")("PANDAS", rows, *args)
    text = str(e.value)
    assert text.startswith(f"{form} takes texts, but {named}"), text
    column = next(a for a in args if isinstance(a, pd.Series))
    with pytest.raises(AttributeError) as refused:
        column.str  # noqa: B018  (pandas' own refusal, whose words the message keeps)
    assert f"({refused.value})" in text or str(refused.value).rstrip("!") in text, text
    assert "change the column's type to Text first" in text and remedy in text, text
    # the scalar form keeps its own check of one value
    with pytest.raises(TypeError, match="has incorrect type"):
        getattr(W, f"vmr_{method}")(*[2.5 if isinstance(a, pd.Series) else a for a in args])


def test_dask_column_gives_the_pandas_answer():
    dd = pytest.importorskip("dask.dataframe")
    col = pd.Series(["ab", None, "Straße x"], name="t")
    d = dd.from_pandas(col, npartitions=2)
    # each partition runs the host's own case rules, as the pandas column does
    def values(r):
        return [None if pd.isna(v) else v for v in r.compute().tolist()]
    assert values(W.vmr_upper_fast("DASK", 3, d)) == ["AB", None, "STRASSE X"]
    assert values(W.vmr_proper_fast("DASK", 3, d)) == ["Ab", None, "Straße X"]
    assert values(W.vmr_replace2_fast("DASK", 3, d, "a", "-", 1)) == ["-b", None, "Str-ße x"]
    assert values(W.vmr_find_fast("DASK", 3, "a", d)) == [1, None, 4]


@pytest.mark.filterwarnings("ignore:`to_pandas` loads all data")
def test_spark_column_gives_the_pandas_answer(spark_pandas):
    col = spark_pandas.Series(["ab", None, "hello WORLD"])
    assert W.vmr_upper_fast("SPARK", 3, col).to_pandas().tolist() == ["AB", None, "HELLO WORLD"]
    assert W.vmr_len_fast("SPARK", 3, col).to_pandas().tolist()[::2] == [2, 11]


def test_missing_cell_of_a_string_column_row_by_row():
    # Row by row a "string" column hands pd.NA to the scalar forms: a missing text, not a type error.
    column = pd.Series(["Ab", None], dtype="string")
    for name in ["vmr_upper", "vmr_len", "vmr_trim", "vmr_proper"]:
        fn = getattr(W, name)
        assert [fn(cell) for cell in column] == [fn("Ab"), None]
    with pytest.raises(TypeError, match="Argument 't' has incorrect type"):
        W.vmr_len(5)


TRUTH_AND_COUNT = [*CLASSES, "len"]


@pytest.mark.parametrize("name", TRUTH_AND_COUNT)
def test_repeated_cells_keep_each_rows_answer(name):
    # A widened value repeats one object on every row: worked once, each row still gets its answer,
    # and a different cell (or a missing one) in between is worked on its own.
    long_text = "Ab " * 50_000
    f = getattr(W, f"vmr_{name}_fast")
    widened = f("PANDAS", 20_000, long_text)
    scalar = getattr(W, f"vmr_{name}")(long_text)
    assert len(widened) == 20_000 and set(widened.tolist()) == {scalar}
    other = "abc"
    col = pd.Series([long_text, long_text, other, None, long_text, other, other], dtype=object)
    got = f("PANDAS", len(col), col)
    pd.testing.assert_series_equal(got, getattr(col.str, "len" if name == "len" else name)())
