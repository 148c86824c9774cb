"""Single cells that would make a formula run for minutes or build gigabytes: answered at once where
the answer is cheap to know, refused with a clear error where it is not."""
import enum
import fractions

import dask
import numpy as np
import pandas as pd
import pytest

from velmoracore.wrangle2 import WrangleC2

F = fractions.Fraction


class Int(int):
    """An int subclass that keeps int's own rounding."""


class Level(enum.IntEnum):
    HIGH = 12345


# ---- ROUND with huge digit counts -----------------------------------------------------------

# (n, d, expected): each value and type is what the host's round gives, computed or not.
ROUND_CHEAP = [
    (Int(12345), -10**9, 0),
    (Level.HIGH, -10**9, 0),
    (Int(10**30), -2**70, 0),
    (True, Int(-10**9), 0),
    (12345, np.int64(-10**9), 0),
    (12345, np.int32(-2**31), 0),
    (2**64 + 1, np.int64(-10**12), 0),
    (-(2**70), np.int64(-10**9), 0),
    (10**30, Int(-10**9), 0),
    (Level.HIGH, np.int64(-10**9), 0),
    (Int(7), 10**9, 7),
    (F(1, 3), -10**9, F(0)),
    (F(-10**20, 7), -2**70, F(0)),
    (F(7, 2), 10**9, F(7, 2)),
    (F(-3, 1280), 2**70, F(-3, 1280)),
    (F(5), 10**9, F(5)),
]


@pytest.mark.parametrize("n, d, expected", ROUND_CHEAP)
def test_round_with_a_huge_digit_count_answers_at_once(n, d, expected):
    got = WrangleC2.vmr_round(n, d)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("n, d", [(F(1, 3), 10**9), (F(2, 3), 2**70), (F(1, 3), 400_000), (F(10**40 + 1, 3), 10**6)])
def test_round_of_a_fraction_to_more_digits_than_a_cell_may_hold_is_refused(n, d):
    with pytest.raises(OverflowError, match="ROUND result too large"):
        WrangleC2.vmr_round(n, d)


@pytest.mark.parametrize("n, d", [
    (Int(1250), -2), (Level.HIGH, -2), (F(7, 3), 3), (F(1, 3), 1000), (F(12345, 7), -2), (F(1, 2), 0),
    (F(1, 3), np.int64(2)), (2**70 + 5, np.int64(-1)), (Int(10**40), -39), (Int(5), 3),
])
def test_round_with_ordinary_digit_counts_is_the_hosts(n, d):
    got = WrangleC2.vmr_round(n, d)
    expected = round(n, d)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("n", [np.float64(1.5), np.float32(2.5), np.int64(12345), np.uint64(2**64 - 1), np.int8(5),
                               np.float64(np.nan)])
@pytest.mark.parametrize("d", [10**6, -10**6, 309, -400])
def test_round_of_numpy_numbers_with_huge_digit_counts_is_numpys(n, d):
    with np.errstate(all="ignore"):
        got, expected = WrangleC2.vmr_round(n, d), round(n, d)
    assert type(got) is type(expected)
    np.testing.assert_array_equal(np.asarray(got), np.asarray(expected))


@pytest.mark.parametrize("col", [np.array([1.5, -2.25, np.nan]), pd.Series([1.5, 0.0]), pd.Series([12345, -7]),
                                 np.array([200], dtype=np.uint8), np.array([fractions.Fraction(1, 3)], dtype=object),
                                 2.5, 12345, np.float32(2.5)])
