"""The join step gives pandas' frame on Dask and pandas-on-Spark frames too: missing keys match
missing keys, categorical keys match texts by their values, the rows are numbered 0..n-1 in
pandas' order, a cross join and the summary column are made on every engine, and a key column
either frame lacks is named with the columns there are."""
import pyarrow as pa
import pytest

from dask_partitions import part_differences, partition_differences
from wrangle_support import *  # noqa: F403
from wrangle_support import plain_text  # noqa: F401
from engine_cases_join import frame_of, join_types_by_rule
from velmoracore.msgbase import InMemoryConnConf

pytestmark = pytest.mark.usefixtures("plain_text")
NAN = float("nan")


def join(right, technique="inner", left_key="k", right_key="k", summary=False, suffix="_r"):
    return step("JOIN", CONN_CONF=InMemoryConnConf(right), LEFT_KEY_COLUMN_NAME=left_key,
                RIGHT_KEY_COLUMN_NAME=right_key, JOIN_TECHNIQUE=technique, JOIN_SUFFIX_FOR_OVERLAP=suffix,
                JOIN_SUMMARY_COLUMN=summary)


def rows_in_one_order(frame):
    order = sorted(range(len(frame)), key=lambda k: repr(frame.iloc[k].tolist()))
    return frame.iloc[order].reset_index(drop=True)


def same_as_pandas(engine, left, s, request, parts=3):
    expected = WrangleC().run_step(left.copy(), s)
    joined = WrangleC().run_step(frame_of(engine, left, request, parts), s)
    got = to_pandas(joined)
    technique = s.step_params[StepParam.JOIN_TECHNIQUE]
    if engine == "dask" and parts > 1 and technique in ("right", "outer"):
        # Dask gives the rows of such a join in an order of its own (see the README).
        assert got.index.tolist() == list(range(len(got)))
        got, expected = rows_in_one_order(got), rows_in_one_order(expected)
    types = join_types_by_rule(left, s) if expected.columns.is_unique else None
    if types is None:
        pd.testing.assert_frame_equal(got, expected)
        return got
    # The join declares by rule the types that hold a side's gap, which pandas narrows on a frame
    # where no row misses that side: pandas' values, in the declared types.
    assert dict(joined.dtypes) == types
    pd.testing.assert_frame_equal(got, expected, check_dtype=False)
    for name in expected.columns:
        assert got[name].dtype in (types[name], expected[name].dtype), name
    return got


MISSING_KEYS = (pd.DataFrame({"k": [1.0, 2.0, NAN], "a": [1, 2, 3]}), pd.DataFrame({"k": [2.0, NAN], "b": [5, 6]}))


# pandas matches a missing key with a missing key: the inner join keeps two rows.
@pytest.mark.usefixtures("spark_pandas")  # asked for by name in same_as_pandas
@pytest.mark.parametrize("technique", ["inner", "left", "right", "outer"])
def test_spark_join_matches_missing_keys(technique, request):
    got = same_as_pandas("spark", MISSING_KEYS[0], join(MISSING_KEYS[1], technique), request)
    assert got["b"].notna().sum() == 2


TEXT_KEYS = pd.DataFrame({"k": ["b", None, "x", "a"], "z": [1, 2, 3, 4]})
CATEGORIES = pd.DataFrame({"k": pd.Categorical(["a", "b", None, "c", "b"]), "v": [1, 2, 3, 4, 5]})


# Categorical keys match texts by the values they stand for, not by their codes.
@pytest.mark.parametrize("engine", ["dask", "spark"])
@pytest.mark.parametrize("technique", ["inner", "left", "outer"])
def test_categorical_keys_join_texts_by_their_values(engine, technique, request):
    got = same_as_pandas(engine, CATEGORIES, join(TEXT_KEYS, technique), request)
    assert got["k"].dtype == object


