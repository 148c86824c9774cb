"""Split, rename and delete give pandas' frame on Dask and pandas-on-Spark frames too (the part
columns pandas makes and no others, a name given twice), and a column the frame lacks is named with
the columns there are, in the kind of error pandas raises."""
import dask
import numpy as np
import pytest

from dask_partitions import partition_differences
from wrangle_support import *  # noqa: F403
from wrangle_support import plain_text  # noqa: F401
from engine_cases_join import frame_of
from velmoracore.msgbase import InMemoryConnConf

pytestmark = pytest.mark.usefixtures("plain_text")

TEXTS = pd.DataFrame({"t": ["a b c d", None, "e f", "g"], "c": pd.Categorical(["x", "y", "x", None]),
                      "n": [1.0, 2.0, None, 4.0]})


def split(n=None, column="t", using=" "):
    params = {"COLUMN_NAME": column, "SPLIT_USING": using}
    if n is not None:
        params["NUMBER_OF_SPLITS"] = n
    return step("SPLIT_COLUMN", **params)


# NUMBER_OF_SPLITS 0 splits at every separator, as -1 does; a limit above the widest value's parts
# makes no all-missing columns.
@pytest.mark.parametrize("engine", ["dask", "spark"])
@pytest.mark.parametrize("n, parts", [(0, 4), (-1, 4), (None, 4), (5, 4), (1, 2), (2, 3)])
def test_split_makes_the_part_columns_pandas_makes(engine, n, parts, request):
    expected = WrangleC().run_step(TEXTS.copy(), split(n))
    assert list(expected.columns)[3:] == [f"t_{k}" for k in range(1, parts + 1)]
    got = to_pandas(WrangleC().run_step(frame_of(engine, TEXTS, request), split(n)))
    assert list(got.columns) == list(expected.columns)
    pd.testing.assert_frame_equal(got.astype(object).where(got.notna(), None),
                                  expected.astype(object).where(expected.notna(), None))


# pandas fills the parts a value lacks with None in a column of objects, not NaN.
@pytest.mark.parametrize("parts", [1, 3])
def test_dask_split_of_object_texts_fills_missing_parts_with_none(parts):
    with dask.config.set({"dataframe.convert-string": False}):
        got = WrangleC().run_step(frame_of("dask", TEXTS, None, parts=parts), split(0)).compute()
    expected = WrangleC().run_step(TEXTS.copy(), split(0))
    for name in ["t_1", "t_2", "t_3", "t_4"]:
        assert [repr(v) for v in got[name]] == [repr(v) for v in expected[name]]


def test_dask_split_of_a_column_without_the_separator_makes_one_part():
    pdf = pd.DataFrame({"t": ["ab", None, "cd"]})
    got = to_pandas(WrangleC().run_step(frame_of("dask", pdf, None), split(0, using=",")))
    assert list(got.columns) == ["t", "t_1"]
    assert got["t_1"].tolist()[::2] == ["ab", "cd"]


# pandas gives the frame two columns of the new name; pandas on Spark gives them too.
def test_spark_rename_to_a_name_the_frame_has_keeps_both_columns(spark_pandas):
    s = step("RENAME_COLUMN", FROM_COLUMN_NAME="n", TO_COLUMN_NAME="t")
    expected = WrangleC().run_step(TEXTS.copy(), s)
    got = WrangleC().run_step(spark_pandas.from_pandas(TEXTS), s).to_pandas()
    assert list(got.columns) == ["t", "c", "t"] == list(expected.columns)
    assert got.iloc[:, 2].tolist()[:2] == [1.0, 2.0]
    assert got.iloc[:, 0].tolist()[0] == "a b c d"


# pandas renames every column of a name two columns hold.
def test_spark_rename_of_a_name_two_columns_hold_renames_both(spark_pandas):
    steps = [step("RENAME_COLUMN", FROM_COLUMN_NAME="n", TO_COLUMN_NAME="t"),
             step("RENAME_COLUMN", FROM_COLUMN_NAME="t", TO_COLUMN_NAME="q")]
    expected, got = TEXTS.copy(), spark_pandas.from_pandas(TEXTS)
    for s in steps:
        expected, got = WrangleC().run_step(expected, s), WrangleC().run_step(got, s)
    got = got.to_pandas()
    assert list(got.columns) == ["q", "c", "q"] == list(expected.columns)
    pd.testing.assert_frame_equal(got.astype(object).where(got.notna(), None),
                                  expected.astype(object).where(expected.notna(), None))


# After such a rename, a step of each kind on pandas on Spark (whose own calls cannot work on repeated
# labels) gives pandas' answer, or fails as pandas fails, or is refused naming the step and the label:
# never pandas on Spark's bare AssertionError. The frame is longer than the first rows.
REPEATED = pd.DataFrame({"i": np.arange(2400), "x": np.arange(2400) / 4,
                         "t": np.where(np.arange(2400) % 7 == 3, None, np.array(["a b", "c", "d e"], dtype=object)[np.arange(2400) % 3]),
                         "n": pd.array(np.where(np.arange(2400) % 9 == 4, None, 2400 - np.arange(2400)), dtype="Int64")})
