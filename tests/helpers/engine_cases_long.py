"""Property cases over long frames: a frame of more rows than the 1 024 a step is tried on, in
several Dask partitions or Spark batches, holding every column kind, whose trouble (missing cells,
zero divisors, texts among numbers, values a function refuses) begins only after the first rows and
only in a later partition; steps of every kind drawn over each column kind; and the outcome of a
step on Dask (synchronous scheduler) or pandas on Spark against pandas' on the same rows.

A lazy outcome agrees when its computed frame gives pandas' answer and every part held the types
declared: each computed Dask partition those of the frame's meta, each pandas-on-Spark batch the
step's function returns those it told Spark (checked before Spark converts the batch). Where pandas
fails at the step, the engine fails too, with an error of pandas' kind: at the step, or at the
compute with a note naming the step. Self-contained: holds no tests itself."""
import contextlib
import inspect
import warnings

import numpy as np
import pandas as pd

from engine_cases_join import join_step
from engine_cases_steps import CODES, REFUSALS, describe, difference, how_differs, param, sort_keys
from engine_cases_steps import _rows, _to_precision
from engine_cases_types import Failed, step
from velmoracore.wrangle import WrangleC

NAN = np.nan
# Columns by kind, each of a name of its own.
COLUMNS = {
    "int64": "i", "float64": "x", "Int64": "n", "boolean": "b", "object texts": "t", "object mixed": "m",
    "string[python]": "sp", "string[pyarrow]": "sa", "NaN-marked str": "sn", "datetime64 with gaps": "d",
    "category": "c",
}
KIND_OF = {name: kind for kind, name in COLUMNS.items()}
# pandas on Spark holds one type of value per column: a column of numbers and texts it cannot hold.
SPARK_LACKS = ("object mixed",)
WORDS = ["Boston MA", "oslo", "x", "a-b", "say hi", "Rome", "b c d", "O'Hare"]
LATE_WORDS = ["", "zz top", "a-b-c-d", "Ünïcode é"]


def long_frame(rows, late):
    """A frame of `rows` rows, every column kind, whose trouble begins at row `late` (> 1 024): before
    it no cell is missing, no whole number is 0 or negative, the mixed column holds numbers alone and
    the texts hold no late word; from it on every fifth row holds trouble."""
    pos = np.arange(rows)
    bad = (pos >= late) & (pos % 5 == late % 5)
    worse = (pos >= late) & (pos % 5 == (late + 2) % 5)
    whole = pos % 37 + 1
    i = np.where(bad, 0, np.where(worse, -3, whole)).astype("int64")
    x = np.where(bad, NAN, np.where(worse, 0.0, whole / 4))
    n = pd.array(np.where(worse, 0, whole), dtype="Int64")
    n[bad] = pd.NA
    b = pd.array(whole % 3 == 0, dtype="boolean")
    b[bad] = pd.NA
    words = np.array([WORDS[k % len(WORDS)] for k in pos], dtype=object)
    words[worse] = [LATE_WORDS[k % len(LATE_WORDS)] for k in pos[worse]]
    t = words.copy()
    t[bad] = None
    mixed = np.array([int(k % 11) for k in pos], dtype=object)
    mixed[worse] = [("abc" if k % 2 else 2.5) for k in pos[worse]]
    mixed[bad] = None
    # few distinct dates (a one-hot of them stays narrow), over a year and more
    dates = pd.Series(pd.Timestamp("2020-01-01") + pd.to_timedelta((pos % 23) * 17, unit="D") +
                      pd.to_timedelta(pos % 3 * 6, unit="h"))
    dates[bad] = pd.NaT
    cat = pd.Series(pd.Categorical([["lo", "mid", "hi"][k % 3] for k in pos], categories=["lo", "mid", "hi", "late"]))
    cat[worse] = "late"
    cat[bad] = NAN
    frame = pd.DataFrame({
        "i": i, "x": x, "n": n, "b": b, "t": pd.Series(t, dtype=object), "m": pd.Series(mixed, dtype=object),
        "sp": pd.array(t, dtype="string[python]"), "sa": pd.array(t, dtype="string[pyarrow]"),
        "sn": pd.Series(t, dtype=pd.StringDtype("python", na_value=np.nan)), "d": dates, "c": cat,
    })
    return frame


