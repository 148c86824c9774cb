"""Text column forms on Arrow-held columns (string[pyarrow], and pd.ArrowDtype of pa.string() and
pa.large_string(), as Arrow-backed reads give them) give, cell for cell, the answers of the same
column held as host texts, with pandas' result types, labels and name; text answers stay held by
Arrow in the column's own kind."""
import functools
import itertools
import math
import random
import re
import subprocess
import sys
import textwrap
import threading

import numpy as np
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
    # one cell's last bytes and the next one's first ("ab", "ab") hold it, no cell does
    "CONTAINS across": lambda n, c: W.vmr_contains_fast(E, n, c, "ba"),
    "CONTAINS longer": lambda n, c: W.vmr_contains_fast(E, n, c, "a  b "),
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
    "SLICE from the end": lambda n, c: W.vmr_slice_fast(E, n, c, -4, None, None),
    "SLICE between ends": lambda n, c: W.vmr_slice_fast(E, n, c, -5, -1, None),
    "SLICE past both ends": lambda n, c: W.vmr_slice_fast(E, n, c, -40, 40, None),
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
    "REPT 20": lambda n, c: W.vmr_rept_fast(E, n, c, 20),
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


# The three ways pandas holds a column of Arrow texts.
KINDS = {
    "string[pyarrow]": pd.StringDtype("pyarrow"),
    "ArrowDtype(string)": pd.ArrowDtype(pa.string()),
    "ArrowDtype(large_string)": pd.ArrowDtype(pa.large_string()),
}
# Forms whose positions count from 1: pandas adds the 1 to Arrow's positions, which widens them.
FROM_ONE = {"FIND", "SEARCH"}


def arrow_column(values, index=None, dtype="string[pyarrow]"):
    return pd.Series(values, dtype=dtype, name="t", index=index)


def same_cells(arrow_result, host_result):
    assert list(arrow_result.index) == list(host_result.index)
    assert arrow_result.name == host_result.name
    assert arrow_result.tolist() == host_result.tolist()


def values_dtype(kind, host_dtype, name):
    """The dtype of a form's truth-value or integer answer on a column of `kind`, as pandas gives it."""
    if not isinstance(kind, pd.ArrowDtype):
        return host_dtype
    if host_dtype == "boolean":
        return pd.ArrowDtype(pa.bool_())
    wide = kind.pyarrow_dtype == pa.large_string() or name.split()[0] in FROM_ONE
    return pd.ArrowDtype(pa.int64() if wide else pa.int32())


def check_forms(values, index, kind=KINDS["string[pyarrow]"]):
    arrow = arrow_column(values, index, kind)
    host = pd.Series(values, dtype="string[python]", name="t", index=index)
    plain = pd.Series(values, dtype=object, name="t", index=index)
    n = len(values)
    for name, form in FORMS.items():
        got, want = form(n, arrow), form(n, host)
        same_cells(got, want)
        if want.dtype == host.dtype:
            assert got.dtype == arrow.dtype, name  # text answers stay held by Arrow
        else:
            assert got.dtype == values_dtype(kind, want.dtype, name), name
        # The object column gives the same answers where a cell is present.
        for g, o, v in zip(got.tolist(), form(n, plain).tolist(), values):
            if v is not None and g is not pd.NA:
                assert g == o, (name, v)


@pytest.mark.parametrize("kind", KINDS.values(), ids=KINDS.keys())
@settings(max_examples=300, deadline=None)
@given(values=cells)
def test_every_cell_as_the_host_texts_give_it(kind, values):
    check_forms(values, [f"r{i}" for i in range(len(values))], kind)


@pytest.fixture(params=["one thread", "split"])
def passes(request, monkeypatch):
    """Long passes on one thread, or cut into pieces of rows that four threads take in turn (here
    from any size on, so that these columns are split)."""
    if request.param == "split":
        monkeypatch.setenv("VMR_PASS_SPLIT_BYTES", "0")
        monkeypatch.setenv("VMR_PASS_THREADS", "4")
    else:
        monkeypatch.setenv("VMR_PASS_THREADS", "1")
    return request.param


