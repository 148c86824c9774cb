"""Group-by cases for comparing the lazy engines with pandas: a frame holding every column kind
(with missing and repeated keys), a seeded draw of group-by steps over it, and a comparer of a
step's outcome on an engine with pandas' outcome on the original frame."""
import random
import warnings

import numpy as np
import pandas as pd
import pyarrow as pa

from wrangle_support import WrangleC, step, to_pandas

NAN = np.nan
FRAME = pd.DataFrame({
    "i": [3, 1, 2, 3, 1, 2, 3, 3, 1, 2, 0, 3, 1, 2, 3, 1],
    "x": [0.5, NAN, 2.0, 2.5, -1.0, NAN, 3.0, 0.1, 2.0, 2.0, NAN, 1.5, -1.0, 0.25, 7.0, NAN],
    "f32": np.array([0.7, 0.1, NAN, 0.5, 2.0, 1.0, 0.3, 0.1, 0.7, NAN, 1.5, 0.5, 0.1, 2.0, 0.25, 1.0],
                    dtype="float32"),
    "n64": pd.array([1, None, 3, 4, None, 2, 0, 5, 1, 1, None, 3, 4, 2, 2, 7], dtype="Int64"),
    "F64": pd.array([1.5, None, 3, 4, None, 2, 0, 5, 1.5, 1.5, None, 3, 0.5, 2, 2, 7], dtype="Float64"),
    "flag": [True, False, True, False, True, True, False, False, True, True, False, True, False, False, True, True],
    "nb": pd.array([True, None, False, True, False, None, True, False, None, True, True, False, None, True, False,
                    True], dtype="boolean"),
    "t": ["Boston", None, "x", "oslo", "say", "", "oslo", None, "x", "Boston", "Rome", None, "x", "say", "oslo",
          "Boston"],
    "sp": pd.array(["a", None, "b", "c", "a", "", None, "b", "c", "a", "b", None, "a", "c", "b", "a"],
                   dtype="string[python]"),
    "sa": pd.array(["q", "r", None, "q", "s", "r", "q", None, "s", "q", "r", "s", None, "q", "r", "s"],
                   dtype="string[pyarrow]"),
    "when": pd.to_datetime(["2020-01-02", None, "2020-01-03", "2019-05-05", "2021-01-01", "2020-01-02 12:00",
                            None, "2020-01-01", "2020-01-02", "2020-01-03", "2019-05-05", None, "2020-01-02",
                            "2021-01-01", "2020-01-03", "2020-01-02"], format="ISO8601"),
    "dur": pd.to_timedelta([1, None, 3, 4, 5, 6, None, 8, 1, 3, 3, 2, None, 4, 1, 6], unit="h"),
    "cat": pd.Categorical(["a", "b", None, "a", "c", None, "b", "a", "a", "c", "b", None, "a", "b", "c", "a"],
                          categories=["a", "b", "c", "d"]),
    "ncat": pd.Categorical([1, 2, None, 1, 3, None, 2, 1, 3, 3, 2, 1, None, 2, 1, 3], categories=[1, 2, 3, 4]),
    "ai": pd.array([5, None, 2, 5, 1, 2, None, 5, 3, 1, 2, 5, 1, None, 3, 2], dtype="int64[pyarrow]"),
    "at": pd.array(["u", "v", None, "u", "w", "v", "u", None, "w", "u", "v", "w", "u", "v", None, "w"],
                   dtype=pd.ArrowDtype(pa.string())),
}, index=range(100, 116))

KINDS = list(FRAME.columns)
# pandas on Spark holds no pyarrow-backed (ArrowDtype) columns.
ARROW = ["ai", "at"]
SPARK_FRAME = FRAME.drop(columns=ARROW)
SPARK_KINDS = list(SPARK_FRAME.columns)
CATEGORICAL = {"cat", "ncat"}
AGGREGATIONS = ["sum", "mean", "min", "max", "count", "nunique", "first", "last", "median", "std", "var", "size",
                "prod", "sem", "any", "all", "idxmin", "idxmax", "skew", "quantile"]
# With a categorical key pandas gives an unused category's idxmin a label of a row of another
# group where some key is missing (and refuses it where none is): no answer to compare.
NOT_WITH_CATEGORICAL_KEYS = {"idxmin", "idxmax"}
# pandas' skew of nullable numbers and of flags takes its column type from the values of all
# groups at once (a whole-number type where every group's skew is whole and none is missing);
# computed by parts, the type can differ while the values agree.
NOT_OF = {"skew": {"n64", "F64", "nb", "flag"}}


# The share of drawn steps whose aggregations are each one pandas answers for its column (the rest
# are drawn from all, so that pandas' refusals are drawn too).
ANSWERABLE_SHARE = 0.85
_ANSWERS = {}


