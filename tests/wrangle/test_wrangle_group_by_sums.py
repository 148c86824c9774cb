"""Keys pandas finds equal (0.0 and -0.0; 1, 1.0 and True) make one group however the rows are
spread over partitions."""
import warnings

import numpy as np
import pandas as pd
import pytest

from wrangle_support import WrangleC, plain_dask_text, step, to_pandas

ROWS = 3000


def group_by(keys, aggregations):
    return step("GROUP_BY", COLUMN_LIST=keys, GROUP_BY_AGG_DICT=aggregations)


def frame_of(engine, pdf, request, parts):
    if engine == "spark":
        return request.getfixturevalue("spark_pandas").from_pandas(pdf)
    import dask.dataframe as dd

    with plain_dask_text():
        return dd.from_pandas(pdf, npartitions=parts)


def run(frame, *steps):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", (FutureWarning, RuntimeWarning))
        for s in steps:
            frame = WrangleC().run_step(frame, s)
    return frame


def values_equal(got, want):
    """pandas' values; a column's type may be the wider one the lazy engines declare by rule."""
    got, want = got.reset_index(drop=True), want.reset_index(drop=True)
    assert list(got.columns) == list(want.columns)
    for name in want.columns:
        g, w = got[name], want[name]
        if g.dtype != w.dtype and g.dtype.kind in "iu" and w.dtype.kind in "iu":
            g = g.astype(object)
            w = w.astype(object)
        pd.testing.assert_series_equal(g, w, check_exact=False, rtol=1e-12)


def keys(rows=ROWS):
    return np.arange(rows) % 3


# Keys pandas finds equal, spread over partitions: one group each, whatever the aggregation.
KEY_ROWS = 1200
EQUAL_KEYS = {
    "float zeros": pd.Series(np.where(np.arange(KEY_ROWS) % 2 == 0, 0.0, -0.0)),
    "float zeros and ones": pd.Series(np.where(np.arange(KEY_ROWS) % 3 == 0, -0.0, np.where(np.arange(KEY_ROWS) % 3 == 1, 0.0, 1.0))),
    "objects 1, 1.0, True": pd.Series([1, 1.0, True] * (KEY_ROWS // 3), dtype=object),
    "objects 0, -0.0, False, texts": pd.Series([0, -0.0, False, "a"] * (KEY_ROWS // 4), dtype=object),
}
VALUES = pd.DataFrame({
    "f": np.arange(KEY_ROWS, dtype=float),
    "n": pd.array(np.arange(KEY_ROWS), dtype="Int64"),
    "t": [f"t{i % 7}" for i in range(KEY_ROWS)],
    "d": pd.date_range("2020-01-01", periods=KEY_ROWS, freq="h"),
})
KEY_AGGREGATIONS = {"median": ("f", "median"), "nullable mean": ("n", "mean"), "text sum": ("t", "sum"),
                    "date mean": ("d", "mean")}


@pytest.mark.parametrize("parts", [3, 7])
@pytest.mark.parametrize("aggregation", list(KEY_AGGREGATIONS))
@pytest.mark.parametrize("key", list(EQUAL_KEYS))
def test_keys_pandas_finds_equal_make_one_group_on_dask(key, aggregation, parts, request):
    column, agg = KEY_AGGREGATIONS[aggregation]
    pdf = VALUES.assign(k=EQUAL_KEYS[key])
    s = group_by(["k"], {column: [agg]})
    want = run(pdf.copy(), s)
    got = to_pandas(run(frame_of("dask", pdf, request, parts), s))
    assert len(got) == len(want)
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want.reset_index(drop=True))