LONG_POOLS = {
    "mixed": ["", "ab", "ΣΑΣ a", "straße", "x\u0301y", "  a  b ", "😀é", "İi", "-12", "a.b", "ǅ", None],
    # every run ASCII: the forms that read such runs by their offsets alone
    "ascii": ["", "ab", "  a  b ", "-12", "a.b", "abcdefghijklmnopqrstu", "x", None],
}


@pytest.mark.parametrize("pool", LONG_POOLS.values(), ids=LONG_POOLS.keys())
@pytest.mark.parametrize("kind", KINDS.values(), ids=KINDS.keys())
def test_long_columns_as_the_host_texts_give_them(kind, pool, passes):
    # past the length from which the pass runs without the interpreter lock
    rng = __import__("random").Random(3)
    check_forms([rng.choice(pool) for _ in range(25_000)], None, kind)


@pytest.mark.parametrize("name", [None, "t", 0, 2.5, ("a", 1), pd.Timestamp("2020-01-01")], ids=repr)
def test_answers_carry_the_column_name_as_pandas_own_do(name):
    col = arrow_column(["ab", None, "abc"]).rename(name)
    for got, want in [(W.vmr_len_fast(E, 3, col), col.str.len()), (W.vmr_upper_fast(E, 3, col), col.str.upper()),
                      (W.vmr_exact_fast(E, 3, col, col), col == col)]:
        assert got.name == want.name
        assert got.to_frame().columns.equals(want.to_frame().columns)
        assert got.rename("x").name == "x" and got.name == want.name  # renamed as any Series
        got.name = "y"
        assert got.name == "y"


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


def column_of(chunked, kind):
    """A column of `kind` over the chunks as they are (offsets and all)."""
    if isinstance(kind, pd.ArrowDtype):
        return pd.Series(pd.arrays.ArrowExtensionArray(chunked), name="t")
    return pd.Series(pd.arrays.ArrowStringArray(chunked), name="t")


# Each kind with the offset widths it holds.
HOLDINGS = [(KINDS["string[pyarrow]"], pa.string()), (KINDS["string[pyarrow]"], pa.large_string()),
            (KINDS["ArrowDtype(string)"], pa.string()), (KINDS["ArrowDtype(large_string)"], pa.large_string())]


@pytest.mark.parametrize("kind, type", HOLDINGS, ids=["string[pyarrow]-string", "string[pyarrow]-large_string",
                                                      "ArrowDtype(string)", "ArrowDtype(large_string)"])
@pytest.mark.parametrize("chunks", [[["ab", None], ["Éc", "d"]], [["x"], [], [None, "yz"]],
                                    [["drop", "Σa  b", None, "straße"], ["skip", "é😀", "ab"], ["", "x\u0301y", "-12"]]])
def test_chunked_and_sliced_columns(kind, type, chunks):
    # every chunk sliced from its second row on, so that each is read from an offset of its own
    # with cells present past it
    sliced = [pa.array(c, type=type).slice(1) for c in chunks]
    col = column_of(pa.chunked_array(sliced, type=type), kind).iloc[1:]
    values = col.astype(object).where(col.notna(), None).tolist()
    host = pd.Series(values, dtype="string[python]", name="t", index=col.index)
    for form in FORMS.values():
        same_cells(form(len(col), col), form(len(col), host))


def hand_made(data, offsets, kind=KINDS["string[pyarrow]"]):
    """An Arrow text column built from buffers as given (Arrow does not check them)."""
    type = pa.string() if kind == KINDS["ArrowDtype(string)"] else pa.large_string()
    width = pa.int32() if type == pa.string() else pa.int64()
    arr = pa.Array.from_buffers(type, len(offsets) - 1,
                                [None, pa.py_buffer(pa.array(offsets, width).buffers()[1]), pa.py_buffer(data)])
    return column_of(pa.chunked_array([arr], type=type), kind)


