"""The sound behaviour where the recorded behaviour lost data, hid failures or gave wrong results."""
import base64
import os

import numpy as np
import pytest

from velmoracore.msgbase import DiskioConnConf, InMemoryConnConf
from wrangle_support import *  # noqa: F403


def save_step(path):
    return step("SAVE", CONN_CONF=DiskioConnConf(str(path)))


pytestmark = pytest.mark.usefixtures("plain_text")


# ---- save ------------------------------------------------------------------------------------

class ExplodingDataFrame(pd.DataFrame):
    """A pandas frame whose CSV write fails after the data is written."""

    def to_csv(self, *args, **kwargs):
        super().to_csv(*args, **kwargs)
        raise OSError("disk full")


ExplodingDataFrame.__module__ = "pandas.core.frame"  # a pandas frame to the engine


def test_failed_save_keeps_the_old_file(tmp_path):
    target = tmp_path / "out.csv"
    target.write_text("old,content\n1,2\n")
    with pytest.raises(OSError, match="disk full"):
        WrangleC().run_step(ExplodingDataFrame({"a": [1]}), save_step(target))
    assert target.read_text() == "old,content\n1,2\n"
    assert os.listdir(tmp_path) == ["out.csv"]  # no temporary file left behind


@pytest.mark.parametrize("engine", ["pandas", "dask", "spark"])
def test_saving_twice_gives_one_csv_file(engine, tmp_path, request):
    spark = request.getfixturevalue("spark_pandas") if engine == "spark" else None
    target = tmp_path / "out.csv"
    frame = make_frame(engine, pd.DataFrame({"a": [1, 2, 3, 4], "b": ["x", "y", None, "z"]}), spark)
    for _ in range(2):
        assert WrangleC().run_step(frame, save_step(target)) is frame
    assert target.is_file()
    back = pd.read_csv(target)
    assert back["a"].tolist() == [1, 2, 3, 4]
    assert back["b"].fillna("").tolist() == ["x", "y", "", "z"]
    assert os.listdir(tmp_path) == ["out.csv"]


@pytest.fixture
def home(tmp_path, monkeypatch):
    h = tmp_path / "home"
    (h / "data").mkdir(parents=True)
    monkeypatch.setenv("HOME", str(h))
    return h


@pytest.mark.parametrize("engine", ENGINES)
def test_save_to_a_home_path_writes_there(engine, home, request):
    spark = request.getfixturevalue("spark_pandas") if engine == "spark" else None
    frame = make_frame(engine, pd.DataFrame({"a": [1, 2]}), spark)
    assert WrangleC().run_step(frame, save_step("~/data/out.csv")) is frame
    assert pd.read_csv(home / "data" / "out.csv")["a"].tolist() == [1, 2]
    assert os.listdir(home / "data") == ["out.csv"]


