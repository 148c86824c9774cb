"""Arguments that once crashed the formula library, gave the wrong error or ran unbounded."""
import fractions
import math
import os

import numpy as np
import pandas as pd
import pytest

from velmoracore.wrangle2 import WrangleC2

DATES = pd.Series(pd.to_datetime(["2020-01-31", "2021-05-06"]))


class TextValues(pd.Series):
    """A Series subclass whose values come out as texts whatever it holds."""

    def to_numpy(self, *args, **kwargs):
        return np.array(["x", "y"])


class InterruptOnce:
    """Interrupts the first conversion to a number, then is 0.0."""

    def __init__(self):
        self.calls = 0

    def __float__(self):
        self.calls += 1
        if self.calls == 1:
            raise KeyboardInterrupt
        return 0.0


@pytest.mark.parametrize("method, args, error", [
    ("vmr_edate_m_fast", (DATES, TextValues([1, 2])), "invalid literal for int()"),
    ("vmr_date_fast", (TextValues([2020, 2021]), 1, 1), "invalid literal for int()"),
    ("vmr_edate_d_fast", (DATES, TextValues([1.5, 2.0])), "could not convert string to float"),
])
def test_series_subclasses_give_the_real_error(method, args, error):
    with pytest.raises(ValueError, match=error):
        getattr(WrangleC2, method)("PANDAS", 2, *args)


def test_an_interrupt_while_converting_a_value_is_not_swallowed():
    with pytest.raises(KeyboardInterrupt):
        WrangleC2.vmr_replace_empty_num_fast("PANDAS", 3, pd.Series([1.0, math.nan, 3.0]), InterruptOnce())


def test_an_interrupt_while_comparing_column_names_is_not_swallowed():
    class Name:
        def __eq__(self, other):
            raise KeyboardInterrupt

        __hash__ = object.__hash__

    end, start = DATES.rename(Name()), DATES.rename("start")
    with pytest.raises(KeyboardInterrupt):
        WrangleC2.vmr_days_fast("PANDAS", 2, end, start)


def test_a_failing_type_test_of_the_labels_is_raised():
    class Labels:
        @property
        def __class__(self):
            raise RuntimeError("no class")

    class OddLabels(pd.Series):
        @property
        def index(self):
            return Labels()

    with pytest.raises(RuntimeError, match="no class"):
        WrangleC2.vmr_and_fast("PANDAS", 2, OddLabels([True, False]), pd.Series([True, True], index=[5, 6]))


class Divmod5:
    def __divmod__(self, other):
        return 5


def test_quotient_refuses_a_divmod_that_is_no_pair():
    with pytest.raises(TypeError, match="not a \\(quotient, remainder\\) pair"):
        WrangleC2.vmr_quotient(Divmod5(), 2)
    assert WrangleC2.vmr_quotient(-7, 2) == -3


@pytest.mark.parametrize("row_count", [2**63 - 1, 2**64, 2**62])
def test_date_forms_refuse_row_counts_no_process_can_hold(row_count):
    with pytest.raises(MemoryError, match="rows"):
        WrangleC2.vmr_year_fast("PANDAS", row_count, "2020-01-01")


def test_date_forms_keep_the_usual_row_counts():
    assert list(WrangleC2.vmr_year_fast("PANDAS", 3, "2020-01-01")) == [2020] * 3
    assert len(WrangleC2.vmr_year_fast("PANDAS", -5, "2020-01-01")) == 0
    with pytest.raises(TypeError, match="cannot be interpreted as an integer"):
        WrangleC2.vmr_year_fast("PANDAS", 2.5, "2020-01-01")


@pytest.mark.parametrize("n, d", [(1, -2**31 - 1), (-7, -40), (10**30, -2**40), (True, -2**31)])
def test_round_of_an_integer_to_a_huge_negative_digit_count_is_zero_at_once(n, d):
    got = WrangleC2.vmr_round(n, d)
    assert got == 0 and type(got) is int