# Forms that copy or cut the bytes of cells (and joins): what they give must be readable.
BYTE_FORMS = ["TRIM", "LTRIM", "RTRIM set", "ZFILL", "LJUST", "PAD both", "LEFT", "MID", "SLICE step 2", "SLICE_REPL",
              "REPT", "REPT per row", "REPLACE2", "REPLACE2 empty", "SUBSTITUTE2", "TEXTCONCAT",
              "CONCATENATE"]


# Forms given a second column built from the first's cells.
TWO_COLUMNS = {"EXACT columns", "CONCAT"}


@pytest.mark.parametrize("kind", KINDS.values(), ids=KINDS.keys())
def test_bytes_that_are_no_utf8_raise_the_decoders_error(kind, passes):
    # every form refuses such bytes as the host's decoder does, whether it makes texts, reads code
    # points or only compares and counts bytes: a column that cannot be read as texts has no answer
    for data, offsets in [(b"ok\xff\xfeab", [0, 2, 4, 6]), (b"ok\xc3\xa9ab", [0, 2, 3, 6]), (b"a\xc3", [0, 2, 2, 2]),
                          (b"ab\xe4\xb8" + b"x" * 200, [0, 2, 4, 204])]:
        col = hand_made(data, offsets, kind)
        good = arrow_column(["ok", "ab", "a"], dtype=kind)
        for name, form in FORMS.items():
            if name not in TWO_COLUMNS:
                with pytest.raises(UnicodeDecodeError):
                    form(3, col)
        for call in [lambda: W.vmr_exact_fast(E, 3, col, good), lambda: W.vmr_exact_fast(E, 3, good, col),
                     lambda: W.vmr_concat_fast(E, 3, good, col), lambda: W.vmr_exact_fast(E, 3, col, "ok")]:
            with pytest.raises(UnicodeDecodeError):
                call()


def long_with_bad_cells(kind, bad, chunk_rows=(7000, 1, 12000)):
    """Sliced chunks of mixed texts in `kind`, with the cells of `bad` (row: bytes) put in place; Arrow
    takes the bytes as they are."""
    type, raw = (pa.string(), pa.binary()) if kind == KINDS["ArrowDtype(string)"] else (pa.large_string(), pa.large_binary())
    alphabet = "abΣσßé中😀 \u0301"
    chunks, row = [], 0
    for n in chunk_rows:
        cells = [None if (row + i) % 17 == 0 else "".join(alphabet[(row + i + j) % 10] for j in range((row + i) % 23)).encode()
                 for i in range(-1, n)]  # a row before the slice
        for r, b in bad.items():
            if 0 <= r - row < n:
                cells[r - row + 1] = b
        chunks.append(pa.array(cells, type=raw).view(type).slice(1))
        row += n
    return column_of(pa.chunked_array(chunks, type=type), kind)


@pytest.mark.parametrize("kind", KINDS.values(), ids=KINDS.keys())
def test_the_first_bad_cell_of_a_long_column_is_the_one_refused(kind, passes):
    # cells are checked a part of the column at a time: the error is the decoder's for the first
    # such cell wherever it lies, and the joins name the first column given that holds one
    first, later = b"ab\xe4\xb8", b"\xff"
    for row in [0, 64, 6999, 7000, 7001, 15000, 19000]:
        col = long_with_bad_cells(kind, {row: first, **({row + 70: later} if row + 70 < 19001 else {})})
        with pytest.raises(UnicodeDecodeError) as expected:
            first.decode()
        for form in ["LEFT", "MID", "REPT", "TRIM", "PAD both", "TEXTCONCAT", "CONCATENATE"]:
            with pytest.raises(UnicodeDecodeError) as refused:
                FORMS[form](len(col), col)
            assert str(refused.value) == str(expected.value), (row, form)
        # the second column holds a bad cell earlier on: the first column's is the one refused
        other = long_with_bad_cells(kind, {0: later})
        with pytest.raises(UnicodeDecodeError) as refused:
            W.vmr_textconcat_fast(E, len(col), col, other)
        assert str(refused.value) == str(expected.value), row
    good = long_with_bad_cells(kind, {})
    host = pd.Series(good.tolist(), dtype="string[python]", name="t")
    for form in ["LEFT", "MID", "REPT", "TEXTCONCAT"]:
        same_cells(FORMS[form](len(good), good), FORMS[form](len(host), host))


