"""Value updates, fills, Date Time texts with zone offsets and joins give pandas' column (values and
column type) on Dask and pandas-on-Spark frames too, or fail at the step."""
import pytest

from wrangle_support import *  # noqa: F403
from wrangle_support import plain_text  # noqa: F401
from velmoracore.msgbase import InMemoryConnConf

pytestmark = pytest.mark.usefixtures("plain_text")

LAZY = ["dask", "spark"]


def frame_of(engine, pdf, request, parts=2):
    if engine == "dask":
        import dask.dataframe as dd

        return dd.from_pandas(pdf, npartitions=parts)
    if engine == "spark":
        return request.getfixturevalue("spark_pandas").from_pandas(pdf)
    return pdf.copy()


def same_as_pandas(engine, pdf, s, request):
    expected = WrangleC().run_step(pdf.copy(), s)
    got = to_pandas(WrangleC().run_step(frame_of(engine, pdf, request), s))
    pd.testing.assert_frame_equal(got.reset_index(drop=True), expected.reset_index(drop=True))


def update(column, old, new):
    return step("UPDATE_VALUES", COLUMN_NAME=column, OLD_VALUE=old, NEW_VALUE=new)


def missing(technique, columns, value=None):
    params = dict(HANDLE_MISSING_TECHNIQUE=technique, COLUMN_LIST=columns)
    if value is not None:
        params["HANDLE_MISSING_CUSTOM_VALUE"] = value
    return step("HANDLE_MISSING", **params)


# ---- update values on nullable columns ---------------------------------------------------------

NULLABLE = pd.DataFrame({
    "b": pd.array([True, None, False, True], dtype="boolean"),
    "i": pd.array([1, None, 2, 4], dtype="Int64"),
    "f": pd.array([1.5, None, 2.5, 4.0], dtype="Float64"),
    "s": pd.array(["a", None, "b", "a"], dtype="string"),
})
UPDATES = {
    # Texts are no Booleans or numbers to pandas: nothing is found, the column stays as it was.
    "text 1 in Booleans": update("b", "1", "9"),
    "text 1 blanked in Booleans": update("b", "1", None),
    "text True in Booleans": update("b", "True", "False"),
    "text 1 in whole numbers": update("i", "1", "9"),
    "text 1 blanked in whole numbers": update("i", "1", None),
    "text 1.5 in decimals": update("f", "1.5", "3.5"),
    # Values of the column's own type.
    "Boolean blanked": update("b", True, None),
    "whole number": update("i", 1, 9),
    "whole number no cell holds": update("i", 7, 9),
    "whole number blanked": update("i", 1, None),
    "decimal": update("f", 1.5, 3.5),
    "text": update("s", "a", "z"),
    "text blanked": update("s", "a", None),
    "missing whole numbers filled": update("i", None, 7),
    "missing texts filled": update("s", None, "x"),
}


@pytest.mark.parametrize("engine", LAZY)
@pytest.mark.parametrize("name", UPDATES)
def test_update_values_gives_pandas_column(engine, name, request):
    same_as_pandas(engine, NULLABLE, UPDATES[name], request)


def test_spark_refuses_a_new_value_its_column_cannot_hold(spark_pandas):
    pdf = pd.DataFrame({"t": ["a", "b", "c"]})
    s = update("t", "b", 2)
    assert WrangleC().run_step(pdf.copy(), s)["t"].tolist() == ["a", 2, "c"]  # pandas: texts and a number
    frame = spark_pandas.from_pandas(pdf)
    with pytest.raises(TypeError, match="on pandas on Spark"):
        WrangleC().run_step(frame, s)
    pd.testing.assert_frame_equal(frame.to_pandas(), pdf)


