"""Join and split of a Dask frame computed by a distributed cluster of worker processes: what each
part does travels to the workers, and the frame gives pandas' answer.

Kept apart from the Spark tests and named to run before them: the cluster's worker processes start
before the JVM."""
import pytest

from wrangle_support import *  # noqa: F403
from wrangle_support import plain_text  # noqa: F401
from velmoracore.msgbase import InMemoryConnConf

pytestmark = pytest.mark.usefixtures("plain_text")

LEFT = pd.DataFrame({"k": pd.Categorical(["a", "b", None, "c", "b", "a"]), "t": ["x y", "z", None, "u v w", "q", "r s"],
                     "n": [1.0, None, 3.0, 4.0, 5.0, 6.0]})
RIGHT = pd.DataFrame({"k": ["b", None, "x", "a"], "z": [1, 2, 3, 4]})


def rows(frame):
    return sorted(repr(r) for r in frame.astype(object).where(frame.notna(), None).values.tolist())


@pytest.mark.parametrize("technique", ["inner", "left", "right", "outer", "cross"])
def test_join_and_split_compute_on_worker_processes(technique, dask_cluster, capsys):
    import dask
    import dask.dataframe as dd

    steps = [step("JOIN", CONN_CONF=InMemoryConnConf(RIGHT), LEFT_KEY_COLUMN_NAME="k", RIGHT_KEY_COLUMN_NAME="k",
                  JOIN_TECHNIQUE=technique, JOIN_SUFFIX_FOR_OVERLAP="_r", JOIN_SUMMARY_COLUMN=True),
             step("SPLIT_COLUMN", COLUMN_NAME="t", SPLIT_USING=" ", NUMBER_OF_SPLITS=0)]
    expected = run(WrangleC(), LEFT.copy(), *steps)
    with dask.config.set(scheduler=dask_cluster.get):
        got = run(WrangleC(), dd.from_pandas(LEFT, npartitions=3), *steps).compute()
    assert list(got.columns) == list(expected.columns)
    assert got.index.tolist() == list(range(len(expected)))
    assert rows(got) == rows(expected)
    if technique in ("inner", "left", "cross"):
        pd.testing.assert_frame_equal(got, expected)