# The forms whose long passes are split among threads, and some that stay on one.
SPLIT_FORMS = ["LEN", "LEFT", "LEFT negative", "MID", "MID past the end", "REPT", "REPT 20", "REPT none", "TEXTCONCAT",
               "CONCAT", "CONCATENATE", "TEXTJOIN2 missing", "UPPER", "TRIM", "CONTAINS"]


@pytest.mark.parametrize("kind, type", HOLDINGS, ids=["string[pyarrow]-string", "string[pyarrow]-large_string",
                                                      "ArrowDtype(string)", "ArrowDtype(large_string)"])
def test_long_rows_in_sliced_chunks_and_in_exact_buffers(kind, type, passes):
    # rows about the width of a vector step and of many steps, in uneven sliced chunks; and the
    # same texts in buffers that end with the last row, where no read may go past it
    rng = random.Random(5)
    alphabet = "abΣσßé中😀 \u0301"
    widths = [0, 1, 7, 31, 32, 33, 47, 63, 64, 65, 150, 199]
    cells = [None if rng.random() < 0.05 else "".join(rng.choices(alphabet, k=rng.choice(widths)))
             for _ in range(3000)]
    chunks, at = [], 0
    for n in [5, 1200, 0, 1, 1794]:
        chunks.append(pa.array([None, *cells[at:at + n]], type=type).slice(1))
        at += n
    col = column_of(pa.chunked_array(chunks, type=type), kind)
    present = [c or "" for c in cells]
    encoded = [c.encode() for c in present]
    exact = hand_made(b"".join(encoded), [0, *itertools.accumulate(len(b) for b in encoded)], kind)
    for column, values in [(col, cells), (exact, present)]:
        host = pd.Series(values, dtype="string[python]", name="t")
        for name in SPLIT_FORMS:
            same_cells(FORMS[name](len(values), column), FORMS[name](len(values), host))


@pytest.mark.parametrize("kind, type", HOLDINGS, ids=["string[pyarrow]-string", "string[pyarrow]-large_string",
                                                      "ArrowDtype(string)", "ArrowDtype(large_string)"])
@pytest.mark.parametrize("rows", [0, 1, 9, 20_000])
def test_text_answers_are_whole_arrow_arrays_of_the_kinds_offset_width(kind, type, rows, passes):
    # every buffer of the answer as Arrow's full check reads it: offsets of the width pandas gives
    # the kind (pa.string() for ArrowDtype(string), whatever the column held), rising from 0 to the
    # bytes, and the cells' bytes well-formed
    rng = random.Random(7)
    cells = [None if rng.random() < 0.05 else "".join(rng.choices("abΣ中😀 é\u0301", k=rng.randrange(0, 40)))
             for _ in range(rows)]
    col = column_of(pa.chunked_array([pa.array(cells, type=type)], type=type), kind)
    host = pd.Series(cells, dtype="string[python]", name="t")
    want_type = pa.string() if kind == KINDS["ArrowDtype(string)"] else pa.large_string()
    for name in [*BYTE_FORMS, "UPPER", "REPT 20"]:
        got = FORMS[name](rows, col)
        assert got.dtype == col.dtype, name
        held = got.array._pa_array
        assert held.type == want_type, name
        held.validate(full=True)
        same_cells(got, FORMS[name](rows, host))


