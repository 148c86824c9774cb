"""What a first user meets in the missing-value and date steps: a custom fill without a value leaves
text columns alone, a polynomial fill of too few values says so, a day-first column is told ambiguous."""
import pytest

from wrangle_support import *  # noqa: F403


def frame(engine, pdf):
    return make_frame(engine, pdf, parts=2)


@pytest.mark.parametrize("engine", ["pandas", "dask"])
@pytest.mark.parametrize("given", [{}, {"HANDLE_MISSING_CUSTOM_VALUE": None}])
def test_a_custom_fill_without_a_value_fills_numbers_only(engine, given, capsys):
    pdf = pd.DataFrame({"n": [1.0, None, 3.0] * 400, "t": ["a", None, "c"] * 400})
    s = step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["n", "t"], **given)
    out = to_pandas(WrangleC().run_step(frame(engine, pdf), s))
    assert out["n"].tolist() == [1.0, 0.0, 3.0] * 400
    assert [None if pd.isna(v) else v for v in out["t"]] == ["a", None, "c"] * 400
    assert "Missing values not filled in columns that are not numbers (no custom value was given; its stand-in 0 " \
           "fills number columns only): t" in capsys.readouterr().out


def test_a_custom_fill_with_a_value_still_fills_every_column():
    pdf = pd.DataFrame({"n": [1.0, None], "t": ["a", None]})
    s = step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["n", "t"], HANDLE_MISSING_CUSTOM_VALUE="0")
    out = WrangleC().run_step(pdf, s)
    assert out["n"].tolist() == [1.0, 0.0] and out["t"].tolist() == ["a", 0]


@pytest.mark.parametrize("engine", ["pandas", "dask"])
@pytest.mark.parametrize("values, present", [([1.0, None], 1), ([None, 1.0, 2.0, 3.0, None], 3)])
def test_a_polynomial_fill_of_too_few_values_says_what_it_needs(engine, values, present):
    pdf = pd.DataFrame({"x": values, "k": range(len(values))})
    s = step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="polynomial", COLUMN_LIST=["x"])
    given = frame(engine, pdf)
    with pytest.raises(ValueError, match=rf"^the polynomial fill of column 'x' needs at least 4 values that are not "
                                         rf"missing to fit its curve of degree 3, and the column has {present}: "):
        to_pandas(WrangleC().run_step(given, s))
    pd.testing.assert_frame_equal(to_pandas(given), pdf)


def test_a_polynomial_fill_of_enough_values_is_pandas_own():
    pdf = pd.DataFrame({"x": [1.0, None, None, None, 5.0, 6.0, 7.0]})
    s = step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="polynomial", COLUMN_LIST=["x"])
    pd.testing.assert_frame_equal(WrangleC().run_step(pdf.copy(), s), pdf.interpolate(method="polynomial", order=3))


@pytest.mark.parametrize("engine", ["pandas", "dask"])
def test_a_day_first_column_is_told_ambiguous(engine, capsys):
    texts = ["01/03/2024", "02/03/2024", "25/03/2024", "13/04/2024"] * 300
    pdf = pd.DataFrame({"d": texts})
    to_pandas(WrangleC().run_step(frame(engine, pdf), step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="Date Time")))
    said = capsys.readouterr().out
    assert "600 values of column d could not be read as dates with the format %m/%d/%Y and became missing; the " \
           "format was ambiguous: month first was taken from the first value, so if the column's dates are day " \
           "first, the dates read have day and month swapped" in said
