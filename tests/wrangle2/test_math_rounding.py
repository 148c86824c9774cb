"""ROUND AROUND TRUNC INT INT2 CEILING FLOOR."""
import decimal
import math
import random

import numpy as np
import pandas as pd
import pytest

from formula_cases import check
from velmoracore.wrangle2 import WrangleC2

NAN, INF = float("nan"), float("inf")

SCALAR = [
    ("round", (2.5, 0), 2.0), ("round", (3.5, 0), 4.0), ("round", (1250, -2), 1200), ("round", (1350, -2), 1400),
    ("round", (7, 2), 7), ("round", (0.15, 1), 0.2), ("round", (2.675, 2), 2.68), ("round", (-0.15, 1), -0.2),
    ("round", (1.5, 1.5), TypeError), ("round", (NAN, 1), NAN), ("round", (1e300, 30), 1e300),
    ("around", (2.5,), 2), ("around", (3.5,), 4), ("around", (2.6,), 3), ("around", (2.4,), 2), ("around", (1,), 1),
    ("around", (3,), 3), ("around", (-2.5,), -2), ("around", (-2.6,), -3), ("around", (NAN,), ValueError),
    ("around", (INF,), OverflowError), ("around", ("a",), TypeError),
    ("trunc", (3.789,), 3), ("trunc", (-3.789,), -3), ("trunc", (3.789, 2), 3.78), ("trunc", (-3.789, 2), -3.78),
    ("trunc", (1789, -2), 1700), ("trunc", (3.789, 2.9), 3.78), ("trunc", (3.789, "2"), 3.78),
    ("trunc", (5, 1), 5.0), ("trunc", (NAN,), ValueError), ("trunc", (INF,), OverflowError),
    ("trunc", (1.0, 400), OverflowError), ("trunc", (1.0, -400), ZeroDivisionError),
    ("int", (7.9,), 7), ("int", (-7.9,), -8), ("int", (-0.5,), -1), ("int", ("12",), 12), ("int", (True,), 1),
    ("int", ("12.5",), ValueError), ("int", (NAN,), ValueError), ("int", (INF,), OverflowError),
    ("int", (np.float64(-2.5),), -3), ("int", (None,), TypeError),
    ("int2", (7.9,), 7), ("int2", (-7.9,), -7), ("int2", ("12",), 12), ("int2", (True,), 1),
    ("int2", ("12.5",), ValueError), ("int2", (NAN,), ValueError),
    ("ceiling", (2.34, 0.5), 2.5), ("ceiling", (-2.34, 0.5), -2.5), ("ceiling", (2.34, 0.1), 2.4),
    ("ceiling", (2.341, 0.01), 2.35), ("ceiling", (-2.34, 0.1), -2.4), ("ceiling", (2.34, 1), 3.0),
    ("ceiling", (5, 1), 5.0), ("ceiling", (2.0, 0.5), 2.0), ("ceiling", (2.34, 0), 0.0), ("ceiling", ("2.34", 0.1), 2.4),
    ("ceiling", (0.3, 0.1), 0.3), ("ceiling", (2.34, 0.25), 2.5),
    ("floor", (2.34, 0.5), 2.0), ("floor", (-2.34, 0.5), -2.0), ("floor", (2.3, 0.1), 2.3), ("floor", (2.36, 0.1), 2.3),
    ("floor", (-2.34, 0.1), -2.3), ("floor", (2.34, 1), 2.0), ("floor", (-2.34, 1), -2.0), ("floor", (7, 0.0), 0.0),
    ("ceiling", (1.5, 1.5), NotImplementedError("significance > 1 not supported")),
    ("floor", (1.5, -0.1), NotImplementedError("significance < 0 not supported")),
    ("floor", (1.5, -1), NotImplementedError("significance < 0 not supported")),
    ("ceiling", (None, 0.1), decimal.InvalidOperation), ("ceiling", (True, 0.1), decimal.InvalidOperation),
    ("ceiling", (2.34, "0.1"), TypeError), ("ceiling", (1e30, 0.1), decimal.InvalidOperation),
    ("ceiling", (INF, 0.1), decimal.InvalidOperation), ("ceiling", (NAN, 0.1), NAN), ("floor", (2.0, NAN), NAN),
]


@pytest.mark.parametrize("name, args, expected", SCALAR)
def test_scalar_form(name, args, expected):
    check(name, args, expected)


def test_int_returns_an_int_unchanged():
    n = 10**30 + 1
    assert WrangleC2.vmr_int(n) is n and WrangleC2.vmr_int2(n) is n