@pytest.mark.parametrize("kind, type", HOLDINGS, ids=["string[pyarrow]-string", "string[pyarrow]-large_string",
                                                      "ArrowDtype(string)", "ArrowDtype(large_string)"])
def test_exact_of_two_long_columns_tells_every_byte(kind, type, passes):
    # pairs of one length told apart at the first byte, within or just past the first 8 or 16
    # bytes, or at the last, beside equal pairs, pairs of other lengths and missing cells, over
    # more rows than one read of the column takes at a time; the columns cut into chunks at the
    # same rows and at other rows
    rng = random.Random(11)
    alphabet = "abcΣé中😀 "
    left, right = [], []
    for i in range(12_000):
        text = "".join(rng.choices(alphabet, k=rng.choice([0, 1, 5, 8, 9, 15, 16, 17, 40, 200])))
        raw = bytearray(text.encode())
        other = bytes(raw)
        if raw and i % 3:
            at = rng.choice([0, 7, 8, 9, 15, 16, 17, len(raw) - 1, rng.randrange(len(raw))]) % len(raw)
            changed = bytearray(raw)
            changed[at] = ord("x") if changed[at] < 0x80 else changed[at]  # one ASCII byte changed
            other = bytes(changed)
        if i % 11 == 0:
            other += b"a"
        left.append(None if i % 13 == 0 else text)
        right.append(None if i % 17 == 0 else other.decode())
    # and the same where most pairs are of other lengths
    lengthened = [v if v is None or i % 4 == 0 else v + "é" for i, v in enumerate(right)]
    host_left = pd.Series(left, dtype="string[python]", name="t")
    for second in [right, lengthened]:
        want = W.vmr_exact_fast(E, len(left), host_left, pd.Series(second, dtype="string[python]", name="t"))
        for cuts in [[5_000, 7_000], [64, 11_000, 936], [1, 3_000, 8_999]]:
            def chunked(values, cuts=cuts):
                at, chunks = 0, []
                for n in cuts:
                    chunks.append(pa.array([None, *values[at:at + n]], type=type).slice(1))
                    at += n
                return column_of(pa.chunked_array(chunks, type=type), kind)
            a = chunked(left)
            for b in [chunked(second), chunked(second, [12_000]), chunked(second, [cuts[0] + 1, *cuts[1:-1], cuts[-1] - 1])]:
                got = W.vmr_exact_fast(E, len(left), a, b)
                assert got.astype(object).where(got.notna(), None).tolist() == [
                    None if v is pd.NA else v for v in want.tolist()], cuts


# Where the cells are missing in two columns of texts of one width: (rows of the left missing, of
# the right), every k-th; 0 for none.
MISSING_IN_PAIRS = [(0, 0), (7, 0), (0, 5), (3, 3), (2, 9), (1, 1)]


@pytest.mark.parametrize("kind, type", HOLDINGS, ids=["string[pyarrow]-string", "string[pyarrow]-large_string",
                                                      "ArrowDtype(string)", "ArrowDtype(large_string)"])