def test_failed_save_to_a_home_path_leaves_no_temporary_file(home, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(OSError, match="disk full"):
        WrangleC().run_step(ExplodingDataFrame({"a": [1]}), save_step("~/data/out.csv"))
    assert os.listdir(home / "data") == []
    assert not os.path.exists(tmp_path / "~")


def test_save_onto_a_link_writes_through_it_and_keeps_the_mode(tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    target = real / "out.csv"
    target.write_text("old\n")
    os.chmod(target, 0o640)
    link = tmp_path / "link.csv"
    link.symlink_to(target)
    WrangleC().run_step(pd.DataFrame({"a": [7]}), save_step(link))
    assert link.is_symlink() and os.readlink(link) == str(target)
    assert pd.read_csv(target)["a"].tolist() == [7]
    assert os.stat(target).st_mode & 0o777 == 0o640
    assert sorted(os.listdir(tmp_path)) == ["link.csv", "real"] and os.listdir(real) == ["out.csv"]


@pytest.mark.parametrize("engine", ["pandas", "dask", "spark"])
def test_save_through_a_link_to_another_users_file_keeps_its_owner_and_mode(engine, tmp_path, request):
    spark = request.getfixturevalue("spark_pandas") if engine == "spark" else None
    real = tmp_path / "real"
    real.mkdir()
    target = real / "out.csv"
    target.write_text("old\n")
    os.chown(target, 65534, 65534)  # root saving for another user's file
    os.chmod(target, 0o640)
    link = tmp_path / "link.csv"
    link.symlink_to(target)
    victim = tmp_path / "victim"
    victim.write_text("not to be touched")
    (real / "out.csv.tmp").symlink_to(victim)
    WrangleC().run_step(make_frame(engine, pd.DataFrame({"a": [7, 8]}), spark), save_step(link))
    assert link.is_symlink() and pd.read_csv(target)["a"].tolist() == [7, 8]
    st = os.stat(target)
    assert (st.st_uid, st.st_gid, oct(st.st_mode & 0o7777)) == (65534, 65534, oct(0o640))
    assert victim.read_text() == "not to be touched"
    assert sorted(os.listdir(real)) == ["out.csv", "out.csv.tmp"]


# ---- custom code ----------------------------------------------------------------------------

@pytest.mark.parametrize("returned", ["None", "df['a']", "42"])
def test_custom_code_must_return_a_frame(returned):
    frame = pd.DataFrame({"a": [1, 2]})
    code = f"def main_fn(df):\n    return {returned}\n"
    with pytest.raises(TypeError, match=r"main_fn\(\) must return a data frame"):
        WrangleC().run_step(frame, step("RUN_CODE", CODE_BLOCK=code, CODE_BLOCK_IS_ENCODED=False))


@pytest.mark.parametrize("code", ["def f(df): return df", "def f(df):\n    df['b'] = df['a'] * 2\n    return df\n"])
def test_one_letter_main_function_runs(code):
    out = WrangleC().run_step(pd.DataFrame({"a": [1, 2]}), step("RUN_CODE", CODE_BLOCK=code, CODE_BLOCK_IS_ENCODED=False))
    assert out["a"].tolist() == [1, 2] and list(out.columns)[0] == "a"


@pytest.mark.parametrize("flag", ["False", "false", "0", " FALSE ", "", False, 0, None])
def test_code_flag_texts_false_mean_plain_code(flag):
    code = "def add_b(df):\n    df['b'] = 1\n    return df\n"
    out = WrangleC().run_step(pd.DataFrame({"a": [1]}), step("RUN_CODE", CODE_BLOCK=code, CODE_BLOCK_IS_ENCODED=flag))
    assert out["b"].tolist() == [1]


@pytest.mark.parametrize("flag", ["True", "yes", True, 1])
def test_code_flag_true_decodes(flag):
    code = base64.b64encode("def add_c(df):\n    df['c'] = 'é'\n    return df\n".encode()).decode()
    out = WrangleC().run_step(pd.DataFrame({"a": [1]}), step("RUN_CODE", CODE_BLOCK=code, CODE_BLOCK_IS_ENCODED=flag))
    assert out["c"].tolist() == ["é"]


# A failed step leaves the frame it was given as it was, whatever the function did to it first.
SPOILING = {
    "returns nothing": "def spoil(df):\n    df['a'] = 0\n    df['c'] = 1\n",
    "raises": "def spoil(df):\n    df['a'] = df['a'] * 10\n    raise ValueError('late')\n",
    "cells and rows (pandas)": "def spoil(df):\n    df.loc[0, 'a'] = 99\n    df.drop(index=[1], inplace=True)\n"
                               "    df.sort_values('a', inplace=True)\n    return 3\n",
}


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("name", SPOILING)
def test_failed_custom_code_leaves_the_frame(engine, name, request):
    if "pandas" in name and engine != "pandas":
        pytest.skip("pandas' own in-place operations")
    spark = request.getfixturevalue("spark_pandas") if engine == "spark" else None
    pdf = pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]})
    frame = make_frame(engine, pdf, spark)
    with pytest.raises((TypeError, ValueError)):
        WrangleC().run_step(frame, step("RUN_CODE", CODE_BLOCK=SPOILING[name], CODE_BLOCK_IS_ENCODED=False))
    pd.testing.assert_frame_equal(to_pandas(frame), pdf)


