"""A formula's `*` repeats a text or list no further than the formula library's own repetitions do,
whatever builds the count: literals are refused by the screen, anything else when it is evaluated,
row by row or on whole columns, in the step and in the preview."""
import numpy as np
import pytest

from velmoracore.bedrock import VMREng
from velmoracore.wrangle2 import WrangleC2

from wrangle_support import *  # noqa: F403

LONGER = "would make a (text|sequence) longer than 10000000"

FRAME = pd.DataFrame({"T": ["ab", "c"], "N": [5_000_001, 1], "S": [1, 5_000_001]})

# Each builds one cell of 10 000 002 characters from a count that is no literal.
OVER_THE_BOUND = [
    "LEN('ab' * ABS(5000001))",  # column-wise
    "LEN(col[T] * 5000001)",
    "LEN(col[T] * col[N])",
    "LEN(CONCAT(col[N] * col[T], 'x'))",
    "LEN(RIGHT(col[T], 2) * col[N])",  # RIGHT has no column form: row by row
    "LEN(RIGHT('ab', 2) * ABS(col[N]))",
]


def formula_step(formula):
    return step("RUN_FORMULA", NEW_COLUMN_NAME="R", FORMULA_EXPRESSION=formula)


@pytest.mark.parametrize("formula", OVER_THE_BOUND)
def test_the_screen_bounds_literals_only_and_evaluation_holds_the_rest(formula):
    statement = WrangleC._convert_to_pandas_function(VMREng.PANDAS, 2, formula, WrangleC._all_f_has_fast(formula))
    WrangleC._screen_formula(statement)
    with pytest.raises(ValueError, match=LONGER):
        WrangleC().run_step(FRAME.copy(), formula_step(formula))


@pytest.mark.parametrize("formula, row_no", [(f, 0) for f in OVER_THE_BOUND] + [(OVER_THE_BOUND[0], -1)])
def test_the_preview_is_bounded_too(formula, row_no):
    with pytest.raises(ValueError, match=LONGER):
        WrangleC.instant_eval(formula, FRAME, row_no, [])


def test_literals_are_still_refused_by_the_screen():
    with pytest.raises(RuntimeError, match="a text literal that long is not allowed"):
        WrangleC.instant_eval("LEN('ab' * 5000001)", FRAME, 0, [])


def test_dask_partitions_are_bounded_too():
    with plain_dask_text(), pytest.raises(ValueError, match=LONGER):
        to_pandas(WrangleC().run_step(make_frame("dask", FRAME), formula_step("LEN(col[T] * col[N])")))


@pytest.mark.parametrize("formula, expected", [
    ("col[T] * col[S]", ["ab", "c" * 5_000_001]),  # rows meet their own counts
    ("col[T] * 2", ["abab", "cc"]),
    ("RIGHT(col[T], 2) * 3", ["ababab", "ccc"]),
    ("col[N] * 2", [10_000_002, 2]),
    ("col[N] * 0.5 * 2", [5_000_001.0, 1.0]),
    ("MAX(col[N], 2) * col[S]", [5_000_001, 10_000_002]),
    ("2 * 3 * col[S]", [6, 30_000_006]),
    ("col[N] ** 2 * 2", [50_000_020_000_002, 2]),
])
def test_products_within_the_bound_are_the_operators(formula, expected):
    assert WrangleC().run_step(FRAME.copy(), formula_step(formula))["R"].tolist() == expected


def test_compiled_products_go_through_the_bounded_multiplication():
    code = WrangleC._get_lambda_compiled("_vmr_row['T'] * _vmr_row['N']")
    assert eval(code, {"__builtins__": {}}, {"WrangleC2": WrangleC2, "_vmr_row": {"T": "ab", "N": 3}}) == "ababab"
    with pytest.raises(ValueError, match=LONGER):
        eval(code, {"__builtins__": {}}, {"WrangleC2": WrangleC2, "_vmr_row": {"T": [1, 2], "N": np.int64(5_000_001)}})
    assert eval(WrangleC._get_lambda_compiled("2 ** 10 * 3"), {"__builtins__": {}}) == 3072
    with pytest.raises(SyntaxError) as raised:
        WrangleC._get_lambda_compiled("_vmr_row['T'] *")
    assert raised.value.filename == "<formula>"
