"""A step whose handler returns a new frame leaves the frame it was given as it was, on every engine:
its types, its values, and on a Dask cluster its plan (the given frame still computes once the
cluster that ran the step is closed)."""
import numpy as np
import pandas as pd
import pytest

from velmoracore.msgbase import InMemoryConnConf
from wrangle_support import make_frame, plain_dask_text, step, to_pandas
from velmoracore.wrangle import WrangleC

ROWS = 3000


def given():
    """Types, missing cells and texts that appear only after the first 1 024 rows, in later partitions."""
    i = np.arange(ROWS)
    return pd.DataFrame({
        "N": i,
        "A": np.where(i % 7 == 0, np.nan, (i % 50) * 0.5),
        # no text in the first rows: a text test judges the column by the texts of later partitions
        "S": pd.Series([None] * 1200 + [f"a{k}" if k % 3 else f"b{k}" for k in range(ROWS - 1200)], dtype=object),
        "T": [f"x y{k % 5}" for k in range(ROWS)],
        "K": i % 11,
    })


RIGHT = pd.DataFrame({"K": np.arange(11), "R": [f"r{k}" for k in range(11)]})

KINDS = {
    "filter": lambda e, r: step("RUN_FILTER", FILTER_EXPRESSION="col[A] > 3"),
    "filter_text": lambda e, r: step("RUN_FILTER", FILTER_EXPRESSION="col[S].startswith('a')"),
    "sort": lambda e, r: step("SORT", COLUMN_LIST=["A", "N"], ASCENDING_LIST=[False, True]),
    "sort_text": lambda e, r: step("SORT", COLUMN_LIST=["T"]),
    "join": lambda e, r: step("JOIN", CONN_CONF=InMemoryConnConf(r), LEFT_KEY_COLUMN_NAME="K",
                              RIGHT_KEY_COLUMN_NAME="K", JOIN_TECHNIQUE="left", JOIN_SUFFIX_FOR_OVERLAP="_r",
                              JOIN_SUMMARY_COLUMN=False),
    "delete": lambda e, r: step("DELETE_COLUMNS", COLUMN_LIST=["T"]),
    "rename": lambda e, r: step("RENAME_COLUMN", FROM_COLUMN_NAME="A", TO_COLUMN_NAME="Z"),
    "split": lambda e, r: step("SPLIT_COLUMN", COLUMN_NAME="T", SPLIT_USING=" "),
    "missing_delete": lambda e, r: step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["A"]),
    "missing_custom_all": lambda e, r: step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom",
                                            HANDLE_MISSING_CUSTOM_VALUE="7"),
    "one_hot": lambda e, r: step("ONE_HOT", COLUMN_NAME="K", COLUMN_PREFIX="C"),
    "group_by": lambda e, r: step("GROUP_BY", COLUMN_LIST=["K"], GROUP_BY_AGG_DICT={"A": ["sum"], "N": ["max"]}),
}
DECLARED = {kind: WrangleC.step_columns(make(None, RIGHT), list(given().columns))["given"] for kind, make in KINDS.items()}
# A kind declared to change the given frame beside its result does so on Dask: its one-hot makes its
# column categorical in the given frame first.
IN_PLACE = {(kind, engine) for kind, said in DECLARED.items() if said == "beside" for engine in ("dask", "cluster")}


def test_every_kind_here_declares_the_given_frame_untouched_but_the_one_hot():
    assert {kind for kind, said in DECLARED.items() if said != "untouched"} == {"one_hot"}
# pandas on Spark refuses to fill a column of objects with a number (a column holds one type there).
REFUSED = {("missing_custom_all", "spark")}

ENGINES = ("pandas", "dask", "cluster", "spark")


@pytest.fixture
def own_cluster():
    """A cluster of this test's own, closed by the test itself."""
    from distributed import Client, LocalCluster

    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=False, dashboard_address=":0")
    client = Client(cluster, set_as_default=False)
    yield client
    client.close()
    cluster.close()


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_a_step_leaves_the_given_frame_as_it_was(kind, engine, request):
    if (kind, engine) in IN_PLACE:
        pytest.skip("the step works in place on this engine")
    if (kind, engine) in REFUSED:
        pytest.skip("the engine refuses the step")
    import dask

    spark = request.getfixturevalue("spark_pandas") if engine == "spark" else None
    client = request.getfixturevalue("own_cluster") if engine == "cluster" else None
    pdf = given()
    # Columns of objects, as a frame read with Dask's text setting off holds them; the step runs
    # under the process's own setting.
    with plain_dask_text():
        frame = make_frame("dask" if engine == "cluster" else engine, pdf, spark=spark, parts=3)
        right = make_frame("dask" if engine == "cluster" else engine, RIGHT, spark=spark, parts=1)
        before = to_pandas(frame)
    types = frame.dtypes.copy()
    plan = getattr(frame, "_name", None)  # Dask: the given frame reads what it read before
    with dask.config.set(scheduler=client.get if client else "sync"):
        out = WrangleC().run_step(frame, KINDS[kind](engine, right))
        assert out is not frame
        to_pandas(out)
    if client:
        client.close()
        client.cluster.close()
    with dask.config.set(scheduler="sync"):
        pd.testing.assert_series_equal(frame.dtypes, types)
        assert getattr(frame, "_name", None) == plan
        after = to_pandas(frame)
    pd.testing.assert_frame_equal(after, before)