def pandas_answers(column, aggregation, categorical_key):
    """Whether pandas answers `aggregation` of `column` alone, grouped by a key of numbers or by a
    categorical one."""
    case = (column, aggregation, categorical_key)
    if case not in _ANSWERS:
        s = step("GROUP_BY", COLUMN_LIST=["cat" if categorical_key else "i"], GROUP_BY_AGG_DICT={column: [aggregation]})
        _ANSWERS[case] = not isinstance(outcome(FRAME.copy(), s), tuple)
    return _ANSWERS[case]


def draw(count, salt, seed, kinds=KINDS):
    """`count` group-by steps over the columns `kinds`; the k-th groups by the column k cycles to
    and summarises it among others, so every kind is a key and a summarised column in any draw of
    as many steps as there are kinds. Most steps hold only aggregations pandas answers for their
    columns, so that most compare answers."""
    rng = random.Random(f"{seed}-{salt}")
    steps = []
    for k in range(count):
        first = kinds[k % len(kinds)]
        keys = [first] + (rng.sample([c for c in kinds if c != first], 1) if rng.random() < 0.3 else [])
        summarised = [kinds[(k * 5 + 3) % len(kinds)]] + rng.sample(kinds, rng.randint(0, 2))
        categorical = bool(set(keys) & CATEGORICAL)
        answerable = rng.random() < ANSWERABLE_SHARE
        aggregations = {}
        for column in summarised:
            allowed = [a for a in AGGREGATIONS if column not in NOT_OF.get(a, ())
                       and not (categorical and a in NOT_WITH_CATEGORICAL_KEYS)]
            if answerable:
                allowed = [a for a in allowed if pandas_answers(column, a, categorical)]
            aggregations.setdefault(column, [])
            for a in rng.sample(allowed, min(len(allowed), rng.randint(1, 3))):
                if a not in aggregations[column]:
                    aggregations[column].append(a)
        aggregations = {c: a for c, a in aggregations.items() if a} or {"i": ["count"]}
        steps.append(step("GROUP_BY", COLUMN_LIST=keys, GROUP_BY_AGG_DICT=aggregations))
    return steps


def outcome(frame, s):
    """What the step gives: a pandas frame, or ("at the step", error) / ("when computed", error)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            out = WrangleC().run_step(frame, s)
        except Exception as error:  # noqa: BLE001 - compared with pandas' failure
            return ("at the step", error)
        try:
            return to_pandas(out)
        except Exception as error:  # noqa: BLE001 - a failure after the step is never pandas' answer
            return ("when computed", error)


def _to_microseconds(column):
    if column.dtype.kind in "mM":
        return column.dt.floor("us")
    return column


def difference(want, got, spark=False):
    """None where `got` (an engine's outcome) is pandas' `want`, else what differs. Spark keeps
    times to the microsecond, so times are compared to the microsecond there."""
    if isinstance(want, tuple) or isinstance(got, tuple):
        if isinstance(want, tuple) and isinstance(got, tuple) and got[0] == "at the step" and \
                isinstance(got[1], type(want[1])):
            return None
        shown = [f"{o[0]}: {type(o[1]).__name__}: {str(o[1])[:200]}" if isinstance(o, tuple) else "an answer"
                 for o in (want, got)]
        return f"pandas gives {shown[0]}, the engine {shown[1]}"
    if list(want.columns) != list(got.columns):
        return f"columns {list(got.columns)} where pandas has {list(want.columns)}"
    if list(want.dtypes.astype(str)) != list(got.dtypes.astype(str)):
        return f"types {dict(got.dtypes.astype(str))} where pandas has {dict(want.dtypes.astype(str))}"
    if spark:
        want = want.apply(_to_microseconds)
        got = got.apply(_to_microseconds)
    try:
        pd.testing.assert_frame_equal(got, want, check_exact=False, rtol=1e-6, atol=1e-9)
    except AssertionError as error:
        return " ".join(str(error).split())[:400]
    return None


def differences(frame, steps, spark=False, answered=None):
    """The steps whose outcome on `frame` (of any engine) differs from pandas' on the pandas frame
    it was made of (FRAME, or SPARK_FRAME on Spark). The steps pandas answers (with a frame, not
    an error) are added to the list `answered` where one is given."""
    found = {}
    for s in steps:
        want = outcome((SPARK_FRAME if spark else FRAME).copy(), s)
        got = outcome(frame, s)
        said = difference(want, got, spark)
        params = {k.name: v for k, v in s.step_params.items()}
        if said:
            found[f"{params['COLUMN_LIST']} {params['GROUP_BY_AGG_DICT']}"] = said
        elif answered is not None and not isinstance(want, tuple):
            answered.append(params["COLUMN_LIST"])
    return found
