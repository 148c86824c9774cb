"""LOGIC formulas on whole columns, against their cell forms and the numpy/pandas calls."""
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from velmoracore.wrangle2 import WrangleC2

W = WrangleC2
ENG = "PANDAS"

# A frame after a filter: its labels are not 0 .. n-1.
FRAME = pd.DataFrame(
    {
        "b1": [True, False, True, False, True],
        "b2": [True, True, False, False, True],
        "i": [0, 1, 2, 3, -4],
        "f": [1.5, np.nan, 0.0, 2.0, -1.0],
        "o": ["a", "", None, "b", np.nan],
        "s": pd.array(["a", "", None, "b", "c"], dtype="string"),
    },
    index=[7, 3, 11, 12, 40],
)
N = len(FRAME)


def cellwise(method, *columns):
    """The cell form applied row by row, a column standing for its cell and a value for itself."""
    rows = []
    for r in range(N):
        rows.append(getattr(W, method)(*[c.iloc[r] if isinstance(c, pd.Series) else c for c in columns]))
    return rows


LOGICAL = [
    ("vmr_and", ("b1", "b2")),
    ("vmr_and", ("b1", "b2", True)),
    ("vmr_or", ("b1", "b2")),
    ("vmr_or", ("b1", False, "b2")),
    ("vmr_xor", ("b1", "b2")),
    ("vmr_xor", ("b1", "b2", True)),
    ("vmr_xor", ("b1", "b2", "b1")),
    ("vmr_and", ("o", 2)),
    ("vmr_and", ("f", "o", True)),
    ("vmr_or", ("o", 2)),
    ("vmr_or", ("o", False)),
    ("vmr_xor", ("o", 2)),
    ("vmr_xor", ("o", "b1", "f")),
    ("vmr_not", ("o",)),
    ("vmr_not", ("b1",)),
    ("vmr_not", ("i",)),
    ("vmr_is_equal", ("i", 2)),
    ("vmr_is_equal", ("o", "a")),
    ("vmr_is_unequal", ("b1", "b2")),
    ("vmr_is_lt_or_eq", ("i", "f")),
    ("vmr_is_gt_or_eq", ("f", 1.5)),
    ("vmr_is_greater_than", ("i", 0)),
    ("vmr_is_less_than", (1, "i")),
    ("vmr_is_nth_element", ("i", 2)),
    ("vmr_is_nth_element", ("f", 0.5)),
]


@pytest.mark.parametrize("method, names", LOGICAL)
def test_column_forms_match_the_cell_forms_row_by_row(method, names):
    args = [FRAME[n] if isinstance(n, str) and n in FRAME else n for n in names]
    got = getattr(W, method + "_fast")(ENG, N, *args)
    assert list(np.asarray(got)) == cellwise(method, *args)
    if isinstance(got, pd.Series):
        assert list(got.index) == list(FRAME.index)


@pytest.mark.parametrize("method, names", LOGICAL)
def test_column_forms_on_numpy_arrays(method, names):
    args = [FRAME[n].to_numpy() if isinstance(n, str) and n in FRAME else n for n in names]
    got = getattr(W, method + "_fast")(ENG, N, *args)
    assert isinstance(got, np.ndarray)
    assert list(got) == cellwise(method, *[pd.Series(a) if isinstance(a, np.ndarray) else a for a in args])


@pytest.mark.parametrize(
    "method, reference",
    [("vmr_and", np.logical_and), ("vmr_or", np.logical_or), ("vmr_xor", np.logical_xor)],
)
def test_folds_are_the_numpy_calls(method, reference):
    got = getattr(W, method + "_fast")(ENG, N, FRAME.b1, FRAME.b2, FRAME.b1)
    pd.testing.assert_series_equal(got, reference(reference(FRAME.b1, FRAME.b2), FRAME.b1))


def test_a_widened_value_lines_up_by_position():
    # get_column widens a constant to labels 0 .. n-1; the frame column keeps its own labels.
    widened = W.get_column(pd, N, "", 2)
    for got in (W.vmr_is_equal_fast(ENG, N, FRAME.i.astype(str), widened),
                W.vmr_is_equal_fast(ENG, N, widened, FRAME.i.astype(str))):
        assert list(got) == [False, False, True, False, False]
        assert list(got.index) == list(FRAME.index)
    mask = W.get_column(pd, N, "bool", True)
    got = W.vmr_and_fast(ENG, N, mask, FRAME.b1)
    assert list(got) == list(FRAME.b1) and list(got.index) == list(FRAME.index)
    got = W.vmr_is_nth_element_fast(ENG, N, FRAME.i, W.get_column(pd, N, "int", 2))
    assert list(got) == [True, False, True, False, True]


