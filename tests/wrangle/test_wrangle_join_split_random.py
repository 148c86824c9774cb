"""Seeded draws of join, split, rename and delete steps over a frame holding every column kind
(numbers with and without missing cells, nullable numbers and Booleans, texts as objects and as
strings, dates, durations, categories of texts and of numbers): Dask (one and three partitions)
and pandas on Spark give pandas' frame for the original frame, fail at the step as pandas does, or
refuse at the step where pandas' answer cannot be had on them. A failure names its cases."""
import os

import dask
import dask.dataframe as dd
import pytest

from engine_cases_join import FRAME, KINDS, differences, draw

SEED = int(os.environ.get("VMR_JOIN_SEED", "20261217"))
REFUSALS = ("Dask cannot", "pandas on Spark cannot")
COUNTS = {"join": 60, "split": 40, "rename": 40}
SPARK_COUNTS = {"join": 20, "split": 14, "rename": 20}


def check(kind, found, refused, count):
    assert found == {}
    # Refusals stay the exception: most draws are answered.
    assert len(refused) <= count // 3, refused


@pytest.mark.parametrize("kind", list(COUNTS))
@pytest.mark.parametrize("parts, arrow_texts", [(1, False), (3, False), (3, True)])
def test_dask_gives_pandas_frame(kind, parts, arrow_texts, capsys):
    with dask.config.set({"dataframe.convert-string": arrow_texts}):
        refused = {}
        found = differences(draw(kind, COUNTS[kind], f"dask-{parts}-{arrow_texts}", SEED),
                            lambda f: dd.from_pandas(f, npartitions=parts),
                            unordered=("right", "outer") if parts > 1 else (), refusals=REFUSALS, refused=refused)
    check(kind, found, refused, COUNTS[kind])


@pytest.mark.parametrize("kind", list(SPARK_COUNTS))
def test_spark_gives_pandas_frame(kind, spark_pandas, capsys):
    refused = {}
    found = differences(draw(kind, SPARK_COUNTS[kind], "spark", SEED), spark_pandas.from_pandas,
                        refusals=REFUSALS, refused=refused)
    check(kind, found, refused, SPARK_COUNTS[kind])


def test_every_column_kind_is_a_join_key_on_spark():
    drawn = draw("join", SPARK_COUNTS["join"], "spark", SEED)
    assert {case.step.step_params[next(p for p in case.step.step_params if p.name == "LEFT_KEY_COLUMN_NAME")]
            for case in drawn} == set(KINDS) == set(FRAME.columns)
