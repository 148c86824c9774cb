"""A formula's arguments are checked from its one declaration: its scalar form and its column form on
pandas, Dask and pandas on Spark refuse the same single values at the call, with the same error,
naming the same argument first."""

import datetime

import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from velmoracore.wrangle2 import WrangleC2

ROWS = 1500  # several Dask partitions of more than 1 024 rows
PARTITIONS = 3
UINT64_MAX = np.uint64(np.iinfo(np.uint64).max)
DATE = datetime.datetime(2020, 1, 31, 6, 30)


def column_of(first):
    """A column of ROWS cells of the kind the form's first argument is, with a missing cell late."""
    if isinstance(first, datetime.datetime):
        values = list(pd.date_range(first, periods=ROWS, freq="37h"))
    elif isinstance(first, str):
        values = [first * (1 + i % 3) for i in range(ROWS)]
    else:
        values = [first + i / 8 for i in range(ROWS)]
    values[ROWS - 7] = None
    return pd.Series(values)


# formula, the scalar form's arguments, the argument refused first
REFUSED = [
    ("ROUND", (1.5, "x"), "d"),
    ("ROUND", (1.5, None), "d"),
    ("ROUND", (1.5, 2.0), "d"),
    ("TRUNC", (1.5, None), "digits"),
    ("TRUNC", (1.5, "x"), "digits"),
    ("TRUNC", (1.5, 400), "digits"),   # 10.0 ** digits past the float range
    ("TRUNC", (1.5, -400), "digits"),  # 10.0 ** digits 0.0, which the scalar form divides by
    ("LOG", (100.0, "x"), "b"),
    ("LOG", (100.0, None), "b"),
    ("LOG", (100.0, [2]), "b"),
    ("LOG", (100.0, 2 + 1j), "b"),
    ("HYPOT", (3.0, "x"), "n2"),
    ("HYPOT", (3.0, None), "n2"),
    ("EDATE_D", (DATE, "x"), "d"),
    ("EDATE_D", (DATE, "2"), "d"),
    ("EDATE_D", (DATE, [1]), "d"),
    ("EDATE_M", (DATE, "x"), "m"),
    # two bad arguments: the first one is named by every form
    ("PAD", ("ab", UINT64_MAX, "middle", "*"), "width"),
    ("LJUST", ("ab", UINT64_MAX, np.int8(1)), "width"),
    ("RJUST", ("ab", 2**64, "**"), "width"),
]


def refusal(call):
    with pytest.raises(Exception) as caught:
        call()
    e = caught.value
    return type(e), str(e), getattr(e, "__notes__", [])


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("engine", ["pandas", "dask"])
@pytest.mark.parametrize("name, args, argument", REFUSED, ids=[f"{c[0]}-{c[1][1:]!r}" for c in REFUSED])
def test_both_forms_refuse_a_bad_argument_at_the_call(name, args, argument, engine):
    scalar = getattr(WrangleC2, f"vmr_{name.lower()}")
    column = getattr(WrangleC2, f"vmr_{name.lower()}_fast")
    kind, message, notes = refusal(lambda: scalar(*args))
    assert f"argument '{argument}' of {name}" in notes
    col = column_of(args[0])
    if engine == "dask":
        col = dd.from_pandas(col, npartitions=PARTITIONS)
    # On Dask the call itself raises: nothing is computed.
    assert refusal(lambda: column(engine.upper(), ROWS, col, *args[1:])) == (kind, message, notes)


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("name, args, argument",
                         [c for c in REFUSED if c[0] in ("ROUND", "TRUNC", "EDATE_D", "PAD")],
                         ids=lambda c: repr(c)[:30])
def test_pandas_on_spark_refuses_a_bad_argument_at_the_call(spark_pandas, name, args, argument):
    kind, message, notes = refusal(lambda: getattr(WrangleC2, f"vmr_{name.lower()}")(*args))
    col = spark_pandas.from_pandas(column_of(args[0]))
    column = getattr(WrangleC2, f"vmr_{name.lower()}_fast")
    assert refusal(lambda: column("SPARK", ROWS, col, *args[1:])) == (kind, message, notes)


def cells_agree(got, expected):
    got, expected = list(got), list(expected)
    assert len(got) == len(expected)
    for g, x in zip(got, expected):
        if pd.isna(x):
            assert pd.isna(g), (g, x)
        else:
            assert g == x and type(g) is not str, (g, x)


# Values the declaration lets through, where the scalar form answers: the column form answers
# each cell as the scalar form does.
ANSWERED = [
    ("ROUND", (1.5, 2**63)),
    ("ROUND", (1.5, -2**63)),
    ("ROUND", (-3.25, 2**31)),
    ("ROUND", (1e300, -2**31 - 1)),
    ("ROUND", (1.5, np.int64(1))),
    ("ROUND", (1.5, True)),
    ("TRUNC", (3.789, "2")),
    ("TRUNC", (3.789, 2.9)),
    ("TRUNC", (1789.0, -2)),
    ("LOG", (100.0, np.float32(2.0))),
    ("LOG", (100.0, np.int64(10))),
    ("HYPOT", (3.0, True)),
    ("EDATE_D", (DATE, np.int8(3))),
    ("EDATE_D", (DATE, None)),
    ("EDATE_D", (DATE, 2.5)),
    ("EDATE_M", (DATE, None)),
    ("EDATE_M", (DATE, "2")),
]


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("engine", ["pandas", "dask"])
@pytest.mark.parametrize("name, args", ANSWERED, ids=[f"{c[0]}-{c[1][1:]!r}" for c in ANSWERED])
def test_what_the_declaration_lets_through_both_forms_answer(name, args, engine):
    scalar = getattr(WrangleC2, f"vmr_{name.lower()}")
    column = getattr(WrangleC2, f"vmr_{name.lower()}_fast")
    cells = column_of(args[0])
    expected = [pd.NaT if (name.startswith("EDATE") and pd.isna(c)) else
                (np.nan if pd.isna(c) else scalar(c, *args[1:])) for c in cells]
    col = dd.from_pandas(cells, npartitions=PARTITIONS) if engine == "dask" else cells
    got = column(engine.upper(), ROWS, col, *args[1:])
    if engine == "dask":
        got = got.compute()
    cells_agree(got, expected)
