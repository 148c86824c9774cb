"""The formula language: the function registry, rewriting formula text into expressions over the
formula library, the text checks and the Spark helpers."""
import pandas as pd
import pytest

from velmoracore.bedrock import VMREng, VMRFunction
from velmoracore.steps import Step, StepParam, StepType
from velmoracore.wrangle import WrangleC
from velmoracore.wrangle2 import WrangleC2

P, R = VMREng.PANDAS, VMREng.RAPIDS


def test_arr_f_is_the_catalogue_in_name_order_refilled_in_place():
    engine = WrangleC()
    names = [f.name for f in engine.arr_f]
    assert len(names) == len(WrangleC2.arr_fn) and names == sorted(names)
    day = [n for n in names if n.startswith("DAY")]
    assert day == ["DAY", "DAYS", "DAYS_IN_MONTH", "DAY_NAME", "DAY_OF_WEEK", "DAY_OF_YEAR"]
    held = engine.arr_f
    engine.populate_arr_f()
    assert engine.arr_f is held and [f.name for f in held] == names


def test_find_f_and_has_fast_f():
    found = WrangleC._find_f("SUM")
    assert isinstance(found, VMRFunction) and found.name == "SUM"
    assert WrangleC._find_f("SUM") is not found
    assert WrangleC._find_f("sum") is None
    assert WrangleC._has_fast_f("SUM") and not WrangleC._has_fast_f("STDEV")
    assert not WrangleC._has_fast_f("A.B")
    with pytest.raises(TypeError):
        WrangleC._find_f(3)


@pytest.mark.parametrize("formula, fast", [
    ("", True),
    ("col[Price] * 2", True),
    ("SUM(col[A], col[B])", True),
    ("UDF_SCORE(col[A])", True),
    ("FOO(1)", True),
    ("STDEV(col[A], col[B])", False),
    ("SUM(col[A]) + STDEV(col[B], 1)", False),
    # Calls are looked for outside quoted texts and column names only.
    ("CONCAT('STDEV(', col[A])", True),
    ("SUM(col[STDEV(x)])", True),
])
def test_all_f_has_fast(formula, fast):
    assert WrangleC._all_f_has_fast(formula) is fast


@pytest.mark.parametrize("engine, rows, formula, fast, udf, expected", [
    (P, -1, "ROUND(SUM(col[A], col[Unit Price]), 2)", False, False,
     "WrangleC2.vmr_round(WrangleC2.vmr_sum(_vmr_row['A'], _vmr_row['Unit Price']), 2)"),
    (R, 250, "col[A] * 2 + ABS(col[B])", True, False, "df['A'] * 2 + WrangleC2.vmr_abs_fast('RAPIDS', 250,df['B'])"),
    (P, 100, "SUM(col[A], col[B])", True, False, "WrangleC2.vmr_sum_fast('PANDAS', 100,df['A'], df['B'])"),
    (P, 100, "NOW()", True, False, "WrangleC2.vmr_now_fast('PANDAS', 100,)"),
    (P, -1, "SUM(col[A]) + SUM(col[B])", False, False,
     "WrangleC2.vmr_sum(_vmr_row['A']) + WrangleC2.vmr_sum(_vmr_row['B'])"),
    (P, -1, "DAY(TODAY())", False, False, "WrangleC2.vmr_day(WrangleC2.vmr_today())"),
    (P, -1, "T(col[A]) + SQRT(col[B])", False, False, "WrangleC2.vmr_t(_vmr_row['A']) + WrangleC2.vmr_sqrt(_vmr_row['B'])"),
    (P, -1, "DAY_NAME(col[d])", False, False, "WrangleC2.vmr_day_name(_vmr_row['d'])"),
    (P, -1, "1 + 2", False, False, "1 + 2"),
    (P, 5, "1 + 2", True, False, "1 + 2"),
    (P, -1, "col[O'Brien]", False, False, "_vmr_row['O\\'Brien']"),
    (P, -1, "col[a\\b]", False, False, "_vmr_row['a\\\\b']"),
    (P, -1, "col[two\nlines]", False, False, "_vmr_row['two\\nlines']"),
    (P, -1, "col[x col[y]", False, False, "_vmr_row['x col[y']"),
    (P, -1, "UDF_SCORE(col[A])", False, True, "udf_score(_vmr_row['A'])"),
    (P, -1, "UDF_SCORE(SUM(col[A]))", False, True, "udf_score(WrangleC2.vmr_sum(_vmr_row['A']))"),
    # Quoted texts are left as written: no call or column reference is read inside them.
    (P, -1, "CONCAT('SUM(x) col[A]', col[B])", False, False, "WrangleC2.vmr_concat('SUM(x) col[A]', _vmr_row['B'])"),
    (P, -1, 'CONCAT("it\'s NOPE(", col[B])', False, False, 'WrangleC2.vmr_concat("it\'s NOPE(", _vmr_row[\'B\'])'),
    (P, 3, "CONCAT(col[TOTAL(EUR)], 'x')", True, False, "WrangleC2.vmr_concat_fast('PANDAS', 3,df['TOTAL(EUR)'], 'x')"),
    # Triple-quoted texts end only at three quotes: the quotes inside them open nothing.
    (P, -1, "'''a' col[A] 'b'''", False, False, "'''a' col[A] 'b'''"),
    (P, -1, '"""x" SUM( "y""" + col[B]', False, False, '"""x" SUM( "y""" + _vmr_row[\'B\']'),
    (P, -1, r"CONCAT('''it''s''', col[B], '''\''' col[C]''')", False, False,
     r"WrangleC2.vmr_concat('''it''s''', _vmr_row['B'], '''\''' col[C]''')"),
    (P, -1, "CONCAT('', col[B], '')", False, False, "WrangleC2.vmr_concat('', _vmr_row['B'], '')"),
])
def test_rewriting(engine, rows, formula, fast, udf, expected):
    assert WrangleC._convert_to_pandas_function(engine, rows, formula, fast, udf) == expected