def test_spark_refuses_to_replace_in_a_categorical_column(spark_pandas):
    # Its replace answers with the codes ([1, 0, -1]) in place of the values: refused at the step.
    pdf = pd.DataFrame({"c": pd.Categorical(["z", "b", None])})
    s = update("c", "z", "y")
    assert WrangleC().run_step(pdf.copy(), s)["c"].tolist()[:2] == ["y", "b"]
    frame = spark_pandas.from_pandas(pdf)
    with pytest.raises(TypeError, match="keeps categorical columns as codes"):
        WrangleC().run_step(frame, s)
    pd.testing.assert_frame_equal(frame.to_pandas(), pdf)
    # A value no cell holds changes nothing, as on pandas.
    pd.testing.assert_frame_equal(WrangleC().run_step(frame, update("c", "q", "y")).to_pandas(), pdf)


# ---- fills keep pandas' column types; polynomial fills on every engine -------------------------

FILLS = {
    "custom into nullable numbers": missing("custom", ["i", "f"], "7"),
    "custom into every column of a list": missing("custom", ["s"], "x"),
    "smallest into nullable numbers and texts": missing("minimum", ["i", "f", "s"]),
    "average into decimals": missing("average", ["f"]),
}


@pytest.mark.parametrize("engine", LAZY)
@pytest.mark.parametrize("name", FILLS)
def test_fills_keep_pandas_column_types(engine, name, request):
    same_as_pandas(engine, NULLABLE, FILLS[name], request)


def test_spark_fill_of_every_column_keeps_pandas_column_types(spark_pandas):
    pdf = NULLABLE[["i", "f"]]
    s = step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", HANDLE_MISSING_CUSTOM_VALUE="7")
    expected = WrangleC().run_step(pdf.copy(), s)
    pd.testing.assert_frame_equal(WrangleC().run_step(spark_pandas.from_pandas(pdf), s).to_pandas(), expected)


# (A nullable column's cell that pandas cannot interpolate, past its last value, holds NaN as a
# value there and is missing on the other engines: the nullable columns end with a value here.)
POINTS = pd.DataFrame({
    "i": pd.array([1, None, 3, 4, 6, None, 9, 10, 12], dtype="Int64"),
    "fl": pd.array([1.5, None, 2.5, 4.0, None, 7.0, 8.5, 9.0, 11.0], dtype="Float64"),
    "g": [None, 1.0, None, 3.5, 4.0, 6.0, None, 8.0, None],
})


@pytest.mark.parametrize("engine", LAZY)
def test_polynomial_fill_gives_pandas_column(engine, request):
    same_as_pandas(engine, POINTS, missing("polynomial", ["i", "fl", "g"]), request)


def test_dask_polynomial_fill_after_a_filter_keeps_rows_in_place():
    import dask.dataframe as dd

    s_filter = step("RUN_FILTER", FILTER_EXPRESSION="col[g] != 4.0")
    s_fill = missing("polynomial", ["i", "g"])
    expected = run(WrangleC(), POINTS.copy(), s_filter, s_fill)
    got = run(WrangleC(), dd.from_pandas(POINTS, npartitions=3), s_filter, s_fill).compute()
    pd.testing.assert_frame_equal(got, expected)


# ---- Date Time texts with a zone offset --------------------------------------------------------

ONE_ZONE = ["2024-03-01T10:00:00+01:00", "junk", None, "2024-03-02T11:30:00+01:00", "2024-03-03T12:00:00+01:00",
            "2024-03-04T13:15:00+01:00", "garbage", "2024-03-05T14:00:00+01:00"]
TO_DATE = step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="Date Time")


@pytest.mark.parametrize("parts", [1, 2, 3, 4, 5])
def test_dask_reads_texts_of_one_zone_as_pandas_whatever_its_partitions(parts):
    import dask.dataframe as dd

    pdf = pd.DataFrame({"d": ONE_ZONE, "k": range(len(ONE_ZONE))})
    expected = WrangleC().run_step(pdf.copy(), TO_DATE)
    assert str(expected["d"].dtype) == "datetime64[ns, UTC+01:00]"
    out = WrangleC().run_step(dd.from_pandas(pdf, npartitions=parts), TO_DATE)
    assert out["d"].dtype == expected["d"].dtype
    pd.testing.assert_frame_equal(out.compute(), expected)


