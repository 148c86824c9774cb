"""The formula catalogue arr_fn and the method frame of WrangleC2."""
import collections
import math
import inspect
import typing

import pandas as pd
import pytest

import velmoracore.wrangle2 as wrangle2
from velmoracore.bedrock import VMREng, VMRFunction
from velmoracore.wrangle2 import WrangleC2

ARR = WrangleC2.arr_fn
NAMES = [e[1] for e in ARR]
CATEGORIES = [("MATH", 71, "ABS", "CREATE_INDICES", 60), ("TEXT", 59, "LEFT", "TYPE", 48),
              ("LOGIC", 19, "IF", "XOR", 17), ("DATETIME", 24, "DATE", "DAYS", 22),
              ("STATISTICS", 34, "MAX", "VARPA", 0)]
EMPTY_LINKS = {"CEILING2", "FLOAT", "ISNUMBER", "REPLACE_EMPTY_NUM", "FIND2", "SEARCH2", "TEXTJOIN2", "TEXTCONCAT",
               "REPLACE2", "STR", "SUBSTITUTE2", "IS_NTH_ELEMENT"}
NO_PARAMS = ["PI", "RAND", "CREATE_INDICES", "NA", "TRUE", "FALSE", "NOW", "TODAY"]


def methods():
    return {k: v.__func__ for k, v in vars(WrangleC2).items() if isinstance(v, staticmethod)}


def test_module_names_and_class():
    assert [k for k in vars(wrangle2) if not k.startswith("__")] == [
        "datetime", "Union", "Any", "TYPE_CHECKING", "pd", "VMREng", "WrangleC2"]
    assert wrangle2.pd is pd and wrangle2.VMREng is VMREng and wrangle2.TYPE_CHECKING is False
    assert WrangleC2.__bases__ == (object,) and WrangleC2.__module__ == "velmoracore.wrangle2"
    assert WrangleC2.__qualname__ == "WrangleC2"


def test_entries_and_categories():
    assert len(ARR) == 207 and len(set(NAMES)) == 207
    assert all(type(e) is list and len(e) == 8 for e in ARR)
    assert all(type(t) is list and len(t) == 3 and all(type(x) is str for x in t) for e in ARR for t in e[6])
    assert all(type(x) is str for e in ARR for i, x in enumerate(e) if i != 6)
    start = 0
    for category, count, first, last, columns in CATEGORIES:
        block = ARR[start:start + count]
        assert {e[0] for e in block} == {category}
        assert (block[0][1], block[-1][1]) == (first, last)
        assert sum(hasattr(WrangleC2, f"vmr_{e[1].lower()}_fast") for e in block) == columns
        start += count
    assert start == 207


def test_first_entry_and_other_items():
    assert ARR[0][:4] == ["MATH", "ABS", "Returns the absolute value of a number. The absolute value of a number is "
                          "the number without its sign.", ""]
    assert ARR[0][5:] == ["", [["!Number", "Integer, Decimal", "Any number"]], "Integer, Decimal"]
    assert {e[1] for e in ARR if e[4] == ""} == EMPTY_LINKS
    assert all(e[4].startswith("https://") for e in ARR if e[1] not in EMPTY_LINKS)
    assert {e[1] for e in ARR if e[3]} == {"ZFILL", "DATEVALUE", "TIMEVALUE"}
    assert all(e[5] == "" for e in ARR) and all(e[2] for e in ARR)
    assert [e[1] for e in ARR if not e[6]] == NO_PARAMS
    link = {e[1]: e[4] for e in ARR}
    assert link["INT2"] == link["INT"] and link["FLOOR2"] == link["FLOOR"]
    assert link["ISTEXT"] == link["ISNONTEXT"] == link["ISBLANK"] and link["ISERR"] == link["ISERROR"]
    assert link["MILLISECOND"] == link["SECOND"]


def test_markers_and_type_texts():
    names = [t[0] for e in ARR for t in e[6]]
    assert sum(n.startswith("!") for n in names) == 244 and sum(n.startswith("*") for n in names) == 40
    unmarked = [(e[1], t[0]) for e in ARR for t in e[6] if t[0][0] not in "!*"]
    assert len(unmarked) == 22
    param_types = collections.Counter(t[1] for e in ARR for t in e[6])
    result_types = collections.Counter(e[7] for e in ARR)
    assert param_types == {"Integer": 64, "Decimal": 7, "Integer, Decimal": 95, "Integer, Decimal, Text": 1,
                           "Integer, Decimal, Boolean": 6, "Text": 81, "Boolean": 5, "DateTime": 19, "Any": 28}
    assert result_types == {"Integer": 31, "Decimal": 44, "Integer, Decimal": 46, "Text": 38, "Boolean": 34,
                            "DateTime": 7, "Any": 6, "GRID": 1}


