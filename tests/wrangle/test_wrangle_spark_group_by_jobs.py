"""A group by on pandas on Spark gives its groups in key order, sorted in one partition: its compute
runs a Spark job for each stage its aggregation shuffles to, and none for ranges of keys to sort
across partitions or for a count of each partition's rows before its default index numbers them; a
sort step after it reads the groups as they are and runs no job of its own."""
import numpy as np
import pandas as pd
import pytest

from wrangle_support import WrangleC, spark_jobs, step, to_pandas

ROWS = 3000
FRAME = pd.DataFrame({"k": np.array(["a", "b", "c", None, "d"], dtype=object)[np.arange(ROWS) % 5],
                      "j": np.arange(ROWS) % 7, "v": np.arange(ROWS) / 8, "n": np.arange(ROWS) % 11})

# {aggregations: (the jobs of the group by's compute, of the group by's and a sort's)}: a mean of
# floats aggregates twice (by key and the rows of large values, then by key), others once.
CASES = {
    "mean of floats and max": ({"v": ["mean"], "n": ["max"]}, 3),
    "max and count": ({"n": ["max", "count"]}, 2),
}


@pytest.mark.parametrize("case", list(CASES))
def test_group_by_and_sort_after_it_sort_no_ranges(spark_pandas, case):
    from pyspark.sql import SparkSession

    session = SparkSession.getActiveSession()
    aggs, jobs = CASES[case]
    first = next(iter(aggs))
    grouped_by = step("GROUP_BY", COLUMN_LIST=["k", "j"], GROUP_BY_AGG_DICT=aggs)
    sort = step("SORT", COLUMN_LIST=[f"{first}_{aggs[first][0]}", "k"], ASCENDING_LIST=[False, True])
    shuffled = session.conf.get("spark.sql.shuffle.partitions")
    # (partitions enough for a sort across them to need ranges of keys)
    session.conf.set("spark.sql.shuffle.partitions", "4")
    try:
        engine = WrangleC()
        grouped = engine.run_step(spark_pandas.from_pandas(FRAME), grouped_by)
        ordered = engine.run_step(grouped, sort)
        counted = (spark_jobs(session, lambda: to_pandas(grouped)), spark_jobs(session, lambda: to_pandas(ordered)))
    finally:
        session.conf.set("spark.sql.shuffle.partitions", shuffled)
    assert (counted[0][0], counted[1][0]) == (jobs, jobs)
    expected = WrangleC().run_step(FRAME.copy(), grouped_by)
    pd.testing.assert_frame_equal(counted[0][1], expected)
    pd.testing.assert_frame_equal(counted[1][1], WrangleC().run_step(expected, sort))