@pytest.mark.parametrize("left_every, right_every", MISSING_IN_PAIRS)
def test_exact_of_two_columns_of_one_width_with_missing_cells(kind, type, left_every, right_every, passes):
    # most pairs of one length (their truths a byte a row), some equal; a row is missing where
    # either cell is, equal or not. The columns whole, in chunks starting on a byte of their
    # validity bits and elsewhere, and of row counts that end within a byte and within a word.
    rng = random.Random(left_every * 31 + right_every)
    rows = 9_000 + 37
    def text():  # of one length in bytes too
        return "".join(rng.choices("abcd", k=22)) + rng.choice(["é中", "中é"])
    left = [text() for _ in range(rows)]
    right = [t if i % 4 == 0 else text() for i, t in enumerate(left)]
    left = [None if left_every and i % left_every == 0 else t for i, t in enumerate(left)]
    right = [None if right_every and (i + 1) % right_every == 0 else t for i, t in enumerate(right)]
    want = [None if a is None or b is None else a == b for a, b in zip(left, right)]
    for starts in [[], [64 * 8], [8, 4_000], [3, 5_001]]:
        def chunked(values, starts=starts):
            cuts = [0, *starts, rows]
            chunks = []
            for a, b in zip(cuts, cuts[1:]):
                lead = a % 16  # each chunk read from an offset of its own
                chunks.append(pa.array([None] * lead + values[a:b], type=type).slice(lead))
            return column_of(pa.chunked_array(chunks, type=type), kind)
        a, b = chunked(left), chunked(right)
        host = W.vmr_exact_fast(E, rows, pd.Series(left, dtype="string[python]", name="t"),
                                pd.Series(right, dtype="string[python]", name="t"))
        got = W.vmr_exact_fast(E, rows, a, b)
        assert str(got.dtype) == str(values_dtype(kind, "boolean", "EXACT")), starts
        assert got.name == "t" and got.index.equals(a.index), starts
        assert got.astype(object).where(got.notna(), None).tolist() == want, starts
        assert [None if v is pd.NA else v for v in host.tolist()] == want


def test_a_row_past_the_repeat_bound_is_refused_from_any_piece(passes):
    col = arrow_column(["ab"] * 5000 + ["x" * 600_000] + ["é"] * 20)
    with pytest.raises(ValueError, match="REPT would make a text longer than"):
        W.vmr_rept_fast(E, len(col), col, 20)
    assert W.vmr_rept_fast(E, len(col), col, 16).str.len().tolist() == [32] * 5000 + [9_600_000] + [16] * 20


def test_missing_cells_may_hold_any_bytes():
    # the bytes under missing cells split a character, and an empty cell points between them
    validity = pa.py_buffer(bytes([0b010]))
    offsets = pa.py_buffer(pa.array([0, 1, 1, 2], pa.int64()).buffers()[1])
    arr = pa.Array.from_buffers(pa.large_string(), 3, [validity, offsets, pa.py_buffer("é".encode())], null_count=2)
    col = column_of(pa.chunked_array([arr]), KINDS["string[pyarrow]"])
    for form in ["TRIM", "LEFT", "CONCATENATE", "UPPER"]:
        assert FORMS[form](3, col).tolist()[1] in {"", "<1.5"}, form


@pytest.mark.parametrize("key", ["ab", "b", "abc", "é中", "xabcdefghijklmnopq"])
def test_a_text_is_found_within_one_cell_only(key, passes):
    # the key's bytes across two cells, at a missing cell's bytes, and at the first and last bytes
    # of the whole column, on a column long enough to be read without the lock
    validity, offsets, data = [], [0], b""
    rng = random.Random(5)
    for i in range(30_000):
        head = key[: rng.randrange(1, len(key) + 1)] if len(key) > 1 else key
        cell = rng.choice(["", "x", "yy" * 9, key, "z" + key, key[:-1], key[1:], "q" * 17 + key + "w", head])
        present = rng.random() > 0.1
        validity.append(present)
        data += cell.encode()
        offsets.append(len(data))
    mask = pa.array(validity, pa.bool_()).buffers()[1]
    arr = pa.Array.from_buffers(pa.large_string(), len(validity),
                                [mask, pa.py_buffer(pa.array(offsets, pa.int64()).buffers()[1]), pa.py_buffer(data)],
                                null_count=validity.count(False))
    col = column_of(pa.chunked_array([arr]), KINDS["string[pyarrow]"])
    cells = [data[a:b].decode() if ok else None for a, b, ok in zip(offsets, offsets[1:], validity)]
    want = [pd.NA if t is None else key in t for t in cells]
    assert W.vmr_contains_fast(E, len(col), col, key).tolist() == want


def test_buffers_that_do_not_hold_together_are_left_to_pandas():
    # an offset past the data: no form reads the bytes; pandas' own reading refuses the column
    col = hand_made(b"okab", [0, 2, 9, 4])
    for name, form in FORMS.items():
        with pytest.raises(pa.ArrowException):
            form(3, col)