@pytest.mark.parametrize("n, d", [(15, -1), (25, -1), (5, -1), (12345, -2), (-12345, -3), (7, 3), (10**25 + 5, -25)])
def test_round_of_ordinary_integers_is_the_hosts(n, d):
    assert WrangleC2.vmr_round(n, d) == round(n, d)


@pytest.mark.parametrize("base, exponent", [
    (fractions.Fraction(7, 2), 10**9), (fractions.Fraction(1, 3), -10**9), (fractions.Fraction(2, 1), 2**70),
    (3, 10**9),
])
def test_power_of_an_exact_base_with_a_huge_exponent_is_refused_at_once(base, exponent):
    with pytest.raises(OverflowError, match="POWER result too large"):
        WrangleC2.vmr_power(base, exponent)


@pytest.mark.parametrize("base, exponent", [
    (fractions.Fraction(1, 2), 3), (fractions.Fraction(2, 3), -2), (fractions.Fraction(1, 1), 10**30), (2, 100),
    (2.0, 10**9), (-1, 10**30),
])
def test_power_of_ordinary_values_is_the_hosts(base, exponent):
    if isinstance(base, float):
        with pytest.raises(OverflowError):
            WrangleC2.vmr_power(base, exponent)
    else:
        assert WrangleC2.vmr_power(base, exponent) == base**exponent


WIDE = 2**31


@pytest.mark.parametrize("call", [
    lambda: WrangleC2.vmr_zfill("7", WIDE),
    lambda: WrangleC2.vmr_ljust("7", WIDE, "*"),
    lambda: WrangleC2.vmr_rjust("7", WIDE, "*"),
    lambda: WrangleC2.vmr_pad("7", WIDE, "both", "*"),
    lambda: WrangleC2.vmr_zfill_fast("PANDAS", 2, pd.Series(["7", "8"]), WIDE),
    lambda: WrangleC2.vmr_zfill_fast("PANDAS", 2, pd.Series(["7", "8"]), np.int64(WIDE)),
    lambda: WrangleC2.vmr_ljust_fast("PANDAS", 2, pd.Series(["7", "8"]), WIDE, "*"),
    lambda: WrangleC2.vmr_rjust_fast("PANDAS", 2, pd.Series(["7", None]), WIDE, "*"),
    lambda: WrangleC2.vmr_pad_fast("PANDAS", 2, pd.Series(["7", "8"]), WIDE, "left", "*"),
])
def test_padding_to_gigabytes_is_refused_at_once(call):
    with pytest.raises(ValueError, match="would make a text longer than 10000000 characters"):
        call()


def test_padding_within_the_bound_is_the_hosts():
    assert WrangleC2.vmr_zfill("7", 5) == "00007"
    assert WrangleC2.vmr_pad("7", 3, "both", "*") == "*7*"
    column = pd.Series(["7", None])
    pd.testing.assert_series_equal(WrangleC2.vmr_zfill_fast("PANDAS", 2, column, 3), column.str.zfill(3))


class NoArrayColumn:
    """A frame library's column whose to_numpy answers with something that is no array."""

    dtype = np.dtype("O")

    def __init__(self, values):
        self.values = values

    def to_numpy(self):
        return self.values


@pytest.mark.parametrize("values, expected", [(5, np.array(True)), ([1, "a", None], np.array([True, False, False]))])
def test_isnumber_reads_what_to_numpy_gave_through_numpy(values, expected):
    np.testing.assert_array_equal(WrangleC2.vmr_isnumber_fast("PANDAS", 3, NoArrayColumn(values)), expected)


class Cell:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


