"""Random group-by steps over a frame holding every column kind: Dask and pandas on Spark give
pandas' answer on the original frame (the same columns, types, values and order of the groups),
or fail at the step as pandas does. The draw is seeded, so a run repeats the same cases; a
failure names its steps."""
import os

import dask
import dask.dataframe as dd
import pytest
from engine_cases_groupby import FRAME, SPARK_FRAME, SPARK_KINDS, differences, draw

SEED = int(os.environ.get("VMR_GROUP_BY_SEED", "20261216"))


@pytest.mark.parametrize("parts, count", [(1, 128), (3, 160)])
def test_dask_gives_pandas_answer(parts, count):
    with dask.config.set({"dataframe.convert-string": False}):
        frame = dd.from_pandas(FRAME, npartitions=parts)
    assert differences(frame, draw(count, f"dask-{parts}", SEED)) == {}


def test_spark_gives_pandas_answer(spark_pandas):
    frame = spark_pandas.from_pandas(SPARK_FRAME)
    assert differences(frame, draw(28, "spark", SEED, SPARK_KINDS), spark=True) == {}
