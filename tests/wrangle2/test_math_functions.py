"""The scalar forms of the one-value math functions, and their agreement with the column forms."""
import math

import numpy as np
import pytest

from velmoracore.wrangle2 import WrangleC2

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

NAN, INF = float("nan"), float("inf")

AS_RECEIVED = [("ceiling2", "ceil"), ("floor2", "floor"), ("exp", "exp"), ("sqrt", "sqrt"), ("log10", "log10"),
               ("log2", "log2"), ("radians", "radians"), ("degrees", "degrees"), ("cos", "cos"), ("tan", "tan"),
               ("atan", "atan"), ("asin", "asin"), ("acos", "acos")]
FLOAT_FIRST = [("sin", "sin"), ("sinh", "sinh"), ("cosh", "cosh"), ("tanh", "tanh"), ("arcsinh", "asinh"),
               ("arccosh", "acosh"), ("arctanh", "atanh")]
VALUES = [0.5, 1, -0.5, 2, 10**30, NAN, INF, -INF, True, "a", None, np.float64(0.25), 1000]


def outcome(fn, *args):
    try:
        return fn(*args)
    except Exception as e:
        return type(e), str(e)


# Where the C library and numpy's loops differ in the last place, the scalar form gives the column
# form's digits (one formula, one answer); errors and result types stay the host function's.
COLUMN_DIGITS = {"exp": "exp", "log10": "log10", "log2": "log2", "tan": "tan", "atan": "arctan", "asin": "arcsin",
                 "acos": "arccos", "sinh": "sinh", "cosh": "cosh", "tanh": "tanh", "asinh": "arcsinh",
                 "acosh": "arccosh", "atanh": "arctanh"}


def host_outcome(fn, value):
    """math's outcome, with a float result in the digits of numpy's loop on a one-row column."""
    got = outcome(getattr(math, fn), value)
    if isinstance(got, float) and fn in COLUMN_DIGITS:
        with np.errstate(all="ignore"):
            return float(getattr(np, COLUMN_DIGITS[fn])(np.array([float(value)]))[0])
    return got


