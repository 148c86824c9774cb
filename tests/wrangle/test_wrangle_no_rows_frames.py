"""The frame of no rows a lazy step declares from its input's types holds those types as they are,
also after a step on a frame whose types read alike (Arrow's texts and pandas' texts kept in Arrow,
dates in two zones, labels that compare equal) or whose categories differ only in their order."""
import dask
import dask.dataframe as dd
import pandas as pd
import pyarrow as pa
import pytest

from wrangle_support import WrangleC, step

TEXTS = ["b", None, "a", "c"]
# Pairs of frames run one after the other through the same steps: the second's types or labels
# read as the first's, and differ.
PAIRS = {
    "Arrow texts after pandas' texts in Arrow": (
        pd.DataFrame({"t": pd.array(TEXTS, dtype="string[pyarrow]"), "n": [1, 2, 3, 4]}),
        pd.DataFrame({"t": pd.array(TEXTS, dtype=pd.ArrowDtype(pa.string())), "n": [1, 2, 3, 4]})),
    "dates in another zone": (
        pd.DataFrame({"d": pd.date_range("2024-01-01", periods=4, tz="UTC"), "n": [1, 2, 3, 4]}),
        pd.DataFrame({"d": pd.date_range("2024-01-01", periods=4, tz="Europe/Paris"), "n": [1, 2, 3, 4]})),
    "categories in another order": (
        pd.DataFrame({"c": pd.Categorical(TEXTS, categories=["a", "b", "c"]), "n": [1, 2, 3, 4]}),
        pd.DataFrame({"c": pd.Categorical(TEXTS, categories=["c", "b", "a"]), "n": [1, 2, 3, 4]})),
    "a label True after the label 1": (
        pd.DataFrame({1: [1.5, 2.5, None, 4.5], "n": [1, 2, 3, 4]}),
        pd.DataFrame({True: [1.5, 2.5, None, 4.5], "n": [1, 2, 3, 4]})),
}
STEPS = {
    "filter": step("RUN_FILTER", FILTER_EXPRESSION="col[n] > 1"),
    "sort": step("SORT", COLUMN_LIST=["n"], ASCENDING_LIST=[False]),
    "delete missing": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["n"]),
}


@pytest.mark.parametrize("kind", STEPS)
@pytest.mark.parametrize("pair", PAIRS)
def test_dask_steps_keep_the_types_of_each_frame(pair, kind):
    engine = WrangleC()
    with dask.config.set({"dataframe.convert-string": False}):
        for frame in PAIRS[pair]:
            got = engine.run_step(dd.from_pandas(frame, npartitions=2), STEPS[kind])
            want = engine.run_step(frame.copy(), STEPS[kind])
            assert list(got.columns) == list(frame.columns)
            assert [type(label) for label in got.columns] == [type(label) for label in frame.columns]
            assert list(got.dtypes) == list(frame.dtypes)
            pd.testing.assert_frame_equal(got.compute().reset_index(drop=True), want.reset_index(drop=True))
