"""Random sort steps over a frame holding every column kind, with missing cells and ties: Dask (one
and three partitions) and pandas on Spark give pandas' rows in pandas' order with pandas' column
types, or fail at the step where pandas fails. pandas runs on the original frame. The draw is
seeded, so a run repeats the same cases; a failure names its steps.

pandas' order is that of the sort keys: rows whose keys all tie may come in any order. pandas keeps
such rows in their original order when it sorts by several columns but not by one (its default sort
is not stable); Dask's shuffle and Spark's sort do not keep the original order in either case."""
import os
import random

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from wrangle_support import WrangleC, step, to_pandas

SEED = int(os.environ.get("VMR_SORT_SEED", "20261216"))
NAN = np.nan
ROWS = 18
NO_MISSING = object()


def frame_of_every_kind():
    rng = np.random.default_rng(SEED % 2**32)

    def pick(values, missing=NO_MISSING):
        chosen = [values[k] for k in rng.integers(0, len(values), ROWS)]
        if missing is not NO_MISSING:
            for k in rng.choice(ROWS, 3, replace=False):
                chosen[k] = missing
        return chosen

    when = pd.to_datetime(["2020-01-02", "2019-05-05", "2021-01-01", "2020-01-02 12:00"], format="ISO8601")
    frame = pd.DataFrame({
        "i": pick([3, -1, 0, 7]),
        "x": pick([0.5, 2.0, -1.0, 3.25], NAN),
        "f32": np.array(pick([0.5, 0.1, 2.0], NAN), dtype="float32"),
        "n64": pd.array(pick([1, 4, -2], None), dtype="Int64"),
        "F64": pd.array(pick([1.5, 0.0, -2.25], None), dtype="Float64"),
        "flag": pick([True, False]),
        "nb": pd.array(pick([True, False], None), dtype="boolean"),
        # Missing texts as None, and as NaN, which reading a file gives.
        "t": (t := pick(["Boston", "oslo", "O'Hare", ""], None)),
        "tn": (tn := pick(["Boston", "oslo", "O'Hare", ""], NAN)),
        "sp": pd.array(pick(["b", "a", "B", "ab"], None), dtype="string[python]"),
        "sa": pd.array(pick(["b", "a", "B", "ab"], None), dtype="string[pyarrow]"),
        "when": pd.array(pick(list(when), pd.NaT), dtype="datetime64[ns]"),
        "dur": pd.array(pick(list(pd.to_timedelta(["1D", "2h", "-3min"])), pd.NaT), dtype="timedelta64[ns]"),
        "ct": pd.Categorical(pick(["lo", "mid", "hi"], None), categories=["mid", "lo", "hi"]),
        "cn": pd.Categorical(pick([3, 1, 2], None), categories=[3, 1, 2]),
    }, index=rng.permutation(ROWS) + 100)
    # (objects, as pandas holds texts up to 2.x, whatever type the installed pandas gives texts)
    frame["t"], frame["tn"] = (pd.Series(cells, index=frame.index, dtype=object) for cells in (t, tn))
    return frame


FRAME = frame_of_every_kind()
assert FRAME["tn"].dtype == object
COLUMNS = list(FRAME.columns)


def draw(count, salt):
    rng = random.Random(f"{SEED}-{salt}")
    steps = []
    for _ in range(count):
        by = rng.sample(COLUMNS, rng.choice([1, 1, 2]))
        kind = rng.random()
        if kind < 0.15:
            steps.append(step("SORT", COLUMN_LIST=by))
        elif kind < 0.25:
            steps.append(step("SORT", COLUMN_LIST=by, ASCENDING_LIST=[]))
        else:
            steps.append(step("SORT", COLUMN_LIST=by, ASCENDING_LIST=[rng.random() < 0.5 for _ in by]))
    return steps


def keys_of(frame, by):
    """The sort keys of each row, missing cells as one mark."""
    cells = frame[by].astype(object)
    return [tuple("<missing>" if pd.isna(v) else v for v in row) for row in cells.itertuples(index=False)]


def rows_of(frame):
    return frame.astype(object).reset_index().map(lambda v: "<missing>" if pd.isna(v) else v)


