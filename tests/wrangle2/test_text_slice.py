"""LEFT, RIGHT, MID, SLICE, SLICE_REPL, REPT; REPLACE, REPLACE2, SUBSTITUTE, SUBSTITUTE2."""
import numpy as np
import pandas as pd
import pytest

from formula_cases import NAN, Raises, check
from velmoracore.wrangle2 import WrangleC2 as W

SLICE_TABLE = [
    ("left", ("abcdef",), "a"), ("left", ("abcdef", 3), "abc"), ("left", ("abcdef", 10), "abcdef"),
    ("left", ("abcdef", 0), ""), ("left", ("abcdef", -2), "abcd"), ("left", ("abcdef", -9), ""),
    ("left", ("abcdef", None), "abcdef"), ("left", ("a😀b", 2), "a😀"), ("left", ("ab", 1.0), Raises(TypeError)),
    ("right", ("abcdef",), "f"), ("right", ("abcdef", 3), "def"), ("right", ("abcdef", 10), "abcdef"),
    ("right", ("abcdef", 0), ""), ("right", ("abcdef", -2), "cdef"), ("right", (None, 2), None),
    ("right", (NAN, 2), None), ("right", ("ab", None), Raises(TypeError)),
    ("mid", ("abcdef", 2, 3), "bcd"), ("mid", ("abcdef", 5, 10), "ef"), ("mid", ("abcdef", 7, 2), ""),
    ("mid", ("abcdef", 2, 0), ""), ("mid", ("abcdef", 2, -1), ""), ("mid", ("abcdef", 1, -1), "abcde"),
    ("mid", ("abcdef", 2, -3), "bcd"), ("mid", ("abcdef", 0, 10), "f"), ("mid", ("abcdef", -1, 1), "e"),
    ("mid", ("abcdef", None, 1), Raises(TypeError)), ("mid", (None, 1, 1), None),
    ("slice", ("abcdef", 1, 4, None), "bcd"), ("slice", ("abcdef", None, None, 2), "ace"),
    ("slice", ("abcdef", None, None, -1), "fedcba"), ("slice", ("abcdef", -2, None, None), "ef"),
    ("slice", ("abcdef", 4, 1, -1), "edc"), ("slice", ("abcdef", 0, 3, 0), Raises(ValueError, "slice step cannot be zero")),
    ("slice", ("a\ud800b", None, None, -1), "b\ud800a"), ("slice", (NAN, 1, 2, 1), None),
    # SLICE_REPL replaces the piece in both forms, as pandas' slice_replace does
    ("slice_repl", ("abcdef", 1, 3, "X"), "aXdef"), ("slice_repl", ("abcdef", 4, 2, "X"), "abcdXef"),
    ("slice_repl", ("abcdef", 2, None, "X"), "abX"), ("slice_repl", ("abcdef", None, 2, "X"), "Xcdef"),
    ("slice_repl", ("abcdef", 1, 3, None), "adef"), ("slice_repl", ("abcdef", 1, 3, 5), Raises(TypeError)),
    ("slice_repl", ("abc", 1.5, 2, "X"), Raises(TypeError)), ("slice_repl", (None, 1, 2, "X"), None),
    ("rept", ("ab", 3), "ababab"), ("rept", ("ab", 0), ""), ("rept", ("ab", -1), ""), ("rept", ("ab", 2.5), "ababab"),
    ("rept", ("", 5), ""), ("rept", (None, 1), None), ("rept", ("ab", NAN), None), ("rept", ("ab", None), Raises(TypeError)),
    ("rept", ("ab", 10**7), Raises(ValueError, "longer than 10000000 characters")), ("rept", ("", 10**12), ""),
]


@pytest.mark.parametrize("formula, args, expected", SLICE_TABLE)
def test_slicing_and_repetition(formula, args, expected):
    check(formula, args, expected)


def test_slice_column_forms():
    col = pd.Series(["abc", None, "xy"], index=[9, 8, 7])
    pd.testing.assert_series_equal(W.vmr_left_fast("PANDAS", 3, col, 2), col.str[:2])
    pd.testing.assert_series_equal(W.vmr_mid_fast("PANDAS", 3, col, 2, 1), col.str[1:2])
    assert W.vmr_left_fast("PANDAS", 3, col, 2).dropna().tolist() == ["ab", "xy"]
    got = W.vmr_rept_fast("PANDAS", 3, pd.Series(["a", "b", "c"], index=[3, 2, 1]), pd.Series([1, 2, 0]))
    assert got.tolist() == ["a", "bb", ""] and list(got.index) == [3, 2, 1]
    got = W.vmr_rept_fast("PANDAS", 3, col, 2.5).tolist()
    assert got[::2] == ["abcabcabc", "xyxyxy"] and type(got[1]) is type(col.tolist()[1])  # the column's marker
    with pytest.raises(ValueError, match="one count per row"):
        W.vmr_rept_fast("PANDAS", 3, col, [1, 2])
    with pytest.raises(ValueError):
        W.vmr_slice_fast("PANDAS", 3, col, None, None, 0)
    with pytest.raises(TypeError):
        W.vmr_left_fast("PANDAS", 3, col, 1.0)
    assert W.vmr_slice_repl_fast("PANDAS", 3, col.astype("string"), None, 2, "X").tolist() == ["Xc", pd.NA, "X"]


