"""The formula step on pandas, Dask and pandas on Spark, column-wise and row-wise, with and without
user-defined functions; the row loop against the frame's own row-wise apply; the one-row preview."""
import json

import numpy as np
import pytest

from velmoracore.bedrock import VMREng
from velmoracore.wrangle2 import WrangleC2

from formula_columns import CHANGING, Col, entries, is_missing
from formula_columns import frame as columns_frame
from wrangle_support import *  # noqa: F403
from wrangle_support import normalised

SCALE = "def udf_scale(x, by=2):\n    return x * by\n"
UPPER_CASED = "def udf_Shout(text):\n    return str(text).upper() + '!'\n"

FRAME = pd.DataFrame({
    "id": [1, 2, 3, 4, 5, 6],
    "A": [3.0, 1.0, 2.0, None, 5.0, 1.0],
    "N": [1, 2, 3, 4, 5, 6],
    "T": ["ab", "c", "def", "g", "hi", "j"],
})

# name: (formula, return type or None, UDF codes or None, expected values on FRAME)
CASES = {
    "arithmetic": ("col[A] * 2 + col[N]", None, None, [7.0, 4.0, 7.0, np.nan, 15.0, 8.0]),
    "fast_functions": ("ROUND(col[N] / 3, 2)", None, None, [0.33, 0.67, 1.0, 1.33, 1.67, 2.0]),
    "fast_text": ("CONCAT(UPPER(col[T]), '-', col[N])", None, None, ["AB-1", "C-2", "DEF-3", "G-4", "HI-5", "J-6"]),
    "text_repeated_per_row": ("REPT('ab', col[N])", None, None, ["ab" * n for n in range(1, 7)]),
    "widened_single_value": ("LEN('abc') + col[N]", None, None, [4, 5, 6, 7, 8, 9]),
    "constant": ("1 + 2", None, None, [3] * 6),
    "row_wise": ("MAX(col[N], 3) + ABS(col[N] - 4)", None, None, [6, 5, 4, 4, 6, 8]),
    "row_wise_text": ("CONCAT(col[T], '!') if MAX(col[N], 0) > 3 else 'small'", None, None,
                      ["small", "small", "small", "g!", "hi!", "j!"]),
    "row_wise_typed": ("MAX(col[N], 2)", "Integer", None, [2, 2, 3, 4, 5, 6]),
    "udf": ("UDF_SCALE(col[N], 3) + SUM(col[N], 1)", None, [SCALE], [5, 9, 13, 17, 21, 25]),
    "udf_any_case": ("UDF_SHOUT(col[T])", None, [UPPER_CASED], ["AB!", "C!", "DEF!", "G!", "HI!", "J!"]),
}


def formula_step(formula, return_type=None, udfs=None, name="R"):
    params = dict(NEW_COLUMN_NAME=name, FORMULA_EXPRESSION=formula)
    if return_type is not None:
        params["FORMULA_RETURN_TYPE"] = return_type
    if udfs is not None:
        params["UDF_DEF_CODE_LIST"] = udfs
    return step("RUN_FORMULA", **params)


pytestmark = pytest.mark.usefixtures("plain_text")


@pytest.mark.parametrize("name", CASES)
def test_pandas_values(name):
    formula, return_type, udfs, expected = CASES[name]
    df = FRAME.copy()
    out = WrangleC().run_step(df, formula_step(formula, return_type, udfs))
    assert out is df
    got = out["R"].tolist()
    if isinstance(expected[0], float):
        np.testing.assert_allclose(got, expected, rtol=1e-9)
    else:
        assert got == expected


@pytest.mark.parametrize("name", CASES)
@pytest.mark.parametrize("engine", ["dask", "spark"])
def test_engines_agree_with_pandas(name, engine, request):
    spark = request.getfixturevalue("spark_pandas") if engine == "spark" else None
    formula, return_type, udfs, _ = CASES[name]
    s = formula_step(formula, return_type, udfs)
    expected = normalised(WrangleC().run_step(FRAME.copy(), s), name)
    if engine == "spark" and return_type is not None and not WrangleC._all_f_has_fast(formula):
        with pytest.raises(AttributeError, match="^Wrong engine SPARK$"):
            WrangleC().run_step(make_frame(engine, FRAME, spark), s)
        return
    got = normalised(WrangleC().run_step(make_frame(engine, FRAME, spark), s), name)
    pd.testing.assert_frame_equal(got.sort_values("id").reset_index(drop=True), expected, check_dtype=False)