# Several offsets: the dates in UTC, as pandas reads them when told to (the step says so).
MIXED_ZONES = ["2024-03-01T10:00:00+01:00", "junk", None, "2024-03-02T11:30:00+01:00", "2024-03-03T12:00:00+02:00",
               "2024-03-04T13:15:00+02:00", "garbage", "2024-03-05T14:00:00-05:00"]


@pytest.mark.parametrize("parts", [1, 2, 3, 4, 5])
def test_dask_reads_texts_of_several_zones_as_pandas_whatever_its_partitions(parts):
    import dask.dataframe as dd

    pdf = pd.DataFrame({"d": MIXED_ZONES, "k": range(len(MIXED_ZONES))})
    expected = WrangleC().run_step(pdf.copy(), TO_DATE)
    assert str(expected["d"].dtype) == "datetime64[ns, UTC]"
    out = WrangleC().run_step(dd.from_pandas(pdf, npartitions=parts), TO_DATE)
    assert out["d"].dtype == expected["d"].dtype
    pd.testing.assert_frame_equal(out.compute(), expected)


# pandas on Spark's timestamps have no zone and hold microseconds: what pandas reads from these
# texts (dates with their offsets, nanoseconds) is refused there at the step, the column left as it was.
@pytest.mark.parametrize("texts, why", [
    (ONE_ZONE, "with a zone offset"),
    (["2024-03-01T10:00:00+01:00", "2024-03-01T10:00:00+02:00", None], "with a zone offset"),
    (["2024-03-01T10:00:00.123456789", "2024-03-01T10:00:00.5", None], "finer than microseconds"),
], ids=["one zone", "two zones", "nanoseconds"])
def test_spark_refuses_dates_it_cannot_keep_at_the_step(texts, why, spark_pandas):
    pdf = pd.DataFrame({"d": texts})
    WrangleC().run_step(pdf.copy(), TO_DATE)  # pandas reads them
    frame = spark_pandas.from_pandas(pdf)
    with pytest.raises(ValueError, match=why):
        WrangleC().run_step(frame, TO_DATE)
    pd.testing.assert_frame_equal(frame.to_pandas(), pdf)


# ---- join with a frame handed over in memory ---------------------------------------------------

LEFT = pd.DataFrame({"k": [1, 2, 3], "a": ["x", "y", "z"]})
RIGHT = pd.DataFrame({"k": [2, 3, 4], "b": [20.0, 30.0, 40.0]})


def join(right, technique="inner", right_key="k"):
    return step("JOIN", CONN_CONF=InMemoryConnConf(right), LEFT_KEY_COLUMN_NAME="k", RIGHT_KEY_COLUMN_NAME=right_key,
                JOIN_TECHNIQUE=technique, JOIN_SUFFIX_FOR_OVERLAP="_r", JOIN_SUMMARY_COLUMN=False)


@pytest.mark.parametrize("technique", ["inner", "left"])
def test_spark_frame_joins_a_pandas_frame_in_memory(technique, spark_pandas):
    expected = WrangleC().run_step(LEFT.copy(), join(RIGHT, technique))
    got = WrangleC().run_step(spark_pandas.from_pandas(LEFT), join(RIGHT, technique)).to_pandas()
    pd.testing.assert_frame_equal(got.sort_values("k").reset_index(drop=True), expected)


def test_spark_frame_refuses_a_dask_frame_in_memory(spark_pandas):
    import dask.dataframe as dd

    with pytest.raises(TypeError, match="pandas or pandas-on-Spark frame only, not with a DASK frame"):
        WrangleC().run_step(spark_pandas.from_pandas(LEFT), join(dd.from_pandas(RIGHT, npartitions=1)))