# Dask numbers the rows of a join 0..n-1 over all partitions, as pandas does.
@pytest.mark.parametrize("technique", ["inner", "left", "cross"])
def test_dask_join_numbers_the_rows_over_all_partitions(technique, request, capsys):
    left = pd.DataFrame({"k": [1, 2, 1, 3, 2, 1], "a": list("uvwxyz")})
    right = pd.DataFrame({"k": [1, 2, 2], "b": [10, 20, 30]})
    got = same_as_pandas("dask", left, join(right, technique), request)
    assert got.index.tolist() == list(range(len(got)))


def part_of_twice_matched_rows(kind):
    """3 000 rows in 3 partitions of 1 000 against a right frame whose key 1 repeats: the last
    partition's rows alternate a key met twice and one met by no right row, so that its matched pairs
    are as many as its rows (the frame's are not)."""
    keys = [2.0] * 600 + [9.0] * 400 + [2.0] * 1000 + [1.0, 9.0] * 500
    if kind == "missing":
        keys = [NAN if k == 1.0 else k for k in keys]
    left = pd.DataFrame({"k": pd.array(keys, dtype="float64" if kind != "int64" else "int64"), "a": range(3000)})
    right = pd.DataFrame({"k": [NAN if kind == "missing" else 1.0, 2.0] + [NAN if kind == "missing" else 1.0],
                          "b": [10, 20, 30]})
    if kind == "int64":
        right["k"] = right["k"].astype("int64")
    return left, right


# An inner join keeps pandas' order in every partition: each left row in its order with its right
# rows in theirs, also where a partition's matched pairs are exactly as many as its rows.
@pytest.mark.parametrize("kind", ["int64", "float64", "missing"])
def test_dask_inner_join_keeps_pandas_order_in_every_partition(kind, request):
    left, right = part_of_twice_matched_rows(kind)
    got = same_as_pandas("dask", left, join(right, "inner"), request)
    assert got["b"].tolist()[-4:] == [10, 30, 10, 30]


@pytest.mark.parametrize("engine", ["dask", "spark"])
def test_cross_join_is_made_on_every_engine(engine, request, capsys):
    left = pd.DataFrame({"k": [1, 2, 3], "a": list("uvw")})
    right = pd.DataFrame({"k": [7, 8], "b": [1.5, 2.5]})
    got = same_as_pandas(engine, left, join(right, "cross"), request)
    assert got.shape == (6, 4)
    assert "experimental" in capsys.readouterr().out


@pytest.mark.parametrize("engine", ["dask", "spark"])
@pytest.mark.parametrize("technique", ["inner", "left", "right", "outer", "cross"])
def test_summary_column_is_made_on_every_engine(engine, technique, request, capsys):
    left = pd.DataFrame({"k": [1, 2, 3, 2], "a": list("uvwx")})
    right = pd.DataFrame({"k": [2, 4], "b": [1.5, 2.5]})
    got = same_as_pandas(engine, left, join(right, technique, summary=True), request)
    assert got.columns[-1] == "_join_summary"


# Spark gives pandas' row order: the left rows in their order (the right ones for a right join),
# the keys in order for an outer join.
@pytest.mark.usefixtures("spark_pandas")  # asked for by name in same_as_pandas
@pytest.mark.parametrize("technique", ["inner", "left", "right", "outer"])
def test_spark_join_rows_come_in_pandas_order(technique, request):
    left = pd.DataFrame({"k": [3, 1, 2, 1, 5, 3, 1], "a": list("abcdefg")})
    right = pd.DataFrame({"k": [1, 3, 1, 4], "b": [10, 30, 11, 40]})
    same_as_pandas("spark", left, join(right, technique), request)


def test_dask_outer_join_of_categorical_and_text_keys_computes(request):
    same_as_pandas("dask", CATEGORIES, join(TEXT_KEYS, "outer"), request)


NUMBER_CATEGORIES = pd.DataFrame({"k": pd.Categorical([1, 2, None, 1]), "v": [1, 2, 3, 4]})