def test_custom_code_result_is_the_functions_work():
    frame = pd.DataFrame({"a": [3, 1, 2]})
    code = "def work(df):\n    df['b'] = df['a'] * 2\n    df.sort_values('a', inplace=True)\n    return df\n"
    out = WrangleC().run_step(frame, step("RUN_CODE", CODE_BLOCK=code, CODE_BLOCK_IS_ENCODED=False))
    assert out.to_dict("list") == {"a": [1, 2, 3], "b": [2, 4, 6]} and out.index.tolist() == [0, 1, 2]


# ---- sort -----------------------------------------------------------------------------------

def test_dask_frames_are_sorted(capsys):
    import dask.dataframe as dd

    frame = dd.from_pandas(pd.DataFrame({"a": [3, 1, 2, 5, 4, 0]}), npartitions=2)
    out = WrangleC().run_step(frame, step("SORT", COLUMN_LIST=["a"], ASCENDING_LIST=[False]))
    assert out.compute()["a"].tolist() == [5, 4, 3, 2, 1, 0]
    assert "does not support sorting" not in capsys.readouterr().out


# ---- handle missing -------------------------------------------------------------------------

@pytest.mark.parametrize("columns", [["t"], ["t", "n"], []])
def test_unknown_technique_refused_before_any_change(columns):
    frame = pd.DataFrame({"t": ["x", None], "n": [1.0, None]})
    before = frame.copy()
    with pytest.raises(AttributeError, match=r"^Unknown technique Delete \(the techniques are: delete, custom, "):
        WrangleC().run_step(frame, step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="Delete", COLUMN_LIST=columns))
    pd.testing.assert_frame_equal(frame, before)


@pytest.mark.parametrize("technique, columns", [
    ("minimum", ["t", "n", "nope"]),   # a column the frame does not have, after two it could fill
    ("polynomial", ["t", "n"]),        # too few points for an interpolation of order 3
])
def test_failed_fill_leaves_every_column(technique, columns):
    frame = pd.DataFrame({"t": ["x", None], "n": [1.0, None]})
    before = frame.copy()
    with pytest.raises(Exception):
        WrangleC().run_step(frame, step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE=technique, COLUMN_LIST=columns))
    pd.testing.assert_frame_equal(frame, before)


NULLABLE_NUMBERS = pd.DataFrame({
    "i": pd.array([4, None, 2], dtype="Int64"),
    "u": pd.array([4, None, 2], dtype="UInt8"),
    "fl": pd.array([1.5, None, 2.5], dtype="Float64"),
})
STATISTIC = {"minimum": "min", "average": "mean", "maximum": "max"}


@pytest.mark.parametrize("engine", ["pandas", "dask", "spark"])
@pytest.mark.parametrize("technique", STATISTIC)
def test_number_fills_fill_nullable_number_columns(engine, technique, request):
    spark = request.getfixturevalue("spark_pandas") if engine == "spark" else None
    pdf = NULLABLE_NUMBERS.drop(columns=["u"]) if engine == "spark" else NULLABLE_NUMBERS  # Spark has no UInt8
    # pandas' own answer: the column's statistic given to the column's fillna.
    expected = pdf.apply(lambda c: c.fillna(value=getattr(c, STATISTIC[technique])()))
    out, notes = WrangleC.run_step_with_notes(WrangleC(), make_frame(engine, pdf, spark), step(
        "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE=technique, COLUMN_LIST=list(pdf.columns)))
    assert notes == []
    pd.testing.assert_frame_equal(to_pandas(out).reset_index(drop=True), expected, check_dtype=engine != "spark")


@pytest.mark.parametrize("engine", ["pandas", "dask", "spark"])
def test_average_that_is_no_whole_number_is_refused_as_pandas_refuses_it(engine, request):
    spark = request.getfixturevalue("spark_pandas") if engine == "spark" else None
    column = pd.Series([1, None, 2, 4], dtype="Int64")
    with pytest.raises(TypeError) as own:
        column.fillna(value=column.mean())
    frame = make_frame(engine, pd.DataFrame({"i": column}), spark)
    with pytest.raises(TypeError) as raised:
        WrangleC().run_step(frame, step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["i"]))
    assert str(raised.value) == str(own.value)


def test_polynomial_fills_nullable_number_columns():
    column = pd.Series([1, None, 3, 4, 6, None, 9], dtype="Int64")
    out = WrangleC().run_step(pd.DataFrame({"i": column}),
                              step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="polynomial", COLUMN_LIST=["i"]))
    pd.testing.assert_series_equal(out["i"], column.interpolate(method="polynomial", order=3), check_names=False)


