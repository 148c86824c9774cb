"""A newcomer's job on the README's scale-out path: a sales file read by Dask, computed by a
LocalCluster of worker processes, through recorded steps of every kind. It finishes, gives pandas'
answer, and every partition it computes holds the columns and column types the frame declares
(dask's shuffles carry partitions in the declared types and fail on any other).

Kept in its own file next to the other cluster tests: the cluster's worker processes start before
the JVM of the Spark tests."""
import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from velmoracore.msgbase import InMemoryConnConf
from dask_partitions import partition_differences
from wrangle_support import WrangleC, step

ROWS = 6000


def write_sales(path):
    """Orders with unreadable and missing dates, missing quantities and prices, names with stray
    blanks and repeated rows."""
    rng = np.random.default_rng(63)
    days = pd.Timestamp("2023-01-01") + pd.to_timedelta(rng.integers(0, 700, ROWS), unit="D")
    dates = days.strftime("%Y-%m-%d").to_numpy(dtype=object)
    dates[rng.random(ROWS) < 0.03] = "n/a"
    dates[rng.random(ROWS) < 0.02] = None
    qty = rng.integers(1, 9, ROWS).astype(float)
    qty[rng.random(ROWS) < 0.05] = np.nan
    price = np.round(rng.random(ROWS) * 20, 2)
    price[rng.random(ROWS) < 0.04] = np.nan
    names = np.array([" anna lee", "JOHN  DOE ", "maria garcía", "li wu"], dtype=object)[rng.integers(0, 4, ROWS)]
    frame = pd.DataFrame({
        "order_date": dates,
        "store": np.array(["S1", "S2", "S3", "S4"], dtype=object)[rng.integers(0, 4, ROWS)],
        "product": np.array(["tea", "coffee", "cake", "juice"], dtype=object)[rng.integers(0, 4, ROWS)],
        "channel": np.array(["web", "shop"], dtype=object)[rng.integers(0, 2, ROWS)],
        "code": [f"A{i % 7}-{i % 5}" for i in range(ROWS)],
        "cust": names,
        "qty": qty,
        "price": price,
    })
    frame = pd.concat([frame, frame.iloc[: ROWS // 10]], ignore_index=True)  # rows recorded twice
    frame.to_csv(path, index=False)


STORES = pd.DataFrame({"store": ["S1", "S2", "S3"], "region": ["North", "South", "East"]})

JOB = [
    step("RENAME_COLUMN", FROM_COLUMN_NAME="cust", TO_COLUMN_NAME="customer"),
    step("CHANGE_COLUMN_TYPE", COLUMN_NAME="order_date", COLUMN_TYPE="Date Time"),
    step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["order_date"]),
    step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["qty"], HANDLE_MISSING_CUSTOM_VALUE="0"),
    step("CHANGE_COLUMN_TYPE", COLUMN_NAME="qty", COLUMN_TYPE="Integer"),
    step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["price"]),
    step("RUN_FILTER", FILTER_EXPRESSION="col[price] > 1"),
    step("RUN_FORMULA", NEW_COLUMN_NAME="total", FORMULA_EXPRESSION="ROUND(col[qty] * col[price], 2)"),
    step("RUN_FORMULA", NEW_COLUMN_NAME="year", FORMULA_EXPRESSION="YEAR(col[order_date])"),
    step("RUN_FORMULA", NEW_COLUMN_NAME="name", FORMULA_EXPRESSION="PROPER(TRIM(col[customer]))"),
    step("UPDATE_VALUES", COLUMN_NAME="store", OLD_VALUE="S4", NEW_VALUE="S3"),
    step("SPLIT_COLUMN", COLUMN_NAME="code", SPLIT_USING="-", NUMBER_OF_SPLITS=1),
    step("ONE_HOT", COLUMN_NAME="channel", COLUMN_PREFIX="ch"),
    step("CATEGORICAL_MAP", COLUMN_NAME="product", COLUMN_SUFFIX="code"),
    step("RUN_CODE", CODE_BLOCK="def dedupe(df):\n    return df.drop_duplicates()\n", CODE_BLOCK_IS_ENCODED=False),
    step("SORT", COLUMN_LIST=["store", "total"], ASCENDING_LIST=[True, False]),
    step("JOIN", CONN_CONF=InMemoryConnConf(STORES), LEFT_KEY_COLUMN_NAME="store", RIGHT_KEY_COLUMN_NAME="store",
         JOIN_TECHNIQUE="left", JOIN_SUFFIX_FOR_OVERLAP="_r", JOIN_SUMMARY_COLUMN=False),
    step("DELETE_COLUMNS", COLUMN_LIST=["customer", "code_2"]),
    step("GROUP_BY", COLUMN_LIST=["store", "year"],
         GROUP_BY_AGG_DICT={"total": ["sum", "max"], "qty": ["sum"], "name": ["count"], "region": ["first"]}),
    step("SORT", COLUMN_LIST=["store", "year"], ASCENDING_LIST=[True, False]),
]


