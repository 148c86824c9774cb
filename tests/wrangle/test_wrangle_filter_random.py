"""Random filter expressions over a frame holding every column kind: Dask and pandas on Spark keep
the rows pandas' query keeps, or fail at the step where pandas fails. The draw is seeded, so a run
repeats the same cases; a failure names its expressions."""
import os
import random

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from wrangle_support import filter_differences

SEED = int(os.environ.get("VMR_FILTER_SEED", "20261216"))
NAN = np.nan
FRAME = pd.DataFrame({
    "i": [0, 1, 2, 3, 4, 5, -1, 2],
    "x": [0.5, NAN, 2.0, 2.5, -1.0, NAN, 3.0, 0.1],
    "f32": np.array([0.7, 0.1, 0.5, NAN, 2.0, 1.0, 0.3, 0.1], dtype="float32"),
    "n64": pd.array([1, None, 3, 4, None, 2, 0, 5], dtype="Int64"),
    "nb": pd.array([True, None, False, True, False, None, True, False], dtype="boolean"),
    "flag": [True, False, True, False, True, True, False, False],
    "t": ["Boston", None, "x", "O'Hare", "say \"hi\"", "", "oslo", None],
    "when": pd.to_datetime(["2020-01-02", None, "2020-01-03", "2019-05-05", "2021-01-01", "2020-01-02 12:00",
                            None, "2020-01-01"], format="ISO8601"),
    "cat": pd.Categorical(["a", "b", None, "a", "c", None, "b", "a"]),
    "s": pd.array(["Boston", None, "x", "o", "", "Oslo", "a", "b"], dtype="string[python]"),
    "u": ["a", "Boston", None, "x", "", "b", "oslo", None],
}, index=[10, 11, 12, 13, 14, 15, 16, 17])
NUMBER_COLUMNS = ["i", "x", "f32", "n64"]
TEXT_COLUMNS = ["t", "s", "u", "cat"]

NUMBERS = ["0", "1", "2", "2.5", "-1", "0.1", "0.7", "1.0", "3"]
TEXTS = ["'Boston'", "\"O'Hare\"", "'x'", "''", "'o'", "'say \"hi\"'", "'a'", "'b'", "'z'"]
DATES = ["'2020-01-02'", "'01/02/2020'", "'20200102'", "'Jan 2 2020'", "'2020-01-02 12:00'", "'NaT'"]
ORDER = ["==", "!=", "<", "<=", ">", ">="]


def number_test(rng, name):
    kind = rng.random()
    if kind < 0.5:
        return f"col[{name}] {rng.choice(ORDER)} {rng.choice(NUMBERS)}"
    if kind < 0.65:
        return f"{rng.choice(NUMBERS)} {rng.choice(ORDER)} col[{name}]"
    if kind < 0.75:
        low, high = sorted(rng.sample(NUMBERS, 2), key=float)
        return f"{low} < col[{name}] < {high}"
    if kind < 0.9:
        items = ", ".join(rng.sample(NUMBERS + ["None"], rng.randint(1, 3)))
        return f"col[{name}] {rng.choice(['in', 'not in'])} [{items}]"
    return f"col[{name}] {rng.choice(['==', '!='])} BLANK"


def text_test(rng, name):
    kind = rng.random()
    if kind < 0.35:
        return f"col[{name}] {rng.choice(ORDER)} {rng.choice(TEXTS)}"
    if kind < 0.45:
        return f"{rng.choice(TEXTS)} {rng.choice(['==', '!=', '<'])} col[{name}]"
    if kind < 0.65:
        return f"col[{name}].{rng.choice(['startswith', 'endswith', 'contains'])}({rng.choice(TEXTS)})"
    if kind < 0.85:
        items = ", ".join(rng.sample(TEXTS + ["None"], rng.randint(1, 3)))
        return f"col[{name}] {rng.choice(['in', 'not in'])} [{items}]"
    if kind < 0.93:
        return f"col[{name}] != None"
    return f"col[{name}] {rng.choice(['==', '!='])} BLANK"


def columns_test(rng):
    """One column compared with another of its kind (now and then of another kind)."""
    kinds = [NUMBER_COLUMNS, TEXT_COLUMNS]
    left = rng.choice(rng.choice(kinds))
    right = rng.choice(rng.choice(kinds) if rng.random() < 0.15 else next(k for k in kinds if left in k))
    return f"col[{left}] {rng.choice(ORDER)} col[{right}]"


def atom(rng):
    if rng.random() < 0.25:
        return columns_test(rng)
    name = rng.choice(["i", "x", "f32", "n64", "nb", "flag", "t", "s", "u", "when", "cat"])
    if name in NUMBER_COLUMNS:
        return number_test(rng, name)
    if name in TEXT_COLUMNS:
        return text_test(rng, name)
    if name == "when":
        if rng.random() < 0.8:
            return f"col[when] {rng.choice(ORDER)} {rng.choice(DATES)}"
        return f"col[when] {rng.choice(['in', 'not in'])} [{', '.join(rng.sample(DATES, 2))}]"
    return rng.choice([f"col[{name}]", f"~col[{name}]", f"col[{name}] == True", f"col[{name}] == 1",
                       f"col[{name}] != False"])


def expression(rng, depth=0):
    if depth >= 2 or rng.random() < 0.4:
        return atom(rng)
    kind = rng.random()
    if kind < 0.15:
        return f"not ({expression(rng, depth + 1)})"
    if kind < 0.25:
        return f"~({expression(rng, depth + 1)})"
    op = rng.choice(["and", "or", "&", "|"])
    return f"({expression(rng, depth + 1)}) {op} ({expression(rng, depth + 1)})"


def draw(count, salt):
    rng = random.Random(f"{SEED}-{salt}")
    return [expression(rng) for _ in range(count)]


def test_pandas_step_keeps_the_query_rows():
    assert filter_differences(FRAME, draw(300, "pandas")) == {}


@pytest.mark.parametrize("parts, arrow_texts", [(1, False), (3, False), (3, True)])
def test_dask_keeps_pandas_rows(parts, arrow_texts):
    with dask.config.set({"dataframe.convert-string": arrow_texts}):
        frame = dd.from_pandas(FRAME, npartitions=parts)
    assert filter_differences(frame, draw(120, f"dask-{parts}-{arrow_texts}")) == {}


def test_spark_keeps_pandas_rows(spark_pandas):
    frame = spark_pandas.from_pandas(FRAME)
    assert filter_differences(frame, draw(120, "spark")) == {}
