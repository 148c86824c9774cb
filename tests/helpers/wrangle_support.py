"""Helpers the step-engine tests share: steps from keyword parameters, frames of each engine."""
import contextlib
import itertools

import numpy as np  # noqa: F401
import pandas as pd
import pytest

from velmoracore.steps import Step, StepParam, StepType
from velmoracore.wrangle import WrangleC

ENGINES = ("pandas", "dask", "spark")


def step(kind, **params):
    """A validated Step of `kind` with its parameters given by StepParam name."""
    return Step(StepType[kind], {StepParam[k]: v for k, v in params.items()})


def make_frame(engine, pdf, spark=None, parts=2):
    """`pdf` as a frame of `engine` (Dask with `parts` partitions)."""
    if engine == "pandas":
        return pdf.copy()
    if engine == "dask":
        import dask.dataframe as dd

        return dd.from_pandas(pdf, npartitions=parts)
    if engine == "spark":
        return spark.from_pandas(pdf)
    raise ValueError(engine)


def to_pandas(frame):
    """The computed pandas form of a frame of any engine."""
    if hasattr(frame, "compute"):
        return frame.compute()
    if hasattr(frame, "to_pandas"):
        return frame.to_pandas()
    return frame


@contextlib.contextmanager
def plain_dask_text():
    """Dask keeps text columns as object dtype, as pandas 2 does (no pyarrow strings)."""
    import dask

    with dask.config.set({"dataframe.convert-string": False}):
        yield


@pytest.fixture
def plain_text():
    """plain_dask_text for the whole test."""
    with plain_dask_text():
        yield


def query_rows(frame, expression):
    """The index labels pandas' query keeps for the filter step's query text."""
    from velmoracore.bedrock import VMREng

    text = WrangleC._convert_filter_to_query(expression, VMREng.PANDAS)
    return frame.query(text, **({"engine": "python"} if ".str." in text else {})).index.tolist()


def filter_differences(frame, expressions):
    """Where the filter step on `frame` (of any engine) differs from pandas' query on the same data
    and dtypes: other rows, or a failure of another kind, or one raised only when computed."""
    reference = to_pandas(frame)
    found = {}
    for e in expressions:
        try:
            want = sorted(query_rows(reference, e))
        except Exception as error:  # noqa: BLE001 - the step must fail where pandas fails
            want = type(error)
        try:
            out = WrangleC().run_step(frame, step("RUN_FILTER", FILTER_EXPRESSION=e))
        except Exception as error:  # noqa: BLE001 - compared with pandas' failure
            got = type(error)
        else:
            try:
                got = sorted(to_pandas(out).index.tolist())
            except Exception as error:  # noqa: BLE001 - a failure after the step is never pandas' answer
                got = f"failed when computed: {type(error).__name__}: {error}"
        if got != want and not (isinstance(want, type) and isinstance(got, type) and issubclass(got, want)):
            found[e] = {"pandas": want, "step": got}
    return found


_GROUPS = itertools.count()


def spark_jobs(session, work):
    """The number of Spark jobs `work()` runs, and what it gives."""
    context = session.sparkContext
    # A group of its own each time: an id is used again once its object is gone.
    group = f"vmr-test-{next(_GROUPS)}"
    context.setJobGroup(group, group)
    try:
        done = work()
    finally:
        context.setLocalProperty("spark.jobGroup.id", None)
    return len(context.statusTracker().getJobIdsForGroup(group)), done


def run(engine_obj, frame, *steps):
    for s in steps:
        frame = engine_obj.run_step(frame, s)
    return frame


def replayed(frame, steps):
    """The steps run in turn on `frame` by one engine, pandas' notes of later releases let pass."""
    import warnings

    engine = WrangleC()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        for s in steps:
            frame = engine.run_step(frame, s)
    return frame


BASE = pd.DataFrame({
    "id": [1, 2, 3, 4, 5, 6],
    "A": [3.0, 1.0, 2.0, None, 5.0, 1.0],
    "City": ["New York", "Boston", None, "Newark", "Austin", "Boston"],
    "T": ["a b c", "d e", "f", "g h i j", "k", "l m"],
    "F": ["true", "No", "1", None, " YES", "0"],
    "N": [1, 2, 3, 4, 5, 6],
})

