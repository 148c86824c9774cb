"""get_column, get_column_n and get_pdx on the values column forms receive."""
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from velmoracore.wrangle2 import WrangleC2

get_column = WrangleC2.get_column


@pytest.mark.parametrize(
    "value, length, dtype",
    [
        (2, 3, "float"), (2.5, 4, "float"), (True, 2, "float"), (None, 3, "float"), (2**70, 2, "float"),
        (7, 3, "int"), (2.5, 3, "int"), (2**70, 2, "int"), (-1, 0, "int"),
        ("a", 3, ""), (7, 3, ""), (7, 3, None), (None, 3, ""), ("x", 2, "string"),
        ("2024-01-05", 2, "datetime64[ns]"), (None, 2, "datetime64[ns]"), ("a", 0, ""),
    ],
)
def test_single_values_widen_like_the_series_constructor(value, length, dtype):
    try:
        expected = pd.Series(value, dtype=dtype or str, index=range(length))
    except Exception as e:  # the constructor's own error is the helper's too
        with pytest.raises(type(e)):
            get_column(pd, length, dtype, value)
        return
    got = get_column(pd, length, dtype, value)
    pd.testing.assert_series_equal(got, expected)
    assert type(got.index) is pd.RangeIndex and list(got.index) == list(range(length))


def test_widened_values_are_independent_of_each_other():
    got = get_column(pd, 3, "float", 2)
    got[0] = 9.0
    assert list(get_column(pd, 3, "float", 2)) == [2.0, 2.0, 2.0]


@pytest.mark.parametrize(
    "column",
    [pd.Series([1, 2, 3]), np.array([1.5, 2.5]), np.float64(3.5), np.int64(2),
     dd.from_pandas(pd.Series([1, 2, 3]), npartitions=2)],
)
def test_columns_pass_through_unchanged(column):
    assert get_column(pd, 3, "float", column) is column
    assert get_column(pd, 3, "", column) is column
    assert get_column(pd, 3, "Datetime", column) is column  # the date test is case-sensitive


def test_date_columns_are_converted():
    texts = pd.Series(["2024-01-05", "2024-02-29"], index=[4, 8], name="d")
    got = get_column(pd, 2, "datetime64[ns]", texts)
    pd.testing.assert_series_equal(got, pd.to_datetime(texts))


@pytest.mark.filterwarnings("ignore:Could not infer format")
def test_failed_conversion_rebuilds_by_position():
    # Labels other than 0 .. n-1 (after a filter or a sample) keep their values.
    texts = pd.Series(["x", "2024-01-05", "2024-02-29"], index=[5, 9, 13], name="when")
    with pytest.raises(ValueError):
        get_column(pd, 3, "datetime64[ns]", texts)
    numbers = pd.Series([1, 2, 3], index=[5, 9, 13], name="n")
    got = get_column(pd, 3, float, numbers)  # a dtype that is no text: rebuilt with that element type
    pd.testing.assert_series_equal(got, pd.Series([1.0, 2.0, 3.0], name="n"))


def test_failed_conversion_with_the_wrong_length_says_so():
    with pytest.raises(ValueError, match="Length of values"):
        get_column(pd, 4, float, pd.Series([1, 2, 3], index=[5, 9, 13]))


def test_get_column_n_and_get_pdx():
    marker = object()
    assert WrangleC2.get_column_n(None, None, marker) is marker
    for engine in ["PANDAS", "DASK", "RAPIDS", "RAPIDS_DASK", "SPARK", "AUTO"]:
        assert WrangleC2.get_pdx(engine) is pd
