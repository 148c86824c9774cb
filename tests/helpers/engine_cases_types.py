"""Differential cases for the column-type, missing-value and update-value steps: seeded random frames
holding every column kind, steps drawn over them, and the comparison of a step's outcome on Dask or
pandas-on-Spark with the same step on pandas run on the original frame.

An outcome is the frame the step leaves (its columns, the meaning of each column's type, its values
and its row labels in order) or the kind of error raised at the step. A Dask frame whose partitions
disagree with the types it declares, or any engine frame that fails when computed after the step
succeeded, is never pandas' answer.
"""
import math
import random

import numpy as np
import pandas as pd
import pyarrow as pa

from velmoracore.steps import Step, StepParam, StepType
from velmoracore.wrangle import WrangleC

NAN = np.nan
ROWS = 9
# Column name -> kind; every kind a frame of the application can hold.
KINDS = {
    "i": "int64", "x": "float64", "f32": "float32", "n64": "Int64", "F64": "Float64", "flag": "bool",
    "nb": "boolean", "t": "object", "sp": "string[python]", "sa": "string[pyarrow]", "ar": "arrow string",
    "when": "datetime", "dur": "duration", "cat": "category of texts", "catn": "category of numbers",
}
TARGETS = ["Text", "String", "Integer", "Decimal", "Double", "Date Time", "DateTime", "Boolean"]
TECHNIQUES = ["delete", "custom", "minimum", "average", "maximum", "polynomial"]
CUSTOM_VALUES = [None, "0", "7", "2.5", "-1", "abc", "", "x y", "1e3", "nan", "True"]
TEXT_THEMES = {
    "numbers": ["1", "2", "-3", "4", "10", "0"],
    "decimals": ["1.5", "2", "-0.25", "3.75", "1e2"],
    "dates": ["2020-01-02", "2021-03-04", "2019-12-31", "2020-02-29", "2022-07-01"],
    "booleans": ["true", "False", "yes", "NO", "1", "0"],
    "words": ["abc", "Boston", "", "x y", "2020-01-02", "3", "O'Hare"],
}


def _holes(rng, values, none=None):
    """`values` with a random cell or two (at random places) made missing, sometimes none."""
    out = list(values)
    for _ in range(rng.choice([0, 1, 1, 2, 3])):
        out[rng.randrange(len(out))] = none
    return out


def draw_frame(rng):
    """A frame of ROWS rows holding every column kind, missing cells at random places."""
    n = ROWS
    theme = {name: rng.choice(list(TEXT_THEMES)) for name in ("t", "sp", "sa", "ar")}

    def texts(name):
        return [rng.choice(TEXT_THEMES[theme[name]]) for _ in range(n)]

    whole = [rng.randint(-3, 12) for _ in range(n)]
    reals = [rng.choice([0.5, 1.0, 2.0, 2.5, -1.0, 3.0, 0.1, 7.25]) for _ in range(n)]
    days = pd.Timestamp("2020-01-01") + pd.to_timedelta([rng.randint(0, 900) for _ in range(n)], unit="D")
    if rng.random() < 0.5:
        days = days + pd.to_timedelta([rng.choice([0, 0, 6, 12]) for _ in range(n)], unit="h")
    spans = pd.to_timedelta([rng.choice([0, 1, 2, 3, 30]) for _ in range(n)], unit="D")
    if rng.random() < 0.5:
        spans = spans + pd.to_timedelta([rng.choice([0, 90, 3600]) for _ in range(n)], unit="s")
    frame = pd.DataFrame({
        "i": np.array(whole, dtype="int64"),
        "x": np.array(_holes(rng, reals, NAN), dtype="float64"),
        "f32": np.array(_holes(rng, reals, NAN), dtype="float32"),
        "n64": pd.array(_holes(rng, whole), dtype="Int64"),
        "F64": pd.array(_holes(rng, reals), dtype="Float64"),
        "flag": np.array([rng.random() < 0.5 for _ in range(n)], dtype=bool),
        "nb": pd.array(_holes(rng, [rng.random() < 0.5 for _ in range(n)]), dtype="boolean"),
        "t": pd.Series(_holes(rng, texts("t")), dtype=object),
        "sp": pd.array(_holes(rng, texts("sp")), dtype="string[python]"),
        "sa": pd.array(_holes(rng, texts("sa")), dtype="string[pyarrow]"),
        "ar": pd.array(_holes(rng, texts("ar")), dtype=pd.ArrowDtype(pa.string())),
        "when": pd.Series(_holes(rng, list(days), pd.NaT), dtype="datetime64[ns]"),
        "dur": pd.Series(_holes(rng, list(spans), pd.NaT), dtype="timedelta64[ns]"),
        "cat": pd.Categorical(_holes(rng, [rng.choice(["lo", "mid", "hi"]) for _ in range(n)]),
                              categories=["lo", "mid", "hi", "none"]),
        "catn": pd.Categorical(_holes(rng, [rng.choice([1, 2, 5]) for _ in range(n)]), categories=[1, 2, 5, 9]),
    })
    frame.index = pd.Index(range(10, 10 + 2 * n, 2))  # labels that are not positions
    return frame


