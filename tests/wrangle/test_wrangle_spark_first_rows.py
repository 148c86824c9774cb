"""A pandas-on-Spark frame read from Spark's own rows (a table, a file, a range) numbers them with its
default index, which counts the rows of every partition but the last before it numbers one, and keeps
the partitions it counted. The first rows every step is tried on are read without that count and keep
nothing: in one Spark job where the first partition holds them, and where it does not, with a count
of the rows of the partitions before theirs that reads no column; the step gives pandas' answer."""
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


# {case: (the step, the rows left out first, the Spark jobs the step runs at the step)}: the first
# rows in one job, and for Date Time its pass over the one column. Where the first partition keeps
# 100 rows of its 2000, the first rows reach into the second, numbered from the count of the first's
# rows, which reads no column (its aggregation's job and its result's).
STEPS = {
    "Date Time": (to_date, 0, 2),
    "join": (join_names, 0, 1),
    "Date Time, the first rows beyond the first partition": (to_date, 1900, 4),
    "join, the first rows beyond the first partition": (join_names, 1900, 3),
}


def kept_partitions(session):
    """The ids of the partitions Spark keeps (its persisted RDDs)."""
    return set(session.sparkContext._jsc.getPersistentRDDs().keySet().toArray())


@pytest.mark.parametrize("case", list(STEPS))
def test_first_rows_read_without_numbering_every_row(spark_pandas, case):
    from pyspark.sql import SparkSession

    session = SparkSession.getActiveSession()
    made, keep_from, jobs_at_step = STEPS[case]
    frame = read_by_spark(spark_pandas, keep_from)
    kept = kept_partitions(session)
    jobs, out = spark_jobs(session, lambda: WrangleC().run_step(frame, made()))
    assert (jobs, kept_partitions(session) - kept) == (jobs_at_step, set())
    expected = WrangleC().run_step(as_pandas(keep_from), made())
    assert out.dtypes.tolist() == expected.dtypes.tolist()
    pd.testing.assert_frame_equal(to_pandas(out), expected)
    # The step after is tried on those first rows, numbered as the frame numbers them.
    then = WrangleC().run_step(out, step("RUN_FILTER", FILTER_EXPRESSION="col[n] > 240"))
    pd.testing.assert_frame_equal(to_pandas(then), expected[expected["n"] > 240])