# ---- steps of each kind over one column ----------------------------------------------------------

NUMBERS = ("int64", "float64", "Int64")
TEXTS = ("object texts", "string[python]", "string[pyarrow]", "NaN-marked str")
FORMULAS = {
    "number": ["col[{c}] * 2", "col[{c}] / col[i]", "MOD(col[{c}], col[i])", "QUOTIENT(col[{c}], col[i])",
               "ROUND(col[{c}] / 4, 1)", "FACT(col[{c}])", "MAX(col[{c}], 1)", "TEXT(col[{c}])",
               "col[{c}] // col[i]", "IF(col[{c}] > 3, col[{c}], 0.5)"],
    "text": ["LEN(col[{c}])", "UPPER(col[{c}])", "TRIM(col[{c}])", "CONCAT(col[{c}], '-')",
             "IF(LEN(col[{c}]) > 2, col[i], col[x])"],
    "bool": ["IF(col[{c}], 1, 0)", "IF(col[{c}], col[i], col[x])"],
    "datetime": ["YEAR(col[{c}])", "MONTH(col[{c}])", "DAY(col[{c}])"],
    "other": ["LEN(col[{c}])", "TEXT(col[{c}])", "col[{c}] * 2"],
}
# Row-wise formulas: user-defined functions, worked row by row.
UDFS = {
    "UDF_HALF(col[{c}])": "def udf_half(v):\n    return v // 2 if v < 3 else v / 2\n",
    "UDF_SHOWN(col[{c}])": "def udf_shown(v):\n    return str(v)[:3]\n",
    "UDF_SIZE(col[{c}])": "def udf_size(v):\n    return len(v) if isinstance(v, str) else 0\n",
}
FILTERS = {
    "number": ["col[{c}] > 5", "col[{c}] != BLANK", "col[{c}] == 0", "col[{c}] / col[i] > 1"],
    "text": ["col[{c}] == 'oslo'", "col[{c}].contains('o')", "col[{c}] > 'b'", "col[{c}] == BLANK",
             "col[{c}].startswith('a')"],
    "bool": ["col[{c}] == True", "col[{c}] != BLANK"],
    "datetime": ["col[{c}] > '2020-06-01'", "col[{c}] == BLANK"],
    "other": ["col[{c}] == 'lo'", "col[{c}] != BLANK", "col[{c}] > 3"],
}
TARGETS = ["Text", "Integer", "Decimal", "Date Time", "Boolean"]
FILLS = ["custom", "minimum", "average", "maximum", "polynomial"]
CUSTOM = ["0", "7", "2.5", "abc", None]
# Aggregations pandas answers for a column of each kind.
AGGREGATIONS = {
    "number": ["sum", "mean", "min", "max", "count", "median", "nunique", "first"],
    "text": ["count", "nunique", "first", "last", "size"],
    "bool": ["sum", "mean", "any", "count"],
    "datetime": ["min", "max", "count", "first"],
    "other": ["count", "nunique", "first", "size"],
}


def family(kind):
    if kind in NUMBERS:
        return "number"
    if kind in TEXTS:
        return "text"
    return {"boolean": "bool", "datetime64 with gaps": "datetime"}.get(kind, "other")


def right_keys(kind, frame, column):
    """A right-hand key column of the left key's kind: values the left holds early and late, one it
    lacks, a missing one, a repeated one."""
    values = frame[column]
    early, later = values.iloc[3], values.iloc[len(values) - 1]
    keys = pd.Series([early, later, early, values.iloc[7]], dtype=values.dtype)
    keys.iloc[3] = NAN if kind != "int64" else 99999
    return keys