@pytest.mark.parametrize(
    "method, args, expected",
    [
        ("vmr_xor", (True, True, True), True),
        ("vmr_xor", (True, True), False),
        ("vmr_and", (True, False), False),
        ("vmr_true", (), True),
        ("vmr_false", (), False),
        ("vmr_islogical", (FRAME.b1,), True),
        ("vmr_islogical", (FRAME.i,), False),
        ("vmr_islogical", (FRAME.b1.astype(object),), False),
        ("vmr_islogical", (pd.Series([True, None, False], dtype="bool[pyarrow]"),), True),
        ("vmr_islogical", (pd.Series([True, None, False], dtype="boolean"),), True),
        ("vmr_islogical", (pd.Series([1, None], dtype="int64[pyarrow]"),), False),
        ("vmr_islogical", (pd.Series([1.0, None], dtype="Float64"),), False),
        ("vmr_islogical", (True,), True),
        ("vmr_islogical", (np.bool_(False),), True),
        ("vmr_islogical", (1,), False),
        ("vmr_is_nth_element", (7, 3), False),
        ("vmr_is_less_than", ("a", "b"), True),
    ],
)
def test_single_values_give_single_values(method, args, expected):
    got = getattr(W, method + "_fast")(ENG, 2, *args)
    assert got == expected and np.ndim(got) == 0


def test_and_or_of_one_value_return_it_unchanged():
    column = FRAME.o  # pandas 3 hands out a new Series at each reading of a column
    for method in ("vmr_and_fast", "vmr_or_fast"):
        assert getattr(W, method)(ENG, N, column) is column
    assert type(W.vmr_and_fast(ENG, 2, True, True)) is np.bool_


def test_if_is_numpy_where():
    got = W.vmr_if_fast(ENG, N, FRAME.b1, FRAME.i, -1)
    np.testing.assert_array_equal(got, np.where(FRAME.b1, FRAME.i, -1))
    assert list(W.vmr_if_fast(ENG, 2, pd.Series([True, False]), 1, 2)) == [1, 2]


TESTS = np.array([True, False, False, True, True, False, True, False] * 4000)


# Texts on both sides take a copying path of their own; each answer is numpy's, dtype included.
@pytest.mark.parametrize("test", [
    TESTS, TESTS[::3], TESTS[:0], pd.Series(TESTS, index=np.arange(len(TESTS))[::-1]),
    pd.Series([True, None, False], dtype="boolean").fillna(False), FRAME.b1, FRAME.b1.astype(object),
], ids=["array", "strided", "empty", "series", "nullable_filled", "after_filter", "objects"])
@pytest.mark.parametrize("yes, no", [("big", "small"), ("", ""), ("\U0001f600x", ""), ("a\ud800", "b"),
                                     (np.str_("np"), "x"), ("a", 1), ("zoë", None)])
def test_if_of_texts_is_numpy_where(test, yes, no):
    try:
        want = np.where(test, yes, no)
    except Exception as refused:  # a text and a number: numpy finds no common type
        with pytest.raises(type(refused)):
            W.vmr_if_fast(ENG, len(test), test, yes, no)
        return
    got = W.vmr_if_fast(ENG, len(test), test, yes, no)
    assert type(got) is np.ndarray and got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)


def test_na_is_one_nan():
    got = W.vmr_na_fast(ENG, N)
    assert isinstance(got, float) and np.isnan(got)


@pytest.mark.parametrize(
    "method, args, error, text",
    [
        ("vmr_xor_fast", (FRAME.b1,), NotImplementedError, "XOR needs at least 2 arguments"),
        ("vmr_and_fast", (), IndexError, "tuple index out of range"),
        ("vmr_or_fast", (), IndexError, "tuple index out of range"),
        ("vmr_is_less_than_fast", (FRAME.i, "a"), TypeError, "Invalid comparison"),
        ("vmr_is_equal_fast", (FRAME.i, pd.Series([1, 2])), ValueError, "ength"),
    ],
)
def test_column_form_errors(method, args, error, text):
    with pytest.raises(error, match=text):
        getattr(W, method)(ENG, N, *args)


# ---- IFNA ------------------------------------------------------------------------------------

