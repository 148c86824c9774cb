"""The sort step on pandas on Spark puts missing cells where pandas puts them: last, in either
direction, for NaN made by arithmetic (no null in Spark) and for categorical columns."""
import numpy as np
import pandas as pd
import pytest

from wrangle_support import WrangleC, step, to_pandas

# No two rows tie on a sort, so the order is one.
FRAME = pd.DataFrame({
    "x": [1.0, 0.0, 3.0, -1.0],
    "c": pd.Categorical(["b", "a", None, "c"], categories=["c", "b", "a"]),
    "t": ["b", None, "a", "B"],
    "i": [2, 1, 2, 1],
}, index=[10, 11, 12, 13])

SORTS = [(["x"], [True]), (["x"], [False]), (["c"], [True]), (["c"], [False]), (["c", "x"], [True, False]),
         (["i", "c"], [False, True]), (["t"], [False]), (["i", "x"], [])]


@pytest.mark.parametrize("by, ascending", SORTS)
def test_spark_sorts_missing_cells_as_pandas_does(by, ascending, spark_pandas):
    pdf = FRAME.assign(x=FRAME["x"] / FRAME["x"] * FRAME["x"])  # 0/0: NaN
    frame = spark_pandas.from_pandas(FRAME)
    frame["x"] = frame["x"] / frame["x"] * frame["x"]
    s = step("SORT", COLUMN_LIST=by, ASCENDING_LIST=ascending)
    expected = WrangleC().run_step(pdf, s)
    got = to_pandas(WrangleC().run_step(frame, s))
    assert got.index.tolist() == expected.index.tolist()
    assert got.columns.tolist() == expected.columns.tolist()


# Numbers and texts in one column of objects, mixed within the partitions and apart in them.
MIXED = {
    "within": pd.DataFrame({"k": pd.Series([1, "a", 2.5, "b", None, 3, "c", 0], dtype=object),
                            "j": [1, 2, 1, 2, 1, 2, 1, 2]}),
    "apart": pd.DataFrame({"k": pd.Series([4, 1, 2.5, None, "c", "a", "b", "a"], dtype=object),
                           "j": [1, 2, 1, 2, 1, 2, 1, 2]}),
}


@pytest.mark.parametrize("parts", [1, 2])
@pytest.mark.parametrize("where", MIXED)
@pytest.mark.parametrize("by", [["k"], ["j", "k"], ["k", "j"]])
def test_dask_sort_by_numbers_mixed_with_texts_answers_or_fails_at_the_step(by, where, parts):
    """pandas refuses to sort by such a column alone (TypeError) and sorts by it among others, the
    texts after the numbers. Dask fails at the step where pandas fails; where it cannot partition by
    such a first column it says so at the step."""
    import dask
    import dask.dataframe as dd

    data = MIXED[where]
    s = step("SORT", COLUMN_LIST=by, ASCENDING_LIST=[True] * len(by))
    with dask.config.set({"dataframe.convert-string": False}):
        frame = dd.from_pandas(data, npartitions=parts, sort=False)
    try:
        expected = WrangleC().run_step(data.copy(), s)
    except TypeError:
        with pytest.raises(TypeError):
            WrangleC().run_step(frame, s)
        return
    if by[0] == "k" and parts > 1:
        with pytest.raises(TypeError, match="Dask cannot sort by column k first"):
            WrangleC().run_step(frame, s)
        return
    got = WrangleC().run_step(frame, s).compute()
    assert got.index.tolist() == expected.index.tolist()


@pytest.mark.parametrize("engine", ["pandas", "dask", "spark"])
def test_a_sort_by_a_missing_column_names_the_columns_there_are(engine, request):
    from wrangle_support import make_frame

    frame = make_frame(engine, FRAME, request.getfixturevalue("spark_pandas") if engine == "spark" else None)
    with pytest.raises(KeyError, match=r"no column named 'qtty' exists; the columns are 'x', 'c', 't', 'i'"):
        WrangleC().run_step(frame, step("SORT", COLUMN_LIST=["x", "qtty"], ASCENDING_LIST=[True, False]))


@pytest.mark.parametrize("by", [["k"], ["_partitions", "k"]])
def test_dask_sort_keeps_a_column_named_like_the_shuffle_column(by):
    import dask.dataframe as dd

    data = pd.DataFrame({"k": [5, 3, 9, 1, 7, 2], "_partitions": [1, 1, 0, 0, 1, 0]})
    s = step("SORT", COLUMN_LIST=by, ASCENDING_LIST=[False] * len(by))
    got = WrangleC().run_step(dd.from_pandas(data, npartitions=2), s).compute()
    pd.testing.assert_frame_equal(got, WrangleC().run_step(data.copy(), s))


