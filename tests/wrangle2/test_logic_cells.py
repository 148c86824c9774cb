"""LOGIC formulas on cell values (the scalar forms)."""
import math

import numpy as np
import pandas as pd
import pytest

from velmoracore.wrangle2 import WrangleC2

W = WrangleC2


class Untruthy:
    """A value that refuses to give a truth value."""

    def __bool__(self):
        raise RuntimeError("asked for its truth value")


NAN = float("nan")
NO = Untruthy()

CASES = [
    # IF chooses on the host's truth value and returns the argument itself.
    ("vmr_if", (0, "t", "f"), "f"),
    ("vmr_if", (0.0, "t", "f"), "f"),
    ("vmr_if", (None, "t", "f"), "f"),
    ("vmr_if", ("", "t", "f"), "f"),
    ("vmr_if", ([], "t", "f"), "f"),
    ("vmr_if", ("False", "t", "f"), "t"),
    ("vmr_if", (NAN, "t", "f"), "t"),
    ("vmr_and", (), True),
    ("vmr_and", (True, 1, "x"), True),
    ("vmr_and", (True, 0, NO), False),  # stops at the first false value
    ("vmr_or", (), False),
    ("vmr_or", (0, 1, NO), True),
    ("vmr_or", (0, "", None), False),
    # XOR: true when an odd number of values are true, as the column form counts.
    ("vmr_xor", (True, False), True),
    ("vmr_xor", (True, True), False),
    ("vmr_xor", (True, True, True), True),
    ("vmr_xor", (0, 0, 1), True),
    ("vmr_xor", (0, 0), False),
    ("vmr_not", (None,), True),
    ("vmr_not", ("text",), False),
    ("vmr_not", (0,), True),
    ("vmr_iserr", (), False),
    ("vmr_iserror", (1, "x", None), False),
    ("vmr_islogical", (True,), True),
    ("vmr_islogical", (1,), False),
    ("vmr_islogical", (None,), False),
    ("vmr_islogical", (np.bool_(True),), False),
    ("vmr_is_nth_element", (6, 3), True),
    ("vmr_is_nth_element", (7, 3), False),
    ("vmr_is_nth_element", (-1, 3), False),
    ("vmr_is_nth_element", (-3, 3), True),
    ("vmr_is_nth_element", (7.5, 2.5), True),
    ("vmr_is_nth_element", (NAN, 2), False),
    ("vmr_na", (), None),
    ("vmr_true", (), True),
    ("vmr_false", (), False),
    ("vmr_is_equal", (1, 1.0), True),
    ("vmr_is_equal", (1, "1"), False),
    ("vmr_is_unequal", (None, 0), True),
    ("vmr_is_lt_or_eq", (2, 2), True),
    ("vmr_is_gt_or_eq", ("b", "a"), True),
    ("vmr_is_greater_than", (3, 2.5), True),
    ("vmr_is_less_than", ("Z", "a"), True),
    ("vmr_is_less_than", ("b", "a"), False),
    # IFNA fills None, the empty text and what pandas counts as missing, in both forms.
    ("vmr_ifna", (None, 5), 5),
    ("vmr_ifna", ("", 5), ""),  # only a missing value is replaced
    ("vmr_ifna", ("x", 5), "x"),
    ("vmr_ifna", (0, 5), 0),
    ("vmr_ifna", (False, 5), False),
    ("vmr_ifna", (NAN, 5), 5),
    ("vmr_ifna", (np.float64("nan"), 5), 5),
    ("vmr_ifna", (np.float32("nan"), 5), 5),
    ("vmr_ifna", (pd.NaT, 5), 5),
    ("vmr_ifna", (pd.NA, 5), 5),
    ("vmr_ifna", ([None], 5), [None]),
]


@pytest.mark.parametrize("method, args, expected", CASES)
def test_cell_forms(method, args, expected):
    got = getattr(W, method)(*args)
    assert got == expected and type(got) is type(expected)


def test_if_and_ifna_return_their_argument_itself():
    value, fill = ["kept"], ["fill"]
    assert W.vmr_if(1, value, fill) is value
    assert W.vmr_ifna(value, fill) is value
    assert W.vmr_ifna(None, fill) is fill


def test_comparisons_of_numpy_values_return_numpy_booleans():
    assert type(W.vmr_is_equal(np.int64(2), np.int64(2))) is np.bool_


@pytest.mark.parametrize(
    "method, args, error, text",
    [
        ("vmr_xor", (True,), NotImplementedError, "XOR needs at least 2 arguments"),
        ("vmr_xor", (), NotImplementedError, "XOR needs at least 2 arguments"),
        ("vmr_if", (NO, 1, 2), RuntimeError, "asked for its truth value"),
        ("vmr_not", (np.array([1, 2]),), ValueError, "truth value of an array"),
        ("vmr_is_less_than", (1, "a"), TypeError, "not supported"),
        ("vmr_is_nth_element", (5, 0), ZeroDivisionError, "modulo by zero"),
    ],
)
def test_cell_form_errors(method, args, error, text):
    with pytest.raises(error, match=text):
        getattr(W, method)(*args)


@pytest.mark.parametrize("method", ["vmr_and", "vmr_or", "vmr_xor", "vmr_iserr", "vmr_iserror"])
def test_repeating_forms_refuse_keywords(method):
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        getattr(W, method)(True, False, x=1)


@pytest.mark.parametrize("method", ["vmr_islogical", "vmr_not"])
def test_one_value_forms_take_it_by_position_only(method):
    with pytest.raises(TypeError):
        getattr(W, method)(**{"x" if method == "vmr_islogical" else "v": True})


def test_named_parameters_bind_by_keyword():
    assert W.vmr_if(logic=False, if_true=1, if_false=2) == 2
    assert W.vmr_ifna(value_if_none=3, value=None) == 3
    assert W.vmr_is_greater_than(col2=1, col1=2) is True
    assert W.vmr_is_nth_element(col=9, nth=3) is True


def test_missing_test_is_nan_aware_for_floats_only():
    assert math.isnan(W.vmr_ifna(NAN, NAN))
    assert W.vmr_ifna(0.0, 5) == 0.0