@pytest.mark.parametrize("engine", ["pandas", "dask", "spark"])
def test_empty_text_fill_names_the_boolean_columns_it_skips(engine, request):
    spark = request.getfixturevalue("spark_pandas") if engine == "spark" else None
    pdf = pd.DataFrame({"b": pd.array([True, None], dtype="boolean"), "i": pd.array([1, None], dtype="Int64"),
                        "t": ["x", None]})
    out, notes = WrangleC.run_step_with_notes(WrangleC(), make_frame(engine, pdf, spark), step(
        "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="minimum", COLUMN_LIST=["b", "i", "t"]))
    out = to_pandas(out).reset_index(drop=True)
    assert out["t"].tolist() == ["x", ""] and out["i"].tolist() == [1, 1]
    assert out["b"].isna().tolist() == [False, True]
    assert notes == ["Missing values not filled in Boolean columns (text cannot go into them): b"]


# A rename of a column the frame lacks is pandas' rename (nothing renamed, no error), and says so.
@pytest.mark.parametrize("engine", ["pandas", "dask", "spark"])
@pytest.mark.parametrize("source, note", [
    ("hr", ["The frame has no column hr: nothing was renamed"]), ("b", []),
])
def test_a_rename_of_a_column_the_frame_lacks_says_nothing_was_renamed(engine, source, note, request):
    spark = request.getfixturevalue("spark_pandas") if engine == "spark" else None
    pdf = pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]})
    out, notes = WrangleC.run_step_with_notes(WrangleC(), make_frame(engine, pdf, spark), step(
        "RENAME_COLUMN", FROM_COLUMN_NAME=source, TO_COLUMN_NAME="home_runs"))
    expected = pdf.rename(columns={source: "home_runs"})
    pd.testing.assert_frame_equal(to_pandas(out).reset_index(drop=True), expected, check_dtype=engine != "spark")
    assert notes == note


# ---- one-hot on Dask ------------------------------------------------------------------------

def test_failed_dask_one_hot_leaves_the_column_type():
    import dask.dataframe as dd

    def refuse(part):
        if len(part):
            raise RuntimeError("partition lost")
        return part
    pdf = pd.DataFrame({"c": ["r", "b", "r"]})
    frame = dd.from_pandas(pdf, npartitions=1).map_partitions(refuse, meta=pdf.iloc[:0])
    before = str(frame.dtypes["c"])  # (objects up to pandas 2.x, its text type from 3.0)
    assert before != "category"
    with pytest.raises(RuntimeError, match="partition lost"):
        WrangleC().run_step(frame, step("ONE_HOT", COLUMN_NAME="c", COLUMN_PREFIX="C"))
    assert str(frame.dtypes["c"]) == before
    good = dd.from_pandas(pdf, npartitions=1)
    out = WrangleC().run_step(good, step("ONE_HOT", COLUMN_NAME="c", COLUMN_PREFIX="C"))
    assert str(good.dtypes["c"]) == "category" and sorted(out.columns) == ["C_b", "C_r", "c"]


def test_dask_one_hot_of_thousands_of_values_gives_pandas_columns():
    import dask
    import dask.dataframe as dd

    days = pd.to_timedelta(np.arange(7200) % 2400, unit="D")
    pdf = pd.DataFrame({"d": pd.Timestamp("2015-01-01") + days, "x": np.arange(7200)})
    pdf.loc[[5, 4000], "d"] = pd.NaT
    hot = step("ONE_HOT", COLUMN_NAME="d", COLUMN_PREFIX="D")
    expected = WrangleC().run_step(pdf.copy(), hot)
    assert expected.shape[1] == 2 + 2400
    with dask.config.set({"scheduler": "synchronous", "dataframe.convert-string": False}):
        got = WrangleC().run_step(dd.from_pandas(pdf, npartitions=3), hot).compute()
    assert list(got.columns) == list(expected.columns)
    pd.testing.assert_frame_equal(got, expected)


