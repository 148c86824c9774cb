"""A step on a Dask frame and the computation of its result read each partition of the source once
in all, as plain Dask's own computation of the same step does."""

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from dask_partitions import CountingReader
from wrangle_support import step
from velmoracore.wrangle import WrangleC

PARTS = 20


def source_part(i):
    rng = np.random.default_rng(i)
    return pd.DataFrame({"x": rng.normal(5, 3, 200), "k": rng.integers(0, 1000, 200),
                         "t": [f"w{j % 7}" for j in range(200)]}, index=range(200 * i, 200 * i + 200))


STEPS = {
    "filter": (step("RUN_FILTER", FILTER_EXPRESSION="col[x] > 5"), lambda f: f[f.x > 5]),
    # other rows than the first could fail it: the step computes every partition
    "filter_text": (step("RUN_FILTER", FILTER_EXPRESSION="col[t] > 'w3'"), lambda f: f[f.t > "w3"]),
    "sort": (step("SORT", COLUMN_LIST=["k"], ASCENDING_LIST=[True]), lambda f: f.sort_values("k")),
    "sort_two": (step("SORT", COLUMN_LIST=["t", "k"], ASCENDING_LIST=[False, True]),
                 lambda f: f.sort_values(["t", "k"], ascending=[False, True])),
}


def counted():
    reader = CountingReader(source_part)
    frame = dd.from_map(reader, range(PARTS), meta=reader(0).iloc[:0])
    reader.reads.clear()
    return frame, reader


@pytest.mark.parametrize("scheduler", ["sync", "threads"])
@pytest.mark.parametrize("kind", sorted(STEPS))
def test_the_step_and_its_result_read_the_source_once(kind, scheduler):
    the_step, plain = STEPS[kind]
    with dask.config.set({"dataframe.convert-string": False, "scheduler": scheduler}):
        frame, reader = counted()
        want = plain(frame).compute()
        assert sum(reader.reads.values()) == PARTS  # plain Dask's own
        frame, reader = counted()
        out = WrangleC().run_step(frame, the_step)
        got = out.compute()
    assert dict(reader.reads) == {i: 1 for i in range(PARTS)}
    if kind.startswith("filter"):
        pd.testing.assert_frame_equal(got, want)
    else:
        pd.testing.assert_frame_equal(got.reset_index(drop=True), want.reset_index(drop=True))