# pandas joins a categorical key of whole numbers with a key of another kind only when the key
# holds no missing cell (it fails with "Cannot convert float NaN to integer" otherwise): a lazy
# engine cannot tell without computing the column, and says so at the step.
@pytest.mark.parametrize("engine", ["dask", "spark"])
def test_categorical_key_of_whole_numbers_is_refused_where_only_the_data_tells(engine, request):
    right = pd.DataFrame({"k": [1, 2], "b": [5, 6]})
    with pytest.raises(ValueError, match="Cannot convert float NaN to integer"):
        WrangleC().run_step(NUMBER_CATEGORIES.copy(), join(right))
    with pytest.raises(ValueError, match="categorical key 'k' of whole numbers"):
        WrangleC().run_step(frame_of(engine, NUMBER_CATEGORIES, request), join(right))


SAID = "no column named '{}' exists; the columns are {}"


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("left_key, right_key, missing, columns", [
    ("kk", "k", "kk", "'k', 'a'"),
    ("k", "kk", "kk", "'k', 'b'"),
])
def test_a_key_column_the_frame_lacks_is_named(engine, left_key, right_key, missing, columns, request):
    left = pd.DataFrame({"k": [1, 2], "a": [3, 4]})
    right = pd.DataFrame({"k": [1, 2], "b": [3, 4]})
    with pytest.raises(KeyError) as raised:
        WrangleC().run_step(frame_of(engine, left, request), join(right, left_key=left_key, right_key=right_key))
    assert raised.value.args[0] == SAID.format(missing, columns)


TEXT_KINDS = {"object": object, "string[pyarrow]": "string[pyarrow]", "ArrowDtype": pd.ArrowDtype(pa.string())}


def gapped(kind, every_key_met):
    """A left frame keyed by texts of `kind` and a right frame, each with whole numbers and Booleans;
    some keys of each side meet no key of the other, unless `every_key_met`."""
    keys = ["a", "b", None, "zz", "a", "b"] if every_key_met else ["a", "b", None, "10", "q", "b"]
    left = pd.DataFrame({"t": pd.array(keys, dtype=kind), "v": range(6), "lb": [True, False] * 3})
    right = pd.DataFrame({"t": pd.array(["a", "b", None, "zz"], dtype=kind), "w": [1, 1, 3, 4],
                          "rb": [True, False, True, True]})
    return left, right


# pandas gives a side's whole numbers as decimals and its Booleans as objects where a row of the
# join has nothing of that side, and keeps their types where every row has: a join whose kind may
# leave a side out declares that side's columns in the types with the gap, whatever the rows, and
# every partition (every pandas-on-Spark batch that misses a side) holds them.
@pytest.mark.parametrize("engine, parts", [("dask", 1), ("dask", 3), ("spark", 2)], ids=["dask 1", "dask 3", "spark"])
@pytest.mark.parametrize("every_key_met", [False, True], ids=["keys alone", "every key met"])
@pytest.mark.parametrize("technique", ["left", "right", "outer", "inner"])
@pytest.mark.parametrize("kind", TEXT_KINDS)
def test_join_declares_pandas_types_of_columns_with_gaps(kind, technique, every_key_met, engine, parts, request):
    if engine == "spark" and kind == "ArrowDtype":
        pytest.skip("pandas on Spark makes no frame of Arrow's own types")
    left, right = gapped(TEXT_KINDS[kind], every_key_met)
    got = WrangleC().run_step(frame_of(engine, left, request, parts), join(right, technique, "t", "t"))
    assert dict(got.dtypes) == join_types_by_rule(left, join(right, technique, "t", "t"))
    if engine == "dask" or not every_key_met:
        # (pandas on Spark's batches hold a side's Booleans as Booleans where no row misses them)
        assert part_differences(got) == []
    same_as_pandas(engine, left, join(right, technique, "t", "t"), request, parts)


# The steps after such a join read the types pandas gives.
@pytest.mark.parametrize("engine", ["dask", "spark"])
@pytest.mark.parametrize("after", [
    step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["w"]),
    step("CHANGE_COLUMN_TYPE", COLUMN_NAME="w", COLUMN_TYPE="Text"),
    step("GROUP_BY", COLUMN_LIST=["t"], GROUP_BY_AGG_DICT={"w": ["mean", "sum"]}),
    step("GROUP_BY", COLUMN_LIST=["v"], GROUP_BY_AGG_DICT={"w": ["first", "sum"]}),
], ids=["average fill", "text", "group by the key", "group by another column"])
def test_steps_after_a_left_join_with_gaps_give_pandas_answer(after, engine, request):
    left, right = gapped(object, False)
    s = join(right, "left", "t", "t")
    expected = WrangleC().run_step(WrangleC().run_step(left.copy(), s), after)
    got = WrangleC().run_step(WrangleC().run_step(frame_of(engine, left, request, 3), s), after)
    pd.testing.assert_frame_equal(to_pandas(got).reset_index(drop=True), expected.reset_index(drop=True))


