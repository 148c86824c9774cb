"""Arguments of the text column forms are read once, the same way, on every column kind: numpy
scalars, truth values, str subclasses, huge and negative numbers give what the scalar form gives
cell by cell (or the same kind of error), and nothing unchecked reaches pandas' or Arrow's own
text functions."""
import re
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from velmoracore.wrangle2 import WrangleC2 as W

E = "PANDAS"

KINDS = {
    "object": object,
    "string[python]": "string[python]",
    "string[pyarrow]": "string[pyarrow]",
    "ArrowDtype(string)": pd.ArrowDtype(pa.string()),
    "ArrowDtype(large_string)": pd.ArrowDtype(pa.large_string()),
}


def column(values, kind):
    return pd.Series(values, dtype=KINDS[kind], name="t")


def cells(result):
    return [None if v is None or v is pd.NA or (isinstance(v, float) and v != v) else v for v in result.tolist()]


def run_child(code):
    """`code` run in a fresh interpreter (a crash there must not end this one); its output."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, (done.returncode, done.stderr[-3000:])
    return done.stdout


def test_negative_widths_with_a_str_subclass_fill_leave_every_text_as_it_is():
    # as str.ljust(-1, fill) does; the column must come back whole (Arrow's own pad was handed the
    # width unclamped and wrote outside its buffers)
    out = run_child("""
        import numpy as np, pandas as pd, pyarrow as pa
        from velmoracore.wrangle2 import WrangleC2 as W
        kinds = [object, "string[python]", "string[pyarrow]", pd.ArrowDtype(pa.string()), pd.ArrowDtype(pa.large_string())]
        for rows in [1, 3, 7, 100, 3000]:
            values = (["a AA.B-", None, "é", "", "中文😀"] * rows)[:rows]
            for kind in kinds:
                col = pd.Series(values, dtype=kind)
                for width in [-1, -5, np.int64(-2), np.int8(-128), 0]:
                    for fill in [np.str_("x"), "x", np.str_("é")]:
                        for call in [lambda: W.vmr_ljust_fast("PANDAS", rows, col, width, fill),
                                     lambda: W.vmr_rjust_fast("PANDAS", rows, col, width, fill),
                                     lambda: W.vmr_pad_fast("PANDAS", rows, col, width, "both", fill),
                                     lambda: W.vmr_pad_fast("PANDAS", rows, col, width, "left", fill)]:
                            got = call()
                            assert [None if v is pd.NA or v is None else v for v in got.tolist()] == values, (kind, width)
                            if hasattr(got.array, "_pa_array"):
                                got.array._pa_array.validate(full=True)
        print("whole")
    """)
    assert out == "whole\n"


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("form, extra", [("zfill", ()), ("ljust", ("*",)), ("rjust", ("*",)), ("pad", ("both", "*"))])
@pytest.mark.parametrize("width", [10**20, -10**20, np.uint64(2**64 - 1)])
def test_widths_past_the_index_range_fail_as_the_host_method_does(kind, form, extra, width):
    # the host's methods refuse such a width at the first text; a column without one answers
    f = getattr(W, f"vmr_{form}_fast")
    with pytest.raises(OverflowError) as scalar:
        getattr(W, f"vmr_{form}")("ab", width, *extra)
    col = column(["ab", None], kind)
    with pytest.raises(OverflowError) as refused:
        f(E, 2, col, width, *extra)
    assert str(refused.value) == str(scalar.value)
    for values in [[], [None, None]]:
        empty = column(values, kind)
        got = f(E, len(values), empty, width, *extra)
        assert cells(got) == values and got.dtype == empty.dtype


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("width, fill", [(5, np.str_("é")), (np.int32(4), "*"), (np.uint8(6), np.str_("-")),
                                         (np.int64(3), "中")])
def test_numpy_widths_and_str_subclass_fills_give_the_scalar_forms_answers(kind, width, fill):
    values = ["ab", None, "", "xyz中", "-12"]
    col = column(values, kind)
    for form, extra in [("ljust", (fill,)), ("rjust", (fill,)), ("pad", ("both", fill)), ("pad", ("right", fill)),
                        ("zfill", ())]:
        got = getattr(W, f"vmr_{form}_fast")(E, len(values), col, width, *extra)
        want = [None if v is None else getattr(W, f"vmr_{form}")(v, width, *extra) for v in values]
        if form == "zfill":
            want = [None if v is None else pd.Series([v]).str.zfill(int(width))[0] for v in values]
        assert cells(got) == want, (form, width, fill)
        assert got.dtype == col.dtype


MID_ARGUMENTS = [
    (0, np.uint64(5)), (True, np.True_), (np.True_, True), (np.False_, np.uint8(3)), (np.int8(-2), np.int16(2)),
    (np.int32(2**31 - 1), np.int32(2**31 - 1)), (np.int32(-2**31), np.int32(-2**31)), (np.int64(2**63 - 1), 1),
    (np.uint64(2**64 - 1), np.uint64(2**64 - 1)), (2, np.int64(-2**63)), (np.uint32(3), 2),
]


@pytest.mark.parametrize("start, how_many", MID_ARGUMENTS)
def test_mid_reads_numpy_numbers_as_python_integers_in_both_forms(start, how_many):
    values = ["abcdef", None, "é中😀x", ""]
    want = [None if v is None else v[int(start) - 1:int(start) - 1 + int(how_many)] for v in values]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no numpy overflow warning escapes
        assert [W.vmr_mid(v, start, how_many) for v in values] == want
        for kind in KINDS:
            assert cells(W.vmr_mid_fast(E, len(values), column(values, kind), start, how_many)) == want, kind
        assert cells(W.vmr_mid_fast(E, 2, "abcdef", start, how_many)) == [want[0]] * 2


@pytest.mark.parametrize("start, how_many", [(2.0, 1), (1, 2.5), (None, 1), ("1", 2)])
def test_mid_refuses_what_is_no_integer_in_both_forms(start, how_many):
    with pytest.raises(TypeError):
        W.vmr_mid("abc", start, how_many)
    for kind in KINDS:
        with pytest.raises(TypeError):
            W.vmr_mid_fast(E, 1, column(["abc"], kind), start, how_many)


# Arguments the column forms refuse, whatever the column: on Dask and pandas-on-Spark columns they
# are refused at the call, as on pandas, before any partition is computed.
REFUSED = [
    (lambda c: W.vmr_ljust_fast(E, 3, c, "5", "*"), TypeError),
    (lambda c: W.vmr_zfill_fast(E, 3, c, 2.0), TypeError),
    (lambda c: W.vmr_pad_fast(E, 3, c, 5, "middle", "*"), ValueError),
    (lambda c: W.vmr_rjust_fast(E, 3, c, 5, "**"), TypeError),
    (lambda c: W.vmr_ltrim_fast(E, 3, c, 5), TypeError),
    (lambda c: W.vmr_slice_fast(E, 3, c, 0, 3, 0), ValueError),
    (lambda c: W.vmr_mid_fast(E, 3, c, 1.5, 2), TypeError),
    (lambda c: W.vmr_startswith_fast(E, 3, c, 5), TypeError),
    (lambda c: W.vmr_contains_fast(E, 3, c, "(a"), re.error),
]
# And the arguments of other kinds every engine answers for as pandas does.
ANSWERED = [
    lambda c: W.vmr_ljust_fast(E, 3, c, -1, np.str_("x")),
    lambda c: W.vmr_pad_fast(E, 3, c, np.int8(6), np.str_("both"), np.str_("é")),
    lambda c: W.vmr_mid_fast(E, 3, c, True, np.True_),
    lambda c: W.vmr_mid_fast(E, 3, c, 0, np.uint64(5)),
    lambda c: W.vmr_zfill_fast(E, 3, c, 10**20),
    lambda c: W.vmr_find_fast(E, 3, "b", c, np.int32(-2**31)),
    lambda c: W.vmr_startswith_fast(E, 3, c, (np.str_("a"), "x")),
]
VALUES = ["abc", None, "xyz"]


def dask_texts(values):
    import dask
    import dask.dataframe as dd

    with dask.config.set({"dataframe.convert-string": False}):
        return dd.from_pandas(pd.Series(values, dtype=object), npartitions=2)


@pytest.mark.parametrize("call, error", REFUSED)
def test_dask_columns_refuse_bad_arguments_at_the_call(call, error):
    with pytest.raises(error):
        call(pd.Series(VALUES, dtype=object))
    with pytest.raises(error):
        call(dask_texts(VALUES))  # no compute: the refusal comes at the call


@pytest.mark.parametrize("call", ANSWERED)
def test_dask_columns_answer_as_pandas_columns(call):
    want = outcome_of(lambda: call(pd.Series(VALUES, dtype=object)))
    got = outcome_of(lambda: call(dask_texts(VALUES)).compute(scheduler="sync"))
    assert got == want


def outcome_of(call):
    try:
        return cells(call())
    except Exception as e:  # noqa: BLE001 - the kind of error is the answer compared
        return type(e)


@pytest.mark.filterwarnings("ignore")
def test_spark_columns_refuse_bad_arguments_at_the_call_and_answer_as_pandas(spark_pandas):
    col = spark_pandas.Series(VALUES)
    for call, error in REFUSED:
        with pytest.raises(error):
            call(col)
    for call in ANSWERED:
        want = outcome_of(lambda: call(pd.Series(VALUES, dtype=object)))
        got = outcome_of(lambda: call(col).to_pandas())
        if isinstance(want, type):
            # an error a text meets comes while the batches are computed, where Spark wraps it
            assert isinstance(got, type)
        else:
            assert got == want


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("form, extra", [("zfill", ()), ("ljust", ("*",)), ("rjust", ("*",)), ("pad", ("both", "*"))])
@pytest.mark.parametrize("width", [True, False, np.True_])
def test_a_truth_value_width_pads_as_the_scalar_form_pads(kind, form, extra, width):
    values = ["", "a", None]
    want = outcome_of(lambda: pd.Series([getattr(W, f"vmr_{form}")(v, width, *extra) for v in values], dtype=object))
    got = outcome_of(lambda: getattr(W, f"vmr_{form}_fast")(E, 3, column(values, kind), width, *extra))
    assert got == want  # numpy's True_ has no index: both refuse it


class Sub(str):
    """A text of a class of its own."""


@pytest.mark.parametrize("value", [5, np.str_("ab"), Sub("ab"), b"ab", np.int64(5), 1.5], ids=repr)
@pytest.mark.parametrize("name, args, param", [
    ("upper", lambda v: (v,), "t"), ("len", lambda v: (v,), "t"), ("proper", lambda v: (v,), "t"),
    ("trim", lambda v: (v,), "t"), ("contains", lambda v: (v, "a"), "args"), ("ljust", lambda v: (v, 3, "*"), "args"),
    ("find", lambda v: ("a", v), "within"), ("find", lambda v: (v, "abc"), "to_find"),
    ("mid", lambda v: (v, 1, 2), "s"), ("rept", lambda v: (v, 2), "t"),
])
def test_a_single_value_that_is_no_text_is_refused_by_both_forms_alike(name, args, param, value):
    messages = []
    scalar, column = getattr(W, f"vmr_{name}"), getattr(W, f"vmr_{name}_fast")
    for call in (lambda: scalar(*args(value)), lambda: column(E, 3, *args(value))):
        with pytest.raises(TypeError) as info:
            call()
        messages.append(str(info.value))
    assert messages[0].startswith(f"Argument '{param}' has incorrect type (expected str, got ")
    assert messages[1] == messages[0]


@pytest.mark.parametrize("name, args", [
    ("find", (5, 6)), ("find2", (5, 6, 0, None)), ("replace2", ("abc", 5, 6)), ("substitute2", ("abc", 5, 6)),
    ("ljust", (5, 2.0, "*")), ("mid", (5, 1.5, 2)),
])
def test_with_two_bad_arguments_both_forms_name_the_same_one(name, args):
    messages = []
    for call in (lambda: getattr(W, f"vmr_{name}")(*args), lambda: getattr(W, f"vmr_{name}_fast")(E, 3, *args)):
        with pytest.raises(TypeError) as info:
            call()
        messages.append(str(info.value))
    assert messages[0] == messages[1], messages
