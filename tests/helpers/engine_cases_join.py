"""Seeded cases of the join, split, rename and delete steps over a frame holding every column kind,
and their comparison with pandas: a step run on a Dask or pandas-on-Spark frame must give what
pandas gives on the original frame (same columns, values, dtype meaning, row order and row labels),
or fail at the step with the kind of error pandas raises. Self-contained: holds no tests itself."""
import random

import numpy as np
import pandas as pd

from velmoracore.msgbase import InMemoryConnConf
from velmoracore.steps import Step, StepParam, StepType
from velmoracore.wrangle import WrangleC
from wrangle_support import make_frame, to_pandas

NAN = np.nan
FRAME = pd.DataFrame({
    "i": [1, 2, 2, 3, 5, 1, 4, 2],
    "x": [1.0, NAN, 2.0, 2.0, NAN, 3.5, 1.0, 0.5],
    "f32": np.array([1.0, 0.5, NAN, 2.0, 0.5, NAN, 1.0, 3.0], dtype="float32"),
    "n64": pd.array([1, None, 2, 2, None, 3, 1, 4], dtype="Int64"),
    "f64": pd.array([1.0, None, 2.5, 2.5, 0.5, None, 1.0, 4.0], dtype="Float64"),
    "flag": [True, False, True, True, False, False, True, False],
    "nb": pd.array([True, None, False, True, None, False, True, False], dtype="boolean"),
    "t": ["a b", None, "c", "a b", "d e f", "", "c", None],
    "sp": pd.array(["a-b", None, "c", "a-b", "d-e-f", "", "c", "x-"], dtype="string[python]"),
    "sa": pd.array(["a,b", "c", None, "a,b", ",", "d,e,f", "c", None], dtype="string[pyarrow]"),
    "when": pd.to_datetime(["2020-01-02", None, "2020-01-03", "2020-01-02", None, "2021-06-01", "2020-01-03",
                            "2019-12-31"]),
    "dur": pd.to_timedelta(["1 days", None, "2 days", "1 days", "3h", None, "2 days", "0s"]),
    "cat": pd.Categorical(["a", "b", None, "a", "c", None, "b", "a"], categories=["a", "b", "c", "z"]),
    "catn": pd.Categorical([1, 2, None, 1, 3, None, 2, 1]),
})
KINDS = list(FRAME.columns)

# Right-hand key columns: values of each kind, some met on the left, some not, with missing and
# repeated keys.
RIGHT_KEYS = {
    "int": lambda: pd.array([2, 1, 7, 2], dtype="int64"),
    "float": lambda: pd.array([2.0, NAN, 7.0, 1.0], dtype="float64"),
    "float32": lambda: np.array([0.5, NAN, 2.0, 0.5], dtype="float32"),
    "Int64": lambda: pd.array([2, None, 1, 9], dtype="Int64"),
    "Float64": lambda: pd.array([2.5, None, 1.0, 2.5], dtype="Float64"),
    "bool": lambda: np.array([True, False, True, True]),
    "boolean": lambda: pd.array([True, None, None, False], dtype="boolean"),
    "object": lambda: pd.array(["c", None, "a b", "zz"], dtype=object),
    "object with NaN": lambda: pd.array(["a", NAN, "b", "c"], dtype=object),
    "string[python]": lambda: pd.array(["a-b", None, "c", "a"], dtype="string[python]"),
    "string[pyarrow]": lambda: pd.array(["c", None, "a,b", "c"], dtype="string[pyarrow]"),
    "datetime": lambda: pd.to_datetime(["2020-01-02", None, "2020-01-03", "2030-01-01"]),
    "duration": lambda: pd.to_timedelta(["1 days", None, "5 days", "1 days"]),
    "category": lambda: pd.Categorical(["a", None, "b", "q"]),
    "category of numbers": lambda: pd.Categorical([1, None, 3, 8]),
    "number texts": lambda: pd.array(["1", "2", None, "3"], dtype=object),
}
# Right-hand key kinds of the kind of each left column (pandas compares their values as such).
ALIKE = {
    "number": ["int", "float", "float32", "Int64", "Float64"],
    "bool": ["bool", "boolean"],
    "text": ["object", "object with NaN", "string[python]", "string[pyarrow]", "category"],
    "datetime": ["datetime"],
    "duration": ["duration"],
    "category of numbers": ["category of numbers"],
}
KIND_OF = {"i": "number", "x": "number", "f32": "number", "n64": "number", "f64": "number", "flag": "bool",
           "nb": "bool", "t": "text", "sp": "text", "sa": "text", "when": "datetime", "dur": "duration",
           "cat": "text", "catn": "category of numbers"}
