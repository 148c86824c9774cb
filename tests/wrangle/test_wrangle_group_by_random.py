"""Random group-by steps over a frame holding every column kind: Dask and pandas on Spark give
pandas' answer on the original frame (the same columns, types, values and order of the groups),
or fail at the step as pandas does. Most draws compare answers (pandas answers them), among them
draws grouped by a categorical key. The draw is seeded, so a run repeats the same cases; a
failure names its steps."""
import os

import dask
import dask.dataframe as dd
import pytest
from engine_cases_groupby import CATEGORICAL, FRAME, SPARK_FRAME, SPARK_KINDS, differences, draw

SEED = int(os.environ.get("VMR_GROUP_BY_SEED", "20261216"))


def check_answers(answered, count, kinds):
    """Most draws compared answers, and every column kind (a categorical one among them) was a key
    of one."""
    assert len(answered) >= count * 3 // 4, f"{len(answered)} of {count} draws compared answers"
    assert set(kinds) | CATEGORICAL <= {key for keys in answered for key in keys}, answered


@pytest.mark.parametrize("parts, count", [(1, 128), (3, 160)])
def test_dask_gives_pandas_answer(parts, count):
    with dask.config.set({"dataframe.convert-string": False}):
        frame = dd.from_pandas(FRAME, npartitions=parts)
    answered = []
    assert differences(frame, draw(count, f"dask-{parts}", SEED), answered=answered) == {}
    check_answers(answered, count, FRAME.columns)


def test_spark_gives_pandas_answer(spark_pandas):
    frame = spark_pandas.from_pandas(SPARK_FRAME)
    answered = []
    assert differences(frame, draw(28, "spark", SEED, SPARK_KINDS), spark=True, answered=answered) == {}
    check_answers(answered, 28, SPARK_KINDS)
