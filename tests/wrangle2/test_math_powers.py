"""POWER MOD QUOTIENT LOG."""
import math
import time

import numpy as np
import pandas as pd
import pytest

from formula_cases import assert_same_column, check
from velmoracore.wrangle2 import WrangleC2

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

NAN = float("nan")

SCALAR = [
    ("power", (2, 3), 8), ("power", (2, -1), 0.5), ("power", (2.0, 3), 8.0), ("power", (0, -1), ZeroDivisionError),
    ("power", (NAN, 0), 1.0), ("power", (1, NAN), 1.0), ("power", (2, 1000), 2**1000), ("power", (1, 10**30), 1),
    ("power", (-1, 10**30 + 1), -1), ("power", (0, 10**30), 0), ("power", (10, 10**7), OverflowError),
    ("power", (10.0, 400), OverflowError), ("power", ("a", 2), TypeError),
    ("mod", (-7, 2), 1), ("mod", (7, -2), -1), ("mod", (7.5, 2), 1.5), ("mod", (7, 0), ZeroDivisionError),
    ("quotient", (-7, 2), -3), ("quotient", (7, -2), -3), ("quotient", (7, 2), 3), ("quotient", (-7, -2), 3),
    ("quotient", (-8, 2), -4), ("quotient", (7.5, 2), 3.0), ("quotient", (-7.5, 2), -3.0),
    ("quotient", (10**30 + 1, -10), -(10**29)), ("quotient", (7, 0), ZeroDivisionError), ("quotient", (NAN, 2), NAN),
    ("log", (100,), 2.0), ("log", (8, 2), 3.0), ("log", (1000,), 2.9999999999999996), ("log", (100, 10.0), 2.0),
    ("log", (0,), ValueError), ("log", (-1,), ValueError), ("log", (5, 1), ZeroDivisionError), ("log", ("a",), TypeError),
]


@pytest.mark.parametrize("name, args, expected", SCALAR)
def test_scalar_form(name, args, expected):
    check(name, args, expected)


def test_power_of_a_negative_base_to_a_fraction_is_complex():
    assert isinstance(WrangleC2.vmr_power(-8, 1 / 3), complex)


@pytest.mark.alone  # a time measured in the test
def test_huge_integer_powers_fail_at_once():
    start = time.perf_counter()
    with pytest.raises(OverflowError, match="POWER result too large"):
        WrangleC2.vmr_power(10, 10**9)
    assert time.perf_counter() - start < 0.1


def test_log_by_name_and_default_base():
    assert WrangleC2.vmr_log(n=100) == 2.0 and WrangleC2.vmr_log_fast("PANDAS", 1, col=100.0) == 2.0


INTS = pd.Series([-7, 7, 8, -8, 0], index=[4, 3, 2, 1, 0], name="n")
FLOATS = pd.Series([-7.5, 7.5, np.nan, 0.0, 100.0], index=[4, 3, 2, 1, 0], name="f")
COLS = [INTS, FLOATS, INTS.to_numpy(), 7, -7.5]
SECOND = [2, -2, 2.5, pd.Series([2, -3, 4, 5, 1], index=[4, 3, 2, 1, 0])]


@pytest.mark.parametrize("col", COLS, ids=range(len(COLS)))
@pytest.mark.parametrize("second", SECOND, ids=range(len(SECOND)))
@pytest.mark.parametrize("name, numpy_form", [
    ("power", np.power), ("mod", np.mod), ("log", lambda c, b: np.log(c) / np.log(b)),
])
def test_column_form_is_numpys(name, numpy_form, col, second):
    if isinstance(second, pd.Series) and not isinstance(col, pd.Series):
        return
    fn = getattr(WrangleC2, f"vmr_{name}_fast")
    try:
        expected = numpy_form(col, second)
    except ValueError:  # numpy refuses integers to negative integer powers
        with pytest.raises(ValueError):
            fn("PANDAS", 5, col, second)
        return
    assert_same_column(fn("PANDAS", 5, col, second), expected)


@pytest.mark.parametrize("col", COLS, ids=range(len(COLS)))
@pytest.mark.parametrize("second", SECOND[:3], ids=range(3))
def test_quotient_column_agrees_with_the_scalar_form(col, second):
    got = WrangleC2.vmr_quotient_fast("PANDAS", 5, col, second)
    floored = np.divmod(col, second)[0]
    assert type(got) is type(floored) and np.asarray(got).dtype == np.asarray(floored).dtype
    if isinstance(floored, pd.Series):
        assert list(got.index) == list(floored.index) and got.name == floored.name
    cells = np.atleast_1d(np.asarray(col, dtype=object))
    for cell, value in zip(cells, np.atleast_1d(np.asarray(got))):
        want = WrangleC2.vmr_quotient(cell, second)
        assert (math.isnan(value) and math.isnan(want)) or value == want


def test_quotient_column_zero_divisor_gives_no_error():
    got = WrangleC2.vmr_quotient_fast("PANDAS", 2, np.array([1.0, -1.0]), 0)
    np.testing.assert_array_equal(got, [np.inf, -np.inf])


