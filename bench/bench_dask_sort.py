"""The sort step on Dask (its partition ranges found at the step, missing cells last) against Dask's
own sort_values on the same frame, step and compute together: two keys (a number with missing
cells and a whole number, directions ascending and descending), on the local scheduler and on a
LocalCluster of two worker processes. VMR_BENCH_SORT_ROWS sets the rows (1e6 by default).

Two cases: the sorted frame computed at once, which Dask's own sort, still unplanned, answers by
sorting the whole frame in one partition without its shuffle; and a column computed from the
sorted frame first, as the next step of a job does, where both shuffle."""
import logging
import os

import numpy as np
import pandas as pd

from harness import ROWS, _timed, compare

ROWS_HERE = int(os.environ.get("VMR_BENCH_SORT_ROWS", ROWS))
PARTITIONS = 8


def source():
    rng = np.random.default_rng(7)
    x = rng.random(ROWS_HERE).round(3)
    x[rng.random(ROWS_HERE) < 0.05] = np.nan
    return pd.DataFrame({"x": x, "k": rng.integers(0, 1000, ROWS_HERE), "v": rng.random(ROWS_HERE),
                         "t": rng.choice(["north", "south", "east", "west"], ROWS_HERE)})


def same_rows(ours, plain):
    assert len(ours) == len(plain)
    pd.testing.assert_frame_equal(ours[["x", "k"]].reset_index(drop=True), plain[["x", "k"]].reset_index(drop=True))


def run(label, frame):
    from velmoracore.steps import Step, StepParam, StepType
    from velmoracore.wrangle import WrangleC

    from dask.dataframe.dask_expr._shuffle import divisions_lru

    sort = Step(StepType.SORT, {StepParam.COLUMN_LIST: ["x", "k"], StepParam.ASCENDING_LIST: [True, False]})

    def plain(then=lambda f: f):
        # Dask keeps the ranges it found for a frame; a user's job finds them once.
        divisions_lru.clear()
        return then(frame.sort_values(["x", "k"], ascending=[True, False])).compute()

    def with_column(sorted_frame):
        sorted_frame["w"] = sorted_frame["v"] * 2
        return sorted_frame

    at_once = compare(f"Dask sort step, 2 keys, {label}", lambda: WrangleC().run_step(frame, sort).compute(), plain,
                      check=same_rows, repeat=5)
    # What the step cannot leave out: one pass over the first key (the ranges), beside plain Dask's work.
    read_key = step_alone = plain_alone = float("inf")
    for _ in range(5):  # interleaved, best of each
        read_key = min(read_key, _timed(lambda: frame["x"].map_partitions(len).compute()))
        step_alone = min(step_alone, _timed(lambda: WrangleC().run_step(frame, sort)))
        plain_alone = min(plain_alone, _timed(plain))
    print(f"  floor, {label}: the key read once {read_key * 1e3:.1f} ms, the step {step_alone * 1e3:.1f} ms; "
          f"plain Dask {plain_alone * 1e3:.1f} ms, so at best {plain_alone / (plain_alone + read_key):.2f} "
          f"(measured {at_once:.2f})")
    compare(f"  then a column, {label}", lambda: with_column(WrangleC().run_step(frame, sort)).compute(),
            lambda: plain(with_column), check=same_rows, repeat=5)

def main():
    import dask
    import dask.dataframe as dd
    from distributed import Client, LocalCluster

    logging.getLogger("distributed.shuffle").setLevel(logging.ERROR)
    data = source()
    with dask.config.set(scheduler="threads"):
        run("threads", dd.from_pandas(data, npartitions=PARTITIONS))
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client, dask.config.set(scheduler=client.get):
        frame = client.persist(dd.from_pandas(data, npartitions=PARTITIONS))
        run("2-worker LocalCluster", frame)


if __name__ == "__main__":
    main()