# Without a return type, the type of the values (their partitions are computed in it).
@pytest.mark.parametrize("return_type, dtype", [(None, "float64"), ("Integer", "int64"), ("Decimal", "float64"),
                                                ("Text", "object")])
def test_dask_declares_the_result_type(return_type, dtype):
    out = WrangleC().run_step(make_frame("dask", FRAME), formula_step("MAX(col[N], 2)", return_type))
    assert str(out["R"].dtype) == dtype
    assert out["R"].compute().tolist() == [2, 2, 3, 4, 5, 6]


@pytest.mark.parametrize("formula", ["LEN('abc') + col[N]", "CONCAT('x', col[T])", "MAX(col[N], 2) + LEN('ab')",
                                     "col[N] * 2", "IF(col[N] > 3, LEN('abc'), col[N])"])
def test_results_line_up_by_position_whatever_the_labels(formula):
    expected = WrangleC().run_step(FRAME.copy(), formula_step(formula))["R"].tolist()
    relabelled = FRAME.set_axis([60, 50, 40, 30, 20, 10])
    assert WrangleC().run_step(relabelled, formula_step(formula))["R"].tolist() == expected
    filtered = WrangleC().run_step(FRAME.copy(), step("RUN_FILTER", FILTER_EXPRESSION="col[N] > 2"))
    assert WrangleC().run_step(filtered, formula_step(formula))["R"].tolist() == expected[2:]


@pytest.mark.parametrize("formula", ["LEN('abc') + col[N]", "CONCAT('x', col[T], LEN('ab'))", "1 + 2"])
@pytest.mark.parametrize("engine", ["dask", "spark"])
def test_partitioned_engines_line_up_after_a_filter(engine, formula, request):
    spark = request.getfixturevalue("spark_pandas") if engine == "spark" else None
    keep = step("RUN_FILTER", FILTER_EXPRESSION="col[N] > 2")
    expected = run(WrangleC(), FRAME.copy(), keep, formula_step(formula))["R"].tolist()
    got = to_pandas(run(WrangleC(), make_frame(engine, FRAME, spark), keep, formula_step(formula)))
    assert got.sort_values("id")["R"].tolist() == expected


def test_existing_column_is_replaced():
    out = WrangleC().run_step(FRAME.copy(), formula_step("col[N] * 10", name="N"))
    assert out["N"].tolist() == [10, 20, 30, 40, 50, 60] and list(out.columns) == list(FRAME.columns)


def test_udfs_force_row_wise_and_stay_with_their_step():
    engine = WrangleC()
    out = engine.run_step(FRAME.copy(), formula_step("SUM(col[N], 1)", udfs=[SCALE]))
    assert out["R"].tolist() == [2, 3, 4, 5, 6, 7]
    with pytest.raises(NameError, match="Unknown function UDF_SCALE"):
        engine.run_step(FRAME.copy(), formula_step("UDF_SCALE(col[N])"))


def test_errors_reach_the_caller_and_leave_the_frame():
    df = FRAME.copy()
    with pytest.raises(KeyError, match="nope"):
        WrangleC().run_step(df, formula_step("MAX(col[nope], 1)"))
    with pytest.raises(KeyError, match="nope"):
        WrangleC().run_step(df, formula_step("col[nope] + 1"))
    with pytest.raises(SyntaxError):
        WrangleC().run_step(df, formula_step("MAX(col[N],, 1)"))
    with pytest.raises(ZeroDivisionError):
        WrangleC().run_step(df, formula_step("1 / (MAX(col[N], 0) - 3)"))
    with pytest.raises(SyntaxError):
        WrangleC().run_step(df, formula_step("MAX(col[N], 1)", udfs=["def udf_x(:\n    pass\n"]))
    assert list(df.columns) == list(FRAME.columns)


# ---- The row loop gives what the frame's row-wise apply gives -----------------------------------