@pytest.mark.parametrize("d", [10**6, -10**6, np.int64(-10**6)])
def test_column_round_with_huge_digit_counts_is_numpys_where_it_keeps_the_cells(col, d):
    def rounded(f):
        with np.errstate(all="ignore"):
            try:
                return f()
            except TypeError as e:
                return str(e)

    got = rounded(lambda: WrangleC2.vmr_round_fast("PANDAS", 2, col, d))
    expected = rounded(lambda: np.round(col, d))
    if type(col) is float or getattr(col, "dtype", None) == np.float64:
        # numpy's scaling by 10 ** d makes these cells NaN; they are rounded as the host rounds them.
        kept = [round(float(v), int(d)) if v == v else v for v in ([col] if type(col) is float else list(col))]
        expected = (np.float64(kept[0]) if type(col) is float else np.array(kept) if isinstance(col, np.ndarray)
                    else pd.Series(kept, index=col.index, name=col.name))
    if isinstance(col, pd.Series) and col.dtype.kind == "i" and d < 0:
        # numpy scales whole numbers by 10 ** -d in their own type, which wraps: they are rounded as
        # the host rounds an int.
        expected = pd.Series([round(int(v), int(d)) for v in col], dtype=col.dtype, index=col.index, name=col.name)
    assert type(got) is type(expected)
    if isinstance(got, str):
        assert got == expected
    elif isinstance(got, pd.Series):
        pd.testing.assert_series_equal(got, expected)
    else:
        np.testing.assert_array_equal(np.asarray(got), np.asarray(expected))


# ---- POWER's column form --------------------------------------------------------------------

@pytest.mark.parametrize("col, p", [
    (F(3, 2), 10**7),
    (F(1, 3), -10**7),
    (pd.Series([3, 2], dtype=object), 10**7),
    (np.array([F(1, 3)], dtype=object), 10**7),
    (pd.Series([2, 3]), pd.Series([5, 10**7], dtype=object)),
    (F(3, 2), pd.Series([2, 10**7])),
    (pd.Series([3], dtype=object), F(10**7)),
    (pd.Series([3], dtype=object), np.int64(10**7)),  # numpy hands the host's power a host int
])
def test_column_power_of_an_exact_base_with_a_huge_exponent_is_refused_at_once(col, p):
    with pytest.raises(OverflowError, match="POWER result too large"):
        WrangleC2.vmr_power_fast("PANDAS", 2, col, p)


def test_scalar_power_with_a_whole_fraction_as_exponent_is_bounded_too():
    with pytest.raises(OverflowError, match="POWER result too large"):
        WrangleC2.vmr_power(3, F(10**7))
    assert WrangleC2.vmr_power(3, F(4)) == 81


@pytest.mark.parametrize("col, p", [
    (F(3, 2), 3),
    (pd.Series([2, 3], dtype=object), 100),
    (pd.Series([3, 1], index=[0, 1], dtype=object), pd.Series([1, 10**7], index=[1, 0])),  # rows meet by position
    (np.array([3, 2]), 39),  # 64-bit integers within their range (past it the power is refused)
    (3, 10**7),
    (pd.Series([1.5, 2.0]), 10**7),
])
def test_column_power_within_the_bound_is_numpys(col, p):
    got = WrangleC2.vmr_power_fast("PANDAS", 2, col, p)
    if isinstance(col, pd.Series) and isinstance(p, pd.Series):
        p = p.to_numpy()
    with np.errstate(all="ignore"):
        expected = np.power(col, p)
    assert type(got) is type(expected)
    np.testing.assert_array_equal(np.asarray(got), np.asarray(expected))


# ---- Text and lists times a number ----------------------------------------------------------

TEXTS = ["ab", "c"]

REPEATS_REFUSED = [
    ("vmr_multiply", (5_000_001, "ab")),
    ("vmr_multiply", ("ab", 5_000_001)),
    ("vmr_multiply", (np.int64(10_000_001), "a")),
    ("vmr_multiply", ([1, 2], 5_000_001)),
    ("vmr_multiply", ((0,), 10_000_001)),
    ("vmr_multiply", (b"ab", 5_000_001)),
    ("vmr_product", ("A", 10_000_001)),
    ("vmr_product", (2, "ab", 2_500_001)),
    ("vmr_product", (5_000_001, "ab")),
    ("vmr_product", ([0, 1, 2], 3_333_334)),
    ("vmr_multiply", (pd.Series(TEXTS), 5_000_001)),
    ("vmr_multiply", (5_000_001, pd.Series(TEXTS, dtype="string"))),
    ("vmr_multiply", (pd.Series(TEXTS, dtype="string[pyarrow]"), 5_000_001)),
    ("vmr_multiply", (np.array(TEXTS, dtype=object), np.int64(5_000_001))),
    ("vmr_multiply", (np.array(TEXTS, dtype=np.dtypes.StringDType()), 5_000_001)),
    ("vmr_multiply", (pd.Series(TEXTS), pd.Series([5_000_001, 1]))),
    ("vmr_multiply", (pd.Series(TEXTS), np.array([5_000_001, 1]))),
    ("vmr_multiply", (pd.Series(TEXTS, index=[0, 1]), pd.Series([1, 5_000_001], index=[1, 0]))),  # by label
    ("vmr_multiply", (pd.Series([[1, 2], None]), 5_000_001)),
]


