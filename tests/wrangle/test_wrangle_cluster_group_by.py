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