def namesakes(kind=object):
    """A left frame holding x and x_r, and a right frame holding x, texts of `kind`."""
    return (pd.DataFrame({"k": [1, 2, 3, 2], "x": pd.array(["a", "b", "c", "d"], dtype=kind), "x_r": [10, 20, 30, 40]}),
            pd.DataFrame({"k": [1, 2, 4], "x": pd.array(["A", "B", "D"], dtype=kind)}))


def pandas_refuses_repeated_suffix(left, s):
    """Whether pandas refuses the join whose suffix repeats a name the left frame holds (it does from
    3.0): then the step refuses so on the engines too, at the step."""
    import dask
    import dask.dataframe as dd

    try:
        WrangleC().run_step(left.copy(), s)
    except pd.errors.MergeError as refusal:
        for parts in (1, 3):
            with pytest.raises(pd.errors.MergeError, match="duplicate columns"):
                with dask.config.set(scheduler="synchronous"):
                    WrangleC().run_step(dd.from_pandas(left, npartitions=parts), s)
        assert "duplicate columns" in str(refusal)
        return True
    return False


# The left frame holds x_r already: pandas gives it and the right x with its suffix, two columns
# named x_r (up to 2.x; from 3.0 pandas refuses such a join).
@pytest.mark.parametrize("technique", ["left", "inner", "right", "outer", "cross"])
@pytest.mark.parametrize("engine, parts", [("dask", 1), ("dask", 3), ("dask", 7), ("spark", 1)],
                         ids=["dask 1", "dask 3", "dask 7", "spark"])
@pytest.mark.parametrize("kind", TEXT_KINDS)
def test_join_onto_a_name_the_left_frame_holds_gives_pandas_two_columns(kind, engine, parts, technique, request,
                                                                        capsys):
    if engine == "spark" and kind == "ArrowDtype":
        pytest.skip("pandas on Spark makes no frame of Arrow's own types")
    left, right = namesakes(TEXT_KINDS[kind])
    s = join(right, technique)
    if pandas_refuses_repeated_suffix(left, s):
        return
    expected = WrangleC().run_step(left.copy(), s)
    assert list(expected.columns).count("x_r") == 2
    got = WrangleC().run_step(frame_of(engine, left, request, parts), s)
    if engine == "dask":
        assert list(got.dtypes) == list(expected.dtypes)
        assert partition_differences(got) == []
    same_as_pandas(engine, left, s, request, parts)


# Dask cannot compute a frame of several partitions holding a categorical column (the summary) and
# two columns of one name: refused at the step.
def test_dask_join_onto_a_name_the_left_frame_holds_with_a_summary_is_refused_where_dask_cannot_compute_it(request):
    left, right = namesakes()
    s = join(right, "left", summary=True)
    if pandas_refuses_repeated_suffix(left, s):
        return
    assert list(WrangleC().run_step(left.copy(), s).columns).count("x_r") == 2
    with pytest.raises(ValueError, match="Dask cannot compute .* two columns named 'x_r'"):
        WrangleC().run_step(frame_of("dask", left, request, 3), s)
    same_as_pandas("dask", left, s, request, 1)


def long_left(alone_at):
    """3000 rows whose keys all meet a right key, but the one at `alone_at` (None: every one)."""
    keys = ["a", "b", None] * 1000
    if alone_at is not None:
        keys[alone_at] = "q"
    return pd.DataFrame({"t": keys, "v": range(3000)})