@pytest.mark.parametrize("kind", KINDS.values(), ids=KINDS.keys())
def test_the_pad_bound_holds_on_arrow_columns(kind):
    col = arrow_column(["abcdef", None], dtype=kind)
    for call in [lambda: W.vmr_zfill_fast(E, 2, col, 10**8), lambda: W.vmr_pad_fast(E, 2, col, 10**8, "both", "*"),
                 lambda: W.vmr_ljust_fast(E, 2, col, 10**8, "*"), lambda: W.vmr_rjust_fast(E, 2, col, np.int64(10**8), "*"),
                 lambda: W.vmr_rept_fast(E, 2, col, 10**8), lambda: W.vmr_rept_fast(E, 2, col, [10**8, 1])]:
        with pytest.raises(ValueError, match="longer than"):
            call()


def run_child(code):
    """`code` run in a fresh interpreter (a fault there must not end this one); its output."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout


def test_widths_below_the_length_and_empty_old_texts_on_every_kind():
    # a negative width leaves each text as it is, as the host's methods do; an empty old text is
    # put before every character and at the end
    out = run_child("""
        import pandas as pd, pyarrow as pa, numpy as np
        from velmoracore.wrangle2 import WrangleC2 as W
        for kind in ["string[pyarrow]", pd.ArrowDtype(pa.string()), pd.ArrowDtype(pa.large_string())]:
            col = pd.Series(["ab", None, "é"], dtype=kind)
            for r in [W.vmr_ljust_fast("PANDAS", 3, col, -1, "*"), W.vmr_rjust_fast("PANDAS", 3, col, np.int64(-1), "*"),
                      W.vmr_pad_fast("PANDAS", 3, col, -5, "both", "*"), W.vmr_zfill_fast("PANDAS", 3, col, -1),
                      W.vmr_substitute2_fast("PANDAS", 3, col, "", "-"), W.vmr_replace2_fast("PANDAS", 3, col, "", "-", None)]:
                assert r.dtype == col.dtype, (kind, r.dtype)
                print(r.tolist())
    """)
    lines = out.split("\n")
    assert lines[:6] == ["['ab', <NA>, 'é']"] * 4 + ["['-a-b-', <NA>, '-é-']"] * 2
    assert lines[:6] * 3 == lines[:18]


@pytest.mark.parametrize("kind", KINDS.values(), ids=KINDS.keys())
def test_the_hosts_case_rules_on_every_kind(kind):
    col = arrow_column(["ß", "İ", "½", "ǅa", None, "ΣΑΣ"], dtype=kind)
    assert W.vmr_upper_fast(E, 6, col).tolist() == ["SS", "İ", "½", "ǄA", pd.NA, "ΣΑΣ"]
    assert W.vmr_lower_fast(E, 6, col).tolist() == ["ß", "i\u0307", "½", "ǆa", pd.NA, "σας"]
    assert W.vmr_isdigit_fast(E, 6, col).tolist() == [False, False, False, False, pd.NA, False]
    assert W.vmr_isnumeric_fast(E, 6, col).tolist() == [False, False, True, False, pd.NA, False]
    assert W.vmr_search_fast(E, 6, "SS", col).tolist() == [1, 0, 0, 0, pd.NA, 0]
    assert W.vmr_find_fast(E, 6, "a", arrow_column(["İa", "ßa", None], dtype=kind)).tolist() == [2, 2, pd.NA]


@pytest.mark.parametrize("kind", [object, "string[python]", *KINDS.values()], ids=["object", "string[python]", *KINDS])
@pytest.mark.parametrize("values", [["a", None], [], [None, None]], ids=["cells", "empty", "missing"])
def test_joins_take_numpy_single_values(kind, values):
    # a numpy number joins as its text, as in the scalar form
    col = pd.Series(values, dtype=kind, name="t")
    assert W.vmr_concat("a", np.int64(4)) == "a4"
    for form in [W.vmr_concat_fast, W.vmr_textconcat_fast, W.vmr_concatenate_fast, W.vmr_textjoin2_fast]:
        for items, texts in [((col, np.int64(4)), (col, "4")), ((np.float64(1.5), col, np.int32(4)), ("1.5", col, "4"))]:
            got, want = form(E, len(values), *items), form(E, len(values), *texts)
            pd.testing.assert_series_equal(got, want)


@functools.lru_cache(maxsize=3)
def long_column(kind):
    return arrow_column(["  ab  cd é " * 10, None, "x"] * 200_000, dtype=kind)


@pytest.mark.parametrize("kind", KINDS.values(), ids=KINDS.keys())
@pytest.mark.parametrize("form", [lambda c: W.vmr_trim_fast(E, len(c), c), lambda c: W.vmr_len_fast(E, len(c), c),
                                  lambda c: W.vmr_concat_fast(E, len(c), c, "-", c),
                                  lambda c: W.vmr_contains_fast(E, len(c), c, "ab  x"),
                                  lambda c: W.vmr_pad_fast(E, len(c), c, 120, "both", "é")],
                         ids=["TRIM", "LEN", "CONCAT", "CONTAINS", "PAD"])
def test_other_threads_run_during_a_long_pass(kind, form):
    # With a switch interval this long the other thread runs only when this one lets the
    # interpreter lock go. It waits a tenth of a millisecond between its steps, without the lock:
    # while the pass runs without it, the other thread takes a step every wait; a pass that kept
    # the lock would let it take one only the few times pandas and Arrow give the lock up.
    col = long_column(kind)
    steps, stop = [0], threading.Event()

    def count():
        while not stop.wait(1e-4):
            steps[0] += 1

    interval = sys.getswitchinterval()
    worker = threading.Thread(target=count)
    try:
        sys.setswitchinterval(1000)
        worker.start()
        while steps[0] == 0:
            stop.wait(1e-3)
        # A pass split among threads is over in a few milliseconds, about what a busy machine
        # may take to give the other thread a core: three tries of ten passes.
        during = 0
        for _ in range(3):
            before = steps[0]
            for _ in range(10):
                form(col)
            during = max(during, steps[0] - before)
            if during > 20:
                break
    finally:
        stop.set()
        worker.join()
        sys.setswitchinterval(interval)
    assert during > 20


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


def test_an_automaton_past_its_bound_in_late_rows_leaves_the_whole_column_to_re(passes):
    # This pattern's automaton grows with the texts it reads (it keeps which of the last 13
    # characters were an "a"): the early rows make few of its states, the random rows at the end
    # more than it keeps, in whichever piece of the pass reads them.
    rng = random.Random(5)
    values = ["bbbb", None, "ab", "bbac"] * 5000 + ["".join(rng.choice("ab") for _ in range(60)) for _ in range(3000)]
    pattern = "a[ab]{12}c|^bb"
    got = W.vmr_contains_fast(E, len(values), arrow_column(values), pattern).tolist()
    assert got == [pd.NA if v is None else re.search(pattern, v) is not None for v in values]


# pandas' NaN-marked texts (its `str` type) take pandas' own repeat; the bound holds there too.
@pytest.mark.parametrize("counts", [20, np.int64(20), "per_row"])
def test_the_repeat_bound_holds_on_nan_marked_texts(counts):
    dtype = pd.StringDtype("pyarrow", na_value=np.nan)
    col = pd.Series(["ab", None, "x" * 600_000], dtype=dtype)
    n = [1, 1, 20] if counts == "per_row" else counts
    with pytest.raises(ValueError, match="REPT would make a text longer than"):
        W.vmr_rept_fast(E, len(col), col, n)
    got = W.vmr_rept_fast(E, len(col), col, [3, 1, 16] if counts == "per_row" else 16)
    assert got.str.len().tolist()[::2] == [6 if counts == "per_row" else 32, 9_600_000]
