"""Column forms where numpy refuses the column but the scalar form answers each cell: a text as
HEAVISIDE's value at zero or REPLACE_EMPTY_NUM's replacement, a divisor the column's integer type
cannot hold. The column answers each cell as the scalar form does (in floats where the column form
answers floats)."""
import decimal
import fractions
import inspect
import math

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from velmoracore.wrangle2 import WrangleC2 as W


def cells(got):
    return [None if v is pd.NA or (isinstance(v, float) and math.isnan(v)) else v
            for v in np.asarray(got, dtype=object).tolist()]


CASES = [
    ("heaviside", (pd.Series([1.0, -1.0, 0.0, np.nan, 0.0]), "x"), [1.0, 0.0, "x", None, "x"]),
    ("heaviside", (pd.Series([2, 0, -3]), pd.Series(["a", "b", "c"], dtype=object)), [1.0, "b", 0.0]),
    ("heaviside", (np.array([0.0, 5.0]), pd.Series(["a", "b"], dtype="string")), ["a", 1.0]),
    ("heaviside", (pd.Series([0.0, None, 2.0], dtype="Float64"), "z"), ["z", None, 1.0]),
    ("heaviside", (0.0, "x"), "x"),
    ("replace_empty_num", (pd.Series([1.0, np.nan, 3.0, np.nan]), "x"), [1.0, "x", 3.0, "x"]),
    ("replace_empty_num", (np.array([np.nan, 2.5]), "none"), ["none", 2.5]),
    ("quotient", (pd.Series([7, 8, 9, 255], dtype="uint8"), -3), [-2, -2, -3, -85]),
    ("quotient", (np.array([7, 200], dtype="uint16"), -2), [-3, -100]),
    ("quotient", (pd.Series([100, -100], dtype="int8"), 300), [0, 0]),
    ("quotient", (pd.Series([7, None, 255], dtype="UInt8"), -3), [-2, None, -85]),
    ("remainder", (pd.Series([decimal.Decimal("2.5"), 7, -7], dtype=object), -3), [2.5, -2.0, -1.0]),
    ("quotient", (pd.Series([decimal.Decimal("-7"), decimal.Decimal("7.5"), 7, -7], dtype=object), 2), [-3, 3, 3, -3]),
    ("quotient", (pd.Series([decimal.Decimal("-7"), 7, 2**70], dtype=object), -2), [3, -3, -2**69]),
]


@pytest.mark.parametrize("name, args, expected", CASES, ids=[c[0] for c in CASES])
def test_column_forms_answer_the_cells_numpy_refuses(name, args, expected):
    got = getattr(W, f"vmr_{name}_fast")("PANDAS", 4, *args)
    if not isinstance(expected, list):
        assert got == expected
        return
    assert cells(got) == expected
    if isinstance(args[0], pd.Series) and name != "replace_empty_num":  # that one answers an array
        assert isinstance(got, pd.Series) and list(got.index) == list(args[0].index)


def test_quotient_of_small_unsigned_cells_is_the_scalar_forms_quotient():
    col = pd.Series(np.arange(0, 256, dtype="uint8"))
    got = W.vmr_quotient_fast("PANDAS", len(col), col, -3)
    assert got.tolist() == [W.vmr_quotient(int(v), -3) for v in col]


# ---- object columns of numbers --------------------------------------------------------------------

CATALOGUE = {row[1]: row[0] for row in W.arr_fn}
ONE_VALUE_MATH = sorted(
    name for name in (n[4:-5] for n in dir(W) if n.startswith("vmr_") and n.endswith("_fast"))
    if CATALOGUE.get(name.upper()) == "MATH"
    and list(inspect.signature(getattr(W, f"vmr_{name}_fast")).parameters)[2:] == ["col"])
OBJECT_COLUMNS = {
    "whole numbers": [4, 9, 2, 1],
    "mixed numbers": [4, 2.5, True, 0.5],
    "a whole number past 2**64": [2**70, 3, 1, 2],
    "decimals and fractions": [decimal.Decimal("2.5"), fractions.Fraction(1, 2), 1, 3],
}


