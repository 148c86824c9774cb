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