# ---- change type to Boolean -----------------------------------------------------------------

TEXTS = ["true", "FALSE", " Yes ", "no", "1", "0", "\tTrue\n", None, np.nan]
EXPECTED = [True, False, True, False, True, False, True, None, None]


@pytest.mark.parametrize("engine", ["pandas", "dask", "spark"])
def test_boolean_texts(engine, request):
    spark = request.getfixturevalue("spark_pandas") if engine == "spark" else None
    frame = make_frame(engine, pd.DataFrame({"b": TEXTS}), spark)
    out = to_pandas(WrangleC().run_step(frame, step("CHANGE_COLUMN_TYPE", COLUMN_NAME="b", COLUMN_TYPE="Boolean")))
    assert [None if pd.isna(v) else v for v in out["b"]] == EXPECTED


@pytest.mark.parametrize("engine", ["pandas", "dask", "spark"])
def test_boolean_without_missing_is_bool_dtype(engine, request):
    spark = request.getfixturevalue("spark_pandas") if engine == "spark" else None
    frame = make_frame(engine, pd.DataFrame({"b": ["False", "true"]}), spark)
    out = to_pandas(WrangleC().run_step(frame, step("CHANGE_COLUMN_TYPE", COLUMN_NAME="b", COLUMN_TYPE="Boolean")))
    assert out["b"].dtype == bool and out["b"].tolist() == [False, True]


@pytest.mark.parametrize("engine", ["pandas", "dask", "spark"])
def test_boolean_refuses_other_text_naming_value_and_row(engine, request):
    spark = request.getfixturevalue("spark_pandas") if engine == "spark" else None
    pdf = pd.DataFrame({"b": ["true", "no", "maybe", "yes"]}, index=[10, 11, 12, 13])
    frame = make_frame(engine, pdf, spark)
    with pytest.raises(ValueError, match=r"Cannot convert 'maybe' in row 12 to Boolean"):
        to_pandas(WrangleC().run_step(frame, step("CHANGE_COLUMN_TYPE", COLUMN_NAME="b", COLUMN_TYPE="Boolean")))
    if engine == "pandas":
        assert frame["b"].tolist() == ["true", "no", "maybe", "yes"]



@pytest.mark.parametrize("column_type, texts, expected", [
    ("Boolean", ["true", "no"], [True, False]),
    ("Date Time", ["2024-03-01", "2024-03-02"], [pd.Timestamp("2024-03-01"), pd.Timestamp("2024-03-02")]),
])
def test_conversions_read_the_cells_pandas_hands_out_read_only(column_type, texts, expected):
    # Under copy-on-write pandas gives a column's cells as a read-only array.
    with pd.option_context("mode.copy_on_write", True):
        out = WrangleC().run_step(pd.DataFrame({"c": texts}), step("CHANGE_COLUMN_TYPE", COLUMN_NAME="c",
                                                                  COLUMN_TYPE=column_type))
    assert out["c"].tolist() == expected

# ---- categorical mapping --------------------------------------------------------------------

@pytest.mark.parametrize("engine", ["pandas", "dask", "spark"])
def test_codes_follow_sorted_values_whatever_the_order(engine, request, capsys):
    spark = request.getfixturevalue("spark_pandas") if engine == "spark" else None
    values = ["S", "M", None, "S", "L", "M"]
    codes = {}
    for order in (values, values[::-1]):
        frame = make_frame(engine, pd.DataFrame({"Size": order}), spark)
        out = to_pandas(WrangleC().run_step(frame, step("CATEGORICAL_MAP", COLUMN_NAME="Size", COLUMN_SUFFIX="code")))
        for v, c in zip(out["Size"], out["Size_code"]):
            codes.setdefault(v if isinstance(v, str) else None, set()).add(None if pd.isna(c) else int(c))
    assert codes == {"L": {1}, "M": {2}, "S": {3}, None: {None}}
    assert "Categorical mapping used: \n{'L': 1, 'M': 2, 'S': 3}" in capsys.readouterr().out


