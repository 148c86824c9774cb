"""Seeded steps of every kind over a frame holding every column kind, each drawn for the frame it is
run on (so that a chain of them names columns the frame has), and the comparison of a step's
outcome on Dask or pandas on Spark with pandas' on the original frame: the same columns, values,
meaning of each column type and row labels, or a failure at the step of the kind pandas raises.
A computed Dask partition, or a pandas-on-Spark batch, that holds other types than the frame
declares is never pandas' answer. Self-contained: holds no tests itself."""
import ast
import random
import warnings

import numpy as np
import pandas as pd
import pyarrow as pa

from dask_partitions import part_differences
from engine_cases_join import RIGHT_KEYS, SEPARATORS, SPLITS, how_differs, join_step, join_types_by_rule, row_sorted
from engine_cases_types import Failed, draw_change_type, draw_handle_missing, draw_update_values, step
from engine_cases_types import pandas_outcome as types_outcome
from velmoracore.steps import StepParam
from velmoracore.wrangle import WrangleC
from wrangle_support import to_pandas

NAN = np.nan
FRAME = pd.DataFrame({
    "i": [3, 1, 2, 3, 1, 2, 3, 3, 1, 2, 0, 3],
    "x": [0.5, NAN, 2.0, 2.5, -1.0, NAN, 3.0, 0.1, 2.0, 2.0, NAN, 1.5],
    "f32": np.array([0.7, 0.1, NAN, 0.5, 2.0, 1.0, 0.3, 0.1, 0.7, NAN, 1.5, 0.5], dtype="float32"),
    "n64": pd.array([1, None, 3, 4, None, 2, 0, 5, 1, 1, None, 3], dtype="Int64"),
    "F64": pd.array([1.5, None, 3, 4, None, 2, 0, 5, 1.5, 1.5, None, 3], dtype="Float64"),
    "flag": [True, False, True, False, True, True, False, False, True, True, False, True],
    "nb": pd.array([True, None, False, True, False, None, True, False, None, True, True, False], dtype="boolean"),
    "t": ["Boston MA", None, "x", "oslo", "say hi", "", "oslo", None, "x", "Boston MA", "Rome", "a-b"],
    "sp": pd.array(["a-b", None, "b", "c d", "a-b", "", None, "b", "c d", "a", "b-c-d", None],
                   dtype="string[python]"),
    "sa": pd.array(["q,r", "r", None, "q,r", "s", "r", "q", None, "s,t,u", "q", "r", "s"], dtype="string[pyarrow]"),
    "at": pd.array(["u v", "v", None, "u v", "w", "v", "u", None, "w x", "u", "v", "w"],
                   dtype=pd.ArrowDtype(pa.string())),
    "when": pd.to_datetime(["2020-01-02", None, "2020-01-03", "2019-05-05", "2021-01-01", "2020-01-02 12:00",
                            None, "2020-01-01", "2020-01-02", "2020-01-03", "2019-05-05", None], format="ISO8601"),
    "wz": pd.to_datetime(["2020-01-02 10:00", "2020-03-29 01:30", None, "2019-05-05", "2021-01-01", None,
                          "2020-01-02 10:00", "2020-01-01", "2020-10-25 02:30", "2020-01-03", "2019-05-05",
                          "2020-01-02"], format="ISO8601").tz_localize("Europe/Oslo", ambiguous=True),
    "dur": pd.to_timedelta([1, None, 3, 4, 5, 6, None, 8, 1, 3, 3, 2], unit="h"),
    "cat": pd.Categorical(["a", "b", None, "a", "c", None, "b", "a", "a", "c", "b", None],
                          categories=["a", "b", "c", "d"]),
    "ncat": pd.Categorical([1, 2, None, 1, 3, None, 2, 1, 3, 3, 2, 1], categories=[1, 2, 3, 4]),
}, index=range(100, 112))
KINDS = list(FRAME.columns)
# pandas on Spark holds no Arrow extension columns, and keeps no zone of its dates.
SPARK_LACKS = ["at", "wz"]
SPARK_FRAME = FRAME.drop(columns=SPARK_LACKS)
# The engines' own refusals at the step, where pandas' answer cannot be had on them, name them.
REFUSALS = ("Dask", "pandas on Spark")


def describe(s):
    params = {k.name: v for k, v in s.step_params.items() if k.name != "CONN_CONF"}
    return f"{s.step_type.name}{params}"


# ---- what a column holds ------------------------------------------------------------------------