@pytest.mark.parametrize("formula, value", [
    ("'''a' col[A] 'b'''", "a' col[A] 'b"),
    ('"""x" col[A] "y"""', 'x" col[A] "y'),
    ("CONCAT('''UPPER('a')''', 'b')", "UPPER('a')b"),
])
def test_triple_quoted_texts_evaluate_as_written(formula, value):
    frame = pd.DataFrame({"A": [1, 2]})
    assert WrangleC.instant_eval(formula, frame, 1, []) == value
    s = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "R", StepParam.FORMULA_EXPRESSION: formula})
    assert WrangleC().run_step(frame, s)["R"].tolist() == [value, value]


def test_sandbox_check_form_and_column_passes():
    # A lower-case name is no catalogue call: rewriting leaves it, the screen then refuses the call.
    assert WrangleC._replace_function_names(P, -1, "sum(_vmr_row['A'])") == "sum(_vmr_row['A'])"
    with pytest.raises(RuntimeError, match="calling 'sum' is not allowed"):
        WrangleC._convert_to_pandas_function(P, -1, "sum(col[A])")
    assert WrangleC._replace_column_names_for_pandas("col[A] + col[B c]", False, True) == "_col_name_ + _col_name_"
    assert WrangleC._replace_column_names_for_pandas("col[A]", True, True) == "df['A']"
    assert WrangleC._replace_function_names(P, -1, "UDF_X(1)", False, True) == "udf_x(1)"


@pytest.mark.parametrize("formula, error, text", [
    ("col[A] + col[B", AttributeError, "Formula does not have closing ] for col["),
    ("STDEV.S(col[A])", NameError, "Unknown function STDEV.S. \nCan't find a function you need? Please consider using UDFs"),
    ("UDF_SCORE(col[A])", NameError, "Unknown function UDF_SCORE."),
    ("CONCAT('a', NOPE(1))", NameError, "Unknown function NOPE."),
    ("EVAL(1)", NameError, "Unknown function EVAL."),
    ("col[A].__class__", RuntimeError, "Accessing private members with __ is not supported"),
    ("CONCAT('im' + 'port', col[A])", RuntimeError, "Importing libraries is not supported"),
    ("CONCAT('important', col[A])", RuntimeError, "Importing libraries is not supported"),
    ("CONCAT('ast.x', col[A])", RuntimeError, "Using ast is not supported"),
    ("CONCAT('lambda', col[A])", RuntimeError, "Using lambda functions is not supported"),
    ("CONCAT('eval(', col[A])", RuntimeError, "Using eval is not supported"),
    ("CONCAT('exec(', col[A])", RuntimeError, "Using exec is not supported"),
    # Several faults: the missing "]" is found first, then the unknown name, then the text check.
    ("NOPE(col[A].__class__) + col[B", AttributeError, "Formula does not have closing ]"),
    ("NOPE(col[A].__class__)", NameError, "Unknown function NOPE."),
])
def test_refusals(formula, error, text):
    with pytest.raises(error) as raised:
        WrangleC._convert_to_pandas_function(P, -1, formula)
    assert str(raised.value).strip("'\"").startswith(text)