@pytest.mark.parametrize("name", ["ceiling", "floor"])
def test_the_threads_decimal_context_is_left_alone(name):
    with decimal.localcontext() as ctx:
        ctx.rounding = decimal.ROUND_HALF_DOWN
        ctx.prec = 28
        ctx.clear_flags()
        getattr(WrangleC2, f"vmr_{name}")(2.34, 0.1)
        assert decimal.getcontext().rounding == decimal.ROUND_HALF_DOWN
        assert not any(decimal.getcontext().flags.values())


def test_missing_digits_argument():
    with pytest.raises(TypeError):
        WrangleC2.vmr_round(2.5)
    with pytest.raises(TypeError):
        WrangleC2.vmr_round_fast("PANDAS", 1, np.array([2.5]))


COL = pd.Series([3.789, -3.789, 0.15, 2.5, -2.5, np.nan, 1789.0], index=[7, 1, 5, 3, 2, 8, 0], name="v")


@pytest.mark.parametrize("name, args, expected", [
    ("round", (1,), lambda c: np.round(c, 1)),
    ("round", (-2,), lambda c: np.round(c, -2)),
    ("trunc", (), lambda c: np.trunc(1.0 * c) / 1.0),
    ("trunc", (2,), lambda c: np.trunc(100.0 * c) / 100.0),
    ("trunc", (-2,), lambda c: np.trunc(0.01 * c) / 0.01),
])
@pytest.mark.parametrize("col", [COL, COL.to_numpy(), pd.Series([1250, 1350, -7], name="i"), 2.5])
def test_column_form_keeps_the_kind(name, args, expected, col):
    got = getattr(WrangleC2, f"vmr_{name}_fast")("PANDAS", 7, col, *args)
    want = expected(col)
    assert type(got) is type(want)
    if isinstance(want, pd.Series):
        pd.testing.assert_series_equal(got, want)
    else:
        np.testing.assert_array_equal(got, want)


def test_around_column_is_numpys_around():
    got = WrangleC2.vmr_around_fast("PANDAS", 3, pd.Series([2.5, 3.5, 2.6]))
    assert list(got) == [2.0, 4.0, 3.0]


def random_values():
    rng = random.Random(7)
    ties = [k / 2 for k in range(-20, 21)] + [k / 20 for k in range(-40, 41)] + [0.125, 0.375, 2.675, 1.005]
    return ties + [rng.uniform(-1e4, 1e4) for _ in range(2000)] + [rng.uniform(-1, 1) for _ in range(2000)]


@pytest.mark.parametrize("digits", [0, 1, 2, 3, -1, -2])
def test_round_scalar_and_column_agree(digits):
    values = random_values()
    column = WrangleC2.vmr_round_fast("PANDAS", len(values), np.array(values), digits)
    assert [WrangleC2.vmr_round(v, digits) for v in values] == list(column)


# Doubles numpy's scaling by 10 ** digits would make infinite or NaN; the others it keeps exactly.
WIDE = [1.5, 1.7e308, -1.7e308, 1e300, 0.0, -0.0, 5e-324, NAN, INF, -INF]


@pytest.mark.filterwarnings("error")  # numpy's own warnings for the cells it would lose stay inside
@pytest.mark.parametrize("digits", [20, 308, 309, 320, 323, 324, 400, 10**6, -400, np.int64(309)])
@pytest.mark.parametrize("kind", ["array", "series", "single"])
def test_round_column_keeps_what_the_scalar_form_keeps(digits, kind):
    if kind == "single":
        cols = [(v, [v]) for v in WIDE]
    elif kind == "array":
        cols = [(np.array(WIDE), WIDE)]
    else:
        cols = [(pd.Series(WIDE, index=range(10, 20), name="v"), WIDE)]
    for col, values in cols:
        got = WrangleC2.vmr_round_fast("PANDAS", len(values), col, digits)
        want = [WrangleC2.vmr_round(v, int(digits)) for v in values]
        assert want == [round(v, int(digits)) if math.isfinite(v) else v for v in values] or NAN in values
        cells = list(got) if kind != "single" else [got]
        assert [repr(float(v)) for v in cells] == [repr(float(v)) for v in want], (col, digits)
        if kind == "series":
            assert list(got.index) == list(col.index) and got.name == "v" and got.dtype == np.float64
        else:
            assert type(got) is (np.ndarray if kind == "array" else np.float64)


def float_cells(rows=4000):
    """Doubles of every magnitude and sign, ties, signed zeros and the missing NaN."""
    rng = np.random.default_rng(11)
    cells = rng.uniform(-1, 1, rows) * 10.0 ** rng.integers(-30, 30, rows)
    cells[:6] = [0.0, -0.0, 2.5, -2.5, 0.125, np.nan]
    return cells


