"""One formula, one answer: the scalar form of every math formula with a column form gives, bit for
bit, the cell the column form computes for the same value."""
import math

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from velmoracore.wrangle2 import WrangleC2

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

# Formula -> the range its random values are drawn from (inside its domain).
ONE_VALUE = {
    "abs": (-1e6, 1e6), "acos": (-1, 1), "asin": (-1, 1), "atan": (-1e3, 1e3), "cos": (-10, 10), "cot": (0.01, 3),
    "acot": (0.01, 100), "degrees": (-10, 10), "log2": (1e-3, 1e6), "log10": (1e-3, 1e6), "radians": (-1e3, 1e3),
    "sinh": (-20, 20), "cosh": (-20, 20), "tanh": (-5, 5), "arcsinh": (-100, 100), "arccosh": (1, 100),
    "arctanh": (-0.999, 0.999), "sin": (-10, 10), "sqrt": (0, 1e6), "tan": (-1.5, 1.5), "sqrtpi": (0, 1e6),
    "exp": (-50, 50), "ln": (1e-3, 1e6), "cbrt": (-1e6, 1e6), "square": (-1e3, 1e3), "negative": (-1e6, 1e6),
}
TWO_VALUES = {"log": ((1e-3, 1e6), (1.5, 20)), "power": ((0.1, 10), (-3, 3)), "hypot": ((-100, 100), (-100, 100))}


def cells(draw_range, seed, count=400):
    return np.random.default_rng(seed).uniform(*draw_range, count)


def same_bits(column, scalars):
    column = np.asarray(column, dtype=float)
    scalars = np.asarray(scalars, dtype=float)
    return np.flatnonzero(column.view(np.int64) != scalars.view(np.int64))


@settings(max_examples=10, deadline=None)
@given(seed=st.integers(0, 2**32 - 1))
@pytest.mark.parametrize("name", sorted(ONE_VALUE))
def test_one_value_forms_agree_bit_for_bit(name, seed):
    x = cells(ONE_VALUE[name], seed)
    column = getattr(WrangleC2, f"vmr_{name}_fast")("PANDAS", len(x), x)
    scalars = [getattr(WrangleC2, f"vmr_{name}")(float(v)) for v in x]
    differ = same_bits(column, scalars)
    assert not len(differ), [(x[i], np.asarray(column)[i], scalars[i]) for i in differ[:3]]


@settings(max_examples=10, deadline=None)
@given(seed=st.integers(0, 2**32 - 1))
@pytest.mark.parametrize("name", sorted(TWO_VALUES))
def test_two_value_forms_agree_bit_for_bit(name, seed):
    first, second = TWO_VALUES[name]
    x = cells(first, seed)
    y = float(cells(second, seed + 1, 1)[0])
    other = cells(second, seed + 2)
    fast, scalar = getattr(WrangleC2, f"vmr_{name}_fast"), getattr(WrangleC2, f"vmr_{name}")
    if name == "hypot":  # two columns side by side
        column, scalars = fast("PANDAS", len(x), x, other), [scalar(float(a), float(b)) for a, b in zip(x, other)]
    else:  # a column beside a single value
        column, scalars = fast("PANDAS", len(x), x, y), [scalar(float(a), y) for a in x]
    differ = same_bits(column, scalars)
    assert not len(differ), [(x[i], np.asarray(column)[i], scalars[i]) for i in differ[:3]]


# -16.51482801193837: a value whose last digit numpy's vector exp and the C library's can give
# apart, by machine; the answer is the column form's.
@pytest.mark.parametrize("name, value, expected", [
    ("exp", -16.51482801193837, float(np.exp(np.array([-16.51482801193837]))[0])),
    ("exp", 1000.0, OverflowError), ("ln", 0.0, ValueError), ("arctanh", 1.0, ValueError), ("acos", 2.0, ValueError),
    ("square", 3, 9), ("power", 2, int),
])
def test_errors_and_types_stay_the_hosts(name, value, expected):
    f = getattr(WrangleC2, f"vmr_{name}")
    if isinstance(expected, type) and issubclass(expected, Exception):
        with pytest.raises(expected):
            f(value)
    elif expected is int:
        assert type(f(value, 3)) is int and f(value, 3) == 8
    else:
        got = f(value)
        assert got == expected and type(got) is type(expected) and not math.isnan(got)



# The cells of a float32 or whole-number column reach the scalar form as numpy's own numbers; the
# column form widens them to float64 and so does the scalar form. (62480880, -55305936) is a pair
# whose hypotenuse the host's math.hypot and numpy's give apart in the last digit.
@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.float16, np.int64, np.int32, np.uint64, np.uint8])
def test_hypot_of_numpy_cells_agrees_bit_for_bit(dtype):
    rng = np.random.default_rng(7)
    pairs = [(62480880, 55305936), (3, 4), (250, 7)] + [tuple(rng.integers(1, 250, 2)) for _ in range(300)]
    with np.errstate(all="ignore"):
        x = np.array([a for a, _ in pairs]).astype(dtype)
        y = np.array([b for _, b in pairs]).astype(dtype)
    column = np.asarray(WrangleC2.vmr_hypot_fast("PANDAS", len(x), x, y), dtype=float)
    scalars = [WrangleC2.vmr_hypot(a, b) for a, b in zip(x, y)]
    assert all(type(s) is float for s in scalars)
    differ = same_bits(column, scalars)
    assert not len(differ), [(x[i], y[i], column[i], scalars[i]) for i in differ[:3]]


# numpy answers Booleans and one- or two-byte whole numbers in float16 or float32; the column
# forms answer them in float64, as the scalar forms answer their cells.
@pytest.mark.parametrize("dtype", [np.bool_, np.uint8, np.int8, np.int16, np.uint16])
@pytest.mark.parametrize("name, second", [("cot", None), ("acot", None), ("log", 3), ("log", None)])
def test_narrow_whole_number_columns_answer_in_float64(name, second, dtype):
    x = np.array([1, 2, 3, 5, 7, 11, 13, 100, 120, 127]).astype(dtype)
    fast, scalar = getattr(WrangleC2, f"vmr_{name}_fast"), getattr(WrangleC2, f"vmr_{name}")
    extra = () if second is None else (second,)
    column = fast("PANDAS", len(x), x, *extra)
    assert np.asarray(column).dtype == np.float64
    scalars = [scalar(v.item(), *extra) for v in x]
    differ = same_bits(column, scalars)
    assert not len(differ), [(x[i], np.asarray(column)[i], scalars[i]) for i in differ[:3]]
