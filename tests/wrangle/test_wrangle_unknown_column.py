"""A formula, filter or one-hot that names a column the frame lacks fails with the kind of error it always
had (KeyError, pandas' UndefinedVariableError), on every engine, with a message that says no column
of that name exists and which columns there are."""
import pytest
from pandas.errors import UndefinedVariableError

from wrangle_support import *  # noqa: F403
from wrangle_support import plain_text  # noqa: F401

pytestmark = pytest.mark.usefixtures("plain_text")

FRAME = pd.DataFrame({"qty": [1, 2, 3, 4], "channel": ["web", "store", "web", "test"]})
SAID = "no column named '{}' exists; the columns are 'qty', 'channel'"

CASES = {
    "formula on whole columns": (step("RUN_FORMULA", NEW_COLUMN_NAME="R", FORMULA_EXPRESSION="col[qtty] * 2"),
                                 KeyError, "qtty"),
    "formula row by row": (step("RUN_FORMULA", NEW_COLUMN_NAME="R", FORMULA_EXPRESSION="MAX(col[qtty], 1)"),
                           KeyError, "qtty"),
    "formula, second column missing": (step("RUN_FORMULA", NEW_COLUMN_NAME="R",
                                            FORMULA_EXPRESSION="col[qty] + col[price]"), KeyError, "price"),
    "filter": (step("RUN_FILTER", FILTER_EXPRESSION="col[chanel] != 'test'"), UndefinedVariableError, "chanel"),
    "filter, name with a blank": (step("RUN_FILTER", FILTER_EXPRESSION="col[qty] > 1 and col[sales channel] == 'web'"),
                                  UndefinedVariableError, "sales channel"),
    "one-hot": (step("ONE_HOT", COLUMN_NAME="Status", COLUMN_PREFIX="s_"), KeyError, "Status"),
}


def message(error):
    return error.args[0]


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("name", CASES)
def test_missing_column_is_named_with_the_columns_there_are(engine, name, request):
    s, kind, column = CASES[name]
    spark = request.getfixturevalue("spark_pandas") if engine == "spark" else None
    frame = make_frame(engine, FRAME, spark)
    with pytest.raises(kind) as raised:
        WrangleC().run_step(frame, s)
    assert message(raised.value) == SAID.format(column)
    assert list(to_pandas(frame).columns) == ["qty", "channel"]  # the frame is left as it was


def test_a_long_list_of_columns_is_cut_short():
    wide = pd.DataFrame({f"c{k}": [k] for k in range(30)})
    with pytest.raises(KeyError) as raised:
        WrangleC().run_step(wide, step("RUN_FORMULA", NEW_COLUMN_NAME="R", FORMULA_EXPRESSION="col[c99] + 1"))
    shown = ", ".join(f"'c{k}'" for k in range(20))
    assert message(raised.value) == f"no column named 'c99' exists; the columns are {shown} and 10 more"


def test_a_key_error_of_another_lookup_is_left_alone():
    # The formula names only columns the frame has: the KeyError of a user-defined function's own
    # lookup keeps its text.
    code = "def udf_pick(v):\n    return {'a': 1}[v]\n"
    s = step("RUN_FORMULA", NEW_COLUMN_NAME="R", FORMULA_EXPRESSION="UDF_PICK(col[channel])", UDF_DEF_CODE_LIST=[code])
    with pytest.raises(KeyError) as raised:
        WrangleC().run_step(FRAME.copy(), s)
    assert message(raised.value) == "web"