def step(kind, **params):
    return Step(StepType[kind], {StepParam[k]: v for k, v in params.items()})


def change_type(column, target):
    return step("CHANGE_COLUMN_TYPE", COLUMN_NAME=column, COLUMN_TYPE=target)


def handle_missing(technique, columns=None, value=None):
    params = {"HANDLE_MISSING_TECHNIQUE": technique}
    if columns is not None:
        params["COLUMN_LIST"] = columns
    if value is not None:
        params["HANDLE_MISSING_CUSTOM_VALUE"] = value
    return step("HANDLE_MISSING", **params)


def update_values(column, old, new):
    return step("UPDATE_VALUES", COLUMN_NAME=column, OLD_VALUE=old, NEW_VALUE=new)


def describe(s):
    """A short text of a step for failure reports."""
    params = {k.name: v for k, v in s.step_params.items()}
    return f"{s.step_type.name}{params}"


def draw_change_type(rng, frame):
    return change_type(rng.choice(list(frame.columns)), rng.choice(TARGETS))


def draw_handle_missing(rng, frame):
    technique = rng.choice(TECHNIQUES)
    columns = None
    if rng.random() < 0.75:
        columns = rng.sample(list(frame.columns), min(frame.shape[1], rng.randint(1, 3)))
    elif rng.random() < 0.5:
        columns = []
    value = rng.choice(CUSTOM_VALUES) if technique == "custom" else None
    return handle_missing(technique, columns, value)


def _entered(rng, cell):
    """A value as a user enters it for a cell: its text as a rule, at times the value itself."""
    if pd.isna(cell):
        return None
    if isinstance(cell, np.generic):
        cell = cell.item()
    r = rng.random()
    if r < 0.6:
        return str(cell)
    return cell


def draw_update_values(rng, frame):
    column = rng.choice(list(frame.columns))
    cells = frame[column].tolist()
    r = rng.random()
    if r < 0.6:
        old = _entered(rng, rng.choice(cells))
    elif r < 0.8:
        old = None
    else:
        old = rng.choice(["1", "2.5", "abc", "true", "2020-01-02", 3, 1.5, True])
    donor = frame[rng.choice(list(frame.columns))].tolist()
    r = rng.random()
    if r < 0.45:
        new = _entered(rng, rng.choice(donor))
    elif r < 0.6:
        new = None
    else:
        new = rng.choice(["9", "0.5", "zz", "False", "", 4, 2.5, False])
    return update_values(column, old, new)


DRAWS = {"change type": draw_change_type, "missing values": draw_handle_missing, "update values": draw_update_values}


def draw_cases(kind, count, salt, seed, without=()):
    """`count` (frame, step) cases of one step kind, the same for the same seed and salt; the frames
    lack the columns `without` (kinds an engine cannot hold)."""
    rng = random.Random(f"{seed}-{kind}-{salt}")
    cases = []
    for _ in range(count):
        frame = draw_frame(rng).drop(columns=list(without))
        cases.append((frame, DRAWS[kind](rng, frame)))
    return cases


# ---- outcomes -----------------------------------------------------------------------------------

def meaning(column):
    """What a column's type means to its user: numbers, texts, dates, ... (not how they are held)."""
    dtype = column.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        return "category"
    if isinstance(dtype, pd.ArrowDtype):
        dtype = dtype.numpy_dtype if not pa.types.is_string(dtype.pyarrow_dtype) and \
            not pa.types.is_large_string(dtype.pyarrow_dtype) else pd.StringDtype()
    if isinstance(dtype, pd.StringDtype):
        return "text"
    if pd.api.types.is_bool_dtype(dtype):
        return "bool"
    if pd.api.types.is_integer_dtype(dtype) or pd.api.types.is_float_dtype(dtype):
        return "number"
    if pd.api.types.is_datetime64_any_dtype(dtype):
        return f"datetime {getattr(dtype, 'tz', None)}"
    if pd.api.types.is_timedelta64_dtype(dtype):
        return "duration"
    kinds = {_kind(v) for v in column.tolist() if not _missing(v)}
    if kinds <= {"str"}:
        return "text"
    return "objects of " + ", ".join(sorted(kinds))


def _missing(v):
    try:
        return bool(pd.isna(v))
    except (TypeError, ValueError):
        return False


def _kind(v):
    if isinstance(v, np.generic):
        v = v.item()
    if isinstance(v, bool):
        return "bool"
    if isinstance(v, (int, float)):
        return "number"
    if isinstance(v, str):
        return "str"
    if isinstance(v, (pd.Timestamp, np.datetime64)):
        return "datetime"
    if isinstance(v, (pd.Timedelta, np.timedelta64)):
        return "duration"
    return type(v).__name__


