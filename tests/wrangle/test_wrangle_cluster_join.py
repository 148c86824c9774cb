"""Join and split of a Dask frame computed by a distributed cluster of worker processes: what each
part does travels to the workers, and the frame gives pandas' answer.

Kept apart from the Spark tests and named to run before them: the cluster's worker processes start
before the JVM."""
import pytest

from wrangle_support import *  # noqa: F403
from wrangle_support import plain_text  # noqa: F401
from engine_cases_join import join_types_by_rule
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


# A left join declares its right columns in the types that hold a gap, by rule, on worker processes
# too: every key met or one alone after the first rows, pandas' values in those types.
@pytest.mark.parametrize("alone_at", [None, 2500], ids=["every key met", "a key alone after the first rows"])
def test_left_join_declares_the_types_of_gaps_on_worker_processes(alone_at, dask_cluster):
    import dask
    import dask.dataframe as dd

    keys = ["a", "b", None] * 1000
    if alone_at is not None:
        keys[alone_at] = "q"
    left = pd.DataFrame({"k": keys, "v": range(3000)})
    s = step("JOIN", CONN_CONF=InMemoryConnConf(RIGHT), LEFT_KEY_COLUMN_NAME="k", RIGHT_KEY_COLUMN_NAME="k",
             JOIN_TECHNIQUE="left", JOIN_SUFFIX_FOR_OVERLAP="_r", JOIN_SUMMARY_COLUMN=False)
    expected = WrangleC().run_step(left.copy(), s)
    with dask.config.set(scheduler=dask_cluster.get):
        frame = WrangleC().run_step(dd.from_pandas(left, npartitions=3), s)
        assert dict(frame.dtypes) == join_types_by_rule(left, s)
        pd.testing.assert_frame_equal(frame.compute(), expected, check_dtype=False)


# A key of Arrow's texts joined with a key of Python texts: each part's join, with the right key
# given the part's key type, travels to the workers, and the key comes back as pandas gives it.
@pytest.mark.parametrize("technique", ["left", "outer"])
def test_join_of_arrow_texts_with_python_texts_on_worker_processes(technique, dask_cluster):
    import dask
    import dask.dataframe as dd

    left = pd.DataFrame({"k": pd.array(["a", "b", None, "c", "b", "a"], dtype="string[pyarrow]"), "v": range(6)})
    right = pd.DataFrame({"k": ["b", "x", "a"], "z": [1, 3, 4]})
    s = step("JOIN", CONN_CONF=InMemoryConnConf(right), LEFT_KEY_COLUMN_NAME="k", RIGHT_KEY_COLUMN_NAME="k",
             JOIN_TECHNIQUE=technique, JOIN_SUFFIX_FOR_OVERLAP="_r", JOIN_SUMMARY_COLUMN=False)
    expected = WrangleC().run_step(left.copy(), s)
    with dask.config.set(scheduler=dask_cluster.get):
        frame = WrangleC().run_step(dd.from_pandas(left, npartitions=3), s)
        assert dict(frame.dtypes) == dict(expected.dtypes)
        got = frame.compute()
    assert rows(got) == rows(expected)
    if technique == "left":
        pd.testing.assert_frame_equal(got, expected)
