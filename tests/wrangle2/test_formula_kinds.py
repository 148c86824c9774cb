"""The math, logic and date column forms on every column kind, pandas' NaN-marked `str` type (what
pandas infers under `future.infer_string`) and a pd.Series subclass among them: each answers as its
scalar form does cell by cell, or refuses where the scalar form refuses a cell, on pandas and on
Dask partitions."""
import datetime as dt
import math
import random

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from velmoracore.wrangle2 import WrangleC2 as W

pytestmark = pytest.mark.filterwarnings("ignore")

ROWS = 1200  # past the length from which the kernels run without the interpreter lock
NAN_STR = pd.StringDtype("python", na_value=np.nan)
NAN_STR_ARROW = pd.StringDtype("pyarrow", na_value=np.nan)


class Sub(pd.Series):
    pass


def scalar(name):
    return getattr(W, "vmr_" + name.lower())


def column(name):
    return getattr(W, "vmr_" + name.lower() + "_fast")


def is_missing(v):
    return v is None or v is pd.NA or v is pd.NaT or (isinstance(v, (float, np.floating)) and math.isnan(v))


def host(v):
    return v.item() if isinstance(v, np.generic) else v


def same_answer(got, want):
    if is_missing(want):
        return is_missing(got)
    if is_missing(got):
        return False
    if isinstance(want, (bool, np.bool_)) or isinstance(got, (bool, np.bool_)):
        return isinstance(got, (bool, np.bool_)) and isinstance(want, (bool, np.bool_)) and bool(got) == bool(want)
    return got == want


def cells_of(seed, make, missing=0.05):
    rng = random.Random(seed)
    return [None if rng.random() < missing else make(rng) for _ in range(ROWS)]


INTS = cells_of(1, lambda r: r.randrange(-40, 40))
FLOATS = cells_of(2, lambda r: r.randrange(-80, 80) / 4)
BOOLS = cells_of(3, lambda r: r.random() < 0.5)
TEXTS = cells_of(4, lambda r: r.choice(["", "a", "0", "x y", "False", "ß"]))
MIXED = cells_of(5, lambda r: r.choice([0, 1, 2.5, 0.0, "", "t", True, False, -3]))


def full(cells, fill):
    return [fill if c is None else c for c in cells]


# kind -> (the column of some cells, the cells the scalar form is given)
def logic_kinds(shift=0):
    roll = lambda cells: cells[shift:] + cells[:shift]
    ints, floats, bools, texts, mixed = map(roll, (INTS, FLOATS, BOOLS, TEXTS, MIXED))
    return {
        "int64": pd.Series(full(ints, 7), dtype="int64"),
        "float64": pd.Series(floats, dtype="float64"),
        "bool": pd.Series(full(bools, True), dtype=bool),
        "Int64": pd.Series(ints, dtype="Int64"),
        "Float64": pd.Series(floats, dtype="Float64"),
        "boolean": pd.Series(bools, dtype="boolean"),
        "int64[pyarrow]": pd.Series(ints, dtype="int64[pyarrow]"),
        "double[pyarrow]": pd.Series(floats, dtype="double[pyarrow]"),
        "bool[pyarrow]": pd.Series(bools, dtype="bool[pyarrow]"),
        "object": pd.Series(mixed, dtype=object),
        "object of numbers": pd.Series([None if c is None else c / 2 if c % 3 == 0 else c for c in ints], dtype=object),
        "string[python]": pd.Series(texts, dtype="string[python]"),
        "string[pyarrow]": pd.Series(texts, dtype="string[pyarrow]"),
        "ArrowDtype(string)": pd.Series(texts, dtype=pd.ArrowDtype(pa.string())),
        "NaN-marked str": pd.Series(texts, dtype=NAN_STR),
        "NaN-marked str (pyarrow)": pd.Series(texts, dtype=NAN_STR_ARROW),
        "Series subclass": Sub(full(ints, 7), dtype="int64"),
        "Series subclass of NaN-marked str": Sub(texts, dtype=NAN_STR),
    }


