"""A pandas-on-Spark frame read from Spark's own rows (a table, a file, a range) numbers them with its
default index, which counts the rows of every partition but the last before it numbers one, and keeps
the partitions it counted. The first rows every step is tried on are read without that count where the
first partition holds them (one Spark job, nothing kept), and by the frame's head where it does not;
either way the step gives pandas' answer."""
import numpy as np
import pandas as pd
import pytest

from wrangle_support import WrangleC, spark_jobs, step, to_pandas
from velmoracore.msgbase import InMemoryConnConf

ROWS, PARTS = 6000, 3
TEXTS = ["2024-03-01 10:00:00", "junk", None, "2024-03-04 08:30:00"]


def read_by_spark(spark_pandas, keep_from=0):
    """A frame of ROWS rows in PARTS partitions of Spark's own range, numbered by the default index:
    texts of dates (some no date, some missing), a key and a number; the rows before `keep_from` left
    out (so that the first partition holds fewer of them)."""
    from pyspark.sql import SparkSession

    session = SparkSession.getActiveSession()
    texts = " ".join(f"WHEN id % 4 = {i} THEN {'NULL' if t is None else repr(t)}" for i, t in enumerate(TEXTS))
    sdf = (session.range(0, ROWS, 1, PARTS).where(f"id >= {keep_from}")
           .selectExpr(f"CASE {texts} END AS d", "CAST(id % 5 AS STRING) AS k", "CAST(id AS DOUBLE) / 8 AS n"))
    return sdf.pandas_api()


def as_pandas(keep_from=0):
    at = np.arange(keep_from, ROWS)
    return pd.DataFrame({"d": np.array(TEXTS, dtype=object)[at % 4], "k": (at % 5).astype(str), "n": at / 8})


def to_date():
    return step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="Date Time")


def join_names():
    table = pd.DataFrame({"k": ["0", "1", "3"], "name": ["zero", "one", "three"]})
    return step("JOIN", CONN_CONF=InMemoryConnConf(table), LEFT_KEY_COLUMN_NAME="k", RIGHT_KEY_COLUMN_NAME="k",
                JOIN_TECHNIQUE="left", JOIN_SUFFIX_FOR_OVERLAP="_r", JOIN_SUMMARY_COLUMN=False)


# {case: (the step, the Spark jobs it runs at the step)}: the first rows in one job, and for Date Time
# its pass over the one column.
STEPS = {"Date Time": (to_date, 2), "join": (join_names, 1)}


def kept_partitions(session):
    return session.sparkContext._jsc.getPersistentRDDs().size()


@pytest.mark.parametrize("case", list(STEPS))
def test_first_rows_read_without_numbering_every_row(spark_pandas, case):
    from pyspark.sql import SparkSession

    session = SparkSession.getActiveSession()
    made, jobs_at_step = STEPS[case]
    frame = read_by_spark(spark_pandas)
    kept = kept_partitions(session)
    jobs, out = spark_jobs(session, lambda: WrangleC().run_step(frame, made()))
    assert (jobs, kept_partitions(session) - kept) == (jobs_at_step, 0)
    expected = WrangleC().run_step(as_pandas(), made())
    assert out.dtypes.tolist() == expected.dtypes.tolist()
    pd.testing.assert_frame_equal(to_pandas(out), expected)


@pytest.mark.parametrize("case", list(STEPS))
def test_first_rows_beyond_the_first_partition_read_by_the_head(spark_pandas, case):
    # The first partition keeps 100 rows of its 2000: the first rows reach into the second, whose numbers only
    # the count of the first gives.
    made, _ = STEPS[case]
    frame = read_by_spark(spark_pandas, keep_from=1900)
    out = WrangleC().run_step(frame, made())
    expected = WrangleC().run_step(as_pandas(1900), made())
    assert out.dtypes.tolist() == expected.dtypes.tolist()
    pd.testing.assert_frame_equal(to_pandas(out), expected)
    # The step after is tried on those first rows, numbered as the frame numbers them.
    then = WrangleC().run_step(out, step("RUN_FILTER", FILTER_EXPRESSION="col[n] > 200"))
    pd.testing.assert_frame_equal(to_pandas(then), expected[expected["n"] > 200])
