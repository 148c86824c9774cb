"""A change of type on a frame whose column labels repeat (as a rename onto a label the frame has
leaves one) runs on Dask and pandas on Spark as on pandas: where the changed label repeats, pandas
changes every column of it to Integer and refuses the other types, at the step; where another label
repeats, the column changes as in any frame. The values and types are pandas', every Dask partition
holds the declared types (a number with a fraction, a missing Boolean and a time of the day appear
only in the last of 3 partitions), the given Dask frame is the one changed (the step works in
place), and a refused step leaves the given frame as it was."""
import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from dask_partitions import partition_differences
from wrangle_support import plain_dask_text, step, to_pandas
from velmoracore.msgbase import InMemoryConnConf
from velmoracore.wrangle import WrangleC

ROWS = 300


def given():
    i = np.arange(ROWS)
    w = np.array([str(k) for k in range(ROWS)], dtype=object)
    w[290] = "2.5"
    b = np.where(i % 3 == 0, "yes", "No").astype(object)
    b[280] = None
    d = pd.Series(pd.Timestamp("2020-01-01") + pd.to_timedelta(i, unit="D"))
    d[295] += pd.Timedelta(seconds=5)
    return pd.DataFrame({
        "i": i, "i2": i % 7,
        "k": [str(k * 7) for k in range(ROWS)], "k2": [str(-k) for k in range(ROWS)],
        "w": w, "w2": [f"{k}.5" for k in range(ROWS)],
        "b": b, "b2": np.where(i % 2, "true", "0").astype(object),
        "d": d, "d2": d - pd.Timedelta(days=1),
        "t": [f"x{k}" for k in range(ROWS)], "n": i * 10,
    })


CHANGES = [("i", "Text"), ("d", "Text"), ("k", "Integer"), ("w", "Decimal"), ("b", "Boolean"), ("i", "Boolean")]
# The columns of each frame, then the rename that makes its labels repeat.
LAYOUTS = {
    "the changed label repeats": lambda name: ([name, "t", name + "2"], (name + "2", name)),
    "another label repeats": lambda name: ([name, "t", "n"], ("n", "t")),
}


def case(name, layout):
    columns, (old, new) = LAYOUTS[layout](name)
    return given()[columns], step("RENAME_COLUMN", FROM_COLUMN_NAME=old, TO_COLUMN_NAME=new)


def engine_frame(engine, pdf, request):
    if engine == "dask":
        with plain_dask_text():
            return dd.from_pandas(pdf, npartitions=3)
    return request.getfixturevalue("spark_pandas").from_pandas(pdf)


def pandas_answer(pdf, renamed, s):
    frame = WrangleC().run_step(pdf.copy(), renamed)
    try:
        return WrangleC().run_step(frame, s)
    except Exception as raised:  # noqa: BLE001 (pandas' own failure, whatever its kind)
        return raised


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("name, to", CHANGES, ids=[f"{to} of {name}" for name, to in CHANGES])
@pytest.mark.parametrize("engine", ["dask", "spark"])
def test_a_change_of_type_beside_repeated_labels_is_pandas_change(engine, name, to, layout, request):
    pdf, renamed = case(name, layout)
    s = step("CHANGE_COLUMN_TYPE", COLUMN_NAME=name, COLUMN_TYPE=to)
    want = pandas_answer(pdf, renamed, s)
    with plain_dask_text(), dask.config.set(scheduler="sync"):
        frame = WrangleC().run_step(engine_frame(engine, pdf, request), renamed)
        before = to_pandas(frame)
        assert not before.columns.is_unique
        if isinstance(want, Exception):
            with pytest.raises(type(want)) as refused:
                WrangleC().run_step(frame, s)
            assert str(refused.value) == str(want)
            pd.testing.assert_frame_equal(to_pandas(frame), before)
            return
        out = WrangleC().run_step(frame, s)
        pd.testing.assert_frame_equal(to_pandas(out), want)
        if engine == "dask":
            assert out is frame
            assert partition_differences(out) == []


def test_pandas_refuses_and_changes_as_the_cases_say():
    """The table holds both of pandas' answers where the changed label repeats: Integer changes
    every column of it, the other types are refused."""
    answers = {(name, to): pandas_answer(*case(name, "the changed label repeats"),
                                         step("CHANGE_COLUMN_TYPE", COLUMN_NAME=name, COLUMN_TYPE=to))
               for name, to in CHANGES}
    assert [key for key, got in answers.items() if not isinstance(got, Exception)] == [("k", "Integer")]
    assert answers[("k", "Integer")].dtypes.tolist() == [np.dtype("int64"), np.dtype("O"), np.dtype("int64")]