@pytest.mark.parametrize("column", ["i", "f", "o", "s", "b1"])
@pytest.mark.parametrize("fill", [0, 2.5, "z", None])
def test_ifna_matches_the_cell_form_on_every_row(column, fill):
    got = W.vmr_ifna_fast(ENG, N, FRAME[column], fill)
    expected = cellwise("vmr_ifna", FRAME[column], fill)
    assert list(got.index) == list(FRAME.index) and got.name == column
    for g, e in zip(got, expected):
        assert (pd.isna(g) and pd.isna(e)) or (g == e and isinstance(g, str) == isinstance(e, str)), (g, e)


def test_ifna_keeps_a_numeric_fill_numeric():
    got = W.vmr_ifna_fast(ENG, N, FRAME.f, 0)
    pd.testing.assert_series_equal(got, FRAME.f.fillna(0.0))
    assert W.vmr_ifna_fast(ENG, N, FRAME.o, 0).tolist() == ["a", "", 0, "b", 0]  # a text, even empty, stays


def test_ifna_fills_by_position_from_a_fill_column():
    widened = W.get_column(pd, N, "float", 9.0)  # labels 0 .. n-1, the frame's are not
    got = W.vmr_ifna_fast(ENG, N, FRAME.f, widened)
    assert got.tolist() == [1.5, 9.0, 0.0, 2.0, -1.0] and list(got.index) == list(FRAME.index)
    other = pd.Series([10, 20, 30, 40, 50], index=[1, 2, 3, 4, 5])
    assert W.vmr_ifna_fast(ENG, N, FRAME.o, other).tolist() == ["a", "", 30, "b", 50]
    with pytest.raises(ValueError, match="fill column of 5 rows"):
        W.vmr_ifna_fast(ENG, N, FRAME.f, pd.Series([1.0, 2.0]))


def test_ifna_keeps_string_columns_when_the_fill_is_a_text():
    got = W.vmr_ifna_fast(ENG, N, FRAME.s, "z")
    assert got.dtype == FRAME.s.dtype and got.tolist() == ["a", "", "z", "b", "c"]
    assert W.vmr_ifna_fast(ENG, N, FRAME.s, 0).tolist() == ["a", "", 0, "b", "c"]


def test_ifna_on_arrays_and_single_values():
    got = W.vmr_ifna_fast(ENG, 3, np.array([1.0, np.nan, 3.0]), 0)
    assert isinstance(got, np.ndarray) and got.dtype == np.float64 and got.tolist() == [1.0, 0.0, 3.0]
    got = W.vmr_ifna_fast(ENG, 3, np.array(["a", None, ""], dtype=object), "z")
    assert got.tolist() == ["a", "z", ""]
    assert W.vmr_ifna_fast(ENG, 3, None, 5).tolist() == [5, 5, 5]
    assert W.vmr_ifna_fast(ENG, 2, 7, 5).tolist() == [7, 7]
    got = W.vmr_ifna_fast(ENG, N, np.nan, FRAME.i)
    pd.testing.assert_series_equal(got, FRAME.i)


def test_ifna_leaves_its_argument_unchanged():
    before = FRAME.f.copy()
    W.vmr_ifna_fast(ENG, N, FRAME.f, 0)
    pd.testing.assert_series_equal(FRAME.f, before)


def test_dask_columns():
    col = dd.from_pandas(pd.Series([1.0, None, 3.0], index=[4, 5, 6]), npartitions=2)
    assert W.vmr_ifna_fast(ENG, 3, col, 0).compute().tolist() == [1.0, 0.0, 3.0]
    assert W.vmr_is_greater_than_fast(ENG, 3, col, 1).compute().tolist() == [False, False, True]
    texts = dd.from_pandas(pd.Series(["a", "", None], dtype=object), npartitions=1)
    assert W.vmr_ifna_fast(ENG, 3, texts, "z").compute().tolist() == ["a", "", "z"]


@pytest.mark.filterwarnings("ignore:`to_pandas` loads all data")
def test_spark_columns(spark_pandas):
    col = spark_pandas.Series([1.0, None, 3.0])
    assert W.vmr_ifna_fast("SPARK", 3, col, 0.0).to_pandas().tolist() == [1.0, 0.0, 3.0]
    assert W.vmr_is_equal_fast("SPARK", 3, col, 3.0).to_pandas().tolist() == [False, False, True]