LOGIC_KINDS = logic_kinds()
LOGIC_OTHERS = logic_kinds(shift=1)
NUMBER_KINDS = ["int64", "float64", "bool", "Int64", "Float64", "boolean", "int64[pyarrow]", "double[pyarrow]",
                "bool[pyarrow]", "object of numbers", "Series subclass"]
# form -> the arguments after the column ("C": a second column of the same kind), and the kinds
LOGIC_FORMS = {
    "AND": (("C",), list(LOGIC_KINDS)), "OR": (("C",), list(LOGIC_KINDS)), "XOR": (("C",), list(LOGIC_KINDS)),
    "NOT": ((), list(LOGIC_KINDS)), "IF": ((1, 2), list(LOGIC_KINDS)), "IS_NTH_ELEMENT": ((3,), NUMBER_KINDS),
    **{name: (("C",), list(LOGIC_KINDS))
       for name in ["IS_EQUAL", "IS_UNEQUAL", "IS_LT_OR_EQ", "IS_GT_OR_EQ", "IS_GREATER_THAN", "IS_LESS_THAN"]},
}


def expect_cell_by_cell(name, got, args_per_row):
    """`got`: the column form's answer or the error it raised; each row's scalar answer or error."""
    wants = []
    for args in args_per_row:
        try:
            wants.append(scalar(name)(*args))
        except Exception as e:  # the scalar form's refusal of the row
            wants.append(e)
    refused = [w for w in wants if isinstance(w, Exception)]
    if isinstance(got, Exception):
        assert refused, (name, "the column form refuses what the scalar form answers", got)
        assert any(type(w) is type(got) for w in refused), (name, got, refused[:1])
        return
    cells = list(got)
    assert len(cells) == len(wants)
    for i, (g, w, args) in enumerate(zip(cells, wants, args_per_row)):
        if isinstance(w, Exception):
            raise AssertionError((name, i, args, "the column form answers", g, "where the scalar form refuses", w))
        else:
            assert same_answer(g, w), (name, i, args, g, w)


def call(name, engine, *args):
    try:
        got = column(name)(engine, ROWS, *args)
        if isinstance(got, dd.Series):
            with dask.config.set(scheduler="threads"):
                got = got.compute()
        return got
    except Exception as e:
        return e


def rows_of(args):
    per_arg = [[host(c) for c in a.tolist()] if isinstance(a, pd.Series) else [a] * ROWS for a in args]
    return list(zip(*per_arg))


LOGIC_CASES = [(name, kind) for name, (_, kinds) in LOGIC_FORMS.items() for kind in kinds]


@pytest.mark.parametrize("name, kind", LOGIC_CASES)
def test_logic_column_forms_answer_as_their_scalar_forms(name, kind):
    extra = LOGIC_FORMS[name][0]
    args = [LOGIC_KINDS[kind]] + [LOGIC_OTHERS[kind] if x == "C" else x for x in extra]
    expect_cell_by_cell(name, call(name, "PANDAS", *args), rows_of(args))


@pytest.mark.parametrize("kind", ["NaN-marked str", "Series subclass", "int64[pyarrow]", "object"])
@pytest.mark.parametrize("name", ["AND", "XOR", "NOT", "IF", "IS_EQUAL"])
def test_logic_column_forms_answer_as_their_scalar_forms_on_dask_partitions(name, kind):
    if kind not in LOGIC_FORMS[name][1]:
        pytest.skip("not a kind of this form")
    extra = LOGIC_FORMS[name][0]
    args = [LOGIC_KINDS[kind]] + [LOGIC_OTHERS[kind] if x == "C" else x for x in extra]
    lazy = [dd.from_pandas(a, npartitions=3) if isinstance(a, pd.Series) else a for a in args]
    # The scalar form is given the cells as Dask holds them (objects may become Arrow's texts).
    held = [a.compute(scheduler="threads") if isinstance(a, dd.Series) else a for a in lazy]
    expect_cell_by_cell(name, call(name, "DASK", *lazy), rows_of(held))


