"""COT ACOT SQRTPI."""
import decimal
import math

import numpy as np
import pandas as pd
import pytest

from velmoracore.wrangle2 import WrangleC2

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

NAN = float("nan")

SCALAR = [
    ("acot", 0, 1.5707963267948966), ("acot", 1, 0.7853981633974483), ("acot", -1, 2.356194490192345),
    ("acot", decimal.Decimal("1"), 0.7853981633974483), ("acot", "a", TypeError), ("acot", NAN, NAN),
    ("cot", 0, ZeroDivisionError), ("cot", math.pi / 2, 6.123233995736766e-17), ("cot", 1, 0.6420926159343306),
    ("cot", None, TypeError), ("cot", NAN, NAN),
    ("sqrtpi", 1, 1.7724538509055159), ("sqrtpi", 2, 2.5066282746310002), ("sqrtpi", 0, 0.0),
    ("sqrtpi", -1, ValueError), ("sqrtpi", decimal.Decimal("1"), TypeError), ("sqrtpi", NAN, NAN),
]


@pytest.mark.parametrize("name, value, expected", SCALAR)
def test_scalar_form(name, value, expected):
    fn = getattr(WrangleC2, f"vmr_{name}")
    if isinstance(expected, type):
        with pytest.raises(expected):
            fn(value)
        return
    got = fn(value)
    assert type(got) is float
    assert (math.isnan(got) and math.isnan(expected)) or got == expected


COLUMN = [
    ("cot", lambda c: 1 / np.tan(c)), ("acot", lambda c: np.pi / 2 - np.arctan(c)),
    ("sqrtpi", lambda c: np.sqrt(c * np.pi)),
]
COLS = [pd.Series([0.0, 1.0, -1.0, np.nan, 2.0], index=[9, 8, 7, 6, 5], name="a"), np.array([0, 1, -1, 4]),
        1.0, np.float64(2.0)]


@pytest.mark.parametrize("name, numpy_form", COLUMN)
@pytest.mark.parametrize("col", COLS, ids=range(len(COLS)))
def test_column_form_is_numpys(name, numpy_form, col):
    got = getattr(WrangleC2, f"vmr_{name}_fast")("PANDAS", 5, col)
    expected = numpy_form(col)
    assert type(got) is type(expected)
    if isinstance(expected, pd.Series):
        pd.testing.assert_series_equal(got, expected)
    else:
        np.testing.assert_array_equal(got, expected)


def test_column_forms_mark_what_the_scalar_forms_refuse():
    assert WrangleC2.vmr_cot_fast("PANDAS", 1, np.array([0.0]))[0] == np.inf
    assert np.isnan(WrangleC2.vmr_sqrtpi_fast("PANDAS", 1, np.array([-1.0]))[0])
    assert WrangleC2.vmr_acot_fast("PANDAS", 1, 0) == 1.5707963267948966


# numpy answers these of a bool or int8 column in float16; the scalar form answers host floats.
@pytest.mark.parametrize("name", ["sin", "cos", "tan", "tanh", "exp", "sqrt", "degrees", "cosh"])
@pytest.mark.parametrize("dtype", ["bool", "int8", "uint16"])
def test_small_integer_and_boolean_columns_answer_in_float64_as_the_scalar_form(name, dtype):
    col = pd.Series([1, 0, 1], dtype=dtype)
    got = getattr(WrangleC2, f"vmr_{name}_fast")("PANDAS", 3, col)
    assert got.dtype == np.float64
    assert got.tolist() == [getattr(WrangleC2, f"vmr_{name}")(v) for v in col.tolist()]