CASES = {
    "delete": step("DELETE_COLUMNS", COLUMN_LIST=["T"]),
    "rename": step("RENAME_COLUMN", FROM_COLUMN_NAME="A", TO_COLUMN_NAME="Z"),
    "to_decimal": step("CHANGE_COLUMN_TYPE", COLUMN_NAME="N", COLUMN_TYPE="Decimal"),
    "to_integer": step("CHANGE_COLUMN_TYPE", COLUMN_NAME="N", COLUMN_TYPE="Integer"),
    "to_text": step("CHANGE_COLUMN_TYPE", COLUMN_NAME="N", COLUMN_TYPE="Text"),
    "to_boolean": step("CHANGE_COLUMN_TYPE", COLUMN_NAME="F", COLUMN_TYPE="Boolean"),
    "to_datetime": step("CHANGE_COLUMN_TYPE", COLUMN_NAME="T", COLUMN_TYPE="Date Time"),
    "filter": step("RUN_FILTER", FILTER_EXPRESSION="col[A] > 1 and col[City].startswith('New')"),
    "filter_blank_in": step("RUN_FILTER", FILTER_EXPRESSION="col[City] == BLANK or col[N] in [1, 2]"),
    "filter_contains": step("RUN_FILTER", FILTER_EXPRESSION="col[City].contains('o') & (col[N] != 2)"),
    "one_hot": step("ONE_HOT", COLUMN_NAME="City", COLUMN_PREFIX="C"),
    "categorical_map": step("CATEGORICAL_MAP", COLUMN_NAME="City", COLUMN_SUFFIX="code"),
    "split_limited": step("SPLIT_COLUMN", COLUMN_NAME="T", SPLIT_USING=" ", NUMBER_OF_SPLITS=2),
    "split_all": step("SPLIT_COLUMN", COLUMN_NAME="T", SPLIT_USING=" "),
    "missing_delete": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["A"]),
    "missing_custom": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["A"],
                           HANDLE_MISSING_CUSTOM_VALUE="7"),
    "missing_average": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["A", "City"]),
    "update": step("UPDATE_VALUES", COLUMN_NAME="A", OLD_VALUE="1", NEW_VALUE="9"),
    "update_blank": step("UPDATE_VALUES", COLUMN_NAME="City", OLD_VALUE="Boston", NEW_VALUE=None),
    "update_fill": step("UPDATE_VALUES", COLUMN_NAME="City", OLD_VALUE=None, NEW_VALUE="?"),
    "sort": step("SORT", COLUMN_LIST=["A", "N"], ASCENDING_LIST=[False, True]),
    "group_by": step("GROUP_BY", COLUMN_LIST=["City"], GROUP_BY_AGG_DICT={"N": ["sum", "max"]}),
    "custom_code": step("RUN_CODE", CODE_BLOCK="def twice(df):\n    df['Q'] = df['N'] * 2\n    return df\n",
                        CODE_BLOCK_IS_ENCODED=False),
}
# Results whose row order is the library's own (groups) are compared in key order.
UNORDERED = {"group_by"}
# Dask renumbers a reset index within each partition.
RENUMBERED = {"custom_code"}


def normalised(frame, name):
    out = to_pandas(frame)
    if name in UNORDERED:
        out = out.sort_values(list(out.columns)).reset_index(drop=True)
    if name in RENUMBERED:
        out = out.reset_index(drop=True)
    # Missing cells compare as missing whatever marker (None, NaN) the engine used.
    return out.astype(object).map(lambda v: None if not isinstance(v, (list, tuple)) and pd.isna(v) else v)


__all__ = ["ENGINES", "Step", "StepParam", "StepType", "WrangleC", "filter_differences", "make_frame", "plain_dask_text",
           "plain_text", "pd", "query_rows", "run", "spark_jobs", "step", "to_pandas"]