def test_dask_sorted_frame_computed_whole_is_one_sort_without_a_shuffle(monkeypatch):
    """Computed whole at once, the sorted frame is sorted in the one partition its source makes, as
    Dask's own sort is then; a later step's computation keeps the shuffle by the ranges (of a frame
    past the rows sorted in one task)."""
    import dask.dataframe as dd
    from dask.dataframe.dask_expr._shuffle import Shuffle

    import velmoracore.wrangle

    monkeypatch.setattr(velmoracore.wrangle, "__sort_one_task_rows__", 0)

    data = pd.DataFrame({"x": [5.0, None, 3.0, 9.0, 1.0, 7.0, 2.0, None], "k": range(8)})
    s = step("SORT", COLUMN_LIST=["x", "k"], ASCENDING_LIST=[False, True])
    sorted_frame = WrangleC().run_step(dd.from_pandas(data, npartitions=3), s)
    shuffles = lambda frame: [e for e in frame.optimize().expr.walk() if isinstance(e, Shuffle)]  # noqa: E731
    assert shuffles(sorted_frame.repartition(npartitions=1)) == []
    assert shuffles(sorted_frame.assign(w=sorted_frame["k"] * 2)) != []
    pd.testing.assert_frame_equal(sorted_frame.compute(), WrangleC().run_step(data.copy(), s))