def test_log_column_of_bad_values_gives_markers():
    got = WrangleC2.vmr_log_fast("PANDAS", 3, np.array([0.0, -1.0, 100.0]))
    assert got[0] == -np.inf and np.isnan(got[1]) and got[2] == 2.0


@pytest.mark.parametrize("col, base", [
    (pd.Series([1.0, 2.0, 3.0, np.nan]), 0),
    (pd.Series([1, 2, 3]), 0.0),
    (np.array([2.0, 8.0]), np.int64(0)),
    (pd.Series([2.0, 8.0, 4.0]), pd.Series([2, 0, 4])),
    (pd.Series([2.0, 8.0]), pd.Series([2.0, 0.0], dtype="Float64")),
], ids=["int 0", "float 0", "numpy 0", "a column of bases with a 0", "nullable bases"])
def test_log_to_a_base_of_zero_is_refused_as_the_scalar_form_refuses_it(col, base):
    """numpy's logarithm to the base 0 is -0.0 for every cell, which looks like an answer."""
    with pytest.raises(ValueError, match="math domain error"):
        WrangleC2.vmr_log(2.0, 0)
    with pytest.raises(ValueError, match="math domain error"):
        WrangleC2.vmr_log_fast("PANDAS", len(col), col, base)


def test_log_to_other_bases_keeps_numpy_markers():
    got = WrangleC2.vmr_log_fast("PANDAS", 2, pd.Series([8.0, 0.0]), pd.Series([2.0, np.nan]))
    assert got[0] == 3.0 and np.isnan(got[1])
    with np.errstate(divide="ignore"):
        assert np.isinf(WrangleC2.vmr_log_fast("PANDAS", 1, np.array([8.0]), 1)[0])


def test_second_operand_column_meets_rows_by_position():
    col = pd.Series([2.0, 3.0, 4.0], index=[7, 8, 9])
    exponent = WrangleC2.get_column(pd, 3, "float", 2)
    got = WrangleC2.vmr_power_fast("PANDAS", 3, col, exponent)
    assert list(got) == [4.0, 9.0, 16.0] and list(got.index) == [7, 8, 9]


def dask_objects(values):
    import dask
    import dask.dataframe as dd

    with dask.config.set({"dataframe.convert-string": False}):
        return dd.from_pandas(pd.Series(values, dtype=object), npartitions=2)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("call, error", [
    (lambda c: WrangleC2.vmr_power(c, 10**7), "POWER result too large"),
    (lambda c: WrangleC2.vmr_power(c, 10**9), "POWER result too large"),
    (lambda c: WrangleC2.__formula_power__(c, 10**8), "result too large"),
    (lambda c: WrangleC2.vmr_power_fast("PANDAS", 3, c, 10**9), "POWER result too large"),
], ids=["POWER", "POWER 10**9", "formula power", "POWER column form"])
def test_powers_of_object_columns_of_every_engine_are_bounded_as_on_pandas(call, error):
    values = [3, 7, None]
    with pytest.raises(OverflowError, match=error):
        call(pd.Series(values, dtype=object))
    start = time.perf_counter()
    with pytest.raises(OverflowError, match=error):
        lazy = call(dask_objects(values))
        lazy.compute(scheduler="sync")
    assert time.perf_counter() - start < 10
    # within the bound the lazy column computes what pandas computes
    assert WrangleC2.vmr_power(dask_objects(values), 3).compute(scheduler="sync").tolist()[:2] == [27, 343]


@pytest.mark.timeout(60)
def test_formatting_of_a_dask_column_of_texts_is_bounded_as_on_pandas():
    formats = ["%.20000000f", "%d"]
    with pytest.raises(ValueError, match="longer than"):
        WrangleC2.vmr_mod(pd.Series(formats, dtype=object), 5)
    with pytest.raises(ValueError, match="longer than"):
        WrangleC2.vmr_mod(dask_objects(formats), 5).compute(scheduler="sync")


@pytest.mark.parametrize("base", [1, True, 1.0, 2])
@pytest.mark.parametrize("missing", [None, float("nan"), pd.NA])
def test_power_of_a_base_and_exponents_with_a_missing_cell_is_missing_there_only(base, missing):
    exponents = pd.Series([1, 2, missing, 3], dtype=object)
    got = WrangleC2.vmr_power_fast("PANDAS", 4, base, exponents)
    assert [None if pd.isna(v) else v for v in got] == [base ** 1, base ** 2, None, base ** 3]


def test_power_of_one_on_dask_is_the_same_whatever_the_partitions():
    import dask
    import dask.dataframe as dd

    exponents = pd.Series([1, 2, None, 3, 4, 5], dtype=object)
    want = [None if pd.isna(v) else v for v in WrangleC2.vmr_power_fast("PANDAS", 6, 1, exponents)]
    for parts in (1, 2, 3):
        with dask.config.set({"dataframe.convert-string": False}):
            lazy = WrangleC2.vmr_power_fast("DASK", 6, 1, dd.from_pandas(exponents, npartitions=parts))
        assert [None if pd.isna(v) else v for v in lazy.compute(scheduler="sync")] == want == [1, 1, None, 1, 1, 1]
