"""The group by on a Dask frame computed by a distributed cluster of worker processes: the work of
each partition travels to the workers (the rows' places, the groups' aggregation by pandas) and
the answer is pandas'."""
import warnings

import dask
import dask.dataframe as dd
import pandas as pd
import pyarrow as pa
import pytest

from wrangle_support import WrangleC, plain_dask_text, step

FRAME = pd.DataFrame({
    "k": [3, 1, None, 2, 3, 1, 2, 3],
    "c": pd.Categorical(["a", "b", "a", None, "a", "b", "a", "b"], categories=["a", "b", "z"]),
    "t": ["x", "y", "z", "w", "v", "u", "s", "r"],
    "v": [1.5, 2.0, 3.0, None, 5.0, 6.0, 7.0, 8.0],
    "a": pd.array(["p", "q", None, "p", "q", "q", "p", None], dtype=pd.ArrowDtype(pa.string())),
})


@pytest.mark.parametrize("keys, aggregations", [
    (["k"], {"v": ["sum", "mean", "count"]}),
    (["k", "c"], {"t": ["first", "nunique", "sum"], "v": ["median", "max"]}),
    (["a"], {"a": ["count"], "t": ["min", "last"], "v": ["median"]}),
])
def test_group_by_on_worker_processes(dask_cluster, keys, aggregations):
    s = step("GROUP_BY", COLUMN_LIST=keys, GROUP_BY_AGG_DICT=aggregations)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        want = WrangleC().run_step(FRAME.copy(), s)
    with plain_dask_text(), dask.config.set(scheduler=dask_cluster.get):
        out = WrangleC().run_step(dd.from_pandas(FRAME, npartitions=3), s)
        got = out.compute()
    pd.testing.assert_frame_equal(got, want)


def test_a_function_of_the_users_travels_to_the_workers(dask_cluster):
    import threading

    s = step("GROUP_BY", COLUMN_LIST=["k"], GROUP_BY_AGG_DICT={"v": ["sum", lambda values: values.max() - values.min()]})
    want = WrangleC().run_step(FRAME.copy(), s)
    with plain_dask_text(), dask.config.set(scheduler=dask_cluster.get):
        got = WrangleC().run_step(dd.from_pandas(FRAME, npartitions=3), s).compute()
        pd.testing.assert_frame_equal(got, want)
        # One that cannot be sent there is refused at the step.
        lock = threading.Lock()

        def held(values):
            with lock:
                return values.sum()

        with pytest.raises(ValueError, match="cannot run on Dask: it cannot be sent to the cluster's worker processes"):
            WrangleC().run_step(dd.from_pandas(FRAME, npartitions=3),
                                step("GROUP_BY", COLUMN_LIST=["k"], GROUP_BY_AGG_DICT={"v": [held]}))


def test_a_group_by_on_a_cluster_computes_each_partition_in_one_task(dask_cluster):
    """Dask's compute runs each step of each partition as a task of its own, with a round trip to
    the scheduler between them; the group by of Dask's own aggregations computes nothing at the
    step, and its compute runs the steps before it fused, one task a partition, then the
    aggregation's and the one that puts the groups in pandas' order, and answers as pandas does."""
    from distributed import get_task_stream

    data = pd.DataFrame({"t": ["x", "y", "z", "x"] * 25, "v": [float(i) for i in range(100)], "n": range(100)})
    steps = [step("RUN_FILTER", FILTER_EXPRESSION="col[v] > 10"),
             step("RUN_FORMULA", NEW_COLUMN_NAME="w", FORMULA_EXPRESSION="ROUND(col[v] * 2, 1)"),
             step("RUN_FORMULA", NEW_COLUMN_NAME="u", FORMULA_EXPRESSION="TRIM(col[t])"),
             step("GROUP_BY", COLUMN_LIST=["u"], GROUP_BY_AGG_DICT={"w": ["sum", "mean"], "n": ["max"]})]
    engine = WrangleC()
    want = data.copy()
    for s in steps:
        want = engine.run_step(want, s)
    with dask.config.set(scheduler=dask_cluster.get):
        frame = dd.from_pandas(data, npartitions=4)
        for s in steps[:-1]:
            frame = engine.run_step(frame, s)
        with get_task_stream(dask_cluster) as at_step:
            frame = engine.run_step(frame, steps[-1])
        with get_task_stream(dask_cluster) as tasks:
            got = frame.compute()
    assert at_step.data == []
    # Besides the tasks that hand over the source's partitions: one a partition, the aggregation's
    # own and the one of pandas' order.
    worked = [str(t["key"]) for t in tasks.data if "frompandas" not in str(t["key"])]
    assert len(worked) <= 4 + 2, worked
    pd.testing.assert_frame_equal(got.sort_values("u").reset_index(drop=True), want.reset_index(drop=True), check_dtype=False)


def _wide_sums_cases():
    import numpy as np

    rows = 3000
    keys = np.arange(rows) % 3
    return {
        "uint8 sum": (pd.DataFrame({"k": keys, "u": np.full(rows, 250, dtype="uint8")}),
                      step("GROUP_BY", COLUMN_LIST=["k"], GROUP_BY_AGG_DICT={"u": ["sum", "mean"]})),
        "zeros as keys": (pd.DataFrame({"k": np.where(keys == 0, -0.0, 0.0), "v": np.arange(rows, dtype=float)}),
                          step("GROUP_BY", COLUMN_LIST=["k"], GROUP_BY_AGG_DICT={"v": ["median"]})),
        "average fill": (pd.DataFrame({"i": pd.array([2**62] * 2000 + [None] + [2**62] * 999, dtype="Int64")}),
                         step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["i"])),
    }


@pytest.mark.parametrize("case", ["uint8 sum", "zeros as keys", "average fill"])
def test_sums_and_keys_as_pandas_on_worker_processes(dask_cluster, case):
    frame, s = _wide_sums_cases()[case]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        want = WrangleC().run_step(frame.copy(), s)
    with plain_dask_text(), dask.config.set(scheduler=dask_cluster.get):
        got = WrangleC().run_step(dd.from_pandas(frame, npartitions=4), s).compute()
    got = got.reset_index(drop=True)
    if case == "uint8 sum":
        got["u_sum"] = got["u_sum"].astype(want["u_sum"].dtype)  # (the wider type the lazy engines declare)
    pd.testing.assert_frame_equal(got, want.reset_index(drop=True))
