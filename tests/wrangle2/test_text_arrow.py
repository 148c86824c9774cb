"""Text column forms on Arrow-held columns (string[pyarrow]) give, cell for cell, the answers of the
same column held as host texts, with pandas' result types, labels and name; text answers stay
held by Arrow."""
import math
import re

import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from velmoracore.wrangle2 import WrangleC2 as W

E = "PANDAS"


def mirror(c):
    """The column's cells in the other order, same dtype and labels: the second column of a form."""
    return pd.Series(c.tolist()[::-1], dtype=c.dtype, index=c.index, name="u")


def per_row(c):
    return [i % 4 - 1 for i in range(len(c))]


FORMS = {
    "UPPER": lambda n, c: W.vmr_upper_fast(E, n, c),
    "LOWER": lambda n, c: W.vmr_lower_fast(E, n, c),
    "CASEFOLD": lambda n, c: W.vmr_casefold_fast(E, n, c),
    "SWAPCASE": lambda n, c: W.vmr_swapcase_fast(E, n, c),
    "TITLE": lambda n, c: W.vmr_title_fast(E, n, c),
    "PROPER": lambda n, c: W.vmr_proper_fast(E, n, c),
    "LEN": lambda n, c: W.vmr_len_fast(E, n, c),
    **{f"IS{t.upper()}": (lambda t: lambda n, c: getattr(W, f"vmr_is{t}_fast")(E, n, c))(t)
       for t in ["alnum", "alpha", "digit", "space", "lower", "upper", "title", "numeric", "decimal"]},
    "TRIM": lambda n, c: W.vmr_trim_fast(E, n, c),
    "LTRIM": lambda n, c: W.vmr_ltrim_fast(E, n, c, None),
    "LTRIM set": lambda n, c: W.vmr_ltrim_fast(E, n, c, "aΣ 😀"),
    "RTRIM": lambda n, c: W.vmr_rtrim_fast(E, n, c, None),
    "RTRIM set": lambda n, c: W.vmr_rtrim_fast(E, n, c, "bσ\u0301 "),
    "ZFILL": lambda n, c: W.vmr_zfill_fast(E, n, c, 6),
    "LJUST": lambda n, c: W.vmr_ljust_fast(E, n, c, 5, "*"),
    "RJUST": lambda n, c: W.vmr_rjust_fast(E, n, c, 5, "é"),
    "PAD both": lambda n, c: W.vmr_pad_fast(E, n, c, 8, "both", "中"),
    "PAD left": lambda n, c: W.vmr_pad_fast(E, n, c, 3, "left", "-"),
    "FIND": lambda n, c: W.vmr_find_fast(E, n, "é", c),
    "FIND empty": lambda n, c: W.vmr_find_fast(E, n, "", c),
    "FIND from 2": lambda n, c: W.vmr_find_fast(E, n, "a", c, 2),
    "FIND from -3": lambda n, c: W.vmr_find_fast(E, n, "ab", c, -3),
    "FIND missing": lambda n, c: W.vmr_find_fast(E, n, None, c),
    "FIND2 1..4": lambda n, c: W.vmr_find2_fast(E, n, "a", c, 1, 4),
    "FIND2 empty 2..": lambda n, c: W.vmr_find2_fast(E, n, "", c, 2, None),
    "FIND2 -4..-1": lambda n, c: W.vmr_find2_fast(E, n, "σ", c, -4, -1),
    "SEARCH SS": lambda n, c: W.vmr_search_fast(E, n, "ss", c),
    "SEARCH from 2": lambda n, c: W.vmr_search_fast(E, n, "Σ", c, 2),
    "SEARCH2 1..5": lambda n, c: W.vmr_search2_fast(E, n, "a", c, 1, 5),
    "EXACT": lambda n, c: W.vmr_exact_fast(E, n, c, "ab"),
    "EXACT first": lambda n, c: W.vmr_exact_fast(E, n, "", c),
    "EXACT missing": lambda n, c: W.vmr_exact_fast(E, n, c, None),
    "EXACT columns": lambda n, c: W.vmr_exact_fast(E, n, c, mirror(c)),
    "CONTAINS": lambda n, c: W.vmr_contains_fast(E, n, c, "a"),
    "CONTAINS sigma": lambda n, c: W.vmr_contains_fast(E, n, c, "Σσ"),
    "CONTAINS empty": lambda n, c: W.vmr_contains_fast(E, n, c, ""),
    "CONTAINS missing": lambda n, c: W.vmr_contains_fast(E, n, c, None),
    "CONTAINS regex": lambda n, c: W.vmr_contains_fast(E, n, c, "a.b"),
    "CONTAINS set": lambda n, c: W.vmr_contains_fast(E, n, c, ".[^a ]"),
    "CONTAINS alternation": lambda n, c: W.vmr_contains_fast(E, n, c, "a+b|Σ"),
    "CONTAINS required": lambda n, c: W.vmr_contains_fast(E, n, c, "ab+σ?"),
    "COUNTT": lambda n, c: W.vmr_countt_fast(E, n, c, "a"),
    "COUNTT empty": lambda n, c: W.vmr_countt_fast(E, n, c, ""),
    "COUNTT fixed": lambda n, c: W.vmr_countt_fast(E, n, c, "a."),
    "COUNTT regex": lambda n, c: W.vmr_countt_fast(E, n, c, "[aΣ]+"),
    "STARTSWITH": lambda n, c: W.vmr_startswith_fast(E, n, c, "a"),
    "STARTSWITH tuple": lambda n, c: W.vmr_startswith_fast(E, n, c, ("Σ", "é", "")),
    "ENDSWITH": lambda n, c: W.vmr_endswith_fast(E, n, c, "ß"),
    "ENDSWITH missing": lambda n, c: W.vmr_endswith_fast(E, n, c, None),
    "LEFT": lambda n, c: W.vmr_left_fast(E, n, c, 3),
    "LEFT negative": lambda n, c: W.vmr_left_fast(E, n, c, -2),
    "MID": lambda n, c: W.vmr_mid_fast(E, n, c, 2, 4),
    "MID past the end": lambda n, c: W.vmr_mid_fast(E, n, c, 9, 40),
    "SLICE step 2": lambda n, c: W.vmr_slice_fast(E, n, c, 1, None, 2),
    "SLICE reversed": lambda n, c: W.vmr_slice_fast(E, n, c, None, None, -1),
    "SLICE back": lambda n, c: W.vmr_slice_fast(E, n, c, -2, 0, -2),
    "SLICE_REPL": lambda n, c: W.vmr_slice_repl_fast(E, n, c, 1, 3, "X"),
    "SLICE_REPL from start": lambda n, c: W.vmr_slice_repl_fast(E, n, c, None, 2, "é"),
    "SLICE_REPL to end": lambda n, c: W.vmr_slice_repl_fast(E, n, c, 2, None, ""),
    "SLICE_REPL empty piece": lambda n, c: W.vmr_slice_repl_fast(E, n, c, 4, 2, "Y"),
    "SLICE_REPL negative": lambda n, c: W.vmr_slice_repl_fast(E, n, c, -3, -1, None),
    "SLICE_REPL missing": lambda n, c: W.vmr_slice_repl_fast(E, n, c, 1, 2, math.nan),
    "REPT": lambda n, c: W.vmr_rept_fast(E, n, c, 2),
    "REPT none": lambda n, c: W.vmr_rept_fast(E, n, c, 0),
    "REPT missing": lambda n, c: W.vmr_rept_fast(E, n, c, math.nan),
    "REPT per row": lambda n, c: W.vmr_rept_fast(E, n, c, per_row(c)),
    "REPLACE2": lambda n, c: W.vmr_replace2_fast(E, n, c, "a", "XY", None),
    "REPLACE2 empty": lambda n, c: W.vmr_replace2_fast(E, n, c, "", "-", 2),
    "REPLACE2 once": lambda n, c: W.vmr_replace2_fast(E, n, c, "Σ", "", 1),
    "REPLACE2 missing": lambda n, c: W.vmr_replace2_fast(E, n, c, None, "x", None),
    "SUBSTITUTE2": lambda n, c: W.vmr_substitute2_fast(E, n, c, "ab", "ß"),
    "SUBSTITUTE2 empty": lambda n, c: W.vmr_substitute2_fast(E, n, c, "", "é"),
    "CONCAT": lambda n, c: W.vmr_concat_fast(E, n, c, "-", mirror(c)),
    "TEXTCONCAT": lambda n, c: W.vmr_textconcat_fast(E, n, c, c),
    "CONCATENATE": lambda n, c: W.vmr_concatenate_fast(E, n, "<", c, 1.5),
    "TEXTJOIN2 missing": lambda n, c: W.vmr_textjoin2_fast(E, n, c, None),
}

