"""The filter step evaluates its checked expression into a row mask on every engine: the rows are
exactly those the library's query keeps for the same query text, and the errors are the query's."""
import numpy as np
import pandas as pd
import pytest

from velmoracore.bedrock import VMREng
from wrangle_support import WrangleC, make_frame, step, to_pandas

NAN = np.nan
FRAME = pd.DataFrame({
    "Unit Price": [1.0, 7.0, NAN, 9.5, 3.0, 7.0, 12.0, NAN],
    "N": [1, 2, 3, 4, 5, 6, 7, 8],
    "City": ["New York", "Boston", None, "Newark", "Austin", "boston", NAN, "Oslo"],
    "Arrow": pd.array(["New York", "Boston", None, "Newark", "Austin", "boston", None, "Oslo"],
                      dtype="string[pyarrow]"),
    "When": pd.to_datetime(["2020-01-01", "2020-01-03", None, "2021-06-01", "2019-12-31", "2020-01-02", None,
                            "2020-01-02 12:00"], format="ISO8601"),
    "F32": np.array([0.1, 0.2, 0.30000001, NAN, 0.1, 1.5, 0.0, -0.1], dtype="float32"),
    "Flag": [True, False, True, True, False, False, True, False],
    "Whole": pd.array([1, None, 3, 4, None, 6, 2, 2], dtype="Int64"),
    "class": [1, 2, 3, 4, 5, 6, 7, 8],
}, index=[10, 11, 12, 13, 14, 15, 16, 17])

MASKED = [
    "col[Unit Price] > 5",
    "col[Unit Price] != 7",
    "col[Unit Price] > 5 and col[N] < 7",
    "col[Unit Price] > 5 & col[N] < 7",
    "col[N] == 2 | col[N] == 3 & col[Unit Price] > 5",
    "col[N] == 2 or col[N] == 3 and col[Unit Price] > 5",
    "1 < col[N] < 5",
    "not (col[Unit Price] < 3)",
    "~(col[City] == 'Boston') and col[N] > 1",
    "col[City] == BLANK",
    "col[City] != BLANK or col[N] == 3",
    "col[Arrow] == BLANK",
    "col[Arrow] !=  BLANK",
    "col[Unit Price] == BLANK",
    "col[City] == 'Boston'",
    "col[City] != 'Boston'",
    "col[Arrow] != 'Boston'",
    "'Boston' != col[Arrow]",
    "col[Arrow] > 'N'",
    "col[City].startswith('New')",
    "col[Arrow].startswith('New')",
    "col[City].contains('o')",
    "col[Arrow].contains('O', case=False)",
    "col[Arrow].endswith('n') | (col[N] in [1, 3])",
    "col[City].contains('^B', regex=True) or col[Arrow].endswith('o')",
    "col[N] in [1, 3, -2]",
    "col[N] not in [1, 3]",
    "col[Arrow] in ['Boston', 'Oslo']",
    "col[City] not in ['Boston', 'Oslo']",
    "col[When] > '2020-01-02'",
    "col[When] <= '2020-01-02 12:00' and col[When] != BLANK",
    "col[When] == BLANK",
    "col[F32] > 0.1",
    "col[F32] == 0.1",
    "col[Flag]",
    "col[Flag] and col[N] > 1",
    "not col[Flag]",
    "col[Whole] > 2",
    "col[Whole] != 2",
    "col[class] >= 5",
    "col[Unit Price] > col[N]",
]


def query_rows(frame, expression):
    """The index labels pandas' query keeps for the step's query text."""
    text = WrangleC._convert_filter_to_query(expression, VMREng.PANDAS)
    kw = {"engine": "python"} if ".str." in text else {}
    return frame.query(text, **kw).index.tolist()


@pytest.mark.parametrize("expression", MASKED)
def test_pandas_rows_are_the_query_rows(expression, monkeypatch):
    expected = query_rows(FRAME, expression)
    monkeypatch.setattr(pd.DataFrame, "query", lambda *a, **k: pytest.fail("query was called"))
    out = WrangleC().run_step(FRAME, step("RUN_FILTER", FILTER_EXPRESSION=expression))
    assert out.index.tolist() == expected
    pd.testing.assert_frame_equal(out, FRAME.loc[expected])


@pytest.mark.parametrize("expression", MASKED)
def test_dask_rows_are_the_query_rows(expression):
    expected = query_rows(FRAME, expression)
    out = to_pandas(WrangleC().run_step(make_frame("dask", FRAME), step("RUN_FILTER", FILTER_EXPRESSION=expression)))
    assert out.index.tolist() == expected


@pytest.mark.parametrize("expression", MASKED)
def test_spark_rows_are_the_query_rows(expression, spark_pandas):
    expected = query_rows(FRAME, expression)
    out = to_pandas(WrangleC().run_step(make_frame("spark", FRAME, spark_pandas),
                                        step("RUN_FILTER", FILTER_EXPRESSION=expression)))
    assert sorted(out.index.tolist()) == expected


QUERY_ONLY = [
    "col[nope] > 1",                  # the query names the unknown column
    "col[City] > 1",                  # texts against a number
    "col[N].contains('a')",           # a text test on numbers
    "col[N] & col[class]",            # bitwise on whole numbers
    "col[When] > 5",                  # a number beside a date-time column
    "col[N] in {1, 2}",               # a set
    "col[City].contains('o', na=None)",  # a test that leaves missing cells missing
    "1 < 2",                          # no column at all
]