# ---- math forms on texts and on a Series subclass ----

MATH_FORMS = [row[1] for row in W.arr_fn if row[0] == "MATH" and hasattr(W, "vmr_" + row[1].lower() + "_fast")]
MATH_ARGS = {"LOG": (2,), "MOD": (3,), "POWER": (2,), "ROUND": (1,), "TRUNC": (1,), "QUOTIENT": (3,),
             "REPLACE_EMPTY_NUM": (0,), "SUBTRACT": ("C",), "MULTIPLY": ("C",), "DIVIDE": ("C",), "GCD": ("C",),
             "LCM": ("C",), "ADD": ("C",), "REMAINDER": ("C",), "HYPOT": ("C",), "HEAVISIDE": ("C",), "SUM": (2,),
             "PRODUCT": (2,), "NANSUM": (2,), "NANPROD": (2,)}
NO_COLUMN = {"PI", "CREATE_INDICES"}
NUMBER_TEXTS = cells_of(6, lambda r: r.choice(["4", "-3", "7.5", "0", "x", "", " 12 "]))
TEXT_KINDS = {
    "string[python]": lambda c: pd.Series(c, dtype="string[python]"),
    "string[pyarrow]": lambda c: pd.Series(c, dtype="string[pyarrow]"),
    "NaN-marked str": lambda c: pd.Series(c, dtype=NAN_STR),
    "NaN-marked str (pyarrow)": lambda c: pd.Series(c, dtype=NAN_STR_ARROW),
    "Series subclass of NaN-marked str": lambda c: Sub(c, dtype=NAN_STR),
}


def math_args(name, col, other):
    return [col] + [other if x == "C" else x for x in MATH_ARGS.get(name, ())]


@pytest.mark.parametrize("kind", TEXT_KINDS)
@pytest.mark.parametrize("name", [n for n in MATH_FORMS if n not in NO_COLUMN])
def test_math_column_forms_never_answer_a_text_column_their_scalar_form_refuses(name, kind):
    """The scalar forms take texts their own way (ADD joins them, VALUE reads them); where one refuses
    a present cell, the column form refuses too, rather than answer (ROUND gave the texts back)."""
    col = TEXT_KINDS[kind](NUMBER_TEXTS)
    args = math_args(name, col, TEXT_KINDS[kind](NUMBER_TEXTS[1:] + NUMBER_TEXTS[:1]))
    got = call(name, "PANDAS", *args)
    if isinstance(got, Exception):
        return
    for i, (g, row) in enumerate(zip(list(got), rows_of(args))):
        if any(is_missing(a) for a in row):
            continue
        want = scalar(name)(*row)  # raises where the scalar form refuses the cell
        assert same_answer(g, want) or (isinstance(want, float) and math.isclose(g, want)), (name, i, row, g, want)


SUBCLASS_OF = {"int64": full(INTS, 7), "float64": FLOATS, "Int64": INTS, "object": MIXED}


@pytest.mark.parametrize("dtype", SUBCLASS_OF)
@pytest.mark.parametrize("name", [n for n in MATH_FORMS if n not in NO_COLUMN])
def test_math_column_forms_answer_a_series_subclass_as_a_series(name, dtype):
    cells = SUBCLASS_OF[dtype]
    plain = call(name, "PANDAS", *math_args(name, pd.Series(cells, dtype=dtype), pd.Series(cells[1:] + cells[:1], dtype=dtype)))
    sub = call(name, "PANDAS", *math_args(name, Sub(cells, dtype=dtype), Sub(cells[1:] + cells[:1], dtype=dtype)))
    if isinstance(plain, Exception):
        assert type(sub) is type(plain) and str(sub) == str(plain)
        return
    assert not isinstance(sub, Exception), sub
    assert str(getattr(sub, "dtype", type(sub))) == str(getattr(plain, "dtype", type(plain)))
    assert all(same_answer(a, b) for a, b in zip(list(sub), list(plain))), name


CATEGORIES = {"floats": FLOATS, "whole numbers": INTS, "whole numbers without a gap": full(INTS, 7)}


