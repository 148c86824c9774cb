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