@pytest.mark.parametrize("kind", list(OBJECT_COLUMNS))
@pytest.mark.parametrize("name", ONE_VALUE_MATH)
def test_one_value_math_forms_answer_object_columns_of_numbers_as_the_scalar_form(name, kind):
    values = OBJECT_COLUMNS[kind]
    try:
        want = [getattr(W, f"vmr_{name}")(v) for v in values]
    except (TypeError, ValueError, OverflowError):
        pytest.skip("the scalar form refuses a cell")
    if any(isinstance(w, int) and abs(w) >= 2**63 for w in want):
        pytest.skip("an answer no 64-bit column holds: refused as the other wraps are")
    for col in (pd.Series(values, dtype=object, index=[3, 5, 7, 9]), np.array(values, dtype=object)):
        got = np.asarray(getattr(W, f"vmr_{name}_fast")("PANDAS", len(values), col), dtype=object).tolist()
        assert all(math.isclose(float(g), float(w), rel_tol=1e-15) for g, w in zip(got, want)), (name, got, want)


def test_object_columns_with_a_cell_the_scalar_form_refuses_are_refused():
    for cells in (["x", 4], [None, 4]):
        with pytest.raises(TypeError):
            W.vmr_sqrt(cells[0])
        with pytest.raises(TypeError):
            W.vmr_sqrt_fast("PANDAS", 2, pd.Series(cells, dtype=object))


# ---- Arrow's decimals -----------------------------------------------------------------------------

DECIMALS = pd.Series([decimal.Decimal("2.50"), decimal.Decimal("1.00"), None, decimal.Decimal("4.25")],
                     dtype=pd.ArrowDtype(pa.decimal128(12, 2)), index=[4, 5, 6, 7])
FLOAT_FORMS = [(name, ()) for name in ONE_VALUE_MATH if name not in ("abs", "negative", "square", "sign", "ceiling2",
                                                                      "floor2", "fix", "int", "int2", "around", "isnumber",
                                                                      "isodd", "iseven", "float", "value", "sum",
                                                                      "nansum", "product", "nanprod")]
FLOAT_FORMS += [(name, (2,)) for name in ("add", "subtract", "multiply", "divide", "hypot", "heaviside", "log")]


@pytest.mark.parametrize("name, extra", FLOAT_FORMS, ids=[f[0] for f in FLOAT_FORMS])
def test_float_answers_of_arrow_decimals_are_the_scalar_forms_of_each_cell(name, extra):
    """The column's answer is floats (the column form's type); numpy refused the Decimal cells."""
    present = [v for v in DECIMALS if v is not pd.NA]
    try:
        want = [getattr(W, f"vmr_{name}")(v, *extra) for v in present]
    except (TypeError, ValueError, OverflowError):
        pytest.skip("the scalar form refuses a cell")
    got = getattr(W, f"vmr_{name}_fast")("PANDAS", len(DECIMALS), DECIMALS, *extra)
    assert list(got.index) == list(DECIMALS.index)
    values = np.asarray(got, dtype="float64")
    assert math.isnan(values[2])
    assert all(math.isclose(g, float(w), rel_tol=1e-15) for g, w in zip(np.delete(values, 2), want)), (name, got, want)


@pytest.mark.parametrize("name, second", [("mod", 2), ("mod", -3), ("remainder", 2), ("remainder", -3)])
def test_remainders_of_arrow_decimals_answer_each_present_cell(name, second):
    """pandas' Arrow decimals have no remainder ("mod not implemented"); each present cell is the
    scalar form's Decimal (its remainder takes the dividend's sign), a missing one missing."""
    got = getattr(W, f"vmr_{name}_fast")("PANDAS", len(DECIMALS), DECIMALS, second)
    want = [None if v is pd.NA else getattr(W, f"vmr_{name}")(v, second) for v in DECIMALS]
    if name == "remainder":  # answered in floats
        want = [None if w is None else float(w) for w in want]
    assert list(got.index) == list(DECIMALS.index)
    assert cells(got) == want


@pytest.mark.parametrize("n, d, q", [(-7, 2, -3), (7, -2, -3), (-7, -2, 3), (-7.5, 2, -3.0),
                                     (decimal.Decimal("-7"), 2, -3), (decimal.Decimal("7"), -2, -3),
                                     (decimal.Decimal("-7.5"), decimal.Decimal("2"), -3)])
def test_quotient_is_the_integer_portion_for_every_kind_of_number(n, d, q):
    """A Decimal's divmod is truncated already: it is not moved toward zero a second time."""
    got = W.vmr_quotient(n, d)
    assert got == q and type(got) is type(n // d)