# Whether a left row meets no right row only the rows tell, anywhere: a left join declares the right
# columns in the types that hold a gap, every key met or not, with pandas' values.
@pytest.mark.parametrize("alone_at", [None, 2500], ids=["every key met", "a key alone after the first rows"])
def test_dask_left_join_finds_a_key_alone_beyond_the_first_rows(alone_at, request):
    left, (_, right) = long_left(alone_at), gapped(object, False)
    s = join(right, "left", "t", "t")
    expected = WrangleC().run_step(left.copy(), s)
    got = WrangleC().run_step(frame_of("dask", left, request, 3), s)
    assert dict(got.dtypes) == join_types_by_rule(left, s)
    assert partition_differences(got) == []
    pd.testing.assert_frame_equal(got.compute(), expected, check_dtype=False)


# A key of Arrow's texts joined with a right key of Python texts: pandas converts both to objects
# and compares the texts; the Dask join gives pandas' frame (the key as objects) on every kind of
# Arrow texts, with keys missing or met by no right key, a right key met twice, and right keys that
# are not all texts (a missing one, a number).
ARROW_TEXTS = {"string[pyarrow]": "string[pyarrow]", "ArrowDtype": pd.ArrowDtype(pa.string()),
               "large ArrowDtype": pd.ArrowDtype(pa.large_string()), "str": pd.StringDtype("pyarrow", na_value=NAN)}


@pytest.mark.parametrize("right_keys", [["a", "b", "b", "zz"], ["a", "b", None, "zz"], ["a", "b", 10, "zz"]],
                         ids=["texts", "a missing key", "a number"])
@pytest.mark.parametrize("technique", ["left", "inner", "right", "outer"])
@pytest.mark.parametrize("parts", [1, 3])
@pytest.mark.parametrize("kind", ARROW_TEXTS)
def test_dask_join_of_arrow_texts_with_python_texts_gives_pandas_frame(kind, parts, technique, right_keys, request):
    left = pd.DataFrame({"t": pd.array(["a", "b", None, "10", "q", "b", "zz", None], dtype=ARROW_TEXTS[kind]),
                         "v": range(8), "s": pd.array(list("abcdefgh"), dtype=ARROW_TEXTS[kind])})
    right = pd.DataFrame({"t": pd.Series(right_keys, dtype=object), "w": [1, 2, 3, 4], "n": ["x", "y", "z", "w"]})
    s = join(right, technique, "t", "t")
    got = WrangleC().run_step(frame_of("dask", left, request, parts), s)
    assert dict(got.dtypes) == join_types_by_rule(left, s)
    assert part_differences(got) == []
    same_as_pandas("dask", left, s, request, parts)


@pytest.mark.parametrize("reads", [["v", "n"], ["t", "n"], ["n", "t", "w"]], ids=["not the key", "the key", "the key last"])
@pytest.mark.parametrize("parts", [1, 3])
def test_dask_join_of_arrow_texts_read_in_part_gives_pandas_columns(parts, reads, request):
    """A computation that reads some of the join's columns (a later step's, the key among them or
    not) gets pandas' values and types of them, partition by partition as the frame declares."""
    left = pd.DataFrame({"t": pd.array(["a", "b", None, "10", "q", "b"], dtype="string[pyarrow]"), "v": range(6)})
    right = pd.DataFrame({"t": pd.Series(["a", "b", "zz"], dtype=object), "w": [1, 2, 3], "n": ["x", "y", "z"]})
    s = join(right, "left", "t", "t")
    expected = WrangleC().run_step(left.copy(), s)[reads]
    got = WrangleC().run_step(frame_of("dask", left, request, parts), s)[reads]
    assert part_differences(got) == []
    pd.testing.assert_frame_equal(got.compute().reset_index(drop=True), expected.reset_index(drop=True))
    grouped = WrangleC().run_step(got, step("GROUP_BY", COLUMN_LIST=["n"], GROUP_BY_AGG_DICT={reads[-1]: ["count"]}))
    pd.testing.assert_frame_equal(grouped.compute().reset_index(drop=True), WrangleC().run_step(
        expected, step("GROUP_BY", COLUMN_LIST=["n"], GROUP_BY_AGG_DICT={reads[-1]: ["count"]})).reset_index(drop=True))