TECHNIQUES = ["inner", "left", "right", "outer", "cross", "Left", "INNER", "Outer"]
SEPARATORS = [" ", "-", ",", "a", ", ", "b-", "|"]
SPLITS = [None, -1, 0, 1, 2, 5]


def step(kind, **params):
    return Step(StepType[kind], {StepParam[k]: v for k, v in params.items()})


def join_step(right, left_key, right_key, technique="inner", suffix="_r", summary=False):
    return step("JOIN", CONN_CONF=InMemoryConnConf(right), LEFT_KEY_COLUMN_NAME=left_key,
                RIGHT_KEY_COLUMN_NAME=right_key, JOIN_TECHNIQUE=technique, JOIN_SUFFIX_FOR_OVERLAP=suffix,
                JOIN_SUMMARY_COLUMN=summary)


class Case:
    """A drawn step; `order` (joins) tells the row order pandas documents for it."""

    def __init__(self, label, step, order=None):
        self.label, self.step, self.order = label, step, order


class JoinOrder:
    """The row order pandas documents for a join: the left rows in their order, each with its right
    rows in theirs (the right rows first for a right join); an outer join's keys in order."""

    def __init__(self, right, left_key, right_key, how, suffix):
        self.right, self.left_key, self.right_key, self.how, self.suffix = right, left_key, right_key, how, suffix

    def documented(self, frame, want):
        """pandas' answer `want` in the documented order (pandas itself strays from it for some
        keys of repeated values)."""
        if self.how not in ("inner", "left", "right", "cross"):
            return want
        k = {"how": self.how, "suffixes": ("", self.suffix)}
        if self.how != "cross":
            k.update(left_on=self.left_key, right_on=self.right_key)
        positions = frame.assign(__l=range(len(frame))).merge(self.right.assign(__r=range(len(self.right))), **k)
        by = ["__r", "__l"] if self.how == "right" else ["__l", "__r"]
        order = positions.reset_index(drop=True).sort_values(by, kind="stable").index
        return want.iloc[order].reset_index(drop=True)


def right_frame(rng, key_kind, key_name):
    """A small right-hand frame: the key, a payload, and at times a column the left frame has too."""
    keys = pd.Series(RIGHT_KEYS[key_kind]())
    right = pd.DataFrame({key_name: keys, "v": list(range(10, 10 + len(keys)))})
    if rng.random() < 0.4:
        right[rng.choice([c for c in ("x", "t", "cat", "flag") if c != key_name])] = [0.5, None, 1.5, 2.5]
    return right


def draw_joins(rng, count):
    """Joins on every left column kind in turn, then on drawn ones; the right key is of the left
    key's kind more often than not."""
    cases = []
    for n in range(count):
        left_key = KINDS[n] if n < len(KINDS) else rng.choice(KINDS)
        alike = n < len(KINDS) or rng.random() < 0.6
        key_kind = rng.choice(ALIKE[KIND_OF[left_key]] if alike else list(RIGHT_KEYS))
        right_key = left_key if rng.random() < 0.6 else "rk"
        right = right_frame(rng, key_kind, right_key)
        technique = rng.choice(TECHNIQUES)
        suffix = rng.choice(["_r", "_r", "", "_x"])
        summary = rng.random() < 0.3
        label = f"join {technique} {left_key}~{right_key}({key_kind}) suffix={suffix!r} summary={summary}"
        cases.append(Case(label, join_step(right, left_key, right_key, technique, suffix, summary),
                          JoinOrder(right, left_key, right_key, technique.lower(), suffix)))
    return cases


def draw_splits(rng, count):
    cases = []
    for _ in range(count):
        column = rng.choice(["t", "sp", "sa", "t", "sp", "sa", "cat", "x"])
        params = {"COLUMN_NAME": column, "SPLIT_USING": rng.choice(SEPARATORS)}
        n = rng.choice(SPLITS)
        if n is not None:
            params["NUMBER_OF_SPLITS"] = n
        cases.append(Case(f"split {params}", step("SPLIT_COLUMN", **params)))
    return cases


def draw_renames(rng, count):
    cases = []
    for _ in range(count):
        if rng.random() < 0.5:
            source = rng.choice(KINDS + ["nope"])
            target = rng.choice(KINDS) if rng.random() < 0.3 else rng.choice(["renamed", "z", source])
            cases.append(Case(f"rename {source}->{target}",
                              step("RENAME_COLUMN", FROM_COLUMN_NAME=source, TO_COLUMN_NAME=target)))
        else:
            names = rng.sample(KINDS, rng.randint(0, 3)) + (["nope"] if rng.random() < 0.2 else [])
            cases.append(Case(f"delete {names}", step("DELETE_COLUMNS", COLUMN_LIST=names)))
    return cases