def test_concatenate_holds_the_row_while_a_cell_replaces_another():
    right = np.array([Cell("b0"), Cell("b1")], dtype=object)

    class Replacing:
        def __str__(self):
            right[0] = Cell("new")  # drops the last reference to Cell("b0")
            return "a"

    left = np.array([Replacing(), "x"], dtype=object)
    got = WrangleC2.vmr_concatenate_fast("PANDAS", 2, pd.Series(left, copy=False), pd.Series(right, copy=False))
    assert list(got) == ["ab0", "xb1"]


def test_a_single_value_beside_a_column_is_converted_once():
    class Costly:
        calls = 0

        def __str__(self):
            Costly.calls += 1
            return "!"

    col = pd.Series([f"r{i}" for i in range(1000)], dtype=object)
    got = WrangleC2.vmr_concatenate_fast("PANDAS", 1000, col, Costly(), col)
    assert Costly.calls == 1
    assert list(got) == [f"r{i}!r{i}" for i in range(1000)]


@pytest.mark.parametrize("method, fold", [("vmr_search_fast", True), ("vmr_find_fast", False)])
@pytest.mark.parametrize("to_find", ["B", "zz", None])
@pytest.mark.parametrize("rows", [0, 1, 4])
def test_find_in_a_single_text_is_the_accessors_answer(method, fold, to_find, rows):
    within = "abAB" * 50
    got = getattr(WrangleC2, method)("PANDAS", rows, to_find, within)
    col = pd.Series([within] * rows, dtype="string")
    if to_find is None:  # a missing text to find: every row missing
        expected = pd.Series([pd.NA] * rows, dtype="Int64")
    else:
        on = col.str.upper() if fold else col
        expected = on.str.find(to_find.upper() if fold else to_find) + 1
    pd.testing.assert_series_equal(got, expected, check_names=False)


def test_search_in_a_single_long_text_fails_without_widening_it():
    # A number to find is refused by the argument check, as the scalar form refuses it, before
    # the long text is looked at, let alone copied to a million rows.
    with pytest.raises(TypeError, match="Argument 'to_find' has incorrect type"):
        WrangleC2.vmr_search_fast("PANDAS", 10**6, 5, "x" * 10**6)


def test_text_kernels_give_back_their_scratch_memory(python_run):
    done = python_run(
        """
        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * 4096

        from velmoracore.wrangle2 import WrangleC2
        text = "\\u00e9" * 20_000_000
        WrangleC2.vmr_upper("\\u00e9")
        before = rss()
        result = WrangleC2.vmr_proper(text)
        del result
        print((rss() - before) // 2**20)
        """
    )
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) < 60  # megabytes still held; the scratch alone would be 240


def test_ifna_reads_a_column_whose_values_are_texts_as_cells():
    got = WrangleC2.vmr_ifna_fast("PANDAS", 4, TextValues([1.5, None]), [])
    assert list(got) == ["x", "y"]


# A first call that runs out of memory at each of its allocations in turn, then calls that must
# work: the host's method names a text formula looks up are not kept as missing after a failure.
FIRST_CALLS_OUT_OF_MEMORY = """
import _testcapi
from velmoracore.wrangle2 import WrangleC2
call = {call}
WrangleC2.vmr_endswith("abc", "c")  # the module's own set-up done
for k in range(1000):
    _testcapi.set_nomemory(k, k + 1)
    try:
        call()
        break
    except Exception:
        pass
    finally:
        _testcapi.remove_mem_hooks()
print(repr(call()), k > 0)
"""


@pytest.mark.parametrize("call, answer", [
    ('lambda: WrangleC2.vmr_endswith("abc", ("c", "x"))', "True"),
    ('lambda: WrangleC2.vmr_startswith("abc", ("a",))', "True"),
    ('lambda: WrangleC2.vmr_ljust("abc", 5, "*")', "'abc**'"),
])
def test_text_formulas_work_after_a_first_call_ran_out_of_memory(python_run, call, answer):
    pytest.importorskip("_testcapi")
    done = python_run(FIRST_CALLS_OUT_OF_MEMORY.format(call=call))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == [answer, "True"]
