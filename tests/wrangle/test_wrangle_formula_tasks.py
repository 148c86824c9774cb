"""A formula step's tasks on Dask carry its work, never the rows the step tried it on."""
import pickle

import cloudpickle
import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest
from wrangle_support import step
from velmoracore.wrangle import WrangleC

PARTS = 4
ROWS = 2000  # per partition, more than the first rows a step tries
WIDE = 400  # characters of each text: rows carried in a task would show


def part(i):
    rng = np.random.default_rng(i)
    return pd.DataFrame({"a": [f"{'x' * WIDE}{j}" for j in range(ROWS)], "b": [f" w{j % 7} " for j in range(ROWS)],
                         "d": rng.uniform(100, 900, ROWS), "t": rng.uniform(20, 200, ROWS)},
                        index=range(ROWS * i, ROWS * (i + 1)))


WHOLE = pd.concat([part(i) for i in range(PARTS)])


def task_bytes(frame):
    return sum(len(cloudpickle.dumps(task, protocol=pickle.HIGHEST_PROTOCOL))
               for task in dict(frame.__dask_graph__()).values())


FORMULAS = [  # formula, the same column in Dask's own calls
    ("CONCAT(col[a], '-', col[b])", lambda f: f["a"] + "-" + f["b"]),
    ("UPPER(TRIM(col[a]))", lambda f: f["a"].str.strip().str.upper()),
    ("ROUND(col[d] / col[t] * 60, 1)", lambda f: (f["d"] / f["t"] * 60).round(1)),
]


@pytest.mark.parametrize("texts", [False, True], ids=["objects", "arrow_texts"])
@pytest.mark.parametrize("formula,plain", FORMULAS, ids=[f for f, _ in FORMULAS])
def test_a_formula_step_tasks_hold_no_rows_it_tried(formula, plain, texts):
    the_step = step("RUN_FORMULA", NEW_COLUMN_NAME="made", FORMULA_EXPRESSION=formula)
    with dask.config.set({"dataframe.convert-string": texts, "scheduler": "sync"}):
        # (a frame of pandas frames is read where it is used, never kept: each task carries the work)
        out = WrangleC().run_step(dd.from_pandas(WHOLE, npartitions=PARTS), the_step)
        frame = dd.from_pandas(WHOLE, npartitions=PARTS)
        own = frame.assign(made=plain(frame))
        # (the rows a task would carry are at least a part's worth of the wide texts)
        assert task_bytes(out) - task_bytes(own) < ROWS * WIDE // 4, (task_bytes(out), task_bytes(own))
        got = out.compute()
    want = WrangleC().run_step(WHOLE.copy(), the_step)
    pd.testing.assert_frame_equal(got, want, check_dtype=not texts)