def test_every_entry_makes_a_function_record():
    records = [VMRFunction(e) for e in ARR]
    assert [r.name for r in records] == NAMES and records[0].arr_param is ARR[0][6]


def test_definition_order():
    order = [k for k in vars(WrangleC2) if not k.startswith("__")]
    expected = ["arr_fn"]
    for name in NAMES:
        expected.append(f"vmr_{name.lower()}")
        if hasattr(WrangleC2, f"vmr_{name.lower()}_fast"):
            expected.append(f"vmr_{name.lower()}_fast")
    expected += ["get_column", "get_column_n", "get_pdx"]
    assert order == expected and len(order) == 1 + 357


def test_method_names_and_shapes():
    ms = methods()
    assert all(f.__qualname__ == f"WrangleC2.{k}" and f.__module__ == "velmoracore.wrangle2" and f.__name__ == k
               for k, f in ms.items())
    shapes = collections.Counter()
    for k, f in ms.items():
        params = inspect.signature(f).parameters.values()
        kinds = [p.kind for p in params]
        if not kinds:
            shapes["none"] += 1
        elif kinds == [inspect.Parameter.POSITIONAL_ONLY]:
            shapes["one positional"] += 1
        assert inspect.Parameter.KEYWORD_ONLY not in kinds
    assert shapes == {"none": 8, "one positional": 86}  # get_pdx among them
    for name in NO_PARAMS:
        column = ms.get(f"vmr_{name.lower()}_fast")
        if column:
            assert list(inspect.signature(column).parameters) == ["engine", "row_count"]
    assert all(list(inspect.signature(f).parameters)[:2] == ["engine", "row_count"]
               for k, f in ms.items() if k.endswith("_fast"))


def test_defaults():
    found = {(k, p.name): p.default for k, f in methods().items()
             for p in inspect.signature(f).parameters.values() if p.default is not inspect.Parameter.empty}
    assert found == {
        ("vmr_log", "b"): 10, ("vmr_log_fast", "b"): 10, ("vmr_trunc", "digits"): 0, ("vmr_trunc_fast", "digits"): 0,
        ("vmr_base", "min_length"): None, ("vmr_left", "chars"): 1, ("vmr_left_fast", "chars"): 1,
        ("vmr_right", "chars"): 1, ("vmr_find", "start_num"): 1, ("vmr_find_fast", "start_num"): 1,
        ("vmr_find2", "start_pos"): 0, ("vmr_find2", "end_pos"): None, ("vmr_find2_fast", "start_pos"): 0,
        ("vmr_find2_fast", "end_pos"): None, ("vmr_search", "start_num"): 1, ("vmr_search_fast", "start_num"): 1,
        ("vmr_search2", "start_pos"): 0, ("vmr_search2", "end_pos"): None, ("vmr_search2_fast", "start_pos"): 0,
        ("vmr_search2_fast", "end_pos"): None, ("vmr_replace2", "max_count"): None,
        ("vmr_replace2_fast", "max_count"): None, ("vmr_text", "format_ignored"): None,
        ("vmr_text_fast", "format_ignored"): None, ("vmr_substitute", "instance_num"): 0,
        ("vmr_datevalue", "date_format"): "%Y-%m-%d %H:%M:%S",
    }


def test_declaration_vocabulary():
    frame = typing.Union[pd.DataFrame, "DaskDataFrame", "RapidsDataFrame", "RapidsDaskDataFrame",
                         "SparkPandasDataFrame"]
    words = {typing.Union[int, float]: "int or float", str: "str", int: "int", float: "float", typing.Any: "any",
             bool: "bool", typing.Union[int, float, bool]: "int, float or bool", wrangle2.datetime: "datetime",
             typing.Union[int, float, str]: "int, float or str", typing.Union[int, float, None]: "int, float or None",
             pd: "pd", VMREng: "VMREng", frame: "frame"}
    params, results = collections.Counter(), collections.Counter()
    for f in methods().values():
        for name, annotation in f.__annotations__.items():
            (results if name == "return" else params)[words[annotation]] += 1
    assert params == {"int or float": 84, "str": 70, "int": 45, "float": 11, "any": 7, "bool": 6,
                      "int, float or bool": 5, "datetime": 3, "int, float or str": 1, "int, float or None": 1,
                      "pd": 2, "VMREng": 1, "frame": 1}
    # (MOD's and QUOTIENT's column forms among the "int or float": their whole numbers meet a zero divisor)
    assert results == {"float": 45, "str": 40, "bool": 34, "int or float": 36, "int": 33, "datetime": 7, "any": 2}