@pytest.mark.parametrize("method, args", REPEATS_REFUSED)
def test_repeating_a_text_or_list_past_the_bound_is_refused(method, args):
    with pytest.raises(ValueError, match="would make a (text|sequence) longer than 10000000"):
        getattr(WrangleC2, method)(*args)


def dask_texts(dtype=object):
    import dask.dataframe as dd

    return dd.from_pandas(pd.Series(["ab", "c", None, "d"], dtype=dtype, name="t"), npartitions=2)


@pytest.mark.parametrize("method, args", [
    ("vmr_multiply", (dask_texts(), np.int32(2**31 - 1))),
    ("vmr_multiply", (np.int64(5_000_001), dask_texts("string"))),
    ("vmr_multiply", (dask_texts("string[pyarrow]"), 5_000_001)),
    ("vmr_product", (dask_texts(), 2, 2_500_001)),
    ("vmr_remainder", (dask_texts().map(lambda v: "%10000001s", meta=("t", object)), 1)),
])
def test_dask_columns_are_bounded_in_each_partition(method, args):
    lazy = getattr(WrangleC2, method)(*args)
    with pytest.raises(ValueError, match="would make a text longer than 10000000"):
        lazy.compute(scheduler="sync")


def test_dask_columns_within_the_bound_are_pandas_answers(dask_cluster):
    col = dask_texts()
    with dask.config.set(scheduler=dask_cluster.get):
        got = WrangleC2.vmr_multiply(col, np.int32(3)).compute()
        pd.testing.assert_series_equal(got, col.compute() * np.int32(3))
        refused = WrangleC2.vmr_multiply(col, np.int32(2**31 - 1))
        with pytest.raises(ValueError, match="would make a text longer than 10000000"):
            refused.compute()


@pytest.mark.parametrize("method, args, lengths", [
    ("vmr_multiply", ("ab", 5_000_000), 10_000_000),
    ("vmr_multiply", ([1, 2], 3), 6),
    ("vmr_product", ("ab", 3), 6),
    ("vmr_product", ("", 10**12), 0),
    ("vmr_multiply", (pd.Series(TEXTS), pd.Series([1, 9_000_000])), [2, 9_000_000]),
    ("vmr_multiply", (pd.Series(TEXTS, index=[0, 1]), pd.Series([5_000_001, 1], index=[1, 0])), [2, 5_000_001]),
    ("vmr_multiply", (pd.Series(TEXTS, dtype="string"), 3), [6, 3]),
])
def test_repeating_within_the_bound_is_the_hosts(method, args, lengths):
    got = getattr(WrangleC2, method)(*args)
    assert (list(got.str.len()) if isinstance(got, pd.Series) else len(got)) == lengths


@pytest.mark.parametrize("method, args, expected", [
    ("vmr_multiply", (3, 4), 12),
    ("vmr_multiply", (2**70, 2**70), 2**140),
    ("vmr_product", (2, 2.5, True), 5.0),
    ("vmr_multiply", (pd.Series([1, 2]), pd.Series([3, 4])), [3, 8]),
])
def test_numbers_multiply_as_before(method, args, expected):
    got = getattr(WrangleC2, method)(*args)
    assert (list(got) if isinstance(got, pd.Series) else got) == expected


# ---- The formula language's `**` --------------------------------------------------------------

power = getattr(WrangleC2, "__formula_power__", None)

