"""Every step kind over every column kind of a frame longer than the 1 024 rows a step is tried on,
in several Dask partitions or pandas-on-Spark batches, whose missing cells, zero divisors, texts
among numbers and refused values begin only after the first rows, in a later part: Dask (synchronous
scheduler) and pandas on Spark give pandas' answer on the same rows, or fail with pandas' kind of
error (at the step, or at the compute naming the step), or refuse at the step naming the engine;
every computed Dask partition holds the types the frame declares, and every batch a step's function
hands pandas on Spark the types it told Spark. The draws are hypothesis', derandomized, so a run
repeats the same cases; a failing case is shown with its draws."""
import functools
import zlib

import dask
import dask.dataframe as dd
import pandas as pd
import pytest
from hypothesis import HealthCheck, Phase, given, settings, strategies as st

from engine_cases_steps import param
from engine_cases_types import step
from engine_cases_long import (COLUMNS, SPARK_LACKS, STEP_KINDS, describe, engine_outcome, long_frame,
                               outcome_difference, pandas_outcome, spark_batches_checked, step_over, unordered)
from velmoracore.wrangle import WrangleC

ROWS = 2400
# A failing draw is shown as drawn: shrinking it would run the engines hundreds of times more.
NO_SHRINK = [Phase.explicit, Phase.generate]
PROPERTY = settings(max_examples=2, derandomize=True, database=None, deadline=None, phases=NO_SHRINK,
                    suppress_health_check=list(HealthCheck))


@functools.lru_cache(maxsize=8)
def _frame(late):
    return long_frame(ROWS, late)


def drawn_case(data, kind, column, first_part, without=()):
    """A frame whose trouble begins after the first rows and past the first part (`first_part`
    rows), lacking the columns of the kinds `without`, and a step of `kind` over `column` of it."""
    def turned(name, count):
        # Hypothesis' first draw is its simplest one (the first option): each test's options turn by
        # an amount of its own, so the first draws of the tests together cover every option.
        at = data.draw(st.integers(0, count - 1), label=name)
        return (at + zlib.crc32(f"{kind}-{column}-{name}".encode())) % count

    low = max(1030, first_part)
    late = low + turned("trouble from row", ROWS - 100 - low)
    frame = _frame(late).drop(columns=[COLUMNS[k] for k in without])
    s = step_over(kind, COLUMNS[column], frame, lambda name, options: options[turned(name, len(options))])
    return frame, s


def spark_calls_on_a_categorical_column(engine, s, frame):
    # pandas on Spark's own calls in the user's code read a categorical column's codes (its isna finds
    # no missing cell, its sort puts them first): the README says so.
    return engine == "spark" and s.step_type.name == "RUN_CODE" and any(
        str(frame[c].dtype) == "category" and repr(c) in param(s, "CODE_BLOCK") for c in frame.columns)


# Faults found that lie outside one step kind's own file: {fault: whether the case (engine, step,
# frame) that differs shows it}. A case that shows one is set aside and printed; one that agrees counts.
KNOWN = {
    "pandas on Spark's own calls on a categorical column in the user's code": spark_calls_on_a_categorical_column,
}


def assert_pandas_answer(engine, frame, lazy, s, parts=1):
    want = pandas_outcome(frame, s)
    got = engine_outcome(lazy, s)
    said = outcome_difference(want, got, s, unordered(s, parts))
    fault = next((f for f, shows in KNOWN.items() if shows(engine, s, frame)), None) if said else None
    if fault:
        print(f"known fault ({fault}): {describe(s)}: {said}")
        return
    assert said is None, f"{describe(s)}: {said}"