ROW_FRAMES = {
    "floats": pd.DataFrame({"x": [1.5, 2.5, np.nan], "y": [1.0, 2.0, 3.0]}),
    "ints_upcast_with_floats": pd.DataFrame({"x": [1, 2, 3], "y": [0.5, 1.5, 2.5]}),
    "ints_only": pd.DataFrame({"x": [1, 2, 3], "y": [4, 5, 6]}),
    "mixed_objects": pd.DataFrame({"x": [1, 2, 3], "y": ["a", None, "c"], "z": [True, False, True]}),
    "booleans": pd.DataFrame({"x": [True, False, True], "y": [False, False, True]}),
    "dates_beside_text": pd.DataFrame({"x": [1, 2, 3], "y": pd.to_datetime(["2024-01-01", "2024-02-01", None])}),
    "dates_only": pd.DataFrame({"x": pd.to_datetime(["2024-01-01", "2024-02-01", "2024-03-01"])}),
    "nullable": pd.DataFrame({"x": pd.array([1, None, 3], dtype="Int64"), "y": [1.0, 2.0, 3.0]}),
    "repeated_names": pd.DataFrame([[1, 2, 3], [4, 5, 6]], columns=["x", "x", "y"]),
    "labelled": pd.DataFrame({"x": [3.0, 1.0], "y": ["p", "q"]}, index=["r1", "r2"]),
    "empty": pd.DataFrame({"x": pd.Series([], dtype=float), "y": pd.Series([], dtype=float)}),
}
ROW_FORMULAS = ["IF(MAX(1, 0) > 0, col[x], 0)", "ISBLANK(col[x]) or MAX(1, 2) == 2", "CONCAT(MAX(1, 2), col[x])"]


@pytest.mark.parametrize("formula", ROW_FORMULAS)
@pytest.mark.parametrize("frame", ROW_FRAMES)
def test_row_loop_matches_apply(frame, formula):
    df = ROW_FRAMES[frame]
    statement = WrangleC._convert_to_pandas_function(VMREng.PANDAS, -1, formula)
    compiled = WrangleC._get_lambda_compiled(statement)

    def by_apply():
        return df.apply(lambda row: eval(compiled, {"__builtins__": {}}, {"WrangleC2": WrangleC2, "_vmr_row": row}),
                        axis=1)

    try:
        expected = by_apply()
    except Exception as e:  # the step gives the same failure
        with pytest.raises(type(e)):
            WrangleC().run_step(df.copy(), formula_step(formula))
        return
    if isinstance(expected, pd.DataFrame):  # rows that give sequences expand into columns: no one column
        with pytest.raises(ValueError, match="multiple columns"):
            WrangleC().run_step(df.copy(), formula_step(formula))
        return
    out = WrangleC().run_step(df.copy(), formula_step(formula))
    pd.testing.assert_series_equal(out["R"], expected, check_names=False)
    assert [type(v) for v in out["R"]] == [type(v) for v in expected]



# ---- The one-row preview ------------------------------------------------------------------------

PREVIEW = FRAME.set_axis([10, 20, 30, 40, 50, 60])


@pytest.mark.parametrize("formula, row, udfs, expected", [
    ("1 + 2", -1, [], 3),
    ("MAX(1, 5)", -1, [], 5),
    ("UDF_SCALE(4)", -1, [SCALE], 8),
    ("col[N] * 2", 0, [], 2),
    ("MAX(col[N], 3)", 1, [], 3),
    ("LEN('ab') + col[N]", 5, [], 8),
    ("CONCAT(col[T], '?')", -2, [], "hi?"),
    ("UDF_SCALE(col[N])", 2, [SCALE], 6),
    ("SUM(col[N], 1)", 3, [SCALE], 5),
])
def test_preview(formula, row, udfs, expected):
    df = PREVIEW.copy()
    assert WrangleC.instant_eval(formula, df, row, udfs) == expected
    pd.testing.assert_frame_equal(df, PREVIEW)


@pytest.mark.parametrize("formula, row, udfs", [
    ("col[N] * 2", 0, []),
    ("LEN('ab') + col[N]", 5, []),
    ("CONCAT(col[T], '?')", -2, []),
    ("UDF_SCALE(col[N])", 3, [SCALE]),
])
def test_preview_of_a_dask_frame_reads_the_row_it_names(formula, row, udfs):
    import dask.dataframe as dd

    ddf = dd.from_pandas(PREVIEW, npartitions=3)
    assert WrangleC.instant_eval(formula, ddf, row, udfs) == WrangleC.instant_eval(formula, PREVIEW, row, udfs)
    with pytest.raises(IndexError):
        WrangleC.instant_eval(formula, ddf, -7, udfs)


