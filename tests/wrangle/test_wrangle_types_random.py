"""Random change-type, missing-value and update-value steps over frames holding every column kind:
Dask (one and three partitions) and pandas on Spark give the frame the same step gives on pandas run
on the original frame (same columns, meaning of each column type, values and row labels in order),
or fail at the step where pandas fails. Dask partitions hold the column types the frame declares.
The draw is seeded, so a run repeats the same cases; a failure names its steps."""
import os

import dask
import dask.dataframe as dd
import pytest

from engine_cases_types import KINDS, TARGETS, change_type, differences, draw_cases

SEED = int(os.environ.get("VMR_TYPES_SEED", "20261216"))
STEP_KINDS = ["change type", "missing values", "update values"]
# Texts of a column of objects are kept as they are (Dask's own default turns them into Arrow texts
# when the frame is made, before any step: see test_dask_arrow_texts_give_pandas_answer).
DASK_RUNS = {"1 partition": (1, 50), "3 partitions": (3, 70)}


@pytest.mark.parametrize("kind", STEP_KINDS)
@pytest.mark.parametrize("run", DASK_RUNS)
def test_dask_gives_pandas_answer(kind, run):
    parts, count = DASK_RUNS[run]
    with dask.config.set({"dataframe.convert-string": False}):
        found = differences(draw_cases(kind, count, f"dask-{parts}", SEED),
                            lambda pdf: dd.from_pandas(pdf, npartitions=parts), ("Dask",))
    assert found == {}


def as_dask_holds_it(pdf):
    """The frame as Dask makes it with its default of Arrow texts: columns of text objects and of
    pandas' own texts become Arrow texts (so a missing text is NA, whose text form is "<NA>", not
    "None")."""
    texts = [c for c in pdf.columns if pdf[c].dtype == object or str(pdf[c].dtype) == "string"]
    return pdf.astype({c: "string[pyarrow]" for c in texts})


@pytest.mark.parametrize("kind", STEP_KINDS)
def test_dask_arrow_texts_give_pandas_answer(kind):
    cases = [(as_dask_holds_it(pdf), s) for pdf, s in draw_cases(kind, 40, "dask-arrow", SEED)]
    with dask.config.set({"dataframe.convert-string": True}):
        found = differences(cases, lambda pdf: dd.from_pandas(pdf, npartitions=3), ("Dask",))
    assert found == {}


# pandas on Spark holds no column of Arrow extension type: frames given to it lack that column.
SPARK_LACKS = ("ar",)


# Fewer Spark cases (each step runs Spark jobs): every technique and column kind is still drawn.
SPARK_RUNS = {"missing values": 20, "update values": 30}


@pytest.mark.parametrize("kind", SPARK_RUNS)
def test_spark_gives_pandas_answer(kind, spark_pandas):
    found = differences(draw_cases(kind, SPARK_RUNS[kind], "spark", SEED, without=SPARK_LACKS),
                        spark_pandas.from_pandas, ("pandas on Spark",))
    assert found == {}


def test_spark_change_type_gives_pandas_answer(spark_pandas):
    # Every column kind once, the targets in turn (each target twice or more), over drawn frames.
    columns = [c for c in KINDS if c not in SPARK_LACKS]
    drawn = draw_cases("change type", len(columns), "spark", SEED, without=SPARK_LACKS)
    cases = [(pdf, change_type(columns[k % len(columns)], TARGETS[k % len(TARGETS)])) for k, (pdf, _) in
             enumerate(drawn)]
    found = differences(cases, spark_pandas.from_pandas, ("pandas on Spark",))
    assert found == {}
