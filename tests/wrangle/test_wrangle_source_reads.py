"""A step on a Dask frame and the computation of its result read each partition of the source once
in all, as plain Dask's own computation of the same step does."""

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from dask_partitions import CountingReader
from velmoracore.msgbase import InMemoryConnConf
from wrangle_support import step
from velmoracore.wrangle import WrangleC

PARTS = 20


def source_part(i):
    rng = np.random.default_rng(i)
    j = np.arange(200 * i, 200 * i + 200)
    return pd.DataFrame({"x": rng.normal(5, 3, 200), "k": rng.integers(0, 1000, 200),
                         "t": [f"w{j % 7}" for j in range(200)],
                         # missing cells in every partition, more in the later ones
                         "m": np.where(j % (13 - i % 5) == 0, np.nan, (j % 40) * 0.25),
                         "d": [f"2020-{1 + n % 12:02d}-{1 + n % 28:02d}" for n in j],
                         "b": np.where(j % 3 == 0, "yes", "no").astype(object),
                         # the split's widest row lies in the last partition alone
                         "s": [" ".join(f"p{q}" for q in range(1 + n % 3 + (n == 200 * PARTS - 7))) for n in j]},
                        index=range(200 * i, 200 * i + 200))


RIGHT = pd.DataFrame({"t": [f"w{q}" for q in range(7)], "r": np.arange(7) * 1.5})

# A step, and plain Dask's own computation of it (None: pandas' step on the source is the answer).
STEPS = {
    "filter": (step("RUN_FILTER", FILTER_EXPRESSION="col[x] > 5"), lambda f: f[f.x > 5]),
    # other rows than the first could fail it: the step computes every partition
    "filter_text": (step("RUN_FILTER", FILTER_EXPRESSION="col[t] > 'w3'"), lambda f: f[f.t > "w3"]),
    "sort": (step("SORT", COLUMN_LIST=["k"], ASCENDING_LIST=[True]), lambda f: f.sort_values("k")),
    "sort_two": (step("SORT", COLUMN_LIST=["t", "k"], ASCENDING_LIST=[False, True]),
                 lambda f: f.sort_values(["t", "k"], ascending=[False, True])),
    "formula": (step("RUN_FORMULA", NEW_COLUMN_NAME="R", FORMULA_EXPRESSION="col[x] * 2 + col[k]"), None),
    "formula_rows": (step("RUN_FORMULA", NEW_COLUMN_NAME="R", FORMULA_EXPRESSION="MAX(col[x], 3)"), None),
    "type_text": (step("CHANGE_COLUMN_TYPE", COLUMN_NAME="x", COLUMN_TYPE="Text"), None),
    "type_integer": (step("CHANGE_COLUMN_TYPE", COLUMN_NAME="k", COLUMN_TYPE="Integer"), None),
    "type_decimal": (step("CHANGE_COLUMN_TYPE", COLUMN_NAME="k", COLUMN_TYPE="Decimal"), None),
    "type_date_time": (step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="Date Time"), None),
    "type_boolean_texts": (step("CHANGE_COLUMN_TYPE", COLUMN_NAME="b", COLUMN_TYPE="Boolean"), None),
    "fill_average": (step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["m"]), None),
    "fill_custom": (step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["m"],
                         HANDLE_MISSING_CUSTOM_VALUE="7"), None),
    "missing_delete": (step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["m"]), None),
    # a text into numbers: pandas makes the column one of objects only where it misses a cell
    "fill_custom_text": (step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["m"],
                              HANDLE_MISSING_CUSTOM_VALUE="x"), None),
    "fill_custom_text_every": (step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom",
                                    HANDLE_MISSING_CUSTOM_VALUE="x"), None),
    # the interpolation reads the column whole at the step
    "fill_polynomial": (step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="polynomial", COLUMN_LIST=["m"]), None),
    # whole numbers blanked are numbers with a fraction only where the column holds the old value
    "update_blank_whole": (step("UPDATE_VALUES", COLUMN_NAME="k", OLD_VALUE="5", NEW_VALUE=None), None),
    "update_values": (step("UPDATE_VALUES", COLUMN_NAME="t", OLD_VALUE="w3", NEW_VALUE="W"), None),
    "rename": (step("RENAME_COLUMN", FROM_COLUMN_NAME="x", TO_COLUMN_NAME="z"), None),
    "delete_columns": (step("DELETE_COLUMNS", COLUMN_LIST=["t", "d"]), None),
    "one_hot": (step("ONE_HOT", COLUMN_NAME="t", COLUMN_PREFIX="C"), None),
    "categorical_map": (step("CATEGORICAL_MAP", COLUMN_NAME="t", COLUMN_SUFFIX="code"), None),
    "split": (step("SPLIT_COLUMN", COLUMN_NAME="s", SPLIT_USING=" "), None),
    "split_limited": (step("SPLIT_COLUMN", COLUMN_NAME="s", SPLIT_USING=" ", NUMBER_OF_SPLITS=1), None),
    "group_by": (step("GROUP_BY", COLUMN_LIST=["t"], GROUP_BY_AGG_DICT={"x": ["sum"], "k": ["max"]}), None),
    "join": (step("JOIN", CONN_CONF=InMemoryConnConf(RIGHT), LEFT_KEY_COLUMN_NAME="t", RIGHT_KEY_COLUMN_NAME="t",
                  JOIN_TECHNIQUE="left", JOIN_SUFFIX_FOR_OVERLAP="_r", JOIN_SUMMARY_COLUMN=False), None),
}
# Kinds whose step and result read the source more than once (reads in all of 20 partitions).
READ_AGAIN = {}
# Kinds whose step reads a column of the source in a pass that keeps nothing but the first partitions,
# which hold the frame's first 1024 rows (6 of 200 rows), read whole once: the result reads the
# others again.
COLUMN_PASS = {"type_date_time"}
FIRST_PARTS = 6


