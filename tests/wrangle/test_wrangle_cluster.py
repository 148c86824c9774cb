"""A step list replayed on a Dask frame computed by a distributed cluster of two worker processes.

Kept in its own file, ahead of the Spark tests: the cluster's worker processes start before the JVM."""
import pytest

from wrangle_support import BASE, CASES, normalised
from wrangle_support import *  # noqa: F403


@pytest.fixture(autouse=True)
def _plain_text():
    with plain_dask_text():
        yield


def test_step_list_replays_on_a_distributed_cluster(dask_cluster, capsys):
    import dask

    steps = [CASES[n] for n in ("missing_average", "to_boolean", "categorical_map", "filter_contains", "split_all")]
    expected = run(WrangleC(), BASE.copy(), *steps)
    with dask.config.set(scheduler=dask_cluster.get):
        frame = run(WrangleC(), make_frame("dask", BASE), *steps)
        got = frame.compute()
    pd.testing.assert_frame_equal(normalised(got, ""), normalised(expected, ""), check_dtype=False)


def test_formulas_run_on_worker_processes(dask_cluster):
    """The row function travels to the workers as its expression and registration code."""
    import dask

    udf = "def udf_twice(x):\n    return x * 2\n"
    steps = [step("RUN_FORMULA", NEW_COLUMN_NAME="R", FORMULA_EXPRESSION="MAX(col[N], 3) + UDF_TWICE(col[N])",
                  FORMULA_RETURN_TYPE="Integer", UDF_DEF_CODE_LIST=[udf]),
             step("RUN_FORMULA", NEW_COLUMN_NAME="Q", FORMULA_EXPRESSION="CONCAT(col[T], '-', MAX(col[N], 0))"),
             step("RUN_FORMULA", NEW_COLUMN_NAME="F", FORMULA_EXPRESSION="ROUND(col[N] / 4, 1) + LEN('ab')")]
    expected = run(WrangleC(), BASE.copy(), *steps)
    with dask.config.set(scheduler=dask_cluster.get):
        got = run(WrangleC(), make_frame("dask", BASE), *steps).compute()
    pd.testing.assert_frame_equal(normalised(got, ""), normalised(expected, ""), check_dtype=False)