def comparable(frame):
    """Cells as plain values, missing ones as None whatever their marker."""
    out = frame.reset_index(drop=True).astype(object)
    return out.map(lambda v: None if pd.isna(v) else v.item() if isinstance(v, np.generic) else v)


@pytest.mark.timeout(240)
def test_a_job_of_every_step_kind_finishes_on_a_cluster_with_pandas_answer(dask_cluster, tmp_path, capsys):
    """The partitions are looked at before the group by, where the frame holds what every step before
    made (kept there, so the job is not computed twice), and at the end."""
    path = tmp_path / "sales.csv"
    write_sales(path)
    expected = pd.read_csv(path)
    engine = WrangleC()
    grouped_at = next(n for n, s in enumerate(JOB) if s.step_type.name == "GROUP_BY")
    with dask.config.set(scheduler=dask_cluster.get):
        frame = dd.read_csv(path, blocksize=path.stat().st_size // 4)
        assert frame.npartitions == 4
        for n, s in enumerate(JOB):
            if n == grouped_at:
                frame = frame.persist()
                assert partition_differences(frame) == []
            expected = engine.run_step(expected, s)
            frame = engine.run_step(frame, s)
        assert partition_differences(frame) == []
        got = frame.compute()
    # YEAR of dates gives whole numbers on pandas where no date is missing; Dask, which cannot know
    # that without reading every date, declares numbers with a fraction.
    pd.testing.assert_frame_equal(comparable(got), comparable(expected), check_dtype=False)


@pytest.mark.timeout(180)
def test_custom_code_that_sorts_is_followed_by_a_group_by_on_a_cluster(dask_cluster):
    """Dask's own sort in the user's code finds its partition ranges at the step, not while dask
    plans the group by's computation (which on a LocalCluster waited forever)."""
    rng = np.random.default_rng(5)
    data = pd.DataFrame({"a": rng.integers(0, 50, 4000), "b": rng.random(4000).round(1),
                         "t": rng.choice(["x", "y", "z"], 4000), "v": rng.integers(0, 9, 4000)})
    steps = [step("RUN_CODE", CODE_BLOCK="def f(df):\n    return df.drop_duplicates().sort_values(['a', 'b'])\n",
                  CODE_BLOCK_IS_ENCODED=False),
             step("GROUP_BY", COLUMN_LIST=["t"], GROUP_BY_AGG_DICT={"v": ["sum"], "a": ["max"]})]
    engine = WrangleC()
    expected = data
    for s in steps:
        expected = engine.run_step(expected, s)
    with dask.config.set(scheduler=dask_cluster.get):
        frame = dd.from_pandas(data, npartitions=4)
        for s in steps:
            frame = engine.run_step(frame, s)
        got = frame.compute()
    pd.testing.assert_frame_equal(got.sort_values("t").reset_index(drop=True), expected, check_dtype=False)


@pytest.mark.timeout(120)
def test_a_sort_on_a_cluster_carries_a_column_of_mixed_objects(dask_cluster):
    """A column of objects may hold numbers and texts (pandas sorts by another column whatever it
    holds); dask's shuffle through Arrow cannot carry such a column."""
    data = pd.DataFrame({"j": [3, 1, 2, 5, 4, 0, 7, 6], "k": pd.Series([1, "a", 2.5, "b", None, 3, "c", 0], dtype=object)})
    s = step("SORT", COLUMN_LIST=["j"], ASCENDING_LIST=[False])
    with dask.config.set({"scheduler": dask_cluster.get, "dataframe.convert-string": False}):
        # Its partitions, as a later step reads them (computed at once, Dask's own sort is made in
        # one partition, without a shuffle).
        got = pd.concat(dask.compute(*WrangleC().run_step(dd.from_pandas(data, npartitions=2), s).to_delayed()))
    pd.testing.assert_frame_equal(got, WrangleC().run_step(data.copy(), s))


def replayed_on_cluster(dask_cluster, data, steps):
    """The steps' answer on three partitions on the cluster (shuffling as on a cluster that is the
    default client), and pandas' answer."""
    engine = WrangleC()
    expected = data.copy()
    for s in steps:
        expected = engine.run_step(expected, s)
    settings = {"scheduler": dask_cluster.get, "dataframe.shuffle.method": "p2p", "dataframe.convert-string": False}
    with dask.config.set(settings):
        frame = dd.from_pandas(data, npartitions=3)
        for s in steps:
            frame = engine.run_step(frame, s)
        return frame.compute(), expected


FILLED_THEN_SORTED = {
    "the user's own sort": step("RUN_CODE", CODE_BLOCK="def f(df):\n    return df.sort_values('a')\n",
                                CODE_BLOCK_IS_ENCODED=False),
    "the sort step": step("SORT", COLUMN_LIST=["a"]),
}


@pytest.mark.timeout(240)
@pytest.mark.parametrize("aggregations", [{"v": ["sum"], "a": ["max"]}, {"v": ["median"], "a": ["first"]}],
                         ids=["engine's aggregations", "pandas' aggregations"])
@pytest.mark.parametrize("sort", FILLED_THEN_SORTED)
def test_a_text_column_filled_with_a_number_is_shuffled_on_a_cluster(dask_cluster, sort, aggregations):
    """A fill of texts with "0" gives a column of objects holding numbers and texts, which Dask's
    shuffle through Arrow (its default on a cluster that is the default client, as here by its
    setting) cannot carry: the sort in the user's code and the group by shuffle it by tasks."""
    rng = np.random.default_rng(7)
    data = pd.DataFrame({"a": rng.integers(0, 50, 3000), "t": pd.Series(rng.choice(["x", "y", None], 3000), dtype=object),
                         "v": rng.integers(0, 9, 3000)})
    steps = [step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["t"], HANDLE_MISSING_CUSTOM_VALUE="0"),
             FILLED_THEN_SORTED[sort], step("GROUP_BY", COLUMN_LIST=["t"], GROUP_BY_AGG_DICT=aggregations)]
    got, expected = replayed_on_cluster(dask_cluster, data, steps)
    pd.testing.assert_frame_equal(got.reset_index(drop=True), expected, check_dtype=False)


