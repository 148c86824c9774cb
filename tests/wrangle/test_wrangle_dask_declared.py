"""On Dask every step gives partitions that hold the columns and column types the frame declares:
dask's shuffles (a sort, a join, a group by) carry partitions in the declared types, and fail on
any other, and a later step builds its work from the declared ones."""
import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from dask_partitions import partition_differences
from wrangle_support import WrangleC, step

FRAME = pd.DataFrame({
    "d": ["2023-01-05", None, "2023-02-01", "x", "2023-03-04", "2023-03-09"],
    "i": [1, 2, 3, 4, 5, 6],
    "t": ["a b", None, "c", "de f", "g", None],
    "c": ["x", "y", "x", "z", None, "y"],
    "p": [1.5, 2.0, np.nan, 4.0, 5.5, 6.0],
})
DATES = step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="Date Time")


def formula(name, text):
    return step("RUN_FORMULA", NEW_COLUMN_NAME=name, FORMULA_EXPRESSION=text)


# Steps run on the frame whose dates were read (a NaT in some partitions, none in others).
STEPS = {
    "date time leaves the other columns' types": [],
    "YEAR of dates with NaT": [formula("y", "YEAR(col[d])")],
    "DAY of dates with NaT": [formula("y", "DAY(col[d])")],
    "LEN of texts with None": [formula("n", "LEN(col[t])")],
    "one-hot": [step("ONE_HOT", COLUMN_NAME="c", COLUMN_PREFIX="C")],
    # (a column a step made, given new values after another step made a column after it)
    "a formula into a column made before others": [formula("n", "col[i] * 2"), step("ONE_HOT", COLUMN_NAME="c", COLUMN_PREFIX="C"),
                                                   formula("n", "CREATE_INDICES()")],
    "one value into a column made before others": [formula("n", "col[i] * 2"), formula("z", "col[i] + 1"),
                                                   formula("n", "1")],
    "sort by a text key with None": [step("SORT", COLUMN_LIST=["t", "i"], ASCENDING_LIST=[False, True])],
    "custom code": [step("RUN_CODE", CODE_BLOCK="def f(df):\n    return df.drop_duplicates()\n",
                         CODE_BLOCK_IS_ENCODED=False)],
}

# Dask's own drop_duplicates gives the rows it keeps in an order of its own.
UNORDERED = {"custom code"}


@pytest.mark.parametrize("convert_string", [True, False], ids=["arrow text", "object text"])
@pytest.mark.parametrize("name", STEPS)
def test_partitions_hold_the_declared_types(name, convert_string, capsys):
    engine = WrangleC()
    with dask.config.set({"dataframe.convert-string": convert_string}):
        frame = engine.run_step(dd.from_pandas(FRAME, npartitions=3), DATES)
        expected = engine.run_step(FRAME.copy(), DATES)
        for s in STEPS[name]:
            frame = engine.run_step(frame, s)
            expected = engine.run_step(expected, s)
        assert partition_differences(frame) == []
        got = frame.compute()
    if name in UNORDERED:
        got, expected = got.sort_values(list(got.columns)), expected.sort_values(list(expected.columns))
    pd.testing.assert_frame_equal(got.reset_index(drop=True).astype(object),
                                  expected.reset_index(drop=True).astype(object), check_dtype=False)


def test_a_one_hot_encoded_frame_serves_later_steps_on_some_of_its_columns(capsys):
    """Later work that reads only some columns (a categorical map reads one) is planned through the
    encoding too."""
    engine = WrangleC()
    frame = engine.run_step(dd.from_pandas(FRAME, npartitions=2), step("ONE_HOT", COLUMN_NAME="c", COLUMN_PREFIX="C"))
    frame = engine.run_step(frame, step("CATEGORICAL_MAP", COLUMN_NAME="t", COLUMN_SUFFIX="code"))
    expected = engine.run_step(FRAME.copy(), step("ONE_HOT", COLUMN_NAME="c", COLUMN_PREFIX="C"))
    expected = engine.run_step(expected, step("CATEGORICAL_MAP", COLUMN_NAME="t", COLUMN_SUFFIX="code"))
    got = frame.compute()
    assert list(got.columns) == list(expected.columns)
    pd.testing.assert_series_equal(got["t_code"], expected["t_code"], check_dtype=False)


