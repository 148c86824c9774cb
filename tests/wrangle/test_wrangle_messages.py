"""An update whose value its column's type cannot take names the value, the column and the type, in
the error of the kind the cast gave, on every engine; the frame is left as it was."""
import pytest

from wrangle_support import *  # noqa: F403

FRAME = pd.DataFrame({"city": ["Oslo", "Rome", "Oslo"], "wind": [3.5, 1.0, None]})


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("key, old, new", [("NEW_VALUE", 1.0, "n/a"), ("OLD_VALUE", "calm", 0.0)])
def test_an_update_names_the_value_its_column_cannot_take(engine, key, old, new, request):
    spark = request.getfixturevalue("spark_pandas") if engine == "spark" else None
    frame = make_frame(engine, FRAME, spark)
    value = new if key == "NEW_VALUE" else old
    with pytest.raises(ValueError) as raised:
        WrangleC().run_step(frame, step("UPDATE_VALUES", COLUMN_NAME="wind", OLD_VALUE=old, NEW_VALUE=new))
    assert str(raised.value) == (f"could not convert string to float: '{value}' ({key} '{value}' of UPDATE_VALUES is "
                                 "no value of column 'wind', of type float64)")
    pd.testing.assert_frame_equal(to_pandas(frame).reset_index(drop=True), FRAME, check_dtype=False)
