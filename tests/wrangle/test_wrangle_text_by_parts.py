"""The text tests and the split of a column of objects on Dask give pandas' answer on the whole
column where a partition of it holds no text (pandas' text accessor, judged on the whole column,
answers those cells as missing), and pandas' error at the step where no cell of it is a text."""
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from dask_partitions import partition_differences
from wrangle_support import WrangleC, plain_text, step, to_pandas  # noqa: F401

pytestmark = pytest.mark.usefixtures("plain_text")

TEXTS = ["ab c", "xa", None, "c b a"]
# What the partitions after the first hold, one list each: numbers alone, floats alone (NaN among
# them), missing cells of a kind pandas refuses beside a number, and numbers then Booleans.
LATER = {
    "numbers": [[1, 2.5, 3, 4]],
    "floats": [[1.5, np.nan, 2.5, 3.5]],
    "whole": [[7, 8, np.nan, 9]],
    "numbers, Booleans": [[1, 2.5, 3, 4], [True, False, True, False]],
}

STEPS = {
    "contains": step("RUN_FILTER", FILTER_EXPRESSION="col[t].contains('a')"),
    "startswith": step("RUN_FILTER", FILTER_EXPRESSION="col[t].startswith('x')"),
    "endswith": step("RUN_FILTER", FILTER_EXPRESSION="col[t].endswith('a') | col[n] > 2"),
    "not contains": step("RUN_FILTER", FILTER_EXPRESSION="~col[t].contains('b')"),
    "split": step("SPLIT_COLUMN", COLUMN_NAME="t", SPLIT_USING=" "),
    "split limited": step("SPLIT_COLUMN", COLUMN_NAME="t", SPLIT_USING=" ", NUMBER_OF_SPLITS=1),
}


def frame(cells):
    return pd.DataFrame({"t": np.array(cells, dtype=object), "n": np.arange(len(cells), dtype="int64")},
                        index=range(10, 10 + len(cells)))


@pytest.mark.parametrize("later", sorted(LATER))
@pytest.mark.parametrize("kind", sorted(STEPS))
def test_a_partition_without_texts_gives_pandas_answer(kind, later):
    pdf = frame(TEXTS + sum(LATER[later], []))
    expected = WrangleC().run_step(pdf.copy(), STEPS[kind])
    got = WrangleC().run_step(dd.from_pandas(pdf, npartitions=1 + len(LATER[later])), STEPS[kind])
    assert partition_differences(got) == []
    pd.testing.assert_frame_equal(to_pandas(got), expected)


# No cell is a text: pandas refuses the accessor, and so must the step, not the computation.
@pytest.mark.parametrize("kind", sorted(STEPS))
def test_no_text_anywhere_fails_at_the_step(kind):
    pdf = frame([1, 2, 3, 4, 5.5, 6.5, 7.5, 8.5])
    with pytest.raises(AttributeError) as expected:
        WrangleC().run_step(pdf.copy(), STEPS[kind])
    with pytest.raises(AttributeError) as got:
        WrangleC().run_step(dd.from_pandas(pdf, npartitions=2), STEPS[kind])
    assert str(got.value) == str(expected.value)


# The first partition holds more than the kept first rows, none of them a text; what it holds,
# and what the partitions after it hold (TEXTS among them where the column holds a text).
BEYOND_FIRST_ROWS = {
    "numbers, then texts": ([1, 2.5] * 600, [TEXTS, [3, 4.5]]),
    "missing, then texts": ([None, np.nan] * 600, [[5, 6], TEXTS]),
    "numbers, texts last": ([7] * 1100, [[np.nan, 8.5], ["a b"]]),
}
# No cell is a text, and the first partition holds more than the kept first rows.
NO_TEXT_BEYOND = {
    "numbers": ([1, 2.5] * 600, [[3, 4.5], [5, 6]]),
    "missing, then numbers": ([None, np.nan] * 600, [[5, 6], [7.5, None]]),
}