def test_spark_join_on_keys_of_unlike_types_fails_as_pandas_does(spark_pandas):
    texts = RIGHT.assign(k=RIGHT["k"].astype(str))
    with pytest.raises(ValueError) as own:
        WrangleC().run_step(LEFT.copy(), join(texts))
    for right in (texts, spark_pandas.from_pandas(texts)):
        with pytest.raises(ValueError) as raised:
            WrangleC().run_step(spark_pandas.from_pandas(LEFT), join(right))
        assert str(raised.value) == str(own.value)


# ---- one-hot and categorical mapping of every column kind ---------------------------------------

def column_kinds():
    import pyarrow as pa

    texts = ["a", "b", None, "a", "c", "b"]
    return {
        "object": pd.array(texts, dtype=object),
        "texts differing by case": pd.array(["a", "A", None, "a", "b", "B"], dtype=object),
        "string[pyarrow]": pd.array(texts, dtype="string[pyarrow]"),
        "ArrowDtype": pd.array(texts, dtype=pd.ArrowDtype(pa.string())),
        "categorical texts": pd.Categorical(texts),
        "categorical numbers": pd.Categorical([1, 2, None, 1, 3, 2]),
        "bool": [True, False, True, True, False, False],
        "boolean": pd.array([True, False, None, True, False, None], dtype="boolean"),
        "dates": pd.to_datetime(["2020-01-01", "2020-01-02", None, "2020-01-01", "2021-01-01", "2020-01-02"]),
        "Int64": pd.array([1, 2, None, 1, 2, 3], dtype="Int64"),
    }


ENCODINGS = {"one-hot": step("ONE_HOT", COLUMN_NAME="c", COLUMN_PREFIX="P"),
             "categorical map": step("CATEGORICAL_MAP", COLUMN_NAME="c", COLUMN_SUFFIX="code")}


# pandas' indicator columns (Booleans of the type pandas gives, one per value, also of values differing
# only by case) and codes of every column kind, the frame's other columns (an Int64 one) as they were.
@pytest.mark.parametrize("engine", LAZY)
@pytest.mark.parametrize("encoding", ENCODINGS)
@pytest.mark.parametrize("kind", list(column_kinds()))
def test_encodings_give_pandas_columns_of_every_column_kind(engine, encoding, kind, request, capsys):
    if engine == "spark" and kind == "ArrowDtype":
        pytest.skip("pandas on Spark makes no frame of Arrow's own types")
    pdf = pd.DataFrame({"g": pd.array([1, None, 3, 4, 5, 6], dtype="Int64"), "c": column_kinds()[kind]})
    same_as_pandas(engine, pdf, ENCODINGS[encoding], request)
    if engine == "spark" and encoding == "one-hot":
        # The frame given to the step is left as it was, as pandas leaves its own.
        frame = frame_of(engine, pdf, request)
        WrangleC().run_step(frame, ENCODINGS[encoding])
        pd.testing.assert_frame_equal(frame.to_pandas(), pdf)


# Durations filled with a text pandas reads as a duration: a duration column still.
DURATIONS = pd.DataFrame({"d": pd.to_timedelta(["1h", None, "2 days", None]), "k": [1, 2, 3, 4]})
DURATION_FILLS = {"a day": "1 day", "an hour": "1h", "days and a time": "2 days 03:00:00"}


@pytest.mark.parametrize("engine", LAZY)
@pytest.mark.parametrize("value", DURATION_FILLS.values(), ids=DURATION_FILLS.keys())
@pytest.mark.parametrize("listed", [True, False], ids=["the column", "every column"])
def test_fills_of_durations_with_a_duration(engine, value, listed, request):
    params = dict(HANDLE_MISSING_TECHNIQUE="custom", HANDLE_MISSING_CUSTOM_VALUE=value)
    if listed:
        params["COLUMN_LIST"] = ["d"]
    same_as_pandas(engine, DURATIONS, step("HANDLE_MISSING", **params), request)


