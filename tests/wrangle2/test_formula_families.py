"""The formulas one table declares each (the date field forms, the case rules, the class tests), walked from the
module's own list of them: every entry's column form answers as its scalar form does cell by cell,
on every column kind and on Dask partitions, so a new entry is held to this without a test of its
own."""
import datetime as dt
import inspect
import math
import random

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import velmoracore.wrangle2 as wrangle2
from velmoracore.wrangle2 import WrangleC2 as W

FAMILIES = wrangle2.__formula_families__
DATE_FIELDS = FAMILIES["date fields"]
CASE_RULES = FAMILIES["case rules"]
CLASS_TESTS = FAMILIES["class tests"]
ROWS = 3000  # past the length from which the kernels run without the interpreter lock


def scalar(name):
    return getattr(W, "vmr_" + name.lower())


def column(name):
    return getattr(W, "vmr_" + name.lower() + "_fast")


def is_missing(v):
    return v is None or v is pd.NA or v is pd.NaT or (isinstance(v, float) and math.isnan(v))


def same_answer(got, expected):
    """A column's cell as the scalar form's answer: missing where it is missing, a truth value where
    it is one, the same number (a column with missing rows holds its whole numbers as floats)."""
    if is_missing(expected):
        return is_missing(got)
    if isinstance(expected, bool):
        return isinstance(got, (bool, np.bool_)) and got == expected
    if isinstance(expected, int):
        return not isinstance(got, (bool, np.bool_)) and got == expected
    return type(got) is type(expected) and got == expected


def assert_cell_by_cell(name, got, cells, index):
    if isinstance(got, dd.Series):
        with dask.config.set(scheduler="threads"):
            got = got.compute()
    assert list(got.index) == list(index), name
    declared = inspect.signature(scalar(name)).return_annotation
    for g, c in zip(got.tolist(), cells):
        e = scalar(name)(c)
        assert is_missing(e) or type(e) is declared, (name, c, e)
        assert same_answer(g, e), (name, c, g, e)


def test_the_families_are_the_catalogues_formulas_with_column_forms():
    catalogue = {row[1]: row[0] for row in W.arr_fn}
    assert DATE_FIELDS and CASE_RULES and CLASS_TESTS
    for family, category in ((DATE_FIELDS, "DATETIME"), (CASE_RULES, "TEXT"), (CLASS_TESTS, "TEXT")):
        assert len(set(family)) == len(family)
        for name in family:
            assert catalogue[name] == category, name
            assert list(inspect.signature(column(name)).parameters) == ["engine", "row_count", "col"], name


# ---- date field forms ----

def moments(seed):
    """Moments from 1890 to 2110 at any time of day, with microseconds, and a missing one now and then."""
    rng = random.Random(seed)
    out = []
    for _ in range(ROWS):
        if rng.random() < 0.05:
            out.append(None)
            continue
        day = dt.datetime(1890, 1, 1) + dt.timedelta(days=rng.randrange(0, 80_000))
        out.append(day + dt.timedelta(microseconds=rng.randrange(0, 86_400 * 10**6)))
    return out


def mixed_cells(seed):
    """What an object column of dates may hold: datetimes, dates, pandas' and numpy's timestamps,
    ISO texts and every missing marker."""
    rng = random.Random(seed)
    made = [
        lambda m: m,
        lambda m: m.date(),
        lambda m: pd.Timestamp(m),
        lambda m: np.datetime64(m, "us"),
        lambda m: m.isoformat(sep=" "),
        lambda m: m.strftime("%Y-%m-%d"),
    ]
    missing = [None, float("nan"), pd.NaT, np.datetime64("NaT")]
    return [rng.choice(missing) if m is None else rng.choice(made)(m) for m in moments(seed)]


def index_of(seed):
    labels = list(range(ROWS))
    random.Random(seed).shuffle(labels)
    return labels


def date_columns():
    index = index_of(1)
    naive = pd.Series(pd.to_datetime(moments(2)), index=index, name="d")
    return {
        "object": pd.Series(mixed_cells(3), index=index, dtype=object, name="d"),
        "datetime64[ns]": naive,
        "datetime64[s]": naive.astype("datetime64[s]"),
        "zoned": naive.dt.tz_localize("Europe/Oslo", ambiguous="NaT", nonexistent="NaT"),
        # what pandas infers for texts under `future.infer_string`, and a Series subclass
        "NaN-marked str": pd.Series([None if m is None else m.isoformat(sep=" ") for m in moments(2)], index=index,
                                    dtype=pd.StringDtype("python", na_value=np.nan), name="d"),
        "Series subclass": DateSeries(naive),
    }


class DateSeries(pd.Series):
    pass


DATE_COLUMNS = date_columns()


@pytest.mark.parametrize("kind", DATE_COLUMNS, ids=list(DATE_COLUMNS))
@pytest.mark.parametrize("name", DATE_FIELDS)
def test_date_field_forms_answer_as_their_scalar_forms(name, kind):
    col = DATE_COLUMNS[kind]
    got = column(name)("PANDAS", len(col), col)
    assert_cell_by_cell(name, got, col.tolist(), col.index)


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("name", DATE_FIELDS)
def test_date_field_forms_answer_as_their_scalar_forms_on_dask_partitions(name):
    col = DATE_COLUMNS["datetime64[ns]"].sort_index()
    got = column(name)("DASK", len(col), dd.from_pandas(col, npartitions=3))
    assert_cell_by_cell(name, got, col.tolist(), col.index)