cells = st.lists(
    st.one_of(
        st.none(),
        st.text(alphabet="abAB Σσςß\u0130i\u0345\u1e9e\u3000\t\x1c\u00a0\u0085\u2028'.é中😀\u0301ǅɐŉΐ+-", max_size=12),
        st.text(st.characters(exclude_categories=("Cs",)), max_size=8),
    ),
    max_size=30,
)


def arrow_column(values, index=None):
    return pd.Series(values, dtype="string[pyarrow]", name="t", index=index)


def same_cells(arrow_result, host_result):
    assert list(arrow_result.index) == list(host_result.index)
    assert arrow_result.name == host_result.name
    assert arrow_result.tolist() == host_result.tolist()


def check_forms(values, index):
    arrow = arrow_column(values, index)
    host = pd.Series(values, dtype="string[python]", name="t", index=index)
    plain = pd.Series(values, dtype=object, name="t", index=index)
    n = len(values)
    for name, form in FORMS.items():
        got, want = form(n, arrow), form(n, host)
        same_cells(got, want)
        if want.dtype == host.dtype:
            assert got.dtype == arrow.dtype, name  # text answers stay held by Arrow
        else:
            assert str(got.dtype) == str(want.dtype), name
        # The object column gives the same answers where a cell is present.
        for g, o, v in zip(got.tolist(), form(n, plain).tolist(), values):
            if v is not None and g is not pd.NA:
                assert g == o, (name, v)