@pytest.mark.parametrize("column", list(COLUMNS))
@pytest.mark.parametrize("kind", STEP_KINDS)
@PROPERTY
@given(data=st.data())
def test_dask_gives_pandas_answer_on_long_frames(kind, column, data):
    parts = 3 + (data.draw(st.integers(0, 2), label="partitions") + len(kind) + len(column)) % 3
    frame, s = drawn_case(data, kind, column, ROWS // parts)
    with dask.config.set({"dataframe.convert-string": False, "scheduler": "synchronous"}):
        assert_pandas_answer("dask", frame, dd.from_pandas(frame, npartitions=parts), s, parts)


# The kinds Dask makes Arrow texts of (the others it keeps as they are).
TEXT_COLUMNS = ["object texts", "string[python]", "NaN-marked str"]


@pytest.mark.parametrize("column", TEXT_COLUMNS)
@pytest.mark.parametrize("kind", STEP_KINDS)
@settings(PROPERTY, max_examples=1)
@given(data=st.data())
def test_dask_arrow_texts_give_pandas_answer_on_long_frames(kind, column, data):
    """Dask's default makes the texts of a frame Arrow's when the frame is made: the step gives
    pandas' answer on the frame as Dask holds it."""
    parts = 3 + (data.draw(st.integers(0, 2), label="partitions") + len(kind) + len(column)) % 3
    # (Arrow cannot hold the numbers and texts of one column of objects)
    frame, s = drawn_case(data, kind, column, ROWS // parts, ["object mixed"])
    with dask.config.set({"dataframe.convert-string": True, "scheduler": "synchronous"}):
        lazy = dd.from_pandas(frame, npartitions=parts)
        assert_pandas_answer("dask", frame.astype(dict(lazy._meta.dtypes)), lazy, s, parts)


# Batches small enough that each Spark partition hands the step's function several of them.
SPARK_BATCH_ROWS = 400
SPARK_COLUMNS = [c for c in COLUMNS if c not in SPARK_LACKS]


@pytest.fixture
def spark_small_batches(spark_pandas, monkeypatch):
    from pyspark.sql import SparkSession

    conf = SparkSession.getActiveSession().conf
    before = conf.get("spark.sql.execution.arrow.maxRecordsPerBatch")
    conf.set("spark.sql.execution.arrow.maxRecordsPerBatch", str(SPARK_BATCH_ROWS))
    with spark_batches_checked(monkeypatch):
        yield spark_pandas
    conf.set("spark.sql.execution.arrow.maxRecordsPerBatch", before)


# Every step kind over two column kinds, the pairs turning so that each column kind meets several
# step kinds (each Spark case runs Spark jobs: the whole product would take minutes).
SPARK_PAIRS = [(kind, SPARK_COLUMNS[(2 * k + j) % len(SPARK_COLUMNS)]) for k, kind in enumerate(STEP_KINDS)
               for j in range(2)]


@pytest.mark.parametrize("kind, column", SPARK_PAIRS, ids=[f"{k}-{c}" for k, c in SPARK_PAIRS])
@settings(PROPERTY, max_examples=1)
@given(data=st.data())
def test_spark_gives_pandas_answer_on_long_frames(kind, column, data, spark_small_batches):
    frame, s = drawn_case(data, kind, column, SPARK_BATCH_ROWS, SPARK_LACKS)
    lazy = spark_small_batches.from_pandas(frame)
    # pandas' answer on the frame as pandas on Spark holds it (it reads some types its own way)
    assert_pandas_answer("spark", lazy.to_pandas(), lazy, s)


# A column of objects that pandas' text accessor takes as a whole (it holds texts), some of whose
# parts hold none: the first rows, or a later part.
NO_TEXT_FIRST = pd.Series([1, 2, 3] * 400 + ["abc", 2.5, None] * 400, dtype=object)
NO_TEXT_LATE = pd.Series([" abc", None, 2.5] * 400 + [1, 2, 3] * 400, dtype=object)


@pytest.mark.parametrize("formula", ["LEN(col[m])", "UPPER(col[m])", "FIND('b', col[m])", "LEN(TRIM(col[m]))"])
@pytest.mark.parametrize("cells", [NO_TEXT_FIRST, NO_TEXT_LATE], ids=["first rows", "late part"])
@pytest.mark.parametrize("parts", [2, 3])
def test_text_forms_of_objects_whose_parts_hold_no_text_give_pandas_answer(formula, cells, parts):
    pdf = pd.DataFrame({"m": cells})
    s = step("RUN_FORMULA", NEW_COLUMN_NAME="n", FORMULA_EXPRESSION=formula)
    expected = WrangleC().run_step(pdf.copy(), s)
    assert expected["n"].isna().any() and expected["n"].notna().any()
    with dask.config.set({"dataframe.convert-string": False, "scheduler": "synchronous"}):
        got = WrangleC().run_step(dd.from_pandas(pdf, npartitions=parts), s).compute()
    pd.testing.assert_frame_equal(got, expected, check_dtype=False)


def test_text_form_of_objects_holding_no_text_is_refused_as_pandas_refuses():
    pdf = pd.DataFrame({"m": pd.Series([1, 2.5, None] * 800, dtype=object)})
    s = step("RUN_FORMULA", NEW_COLUMN_NAME="n", FORMULA_EXPRESSION="LEN(col[m])")
    with pytest.raises(AttributeError, match="Can only use .str accessor"):
        WrangleC().run_step(pdf.copy(), s)
    with dask.config.set({"dataframe.convert-string": False, "scheduler": "synchronous"}):
        with pytest.raises(AttributeError, match="Can only use .str accessor"):
            WrangleC().run_step(dd.from_pandas(pdf, npartitions=3), s).compute()


# A column of objects holding numbers alone in its first parts and texts among them late: a text form
# in an IF that takes it only where a cell is no number. pandas judges the whole column (it holds
# texts), so LEN answers numbers with a fraction, missing for each cell that is no text.
NUMBERS_THEN_TEXTS = pd.Series([1, 2.5, 3] * 800 + ["abc", 4, "de"] * 400, dtype=object)


@pytest.mark.parametrize("formula", ["IF(ISNUMBER(col[m]), 1, LEN(col[m]))", "IF(ISNUMBER(col[m]), 0.5, LEN(col[m]))",
                                     "IF(ISNUMBER(col[m]), LEN(col[m]), 7)"])
@pytest.mark.parametrize("parts", [3, 4])
def test_text_form_in_an_if_over_numbers_then_texts_gives_pandas_answer_and_type(formula, parts):
    pdf = pd.DataFrame({"m": NUMBERS_THEN_TEXTS})
    s = step("RUN_FORMULA", NEW_COLUMN_NAME="n", FORMULA_EXPRESSION=formula)
    text = step("CHANGE_COLUMN_TYPE", COLUMN_NAME="n", COLUMN_TYPE="Text")
    expected = WrangleC().run_step(pdf.copy(), s)
    with dask.config.set({"dataframe.convert-string": False, "scheduler": "synchronous"}):
        lazy = WrangleC().run_step(dd.from_pandas(pdf, npartitions=parts), s)
        assert lazy["n"].dtype == expected["n"].dtype
        for i in range(parts):
            assert lazy.partitions[i].compute()["n"].dtype == lazy["n"].dtype
        pd.testing.assert_frame_equal(lazy.compute(), expected)
        # the values as a later step reads them: Text of the column gives pandas' texts
        texts = WrangleC().run_step(lazy, text).compute()
    pd.testing.assert_frame_equal(texts, WrangleC().run_step(expected.copy(), text))