@pytest.mark.parametrize("added", [
    step("SPLIT_COLUMN", COLUMN_NAME="t", SPLIT_USING=" ", NUMBER_OF_SPLITS=1),
    step("ONE_HOT", COLUMN_NAME="c", COLUMN_PREFIX="C"),
], ids=["split", "one-hot"])
def test_steps_that_add_columns_keep_the_rows_where_partitions_repeat_labels(added, tmp_path, capsys):
    """A file read by Dask numbers each partition's rows from 0: the new columns go to the rows they
    were made from, not to every row of that label."""
    path = tmp_path / "f.csv"
    FRAME.to_csv(path, index=False)
    frame = dd.read_csv(path, blocksize=path.stat().st_size // 3)
    assert frame.npartitions == 3 and frame.index.compute().duplicated().any()
    got = WrangleC().run_step(frame, added).compute()
    expected = WrangleC().run_step(pd.read_csv(path), added)
    pd.testing.assert_frame_equal(got.reset_index(drop=True).astype(object),
                                  expected.reset_index(drop=True).astype(object), check_dtype=False)


TEXT_KINDS = {"object": object, "string[pyarrow]": "string[pyarrow]", "ArrowDtype": "arrow"}


def texts(kind, values):
    import pyarrow as pa

    return pd.array(values, dtype=pd.ArrowDtype(pa.string()) if kind == "arrow" else kind)


SHOPS = ["shop", "S3", "shop", None, "web", "S3"]
AFTER = {
    "group by first and nunique": step("GROUP_BY", COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={"s": ["first", "nunique"]}),
    "sort": step("SORT", COLUMN_LIST=["s", "g"]),
}


def same_chain(pdf, steps, parts=2):
    """The steps on a Dask frame of `pdf` give pandas' frame after each step, with every partition
    holding the declared types."""
    engine = WrangleC()
    with dask.config.set({"dataframe.convert-string": False}):
        frame, expected = dd.from_pandas(pdf, npartitions=parts), pdf.copy()
        for s in steps:
            frame, expected = engine.run_step(frame, s), engine.run_step(expected, s)
            assert dict(frame.dtypes) == dict(expected.dtypes)
            assert partition_differences(frame) == []
            pd.testing.assert_frame_equal(frame.compute(), expected)


# The encoded column keeps its type, as pandas keeps it; the indicator columns take pandas' type.
@pytest.mark.parametrize("after", AFTER)
@pytest.mark.parametrize("kind", TEXT_KINDS)
def test_dask_one_hot_keeps_the_encoded_column_as_pandas_does(kind, after):
    pdf = pd.DataFrame({"s": texts(TEXT_KINDS[kind], SHOPS), "g": [1, 1, 2, 2, 1, 2]})
    same_chain(pdf, [step("ONE_HOT", COLUMN_NAME="s", COLUMN_PREFIX="P"),
                     step("UPDATE_VALUES", COLUMN_NAME="s", OLD_VALUE="shop", NEW_VALUE="S3"), AFTER[after]])


# A categorical column whose categories Dask does not know (as its astype("category") gives one):
# the indicator columns take the type pandas gives those of its categories' kind of texts, which
# only the values found at the step tell.
@pytest.mark.parametrize("kind", TEXT_KINDS)
def test_dask_one_hot_of_categories_dask_does_not_know_gives_pandas_indicator_type(kind):
    pdf = pd.DataFrame({"s": pd.Categorical(texts(TEXT_KINDS[kind], SHOPS)), "g": [1, 1, 2, 2, 1, 2]})
    s = step("ONE_HOT", COLUMN_NAME="s", COLUMN_PREFIX="P")
    expected = WrangleC().run_step(pdf.copy(), s)
    with dask.config.set({"dataframe.convert-string": False}):
        frame = dd.from_pandas(pdf, npartitions=2)
        frame["s"] = frame["s"].cat.as_unknown()
        out = WrangleC().run_step(frame, s)
        assert dict(out.dtypes.iloc[2:]) == dict(expected.dtypes.iloc[2:])
        pd.testing.assert_frame_equal(out.compute(), expected)


# pandas replaces a categorical column's category where a cell holds it: the frame declares the
# categories of the whole column.
@pytest.mark.filterwarnings("ignore:The behavior of Series.replace:FutureWarning")
@pytest.mark.parametrize("old, new", [("shop", "S3"), ("shop", "new"), ("shop", None), ("zz", "S3")],
                         ids=["onto a category", "onto a new value", "blanked", "no cell holds it"])
def test_dask_update_values_of_a_categorical_column_declares_pandas_categories(old, new):
    pdf = pd.DataFrame({"s": pd.Categorical(SHOPS), "g": [1, 1, 2, 2, 1, 2]})
    same_chain(pdf, [step("UPDATE_VALUES", COLUMN_NAME="s", OLD_VALUE=old, NEW_VALUE=new),
                     AFTER["group by first and nunique"]])
