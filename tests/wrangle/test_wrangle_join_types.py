"""The join's types on Dask come from the two frames' types and the join kind, never from rows: a
join that may leave a side's cells missing declares the type that holds every answer pandas could
give (whole numbers as numbers with a fraction, Booleans as objects, a key of one name in the type
both keys' values fit), every computed partition holds the declared types, and the values (and
Text of them after) are pandas'. Keys pandas joins (Python objects of several kinds against numbers,
categories of texts against numbers) are joined on every engine, and neither frame is changed."""
import numpy as np
import pytest

from dask_partitions import part_differences, partition_differences
from wrangle_support import *  # noqa: F403
from wrangle_support import plain_text  # noqa: F401
from engine_cases_join import frame_of, join_types_by_rule
from velmoracore.msgbase import InMemoryConnConf

pytestmark = pytest.mark.usefixtures("plain_text")
NAN = float("nan")
ROWS = 3000  # three partitions of 1 000 rows; what makes pandas' type is in the last one only


def join(right, technique, key="k"):
    return step("JOIN", CONN_CONF=InMemoryConnConf(right), LEFT_KEY_COLUMN_NAME=key, RIGHT_KEY_COLUMN_NAME=key,
                JOIN_TECHNIQUE=technique, JOIN_SUFFIX_FOR_OVERLAP="_r", JOIN_SUMMARY_COLUMN=False)


def int_left():
    return pd.DataFrame({"k": np.arange(ROWS) % 40, "a": np.arange(ROWS), "f": np.arange(ROWS) % 2 == 0})


def float_left_missing_late():
    keys = (np.arange(ROWS) % 40).astype("float64")
    keys[2500:2510] = NAN
    return pd.DataFrame({"k": keys, "a": np.arange(ROWS), "f": np.arange(ROWS) % 2 == 0})


def int_left_late_keys():
    # the keys met but for the first rows (77) and the keys no right key meets (88) come last
    keys = np.arange(ROWS) % 3 + 1
    keys[2900:] = 77
    keys[2990:] = 88
    return pd.DataFrame({"k": keys, "a": np.arange(ROWS), "f": np.arange(ROWS) % 2 == 0})


KEY_KINDS = {
    "int64 with float64 holding a missing key": (int_left, lambda: pd.DataFrame(
        {"k": [1.0, 2.0, NAN, 77.0, 2.0], "b": [1, 2, 3, 4, 5], "g": [True, False, True, True, False]})),
    "float64 missing late with int64": (float_left_missing_late, lambda: pd.DataFrame(
        {"k": np.array([1, 2, 99, 2], dtype="int64"), "b": [1, 2, 3, 4], "g": [True, False, True, False]})),
    "int64 with float32": (int_left, lambda: pd.DataFrame(
        {"k": np.array([1, NAN, 77, 3], dtype="float32"), "b": [1, 2, 3, 4], "g": [True, False, True, False]})),
    "int64 with float64, keys late": (int_left_late_keys, lambda: pd.DataFrame(
        {"k": [1.0, 2.0, 3.0, 77.0, 55.0], "b": [1, 2, 3, 4, 5], "g": [True, False, True, True, False]})),
    # pandas' own nullable numbers: a right key no left key meets gives the key the type both fit
    "Int64 with float64": (lambda: int_left().astype({"k": "Int64"}), lambda: pd.DataFrame(
        {"k": [1.0, 3.0, 77.0, 2.0], "b": [1, 2, 3, 4], "g": [True, False, True, False]})),
    "int64 with Int64 holding a missing key": (int_left, lambda: pd.DataFrame(
        {"k": pd.array([1, None, 77, 3], dtype="Int64"), "b": [1, 2, 3, 4], "g": [True, False, True, False]})),
}


def sorted_rows(frame):
    frame = frame.reset_index(drop=True)
    order = sorted(range(len(frame)), key=lambda k: repr(frame.iloc[k].tolist()))
    return frame.iloc[order].reset_index(drop=True)