# Each is an exact power past 2**20 bits, as the host's `**` would compute it.
POWERS_REFUSED = [
    (3, 10**7),
    (Int(3), 10**7),
    (F(3, 2), 10**7),
    (3, F(10**7)),
    (3, F(-10**7)),
    (np.int64(3), F(10**7)),  # numpy hands the fraction's power a host int
    (np.uint8(3), F(-10**7)),
    (pd.Series([3, 2], dtype=object), 10**7),
    (pd.Series([3]), F(10**7)),
    (3, pd.Series([1, 10**7], dtype=object)),
    (np.int64(3), pd.Series([10**7], dtype=object)),
    (pd.Series([3], dtype=object), np.int64(10**7)),
    (pd.Series([3], dtype="Int64"), pd.Series([10**7], dtype=object)),
    (pd.Series([np.int64(3)], dtype=object), F(10**7)),
    (pd.Series([3, 1], index=[0, 1], dtype=object), pd.Series([1, 10**7], index=[1, 0])),  # rows meet by label
]


@pytest.mark.parametrize("base, exponent", POWERS_REFUSED)
def test_the_power_operator_refuses_exact_results_past_the_bound(base, exponent):
    with pytest.raises(OverflowError, match=r"POWER result too large \(more than 1048576 bits\)"):
        power(base, exponent)


def outcome(f):
    try:
        return f()
    except Exception as e:  # noqa: BLE001 - the host's own error is part of the result
        return type(e), str(e)


# Floats whose numpy power differs from the host's in the last place.
NUMPY_DIFFERS = [(5.555961169207234, -2.8607318277845972), (9.916767169901963, 4.174294737346495)]


@pytest.mark.parametrize("base, exponent", NUMPY_DIFFERS + [
    (3, 100), (F(3, 2), 50), (3, -10**7), (0, 10**18), (-1, 10**18 + 1), (F(1), 10**9), (2**70, 2),
    (np.int64(3), np.int64(10**7)), (3, np.int64(10**7)), (np.float64(1.1), F(10**7)), (1.5, 10**7),
    (2.5, F(7, 2)), (F(9, 4), F(1, 2)), ("a", 2), (None, 2),
    (pd.Series([1.5, 2.0]), 10**7), (pd.Series([3, 2]), 10**7), (pd.Series([3, 2], dtype=object), 100),
    (pd.Series([3, 1], index=[0, 1], dtype=object), pd.Series([1, 10**7], index=[0, 1])),
])
def test_the_power_operator_within_the_bound_is_the_hosts(base, exponent):
    got, expected = outcome(lambda: power(base, exponent)), outcome(lambda: base ** exponent)
    assert type(got) is type(expected)
    if isinstance(got, pd.Series):
        pd.testing.assert_series_equal(got, expected)
    else:
        assert got == expected or (got != got and expected != expected)


# ---- Formatting a text with `%` (MOD, REMAINDER and the formula's operator) -------------------------

FORMATS_REFUSED = [
    ("vmr_mod", ("%20000000d", 5)),
    ("vmr_mod", ("%.20000000f", 1.5)),
    ("vmr_mod", ("%9000000s|%9000000s", ("a", "b"))),  # the widths add up
    ("vmr_mod", ("%*d", (20_000_000, 5))),
    ("vmr_mod", ("%-*.*f", (1, 20_000_000, 1.5))),
    ("vmr_mod", ("%(a)20000000d", {"a": 1})),
    ("vmr_mod", (b"%20000000d", 5)),
    ("vmr_mod", (bytearray(b"%.20000000d"), 5)),
    ("vmr_remainder", ("%20000000d", 5)),
    ("vmr_mod", (pd.Series(["%d", "%20000000d"]), 5)),
    ("vmr_mod", (pd.Series(["%20000000d"], dtype="string"), 5)),
    ("vmr_mod", (np.array(["%5d", "%.20000000d"], dtype=object), np.array([5, 7]))),
    ("vmr_mod", ("%20000000s", pd.Series([1]))),
    ("vmr_mod_fast", ("PANDAS", 1, pd.Series(["%20000000d"]), 5)),
    ("vmr_mod_fast", ("PANDAS", 2, "%.20000000d", np.array([1, 2], dtype=object))),
]