def read_parts(cells, later, reads):
    """The frame of `cells` and then of each of `later` (one partition each), as pandas' frame and
    as a Dask frame whose partition reads are noted in `reads`."""
    parts, start = [], 10
    for part in [cells] + later:
        pdf = frame(part)
        pdf.index = range(start, start + len(part))
        parts.append(pdf)
        start += len(part)

    def read(i):
        reads.append(i)
        return parts[i]

    lazy = dd.from_map(read, range(len(parts)), meta=parts[0].iloc[:0], enforce_metadata=False)
    return pd.concat(parts), lazy


@pytest.mark.parametrize("case", sorted(BEYOND_FIRST_ROWS))
@pytest.mark.parametrize("kind", sorted(STEPS))
def test_texts_beyond_the_first_rows_give_pandas_answer(kind, case):
    reads = []
    pdf, lazy = read_parts(*BEYOND_FIRST_ROWS[case], reads)
    expected = WrangleC().run_step(pdf.copy(), STEPS[kind])
    got = WrangleC().run_step(lazy, STEPS[kind])
    read_at_step = len(reads)
    assert partition_differences(got) == []
    pd.testing.assert_frame_equal(to_pandas(got), expected)
    # The parts judged at the step are kept: the computations after it read the source no more.
    assert reads[read_at_step:] == []


# pandas refuses the accessor on the whole column, and the step fails with its error, at the step:
# the parts are judged together there, whatever the first rows hold.
@pytest.mark.parametrize("case", sorted(NO_TEXT_BEYOND))
@pytest.mark.parametrize("kind", sorted(STEPS))
def test_no_text_beyond_the_first_rows_fails_at_the_step(kind, case):
    pdf, lazy = read_parts(*NO_TEXT_BEYOND[case], [])
    with pytest.raises(AttributeError) as expected:
        WrangleC().run_step(pdf.copy(), STEPS[kind])
    with pytest.raises(AttributeError) as got:
        WrangleC().run_step(lazy, STEPS[kind])
    assert str(got.value) == str(expected.value)


# A text form given a column pandas' accessor refuses fails at the step on every engine, in the
# same words: the form, the column and its type, and what to do. The frame is longer than the kept
# first rows; texts stand in the first part of "t" and in no later one.
REFUSED_TEXT = {
    "numbers": ("LEFT(col[n], 1)", "LEFT takes texts, but column 'n' is of type int64"),
    "objects without a text": ("UPPER(col[o])", "UPPER takes texts, but column 'o' is of type object, holding no text"),
}


def refused_frame():
    rows = 3000
    return pd.DataFrame({"n": np.arange(rows, dtype="int64"), "o": np.array([1, 2.5, None] * 1000, dtype=object),
                         "t": np.array(["a b"] * 1000 + [7] * 2000, dtype=object)})


@pytest.mark.parametrize("case", sorted(REFUSED_TEXT))
def test_text_form_of_a_refused_column_names_it_on_pandas_and_dask(case):
    formula, named = REFUSED_TEXT[case]
    s = step("RUN_FORMULA", NEW_COLUMN_NAME="x", FORMULA_EXPRESSION=formula)
    pdf = refused_frame()
    for frame in (pdf.copy(), dd.from_pandas(pdf, npartitions=3)):
        with pytest.raises(AttributeError) as got:
            WrangleC().run_step(frame, s)
        assert str(got.value).startswith(named + " (Can only use .str accessor with string values!): change the "
                                         "column's type to Text first"), str(got.value)
    # a column whose texts stand in its first part only is taken, as pandas takes it
    s = step("RUN_FORMULA", NEW_COLUMN_NAME="x", FORMULA_EXPRESSION="LEN(col[t])")
    expected = WrangleC().run_step(pdf.copy(), s)
    pd.testing.assert_frame_equal(to_pandas(WrangleC().run_step(dd.from_pandas(pdf, npartitions=3), s)), expected)


def test_text_form_of_a_number_column_names_it_on_spark(spark_pandas):
    s = step("RUN_FORMULA", NEW_COLUMN_NAME="x", FORMULA_EXPRESSION="LEFT(col[n], 1)")
    with pytest.raises(AttributeError, match="LEFT takes texts, but column 'n' is of type int64 .*STR"):
        WrangleC().run_step(spark_pandas.from_pandas(refused_frame()[["n"]]), s)