@settings(max_examples=300, deadline=None)
@given(cells)
def test_every_cell_as_the_host_texts_give_it(values):
    check_forms(values, [f"r{i}" for i in range(len(values))])


def test_long_columns_as_the_host_texts_give_them():
    # past the length from which the pass runs without the interpreter lock
    rng = __import__("random").Random(3)
    pool = ["", "ab", "ΣΑΣ a", "straße", "x\u0301y", "  a  b ", "😀é", "İi", "-12", "a.b", "ǅ", None]
    check_forms([rng.choice(pool) for _ in range(25_000)], None)


def test_text_results_are_arrow_held_like_pandas_own():
    col = arrow_column(["straße", None, "ΣΑΣ a"])
    got = W.vmr_upper_fast(E, 3, col)
    assert got.dtype == col.dtype
    assert got.tolist() == ["STRASSE", pd.NA, "ΣΑΣ A"]
    assert got.array._pa_array.type == pa.large_string()
    assert W.vmr_lower_fast(E, 3, col).tolist() == ["straße", pd.NA, "σας a"]


@pytest.mark.parametrize("other", [pd.Series(["x", "y", "z"], dtype=object), pd.Series(["x", None, "z"], dtype="string[python]"),
                                   "-"])
def test_joins_with_an_arrow_held_column_stay_arrow_held(other):
    col = arrow_column(["a", "b", None])
    got = W.vmr_concat_fast(E, 3, col, other)
    assert got.dtype == col.dtype == (col + other).dtype
    assert got.tolist() == (col + other).tolist()


@pytest.mark.parametrize("chunks", [[["ab", None], ["Éc", "d"]], [["x"], [], [None, "yz"]]])
def test_chunked_and_sliced_columns(chunks):
    arr = pa.chunked_array([pa.array(c, type=pa.string()) for c in chunks], type=pa.string())
    col = pd.Series(pd.arrays.ArrowStringArray(arr), name="t").iloc[1:]
    values = col.astype(object).where(col.notna(), None).tolist()
    host = pd.Series(values, dtype="string[python]", name="t", index=col.index)
    for form in FORMS.values():
        same_cells(form(len(col), col), form(len(col), host))


def hand_made(data, offsets):
    """An Arrow text column built from buffers as given (Arrow does not check them)."""
    arr = pa.Array.from_buffers(pa.large_string(), len(offsets) - 1,
                                [None, pa.py_buffer(pa.array(offsets, pa.int64()).buffers()[1]), pa.py_buffer(data)])
    return pd.Series(pd.arrays.ArrowStringArray(arr), name="t")