@pytest.mark.parametrize("method, args", FORMATS_REFUSED)
def test_formatting_past_the_bound_is_refused(method, args):
    with pytest.raises(ValueError, match="would make a text longer than 10000000 characters"):
        getattr(WrangleC2, method)(*args)


@pytest.mark.parametrize("fmt, args", [
    ("%5d", 3), ("%.3f", 2.5), ("%*d", (5, 20_000_000)), ("%9000000d", 1), ("%9000000.9000000d", 1),
    ("%.20000000s", "ab"), ("%.20000000g", 1.5), ("%.20000000c", 65), ("%s", "x" * 11_000_000),
    ("%(a)5d", {"a": 3}), (b"%5d", 3), ("%*d", (10**30, 5)), ("%20000000", 5), ("%d %d", 5),
    (7, 3), (-7.5, 2), (F(7, 2), 2), (2**70, 7),
])
def test_formatting_within_the_bound_is_the_hosts(fmt, args):
    assert outcome(lambda: WrangleC2.vmr_mod(fmt, args)) == outcome(lambda: fmt % args)


@pytest.mark.parametrize("dtype", [object, None], ids=["objects", "pandas' default for texts"])
def test_column_formatting_within_the_bound_is_the_hosts(dtype):
    formats, numbers = pd.Series(["%5d", "%.3d", None], dtype=dtype), pd.Series([1, 2, 3])
    # pandas' remainder of the columns: the host's formatting of each cell of objects; refused, with
    # pandas' own error, by its text dtype
    want = outcome(lambda: (formats[:2] % numbers[:2]).tolist())
    if dtype is object:
        assert want == ["    1", "002"]
    assert outcome(lambda: WrangleC2.vmr_mod(formats[:2], numbers[:2]).tolist()) == want
    assert outcome(lambda: WrangleC2.vmr_mod_fast("PANDAS", 2, formats[:2], numbers[:2]).tolist()) == want
    assert WrangleC2.vmr_mod("%5s", numbers) == "%5s" % numbers


# ---- Replacing every occurrence of a text ----------------------------------------------------

LONG = "ab" * 3000

REPLACEMENTS_REFUSED = [
    ("vmr_substitute", ("a" * 5000, "", "b" * 5000)),  # before each of 5001 places
    ("vmr_substitute", (LONG, "a", "x" * 4000)),
    ("vmr_substitute", (LONG, "a", "x" * 4000, 0.0)),
    ("vmr_substitute2", (LONG, "b", "x" * 4000)),
    ("vmr_replace2", (LONG, "ab", "x" * 4000)),
    ("vmr_replace2", (LONG, "ab", "x" * 4000, 2600)),
    ("vmr_replace2", ("y" * 11_000_000 + "a", "a", "bb")),  # a text past the bound grows
    ("vmr_replace2_fast", ("PANDAS", 2, pd.Series(["x", LONG]), "a", "x" * 4000)),
    ("vmr_replace2_fast", ("PANDAS", 2, pd.Series(["x", LONG], dtype="string"), "a", "x" * 4000)),
    ("vmr_replace2_fast", ("PANDAS", 2, pd.Series(["x", LONG], dtype="string[pyarrow]"), "a", "x" * 4000)),
    ("vmr_replace2_fast", ("PANDAS", 2, pd.Series([1.5, LONG], dtype=object), "a", "x" * 4000)),
    ("vmr_replace2_fast", ("PANDAS", 2, pd.Series(["x", LONG]), "a", "x" * 4000, -1)),
    ("vmr_substitute2_fast", ("PANDAS", 3, LONG, "", "x" * 2000)),
]


@pytest.mark.parametrize("method, args", REPLACEMENTS_REFUSED)
def test_replacing_past_the_bound_is_refused(method, args):
    with pytest.raises(ValueError, match="would make a text longer than 10000000 characters"):
        getattr(WrangleC2, method)(*args)