def draw(kind, count, salt, seed):
    rng = random.Random(f"{seed}-{kind}-{salt}")
    return {"join": draw_joins, "split": draw_splits, "rename": draw_renames}[kind](rng, count)


# ---- comparison --------------------------------------------------------------------------------

def frame_of(engine, pdf, request, parts=3):
    """`pdf` as a frame of `engine` (Dask with `parts` partitions; the test's Spark session)."""
    return make_frame(engine, pdf, request.getfixturevalue("spark_pandas") if engine == "spark" else None, parts)


def meaning(dtype):
    """What a column type says of its values: texts held as objects or as strings are texts alike,
    every width of a numpy number is one kind."""
    if isinstance(dtype, pd.CategoricalDtype):
        return ("category", meaning(dtype.categories.dtype), tuple(dtype.categories))
    if isinstance(dtype, pd.StringDtype) or (isinstance(dtype, pd.ArrowDtype) and "string" in str(dtype)):
        return "text"
    if isinstance(dtype, pd.ArrowDtype):
        return ("arrow", str(dtype))
    name = str(dtype)
    if name in ("object", "str"):
        return "object"
    for prefix, kind in (("int", "int"), ("uint", "int"), ("Int", "Int"), ("UInt", "Int"), ("float", "float"),
                         ("Float", "Float"), ("datetime64", "datetime"), ("timedelta64", "duration")):
        if name.startswith(prefix):
            return kind
    return name


def cells(column):
    def one(v):
        if isinstance(v, (list, tuple)):
            return tuple(v)
        return None if pd.isna(v) else v
    return [one(v) for v in column.astype(object).tolist()]


def text_only(column):
    """A column of objects holding only texts (or nothing) is a column of texts."""
    return all(isinstance(v, str) for v in column.dropna().tolist())


def how_differs(want, got, labels=True, types=None):
    """None when `got` is pandas' answer `want`, else what differs (`labels`: the row labels too;
    `types`: the column types got must have, where they are not want's)."""
    if list(got.columns) != list(want.columns):
        return f"columns {list(got.columns)} instead of {list(want.columns)}"
    if labels and got.index.tolist() != want.index.tolist():
        return f"row labels {got.index.tolist()} instead of {want.index.tolist()}"
    for k in range(want.shape[1]):
        w, g = want.iloc[:, k], got.iloc[:, k]
        mw, mg = meaning(w.dtype), meaning(g.dtype)
        # (where the declared type is wider than pandas' on this frame, the computed column is of
        # either: pandas on Spark brings a column of objects holding Booleans alone back as Booleans)
        ruled = meaning(types[want.columns[k]]) if types else mw
        texts = {mw, mg} <= {"object", "text"} and text_only(w) and text_only(g)
        if mg not in (mw, ruled) and not texts:
            return f"column {want.columns[k]!r}: type {g.dtype} instead of {w.dtype}"
        if cells(g) != cells(w):
            return f"column {want.columns[k]!r}: {cells(g)} instead of {cells(w)}"
    return None


def row_sorted(frame):
    """The rows in an order of their own (for answers whose row order the engine does not keep)."""
    keys = [repr(tuple(cells(frame.iloc[k]))) for k in range(len(frame))]
    order = sorted(range(len(frame)), key=keys.__getitem__)
    return frame.iloc[order].reset_index(drop=True)