@pytest.mark.timeout(240)
@pytest.mark.parametrize("encoding", [step("ONE_HOT", COLUMN_NAME="t", COLUMN_PREFIX="C"),
                                      step("CATEGORICAL_MAP", COLUMN_NAME="t", COLUMN_SUFFIX="code")],
                         ids=["one-hot", "categorical map"])
def test_the_categories_of_a_column_of_mixed_objects_are_found_on_a_cluster(dask_cluster, encoding, capsys):
    """The distinct values an encoding reads at the step, of texts filled with a number: Dask's
    unique shuffles them, by tasks as the steps' own shuffles of objects."""
    data = pd.DataFrame({"t": pd.Series(["x", None, "y", "x", None, "z"] * 50, dtype=object), "v": range(300)})
    steps = [step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["t"], HANDLE_MISSING_CUSTOM_VALUE="2.5"),
             encoding]
    pd.testing.assert_frame_equal(*replayed_on_cluster(dask_cluster, data, steps))


ARROW_TEXTS_SHUFFLED = {
    "the sort step": step("SORT", COLUMN_LIST=["a"], ASCENDING_LIST=[False]),
    "the user's own sort": step("RUN_CODE", CODE_BLOCK="def f(df):\n    return df.sort_values('a')\n",
                                CODE_BLOCK_IS_ENCODED=False),
}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("shuffled", ARROW_TEXTS_SHUFFLED)
def test_a_shuffle_on_a_cluster_keeps_a_column_of_arrow_texts(dask_cluster, shuffled):
    """Texts of pd.ArrowDtype(pa.string()), whose type prints as the "string[pyarrow]" of pandas'
    own strings: Dask's shuffle through Arrow gives them back as objects, the steps' shuffles
    carry them as they are."""
    data = pd.DataFrame({"a": [3, 1, 2, 5, 4, 0, 7, 1],
                         "t": pd.array(["u", None, "v", "u", "w", "v", None, "x"], dtype=pd.ArrowDtype(pa.string()))})
    s = ARROW_TEXTS_SHUFFLED[shuffled]
    settings = {"scheduler": dask_cluster.get, "dataframe.shuffle.method": "p2p", "dataframe.convert-string": False}
    with dask.config.set(settings):
        out = WrangleC().run_step(dd.from_pandas(data, npartitions=2), s)
        assert partition_differences(out) == []
        got = pd.concat(dask.compute(*out.to_delayed()))
    want = WrangleC().run_step(data.copy(), s)
    pd.testing.assert_frame_equal(got, want)


@pytest.mark.timeout(240)
@pytest.mark.parametrize("encoding", [step("CATEGORICAL_MAP", COLUMN_NAME="z", COLUMN_SUFFIX="code"),
                                      step("ONE_HOT", COLUMN_NAME="z", COLUMN_PREFIX="C")],
                         ids=["categorical map", "one-hot"])
def test_the_categories_of_a_renamed_column_after_an_average_fill_are_found_on_a_cluster(dask_cluster, encoding,
                                                                                       capsys):
    """The frame's other column reads its average: Dask's fused plan of the pass that finds the
    distinct values (and of the frame the one-hot encoding keeps on the workers before it) lacked
    the average's tasks, and the cluster cancelled it for lost dependencies."""
    data = pd.DataFrame({"t": list("abcdabcdab") * 3, "v": [1.0, None, 2.5] * 10})
    steps = [step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["v"]),
             step("RUN_CODE", CODE_BLOCK="def f(df):\n    return df.rename(columns={'t': 'z'})\n",
                  CODE_BLOCK_IS_ENCODED=False),
             encoding]
    pd.testing.assert_frame_equal(*replayed_on_cluster(dask_cluster, data, steps))