@pytest.mark.parametrize("method, args, expected", [
    ("vmr_substitute", (LONG, "a", "x" * 4000, 1), "x" * 4000 + LONG[1:]),
    ("vmr_replace2", (LONG, "ab", "x" * 4000, 2000), LONG.replace("ab", "x" * 4000, 2000)),
    ("vmr_replace2", (LONG, "ab", "x" * 4000, 0), LONG),
    ("vmr_substitute2", ("x" * 11_000_000, "x", "y"), "y" * 11_000_000),
    ("vmr_substitute2", ("abc", "", "-"), "-a-b-c-"),
    ("vmr_substitute", ("a" * 2500, "", "b" * 3995), "a".join(["b" * 3995] * 2501)),
    ("vmr_replace2_fast", ("PANDAS", 3, pd.Series(["a-b", None, "c"]), "-", "+"),
     pd.Series(["a-b", None, "c"]).str.replace("-", "+", regex=False).tolist()),
    ("vmr_replace2_fast", ("PANDAS", 2, pd.Series(["x", LONG]), "ab", "x" * 4000, 2000),
     ["x", LONG.replace("ab", "x" * 4000, 2000)]),
    ("vmr_substitute2_fast", ("PANDAS", 2, pd.Series(["x", LONG], dtype="string[pyarrow]"), "a", "x" * 3000),
     ["x", LONG.replace("a", "x" * 3000)]),
])
def test_replacing_within_the_bound_is_as_before(method, args, expected):
    got = getattr(WrangleC2, method)(*args)
    assert (got.tolist() if isinstance(got, pd.Series) else got) == expected


# ---- Products of exact numbers ------------------------------------------------------------------

BIG = 10**300_000  # some 996 600 bits: its square passes 2**20 bits


@pytest.mark.timeout(60)
@pytest.mark.parametrize("method, args", [
    ("vmr_square", (BIG,)),
    ("vmr_square", (F(1, BIG),)),
    ("vmr_multiply", (BIG, BIG)),
    ("vmr_multiply", (-BIG, F(BIG, 7))),
    ("vmr_product", (BIG, 3, BIG)),
    ("vmr_sumsq", (3, BIG)),
    ("vmr_square_fast", ("PANDAS", 2, pd.Series([3, BIG], dtype=object))),
    ("vmr_square", (pd.Series([3, BIG], dtype=object),)),  # the scalar form given a column
    ("vmr_square", (np.array([BIG, 3], dtype=object),)),
    ("vmr_multiply", (pd.Series([3, BIG], dtype=object), BIG)),  # the formula language's `*` of columns
    ("vmr_multiply", (BIG, pd.Series([3, BIG], dtype=object))),
])
def test_products_of_exact_numbers_past_the_bound_are_refused_at_once(method, args):
    with pytest.raises(OverflowError, match=r"(SQUARE|MULTIPLY|PRODUCT|SUMSQ) result too large \(more than 1048576 bits\)"):
        getattr(WrangleC2, method)(*args)


def test_the_square_of_a_dask_column_is_bounded_in_each_cell():
    import dask
    import dask.dataframe as dd

    with dask.config.set({"dataframe.convert-string": False}):
        col = dd.from_pandas(pd.Series([3, BIG], dtype=object), npartitions=2)
        with pytest.raises(OverflowError, match=r"SQUARE result too large"):
            WrangleC2.vmr_square(col).compute()


def test_products_within_the_bound_are_the_hosts():
    half = 10**150_000
    assert WrangleC2.vmr_square(half) == half * half and WrangleC2.vmr_multiply(half, -half) == -half * half
    assert WrangleC2.vmr_square(F(2, 3)) == F(4, 9) and WrangleC2.vmr_square(2.5) == 6.25
    assert list(WrangleC2.vmr_square_fast("PANDAS", 2, pd.Series([3, half], dtype=object))) == [9, half * half]



# ---- REPT: the answer's total -------------------------------------------------------------------