REPLACE_TABLE = [
    ("replace", ("abcdef", 2, 3, "X"), "aXef"), ("replace", ("abcdef", 1, 0, "X"), "Xabcdef"),
    ("replace", ("abcdef", 7, 2, "X"), "abcdefX"), ("replace", ("abcdef", 10, 2, "X"), "abcdefX"),
    ("replace", ("abcdef", 3, 10, "X"), "abX"), ("replace", ("abcdef", 2.9, 1, "X"), "aXcdef"),
    ("replace", ("abcdef", "2", "1", "X"), "aXcdef"), ("replace", ("abcdef", 0, 2, "X"), "abcdeXbcdef"),
    ("replace", ("abcdef", 3, -1, "X"), "abXbcdef"), ("replace", (None, 1, 2, "X"), None),
    ("replace", ("abc", 2, 1, None), None), ("replace", ("abc", "x", 1, "X"), Raises(ValueError)),
    ("replace2", ("a-b-c", "-", "+"), "a+b+c"), ("replace2", ("a-b-c", "-", "+", 1), "a+b-c"),
    ("replace2", ("a-b-c", "-", "+", 0), "a-b-c"), ("replace2", ("a-b-c", "-", "+", -1), "a+b+c"),
    ("replace2", ("aaa", "aa", "b"), "ba"), ("replace2", ("abc", "", "-"), "-a-b-c-"),
    ("replace2", ("abc", "", "-", 2), "-a-bc"), ("replace2", ("a.c", ".", "-"), "a-c"),
    ("replace2", ("a-b", "-", "+", 2.0), Raises(TypeError)), ("replace2", (None, "a", "b"), None),
    ("replace2", ("abc", NAN, "b"), None),
    ("substitute2", ("a-b-c", "-", "+"), "a+b+c"), ("substitute2", ("a.c", ".", "-"), "a-c"),
    ("substitute", ("a-b-c", "-", "+"), "a+b+c"), ("substitute", ("a-b-c", "-", "+", 1), "a+b-c"),
    ("substitute", ("a-b-c", "-", "+", 2), "a-b+c"), ("substitute", ("a-b-c", "-", "+", 3), "a-b-c"),
    ("substitute", ("a-b-c", "-", "+", -1), "a-b-c"), ("substitute", ("a-b-c", "-", "+", 0.0), "a+b+c"),
    ("substitute", ("a-b-c", "-", "+", 2.0), Raises(TypeError)),
    ("substitute", ("a-b-c", "-", "+++", 2), "a-b+++c"), ("substitute", ("a--b--c", "--", "+", 2), "a--b+c"),
    # occurrences counted without overlap, from the left
    ("substitute", ("aaaa", "aa", "X", 2), "aaX"), ("substitute", ("aaaa", "aa", "X", 3), "aaaa"),
    ("substitute", ("abc", "", "X", 2), "aXbc"), ("substitute", ("abc", "", "X", 4), "abcX"),
    ("substitute", ("abc", "", "X", 5), "abc"), ("substitute", ("abc", "", "X", 0), "XaXbXcX"),
    ("substitute", (None, "on", "X"), None), ("substitute", ("abc", "b", None, 1), None),
    ("substitute", ("abc", NAN, "X"), None),
    ("replace2", ("abc", 1, "b"), Raises(TypeError, "Argument 'old' has incorrect type (expected str, got int)")),
]


@pytest.mark.parametrize("formula, args, expected", REPLACE_TABLE)
def test_replacing(formula, args, expected):
    check(formula, args, expected)


@pytest.mark.parametrize("name", ["replace2", "substitute2"])
def test_replace_columns_replace_plain_text(name):
    col = pd.Series(["a.c", None, "abc"], index=[1, 5, 3], name="r")
    got = getattr(W, f"vmr_{name}_fast")("PANDAS", 3, col, ".", "-")
    pd.testing.assert_series_equal(got, col.str.replace(".", "-", regex=False))
    assert got.dropna().tolist() == ["a-c", "abc"] and got.name == "r" and list(got.index) == [1, 5, 3]
    assert getattr(W, f"vmr_{name}_fast")("PANDAS", 3, col, "(b)", "[\\1]").tolist()[2] == "abc"
    assert getattr(W, f"vmr_{name}_fast")("PANDAS", 3, col, None, "x").isna().all()


def test_replace2_column_honours_max_count_and_checks_its_texts():
    col = pd.Series(["a-b-c", pd.NA], dtype="string")
    assert W.vmr_replace2_fast("PANDAS", 2, col, "-", "+", 1).tolist() == ["a+b-c", pd.NA]
    with pytest.raises(TypeError, match="Argument 'old' has incorrect type"):
        W.vmr_replace2_fast("PANDAS", 2, col, pd.Series(["-"]), "+")


HUGE = 2**63 - 1


