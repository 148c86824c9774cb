"""A step that fails on a value or a column names them: the column a one-hot cannot find, with the
columns there are, and the value an update cannot make a value of its column's type, with the
column and the type; the kind of error is pandas' own, on every engine."""
import pytest

from wrangle_support import *  # noqa: F403

FRAME = pd.DataFrame({"city": ["Oslo", "Rome", "Oslo"], "wind": [3.5, 1.0, None]})

CASES = {
    "one-hot of a missing column": (step("ONE_HOT", COLUMN_NAME="Status", COLUMN_PREFIX="s_"), KeyError,
                                    "\"no column named 'Status' exists; the columns are 'city', 'wind'\""),
    "update to a text in a number column": (
        step("UPDATE_VALUES", COLUMN_NAME="wind", OLD_VALUE=1.0, NEW_VALUE="n/a"), ValueError,
        "could not convert string to float: 'n/a' (NEW_VALUE 'n/a' of UPDATE_VALUES is no value of column 'wind', "
        "of type float64)"),
    "update of a text in a number column": (
        step("UPDATE_VALUES", COLUMN_NAME="wind", OLD_VALUE="calm", NEW_VALUE=0.0), ValueError,
        "could not convert string to float: 'calm' (OLD_VALUE 'calm' of UPDATE_VALUES is no value of column 'wind', "
        "of type float64)"),
}


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("name", CASES)
def test_a_failing_step_names_its_column_and_value(engine, name, request):
    s, kind, said = CASES[name]
    spark = request.getfixturevalue("spark_pandas") if engine == "spark" else None
    frame = make_frame(engine, FRAME, spark)
    with pytest.raises(kind) as raised:
        WrangleC().run_step(frame, s)
    assert str(raised.value) == said
    pd.testing.assert_frame_equal(to_pandas(frame).reset_index(drop=True), FRAME, check_dtype=False)  # unchanged