# Each cell within its bound, the column past a thousand million characters in all (on Dask each
# partition's): a single text by a column of counts, a column of texts by one count. Run in a
# process of bounded memory, so that an answer built row by row fails there, not on the machine.
BOUNDED_CHILD = r"""
import resource, sys, warnings
warnings.simplefilter("ignore")
import dask, dask.dataframe as dd, numpy as np, pandas as pd
from velmoracore.wrangle2 import WrangleC2 as W
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
counts = pd.Series(np.arange(1_000_000))
texts = pd.Series(["ab"] * 1_000_000)
CASES
for name, case in cases.items():
    try:
        case()
        print(name, "| answered")
    except BaseException as e:
        print(name, "|", type(e).__name__, str(e)[:100])
"""

REPT_TOTAL_CASES = """
cases = {
    "text by counts": lambda: W.vmr_rept_fast("PANDAS", len(counts), "ab", counts),
    "text by an array of counts": lambda: W.vmr_rept_fast("PANDAS", len(counts), "ab", counts.to_numpy()),
    "objects by one count": lambda: W.vmr_rept_fast("PANDAS", len(texts), texts, 600),
    "Arrow texts by one count": lambda: W.vmr_rept_fast("PANDAS", len(texts), texts.astype("string[pyarrow]"), 600),
    "Arrow texts by counts": lambda: W.vmr_rept_fast("PANDAS", len(texts), texts.astype("string[pyarrow]"), counts),
    "Dask text by counts": lambda: W.vmr_rept_fast(
        "DASK", len(counts), "ab", dd.from_pandas(counts, npartitions=2)).compute(scheduler="sync"),
    "Dask objects by one count": lambda: W.vmr_rept_fast(
        "DASK", len(texts), dd.from_pandas(texts, npartitions=2), 2500).compute(scheduler="sync"),
}
"""

# The host's product of a text and a count is a repetition too: MULTIPLY and PRODUCT of text cells
# by counts are bounded in all as REPT is (each cell within its own bound here).
PRODUCT_TOTAL_CASES = """
objects = texts.astype(object)
object_counts = counts.astype(object)
cases = {
    "MULTIPLY text by counts": lambda: W.vmr_multiply("ab", object_counts),
    "MULTIPLY objects by counts": lambda: W.vmr_multiply(objects, counts),
    "MULTIPLY counts by objects": lambda: W.vmr_multiply(counts, objects),
    "MULTIPLY objects by one count": lambda: W.vmr_multiply(objects, 600),
    "PRODUCT objects by counts": lambda: W.vmr_product(objects, counts),
    "PRODUCT text by counts": lambda: W.vmr_product("ab", 1, object_counts),
    "Dask PRODUCT objects by one count": lambda: W.vmr_product(
        dd.from_pandas(objects, npartitions=2), 2500).compute(scheduler="sync"),
}
"""


def bounded_child_lines(cases):
    import subprocess
    import sys

    child = BOUNDED_CHILD.replace("CASES", cases)
    done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.strip().splitlines()


@pytest.mark.parametrize("formula, cases", [("REPT", REPT_TOTAL_CASES), (("MULTIPLY", "PRODUCT"), PRODUCT_TOTAL_CASES)],
                         ids=["REPT", "MULTIPLY and PRODUCT"])
def test_repetitions_refuse_an_answer_past_its_total_on_every_kind_and_engine(formula, cases):
    lines = bounded_child_lines(cases)
    assert len(lines) == 7, lines
    for line in lines:
        name = line.split()[0] if formula != "REPT" else "REPT"
        assert name in formula or name == "Dask", line
        shown = line.split()[1] if name == "Dask" else name
        assert line.endswith(f"| ValueError {shown} would make a column of more than 1000000000 characters"), line


@pytest.mark.parametrize("t, n, lengths", [
    ("ab", pd.Series([3, 0, -1, 2.5]), [6, 0, 0, 6]),
    (pd.Series(["ab", None, "c"]), 3, [6, None, 3]),
    (pd.Series(["ab", None, "c"], dtype="string[pyarrow]"), 1, [2, None, 1]),
])
def test_rept_within_its_total_answers_each_row(t, n, lengths):
    got = WrangleC2.vmr_rept_fast("PANDAS", len(n) if isinstance(n, pd.Series) else len(t), t, n)
    assert [None if pd.isna(v) else len(v) for v in got.tolist()] == lengths
