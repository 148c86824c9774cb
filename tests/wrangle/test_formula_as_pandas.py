"""A formula's column as the engine layer makes it on Dask and pandas on Spark: a single value the
preview widens to the frame's rows is pandas' column, in pandas' own type, whatever the process's
Dask setting for texts."""
import pytest

from wrangle_support import *  # noqa: F403

FRAME = pd.DataFrame({"N": [1, 2, 3, 4, 5], "T": ["ab", "c", "de", "f", "gh"]})

# Formulas whose column forms give a single value back, which the preview widens.
SINGLE_VALUES = ["CONCAT('a', 'b')", "PI()", "TRUE()", "ABS(-3)"]


@pytest.mark.parametrize("engine", ["dask", "spark"])
@pytest.mark.parametrize("formula", SINGLE_VALUES)
def test_a_widened_single_value_is_pandas_column(engine, formula, request):
    import dask

    spark = request.getfixturevalue("spark_pandas") if engine == "spark" else None
    want = WrangleC.instant_eval(formula, FRAME.copy(), -1, [])
    # Dask's own setting makes the texts of a frame it makes from pandas' Arrow's; pandas' stay objects.
    with dask.config.set({"dataframe.convert-string": True}):
        got = WrangleC.instant_eval(formula, make_frame(engine, FRAME, spark), -1, [])
        assert got.dtype == want.dtype
        pd.testing.assert_series_equal(to_pandas(got).sort_index(), want)
