"""A formula's `*` repeats a text or list no further than the formula library's own repetitions do, its
`**` builds no exact number larger than POWER does, and its `%` formats no text wider than the
library's paddings, whatever builds the operands: literals are refused by the screen, anything else
when it is evaluated, row by row or on whole columns, in the step, in the preview and on Dask."""
import fractions
import re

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


# ---- Powers and formatting ----------------------------------------------------------------------

TOO_LARGE = r"POWER result too large \(more than 1048576 bits\)"

CELLS = pd.DataFrame({
    "T": ["ab", "c"],
    "B": pd.Series([3, 2], dtype=object),  # the host's own ints
    "E": [10**7, 1],
    "Q": pd.Series([fractions.Fraction(10**7), fractions.Fraction(1, 2)], dtype=object),
    # formats held as objects, whose remainder is the host's formatting of each cell
    "F": pd.Series(["%20000000d", "%d"], dtype=object),
    "G": pd.Series(["%5d", "%.3d"], dtype=object),
    "W": [20_000_000, 1],
    "N": [5, 7],
})

# Each makes an exact number of 15 849 626 bits in the first row.
POWERS_OVER_THE_BOUND = [
    "col[B] ** col[E]",  # column-wise
    "col[B] ** 10000000",
    "ABS(col[B]) ** col[E]",
    "3 ** col[Q]",
    "LEN(RIGHT(col[T], 1)) * 3 ** col[E]",  # row by row
    "ABS(3) ** ABS(10000000) + LEN(RIGHT(col[T], 1))",
]

# Each formats a text of 20 000 000 characters (or more) in the first row from a format that is no literal.
FORMATS_OVER_THE_BOUND = [
    "col[F] % col[N]",  # column-wise
    "MOD(col[F], col[N])",
    "CONCAT('%', col[W], 'd') % col[N]",
    "('%' + REPT('9', 8) + 'd') % col[N]",
    "RIGHT(col[F], 12) % col[N]",  # row by row
    "MOD(RIGHT(col[F], 12), col[N])",
]

OPERATORS_OVER_THE_BOUND = ([(f, OverflowError, TOO_LARGE) for f in POWERS_OVER_THE_BOUND]
                            + [(f, ValueError, LONGER) for f in FORMATS_OVER_THE_BOUND])


@pytest.mark.parametrize("formula, error, message", OPERATORS_OVER_THE_BOUND)
def test_powers_and_formats_are_bounded_when_evaluated(formula, error, message):
    with pytest.raises(error, match=message):
        WrangleC().run_step(CELLS.copy(), formula_step(formula))
    with pytest.raises(error, match=message):
        WrangleC.instant_eval(formula, CELLS, 0, [])


TEXTS = pd.DataFrame({"L": ["ab" * 3000, "c"], "R": ["x" * 4000, "y"], "M": pd.Series(["ab" * 3000, 1.5], dtype=object)})


@pytest.mark.parametrize("formula", [
    "SUBSTITUTE(col[L], '', col[R])",  # row by row: one cell's occurrences times another's length
    "SUBSTITUTE2(col[L], 'a', 'x' * 4000)",  # column-wise
    "REPLACE2(col[M], 'b', 'x' * 4000)",  # a number among the texts: pandas replaces them
])
def test_texts_grown_by_replacements_are_bounded_in_formulas_too(formula):
    with pytest.raises(ValueError, match=LONGER):
        WrangleC().run_step(TEXTS.copy(), formula_step(formula))


@pytest.mark.parametrize("formula, error, message", [
    ("ABS(3) ** ABS(10000000) + LEN(RIGHT('ab', 1))", OverflowError, TOO_LARGE),
    ("MOD(RIGHT('%20000000d', 12), 5)", ValueError, LONGER),
])
def test_the_preview_without_a_row_is_bounded_too(formula, error, message):
    with pytest.raises(error, match=message):
        WrangleC.instant_eval(formula, CELLS, -1, [])


@pytest.mark.parametrize("formula, error, message", [
    ("col[B] ** col[E]", OverflowError, TOO_LARGE),
    ("LEN(RIGHT(col[T], 1)) * 3 ** col[E]", OverflowError, TOO_LARGE),
    ("col[F] % col[N]", ValueError, LONGER),
])
def test_dask_partitions_and_rows_are_bounded_too(formula, error, message):
    with plain_dask_text(), pytest.raises(error, match=message):
        to_pandas(WrangleC().run_step(make_frame("dask", CELLS), formula_step(formula)))


@pytest.mark.parametrize("formula", [
    "'%20000000d' % col[N]", "'%.20000000f' % 1.5", "'%9000000s%9000000s' % col[T]", "'%(a)20000000s' % col[T]",
])
def test_literal_formats_past_the_bound_are_refused_by_the_screen(formula):
    # The screen's own kind of refusal, as for a text literal that is too long.
    with pytest.raises(RuntimeError, match="Formula refused: .*" + LONGER):
        WrangleC._convert_to_pandas_function(VMREng.PANDAS, 2, formula, WrangleC._all_f_has_fast(formula))
    with pytest.raises(RuntimeError, match="Formula refused: .*" + LONGER):
        WrangleC.instant_eval(formula, CELLS, 0, [])