# ---- case rules ----

# Letters of every kind of case mapping: full mappings that grow, title-case digraphs, the final
# sigma and what it looks past, dotted and dotless i, letters without case, marks and digits.
POOL = (list("aAzZ09 _-.'!\t") + list("ßǅǆǈİıΣσςΑάﬁŉΐẞᾈᾳ") + ["\u0301", "\u0345", "\u200b"]
        + list("²½Ⅷⓐª三٣１ÀéÉ") + ["😀", "𝐀", "𐐀", "𐐨", "\U0001e900"])


def case_cells(seed):
    rng = random.Random(seed)
    out = []
    for k in range(ROWS):
        if rng.random() < 0.05:
            out.append(None)
        elif k % 3 == 0:  # ASCII texts take kernels of their own
            out.append("".join(rng.choice("abcXYZ 1-'.") for _ in range(rng.randrange(0, 20))))
        else:
            out.append("".join(rng.choice(POOL) for _ in range(rng.randrange(0, 12))))
    return out


class TextSeries(pd.Series):
    pass


CASE_KINDS = {
    "object": lambda v, i: pd.Series(v, index=i, dtype=object, name="t"),
    "string[python]": lambda v, i: pd.Series(v, index=i, dtype="string[python]", name="t"),
    "string[pyarrow]": lambda v, i: pd.Series(v, index=i, dtype="string[pyarrow]", name="t"),
    "ArrowDtype(string)": lambda v, i: pd.Series(v, index=i, dtype=pd.ArrowDtype(pa.string()), name="t"),
    "ArrowDtype(large_string)": lambda v, i: pd.Series(v, index=i, dtype=pd.ArrowDtype(pa.large_string()), name="t"),
    "NaN-marked str": lambda v, i: pd.Series(v, index=i, dtype=pd.StringDtype("pyarrow", na_value=np.nan), name="t"),
    "Series subclass": lambda v, i: TextSeries(v, index=i, dtype=object, name="t"),
}
CASE_CELLS = case_cells(4)


@pytest.mark.parametrize("kind", CASE_KINDS, ids=list(CASE_KINDS))
@pytest.mark.parametrize("name", CASE_RULES)
def test_case_rules_answer_as_their_scalar_forms(name, kind):
    index = index_of(5)
    col = CASE_KINDS[kind](CASE_CELLS, index)
    got = column(name)("PANDAS", len(col), col)
    assert_cell_by_cell(name, got, CASE_CELLS, index)


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("kind", ["object", "string[pyarrow]"])
@pytest.mark.parametrize("name", CASE_RULES)
def test_case_rules_answer_as_their_scalar_forms_on_dask_partitions(name, kind):
    col = CASE_KINDS[kind](CASE_CELLS, range(ROWS))
    got = column(name)("DASK", len(col), dd.from_pandas(col, npartitions=3))
    assert_cell_by_cell(name, got, CASE_CELLS, col.index)


# ---- class tests ----

def host_answer(name, cell):
    """Python's own str method of the test's name (ISALPHA: str.isalpha), missing for a missing cell."""
    return None if is_missing(cell) else getattr(str, name.lower())(cell)


# Texts of one character apiece from the pool, and the empty text, beside the mixed ones: each
# class test meets every character alone as well as among others.
CLASS_CELLS = CASE_CELLS + ["", *POOL, *("".join(p) for p in zip(POOL, POOL[1:]))]


@pytest.mark.parametrize("name", CLASS_TESTS)
def test_class_tests_are_the_hosts_str_methods(name):
    for cell in CLASS_CELLS:
        assert scalar(name)(cell) is host_answer(name, cell), (name, cell)


@pytest.mark.parametrize("kind", CASE_KINDS, ids=list(CASE_KINDS))
@pytest.mark.parametrize("name", CLASS_TESTS)
def test_class_tests_answer_as_their_scalar_forms(name, kind):
    index = list(range(len(CLASS_CELLS)))
    random.Random(6).shuffle(index)
    col = CASE_KINDS[kind](CLASS_CELLS, index)
    got = column(name)("PANDAS", len(col), col)
    if kind == "NaN-marked str":
        # answered in the column's own kind, as pandas does: NumPy Booleans, a missing text False
        assert got.dtype == bool and list(got.index) == index
        assert got.tolist() == [bool(scalar(name)(c)) for c in CLASS_CELLS], name
        return
    assert_cell_by_cell(name, got, CLASS_CELLS, index)


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("kind", ["object", "string[pyarrow]"])
@pytest.mark.parametrize("name", CLASS_TESTS)
def test_class_tests_answer_as_their_scalar_forms_on_dask_partitions(name, kind):
    col = CASE_KINDS[kind](CLASS_CELLS, range(len(CLASS_CELLS)))
    got = column(name)("DASK", len(col), dd.from_pandas(col, npartitions=3))
    assert_cell_by_cell(name, got, CLASS_CELLS, col.index)