def step_over(kind, column, frame, pick):
    """A step of `kind` over `column` of `frame`; `pick(name, options)` draws one of `options`."""
    fam = family(KIND_OF[column])
    if kind == "formula":
        text = pick("formula", FORMULAS[fam])
        return step("RUN_FORMULA", NEW_COLUMN_NAME="fx", FORMULA_EXPRESSION=text.format(c=column))
    if kind == "row-wise formula":
        text = pick("udf", list(UDFS))
        return step("RUN_FORMULA", NEW_COLUMN_NAME="fx", FORMULA_EXPRESSION=text.format(c=column),
                    UDF_DEF_CODE_LIST=[UDFS[text]])
    if kind == "filter":
        return step("RUN_FILTER", FILTER_EXPRESSION=pick("filter", FILTERS[fam]).format(c=column))
    if kind == "sort":
        by = pick("by", [[column], [column, "i"], ["b", column]])
        return step("SORT", COLUMN_LIST=by, ASCENDING_LIST=pick("ascending", [[True] * len(by), [False] * len(by)]))
    if kind == "join":
        right = pd.DataFrame({"rk": right_keys(KIND_OF[column], frame, column), "v": [10, 11, 12, 13]})
        return join_step(right, column, "rk", pick("how", ["inner", "left", "right", "outer"]), "_r",
                         pick("summary", [False, True]))
    if kind == "group by":
        if pick("keyed", [True, False]):
            return step("GROUP_BY", COLUMN_LIST=[column],
                        GROUP_BY_AGG_DICT={"x": [pick("aggregation", AGGREGATIONS["number"])]})
        return step("GROUP_BY", COLUMN_LIST=["c" if column != "c" else "t"],
                    GROUP_BY_AGG_DICT={column: [pick("aggregation", AGGREGATIONS[fam])]})
    if kind == "change type":
        return step("CHANGE_COLUMN_TYPE", COLUMN_NAME=column, COLUMN_TYPE=pick("target", TARGETS))
    if kind == "Date Time":
        return step("CHANGE_COLUMN_TYPE", COLUMN_NAME=column, COLUMN_TYPE="Date Time")
    if kind == "fill":
        technique = pick("technique", FILLS)
        params = {"HANDLE_MISSING_TECHNIQUE": technique, "COLUMN_LIST": [column]}
        if technique == "custom":
            params["HANDLE_MISSING_CUSTOM_VALUE"] = pick("value", CUSTOM)
        return step("HANDLE_MISSING", **params)
    if kind == "delete missing":
        return step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=pick("subset", [[column], []]))
    if kind == "split":
        params = {"COLUMN_NAME": column, "SPLIT_USING": pick("separator", [" ", "-"])}
        limit = pick("splits", [None, 1, 2])
        if limit is not None:
            params["NUMBER_OF_SPLITS"] = limit
        return step("SPLIT_COLUMN", **params)
    if kind == "rename":
        return step("RENAME_COLUMN", FROM_COLUMN_NAME=column, TO_COLUMN_NAME=pick("to", ["renamed", "i"]))
    if kind == "delete":
        return step("DELETE_COLUMNS", COLUMN_LIST=[column])
    if kind == "one-hot":
        return step("ONE_HOT", COLUMN_NAME=column, COLUMN_PREFIX="oh")
    if kind == "categorical map":
        return step("CATEGORICAL_MAP", COLUMN_NAME=column, COLUMN_SUFFIX="code")
    if kind == "update values":
        cells = frame[column]
        old = pick("old", [_entered(cells.iloc[4]), _entered(cells.iloc[len(cells) - 1]), None])
        new = pick("new", [_entered(cells.iloc[9]), "0", "zz", None])
        return step("UPDATE_VALUES", COLUMN_NAME=column, OLD_VALUE=old, NEW_VALUE=new)
    if kind == "custom code":
        code = pick("code", CODES).format(c=repr(column), d=repr("i" if column != "i" else "x"), n=repr("new"))
        return step("RUN_CODE", CODE_BLOCK=code, CODE_BLOCK_IS_ENCODED=False)
    raise ValueError(kind)


def _entered(cell):
    """A cell's value as a user types it (its text), None for a missing cell."""
    if pd.isna(cell):
        return None
    if isinstance(cell, np.generic):
        cell = cell.item()
    return str(cell)


STEP_KINDS = ["formula", "row-wise formula", "filter", "sort", "join", "group by", "change type", "Date Time", "fill",
              "delete missing", "split", "rename", "delete", "one-hot", "categorical map", "update values",
              "custom code"]


# ---- Spark batches as the step's function returns them -------------------------------------------

BATCH_MARK = "batch holds other types than declared"