def difference(got, expected, by):
    """Where the sorted frames differ: columns and types, the order of the keys, or the rows."""
    if list(got.columns) != list(expected.columns):
        return f"columns {list(got.columns)}"
    types = {c: (str(got[c].dtype), str(expected[c].dtype)) for c in got.columns if got[c].dtype != expected[c].dtype}
    if types:
        return f"types {types}"
    if keys_of(got, by) != keys_of(expected, by):
        return f"key order {keys_of(got, by)}"
    # Up to the order of rows whose keys tie: the same rows in each run of equal keys.
    mine, theirs = rows_of(got), rows_of(expected)
    order = lambda rows: rows.assign(_key=[repr(k) for k in keys_of(got if rows is mine else expected, by)]) \
        .astype(str).sort_values(list(rows.columns) + ["_key"]).reset_index(drop=True)
    if not order(mine).equals(order(theirs)):
        return "rows"
    return None


def computed(frame, at_once=False):
    """The frame's rows as a later step gets them: a Dask frame's partitions one after the other
    (computed at once, a sort of Dask's own is made in one partition, without its shuffle; with
    `at_once`, so is the step's)."""
    if isinstance(frame, dd.DataFrame) and at_once:
        return frame.compute()
    if isinstance(frame, dd.DataFrame):
        return pd.concat(dask.compute(*frame.to_delayed()))
    return to_pandas(frame)


def sort_differences(frame, steps, reference=FRAME, at_once=False):
    found = {}
    for s in steps:
        by = s.step_params[next(k for k in s.step_params if k.name == "COLUMN_LIST")]
        label = f"{by} {[v for k, v in s.step_params.items() if k.name == 'ASCENDING_LIST']}"
        try:
            expected = WrangleC().run_step(reference.copy(), s)
        except Exception as error:  # noqa: BLE001 - the step must fail where pandas fails
            expected = type(error)
        try:
            got = WrangleC().run_step(frame, s)
        except Exception as error:  # noqa: BLE001 - compared with pandas' failure
            got = type(error)
        else:
            try:
                got = computed(got, at_once)
            except Exception as error:  # noqa: BLE001 - a failure after the step is never pandas' answer
                found[label] = f"failed when computed: {type(error).__name__}: {error}"
                continue
        if isinstance(expected, type) or isinstance(got, type):
            if got is not expected:
                found[label] = {"pandas": expected, "step": got}
            continue
        why = difference(got, expected, by)
        if why:
            found[label] = why
    return found


def test_pandas_step_is_pandas_sort():
    for s in draw(40, "pandas"):
        by = s.step_params[next(k for k in s.step_params if k.name == "COLUMN_LIST")]
        ascending = [v for k, v in s.step_params.items() if k.name == "ASCENDING_LIST"]
        own = FRAME.sort_values(by=by, **({"ascending": ascending[0]} if ascending and ascending[0] else {}))
        pd.testing.assert_frame_equal(WrangleC().run_step(FRAME.copy(), s), own)


@pytest.mark.parametrize("parts, arrow_texts, at_once, one_task",
                         [(1, False, False, False), (3, False, False, False), (3, True, False, False),
                          (3, False, True, False), (3, True, True, False), (3, False, False, True),
                          (3, True, False, True)])
def test_dask_sorts_as_pandas(parts, arrow_texts, at_once, one_task, monkeypatch):
    """With Arrow-held texts (Dask's default) the columns of texts are compared with pandas on the
    same frame with its texts held so. The sorted frame is computed partition by partition, or
    whole at once. A frame this small is sorted in one task; sorted by ranges, as a frame of more
    rows is, unless `one_task`."""
    import velmoracore.wrangle

    if not one_task:
        monkeypatch.setattr(velmoracore.wrangle, "__sort_one_task_rows__", 0)
    texts = {"t": "string[pyarrow]", "tn": "string[pyarrow]", "sp": "string[pyarrow]"}
    reference = FRAME.astype(texts) if arrow_texts else FRAME
    with dask.config.set({"dataframe.convert-string": arrow_texts}):
        frame = dd.from_pandas(FRAME, npartitions=parts)
        assert sort_differences(frame, draw(60, f"dask-{parts}-{arrow_texts}{'-one' * one_task}"), reference,
                                at_once) == {}


def test_spark_sorts_as_pandas(spark_pandas):
    assert sort_differences(spark_pandas.from_pandas(FRAME), draw(25, "spark")) == {}