@pytest.mark.parametrize("expression", QUERY_ONLY)
def test_beyond_the_mask_the_query_decides(expression):
    text = WrangleC._convert_filter_to_query(expression, VMREng.PANDAS)
    kw = {"engine": "python"} if ".str." in text else {}
    try:
        expected = FRAME.query(text, **kw)
    except Exception as e:  # noqa: BLE001 - the step must raise what the query raises
        with pytest.raises(type(e)) as raised:
            WrangleC().run_step(FRAME, step("RUN_FILTER", FILTER_EXPRESSION=expression))
        if expression == "col[nope] > 1":  # the query's kind, with a text that names the column and those there are
            listed = ", ".join(repr(c) for c in FRAME.columns)
            assert str(raised.value) == f"no column named 'nope' exists; the columns are {listed}"
        else:
            assert str(raised.value) == str(e)
    else:
        out = WrangleC().run_step(FRAME, step("RUN_FILTER", FILTER_EXPRESSION=expression))
        pd.testing.assert_frame_equal(out, expected)


def test_names_the_query_reads_as_one_column_go_to_the_query():
    """pandas finds `a b c` and `a_b c` under one cleaned name, the later column's: the step keeps
    the query's answer."""
    frame = pd.DataFrame({"a b c": [1, 5], "a_b c": [5, 1]})
    expected = query_rows(frame, "col[a b c] > 2")
    assert WrangleC().run_step(frame, step("RUN_FILTER", FILTER_EXPRESSION="col[a b c] > 2")).index.tolist() == expected


def test_a_column_named_like_a_placeholder():
    frame = pd.DataFrame({"_vmr_column_0": [1, 5], "x": [5, 1]})
    s = step("RUN_FILTER", FILTER_EXPRESSION="col[x] > 2 and _vmr_column_0 > 0")
    assert WrangleC().run_step(frame, s).index.tolist() == query_rows(frame, "col[x] > 2 and _vmr_column_0 > 0")


@pytest.mark.parametrize("expression", ["col[N] > 0", "col[N] > 4"])
def test_filtered_frame_is_a_cut_of_the_source_as_the_query_makes_it(expression):
    """pandas marks a frame cut from another (its warnings on writing into it follow from that)."""
    out = WrangleC().run_step(FRAME, step("RUN_FILTER", FILTER_EXPRESSION=expression))
    # (a pandas that always copies on write keeps no such mark)
    marked = FRAME.query(expression.replace("col[N]", "N"))
    assert out is not FRAME and (getattr(out, "_is_copy", None) is None) == (getattr(marked, "_is_copy", None) is None)


class Label(str):
    """A text of a class of its own, which compares as its class says."""

    def __lt__(self, other):
        return True

    __gt__ = __le__ = __ge__ = __lt__


# Columns of objects tested against a text: texts with missing cells of both kinds, texts whose
# objects repeat, texts beside other values (pandas' order test raises for those), texts of a
# class of their own, and no rows at all.
OBJECT_COLUMNS = {
    "texts": ["pear", None, "apple", NAN, "mango", "", "Mango", "m", "éclair", "m\x00"],
    "repeated": ["kiwi", "kiwi", None, "zebra", "kiwi", "zebra", None, None, "apple", "apple"],
    "mixed": ["pear", 3, "apple", None, 2.5, "m", "zebra", True, "kiwi", NAN],
    "missing kinds": ["pear", pd.NA, "apple", None, pd.NaT, "m", "zebra", NAN, "kiwi", "nut"],
    "own class": ["pear", Label("apple"), "apple", None, "mango", "m", Label("zebra"), "nut", "kiwi", NAN],
}
TEXT_TESTS = ["col[t] > 'm'", "col[t] >= 'm'", "col[t] < 'm'", "col[t] <= 'm'", "'m' < col[t]", "'m' >= col[t]",
              "col[t] == 'm'", "col[t] != 'm'", "'kiwi' == col[t]", "col[t] > 'm' and col[n] > 2"]


@pytest.mark.parametrize("column", list(OBJECT_COLUMNS))
@pytest.mark.parametrize("expression", TEXT_TESTS)
@pytest.mark.parametrize("rows", [10, 0])
def test_text_tests_of_objects_are_the_query_rows(column, expression, rows):
    frame = pd.DataFrame({"t": pd.Series(OBJECT_COLUMNS[column], dtype=object), "n": range(10)},
                         index=range(100, 110)).iloc[:rows]
    text = WrangleC._convert_filter_to_query(expression, VMREng.PANDAS)
    filtered = step("RUN_FILTER", FILTER_EXPRESSION=expression)
    try:
        expected = frame.query(text)
    except TypeError as e:
        with pytest.raises(TypeError) as raised:
            WrangleC().run_step(frame, filtered)
        assert str(raised.value) == str(e)
        return
    pd.testing.assert_frame_equal(WrangleC().run_step(frame, filtered), expected)
    assert to_pandas(WrangleC().run_step(make_frame("dask", frame), filtered)).index.tolist() == expected.index.tolist()