def same_outcome(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return a == b and type(a) is type(b)


@pytest.mark.parametrize("name, fn", AS_RECEIVED)
@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_as_received_is_the_math_function(name, fn, value):
    assert same_outcome(outcome(getattr(WrangleC2, f"vmr_{name}"), value), host_outcome(fn, value))


@pytest.mark.parametrize("name, fn", FLOAT_FIRST)
@pytest.mark.parametrize("value", [v for v in VALUES if not isinstance(v, str) and v is not None], ids=repr)
def test_float_first_is_the_math_function(name, fn, value):
    assert same_outcome(outcome(getattr(WrangleC2, f"vmr_{name}"), value), host_outcome(fn, float(value)))


@pytest.mark.parametrize("name", [n for n, _ in FLOAT_FIRST])
@pytest.mark.parametrize("value", ["0.5", None])
def test_float_first_refuses_non_numbers_at_entry(name, value):
    with pytest.raises(TypeError):
        getattr(WrangleC2, f"vmr_{name}")(value)


OWN_RULES = [
    ("fix", -2.5, -2), ("fix", 2.5, 2), ("fix", 7, 7), ("fix", -0.5, 0), ("fix", NAN, ValueError),
    ("fix", INF, OverflowError), ("floor2", -0.5, -1), ("floor2", -2.5, -3), ("ceiling2", -0.5, 0),
    ("ceiling2", 2.1, 3), ("ceiling2", NAN, ValueError),
    ("sign", 5, 1), ("sign", -3.2, -1), ("sign", 0, 0), ("sign", -0.0, 0), ("sign", NAN, 0), ("sign", True, 1),
    ("sign", "a", TypeError),
    # 27.0: the column form's cube root, whose last digit is the C library's (3.0000000000000004 on
    # some machines, 3.0 on others).
    ("cbrt", -8, -2.0), ("cbrt", 0, 0.0), ("cbrt", 64, 4.0), ("cbrt", -64, -4.0),
    ("cbrt", 27.0, float(np.cbrt(np.array([27.0]))[0])),
    ("cbrt", NAN, NAN), ("cbrt", -INF, -INF), ("cbrt", "a", TypeError), ("cbrt", 10**400, OverflowError),
    ("negative", 5, -5), ("negative", 0.0, -0.0), ("negative", True, -1), ("negative", "abc", ""),
    ("square", 3, 9), ("square", 1.5, 2.25), ("square", True, 1), ("square", 10**20, 10**40),
    ("abs", -3, 3), ("abs", -2.5, 2.5), ("abs", True, 1), ("abs", -0.0, 0.0), ("abs", "a", TypeError),
    ("ln", 1, 0.0), ("ln", math.e, 1.0), ("ln", 0, ValueError), ("ln", -1, ValueError), ("ln", 10**400, math.log(10**400, math.e)),
    ("fact", 0, 1.0), ("fact", 5, 120.0), ("fact", 5.0, 120.0), ("fact", 170, 7.257415615307999e306),
    ("fact", True, 1.0), ("fact", np.int64(4), 24.0), ("fact", 171, OverflowError), ("fact", 10**7, OverflowError),
    ("fact", 10**30, OverflowError), ("fact", 2.5, ValueError), ("fact", -1, ValueError), ("fact", -1.0, ValueError),
    ("fact", NAN, ValueError), ("fact", INF, ValueError), ("fact", "5", TypeError), ("fact", None, TypeError),
    # a float32 or float16 column's cells, as a float64 column's
    ("fact", np.float32(5.0), 120.0), ("fact", np.float16(3.0), 6.0), ("fact", np.float32(2.5), ValueError),
    ("fact", np.float32("nan"), ValueError),
    ("sqrt", -1, ValueError), ("asin", 2, ValueError), ("arccosh", 0.5, ValueError), ("arctanh", 1, ValueError),
    ("exp", 1000, OverflowError), ("sin", True, math.sin(1.0)),
]


@pytest.mark.parametrize("name, value, expected", OWN_RULES)
def test_own_rules(name, value, expected):
    fn = getattr(WrangleC2, f"vmr_{name}")
    if isinstance(expected, type):
        with pytest.raises(expected):
            fn(value)
        return
    got = fn(value)
    assert same_outcome(got, expected)
    if isinstance(expected, float):
        assert math.copysign(1, got) == math.copysign(1, expected)


@pytest.mark.alone  # a time measured in the test
def test_fact_of_huge_values_fails_at_once():
    import time

    start = time.perf_counter()
    with pytest.raises(OverflowError):
        WrangleC2.vmr_fact(10**8)
    assert time.perf_counter() - start < 0.1


@pytest.mark.parametrize("args", [(), (1, 2)])
def test_exactly_one_argument(args):
    with pytest.raises(TypeError):
        WrangleC2.vmr_sqrt(*args)


# Where both forms give a value for a number, they give the same value (the column form's type).
AGREE = ["abs", "cbrt", "ceiling2", "floor2", "fix", "negative", "square", "sign", "exp", "sqrt", "log10", "log2",
         "ln", "radians", "degrees", "cos", "tan", "atan", "asin", "acos", "sin", "sinh", "cosh", "tanh", "arcsinh",
         "arccosh", "arctanh"]
SAMPLE = [-64.0, -8.0, -2.5, -1.5, -0.5, -0.0, 0.0, 0.3, 0.5, 0.9, 1.0, 1.5, 2.5, 8.0, 27.0, 64.0, 100.0, 1e-300]


@pytest.mark.parametrize("name", AGREE)
def test_scalar_and_column_forms_agree(name):
    column = getattr(WrangleC2, f"vmr_{name}_fast")("PANDAS", len(SAMPLE), np.array(SAMPLE))
    for value, cell in zip(SAMPLE, column):
        got = outcome(getattr(WrangleC2, f"vmr_{name}"), value)
        if isinstance(got, tuple) or math.isnan(cell):  # the scalar form refuses what the column form marks NaN
            continue
        if name in ("cbrt", "abs", "negative", "square", "sign", "fix", "floor2", "ceiling2", "radians", "degrees"):
            assert got == cell, (value, got, cell)
        else:  # numpy's and the C library's transcendental functions may differ in the last place
            assert got == pytest.approx(float(cell), rel=1e-15, abs=0), (value, got, cell)