def kind_of(column):
    dtype = column.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        return "category"
    if pd.api.types.is_bool_dtype(dtype):
        return "bool"
    if pd.api.types.is_numeric_dtype(dtype):
        return "number"
    if pd.api.types.is_datetime64_any_dtype(dtype):
        return "datetime"
    if pd.api.types.is_timedelta64_dtype(dtype):
        return "duration"
    return "text"


def columns_of(frame, *kinds):
    return [c for c in frame.columns if kind_of(frame[c]) in kinds]


def pick(rng, frame, *kinds):
    """A column of one of `kinds` most of the time, now and then any column."""
    fitting = columns_of(frame, *kinds)
    return rng.choice(fitting if fitting and rng.random() < 0.85 else list(frame.columns))


# ---- drawn steps ------------------------------------------------------------------------------------

def draw_one_hot(rng, frame):
    return step("ONE_HOT", COLUMN_NAME=pick(rng, frame, "text", "category", "bool"),
                COLUMN_PREFIX=rng.choice(["C", "oh", "x_"]))


def draw_categorical_map(rng, frame):
    return step("CATEGORICAL_MAP", COLUMN_NAME=pick(rng, frame, "text", "category", "bool", "number"),
                COLUMN_SUFFIX=rng.choice(["code", "n", "k"]))


def draw_split(rng, frame):
    params = {"COLUMN_NAME": pick(rng, frame, "text"), "SPLIT_USING": rng.choice(SEPARATORS + ["-", ","])}
    n = rng.choice(SPLITS)
    if n is not None:
        params["NUMBER_OF_SPLITS"] = n
    return step("SPLIT_COLUMN", **params)


# The user's own functions: {c} and {d} are columns of the frame, {n} a new column's name. (Dask's
# columns have no `notna`, pandas' other name of `notnull`.)
CODES = [
    "def f(df):\n    return df.sort_values({c})\n",
    "def f(df):\n    return df.sort_values([{c}, {d}], ascending=[False, True])\n",
    "def f(df):\n    def keep(x): return x[x[{c}].notnull()]\n    return keep(df)\n",
    "def f(df):\n    df[{n}] = df[{c}].isna()\n    return df\n",
    "def f(df):\n    return df.reset_index(drop=True)\n",
    "def f(df):\n    return df.drop(columns=[{c}])\n",
    "def f(df):\n    return df.rename(columns={{{c}: {n}}})\n",
    "def f(df):\n    return df[[{d}, {c}]]\n",
    "def f(df):\n    out = df.sort_values({c}, ascending=False)\n    return out.reset_index(drop=True)\n",
    "def double(df):\n    def twice(v):\n        return v * 2\n    df[{n}] = twice(df[{c}])\n    return df\n",
    "def f(df):\n    return df[df[{c}].notnull()].sort_values({d})\n",
]


def draw_custom_code(rng, frame):
    c, d = rng.sample(list(frame.columns), 2) if frame.shape[1] > 1 else [frame.columns[0]] * 2
    code = rng.choice(CODES).format(c=repr(c), d=repr(d), n=repr(rng.choice(["new", "z"])))
    return step("RUN_CODE", CODE_BLOCK=code, CODE_BLOCK_IS_ENCODED=False)


def draw_delete(rng, frame):
    return step("DELETE_COLUMNS", COLUMN_LIST=rng.sample(list(frame.columns), min(frame.shape[1] - 1, rng.randint(1, 2))))


def draw_rename(rng, frame):
    source = rng.choice(list(frame.columns))
    return step("RENAME_COLUMN", FROM_COLUMN_NAME=source, TO_COLUMN_NAME=rng.choice(["renamed", f"{source}2"]))


def draw_filter(rng, frame):
    column = pick(rng, frame, "number", "text")
    if kind_of(frame[column]) == "number":
        test = f"col[{column}] {rng.choice(['>', '<=', '!=', '=='])} {rng.choice(['1', '2.5', '0'])}"
    else:
        test = rng.choice([f"col[{column}] == 'x'", f"col[{column}] != BLANK", f"col[{column}].contains('o')",
                           f"col[{column}] > 'b'"])
    return step("RUN_FILTER", FILTER_EXPRESSION=test)


