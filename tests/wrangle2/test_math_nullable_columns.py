"""Math column forms on pandas' nullable numbers and Booleans and on Arrow's numbers: each present
cell answered as the scalar form answers it, a missing cell missing, where numpy's functions and
pandas' Arrow arithmetic refuse the column."""
import numpy as np
import pandas as pd
import pytest

from velmoracore.wrangle2 import WrangleC2 as W

KINDS = {
    "int64[pyarrow]": [4, None, 7, -3], "double[pyarrow]": [4.5, None, 7.0, -2.5], "Int64": [4, None, 7, -3],
    "Float64": [4.5, None, 7.0, -2.5], "boolean": [True, None, False, True],
}
# formula: the arguments after the column ("C" is the column again); the kinds whose cells the
# scalar form takes
FORMS = {
    "iseven": ((), ["int64[pyarrow]", "double[pyarrow]"]), "isodd": ((), ["int64[pyarrow]", "double[pyarrow]"]),
    "mod": ((3,), ["int64[pyarrow]", "double[pyarrow]"]), "quotient": ((3,), ["int64[pyarrow]", "double[pyarrow]"]),
    "power": ((False,), ["int64[pyarrow]", "double[pyarrow]", "boolean"]), "fix": ((), list(KINDS)),
    "gcd": (("C",), ["int64[pyarrow]"]), "lcm": (("C",), ["int64[pyarrow]"]), "sign": ((), ["boolean"]),
    "int": ((), ["boolean"]), "sum": (("C",), ["boolean"]), "product": (("C",), ["boolean"]),
}
CASES = [(f, k) for f, (_, kinds) in FORMS.items() for k in kinds]


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("name, kind", CASES)
def test_column_forms_answer_present_cells_as_the_scalar_form(name, kind):
    col = pd.Series(KINDS[kind], dtype=kind, index=[9, 8, 7, 6])
    extra = FORMS[name][0]
    got = getattr(W, f"vmr_{name}_fast")("PANDAS", len(col), col, *[col if x == "C" else x for x in extra])
    got = list(got)
    for i, cell in enumerate(col):
        if pd.isna(cell):
            assert pd.isna(got[i])
            continue
        host = cell.item() if isinstance(cell, np.generic) else cell
        want = getattr(W, f"vmr_{name}")(host, *[host if x == "C" else x for x in extra])
        assert got[i] == want, (i, got, want)


# pandas' nullable Booleans and one- or two-byte whole numbers: numpy answered them in float16 (held
# as Float32, SIN of 1 to four digits), Arrow's Booleans were refused, and NEGATIVE of a Boolean
# column gave its logical not; each present cell is answered as the scalar form answers it.
SMALL_KINDS = {
    "boolean": [True, None, False, True], "bool[pyarrow]": [True, None, False, True],
    "bool": [True, False, False, True], "Int8": [1, None, 3, -7], "UInt8": [1, None, 3, 200],
    "Int16": [1, None, 3, -300], "int8[pyarrow]": [1, None, 3, -7],
}
SMALL_FORMS = ["exp", "sin", "sqrt", "cot", "acot", "log", "log10", "cbrt", "negative", "sign"]
# Whether pandas' nullable numbers hold an invalid answer (NaN) as missing, as pandas 3 does.
NAN_IS_MISSING = (pd.array([0.0], dtype="Float64") / 0)[0] is pd.NA


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("kind", SMALL_KINDS)
@pytest.mark.parametrize("name", SMALL_FORMS)
def test_small_whole_numbers_and_booleans_answer_as_the_scalar_form(name, kind):
    if name == "negative" and kind == "UInt8":
        pytest.skip("refused: the negation of an unsigned column's cells is past its range")
    col = pd.Series(SMALL_KINDS[kind], dtype=kind, index=[9, 8, 7, 6])
    got = list(getattr(W, f"vmr_{name}_fast")("PANDAS", len(col), col))
    for i, cell in enumerate(col):
        if pd.isna(cell):
            assert pd.isna(got[i])
            continue
        host = cell.item() if isinstance(cell, np.generic) else cell
        try:
            want = getattr(W, f"vmr_{name}")(host)
        except (ValueError, ZeroDivisionError):  # a domain error, NaN or an infinity in the column
            assert (NAN_IS_MISSING and got[i] is pd.NA) or not np.isfinite(got[i]), (i, got)
            continue
        assert type(got[i]) is not bool and not isinstance(got[i], np.bool_), (i, got)
        assert got[i] == want, (i, got, want)