def counted():
    reader = CountingReader(source_part)
    frame = dd.from_map(reader, range(PARTS), meta=reader(0).iloc[:0])
    reader.reads.clear()
    return frame, reader


def cases():
    for kind in sorted(STEPS):
        marks = [pytest.mark.xfail(strict=True, reason=READ_AGAIN[kind])] if kind in READ_AGAIN else []
        yield pytest.param(kind, marks=marks, id=kind)


@pytest.mark.parametrize("scheduler", ["sync", "threads"])
@pytest.mark.parametrize("kind", cases())
def test_the_step_and_its_result_read_the_source_once(kind, scheduler):
    the_step, plain = STEPS[kind]
    with dask.config.set({"dataframe.convert-string": False, "scheduler": scheduler}):
        frame, reader = counted()
        if plain is None:
            want = WrangleC().run_step(frame.compute(), the_step)
        else:
            want = plain(frame).compute()
        assert sum(reader.reads.values()) == PARTS  # plain Dask's own
        frame, reader = counted()
        out = WrangleC().run_step(frame, the_step)
        got = out.compute()
    again = 2 if kind in COLUMN_PASS else 1
    assert dict(reader.reads) == {i: 1 if i < FIRST_PARTS else again for i in range(PARTS)}
    if kind.startswith("filter") or kind == "missing_delete":
        pd.testing.assert_frame_equal(got, want)
    else:
        pd.testing.assert_frame_equal(got.reset_index(drop=True), want.reset_index(drop=True))


@pytest.mark.parametrize("kind", ["split", "split_limited"])
def test_a_step_that_reads_kept_partitions_leaves_the_given_frame_as_it_was(kind):
    with dask.config.set({"dataframe.convert-string": False, "scheduler": "sync"}):
        frame, reader = counted()
        plan = frame._name
        out = WrangleC().run_step(frame, STEPS[kind][0])
        assert frame._name == plan and "s_1" not in frame.columns
        reader.reads.clear()
        pd.testing.assert_frame_equal(frame.compute(), pd.concat([source_part(i) for i in range(PARTS)]))
        # the given frame reads its own source; the result reads the partitions kept for it
        assert dict(reader.reads) == {i: 1 for i in range(PARTS)}
        reader.reads.clear()
        out.compute()
        assert not reader.reads