def test_codes_of_unlike_types_have_one_order(capsys):
    out = WrangleC().run_step(pd.DataFrame({"v": ["b", 2, "a", 1]}),
                              step("CATEGORICAL_MAP", COLUMN_NAME="v", COLUMN_SUFFIX="c"))
    assert out["v_c"].tolist() == [4, 2, 3, 1]  # ints first (type name), then texts


# ---- node-only analysis ---------------------------------------------------------------------

def node_step():
    s = Step()  # built field by field: the analysis only reads the fields
    s.step_type, s.step_params, s.run_on_node = StepType.NODE_PREDICT, {StepParam.NODE_MODEL_CONF_PATH: "m"}, None
    return s


def test_unchanged_list_with_node_step_is_not_changed():
    current = [step("SORT", COLUMN_LIST=["a"]), node_step()]
    new = [step("SORT", COLUMN_LIST=["a"]), node_step()]
    assert WrangleC.analyze_node_sync_steps(current, new) == (True, False, False)
    assert current[1].run_on_node is None  # comparing marks no step of the list before the change


# ---- columns given back by position ---------------------------------------------------------

def test_column_result_lines_up_by_position():
    from velmoracore.wrangle import WrangleC as W

    frame = pd.DataFrame({"a": [1, 2, 3]}, index=[5, 7, 9])
    W._set_column(frame, "b", pd.Series([10, 20, 30]))
    assert frame["b"].tolist() == [10, 20, 30]
    with pytest.raises(ValueError, match="Length of values"):
        W._set_column(frame, "c", pd.Series([1, 2]))


def test_steps_after_a_filter_keep_rows_in_place(capsys):
    frame = pd.DataFrame({"a": [5, 1, 4, 2], "t": ["y", "x", "true", "no"]})
    out = run(WrangleC(), frame,
              step("RUN_FILTER", FILTER_EXPRESSION="col[a] > 1"),
              step("SORT", COLUMN_LIST=["a"]),
              step("CATEGORICAL_MAP", COLUMN_NAME="t", COLUMN_SUFFIX="c"),
              step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="minimum", COLUMN_LIST=["a"]))
    assert out.index.tolist() == [3, 2, 0]
    assert out["t_c"].tolist() == [1, 2, 3]


@pytest.mark.parametrize("then", [
    step("CHANGE_COLUMN_TYPE", COLUMN_NAME="b", COLUMN_TYPE="Integer"),
    step("RUN_FORMULA", NEW_COLUMN_NAME="c", FORMULA_EXPRESSION="col[a] * 2"),
    step("RUN_FORMULA", NEW_COLUMN_NAME="c", FORMULA_EXPRESSION="FACT(3)"),
    step("UPDATE_VALUES", COLUMN_NAME="b", OLD_VALUE="2", NEW_VALUE="9"),
    step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["c"], HANDLE_MISSING_CUSTOM_VALUE="0"),
], ids=["change type", "formula", "row formula", "update values", "fill"])
@pytest.mark.parametrize("first", [
    step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["a"]),
    step("RUN_FILTER", FILTER_EXPRESSION="col[a] > 1"),
], ids=["delete missing", "filter"])
def test_a_steps_writes_into_the_rows_an_earlier_step_cut_do_not_warn_of_copies(first, then):
    """A pandas that warns of writes into a cut (2.x) does not warn of the step's own; one that always
    copies on write has no such warning: there the steps run on the cut rows all the same. Either way
    the rows cut come out as the same rows held on their own do."""
    import warnings

    frame = pd.DataFrame({"a": [1.0, np.nan, 3.0, 4.0], "b": ["1", "2", "3", "4"], "c": ["x", None, None, "y"]})
    engine = WrangleC()
    cut = engine.run_step(frame, first)
    with warnings.catch_warnings():
        warning = getattr(pd.errors, "SettingWithCopyWarning", None)
        if warning is not None:
            warnings.simplefilter("error", warning)
        out = engine.run_step(cut, then)
    pd.testing.assert_frame_equal(out, engine.run_step(cut.copy(), then))