def test_column_named_import_passes_the_text_check():
    assert WrangleC._convert_to_pandas_function(P, -1, "col[import] + 1") == "_vmr_row['import'] + 1"
    WrangleC._validate_eval("col[import] * 2")


def test_compile():
    compiled = WrangleC._get_lambda_compiled("1 + 2")
    assert eval(compiled) == 3
    with pytest.raises(SyntaxError) as raised:
        WrangleC._get_lambda_compiled("_vmr_row['a[1']]")
    assert raised.value.filename == "<formula>"


@pytest.mark.parametrize("text, safe", [("Total Sales (EUR)", "Total_Sales_EUR_"), ("a__b", "a_b"), ("", ""),
                                        ("Größe", "Gr_e")])
def test_python_safe_name(text, safe):
    assert WrangleC._get_python_safe_name(text) == safe


@pytest.mark.parametrize("formula, spark_eval, args", [
    ("1 + 2", "1 + 2", ""),
    ("col[A] * 2", "args[0] * 2", "A"),
    ("col[A] + col[A] * col[A]", "args[0] + args[0] * args[0]", "A"),
    ("col[B] + col[A] - col[B]", "args[0] + args[1] - args[0]", "B, A"),
    ("CONCAT(col[x y], 'col[z]')", "CONCAT(args[0], 'col[z]')", "x y"),
])
def test_spark_helpers(formula, spark_eval, args):
    assert WrangleC._get_spark_eval(formula) == spark_eval
    assert WrangleC._get_formula_col_args(formula) == args


def test_spark_helpers_refuse_an_unclosed_reference_and_name_the_function():
    for helper in (WrangleC._get_spark_eval, WrangleC._get_formula_col_args):
        with pytest.raises(AttributeError, match=r"Formula does not have closing \] for column statement col\["):
            helper("col[A + 1")
    assert WrangleC._get_spark_final_formula_name("Total Price ($)") == "_vmr_formula_total_price_"
    assert WrangleC._get_spark_final_formula_name("Q1 Sales") == "_vmr_formula_q1_sales"


# A formula called with a number of arguments it does not take is named as written, with its own
# count, whichever form evaluates it.
ARGUMENT_COUNTS = [
    ("ROUND(col[A], 1, 2)", "ROUND takes 2 arguments (3 given)"),
    ("ROUND(col[A])", "ROUND takes 2 arguments (1 given)"),
    ("ABS(col[A], 2)", "ABS takes 1 argument (2 given)"),
    ("LOG(col[A], 10, 2)", "LOG takes 1 or 2 arguments (3 given)"),
    ("FIND2('a', col[B], 0, 1, 2)", "FIND2 takes 2 to 4 arguments (5 given)"),
    ("PI(1)", "PI takes no arguments (1 given)"),
    ("TEXTJOIN(',')", "TEXTJOIN takes at least 2 arguments (1 given)"),
    ("CONCAT('a', LEFT(col[B], 1, 2))", "LEFT takes 1 or 2 arguments (3 given)"),
    ("MAX(col[A], 1) + ROUND(col[A])", "ROUND takes 2 arguments (1 given)"),  # row by row
    ("IS_EQUAL(col[A])", "IS_EQUAL takes 2 arguments (1 given)"),
]


@pytest.mark.parametrize("formula, message", ARGUMENT_COUNTS)
@pytest.mark.parametrize("column_wise", [True, False])
def test_a_wrong_number_of_arguments_names_the_formula_and_its_own_count(formula, message, column_wise):
    # column-wise where every function called has a column form, as the step decides; else row by row
    with pytest.raises(TypeError) as raised:
        WrangleC._convert_to_pandas_function(P, 3, formula, column_wise and WrangleC._all_f_has_fast(formula))
    assert str(raised.value).startswith(message)
    step = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "R", StepParam.FORMULA_EXPRESSION: formula})
    with pytest.raises(TypeError) as raised:
        WrangleC().run_step(pd.DataFrame({"A": [1.5, 2.5, 3.5], "B": ["ab", "c", "de"]}), step)
    assert str(raised.value).startswith(message)
