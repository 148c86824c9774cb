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