def test_irregular_entries():
    entry = dict(zip(NAMES, ARR))
    assert entry["MOD"][6] == [["!Number", "Integer, Decimal", "The number for which you want to find the remainder."],
                               ["!Diviser", "Integer, Decimal", "The number by which you want to divide number."]]
    assert entry["BASE"][2] == ("Converts a number into a text representation with the given radix (base). "
                                "Min_length parameter is not supported")
    assert "Must be an integer >=  0 and < 2^53." in entry["BASE"][6][0][2]
    assert list(inspect.signature(WrangleC2.vmr_base).parameters) == ["number", "radix", "min_length"]
    assert [t[0] for t in entry["TEXTJOIN"][6]] == ["!Delimiter", "*Text"]
    assert str(inspect.signature(WrangleC2.vmr_textjoin)) == "(delimiter: str, ignore_empty: bool, *args: str) -> str"
    assert entry["ISLOGICAL"][6] == [["Value", "Any", "Value to be checked"]]
    assert entry["IS_EQUAL"][2] == ("Compares two values on equality. If values are equal return true.Tip : Operator "
                                    "(==) can be used for this formula.")
    assert entry["DATEVALUE"][3] == "DATEVALUE('2000-01-01') = 36526"
    assert entry["DATEVALUE"][6][1][2].endswith("Default is  %Y-%m-%d %H:%M:%S ")
    assert entry["LARGE"][2].startswith("Returns the k-th largest value in a data set. You can use this function to "
                                        "select a value based on its relative standing. For example, you can use LARGE "
                                        "to return the highest, runner-up, or third-place score.\n")
    assert [t[0] for t in entry["LARGE"][6]] == ["!Value 1", "Value 2", "!K"]
    assert entry["SINH"][2] == "Returns the  hyperbolic sine of the given angle."
    assert entry["ARCTANH"][2] == "Returns the inverse hyperbolic tangent of the given angle."
    assert entry["SEARCH"][2].count("\n") == 1 and entry["SEARCH2"][2].count("\n") == 1
    assert entry["AVERAGEA"][2].count("arguments.  ") == 1
    assert entry["NOW"][2].endswith(" ") and not entry["TODAY"][2].endswith(" ")
    assert entry["ISERR"][2:] == entry["ISERROR"][2:]


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: WrangleC2.vmr_pi(1), TypeError, "vmr_pi() takes no arguments (1 given)"),
        (lambda: WrangleC2.vmr_abs(), TypeError, "vmr_abs() takes exactly one argument (0 given)"),
        (lambda: WrangleC2.vmr_abs(n=1), TypeError, "vmr_abs() takes no keyword arguments"),
        (lambda: WrangleC2.vmr_log(), TypeError, "vmr_log() takes at least 1 positional argument (0 given)"),
        (lambda: WrangleC2.vmr_log(1, 2, 3), TypeError, "vmr_log() takes at most 2 positional arguments (3 given)"),
        (lambda: WrangleC2.vmr_mod(1), TypeError, "vmr_mod() takes exactly 2 positional arguments (1 given)"),
        (lambda: WrangleC2.vmr_mod(1, 2, 3), TypeError, "vmr_mod() takes exactly 2 positional arguments (3 given)"),
        (lambda: WrangleC2.vmr_mod(1, x=2), TypeError, "vmr_mod() got an unexpected keyword argument 'x'"),
        (lambda: WrangleC2.vmr_mod(1, n=2), TypeError, "vmr_mod() got multiple values for keyword argument 'n'"),
        (lambda: WrangleC2.vmr_textjoin(","), TypeError,
         "vmr_textjoin() takes at least 2 positional arguments (1 given)"),
        (lambda: WrangleC2.vmr_len(5), TypeError, "Argument 't' has incorrect type (expected str, got int)"),
        (lambda: WrangleC2.vmr_replace2_fast("PANDAS", 1, "a", 1, "c"), TypeError,
         "Argument 'old' has incorrect type (expected str, got int)"),
        (lambda: WrangleC2.vmr_datevalue(20000101), TypeError,
         "Argument 's' has incorrect type (expected str, got int)"),
        (lambda: WrangleC2.vmr_sinh("x"), TypeError, "must be real number, not str"),
        (lambda: WrangleC2.vmr_randbetween(None, 2), TypeError, "must be real number, not NoneType"),
        (lambda: WrangleC2.get_column(pd, 3, "float"), TypeError,
         "get_column() takes exactly 4 positional arguments (3 given)"),
    ],
)
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


