"""LEN, the case family and the character-class tests: scalar forms."""
import numpy as np
import pandas as pd
import pytest

from formula_cases import NAN, Raises, check
import velmoracore.wrangle2 as wrangle2
from velmoracore.wrangle2 import WrangleC2 as W

# the class tests, as the module declares them
CLASSES = [name.lower() for name in wrangle2.__formula_families__["class tests"]]

ARG_TYPE = "Argument 't' has incorrect type (expected str, got int)"

CASE_TABLE = [
    ("len", ("hello WORLD",), 11), ("len", ("",), 0), ("len", ("e\u0301",), 2), ("len", ("😀",), 1),
    ("upper", ("hello WORLD",), "HELLO WORLD"), ("lower", ("hello WORLD",), "hello world"),
    ("title", ("hello WORLD",), "Hello World"), ("swapcase", ("hello WORLD",), "HELLO world"),
    ("casefold", ("hello WORLD",), "hello world"),
    # PROPER raises every letter that starts the text or follows a non-letter
    ("proper", ("hello WORLD",), "Hello World"), ("proper", (" hello",), " Hello"),
    ("proper", ("they're 3rd",), "They'Re 3Rd"), ("proper", ("ß",), "SS"), ("proper", ("ǆemal",), "Ǆemal"),
    ("proper", ("ΣΑΣ",), "Σας"), ("proper", ("e\u0301cole",), "E\u0301Cole"), ("proper", ("ab1cd",), "Ab1Cd"),
    ("proper", ("",), ""),
    ("title", ("they're 3rd",), "They'Re 3Rd"), ("title", ("ß",), "Ss"), ("title", ("ǆ",), "ǅ"),
    ("upper", ("ß",), "SS"), ("swapcase", ("ß",), "SS"), ("lower", ("ß",), "ß"), ("casefold", ("ß",), "ss"),
    ("upper", ("ǆ",), "Ǆ"), ("swapcase", ("ǅ",), "ǅ"),
    ("lower", ("ΣΑΣ",), "σας"), ("casefold", ("ΣΑΣ",), "σασ"), ("title", ("ΣΑΣ",), "Σας"),
    ("lower", ("İ",), "i\u0307"), ("casefold", ("İ",), "i\u0307"),
    ("title", ("e\u0301cole",), "E\u0301Cole"),
    ("upper", ("\ud800a",), "\ud800A"),
    # a missing text gives a missing result, never 'None' or 'nan'
    *[(f, (v,), None) for f in ["len", "upper", "lower", "proper", "title", "casefold", "swapcase"] for v in (None, NAN)],
    ("len", (5,), Raises(TypeError, ARG_TYPE)), ("upper", (b"a",), Raises(TypeError, "got bytes")),
    ("lower", (5,), Raises(TypeError, "Argument 'n' has incorrect type (expected str, got int)")),
]


@pytest.mark.parametrize("formula, args, expected", CASE_TABLE)
def test_case_family(formula, args, expected):
    check(formula, args, expected)


CLASS_TABLE = [
    *[(t, ("",), False) for t in CLASSES],
    *[(t, (v,), None) for t in ["isalpha", "istitle", "isdigit"] for v in (None, NAN)],
    ("isdigit", ("123",), True), ("isdecimal", ("123",), True), ("islower", ("123",), False),
    ("isdigit", ("²",), True), ("isdecimal", ("²",), False), ("isnumeric", ("½",), True), ("isdigit", ("½",), False),
    ("isnumeric", ("Ⅷ",), True), ("isalpha", ("Ⅷ",), False), ("isupper", ("Ⅷ",), True), ("istitle", ("Ⅷ",), True),
    ("isnumeric", ("三",), True), ("isalpha", ("三",), True), ("isdigit", ("三",), False),
    ("isdecimal", ("٣",), True), ("isdecimal", ("１",), True), ("isdigit", ("-1",), False), ("isalnum", ("1.5",), False),
    ("isalpha", ("e\u0301",), False), ("islower", ("e\u0301",), True), ("isalpha", ("é",), True),
    ("istitle", ("E\u0301c",), False), ("istitle", ("E\u0301",), True),
    ("isspace", ("\x1c",), True), ("isspace", ("\u3000\xa0",), True), ("isspace", ("\t\n",), True),
    ("isspace", ("\u200b",), False), ("isspace", ("\ufeff",), False),
    ("isupper", ("ABC 123",), True), ("istitle", ("ABC 123",), False), ("islower", ("abc-1",), True),
    ("islower", ("ⓐ",), True), ("islower", ("ª",), True), ("isupper", ("Ⓐ",), True), ("isalpha", ("ⓐ",), False),
    ("istitle", ("ǅ",), True), ("isupper", ("ǅ",), False), ("islower", ("ǅ",), False),
    ("istitle", ("Hello World",), True), ("istitle", ("Well-Known",), True), ("istitle", ("HeLLo",), False),
    ("istitle", ("They're",), False), ("istitle", ("They'Re",), True),
    ("isalpha", (1.5,), Raises(TypeError, "Argument 't' has incorrect type (expected str, got float)")),
]


@pytest.mark.parametrize("formula, args, expected", CLASS_TABLE)
def test_character_classes(formula, args, expected):
    check(formula, args, expected)


@pytest.mark.parametrize("dtype", [object, "string"])
def test_column_forms_keep_index_name_and_missing_markers(dtype):
    col = pd.Series(["abc", None, "Xy"], index=[7, 3, 5], name="c", dtype=dtype)
    got = W.vmr_proper_fast("PANDAS", 3, col)
    assert got.dtype == col.dtype and got.name == "c" and list(got.index) == [7, 3, 5]
    assert got.tolist()[::2] == ["Abc", "Xy"] and pd.isna(got.tolist()[1])
    assert W.vmr_len_fast("PANDAS", 3, col).dtype == ("Int64" if dtype == "string" else np.float64)
    assert W.vmr_isalpha_fast("PANDAS", 3, col).dtype == ("boolean" if dtype == "string" else object)


def test_column_forms_take_the_arrays_column_forms_answer_and_refuse_other_arrays():
    # STR's column form answers an array of texts; a text form nested around it reads its cells.
    got = W.vmr_upper_fast("PANDAS", 3, W.vmr_str_fast("PANDAS", 3, pd.Series([1.5, None, "ß"])))
    assert got.tolist() == [W.vmr_upper(W.vmr_str(v)) if v is not None else None for v in [1.5, None, "ß"]]
    with pytest.raises(AttributeError):
        W.vmr_upper_fast("PANDAS", 2, np.array([["a", "b"]]))


class Sub(str):
    """A text of a class of its own, as a caller's cells may be."""


SUBCLASS_CELLS = [np.str_(" ab Σ "), Sub(" ǅx ß "), " plain ", None]
ONE_TEXT_FORMS = ["len", "upper", "lower", "proper", "title", "casefold", "swapcase", "isalpha", "isupper", "trim"]


@pytest.mark.parametrize("dtype", [object, "string[python]"])
@pytest.mark.parametrize("name", ONE_TEXT_FORMS)
def test_cells_of_a_str_subclass_are_texts_in_every_form(name, dtype):
    # pandas' accessor reads them as the texts they hold; so does every column form, cell by cell
    col = pd.Series(SUBCLASS_CELLS, dtype=dtype)
    got = getattr(W, f"vmr_{name}_fast")("PANDAS", 4, col).tolist()
    want = [getattr(W, f"vmr_{name}")(str(v)) for v in SUBCLASS_CELLS[:3]]
    assert got[:3] == want and pd.isna(got[3])