FORMULAS = {
    "number": ["col[{c}] * 2", "ROUND(col[{c}] / 4, 1)", "MAX(col[{c}], 1)", "IF(col[{c}] > 1, 'big', 'small')"],
    "text": ["TRIM(col[{c}])", "CONCAT(col[{c}], '-')", "LEN(col[{c}])"],
    "datetime": ["YEAR(col[{c}])"],
    "any": ["CREATE_INDICES()", "CREATE_INDICES() * 2 + 1"],
}


def draw_formula(rng, frame):
    column = pick(rng, frame, "number", "text", "datetime")
    pool = FORMULAS.get(kind_of(frame[column]), []) + FORMULAS["any"]
    return step("RUN_FORMULA", NEW_COLUMN_NAME=rng.choice(["fx", "n"]),
                FORMULA_EXPRESSION=rng.choice(pool).format(c=column))


def draw_sort(rng, frame):
    by = rng.sample(list(frame.columns), min(frame.shape[1], rng.randint(1, 2)))
    return step("SORT", COLUMN_LIST=by, ASCENDING_LIST=[rng.random() < 0.6 for _ in by])


# Aggregations pandas answers for a column of each kind.
ANSWERED = {
    "number": ["sum", "mean", "min", "max", "count", "nunique", "first", "last", "median", "std", "size"],
    "bool": ["sum", "mean", "min", "max", "count", "any", "all", "first", "last"],
    "text": ["count", "nunique", "first", "last", "size"],
    "datetime": ["min", "max", "count", "first", "last", "nunique", "size"],
    "duration": ["sum", "min", "max", "mean", "count", "first", "last", "size"],
    "category": ["count", "nunique", "first", "last", "size"],
}


def draw_group_by(rng, frame):
    keys = rng.sample(list(frame.columns), min(frame.shape[1], 1 if rng.random() < 0.7 else 2))
    others = [c for c in frame.columns if c not in keys] or keys
    summarised = rng.sample(others, min(len(others), 1 + (rng.random() < 0.4)))
    aggregations = {c: rng.sample(ANSWERED[kind_of(frame[c])], rng.randint(1, 2)) for c in summarised}
    return step("GROUP_BY", COLUMN_LIST=keys, GROUP_BY_AGG_DICT=aggregations)


# Right-hand key kinds like a left key of each kind.
RIGHT_KINDS = {"number": ["int", "float", "Int64"], "bool": ["bool", "boolean"],
               "text": ["object", "string[python]", "string[pyarrow]"], "datetime": ["datetime"],
               "duration": ["duration"], "category": ["category"]}


def draw_join(rng, frame):
    left_key = rng.choice(list(frame.columns))
    right = pd.DataFrame({"rk": pd.Series(RIGHT_KEYS[rng.choice(RIGHT_KINDS[kind_of(frame[left_key])])]()),
                          "v": [10, 11, 12, 13]})
    return join_step(right, left_key, "rk", rng.choice(["inner", "left", "outer"]), "_r", rng.random() < 0.2)


DRAWS = {
    "one-hot": draw_one_hot, "categorical map": draw_categorical_map, "split": draw_split,
    "custom code": draw_custom_code, "delete": draw_delete, "rename": draw_rename,
    "change type": draw_change_type, "missing values": draw_handle_missing, "update values": draw_update_values,
    "filter": draw_filter, "formula": draw_formula, "sort": draw_sort, "group by": draw_group_by, "join": draw_join,
}


def draw(kind, count, salt, seed, frame=FRAME):
    """`count` steps of one kind over `frame`, the same for the same seed and salt."""
    rng = random.Random(f"{seed}-{kind}-{salt}")
    return [DRAWS[kind](rng, frame) for _ in range(count)]


# ---- outcomes -----------------------------------------------------------------------------------

def refusal(failed):
    """Whether the error `failed` raised at the step is the engine's own refusal."""
    return any(words in failed.text for words in REFUSALS)


def pandas_outcome(frame, s):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return types_outcome(frame, s)


def join_ruled(frame, s, want):
    """The column types the lazy engines declare by rule for the join step `s` on `frame` (those
    that hold a side's gap, where pandas' on `frame` may be narrower), or None for another step."""
    if s.step_type.name != "JOIN" or isinstance(want, Failed) or not want.columns.is_unique:
        return None
    return join_types_by_rule(frame, s)


def pandas_outcome_as_declared(frame, s):
    """pandas' outcome of `s` on `frame`, a join's in the types the lazy engines declare for it: the
    steps after it read those."""
    want = pandas_outcome(frame, s)
    types = join_ruled(frame, s, want)
    if types:
        want = want.astype({c: t for c, t in types.items() if str(t) != str(want.dtypes[c])})
    return want