# Floats whose numpy power differs from the host's in the last place.
FLOATS = pd.DataFrame({"T": ["a", "b"], "X": [5.555961169207234, 9.916767169901963],
                       "Y": [-2.8607318277845972, 4.174294737346495]})


def test_float_powers_and_remainders_are_the_hosts_to_the_last_place():
    rows = WrangleC().run_step(FLOATS.copy(), formula_step("LEN(RIGHT(col[T], 1)) * col[X] ** col[Y]"))["R"]
    assert rows.tolist() == [x ** y for x, y in zip(FLOATS["X"], FLOATS["Y"])]
    columns = WrangleC().run_step(FLOATS.copy(), formula_step("col[X] ** col[Y]"))["R"]
    pd.testing.assert_series_equal(columns, (FLOATS["X"] ** FLOATS["Y"]).rename("R"))
    rest = WrangleC().run_step(FLOATS.copy(), formula_step("LEN(RIGHT(col[T], 1)) * col[X] % col[Y]"))["R"]
    assert rest.tolist() == [x % y for x, y in zip(FLOATS["X"], FLOATS["Y"])]


@pytest.mark.parametrize("formula, expected", [
    ("col[B] ** 2", [9, 4]),
    ("col[B] ** col[N]", [243, 128]),
    ("col[N] ** col[E]", [-998789897226426879, 7]),  # 64-bit integers wrap, as numpy's own power does
    ("LEN(RIGHT(col[T], 1)) * col[B] ** 100", [3 ** 100, 2 ** 100]),
    ("2 ** 10 % 7 + 0 * col[N]", [2, 2]),
    ("col[G] % col[N]", ["    5", "007"]),
    ("MOD(col[G], col[N])", ["    5", "007"]),
    ("RIGHT(col[G], 4) % col[N]", ["    5", "007"]),
    ("'%5d' % col[N] if LEN(RIGHT(col[T], 1)) else ''", ["    5", "    7"]),
    ("col[N] % 3", [2, 1]),
    ("col[Q] % 1", [0, fractions.Fraction(1, 2)]),
])
def test_powers_and_formats_within_the_bound_are_the_operators(formula, expected):
    assert WrangleC().run_step(CELLS.copy(), formula_step(formula))["R"].tolist() == expected


@pytest.mark.parametrize("formula", ["col[G] % col[N]", "MOD(col[G], col[N])"])
def test_formats_of_a_column_of_pandas_text_dtype_are_pandas_remainder(formula):
    """Where the formats are a column of pandas' own text dtype (its default for texts where it is
    the default), the column's remainder is pandas' own: its error, named by the step as any other."""
    cells = CELLS.astype({"G": "str"})
    try:
        want = (cells["G"] % cells["N"]).tolist()
    except TypeError as e:
        with pytest.raises(TypeError, match=re.escape(str(e))):
            WrangleC().run_step(cells.copy(), formula_step(formula))
    else:
        assert WrangleC().run_step(cells.copy(), formula_step(formula))["R"].tolist() == want


def test_compiled_powers_and_formats_go_through_the_bounded_helpers():
    row = {"B": 3, "E": 10**7, "F": "%20000000d"}
    names = {"WrangleC2": WrangleC2, "_vmr_row": row}
    with pytest.raises(OverflowError, match=TOO_LARGE):
        eval(WrangleC._get_lambda_compiled("_vmr_row['B'] ** _vmr_row['E']"), {"__builtins__": {}}, names)
    with pytest.raises(ValueError, match=LONGER):
        eval(WrangleC._get_lambda_compiled("_vmr_row['F'] % _vmr_row['B']"), {"__builtins__": {}}, names)
    assert eval(WrangleC._get_lambda_compiled("_vmr_row['B'] ** 3 % 5"), {"__builtins__": {}}, names) == 2


@pytest.mark.timeout(60)
@pytest.mark.parametrize("formula", ["SQUARE(SQUARE(SQUARE(SQUARE(SQUARE(SQUARE(SQUARE(POWER(10, 300000))))))))",
                                     "MULTIPLY(POWER(10, 300000), POWER(10, 300000))",
                                     "POWER(10, 300000) * POWER(10, 300000) * col[S]"])
def test_products_build_no_exact_number_larger_than_power_does(formula):
    # six nested squares of 10**300000 built 63.8 M bits in a minute; the seventh ran for minutes.
    # RIGHT has no column form: the formula is evaluated row by row, on exact numbers.
    formula += " + LEN(RIGHT(col[T], 1))"
    with pytest.raises(OverflowError, match="(SQUARE|MULTIPLY) result too large"):
        WrangleC().run_step(FRAME.copy(), formula_step(formula))