def test_preview_edges():
    whole = WrangleC.instant_eval("LEN('ab')", PREVIEW, -1, [])
    assert list(whole) == [2] * 6
    assert len(WrangleC.instant_eval("LEN('ab')", PREVIEW.iloc[0:0], -1, [])) == 0
    with pytest.raises(NameError):
        WrangleC.instant_eval("col[N] + 1", PREVIEW, -1, [])
    with pytest.raises(IndexError):
        WrangleC.instant_eval("col[N] + 1", PREVIEW, 6, [])
    with pytest.raises(IndexError):
        WrangleC.instant_eval("MAX(col[N], 1)", PREVIEW, 6, [])
    assert "__VMR_FORMULA_RESULT__" not in PREVIEW.columns


# ---- Single values widened to the frame's rows --------------------------------------------------

# One literal per column of formula_columns.frame(): what a formula writes in place of the column.
SINGLE = {"num": "1.5", "unit": "0.5", "big": "1.5", "int": "1", "year": "2024", "code": "65", "text": "'ab'",
          "numtext": "'1.5'", "date": "'2024-01-05'", "date2": "'2024-01-01'", "flag": "True", "flag2": "False"}


def single_value_formula(name, args):
    return f"{name}({', '.join(SINGLE[a.name] if isinstance(a, Col) else repr(a) for a in args)})"


COLUMN_FORMS = [(name, single_value_formula(name, args)) for _, name, _, args in entries()]


def widened_cells(got, rows):
    # A column, or the one-column grid CREATE_INDICES gives.
    assert not isinstance(got, (str, bytes)) and np.ndim(got) in (1, 2) and len(got) == rows, repr(got)
    return list(np.asarray(got).reshape(rows, -1)[:, 0])


@pytest.mark.parametrize("name, formula", COLUMN_FORMS, ids=[c[0] for c in COLUMN_FORMS])
def test_single_values_give_a_column_of_the_frames_rows(name, formula):
    df = columns_frame()
    whole = widened_cells(WrangleC.instant_eval(formula, df, -1, []), len(df))
    out = WrangleC().run_step(df.copy(), formula_step(formula))["R"].tolist()
    assert len(out) == len(df)
    if name == "CREATE_INDICES":  # the row positions themselves
        assert whole == out == list(range(len(df)))
    elif name not in CHANGING:
        assert all(same_cell(v, whole[0]) for v in whole + out), (whole, out)
    assert len(WrangleC.instant_eval(formula, df.iloc[0:0], -1, [])) == 0


def same_cell(a, b):
    return (is_missing(a) and is_missing(b)) or a == b


@pytest.mark.parametrize("formula", ["ABS(-3)", "CONCAT('a', 'b')", "ROUND(2.5, 0)", "SQRT(4) + ABS(-1)", "NOW()"])
@pytest.mark.parametrize("engine", ["dask", "spark"])
def test_single_values_widen_on_partitioned_engines(engine, formula, request):
    spark = request.getfixturevalue("spark_pandas") if engine == "spark" else None
    out = to_pandas(WrangleC().run_step(make_frame(engine, FRAME, spark), formula_step(formula)))
    assert len(out["R"]) == len(FRAME) and (formula == "NOW()" or out["R"].nunique() == 1)
    whole = WrangleC.instant_eval(formula, make_frame(engine, FRAME, spark), -1, [])
    assert len(to_pandas(whole)) == len(FRAME)


# Whitespace around a formula means nothing: blanks, tabs and line ends before or after it (also
# Unicode's, such as a no-break space or a line separator), whichever path evaluates it.
SURROUNDED = {
    "blank": " col[N] + 1",
    "tab and blank": "\t col[A] * 2 ",
    "line ends": "\n col[N] + 1\n",
    "row-wise": "  MAX(col[N], 3) ",
    "column-wise text": "\r\n UPPER(col[T])\t\r\n",
    "user-defined": " UDF_SCALE(col[N]) ",
    "unicode spaces": "\u00a0col[N] * 2\u2028",
}