@pytest.mark.parametrize("engine", ["dask", "spark"])
def test_integer_of_a_label_that_repeats_refuses_the_cell_pandas_refuses(engine, request):
    """Each column of the label holds a cell that is no whole number, in the last partition: pandas'
    refusal names the first column's, and the given frame is left as it was."""
    pdf, renamed = case("k", "the changed label repeats")
    pdf.loc[250, "k2"] = "2.5"
    pdf.loc[280, "k"] = "zz"
    s = step("CHANGE_COLUMN_TYPE", COLUMN_NAME="k", COLUMN_TYPE="Integer")
    want = pandas_answer(pdf, renamed, s)
    assert isinstance(want, ValueError) and "'zz'" in str(want)
    with plain_dask_text(), dask.config.set(scheduler="sync"):
        frame = WrangleC().run_step(engine_frame(engine, pdf, request), renamed)
        before = to_pandas(frame)
        with pytest.raises(ValueError) as refused:
            WrangleC().run_step(frame, s)
        assert str(refused.value) == str(want)
        pd.testing.assert_frame_equal(to_pandas(frame), before)


# ---- delete and join beside a label that repeats -------------------------------------------------

def repeated_frame(rows=3000):
    """Columns a, b, a, k, s (a repeats), 3 partitions of 1 000 rows on Dask; the keys met late."""
    i = np.arange(rows)
    frame = pd.DataFrame({"a": i, "b": i % 7, "a2": -i, "k": i % 5, "s": [f"s{n}" for n in i]})
    frame.loc[1500:1510, "k"] = 9  # a key no right row meets, in the middle partition only
    return frame


MADE_REPEATED = step("RENAME_COLUMN", FROM_COLUMN_NAME="a2", TO_COLUMN_NAME="a")


def repeated_on(engine, request, parts=3):
    """repeated_frame with its labels made to repeat by a rename, as pandas and the `engine` frame."""
    pdf = WrangleC().run_step(repeated_frame(), MADE_REPEATED)
    if engine == "dask":
        with plain_dask_text():
            return pdf, WrangleC().run_step(dd.from_pandas(repeated_frame(), npartitions=parts), MADE_REPEATED)
    return pdf, WrangleC().run_step(engine_frame(engine, repeated_frame(), request), MADE_REPEATED)


@pytest.mark.parametrize("deleted", [["s"], ["b"], ["a"], ["b", "s"]], ids=str)
@pytest.mark.parametrize("engine", ["dask", "spark"])
def test_delete_beside_a_label_that_repeats_keeps_pandas_columns(engine, deleted, request):
    pdf, frame = repeated_on(engine, request)
    s = step("DELETE_COLUMNS", COLUMN_LIST=deleted)
    want = WrangleC().run_step(pdf.copy(), s)
    with plain_dask_text(), dask.config.set(scheduler="sync"):
        out = WrangleC().run_step(frame, s)
        assert list(out.columns) == list(want.columns)
        pd.testing.assert_frame_equal(to_pandas(out), want)
        if engine == "dask":
            assert partition_differences(out) == []


def join_of(right, technique):
    return step("JOIN", CONN_CONF=InMemoryConnConf(right), LEFT_KEY_COLUMN_NAME="k", RIGHT_KEY_COLUMN_NAME="k",
                JOIN_TECHNIQUE=technique, JOIN_SUFFIX_FOR_OVERLAP="_r", JOIN_SUMMARY_COLUMN=False)


RIGHTS = {
    "no name in common": lambda: pd.DataFrame({"k": [0, 1, 2, 3, 7], "r": [10.5, 11.5, 12.5, 13.5, 17.5]}),
    "the repeated label on the right too": lambda: pd.DataFrame({"k": [0, 1, 2, 3, 7], "a": [10, 11, 12, 13, 17]}),
}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("right", RIGHTS)
@pytest.mark.parametrize("technique", ["left", "inner", "outer", "right"])
@pytest.mark.parametrize("parts", [1, 3])
def test_dask_join_of_a_frame_whose_labels_repeat_is_pandas_join(parts, technique, right, request):
    """The join answers at once (it planned itself again for ever before), as pandas joins."""
    pdf, frame = repeated_on("dask", request, parts)
    s = join_of(RIGHTS[right](), technique)
    want = WrangleC().run_step(pdf.copy(), s)
    with plain_dask_text(), dask.config.set(scheduler="sync"):
        out = WrangleC().run_step(frame, s)
        assert list(out.columns) == list(want.columns)
        assert partition_differences(out) == []
        got = out.compute()
    if technique in ("right", "outer"):
        # (Dask gives such rows in an order of its own, see the README)
        got, want = (f.iloc[np.argsort([repr(row) for row in f.to_numpy().tolist()], kind="stable")]
                     .reset_index(drop=True) for f in (got, want))
    pd.testing.assert_frame_equal(got, want)
