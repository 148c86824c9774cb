"""A user's own mistakes through the facade: the failing step named, the user's columns and values in
the message, a way on, and nothing printed beside the raised error."""
import pandas as pd
import pytest

from velmoracore.autorun import DataPipelineInternal
from velmoracore.msgbase import InMemoryConnConf
from velmoracore.steps import Step, StepParam, StepType


@pytest.fixture
def frame():
    return pd.DataFrame({"n": [1, 2, 3], "price": ["1.5", "12.5", "3"], "code": ["7", "7b", "9"],
                         "reading": ["1", "n/a", "2"], "gap": [1.0, None, 3.0]})


def failure(dp, run, capsys, printed=""):
    with pytest.raises(SystemError) as caught:
        run(dp)
    said = capsys.readouterr()
    assert said.out == printed and "ERROR" not in said.err, said
    return str(caught.value).split("\n", 1)[0]


def test_a_sort_with_one_direction_for_two_columns(frame, capsys, fresh_home):
    # The step's description cannot be made of such a list: the worksheet's entry names the kind.
    text = failure(DataPipelineInternal(frame), lambda dp: dp.sort_column(["n", "price"], [True]), capsys,
                   printed="Could not get friendly name: list index out of range\n")
    assert text.startswith("Error occurred while running step: SORT failed (the sort by "
                           "['n', 'price'] has 1 direction(s) in ASCENDING_LIST [True] (Length of ascending (1) != "
                           "length of by (2)): give one True or False for each column")


@pytest.mark.parametrize("formula, least", [("AVERAGE()", "AVERAGE takes at least 1 argument (0 given)"),
                                            ("CONCAT()", "CONCAT takes at least 1 argument (0 given)"),
                                            ("MAX()", "MAX takes at least 1 argument (0 given)"),
                                            ("LARGE(col[n])", "LARGE takes at least 2 arguments (1 given)"),
                                            ("RANK(col[n])", "RANK takes at least 2 arguments (1 given)")])
def test_a_formula_with_too_few_arguments_says_how_many_it_takes(frame, capsys, fresh_home, formula, least):
    text = failure(DataPipelineInternal(frame), lambda dp: dp.run_formula("z", formula), capsys)
    assert text == f"Error occurred while running step: Formula: z={formula} failed ({least})"


def pandas_says(call):
    """The text of pandas' own refusal (its words change from release to release)."""
    try:
        call()
    except (TypeError, ValueError) as error:
        return str(error)
    raise AssertionError("pandas took it")


@pytest.mark.parametrize("column, to, words, refused", [
    ("price", "Integer", "column 'price' cannot be changed to Integer: a cell is not a whole number (invalid literal "
                         "for int() with base 10: '1.5'): change it to Decimal instead", None),
    ("code", "Integer", "column 'code' cannot be changed to Integer: a cell is not a whole number (invalid literal "
                        "for int() with base 10: '7b')", None),
    ("reading", "Decimal", "column 'reading' cannot be changed to Decimal: a cell is not a number ({}): update such "
                           "cells", lambda f: pd.to_numeric(f["reading"])),
    ("gap", "Integer", "column 'gap' cannot be changed to Integer: it has missing cells ({}): fill them (handle "
                       "missing) or delete their rows first", lambda f: f["gap"].astype("int64")),
])
def test_a_change_of_type_that_cannot_read_a_cell_names_the_column_and_the_way_on(frame, capsys, fresh_home,
                                                                                   column, to, words, refused):
    if refused is not None:
        words = words.format(pandas_says(lambda: refused(frame.copy())))
    dp = DataPipelineInternal(frame)
    text = failure(dp, lambda dp: dp.change_column_type(column, to), capsys)
    assert text.startswith(f"Error occurred while running step: Change column {column} type to {to} failed ({words}")
    pd.testing.assert_frame_equal(dp.get_df_copy(), frame)


def test_a_join_of_a_connection_without_a_table(frame, capsys, fresh_home):
    step = Step(StepType.JOIN, {StepParam.CONN_CONF: InMemoryConnConf(df=None), StepParam.LEFT_KEY_COLUMN_NAME: "n",
                                StepParam.RIGHT_KEY_COLUMN_NAME: "n", StepParam.JOIN_TECHNIQUE: "left",
                                StepParam.JOIN_SUFFIX_FOR_OVERLAP: "_right", StepParam.JOIN_SUMMARY_COLUMN: False})
    text = failure(DataPipelineInternal(frame), lambda dp: dp.run_step(step), capsys)
    assert " failed (the join's right-hand table: its connection InMemoryConnConf(df=None) holds no table (" in text
    assert text.endswith("give the table to join as InMemoryConnConf(df=your_frame))")