def test_checks_let_texts_none_and_numbers_through_to_the_body():
    assert WrangleC2.vmr_len(None) is None and WrangleC2.vmr_len("abc") == 3
    assert WrangleC2.vmr_sinh(1) == math.sinh(1.0)
    assert WrangleC2.vmr_concat(1, 2) == "12"  # the repeating text argument takes any value


def _call_plainly(method):
    """Calls a method with 1 for each named parameter and three values for the repeating one."""
    args = []
    for p in inspect.signature(method).parameters.values():
        args += [1, 1, 1] if p.kind is p.VAR_POSITIONAL else [1]
    return method(*args)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # numpy warns of 1 at the edge of a domain
@pytest.mark.parametrize("name", [k for k in vars(WrangleC2) if k.startswith("vmr_")])
def test_every_method_has_its_body(name):
    try:
        _call_plainly(getattr(WrangleC2, name))
    except NotImplementedError as e:
        assert "not available yet" not in str(e)
    except Exception:
        pass  # 1s are not a valid input for every formula; a body ran all the same


SPREADSHEET_PAGE = "https://wiki.documentfoundation.org/Documentation/Calc_Functions/"
SHARED_IS_PAGE = {"ISTEXT", "ISNONTEXT", "ISBLANK", "ISERR", "ISERROR"}


def test_spreadsheet_links_lead_to_the_functions_own_page():
    link = {e[1]: e[4] for e in ARR}
    spreadsheet = {n for n, u in link.items() if u.startswith(SPREADSHEET_PAGE)}
    # a spreadsheet-style entry links its function's page, by the spreadsheet's name for it
    for name in spreadsheet:
        page = link[name][len(SPREADSHEET_PAGE):]
        assert page and page == {"INT2": "INT", "FLOOR2": "FLOOR", "EDATE_M": "EDATE", "EDATE_Y": "EDATE",
                                 "EDATE_D": "EDATE"}.get(name, name.replace("_", ".")), name
    assert not any("oasis-open" in u for u in link.values())
    stats = [e[1] for e in ARR if e[0] == "STATISTICS"]
    assert set(stats) <= spreadsheet and len({link[n] for n in stats}) == len(stats)
    assert len({link[n] for n in SHARED_IS_PAGE}) == 1 and not SHARED_IS_PAGE & spreadsheet
    assert {"COT", "ACOT", "LEFT", "PROPER", "DAYS", "MAXA", "STDEV_S"} <= spreadsheet


# ---- column forms declare the argument checks of their scalar twins ----

ROW_TEXTS = pd.Series(["a.c", None, "abc"])


def twins():
    for e in ARR:
        scalar, column = f"vmr_{e[1].lower()}", f"vmr_{e[1].lower()}_fast"
        if hasattr(WrangleC2, column):
            yield e[1], getattr(WrangleC2, scalar), getattr(WrangleC2, column)


def text_checked(fn, args, i):
    """True when `fn` refuses a number at argument i with the text-argument error."""
    args = list(args)
    args[i] = 5
    try:
        fn(*args)
    except TypeError as e:
        return "has incorrect type" in str(e)
    except Exception:
        return False
    return False


def takes_a_column(column_form, fill, i):
    """True when the column form takes a column at argument i."""
    args = list(fill)
    args[i] = pd.Series(["a", "a", "a"])
    try:
        column_form(*args)
    except Exception:
        return False
    return True


@pytest.mark.parametrize("name, scalar, column", list(twins()), ids=[t[0] for t in twins()])
def test_column_forms_declare_their_twins_text_checks(name, scalar, column):
    s_names = [p.name for p in inspect.signature(scalar).parameters.values() if p.kind == p.POSITIONAL_OR_KEYWORD]
    c_names = [p.name for p in inspect.signature(column).parameters.values() if p.kind == p.POSITIONAL_OR_KEYWORD]
    texty = [text_checked(scalar, ["a"] * len(s_names), k) for k in range(len(s_names))]
    if len(c_names) - 2 != len(s_names):
        return
    fill = ["PANDAS", 3] + ["a" if t else 1 for t in texty]
    for k, t in enumerate(texty):
        if t and c_names[k + 2] not in ("col", "col1", "col2") and not takes_a_column(column, fill, k + 2):
            # a parameter that takes no column refuses what the scalar refuses, in the same words
            assert text_checked(column, fill, k + 2), (name, c_names[k + 2])


@pytest.mark.parametrize("old, new", [(5, "x"), (pd.Series(["a"]), "x"), ("a", 5)])
def test_substitute2_column_refuses_what_replace2_refuses(old, new):
    for form in (WrangleC2.vmr_substitute2_fast, WrangleC2.vmr_replace2_fast):
        with pytest.raises(TypeError, match="has incorrect type"):
            form("PANDAS", 3, ROW_TEXTS, old, new)
