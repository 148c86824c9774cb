"""Random steps of every kind (one-hot, categorical map, split and custom code among them) over a
frame holding every column kind: Dask (one and three partitions) and pandas on Spark give pandas'
answer on the original frame (columns, values, meaning of each column type, row labels), fail at
the step as pandas does, or refuse at the step naming the engine; every computed Dask partition
and pandas-on-Spark batch holds the column types its frame declares. Most draws compare answers.

Faults known to lie outside these steps' engines are named in KNOWN, each with its cases; a case
of one that differs is set aside (and shown), one that agrees counts. The draw is seeded, so a run
repeats the same cases; a failure names its steps."""
import os

import dask
import dask.dataframe as dd
import pandas as pd
import pytest

from engine_cases_steps import DRAWS, FRAME, SPARK_FRAME, draw, param, tally

SEED = int(os.environ.get("VMR_STEPS_SEED", "20261218"))
DASK_COUNT = 24
# Fewer Spark cases (each step runs Spark jobs).
SPARK_COUNT = 8


def of_kind(name, also=lambda s, frame, said: True):
    return lambda s, frame, said: s.step_type.name == name and also(s, frame, said)


def right_or_outer(s):
    # A right or outer join of several Dask partitions gives its rows in Dask's order.
    return s.step_type.name == "JOIN" and param(s, "JOIN_TECHNIQUE") in ("right", "outer")


# {engine: {fault: whether a case that differs (the step, its frame, what differs) shows it}}
KNOWN = {
    "dask": {},
    "spark": {
        "pandas on Spark's batches hold a join side's Booleans, declared as the objects that hold a gap, as "
        "Booleans where no row of the batch misses that side":
            of_kind("JOIN", lambda s, frame, said: said.startswith("parts hold other types")
                    and all("'bool', 'object'" in part for part in said.split("), (")[:1])),
        "pandas on Spark's own calls on a categorical column in the user's code read Spark's codes (its sort "
        "puts missing cells first, its isna finds none)":
            of_kind("RUN_CODE", lambda s, frame, said: any(
                str(frame[c].dtype) == "category" and repr(c) in param(s, "CODE_BLOCK") for c in frame.columns)),
    },
}


def known_of(engine):
    def known(s, frame, said):
        return next((fault for fault, shows in KNOWN[engine].items() if shows(s, frame, said)), None)
    return known


def check(outcome, count):
    if outcome.known:
        print("known faults:", outcome.known)
    assert outcome.found == {}
    # Refusals stay the exception, and most draws outside the known faults compare answers.
    assert len(outcome.refused) <= count // 3, outcome.refused
    assert outcome.answers >= (count - len(outcome.known)) // 2, vars(outcome)


@pytest.mark.parametrize("kind", list(DRAWS))
@pytest.mark.parametrize("parts", [1, 3])
def test_dask_gives_pandas_answer(kind, parts):
    with dask.config.set({"dataframe.convert-string": False}):
        outcome = tally(draw(kind, DASK_COUNT, f"dask-{parts}", SEED), lambda f: dd.from_pandas(f, npartitions=parts),
                        known=known_of("dask"), unordered=lambda s: parts > 1 and right_or_outer(s))
    check(outcome, DASK_COUNT)


@pytest.mark.parametrize("kind", list(DRAWS))
def test_spark_gives_pandas_answer(kind, spark_pandas):
    outcome = tally(draw(kind, SPARK_COUNT, "spark", SEED, SPARK_FRAME), spark_pandas.from_pandas, SPARK_FRAME,
                    known=known_of("spark"))
    check(outcome, SPARK_COUNT)



# The parameters of a step that name columns of its frame.
NAMING = ("COLUMN_NAME", "COLUMN_LIST", "GROUP_BY_AGG_DICT", "LEFT_KEY_COLUMN_NAME", "FROM_COLUMN_NAME")


@pytest.mark.parametrize("kind", list(DRAWS))
@pytest.mark.parametrize("columns", [["i"], ["n64", "t"]], ids=["one column", "two columns"])
def test_steps_are_drawn_for_a_frame_of_few_columns(kind, columns):
    """A chain draws each step for the frame the steps before leave, which deletes and group bys
    may narrow to a column or two: the step names columns of that frame alone."""
    for s in draw(kind, 40, "few columns", SEED, FRAME[columns]):
        named = set()
        for name in NAMING:
            value = param(s, name)
            named.update([value] if isinstance(value, str) else value or [])
        assert named <= set(columns), s