# ---- CREATE_INDICES gives each row's position in the frame -------------------------------------

POSITIONED = pd.DataFrame({"a": [float(i % 7) for i in range(3000)]}, index=range(5000, 8000))
POSITION_FORMULAS = {
    "the positions": "CREATE_INDICES()",
    "the positions in arithmetic": "CREATE_INDICES() * 2 + 1",
    "the positions in a condition": "IF(CREATE_INDICES() > 1500, 'late', 'early')",
}


@pytest.mark.parametrize("engine", LAZY)
@pytest.mark.parametrize("filtered", [False, True], ids=["every row", "after a filter"])
@pytest.mark.parametrize("name", POSITION_FORMULAS)
def test_positions_are_those_of_the_rows_in_the_frame(engine, name, filtered, request):
    steps = [step("RUN_FILTER", FILTER_EXPRESSION="col[a] > 2")] if filtered else []
    steps.append(step("RUN_FORMULA", NEW_COLUMN_NAME="n", FORMULA_EXPRESSION=POSITION_FORMULAS[name]))
    expected = run(WrangleC(), POSITIONED.copy(), *steps)
    got = to_pandas(run(WrangleC(), frame_of(engine, POSITIONED, request, parts=3), *steps))
    pd.testing.assert_frame_equal(got, expected)


# ---- the types a lazy frame declares are pandas', and every part holds them -------------------

DECLARING_FRAME = pd.DataFrame({
    "j": [0, 1, 2, 3, 4, 5], "i": [1, 2, 3, 1, 5, 6], "flag": [True, False, True, True, False, True],
    "c": pd.Categorical([1, 2, None, 1, 3, 2], categories=[1, 2, 3, 4]),
    "t": ["2020-01-02", None, "2020-03-04", "2021-01-01", "2020-01-02", "2019-12-31"],
    "when": pd.to_datetime(["2020-01-02", None, "2020-03-04", "2021-01-01", "2020-01-02", "2019-12-31"]),
})
# (pandas on Spark keeps categorical columns as codes: it refuses their replacement)
DECLARING = {
    "a category replaced by another": (["dask"], update("c", 1, 4)),
    "a category replaced by a new one": (["dask"], update("c", 2, 9)),
    "whole numbers blanked": (LAZY, update("i", 1, None)),
    "Booleans blanked": (LAZY, update("flag", "True", None)),
    "numbers to texts": (LAZY, step("CHANGE_COLUMN_TYPE", COLUMN_NAME="i", COLUMN_TYPE="Text")),
    "Booleans to texts": (LAZY, step("CHANGE_COLUMN_TYPE", COLUMN_NAME="flag", COLUMN_TYPE="String")),
    "texts to dates": (LAZY, step("CHANGE_COLUMN_TYPE", COLUMN_NAME="t", COLUMN_TYPE="Date Time")),
    "dates to dates": (LAZY, step("CHANGE_COLUMN_TYPE", COLUMN_NAME="when", COLUMN_TYPE="Date Time")),
}


@pytest.mark.parametrize("engine, name", [(e, n) for n, (engines, _) in DECLARING.items() for e in engines])
def test_declared_types_are_pandas_and_every_part_holds_them(engine, name, request):
    from dask_partitions import part_differences

    s = DECLARING[name][1]
    # Three partitions on Dask, the last one left with no rows.
    expected = WrangleC().run_step(DECLARING_FRAME[DECLARING_FRAME["j"] < 4].copy(), s)
    frame = frame_of(engine, DECLARING_FRAME, request, parts=3)
    out = WrangleC().run_step(frame[frame["j"] < 4], s)
    assert dict(out.dtypes) == dict(expected.dtypes)
    assert part_differences(out) == []
    pd.testing.assert_frame_equal(to_pandas(out), expected)