def differences(cases, make, frame=FRAME, labels=True, unordered=(), refusals=(), refused=None):
    """The cases whose step on `make(frame)` differs from the step on pandas' copy of `frame`.
    `unordered`: the join techniques whose row order the engine does not give (compared as rows;
    the row labels are still 0..n-1). `refusals`: the beginnings of the engine's own refusals at the
    step (ValueError) where pandas' answer cannot be had on it; such cases go to `refused` (a dict)."""
    found = {}
    for case in cases:
        label, s = case.label, case.step
        try:
            want = WrangleC().run_step(frame.copy(), s)
        except Exception as error:  # noqa: BLE001 - the step must fail where pandas fails
            want = error
        try:
            out = WrangleC().run_step(make(frame), s)
        except Exception as error:  # noqa: BLE001 - compared with pandas' failure
            if isinstance(error, ValueError) and str(error).startswith(tuple(refusals)):
                if refused is not None:
                    refused[label] = str(error)
            elif not isinstance(want, Exception) or not isinstance(error, type(want)):
                found[label] = f"failed at the step: {type(error).__name__}: {str(error)[:300]}"
            continue
        if isinstance(want, Exception):
            found[label] = f"succeeded where pandas raises {type(want).__name__}: {str(want)[:200]}"
            continue
        try:
            got = to_pandas(out)
        except Exception as error:  # noqa: BLE001 - a failure after the step is never pandas' answer
            found[label] = f"failed when computed: {type(error).__name__}: {str(error)[:300]}"
            continue
        # A join declares by rule the types that hold a side's gap, where pandas' types on this
        # frame may be narrower (no row misses that side).
        types = join_types_by_rule(frame, s) if s.step_type == StepType.JOIN and want.columns.is_unique else None
        declared = [c for c in (types or {})
                    if meaning(types[c]) != meaning(want.dtypes[c]) and meaning(out.dtypes[c]) != meaning(types[c])
                    and not {meaning(out.dtypes[c]), meaning(types[c])} <= {"object", "text"}]
        if declared:
            found[label] = f"declared {[str(out.dtypes[c]) for c in declared]} of {declared}, not the rule's types"
            continue
        why = how_differs(want, got, labels, types)
        if why and case.order is not None:
            if case.order.how in unordered:
                if got.index.tolist() == list(range(len(got))):
                    why = how_differs(row_sorted(want), row_sorted(got), labels, types)
            elif how_differs(case.order.documented(frame, want), got, labels, types) is None:
                why = None
        if why:
            found[label] = why
    return found


def _unmet_key(column, other, side):
    """A key value that neither `column` nor `other` holds, of `column`'s kind, another for each
    `side` (1 or 2)."""
    if isinstance(column.dtype, pd.CategoricalDtype):
        return None
    kind = getattr(column.dtype, "kind", "O")
    if kind in "iuf":
        values = pd.concat([column, other], ignore_index=True).astype(object)
        numbers = [v for v in values.dropna().tolist() if isinstance(v, (int, float, np.number)) and not isinstance(v, bool)]
        return (max(numbers) if numbers else 0) + 1000 * side
    if kind == "b":
        return None
    if kind == "M":
        return pd.Timestamp(f"219{side}-12-31", tz=getattr(column.dtype, "tz", None))
    if kind == "m":
        return pd.Timedelta(days=99990 + side)
    return f"__no_key_of_the_other_side_{side}__"


def _with_row_alone(frame, key, other_key, side):
    """`frame` with one more row, a copy of its first, whose key meets no key of the other side."""
    if len(frame) == 0:
        return None
    value = _unmet_key(frame[key], other_key, side)
    if value is None:
        return None
    row = frame.iloc[[0]].copy()
    row[key] = pd.Series([value], index=row.index).astype(frame[key].dtype)
    return pd.concat([frame, row], ignore_index=True)


def join_types_by_rule(left, s):
    """The column types the lazy engines declare for the join step `s` on `left`: pandas' types
    where each side the join's kind may leave without a row (the right columns of a left or outer
    join, the left ones of a right or outer join) is left without one by a key the other side
    lacks: the types that hold every answer pandas could give. None where no such key is made."""
    params = s.step_params
    technique = str(params[StepParam.JOIN_TECHNIQUE]).lower()
    right = params[StepParam.CONN_CONF].df
    if technique not in ("left", "right", "outer"):
        return dict(WrangleC().run_step(left.copy(), s).dtypes)
    lk, rk = params[StepParam.LEFT_KEY_COLUMN_NAME], params[StepParam.RIGHT_KEY_COLUMN_NAME]
    gapped_left, gapped_right = left, right
    if technique in ("left", "outer"):
        gapped_left = _with_row_alone(left, lk, right[rk], 1)
    if technique in ("right", "outer"):
        gapped_right = _with_row_alone(right, rk, left[lk], 2)
    if gapped_left is None or gapped_right is None:
        # (no key the other side lacks can be made: a side's whole numbers and Booleans in pandas'
        # types with a gap, a key of one name in pandas' own type)
        types = dict(WrangleC().run_step(left.copy(), s).dtypes)
        names = list(types)
        for n, name in enumerate(names):
            left_side = n < len(left.columns)
            gap = technique == "outer" or (technique == "left") != left_side
            if (lk == rk and left_side and left.columns[n] == lk) or name == "_join_summary" or not gap:
                continue
            kind = getattr(types[name], "kind", "")
            if isinstance(types[name], np.dtype) and kind in "iu":
                types[name] = np.dtype("float64")
            elif isinstance(types[name], np.dtype) and kind == "b":
                types[name] = np.dtype("object")
        return types
    ruled = Step(StepType.JOIN, {**params, StepParam.CONN_CONF: InMemoryConnConf(gapped_right)})
    return dict(WrangleC().run_step(gapped_left.copy(), ruled).dtypes)