# On these frames some rows of each join meet nothing of a side that can miss, so pandas' types
# are the widest its rule gives: the lazy frame declares them, every partition holds them, and Text
# of the key reads as pandas' does ('1.0', not '1').
@pytest.mark.parametrize("engine", ["dask", "spark"])
@pytest.mark.parametrize("kinds", KEY_KINDS)
@pytest.mark.parametrize("technique", ["right", "outer", "left", "inner"])
def test_join_declares_the_types_every_partition_holds(technique, kinds, engine, request):
    make_left, make_right = KEY_KINDS[kinds]
    left, right = make_left(), make_right()
    s = join(right, technique)
    expected = WrangleC().run_step(left.copy(), s)
    got = WrangleC().run_step(frame_of(engine, left, request, 3), s)
    assert dict(got.dtypes) == dict(expected.dtypes)
    if engine == "dask":
        assert part_differences(got) == []
    else:
        # (pandas on Spark's batches hold a side's Booleans as Booleans where no row misses them)
        assert [d for d in part_differences(got) if d[2:] != ("bool", "object")] == []
    text = step("CHANGE_COLUMN_TYPE", COLUMN_NAME="k", COLUMN_TYPE="Text")
    got_text = to_pandas(WrangleC().run_step(got, text))
    expected_text = WrangleC().run_step(expected, text)
    if technique in ("right", "outer"):
        # (Dask gives such rows in an order of its own, see the README)
        got_text, expected_text = sorted_rows(got_text), sorted_rows(expected_text)
    pd.testing.assert_frame_equal(got_text, expected_text)


# Where no row of the join misses a side on this frame (every right key met, late), pandas keeps
# the whole numbers; the join declares by rule the types that hold a gap, and each partition holds
# them, with pandas' values.
@pytest.mark.parametrize("technique", ["right", "outer", "left"])
def test_dask_join_without_gaps_declares_the_types_of_gaps(technique, request):
    left = pd.DataFrame({"k": np.arange(ROWS) % 3 + 1, "a": np.arange(ROWS)})
    left.loc[2990:, "k"] = 4
    right = pd.DataFrame({"k": [1.0, 2.0, 3.0, 4.0], "b": [10, 20, 30, 40]})
    s = join(right, technique)
    expected = WrangleC().run_step(left.copy(), s)
    got = WrangleC().run_step(frame_of("dask", left, request, 3), s)
    assert dict(got.dtypes) == join_types_by_rule(left, s)
    assert partition_differences(got) == []
    pd.testing.assert_frame_equal(sorted_rows(got.compute()), sorted_rows(expected), check_dtype=False)


# A whole number a declared float64 cannot hold is no silent change: the compute fails, naming the
# step and the column.
@pytest.mark.parametrize("column, kind, technique, declared", [
    ("a", "int64", "right", "float64"), ("k", "Int64", "outer", "Float64")])
def test_dask_join_fails_at_compute_where_the_declared_type_cannot_hold_a_value(column, kind, technique, declared,
                                                                              request):
    left = pd.DataFrame({"k": np.arange(ROWS) % 3, "a": np.arange(ROWS)})
    left.loc[2999, column] = 2 ** 53 + 1
    left = left.astype({column: kind})
    right = pd.DataFrame({"k": [0.0, 1.0, 2.0, 5.0], "b": [10, 20, 30, 40]})
    got = WrangleC().run_step(frame_of("dask", left, request, 3), join(right, technique))
    assert str(got.dtypes[column]) == declared
    with pytest.raises(ValueError, match=f"Join.*'{column}'.*9007199254740993"):
        got.compute()


def mixed_objects():
    keys = pd.Series(list(range(ROWS)), dtype=object)
    keys.iloc[2000:] = ["x", "y"] * 500  # the last partition holds texts alone
    return pd.DataFrame({"k": keys, "a": np.arange(ROWS)})


def texts_first():
    # the first rows (two partitions of seven) hold texts alone, whole numbers follow: pandas judges
    # the whole column and joins it
    keys = pd.Series(list(range(ROWS)), dtype=object)
    keys.iloc[:900] = ["x", "y"] * 450
    return pd.DataFrame({"k": keys, "a": np.arange(ROWS)})