def _declared_types(fn):
    """{position: (pandas dtype, Spark type)} pandas on Spark is told for fn's answer, or None where it
    is told none (it then finds the type from the frame's first rows)."""
    from pyspark.pandas.typedef import DataFrameType, SeriesType, infer_return_type

    try:
        if inspect.getfullargspec(fn).annotations.get("return") is None:
            return None
    except TypeError:
        return None
    told = infer_return_type(fn)
    if isinstance(told, SeriesType):
        return [(told.dtype, told.spark_type)]
    if isinstance(told, DataFrameType):
        return [(d, f.dataType) for d, f in zip(told.dtypes, told.spark_type.fields)]
    return None


def _holds(column, dtype, spark_type):
    """Whether a batch's `column` holds the declared type: the same pandas type, or objects (or texts)
    of Spark's kind of value alone where pandas on Spark is told numpy's texts or Booleans."""
    if column.dtype == dtype:
        return True
    if isinstance(dtype, np.dtype) and dtype.kind in "mM" and column.dtype.kind == dtype.kind and \
            np.datetime_data(dtype)[0] == "generic":
        return True  # told dates (durations) of no unit: Spark's own unit is taken
    name = type(spark_type).__name__
    if name not in ("StringType", "BooleanType") or column.dtype != object and not isinstance(
            column.dtype, pd.StringDtype):
        return False
    kind = str if name == "StringType" else (bool, np.bool_)
    return all(isinstance(v, kind) for v in column.dropna().tolist())


def checked_batches(fn):
    """`fn` told pandas on Spark the same return type, failing a batch whose answer holds other types
    than that (or, told none, than the first answer's, on which pandas on Spark bases the type)."""
    declared = _declared_types(fn)
    seen = {"types": None if declared is None else declared}

    def checked(part, *args, **kwargs):
        answer = fn(part, *args, **kwargs)
        columns = [answer] if isinstance(answer, pd.Series) else [answer.iloc[:, k] for k in range(answer.shape[1])]
        if seen["types"] is None:
            seen["types"] = [(c.dtype, None) for c in columns]
            return answer
        for k, (column, (dtype, spark_type)) in enumerate(zip(columns, seen["types"])):
            held = _holds(column, dtype, spark_type) if spark_type is not None else column.dtype == dtype
            if not held:
                raise TypeError(f"{BATCH_MARK}: column {k} ({column.name!r}) of a batch of {len(part)} rows is "
                                f"{column.dtype}, declared {dtype} ({spark_type})")
        return answer

    checked.__signature__ = inspect.signature(fn) if declared is not None else inspect.Signature(
        [inspect.Parameter("part", inspect.Parameter.POSITIONAL_OR_KEYWORD)])
    if declared is not None:
        checked.__annotations__ = {"return": inspect.getfullargspec(fn).annotations["return"]}
    return checked


@contextlib.contextmanager
def spark_batches_checked(monkeypatch):
    """While it lasts, every function a step gives pandas on Spark's transform_batch and apply_batch
    is run through checked_batches."""
    import sys

    from pyspark import cloudpickle
    from pyspark.pandas import accessors

    # Spark's Python workers cannot import this module (it is no package's): the checks travel by value.
    cloudpickle.register_pickle_by_value(sys.modules[__name__])

    for cls in (accessors.PandasOnSparkFrameMethods, accessors.PandasOnSparkSeriesMethods):
        for name in ("transform_batch", "apply_batch"):
            own = getattr(cls, name, None)
            if own is None:
                continue

            def through(self, func, *args, _own=own, **kwargs):
                return _own(self, checked_batches(func), *args, **kwargs)

            monkeypatch.setattr(cls, name, through)
    yield


# ---- outcomes -------------------------------------------------------------------------------------

def pandas_outcome(frame, s):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return WrangleC().run_step(frame.copy(), s)
        except Exception as error:  # noqa: BLE001 - pandas' failure is the answer to match
            return Failed(error)


class LateFailure:
    """An error raised when the engine's frame was computed, after the step succeeded."""

    def __init__(self, error):
        self.kind = type(error)
        self.text = str(error) + "".join(getattr(error, "__notes__", []))

    def __repr__(self):
        return f"failed when computed: {self.kind.__name__}({self.text[:400]!r})"