def computed(out):
    """The engine frame `out` computed, or the text of what is wrong with it: partitions (or
    batches) holding other types than declared, or a failure when computed."""
    try:
        wrong = part_differences(out)
        if wrong:
            return f"parts hold other types than declared: {wrong}"
        return to_pandas(out)
    except Exception as error:  # noqa: BLE001 - a failure after the step is never pandas' answer
        return f"failed when computed: {type(error).__name__}: {str(error)[:300]}"


def engine_outcome(frame, s):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            out = WrangleC().run_step(frame, s)
        except Exception as error:  # noqa: BLE001 - compared with pandas' failure
            return Failed(error)
        return computed(out)


def param(s, name, default=None):
    return s.step_params.get(StepParam[name], default)


def sort_keys(s):
    """The columns the step sorts by (pandas' order of rows whose keys tie is its own), or None."""
    if s.step_type.name == "SORT":
        return list(param(s, "COLUMN_LIST"))
    if s.step_type.name != "RUN_CODE":
        return None
    for node in ast.walk(ast.parse(param(s, "CODE_BLOCK"))):
        if isinstance(node, ast.Call) and getattr(node.func, "attr", None) == "sort_values":
            keys = ast.literal_eval(node.args[0])
            return [keys] if isinstance(keys, str) else keys
    return None


def _to_precision(frame):
    """32-bit numbers to the digits they hold (pandas sums them in 32 bits, the engines in 64)."""
    out = frame.copy()
    for name in out.columns[(out.dtypes == "float32").to_numpy()]:
        out[name] = out[name].map(lambda v: float(f"{v:.6g}")).astype("float32")
    return out


def difference(want, got, keys=None, types=None):
    """None where `got` (an engine's outcome) agrees with pandas' `want`, else what differs. `keys`:
    the columns the rows are sorted by, where rows whose keys tie may come in any order (with
    their row labels); `types`: the column types got may have in place of want's (join_ruled)."""
    if isinstance(got, str):
        return got
    if isinstance(want, Failed):
        if isinstance(got, Failed) and issubclass(got.kind, want.kind):
            return None
        return f"pandas raises {want!r}, the engine gives {'an answer' if not isinstance(got, Failed) else got!r}"
    if isinstance(got, Failed):
        return f"pandas answers, the engine raises {got!r}"
    want, got = _to_precision(want), _to_precision(got)
    said = how_differs(want, got, types=types)
    if said and keys and set(keys) <= set(want.columns) and want.columns.is_unique:
        said = how_differs(want[keys], got[keys], labels=False) or how_differs(_rows(want), _rows(got), types=types)
    return said


def _rows(frame):
    """The rows of `frame` in an order of their own, each with its label where the labels are not
    the positions."""
    return row_sorted(frame.reset_index(drop=frame.index.equals(pd.RangeIndex(len(frame)))))


class Tally:
    """What the engine gave over drawn cases: `found` {case: what differs}, `refused` (the engine's
    own refusals where pandas answers), `known` {case: the known fault it shows}, `answers` (the
    number of answers that agree)."""

    def __init__(self):
        self.found, self.refused, self.known, self.answers = {}, [], {}, 0


def tally(cases, make, frame=FRAME, known=lambda s, frame, said: None, unordered=lambda s: False):
    """The Tally of `cases` (steps), each run on `make(frame)` and on pandas' copy of `frame`.
    `known(step, frame, what differs)` names the known fault a case whose outcome differs shows,
    or is None; `unordered(step)`: the engine gives the step's rows in an order of its own."""
    out = Tally()
    for n, s in enumerate(cases):
        label = f"{n}: {describe(s)}"
        want = pandas_outcome(frame, s)
        got = engine_outcome(make(frame), s)
        if isinstance(got, Failed) and refusal(got) and not isinstance(want, Failed):
            out.refused.append(label)
            continue
        types = join_ruled(frame, s, want)
        said = difference(want, got, sort_keys(s), types)
        if said and unordered(s) and not isinstance(want, Failed) and not isinstance(got, (Failed, str)):
            said = how_differs(_rows(_to_precision(want)), _rows(_to_precision(got)), types=types)
        fault = known(s, frame, said) if said else None
        if fault:
            out.known[label] = fault
        elif said:
            out.found[label] = said
        elif not isinstance(want, Failed):
            out.answers += 1
    return out
