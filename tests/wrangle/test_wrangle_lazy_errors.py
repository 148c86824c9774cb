"""Steps on lazy engines (Dask, pandas on Spark) fail at the step, with the kind of error pandas
raises, not later when the result is computed; valid steps stay valid, also where Dask's made-up
sample rows would not fit the data."""
import pytest

from wrangle_support import *  # noqa: F403
from wrangle_support import plain_text  # noqa: F401

pytestmark = pytest.mark.usefixtures("plain_text")

FRAME = pd.DataFrame({
    "N": [1, 2, 3, 4],
    "T": ["a", "b", "c", "d"],
    "O": pd.Series([1, 2, 30, 4], dtype=object),  # numbers kept as objects: Dask's sample says text
})
ADD_ONE = "def udf_add_one(v):\n    return v + 1\n"


def formula(text, **more):
    return step("RUN_FORMULA", NEW_COLUMN_NAME="R", FORMULA_EXPRESSION=text, **more)


FAILING = {
    "formula, unknown column": formula("col[nope] + 1"),
    "formula, unknown column, row by row": formula("MAX(col[nope], 1)"),
    "formula, column form on text": formula("ABS(col[T])"),
    "formula, text plus number": formula("col[T] + 1"),
    "formula, row by row on text": formula("MAX(col[T], 1)"),
    "formula, row by row with a result type": formula("MAX(col[T], 1)", FORMULA_RETURN_TYPE="Integer"),
    "formula, user-defined function": formula("UDF_ADD_ONE(col[T])", UDF_DEF_CODE_LIST=[ADD_ONE]),
    "filter, text against number": step("RUN_FILTER", FILTER_EXPRESSION="col[T] > 1"),
    "filter, text test on numbers": step("RUN_FILTER", FILTER_EXPRESSION="col[N].contains('a')"),
    "filter, unknown column": step("RUN_FILTER", FILTER_EXPRESSION="col[nope] > 1"),
    "to decimal, texts": step("CHANGE_COLUMN_TYPE", COLUMN_NAME="T", COLUMN_TYPE="Decimal"),
    "to integer, texts": step("CHANGE_COLUMN_TYPE", COLUMN_NAME="T", COLUMN_TYPE="Integer"),
    "sort, unknown column": step("SORT", COLUMN_LIST=["N", "nope"], ASCENDING_LIST=[True, False]),
    "group by, mean of texts": step("GROUP_BY", COLUMN_LIST=["N"], GROUP_BY_AGG_DICT={"T": ["mean"]}),
}
# pandas on Spark refuses a row-wise formula with a result type on its own terms.
NOT_ON_SPARK = {"formula, row by row with a result type"}


def pandas_error(s):
    with pytest.raises(Exception) as raised:
        WrangleC().run_step(FRAME.copy(), s)
    return raised.type


@pytest.mark.parametrize("name", FAILING)
def test_dask_step_fails_at_the_step_as_pandas_does(name):
    kind = pandas_error(FAILING[name])
    with pytest.raises(kind):
        WrangleC().run_step(make_frame("dask", FRAME), FAILING[name])


@pytest.mark.parametrize("name", [n for n in FAILING if n not in NOT_ON_SPARK])
def test_spark_step_fails_at_the_step_as_pandas_does(name, spark_pandas):
    kind = pandas_error(FAILING[name])
    with pytest.raises(kind):
        WrangleC().run_step(make_frame("spark", FRAME, spark_pandas), FAILING[name])


# Data that fails from its very first row, where Dask's made-up row (1.0 in every number column,
# "foo" in a column of objects) passes.
FIRST_ROW = pd.DataFrame({"N": [1.0, 2.0, 3.0], "X": [1.5, 2.0, 3.0], "O": pd.Series([1, 2, 3], dtype=object)})
FAILING_FROM_THE_FIRST_ROW = {
    "significance out of range": formula("CEILING(1.3, col[X])"),
    "percentile out of range": formula("PERCENTILE(col[N], col[X])"),
    "quartile out of range": formula("QUARTILE(col[N], col[X])"),
    "filter, text test on numbers kept as objects": step("RUN_FILTER", FILTER_EXPRESSION="col[O].contains('a')"),
}


@pytest.mark.parametrize("name", FAILING_FROM_THE_FIRST_ROW)
def test_dask_step_failing_from_the_first_row_fails_at_the_step(name):
    with pytest.raises(Exception) as own:
        WrangleC().run_step(FIRST_ROW.copy(), FAILING_FROM_THE_FIRST_ROW[name])
    with pytest.raises(own.type):
        WrangleC().run_step(make_frame("dask", FIRST_ROW), FAILING_FROM_THE_FIRST_ROW[name])