@pytest.mark.parametrize("engine", ["pandas", "dask", "spark"])
@pytest.mark.parametrize("name", SURROUNDED)
def test_whitespace_around_a_formula_means_nothing(engine, name, request):
    if engine == "spark" and name not in ("blank", "row-wise"):
        pytest.skip("one column-wise and one row-wise formula stand for Spark")
    spark = request.getfixturevalue("spark_pandas") if engine == "spark" else None
    written = SURROUNDED[name]
    udfs = [SCALE] if "UDF_" in written else None
    expected = WrangleC().run_step(FRAME.copy(), formula_step(written.strip(), udfs=udfs))
    s = formula_step(written, udfs=udfs)
    got = to_pandas(WrangleC().run_step(make_frame(engine, FRAME, spark), s))
    pd.testing.assert_frame_equal(got.sort_values("id").reset_index(drop=True), expected, check_dtype=False)
    assert s.step_params[StepParam.FORMULA_EXPRESSION] == written  # the step keeps what the user wrote


@pytest.mark.parametrize("name", SURROUNDED)
def test_whitespace_around_a_previewed_formula_means_nothing(name):
    written = SURROUNDED[name]
    udfs = [SCALE] if "UDF_" in written else []
    assert WrangleC.instant_eval(written, PREVIEW, 1, udfs) == WrangleC.instant_eval(written.strip(), PREVIEW, 1, udfs)
    whole = WrangleC.instant_eval(" LEN('ab') ", PREVIEW, -1, [])
    assert list(whole) == [2] * len(PREVIEW)


# The first formula of a process: a column form whose items are read by numpy's C functions, with a
# scalar form's answer among them, or a row-by-row formula whose date forms first need datetime's C
# interface, looked up from the row loop's frame, which has no builtins. Each runs in an interpreter
# of its own, so nothing before it in this run has made ready what it first needs; on Dask the
# partitions are computed in fresh worker processes as well.
FIRST_DATES = ["2012-01-05 10:30", "2013-03-04 00:00", None, "2014-07-31 23:00", "2015-12-01 00:00", "2016-02-29 00:00"]
FIRST_FORMULAS = {
    "CONCAT(col[T], MAX(col[N], 0))": ["ab1.0", "c2.0", "def3.0", "g4.0", "hi5.0", "j6.0"],
    "CONCAT(col[T], '-', MAX(col[N], 0))": ["ab-1.0", "c-2.0", "def-3.0", "g-4.0", "hi-5.0", "j-6.0"],
    "TEXTCONCAT(col[T], MIN(col[N], 2))": ["ab1.0", "c2.0", "def2.0", "g2.0", "hi2.0", "j2.0"],
    "IF(MAX(col[N], 0) > 2, MONTH(col[D]), 0)": [0, 0, None, 7, 12, 2],
    "IF(MAX(col[N], 0) > 0, YEAR(col[D]), 0)": [2012, 2013, None, 2014, 2015, 2016],
    "IF(MAX(col[N], 0) > 0, HOUR(col[D]), 0)": [10, 0, None, 23, 0, 0],
    "IF(MAX(col[N], 0) > 4, DAY_NAME(col[D]), 'early')": ["early", "early", "early", "early", "Tuesday", "Monday"],
    "DATEVALUE('2012-01-01 00:00:00')": [40909] * 6,
    "IF(MAX(col[N], 0) > 5, TIMEVALUE('12:00:00'), 0)": [0, 0, 0, 0, 0, 0.5],
    "IF(MAX(col[N], 0) > 5, DAYS(col[D], col[D]), 1)": [1, 1, 1, 1, 1, 0],
}