def text_categories():
    return pd.DataFrame({"k": pd.Categorical(["a", "b", None, "c"] * (ROWS // 4)), "a": np.arange(ROWS)})


ANSWERED = {
    "mixed objects with int64": (mixed_objects, lambda: pd.DataFrame({"k": [1, 2, 2, 2600], "b": [1, 2, 3, 4]})),
    "mixed objects with float64": (mixed_objects, lambda: pd.DataFrame({"k": [1.0, 2.0, NAN, 5.0], "b": [1, 2, 3, 4]})),
    "texts first, then whole numbers, with int64": (texts_first, lambda: pd.DataFrame({"k": [1, 2, 2, 2600], "b": [1, 2, 3, 4]})),
    "texts first, then whole numbers, with float64": (texts_first, lambda: pd.DataFrame(
        {"k": [1.0, 2.0, NAN, 2600.0], "b": [1, 2, 3, 4]})),
    "text categories with int64 met twice": (text_categories, lambda: pd.DataFrame(
        {"k": [1, 2, 2, 3, 3, 3], "b": range(6)})),
}


# pandas joins these keys (it compares them as Python objects); a partition alone would make pandas
# refuse them or fail, which the join on Dask does not.
@pytest.mark.parametrize("parts", [3, 7])
@pytest.mark.parametrize("kinds", ANSWERED)
@pytest.mark.parametrize("technique", ["inner", "left", "right", "outer"])
def test_dask_joins_keys_pandas_joins(technique, kinds, parts, request):
    make_left, make_right = ANSWERED[kinds]
    left, right = make_left(), make_right()
    s = join(right, technique)
    expected = WrangleC().run_step(left.copy(), s)
    got = WrangleC().run_step(frame_of("dask", left, request, parts), s)
    assert partition_differences(got) == []
    computed = got.compute()
    assert computed.index.tolist() == list(range(len(expected)))
    pd.testing.assert_frame_equal(sorted_rows(computed), sorted_rows(expected), check_dtype=False)


# Keys of texts alone against numbers pandas refuses, also where the texts' first rows are those
# of a column pandas joins elsewhere: the step refuses them with pandas' error.
@pytest.mark.parametrize("right_key", [[1, 2, 3], [1.0, 2.0, 3.0]], ids=["int64", "float64"])
def test_dask_refuses_keys_pandas_refuses(right_key, request):
    left = pd.DataFrame({"k": pd.Series([f"t{i % 9}" for i in range(ROWS)], dtype=object), "a": np.arange(ROWS)})
    s = join(pd.DataFrame({"k": right_key, "b": [1, 2, 3]}), "left")
    with pytest.raises(ValueError) as refused:
        WrangleC().run_step(left.copy(), s)
    with pytest.raises(ValueError) as ours:
        WrangleC().run_step(frame_of("dask", left, request, 7), s)
    assert str(ours.value) == str(refused.value)


# A left join whose right whole numbers pandas keeps (every left row meets one) is declared with
# the gap a left join may leave (numbers with a fraction): a value beyond 2**53 fails the compute,
# naming the step and the column, on every engine, never rounded in silence.
@pytest.mark.parametrize("engine", ["dask", "spark"])
def test_left_join_of_whole_numbers_a_float_cannot_hold_fails_at_compute(engine, request):
    left = pd.DataFrame({"k": np.arange(ROWS) % 10, "a": np.arange(ROWS)})
    right = pd.DataFrame({"k": np.arange(10), "big": [2 ** 60 + i for i in range(1, 11)]})
    s = join(right, "left")
    assert WrangleC().run_step(left.copy(), s)["big"].nunique() == 10
    got = WrangleC().run_step(frame_of(engine, left, request, 3), s)
    with pytest.raises(Exception, match="Join: column 'big' holds 11529215046068469"):
        to_pandas(got)


# A column of objects beside the keys (whole numbers with a cell missing in the middle partition)
# goes through every join as the frame holds it: pandas on Spark keeps it as its frame held it
# (whole numbers, a missing cell as NaN, as its own to_pandas of the frame reads them).
@pytest.mark.parametrize("technique", ["inner", "left", "right", "outer"])
def test_spark_joins_a_frame_holding_objects_beside_its_key(technique, spark_pandas, request):
    objects = pd.Series(np.arange(ROWS), dtype=object)
    objects[1500] = None
    left = pd.DataFrame({"k": np.arange(ROWS) % 40, "io": objects})
    s = join(pd.DataFrame({"k": [1, 2, 77], "b": [1.5, 2.5, 3.5]}), technique)
    frame = frame_of("spark", left, request)
    expected = WrangleC().run_step(to_pandas(frame), s)
    got = WrangleC().run_step(frame, s)
    assert dict(got.dtypes) == dict(WrangleC().run_step(left.copy(), s).dtypes)
    pd.testing.assert_frame_equal(sorted_rows(to_pandas(got)), sorted_rows(expected), check_dtype=False)


# Neither given frame is changed by the join, on every engine.
@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("kinds", list(KEY_KINDS)[:2] + list(ANSWERED)[:1])
@pytest.mark.parametrize("technique", ["inner", "left", "right", "outer"])
def test_join_leaves_both_frames_as_they_were(technique, kinds, engine, request):
    if engine == "spark" and kinds in ANSWERED:
        pytest.skip("pandas on Spark refuses keys pandas compares as Python objects")
    make_left, make_right = {**KEY_KINDS, **ANSWERED}[kinds]
    left, right = make_left(), make_right()
    given_left, given_right = left.copy(), right.copy()
    frame = frame_of(engine, left, request, 3)
    before = to_pandas(frame)
    to_pandas(WrangleC().run_step(frame, join(right, technique)))
    pd.testing.assert_frame_equal(to_pandas(frame), before)
    pd.testing.assert_frame_equal(left, given_left)
    pd.testing.assert_frame_equal(right, given_right)


# On worker processes too: each partition's change to the declared types travels there, and the
# key reads as pandas' after it.
@pytest.mark.parametrize("technique", ["right", "outer"])
def test_dask_join_declared_types_hold_on_worker_processes(technique, dask_cluster):
    import dask
    import dask.dataframe as dd

    make_left, make_right = KEY_KINDS["int64 with float64 holding a missing key"]
    left, right = make_left(), make_right()
    s = join(right, technique)
    expected = WrangleC().run_step(left.copy(), s)
    with dask.config.set(scheduler=dask_cluster.get):
        got = WrangleC().run_step(dd.from_pandas(left, npartitions=3), s)
        assert dict(got.dtypes) == dict(expected.dtypes)
        assert partition_differences(got) == []
        computed = got.compute()
    pd.testing.assert_frame_equal(sorted_rows(computed), sorted_rows(expected))


# On worker processes too, neither given frame is changed: the left Dask frame keeps its own plan
# (the first rows the join is tried on are read for the join's frame only) and computes as it did.
@pytest.mark.parametrize("kinds", ["int64 with float64 holding a missing key", "mixed objects with int64"])
@pytest.mark.parametrize("technique", ["inner", "left", "right", "outer"])
def test_join_leaves_both_frames_as_they_were_on_worker_processes(technique, kinds, dask_cluster):
    import dask
    import dask.dataframe as dd

    make_left, make_right = {**KEY_KINDS, **ANSWERED}[kinds]
    left, right = make_left(), make_right()
    given_left, given_right = left.copy(), right.copy()
    with dask.config.set(scheduler=dask_cluster.get):
        frame = dd.from_pandas(left, npartitions=3)
        planned = frame._name
        WrangleC().run_step(frame, join(right, technique)).compute()
        assert frame._name == planned
        pd.testing.assert_frame_equal(frame.compute(), given_left)
    pd.testing.assert_frame_equal(left, given_left)
    pd.testing.assert_frame_equal(right, given_right)


@pytest.mark.parametrize("technique", ["right", "outer"])
def test_dask_right_rows_no_left_row_meets_come_last_in_the_right_frames_order_with_no_shuffle(technique):
    """The right rows no part of the left frame matched are found by one reduction over the parts
    (no shuffle of either side) and follow the parts' rows, in the right frame's order."""
    import dask.dataframe as dd

    from dask_partitions import planned

    left = pd.DataFrame({"k": [5.0, 1.0, np.nan, 1.0, 7.0, 3.0] * 4, "a": range(24)})
    right = pd.DataFrame({"k": [9.0, 3.0, 8.0, np.nan, 1.0, 2.0, 6.0], "b": range(7)})
    s = join(right, technique)
    expected = WrangleC().run_step(left.copy(), s)
    got = WrangleC().run_step(dd.from_pandas(left, npartitions=3), s)
    assert not {kind for kind in planned(got) if "Shuffle" in kind}
    computed = got.compute()
    assert computed.index.tolist() == list(range(len(expected)))
    pd.testing.assert_frame_equal(sorted_rows(computed), sorted_rows(expected), check_dtype=False)
    alone = computed[computed["a"].isna()]
    assert alone["b"].tolist() == [0, 2, 5, 6]
    assert alone.index.tolist() == list(range(len(computed) - 4, len(computed)))


# Spark holds no unsigned whole numbers: a right frame in memory holding them is refused at the
# step, naming its column, not with pandas on Spark's own words about the type.
@pytest.mark.parametrize("dtype", ["uint8", "uint64"])
def test_spark_refuses_a_right_frame_of_unsigned_numbers_naming_the_column(dtype, spark_pandas, request):
    left = pd.DataFrame({"k": np.arange(ROWS) % 10, "a": np.arange(ROWS)})
    right = pd.DataFrame({"k": np.arange(10), "u": np.arange(10).astype(dtype)})
    with pytest.raises(TypeError, match=f"right frame's column 'u' \\({dtype}\\).*change the column's type"):
        WrangleC().run_step(frame_of("spark", left, request), join(right, "left"))