def test_dask_sort_of_a_small_frame_is_one_task_as_pandas_sorts():
    """A frame of few rows in small partitions is sorted in one partition, as pandas sorts it (its
    rows counted by the pass over the first key), and a later step's computation shuffles nothing."""
    import dask
    import dask.dataframe as dd
    from dask.dataframe.dask_expr._shuffle import Shuffle

    rows = 2400
    data = pd.DataFrame({"x": np.where(np.arange(rows) % 7 == 0, np.nan, np.arange(rows) % 13 * 0.5),
                         "k": np.arange(rows)[::-1] % 5, "t": pd.Series(["b", "a", None] * (rows // 3), dtype=object)})
    s = step("SORT", COLUMN_LIST=["x", "k", "t"], ASCENDING_LIST=[False, True, True])
    with dask.config.set({"dataframe.convert-string": False, "scheduler": "sync"}):
        sorted_frame = WrangleC().run_step(dd.from_pandas(data, npartitions=8, sort=False), s)
        later = sorted_frame.assign(v=sorted_frame["k"] + 1)
        assert sorted_frame.npartitions == 1
        assert [e for e in later.optimize().expr.walk() if isinstance(e, Shuffle)] == []
        pd.testing.assert_frame_equal(sorted_frame.compute(), WrangleC().run_step(data.copy(), s))


def test_dask_sort_of_a_frame_whose_rows_are_all_known_is_pandas_sort():
    """Where a frame's first rows kept from an earlier step are all its rows, the sort is pandas' sort
    of its one partition: a first key of numbers and texts, which Dask cannot range, sorts as pandas
    sorts it among other keys (the texts after the numbers)."""
    import dask
    import dask.dataframe as dd

    data = MIXED["apart"]
    formula = step("RUN_FORMULA", NEW_COLUMN_NAME="w", FORMULA_EXPRESSION="ABS(col[j])")
    s = step("SORT", COLUMN_LIST=["k", "j"], ASCENDING_LIST=[True, True])
    expected = WrangleC().run_step(WrangleC().run_step(data.copy(), formula), s)
    with dask.config.set({"dataframe.convert-string": False, "scheduler": "sync"}):
        frame = WrangleC().run_step(dd.from_pandas(data, npartitions=2, sort=False), formula)
        got = WrangleC().run_step(frame, s).compute()
    pd.testing.assert_frame_equal(got, expected)


@pytest.mark.parametrize("ascending", [[True, True], [False, True]])
def test_dask_sort_by_several_columns_keeps_tied_rows_in_the_frame_order(ascending):
    """pandas keeps rows whose keys all tie in the frame's order when it sorts by several columns;
    the rows a shuffle brings to a partition come in an order of their own. Each partition holds
    them in the frame's order, so a later step that reads the order gives pandas' answer."""
    import dask
    import dask.dataframe as dd

    data = pd.DataFrame({"k": [1, 2, 3, 4] * 4, "j": [0] * 16, "v": range(16)}, index=range(50, 66))
    s = step("SORT", COLUMN_LIST=["k", "j"], ASCENDING_LIST=ascending)
    firsts = step("GROUP_BY", COLUMN_LIST=["j"], GROUP_BY_AGG_DICT={"v": ["first", "last"]})
    expected = WrangleC().run_step(data.copy(), s)
    with dask.config.set(scheduler="sync"):
        sorted_frame = WrangleC().run_step(dd.from_pandas(data, npartitions=4), s)
        parts = pd.concat([sorted_frame.get_partition(n).compute() for n in range(sorted_frame.npartitions)])
        got = WrangleC().run_step(sorted_frame, firsts).compute()
    pd.testing.assert_frame_equal(parts, expected)
    pd.testing.assert_frame_equal(got, WrangleC().run_step(expected, firsts))


# After a rename onto a name the frame has, pandas refuses a sort by that name, at the step, and
# sorts by the others.
@pytest.mark.parametrize("by, refused", [(["x"], True), (["i", "x"], True), (["i"], False)],
                         ids=["the name alone", "the name second", "another name"])
@pytest.mark.parametrize("engine", ["dask", "spark"])
def test_sort_by_a_name_two_columns_hold_is_refused_at_the_step_as_pandas_does(engine, by, refused, request):
    import dask.dataframe as dd

    pdf = FRAME.drop(columns=["c"])
    renamed = step("RENAME_COLUMN", FROM_COLUMN_NAME="t", TO_COLUMN_NAME="x")
    s = step("SORT", COLUMN_LIST=by)
    frame = (dd.from_pandas(pdf, npartitions=2) if engine == "dask"
             else request.getfixturevalue("spark_pandas").from_pandas(pdf))
    frame = WrangleC().run_step(frame, renamed)
    pandas_frame = WrangleC().run_step(pdf.copy(), renamed)
    if refused:
        with pytest.raises(ValueError, match="^The column label 'x' is not unique.$"):
            WrangleC().run_step(pandas_frame, s)
        with pytest.raises(ValueError, match="^The column label 'x' is not unique.$"):
            WrangleC().run_step(frame, s)
    else:
        expected = WrangleC().run_step(pandas_frame, s)
        got = to_pandas(WrangleC().run_step(frame, s))
        assert got.index.tolist() == expected.index.tolist()
        assert got.columns.tolist() == expected.columns.tolist()


# A single label for COLUMN_LIST, as pandas' sort_values takes `by="a"`: pandas sorts by it as by
# [label], whatever kind of label it is; a label the frame lacks, and directions of another count,
# are refused at the step as pandas refuses them. Missing cells go last. pandas' default sort of
# one key (numpy's quicksort) puts rows that tie in an order of its own: Dask's sort of a frame this
# small is pandas' own sort in one task, and gives it; pandas on Spark keeps the frame's order, as
# pandas' stable sort does.
LABELLED = pd.DataFrame({
    "a": [3.0, 1.0, 2.0, 1.0, np.nan, 2.0, 1.0, 3.0, 2.0, 1.0, np.nan, 2.0] * 3,
    "t": list("xyzxyzxyzxyz") * 3,
    5: np.arange(36) % 4,
}, index=np.arange(100, 136))

SINGLE_LABELS = {
    "a text label": ("a", None),
    "a text label descending": ("a", [False]),
    "texts": ("t", [True]),
    "a number label": (5, None),
    "a number label descending": (5, [False]),
    "too many directions": ("a", [True, False]),
    "a label not there": ("zz", None),
    "a list of a label not there, too many directions": (["zz"], [True, False]),
}


@pytest.mark.parametrize("name", SINGLE_LABELS)
@pytest.mark.parametrize("engine", ["dask", "spark"])
def test_a_sort_by_a_single_label_is_pandas_sort(engine, name, request):
    import dask
    import dask.dataframe as dd

    by, ascending = SINGLE_LABELS[name]
    params = {"COLUMN_LIST": by} if ascending is None else {"COLUMN_LIST": by, "ASCENDING_LIST": ascending}
    s = step("SORT", **params)
    try:
        want = WrangleC().run_step(LABELLED.copy(), s)
    except Exception as raised:  # noqa: BLE001 (pandas' own failure, whatever its kind)
        want = raised
    with dask.config.set({"dataframe.convert-string": False}):
        frame = (dd.from_pandas(LABELLED, npartitions=3) if engine == "dask"
                 else request.getfixturevalue("spark_pandas").from_pandas(LABELLED))
        if isinstance(want, Exception):
            with pytest.raises(type(want)) as refused:
                WrangleC().run_step(frame, s)
            assert str(refused.value) == str(want)
            return
        got = to_pandas(WrangleC().run_step(frame, s))
    if engine == "spark":
        pd.testing.assert_series_equal(got[by], want[by], check_index=False)
        want = LABELLED.sort_values(by, ascending=ascending or True, kind="stable")
    pd.testing.assert_frame_equal(got, want)