@pytest.mark.parametrize("dtype", [object, "string[python]", "string[pyarrow]", "large_string[pyarrow]"])
@pytest.mark.parametrize("name, args", [("left", (HUGE,)), ("left", (2**64,)), ("mid", (2, HUGE)), ("mid", (1, 2**70)),
                                        ("slice", (0, HUGE, None)), ("slice", (1, 2**64, 1))])
def test_counts_and_stops_past_every_text_take_the_texts_whole_on_split_passes(name, args, dtype, monkeypatch):
    # the pass over an Arrow column cut into pieces that four threads take in turn
    monkeypatch.setenv("VMR_PASS_SPLIT_BYTES", "0")
    monkeypatch.setenv("VMR_PASS_THREADS", "4")
    values = ["abcdef", "xé😀", None, ""] * 500
    got = getattr(W, f"vmr_{name}_fast")("PANDAS", len(values), pd.Series(values, dtype=dtype), *args).tolist()
    want = [getattr(W, f"vmr_{name}")(v, *args) for v in values]
    assert [None if pd.isna(v) else v for v in got] == want


@pytest.mark.parametrize("counts", [pd.Series([1, 2, 0, 3]), [1, 2, 0, 3], pd.Series([1, 2, 0, 3], index=[9, 8, 7, 6])])
def test_one_text_repeated_by_a_count_per_row_is_each_row_repeated(counts):
    got = W.vmr_rept_fast("PANDAS", 4, "ab", counts)
    assert got.tolist() == [W.vmr_rept("ab", n) for n in [1, 2, 0, 3]] == ["ab", "abab", "", "ababab"]
    with pytest.raises(ValueError, match="REPT needs one count per row: 4 rows, 3 counts"):
        W.vmr_rept_fast("PANDAS", 4, "ab", [1, 2, 3])


@pytest.mark.parametrize("counts", [pd.Series([1, 2, 0, 3, 1, 2]), [1, 2, 0, 3, 1, 2], np.array([1, 2, 0, 3, 1, 2]),
                                    "dask"])
@pytest.mark.parametrize("text", ["dask", "ab"])
def test_counts_per_row_beside_a_dask_column_of_several_partitions_meet_their_rows(text, counts):
    import dask.dataframe as dd

    frame = pd.DataFrame({"t": ["a", "b", "c", "d", "e", "f"], "n": [1, 2, 0, 3, 1, 2]})
    lazy = dd.from_pandas(frame, npartitions=3)
    t = lazy["t"] if text == "dask" else text
    n = lazy["n"] if isinstance(counts, str) else counts
    texts = frame["t"] if text == "dask" else [text] * 6
    got = W.vmr_rept_fast("DASK", 6, t, n)
    if isinstance(got, dd.Series):
        got = got.compute(scheduler="sync")
    else:  # no Dask column given: pandas' own column
        assert text != "dask" and not isinstance(counts, str)
    assert got.tolist() == [W.vmr_rept(s, k) for s, k in zip(texts, frame["n"])]
    with pytest.raises(ValueError, match="REPT needs one count per row: 6 rows, 5 counts"):
        W.vmr_rept_fast("DASK", 6, lazy["t"], [1, 2, 0, 3, 1])  # at the call, before any partition


@pytest.mark.parametrize("counts", [[1, None, 0, 3, 1, 2], (1, 2, 0, 3, None, 2), [1, 2.5, 0, 3, 1, 2],
                                    [1, np.nan, 0, 3, 1, 2]], ids=repr)
def test_counts_per_row_on_pandas_and_dask_answer_as_the_scalar_form_row_by_row(counts):
    import dask.dataframe as dd

    texts = ["a", "b", "c", "d", "e", "f"]

    def outcome(call):
        try:
            got = call()
            got = got.compute(scheduler="sync") if hasattr(got, "compute") else got
            return [None if pd.isna(v) else v for v in got.tolist()]
        except Exception as e:  # noqa: BLE001 - the kind of error is the answer compared
            return type(e)

    want = outcome(lambda: pd.Series([W.vmr_rept(s, k) for s, k in zip(texts, counts)], dtype=object))
    lazy = dd.from_pandas(pd.Series(texts), npartitions=3)
    for dtype in [object, "string"]:
        assert outcome(lambda: W.vmr_rept_fast("PANDAS", 6, pd.Series(texts, dtype=dtype), counts)) == want
        assert outcome(lambda: W.vmr_rept_fast("DASK", 6, lazy.astype(dtype), counts)) == want, dtype


@pytest.mark.parametrize("count", ["x", None, b"2"])
def test_rept_beside_a_dask_column_refuses_a_count_it_cannot_compare_at_the_call(count):
    import dask.dataframe as dd

    lazy = dd.from_pandas(pd.Series(["a", "b", None]), npartitions=2)
    with pytest.raises(TypeError):
        W.vmr_rept_fast("DASK", 3, lazy, count)  # before any partition is computed
    # and on pandas, whichever way the column holds its texts (bytes are one count, not one per row)
    for dtype in [None, object, "string[python]", "string[pyarrow]", pd.StringDtype("pyarrow", na_value=np.nan)]:
        with pytest.raises(TypeError):
            W.vmr_rept_fast("PANDAS", 3, pd.Series(["a", "b", None], dtype=dtype), count)