def _cell(v, number_column):
    if _missing(v):
        return ("missing",)
    if isinstance(v, np.generic):
        v = v.item()
    kind = _kind(v)
    if kind == "number" or (number_column and kind == "bool"):
        return ("number" if number_column else type(v).__name__, float(v))
    if kind == "datetime":
        return (kind, pd.Timestamp(v))
    if kind == "duration":
        return (kind, pd.Timedelta(v))
    return (kind, v)


def _same_cell(a, b, tolerance=1e-9):
    if a[0] != b[0]:
        return False
    if isinstance(a[-1], float) and isinstance(b[-1], float):
        return math.isclose(a[-1], b[-1], rel_tol=tolerance, abs_tol=1e-12)
    return a == b


def frame_differences(got, want):
    """Where frame `got` differs from `want` (empty when it gives pandas' answer)."""
    found = []
    if list(got.columns) != list(want.columns):
        return [f"columns {list(got.columns)} where pandas has {list(want.columns)}"]
    if [str(v) for v in got.index] != [str(v) for v in want.index]:
        found.append(f"row labels {list(got.index)} where pandas has {list(want.index)}")
    for name in want.columns:
        g, w = got[name], want[name]
        if meaning(g) != meaning(w):
            found.append(f"{name}: {g.dtype} ({meaning(g)}) where pandas has {w.dtype} ({meaning(w)})")
            continue
        numbers = meaning(w) in ("number", "bool")
        gv, wv = [_cell(v, numbers) for v in g.tolist()], [_cell(v, numbers) for v in w.tolist()]
        # 32-bit numbers agree to their own precision (pandas sums them in 32 bits, the engines in 64).
        tolerance = 1e-6 if "float32" in (str(g.dtype), str(w.dtype)) else 1e-9
        if len(gv) != len(wv) or not all(_same_cell(a, b, tolerance) for a, b in zip(gv, wv)):
            found.append(f"{name}: {g.tolist()} where pandas has {w.tolist()}")
    return found


class Failed:
    """The error a step raised at the step."""

    def __init__(self, error):
        self.kind = type(error)
        self.text = str(error)

    def __repr__(self):
        return f"{self.kind.__name__}({self.text[:160]!r})"


def pandas_outcome(frame, s):
    try:
        return WrangleC().run_step(frame.copy(), s)
    except Exception as error:  # noqa: BLE001 - pandas' failure is the answer to match
        return Failed(error)


def partition_disagreements(out):
    """Partitions of a Dask frame whose column types differ from those the frame declares."""
    import dask

    declared = out._meta.dtypes
    found = []
    for k, part in enumerate(dask.compute(*out.to_delayed())):
        for name, dtype in part.dtypes.items():
            want = declared[name]
            if isinstance(want, pd.CategoricalDtype) and isinstance(dtype, pd.CategoricalDtype):
                continue  # declared categories may be unknown
            if dtype != want:
                found.append(f"partition {k} holds {name} as {dtype}, the frame declares {want}")
    return found


def engine_outcome(frame, s):
    """The step's outcome on a Dask or pandas-on-Spark frame, computed; a failure after the step is a
    text (never pandas' answer)."""
    try:
        out = WrangleC().run_step(frame, s)
    except Exception as error:  # noqa: BLE001 - compared with pandas' failure
        return Failed(error)
    try:
        if hasattr(out, "compute"):
            disagreements = partition_disagreements(out)
            if disagreements:
                return "; ".join(disagreements)
            return out.compute()
        return out.to_pandas()
    except Exception as error:  # noqa: BLE001 - a failure after the step is never pandas' answer
        return f"failed when computed: {type(error).__name__}: {str(error)[:300]}"


def refusal_naming(outcome, engine_words):
    return isinstance(outcome, Failed) and any(w in outcome.text for w in engine_words)


def difference(want, got, engine_words=()):
    """None when `got` gives pandas' answer `want`, else what differs. A refusal whose message names
    the engine (an answer the engine cannot give) is not a difference."""
    if isinstance(got, str):
        return got
    if isinstance(want, Failed):
        if isinstance(got, Failed) and issubclass(got.kind, want.kind):
            return None
        return f"pandas raises {want!r}, the engine gives {got!r}"
    if isinstance(got, Failed):
        return None if refusal_naming(got, engine_words) else f"pandas answers, the engine raises {got!r}"
    found = frame_differences(got, want)
    return "; ".join(found) if found else None


def differences(cases, make, engine_words=()):
    """{case number and step: what differs} over `cases`, the engine frame made by `make(pdf)`."""
    found = {}
    for n, (pdf, s) in enumerate(cases):
        want = pandas_outcome(pdf, s)
        got = engine_outcome(make(pdf), s)
        d = difference(want, got, engine_words)
        if d:
            found[f"{n}: {describe(s)}"] = d
    return found