def test_dask_steps_are_tried_on_first_rows_read_once(monkeypatch):
    # The first rows the steps are tried on are read once, past a partition left without rows,
    # with what an earlier step computes for another column (here a count of its partitions'
    # computations); the later steps are tried on rows made here from them, and read nothing.
    import dask
    import dask.dataframe as dd

    computed, reads = [], []
    parts = [FIRST_ROW.iloc[:1], FIRST_ROW.iloc[1:]]

    def read(i):
        reads.append(i)
        return parts[i]

    def doubled(part):
        computed.append(len(part))
        return part * 2

    with dask.config.set(scheduler="sync"):
        frame = dd.from_map(read, [0, 1], meta=FIRST_ROW.iloc[:0], enforce_metadata=False)
        frame = frame[frame["N"] > 1.5]  # the first partition keeps no row
        frame["S"] = frame["N"].map_partitions(doubled, meta=("N", "f8"))
        got = WrangleC().run_step(frame, formula("col[X] + col[N]"))
        assert sorted(reads) == [0, 1] and computed == [0, 2]
        got = WrangleC().run_step(got, step("RUN_FORMULA", NEW_COLUMN_NAME="Q", FORMULA_EXPRESSION="col[R] * 2"))
        got = WrangleC().run_step(got, step("RUN_FILTER", FILTER_EXPRESSION="col[Q] > 0"))
        assert sorted(reads) == [0, 1] and computed == [0, 2]
        assert got.compute()["Q"].tolist() == [8.0, 12.0]


PASSING = {
    "formula on numbers kept as objects": formula("col[O] + 1"),
    "formula on numbers kept as objects, row by row": formula("MAX(col[O], 3)"),
    "formula with a user-defined function on them": formula("UDF_ADD_ONE(col[O])", UDF_DEF_CODE_LIST=[ADD_ONE]),
    "filter on numbers kept as objects": step("RUN_FILTER", FILTER_EXPRESSION="col[O] > 3"),
    "filter on texts": step("RUN_FILTER", FILTER_EXPRESSION="col[T] > 'b'"),
    "to integer, number texts": step("CHANGE_COLUMN_TYPE", COLUMN_NAME="O", COLUMN_TYPE="Integer"),
    "sort": step("SORT", COLUMN_LIST=["N"], ASCENDING_LIST=[False]),
}


@pytest.mark.parametrize("name", PASSING)
def test_dask_valid_steps_give_pandas_answer(name):
    expected = WrangleC().run_step(FRAME.copy(), PASSING[name])
    got = WrangleC().run_step(make_frame("dask", FRAME), PASSING[name]).compute()
    pd.testing.assert_frame_equal(got.sort_index(), expected.sort_index(), check_dtype=False)


def test_a_dask_frame_of_no_rows_is_no_error():
    empty = make_frame("dask", FRAME.iloc[0:0])
    for s in (formula("col[T] + 1"), step("RUN_FILTER", FILTER_EXPRESSION="col[T] > 1")):
        assert len(WrangleC().run_step(empty, s).compute()) == 0


# ---- cells a step fills or replaces, checked against the column's type --------------------------

NULLABLE = pd.DataFrame({
    "n": pd.array([1, None, 2, 4], dtype="Int64"),  # its average, 7/3, is no whole number
    "b": pd.array([True, None, False, True], dtype="boolean"),
    "whole": pd.array([1, 2, 3, 4], dtype="Int64"),  # no missing cell: a fill changes nothing
})


def missing(technique, columns=None, value=None):
    params = dict(HANDLE_MISSING_TECHNIQUE=technique)
    if columns is not None:
        params["COLUMN_LIST"] = columns
    if value is not None:
        params["HANDLE_MISSING_CUSTOM_VALUE"] = value
    return step("HANDLE_MISSING", **params)


def update(column, old, new):
    return step("UPDATE_VALUES", COLUMN_NAME=column, OLD_VALUE=old, NEW_VALUE=new)


# pandas refuses these for the type of the column (and only because the column has such cells).
REFUSED_CELLS = {
    "text into whole numbers": missing("custom", ["n"], "abc"),
    "number into Booleans": missing("custom", ["b"], "7"),
    "fraction into whole numbers": missing("custom", ["n"], "1.5"),
    "text into every column": missing("custom", value="abc"),
    "fractional average into whole numbers": missing("average", ["n"]),
    "update fills text into whole numbers": update("n", None, "abc"),
    "update replaces a whole number by text": update("n", 1, "abc"),
}
# The same values where the column has no such cell, and values the column holds.
TAKEN_CELLS = {
    "text into a column without missing cells": missing("custom", ["whole"], "abc"),
    "text replacing a number the column lacks": update("whole", 9, "abc"),
    "whole number into whole numbers": missing("custom", ["n", "whole"], "7"),
    "Boolean into Booleans": update("b", None, True),
    "smallest into whole numbers": missing("minimum", ["n"]),
}


def pandas_refusal(s):
    with pytest.raises(Exception) as raised:
        WrangleC().run_step(NULLABLE.copy(), s)
    return raised.type, str(raised.value)


def lazy_frame(engine, request):
    spark = request.getfixturevalue("spark_pandas") if engine == "spark" else None
    return make_frame(engine, NULLABLE, spark)