def dask_computed(out, scheduler="synchronous"):
    """The Dask frame `out` computed partition by partition, or what is wrong: a partition holding
    other types (or columns) than the meta declares, a failure (LateFailure)."""
    import dask

    from dask_partitions import same_type

    meta = out._meta.dtypes
    try:
        parts = dask.compute(*out.to_delayed(), scheduler=scheduler)
    except Exception as error:  # noqa: BLE001 - compared with pandas' failure
        return LateFailure(error)
    wrong = []
    for k, part in enumerate(parts):
        if list(part.columns) != list(meta.index):
            wrong.append((k, "columns", list(part.columns)))
            continue
        wrong += [(k, c, str(part.dtypes.iloc[j]), str(meta.iloc[j])) for j, c in enumerate(meta.index)
                  if not same_type(part.dtypes.iloc[j], meta.iloc[j])]
    if wrong:
        return f"partitions hold other types than declared: {wrong[:6]}"
    return pd.concat(parts) if parts else out._meta


def spark_computed(out):
    try:
        return out.to_pandas()
    except Exception as error:  # noqa: BLE001 - compared with pandas' failure
        if BATCH_MARK in str(error):
            return f"{BATCH_MARK}: {str(error)[str(error).index(BATCH_MARK):][:300]}"
        return LateFailure(error)


def engine_outcome(frame, s, scheduler="synchronous"):
    """The step's outcome on the engine's frame; Dask's computed by `scheduler` (None: the cluster's,
    which alone reads partitions kept on its workers)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            out = WrangleC().run_step(frame, s)
        except Exception as error:  # noqa: BLE001 - compared with pandas' failure
            return Failed(error)
        return dask_computed(out, scheduler) if hasattr(out, "to_delayed") else spark_computed(out)


def names_the_step(failure):
    return " step" in failure.text and "failed on rows" in failure.text


def outcome_difference(want, got, s, unordered=False):
    """None where the engine's outcome `got` agrees with pandas' `want` for step `s`, else what
    differs. A refusal at the step naming the engine, where pandas answers, is no difference."""
    if isinstance(got, LateFailure):
        if isinstance(want, Failed) and (issubclass(got.kind, want.kind) or want.kind.__name__ in got.text) \
                and names_the_step(got):
            return None
        if isinstance(want, Failed):
            return f"pandas raises {want!r} at the step; the engine {got!r}, not naming the step"
        return f"pandas answers; the engine {got!r}"
    if isinstance(got, Failed) and not isinstance(want, Failed) and any(w in got.text for w in REFUSALS):
        return None
    if not isinstance(want, Failed) and not isinstance(got, (Failed, str)):
        want = widened(want, got)
    said = difference(want, got, sort_keys(s))
    if said and unordered and not isinstance(want, Failed) and not isinstance(got, (Failed, str)):
        said = how_differs(_rows(_to_precision(want)), _rows(_to_precision(got)))
    return said


def widened(want, got):
    """pandas' answer `want` with its whole numbers (and flags) held as numbers with a fraction where
    the engine's column of that name is one: the lazy engines declare the type that holds every
    answer pandas could give on rows of the input's types, which is wider than pandas' own on a
    given frame where no zero divisor or missing cell met the answer (the values still compare)."""
    if not want.columns.is_unique or not got.columns.is_unique:
        return want
    wider = {}
    for name in want.columns.intersection(got.columns):
        held, own = got[name].dtype, want[name].dtype
        if pd.api.types.is_float_dtype(held) and not pd.api.types.is_float_dtype(own) and (
                pd.api.types.is_integer_dtype(own) or pd.api.types.is_bool_dtype(own)) and \
                not isinstance(own, pd.CategoricalDtype):
            wider[name] = held
    return want.astype(wider) if wider else want


def unordered(s, parts):
    """Whether the engine gives the step's rows in an order of its own: a right or outer join of
    several Dask partitions."""
    return parts > 1 and s.step_type.name == "JOIN" and param(s, "JOIN_TECHNIQUE") in ("right", "outer")


__all__ = ["COLUMNS", "KIND_OF", "SPARK_LACKS", "STEP_KINDS", "describe", "engine_outcome", "long_frame",
           "outcome_difference", "pandas_outcome", "spark_batches_checked", "step_over", "unordered"]