@pytest.mark.parametrize("engine", ["pandas", "dask"])
@pytest.mark.parametrize("text", FIRST_FORMULAS)
def test_the_first_formula_of_a_process_answers(text, engine):
    import subprocess
    import sys

    code = (
        "import json, sys\n"
        "import pandas as pd\n"
        "from velmoracore.steps import Step, StepParam, StepType\n"
        "from velmoracore.wrangle import WrangleC\n"
        f"frame = pd.DataFrame({FRAME[['T', 'N']].to_dict(orient='list')!r})\n"
        f"frame['D'] = pd.to_datetime({FIRST_DATES!r})\n"
        "if sys.argv[2] == 'dask':\n"
        "    import dask, dask.dataframe as dd\n"
        "    frame = dd.from_pandas(frame, npartitions=2)\n"
        "step = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: 'R', StepParam.FORMULA_EXPRESSION: sys.argv[1]})\n"
        "out = WrangleC().run_step(frame, step)\n"
        "if sys.argv[2] == 'dask':\n"
        "    out = out.compute(scheduler='processes', num_workers=2)\n"
        "print(json.dumps([None if pd.isna(v) else v for v in out['R'].tolist()]))\n"
    )
    done = subprocess.run([sys.executable, "-c", code, text, engine], capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout.splitlines()[-1]) == FIRST_FORMULAS[text]


# numpy.where's answer for two texts is an array of fixed-width texts; the column pandas makes of
# it holds those texts as objects. Made one object per row, a column of two values holds as many
# objects as rows (about 50 bytes each); the step's column holds the values once each.
@pytest.mark.parametrize("engine", ["pandas", "dask"])
def test_a_formula_of_text_values_keeps_one_object_per_value(engine):
    rows = 3000
    source = pd.DataFrame({"id": np.arange(rows), "amount": (np.arange(rows) * 37) % 200 + 0.5})
    source.loc[::7, "amount"] = np.nan
    s = formula_step('IF(col[amount] > 100, "big", "smäll")', name="size")
    got = WrangleC().run_step(make_frame(engine, source), s)
    if engine == "dask":
        got = got.compute()
    got = got.sort_values("id")["size"]
    values = np.where(source["amount"] > 100, "big", "smäll")
    # the type a frame gives the array (objects; pandas' own text dtype where that is its default)
    assert got.dtype == pd.DataFrame({"size": values})["size"].dtype
    assert got.tolist() == values.astype(object).tolist()
    if got.dtype != object:
        return  # held by pandas' text dtype: no object per row to count
    if engine == "pandas":
        assert len({id(v) for v in got}) == 2
    else:
        # Each partition keeps its own pair.
        assert len({id(v) for v in got}) <= 2 * 2  # two partitions


@pytest.mark.parametrize("yes, no", [("", "ab"), ("\U0001f600x", ""), ("zoë", "zoë"), ("a b", "a")])
def test_fixed_width_texts_become_the_texts_numpy_reads(yes, no):
    # A cell shorter than the array's width ends in NUL code points, which numpy's reading drops.
    k = np.array([1, 0, 0, 1, 1, 0, 1])
    got = WrangleC().run_step(pd.DataFrame({"k": k}), formula_step(f'IF(col[k] > 0, "{yes}", "{no}")'))["R"]
    assert got.dtype == pd.DataFrame({"R": np.where(k > 0, yes, no)})["R"].dtype
    assert got.tolist() == np.where(k > 0, yes, no).astype(object).tolist() == [yes if v else no for v in k]


# A text form given the column answer of STR (an array, not a pandas column) nested inside it.
NESTED_IN_TEXT = {
    "ZFILL(STR(MONTH(col[d])), 2)": ["01", "11", "02", "12"],
    "LEN(STR(YEAR(col[d])))": [4, 4, 4, 4],
    "CONCAT(UPPER(STR(col[d])), '!')": ["2012-01-05 00:00:00!", "2013-11-04 10:30:00!", "2016-02-29 00:00:00!",
                                        "2020-12-31 23:59:59!"],
}


@pytest.mark.parametrize("engine", ["pandas", "dask"])
@pytest.mark.parametrize("formula", NESTED_IN_TEXT)
def test_a_text_form_takes_the_column_answer_of_str(formula, engine):
    dates = pd.to_datetime(["2012-01-05", "2013-11-04 10:30:00", "2016-02-29", "2020-12-31 23:59:59"], format="ISO8601")
    source = pd.DataFrame({"id": range(4), "d": dates})
    got = WrangleC().run_step(make_frame(engine, source), formula_step(formula))
    if engine == "dask":
        got = got.compute()
    assert got.sort_values("id")["R"].tolist() == NESTED_IN_TEXT[formula]