AFTER_RENAME = {
    "fill": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["t"], HANDLE_MISSING_CUSTOM_VALUE="z"),
    "delete missing": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["n"]),
    "join": step("JOIN", CONN_CONF=InMemoryConnConf(pd.DataFrame({"t": ["c"], "w": [1.5]})), LEFT_KEY_COLUMN_NAME="t",
                 RIGHT_KEY_COLUMN_NAME="t", JOIN_TECHNIQUE="left", JOIN_SUFFIX_FOR_OVERLAP="_r",
                 JOIN_SUMMARY_COLUMN=False),
    "sort": step("SORT", COLUMN_LIST=["n"], ASCENDING_LIST=[True]),
    "split": split(),
    "one-hot": step("ONE_HOT", COLUMN_NAME="t", COLUMN_PREFIX="oh"),
    "categorical map": step("CATEGORICAL_MAP", COLUMN_NAME="t", COLUMN_SUFFIX="code"),
    "update values": step("UPDATE_VALUES", COLUMN_NAME="t", OLD_VALUE="c", NEW_VALUE="q"),
}


@pytest.mark.parametrize("kind", list(AFTER_RENAME))
def test_spark_step_after_a_rename_to_a_name_the_frame_has_answers_or_refuses_naming_it(spark_pandas, kind):
    renamed = step("RENAME_COLUMN", FROM_COLUMN_NAME="x", TO_COLUMN_NAME="i")
    s = AFTER_RENAME[kind]
    expected = WrangleC().run_step(WrangleC().run_step(REPEATED.copy(), renamed), s)
    lazy = WrangleC().run_step(spark_pandas.from_pandas(REPEATED), renamed)
    try:
        got = to_pandas(WrangleC().run_step(lazy, s))
    except ValueError as refused:
        assert "cannot work on a frame whose column labels repeat: 'i'" in str(refused)
        assert str(refused).startswith(s.step_type.name.replace("_", " ").capitalize() + ": ")
        return
    assert list(got.columns) == list(expected.columns)
    pd.testing.assert_frame_equal(got.astype(object).where(got.notna(), None).reset_index(drop=True),
                                  expected.astype(object).where(expected.notna(), None).reset_index(drop=True))


# Dask cannot compute a frame of several partitions holding a categorical column and two columns of
# one name: the step says so instead of failing when the frame is computed.
def test_dask_rename_to_a_name_the_frame_has_is_refused_where_dask_cannot_compute_it():
    s = step("RENAME_COLUMN", FROM_COLUMN_NAME="n", TO_COLUMN_NAME="t")
    with pytest.raises(ValueError, match="Dask .*two columns named 't'"):
        WrangleC().run_step(frame_of("dask", TEXTS, None), s)
    plain = TEXTS.drop(columns=["c"])
    got = to_pandas(WrangleC().run_step(frame_of("dask", plain, None), s))
    assert list(got.columns) == ["t", "t"]
    one = to_pandas(WrangleC().run_step(frame_of("dask", TEXTS, None, parts=1), s))
    assert list(one.columns) == ["t", "c", "t"]


SAID = "no column named '{}' exists; the columns are 't', 'c', 'n'"
MISSING = {
    "split": (split(column="qtty"), KeyError, "qtty"),
    "delete": (step("DELETE_COLUMNS", COLUMN_LIST=["t", "qtty"]), KeyError, "qtty"),
}


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("name", MISSING)
def test_missing_column_is_named_with_the_columns_there_are(engine, name, request):
    s, kind, column = MISSING[name]
    frame = frame_of(engine, TEXTS, request)
    with pytest.raises(kind) as raised:
        WrangleC().run_step(frame, s)
    assert raised.value.args[0] == SAID.format(column)
    assert list(to_pandas(frame).columns) == ["t", "c", "n"]


# A split of a name two columns hold fails as on pandas, whose frame of those columns has no text
# accessor.
@pytest.mark.parametrize("engine", ENGINES)
def test_split_of_a_name_two_columns_hold_fails_as_pandas_fails(engine, request):
    frame = WrangleC().run_step(frame_of(engine, TEXTS.drop(columns=["c"]), request),
                                step("RENAME_COLUMN", FROM_COLUMN_NAME="n", TO_COLUMN_NAME="t"))
    with pytest.raises(AttributeError, match="^'DataFrame' object has no attribute 'str'$"):
        WrangleC().run_step(frame, split())


@pytest.mark.parametrize("engine", ENGINES)
def test_rename_of_a_missing_column_leaves_the_frame_as_it_was(engine, request):
    got = WrangleC().run_step(frame_of(engine, TEXTS, request),
                              step("RENAME_COLUMN", FROM_COLUMN_NAME="qtty", TO_COLUMN_NAME="q"))
    assert list(to_pandas(got).columns) == ["t", "c", "n"]


def arrow_texts(kind):
    import pyarrow as pa

    return pd.ArrowDtype(pa.string() if kind == "ArrowDtype" else pa.large_string())


# Texts of every kind split into pandas' part columns, each of the type pandas gives it, and every
# partition holds the declared types.
@pytest.mark.parametrize("n", [None, 1])
@pytest.mark.parametrize("kind", ["object", "string[pyarrow]", "ArrowDtype", "ArrowDtype large_string"])
def test_dask_split_of_every_kind_of_texts_gives_pandas_parts(kind, n):
    dtype = arrow_texts(kind) if kind.startswith("ArrowDtype") else kind
    pdf = pd.DataFrame({"t": pd.array(["a b c", None, "d e", "f", "g h i j", ""], dtype=dtype), "n": range(6)})
    expected = WrangleC().run_step(pdf.copy(), split(n))
    got = WrangleC().run_step(frame_of("dask", pdf, None, parts=3), split(n))
    assert partition_differences(got) == []
    pd.testing.assert_frame_equal(got.compute(), expected)