def test_bytes_that_are_no_utf8_raise_the_decoders_error():
    # forms that read the code points of every cell; byte searches (FIND, CONTAINS 'a'), copies
    # (CONCAT) and trims (which read only the ends) take the bytes as they are
    col = hand_made(b"ok\xff\xfeab", [0, 2, 4, 6])
    for form in ["UPPER", "PROPER", "ISALPHA", "SLICE reversed", "CONTAINS set", "COUNTT regex", "SWAPCASE"]:
        with pytest.raises(UnicodeDecodeError):
            FORMS[form](3, col)


def test_buffers_that_do_not_hold_together_are_left_to_pandas():
    # an offset past the data: no form reads the bytes; pandas' own reading refuses the column
    col = hand_made(b"okab", [0, 2, 9, 4])
    for name, form in FORMS.items():
        with pytest.raises(pa.ArrowException):
            form(3, col)


def test_the_pad_bound_holds_on_arrow_columns():
    col = arrow_column(["a", None])
    for call in [lambda: W.vmr_zfill_fast(E, 2, col, 10**8), lambda: W.vmr_pad_fast(E, 2, col, 10**8, "both", "*"),
                 lambda: W.vmr_rept_fast(E, 2, col, 10**8)]:
        with pytest.raises(ValueError, match="longer than"):
            call()


atoms = st.sampled_from(["a", "b", "Σ", "é", "😀", "\\n", " ", ".", "[ab]", "[^a]", "[a-cé]", "\\d", "\\D", "\\s", "\\S",
                         "\\w", "\\W", "[\\d\\s]", "[^\\w]", "\\.", "ß"])
patterns = st.recursive(
    atoms,
    lambda inner: st.one_of(
        st.tuples(inner, inner).map("".join),
        st.tuples(inner, inner).map("|".join),
        inner.map(lambda p: f"({p})"), inner.map(lambda p: f"(?:{p})"),
        st.tuples(inner, st.sampled_from(["*", "+", "?", "*?", "{2}", "{1,3}", "{0,}", "+?"])).map(
            lambda t: f"(?:{t[0]}){t[1]}"),
        inner.map(lambda p: f"^{p}"), inner.map(lambda p: f"{p}$"), inner.map(lambda p: f"\\A{p}\\Z"),
    ),
    max_leaves=6,
)
texts = st.lists(st.one_of(st.none(), st.text(alphabet="abΣσé😀\n .1_ß", max_size=10)), min_size=1, max_size=25)


@settings(max_examples=400, deadline=None)
@given(patterns, st.sampled_from([0, re.S, re.A]), texts)
def test_regular_expressions_found_as_re_finds_them(pattern, flags, values):
    pattern = f"(?{'s' if flags == re.S else 'a' if flags == re.A else ''}){pattern}" if flags else pattern
    col = arrow_column(values)
    got = W.vmr_contains_fast(E, len(values), col, pattern).tolist()
    assert got == [pd.NA if v is None else re.search(pattern, v) is not None for v in values], pattern


@pytest.mark.parametrize("pattern", [r"a$\n", r"a$\s", r"a$[^\w]", r"(?s)a$.", r"a$\n$", r"a$\n\Z", r"$\n", r"^$\n",
                                     r"a$\n?b?", r"a$(?:\n|b)c?", r"(?:a$\n)+", r"a$\n\n"])
def test_an_end_before_the_last_newline_may_be_read_past(pattern):
    # `$` also holds before a text's last newline, and the pattern may go on to read that newline.
    values = ["a\n", "a", "ba\n", "a\n\n", "\n", "", "a\nb", "Σa\n", "a\n\na\n", None]
    got = W.vmr_contains_fast(E, len(values), arrow_column(values), pattern).tolist()
    assert got == [pd.NA if v is None else re.search(pattern, v) is not None for v in values]


@pytest.mark.parametrize("pattern", [r"(a)\1", r"a(?=b)", r"\bab", r"(?i)σ", r"(?m)^b", r"(?>a+)b", r"a++b", r"(?x) a b",
                                     "a{70}", "(a|b)*c(a|b){5}d"])
def test_other_regular_expressions_are_left_to_re(pattern):
    values = ["ab", "aab", "Σ ab", "x\nb", "AB", "a" * 70 + "b", "babababcabababd", None]
    got = W.vmr_contains_fast(E, len(values), arrow_column(values), pattern).tolist()
    assert got == [pd.NA if v is None else re.search(pattern, v) is not None for v in values]