@pytest.mark.parametrize("cells", CATEGORIES)
@pytest.mark.parametrize("name", [n for n in MATH_FORMS if n not in NO_COLUMN])
def test_math_column_forms_answer_a_categorical_as_its_cells(name, cells):
    """pandas refuses numpy's functions of a categorical column; the scalar form reads each cell."""
    values = CATEGORIES[cells]
    plain = pd.Series(np.asarray(pd.Categorical(values)))
    want = call(name, "PANDAS", *math_args(name, plain, plain[::-1].reset_index(drop=True)))
    col = pd.Series(values, dtype="category")
    got = call(name, "PANDAS", *math_args(name, col, plain[::-1].reset_index(drop=True)))
    if isinstance(want, Exception):
        assert type(got) is type(want), (name, got, want)
        return
    assert not isinstance(got, Exception), (name, got)
    assert all(same_answer(a, b) for a, b in zip(list(got), list(want))), name


# ---- date forms ----

def moments(seed):
    rng = random.Random(seed)
    out = []
    for _ in range(ROWS):
        if rng.random() < 0.05:
            out.append(None)
            continue
        day = dt.datetime(1890, 1, 1) + dt.timedelta(days=rng.randrange(0, 80_000))
        out.append(day + dt.timedelta(seconds=rng.randrange(0, 86_400), microseconds=rng.choice([0, 0, 123000, 5])))
    return out


def date_texts(seed):
    """ISO texts of several layouts in one column: with and without a time, with a fraction."""
    rng = random.Random(seed)
    layouts = [lambda m: m.isoformat(sep=" "), lambda m: m.strftime("%Y-%m-%d"), lambda m: m.strftime("%Y-%m-%d %H:%M")]
    return [None if m is None else rng.choice(layouts)(m) for m in moments(seed)]


DATE_TEXTS = date_texts(7)
STAMPS = moments(8)
DATE_KINDS = {
    "object texts": pd.Series(DATE_TEXTS, dtype=object),
    "string[python]": pd.Series(DATE_TEXTS, dtype="string[python]"),
    "NaN-marked str": pd.Series(DATE_TEXTS, dtype=NAN_STR),
    "NaN-marked str (pyarrow)": pd.Series(DATE_TEXTS, dtype=NAN_STR_ARROW),
    "Series subclass of NaN-marked str": Sub(DATE_TEXTS, dtype=NAN_STR),
    "Series subclass of datetime64[ns]": Sub(pd.to_datetime(STAMPS)),
    "timestamp[us][pyarrow]": pd.Series(STAMPS, dtype=pd.ArrowDtype(pa.timestamp("us"))),
}
DATE_FORMS = [row[1] for row in W.arr_fn if row[0] == "DATETIME" and hasattr(W, "vmr_" + row[1].lower() + "_fast")
              and row[1] not in ("DATE", "TIME", "NOW", "TODAY")]
DATE_ARGS = {"EDATE_M": (2,), "EDATE_Y": (-1,), "EDATE_D": (2.5,), "DAYS": ("2000-01-01",)}


@pytest.mark.parametrize("kind", DATE_KINDS)
@pytest.mark.parametrize("name", DATE_FORMS)
def test_date_column_forms_answer_as_their_scalar_forms(name, kind):
    args = [DATE_KINDS[kind], *DATE_ARGS.get(name, ())]
    expect_cell_by_cell(name, call(name, "PANDAS", *args), rows_of(args))


@pytest.mark.parametrize("name", ["MONTH", "DAY_NAME", "EDATE_D", "DAYS"])
def test_date_column_forms_on_nan_marked_texts_answer_on_dask_partitions(name):
    col = DATE_KINDS["NaN-marked str"]
    lazy = dd.from_pandas(col, npartitions=3)
    got = call(name, "DASK", lazy, *DATE_ARGS.get(name, ()))
    expect_cell_by_cell(name, got, rows_of([lazy.compute(scheduler="threads"), *DATE_ARGS.get(name, ())]))