# A float64 column is rounded in one pass: numpy's answer bit for bit (its sign of zero too)
# wherever numpy keeps a cell finite, on arrays, strided arrays and Series alike.
@pytest.mark.parametrize("digits", [*range(-25, 26), 100, -100, np.int64(3), True])
def test_round_of_float64_in_one_pass_is_numpys_bit_for_bit(digits):
    cells = float_cells()
    with np.errstate(all="ignore"):
        want = np.round(cells, digits)
    kept = np.isfinite(want) | np.isnan(cells)
    strided = np.repeat(cells, 2)[::2]
    series = pd.Series(cells, index=np.arange(len(cells))[::-1], name="v")
    series.attrs["unit"] = "m"
    for col in (cells, strided, series):
        got = WrangleC2.vmr_round_fast("PANDAS", len(cells), col, digits)
        values = np.asarray(got)
        assert values.dtype == np.float64
        np.testing.assert_array_equal(values[kept].view("int64"), want[kept].view("int64"))
    assert list(got.index) == list(series.index) and got.name == "v" and got.attrs == {"unit": "m"}


def test_round_column_refuses_a_rounding_to_tens_past_the_largest_double():
    with pytest.raises(OverflowError):
        WrangleC2.vmr_round_fast("PANDAS", 2, np.array([1.0, 1.7e308]), -308)


@pytest.mark.parametrize("digits", [0, 1, 2, -1, -2])
def test_trunc_scalar_and_column_agree(digits):
    values = random_values()
    column = WrangleC2.vmr_trunc_fast("PANDAS", len(values), np.array(values), digits)
    assert [WrangleC2.vmr_trunc(v, digits) for v in values] == list(column)


def test_around_and_int_scalar_and_column_agree():
    values = random_values()
    arr = np.array(values)
    assert [WrangleC2.vmr_around(v) for v in values] == list(WrangleC2.vmr_around_fast("PANDAS", 0, arr))
    assert [WrangleC2.vmr_int(v) for v in values] == list(WrangleC2.vmr_int_fast("PANDAS", 0, arr))
    assert [WrangleC2.vmr_int2(v) for v in values] == list(WrangleC2.vmr_int2_fast("PANDAS", 0, arr))


INT_COLUMNS = [
    (pd.Series([7.9, -7.9, 0.5], index=[4, 2, 9]), [7.0, -8.0, 0.0], [7, -7, 0]),
    (np.array([3, -4]), [3, -4], [3, -4]),
    (pd.Series(["7.9", "-2.5", " 12 "], dtype=object), TypeError, [7, -2, 12]),
    (pd.Series(["7.9", None, "3"], dtype="string"), TypeError, TypeError),
    (pd.Series([True, False]), [1.0, 0.0], [1, 0]),
    (pd.Series([2**62 + 1, -(2**62) - 1]), [2**62 + 1, -(2**62) - 1], [2**62 + 1, -(2**62) - 1]),
    (pd.Series([1.0, np.nan]), [1.0, np.nan], ValueError),
    (pd.Series([1.0, -np.inf]), [1.0, -np.inf], OverflowError),
    (pd.Series([1e19]), [1e19], OverflowError),
    (pd.Series(["1e3", "abc"], dtype=object), TypeError, ValueError),
    (np.array(["7.9", "-1.5"]), TypeError, [7, -1]),
    (np.array([[1.5], [-2.5]]), [[1.0], [-3.0]], [[1], [-2]]),
]


@pytest.mark.parametrize("col, int_expected, int2_expected", INT_COLUMNS, ids=range(len(INT_COLUMNS)))
def test_int_and_int2_columns(col, int_expected, int2_expected):
    for name, expected in [("int", int_expected), ("int2", int2_expected)]:
        fn = getattr(WrangleC2, f"vmr_{name}_fast")
        if isinstance(expected, type):
            with pytest.raises(expected):
                fn("PANDAS", 3, col)
            continue
        got = fn("PANDAS", 3, col)
        assert type(got) is np.ndarray
        np.testing.assert_array_equal(got, expected)
        if name == "int2":
            assert got.dtype == np.int64
            assert got.tolist() == expected  # integer columns stay exact


def test_int2_column_matches_the_numpy_chain_on_finite_values():
    rng = np.random.default_rng(3)
    values = rng.uniform(-1e6, 1e6, 1000)
    texts = pd.Series([repr(float(v)) for v in values], dtype=object)
    expected = np.trunc(np.array(texts).astype(float)).astype(int)
    np.testing.assert_array_equal(WrangleC2.vmr_int2_fast("PANDAS", 1000, texts), expected)
    np.testing.assert_array_equal(WrangleC2.vmr_int2_fast("PANDAS", 1000, pd.Series(values)),
                                  np.trunc(values).astype(int))