# A zero divisor: the scalar form's refusal, on every column kind and wherever the zero stands;
# rows the scalar form answers (pandas' own missing cell) keep their answers.
ZERO_NTH = [
    (pd.Series([4, 5, 6], index=[7, 8, 9]), 0, ZeroDivisionError),
    (pd.Series([4.0, np.nan, 6.5]), 0.0, ZeroDivisionError),
    (np.array([4, 5, 6]), np.int64(0), ZeroDivisionError),
    (pd.Series([4, 5, 6], dtype="Int64"), pd.Series([3, 2, 0], dtype="Int64"), ZeroDivisionError),
    (pd.Series([4, 5, 6], dtype="int64[pyarrow]"), 0, ZeroDivisionError),
    (pd.Series([4, 5, 6], dtype="uint8"), np.array([2, 0, 3]), ZeroDivisionError),
    (pd.Series([True, False]), False, ZeroDivisionError),
    (pd.Series(["a", "b"], dtype=object), 0, TypeError),
    (7, pd.Series([1, 0]), ZeroDivisionError),
    (7, 0, ZeroDivisionError),
    (pd.Series([None, 6], dtype="Int64"), pd.Series([0, 3], dtype="Int64"), [None, True]),
    (pd.Series([4, 6], dtype="Int64"), pd.Series([None, 3], dtype="Int64"), [None, True]),
]


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("col, nth, expected", ZERO_NTH)
def test_is_nth_element_of_a_zero_divisor_is_refused_as_the_scalar_form_refuses(col, nth, expected):
    host = lambda v: v.item() if isinstance(v, np.generic) else v
    first = col.iloc[0] if isinstance(col, pd.Series) else col[0] if isinstance(col, np.ndarray) else col
    if isinstance(expected, type):
        with pytest.raises(expected):
            WrangleC2.vmr_is_nth_element(host(first), 0)
        with pytest.raises(expected):
            WrangleC2.vmr_is_nth_element_fast(ENG, 3, col, nth)
        return
    got = WrangleC2.vmr_is_nth_element_fast(ENG, 2, col, nth).tolist()
    assert [None if v is pd.NA else v for v in got] == expected


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_is_nth_element_of_a_zero_divisor_late_on_dask_partitions():
    nth = pd.Series([3] * 2999 + [0])
    lazy = WrangleC2.vmr_is_nth_element_fast("DASK", 3000, dd.from_pandas(pd.Series(range(3000)), npartitions=3),
                                             dd.from_pandas(nth, npartitions=3))
    with pytest.raises(ZeroDivisionError):
        lazy.compute(scheduler="threads")


# None in a column of objects: the host's None equals None and orders with nothing, where pandas
# compares it as a missing cell (False); the column forms answer as the scalar forms do.
NONE_OBJECTS = pd.Series([None, 1, "a", None], dtype=object, index=[5, 6, 7, 8])
NONE_CASES = [
    ("is_equal", NONE_OBJECTS, None, [True, False, False, True]),
    ("is_unequal", NONE_OBJECTS, None, [False, True, True, False]),
    ("is_equal", NONE_OBJECTS, pd.Series([None, 1, None, 2], dtype=object, index=[5, 6, 7, 8]),
     [True, True, False, False]),
    ("is_unequal", None, NONE_OBJECTS, [False, True, True, False]),
    ("is_less_than", pd.Series([1, None], dtype=object), 2, TypeError),
    ("is_gt_or_eq", 2, pd.Series([1, None], dtype=object), TypeError),
]


@pytest.mark.parametrize("name, col1, col2, expected", NONE_CASES)
def test_none_among_objects_compares_as_the_scalar_form_compares_it(name, col1, col2, expected):
    rows = len(col1) if isinstance(col1, pd.Series) else len(col2)
    cells = lambda v: v.tolist() if isinstance(v, pd.Series) else [v] * rows
    fast = getattr(WrangleC2, f"vmr_{name}_fast")
    if isinstance(expected, type):
        with pytest.raises(expected):
            [getattr(WrangleC2, f"vmr_{name}")(x, y) for x, y in zip(cells(col1), cells(col2))]
        with pytest.raises(expected):
            fast(ENG, rows, col1, col2)
        return
    assert [getattr(WrangleC2, f"vmr_{name}")(x, y) for x, y in zip(cells(col1), cells(col2))] == expected
    got = fast(ENG, rows, col1, col2)
    assert got.tolist() == expected and got.dtype == bool