@pytest.mark.parametrize("engine", ["dask", "spark"])
@pytest.mark.parametrize("name", REFUSED_CELLS)
def test_cells_the_column_cannot_hold_fail_at_the_step(engine, name, request):
    kind, text = pandas_refusal(REFUSED_CELLS[name])
    frame = lazy_frame(engine, request)
    with pytest.raises(kind) as raised:
        WrangleC().run_step(frame, REFUSED_CELLS[name])
    assert str(raised.value) == text
    # The frame the caller gave is as it was, and still computes.
    pd.testing.assert_frame_equal(to_pandas(frame).reset_index(drop=True), NULLABLE)


@pytest.mark.parametrize("engine", ["dask", "spark"])
@pytest.mark.parametrize("name", TAKEN_CELLS)
def test_cells_the_column_holds_give_pandas_answer(engine, name, request):
    expected = WrangleC().run_step(NULLABLE.copy(), TAKEN_CELLS[name])
    got = to_pandas(WrangleC().run_step(lazy_frame(engine, request), TAKEN_CELLS[name]))
    # pandas on Spark gives back nullable columns without missing cells as numpy ones.
    pd.testing.assert_frame_equal(got.reset_index(drop=True), expected.reset_index(drop=True),
                                  check_dtype=engine != "spark")


@pytest.mark.parametrize("engine", ["dask", "spark"])
def test_a_fill_of_every_column_gives_pandas_answer(engine, request):
    spark = request.getfixturevalue("spark_pandas") if engine == "spark" else None
    pdf = pd.DataFrame({"f": [1.5, None], "n": pd.array([None, 2], dtype="Int64"), "i": [1, 2], "t": ["x", "y"]})
    s = missing("custom", value="7")
    expected = WrangleC().run_step(pdf.copy(), s)
    got = to_pandas(WrangleC().run_step(make_frame(engine, pdf, spark), s))
    pd.testing.assert_frame_equal(got.reset_index(drop=True), expected, check_dtype=engine != "spark")


# pandas on Spark keeps one type of value per column (and categorical columns as codes), so these
# fills, which pandas makes by turning the column into one of objects, cannot be made there.
MIXED = pd.DataFrame({
    "f": [1.0, None],
    "t": ["1", None],
    "d": pd.to_datetime(["2024-01-01", None]),
    "c": pd.Categorical(["a", None]),
})
ONE_TYPE_REFUSALS = {
    "text into numbers": missing("custom", ["f"], "abc"),
    "number into texts": missing("custom", ["t"], "7"),
    "text into dates": missing("custom", ["d"], "abc"),
    "category into a categorical column": missing("custom", ["c"], "a"),
}


@pytest.mark.parametrize("name", ONE_TYPE_REFUSALS)
def test_spark_refuses_at_the_step_what_its_columns_cannot_hold(name, spark_pandas):
    WrangleC().run_step(MIXED.copy(), ONE_TYPE_REFUSALS[name])  # pandas makes a column of objects
    frame = spark_pandas.from_pandas(MIXED)
    with pytest.raises(TypeError, match="on pandas on Spark"):
        WrangleC().run_step(frame, ONE_TYPE_REFUSALS[name])
    pd.testing.assert_frame_equal(frame.to_pandas(), MIXED)


@pytest.mark.parametrize("s", [missing("minimum", ["d", "t"]), missing("custom", ["d"], "2024-05-06")],
                         ids=["empty text into dates", "date text into dates"])
def test_spark_date_fills_give_pandas_answer(s, spark_pandas):
    expected = WrangleC().run_step(MIXED.copy(), s)
    got = WrangleC().run_step(spark_pandas.from_pandas(MIXED), s).to_pandas()
    pd.testing.assert_frame_equal(got, expected)


def frame_with_repeated_labels(ps):
    """A pandas-on-Spark frame whose labels repeat, as a rename can leave one."""
    frame = ps.from_pandas(pd.DataFrame({"x": [1, 4], "y": [2, 5], "b": [3, 6]}))
    frame.columns = ["a", "a", "b"]
    return frame


@pytest.mark.parametrize("new, text", [("R", "col[a] + 1"), ("b", "col[a]")])
def test_spark_formula_on_a_repeated_label_fails_with_pandas_error_naming_the_step(spark_pandas, new, text):
    s = step("RUN_FORMULA", NEW_COLUMN_NAME=new, FORMULA_EXPRESSION=text)
    pdf = pd.DataFrame([[1, 2, 3], [4, 5, 6]], columns=["a", "a", "b"])
    with pytest.raises(ValueError) as by_pandas:
        WrangleC().run_step(pdf, s)
    with pytest.raises(ValueError) as on_spark:
        WrangleC().run_step(frame_with_repeated_labels(spark_pandas), s)
    assert str(on_spark.value) == f"Formula: {by_pandas.value}"


def test_spark_formula_beside_a_repeated_label_fails_naming_it(spark_pandas):
    with pytest.raises(ValueError, match="^Formula: pandas on Spark cannot work on a frame whose column labels "
                                         "repeat: 'a'$"):
        WrangleC().run_step(frame_with_repeated_labels(spark_pandas), formula("col[b] + 1"))
