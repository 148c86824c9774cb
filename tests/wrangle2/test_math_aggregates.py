"""SUM NANSUM PRODUCT NANPROD SUMSQ MULTINOMIAL MEDIAN."""
import math
import statistics
import time

import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from formula_cases import check
from velmoracore.wrangle2 import WrangleC2

NAN = float("nan")

SCALAR = [
    ("sum", (), 0), ("nansum", (), 0), ("sumsq", (), 0), ("product", (), 1), ("nanprod", (), 1),
    ("multinomial", (), 1.0), ("median", (), statistics.StatisticsError),
    ("sum", (1, 2), 3), ("sum", (1, 2.5), 3.5), ("sum", (1, NAN), NAN), ("sum", (True, 2), 3),
    ("sum", ("a", 1), TypeError), ("sum", (None,), TypeError),
    ("nansum", (1, NAN), 1), ("nansum", (NAN,), 0), ("nansum", ("a",), TypeError), ("nansum", (None,), TypeError),
    ("nanprod", (2.0, NAN), 2.0), ("nanprod", (NAN,), 1), ("nanprod", (2, 3), 6),
    ("product", (2, 3.5), 7.0), ("product", ("ab", 2), "abab"), ("product", ("ab",), "ab"),
    ("product", ("a", "b"), TypeError),
    ("sumsq", (3, 4), 25), ("sumsq", (-2,), 4), ("sumsq", (1.5,), 2.25), ("sumsq", ("a",), TypeError),
    ("multinomial", (2, 3), 10.0), ("multinomial", (0,), 1.0), ("multinomial", (2.0, 3.0), 10.0),
    ("multinomial", (1, 1, 1), 6.0), ("multinomial", (2.5,), ValueError), ("multinomial", (-1,), ValueError),
    ("multinomial", (NAN,), ValueError), ("multinomial", (1000, 1000), OverflowError),
    ("multinomial", ("a",), TypeError), ("multinomial", (10**9,), 1.0), ("multinomial", (10**9, 1), 1000000001.0),
    ("median", (3, 1, 2), 2), ("median", (4, 1, 3, 2), 2.5), ("median", (7.5,), 7.5), ("median", ("a", 1), TypeError),
]


@pytest.mark.parametrize("name, args, expected", SCALAR)
def test_scalar_form(name, args, expected):
    check(name, args, expected)


@pytest.mark.alone  # a time measured in the test
def test_multinomial_of_huge_values_fails_at_once():
    start = time.perf_counter()
    for args in [(10**7, 10**7), (10**12, 10**12, 3)]:
        with pytest.raises(OverflowError, match="integer division result too large for a float"):
            WrangleC2.vmr_multinomial(*args)
    assert time.perf_counter() - start < 1.0


def test_multinomial_matches_the_factorial_quotient():
    for args in [(3, 4, 5), (50, 60), (1, 169), (0, 0, 7), (100, 20, 3)]:
        expected = math.factorial(sum(args)) / math.prod(math.factorial(x) for x in args)
        assert WrangleC2.vmr_multinomial(*args) == expected


def test_keyword_arguments_are_refused():
    with pytest.raises(TypeError):
        WrangleC2.vmr_sum(x=1)


REDUCTIONS = [("sum", np.sum), ("nansum", np.nansum), ("product", np.prod), ("nanprod", np.nanprod)]

F = pd.Series([1.5, np.nan, -2.0, 4.0], index=[9, 2, 7, 5], name="f")
G = pd.Series([np.nan, np.nan, 0.5, -0.0], name="g")
I = pd.Series([3, -1, 0, 2**40], name="i")
B = pd.Series([True, False, True, True])
ARGUMENTS = [
    (F,), (F, G), (F, G, I, B), (F, 5), (5,), (2.5, True), (F.to_numpy(), I.to_numpy()),
    (F.to_numpy()[::-1], I.astype("int32"), np.array([1, 2, 3, 4], dtype=np.uint8)),
    (pd.Series([1.5, 2.5, 3.5, 4.5], dtype="float32"), G),
]


@pytest.mark.parametrize("name, reduction", REDUCTIONS)
@pytest.mark.parametrize("cols", ARGUMENTS, ids=range(len(ARGUMENTS)))
def test_column_form_is_the_numpy_reduction(name, reduction, cols):
    expected = reduction([WrangleC2.get_column(pd, 4, "float", c) for c in cols], axis=0, dtype="float")
    got = getattr(WrangleC2, f"vmr_{name}_fast")("PANDAS", 4, *cols)
    assert type(got) is np.ndarray and got.dtype == np.float64
    np.testing.assert_array_equal(got, expected)
    assert list(np.signbit(got)) == list(np.signbit(expected))


@pytest.mark.parametrize("name, start", [("sum", 0.0), ("nansum", 0.0), ("product", 1.0), ("nanprod", 1.0)])
def test_no_column_gives_one_float(name, start):
    got = getattr(WrangleC2, f"vmr_{name}_fast")("PANDAS", 3)
    assert type(got) is np.float64 and got == start


def test_nan_handling_across_columns():
    both_nan = (np.array([np.nan, 1.0]), np.array([np.nan, 2.0]))
    np.testing.assert_array_equal(WrangleC2.vmr_nansum_fast("PANDAS", 2, *both_nan), [0.0, 3.0])
    np.testing.assert_array_equal(WrangleC2.vmr_sum_fast("PANDAS", 2, *both_nan), [np.nan, 3.0])
    np.testing.assert_array_equal(WrangleC2.vmr_nanprod_fast("PANDAS", 2, *both_nan), [1.0, 2.0])


def test_columns_combine_by_position_and_the_result_has_no_index():
    a = pd.Series([1.0, 2.0], index=[10, 20])
    b = pd.Series([3.0, 4.0], index=[20, 10])
    got = WrangleC2.vmr_sum_fast("PANDAS", 2, a, b)
    assert type(got) is np.ndarray and list(got) == [4.0, 6.0]


def test_numpy_number_beside_a_column_is_widened():
    # What a nested column form gives for a literal, e.g. SUM(col, SQRT(4)).
    got = WrangleC2.vmr_sum_fast("PANDAS", 3, pd.Series([1.0, 2.0, 3.0]), np.float64(2.0))
    np.testing.assert_array_equal(got, [3.0, 4.0, 5.0])
    got = WrangleC2.vmr_product_fast("PANDAS", 2, np.float64(2.0), np.int64(3))
    assert type(got) is np.float64 and got == 6.0


@pytest.mark.parametrize("cols, error", [
    ((pd.Series([1.0, 2.0]), pd.Series([1.0, 2.0, 3.0])), ValueError),
    ((pd.Series([1.0, 2.0, 3.0]), 5), ValueError),      # widened to row_count 2
    ((pd.Series(["1", "x"], dtype=object),), ValueError),
    (("abc",), ValueError),
])
def test_column_form_failures_are_numpys(cols, error):
    with pytest.raises(error):
        WrangleC2.vmr_sum_fast("PANDAS", 2, *cols)


def test_object_columns_go_through_numpy():
    texts = pd.Series(["1.5", None, 2], dtype=object)
    got = WrangleC2.vmr_nansum_fast("PANDAS", 3, texts, 1)
    np.testing.assert_array_equal(got, np.nansum([texts, pd.Series(1.0, index=range(3))], axis=0, dtype="float"))


def test_dask_column():
    col = dd.from_pandas(pd.Series([1.0, 2.0, np.nan]), npartitions=2)
    got = WrangleC2.vmr_nansum_fast("DASK", 3, col, 1)
    np.testing.assert_array_equal(got, [2.0, 3.0, 1.0])
