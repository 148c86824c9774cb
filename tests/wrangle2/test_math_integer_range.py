"""Whole numbers past their type's range: the scalar forms answer numpy integers exactly, as they
answer host integers; the column forms refuse a whole-number column whose answer its integer type
cannot hold, on every storage and partitioning, where numpy would wrap it."""
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from velmoracore.wrangle2 import WrangleC2 as W

SCALAR = [
    ("power", (255, np.uint8(3))), ("power", (2, np.int64(64))), ("power", (np.int64(3), 41)),
    ("add", (2**63 - 1, np.int64(1))), ("subtract", (np.int64(-2**63), 1)),
    ("multiply", (-2**62, np.int64(3))), ("square", (np.int64(2**40),)), ("sum", (np.int64(2**62), np.int64(2**62))),
    ("product", (np.int32(2**20), np.int32(2**20))), ("abs", (np.int64(-2**63),)), ("negative", (np.int8(-128),)),
    ("quotient", (np.int64(-2**63), -1)), ("lcm", (np.int64(2**40), np.int64(3**20))),
    ("add", (np.int64(1), np.int64(2))), ("power", (np.int64(2), 0.5)), ("mod", (np.uint64(2**64 - 1), 4)),
    ("mod", (np.uint64(2**64 - 1), np.int64(4))), ("mod", (np.int64(-1), np.uint64(2**64 - 1))),
    ("mod", (np.uint64(2**64 - 1), -4)), ("remainder", (np.uint64(2**64 - 1), np.int64(4))),
    ("remainder", (np.int64(-7), np.uint64(2**63 + 1))), ("remainder", (np.uint64(2**64 - 3), -2**62)),
    ("add", (2**63, np.int64(3))), ("subtract", (2**64, np.uint64(1))), ("multiply", (2**70, np.int32(2))),
    ("sum", (2**63, np.int64(1), 2)),
]


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("name, args", SCALAR)
def test_scalar_forms_answer_numpy_integers_as_host_integers(name, args):
    hosted = [int(v) if isinstance(v, np.integer) else v for v in args]
    got, want = getattr(W, f"vmr_{name}")(*args), getattr(W, f"vmr_{name}")(*hosted)
    assert got == want
    if isinstance(want, int) and not -2**63 <= want < 2**64:
        assert type(got) is int


# (formula, its column arguments past the range; the same within it)
COLUMN = [
    ("square", [2**62, 3], [3037000499, -3037000499]),
    ("power", ([2, 3], 64), ([2, 3], 39)),
    ("power", ([2, 3], [64, 1]), ([2, 3], [3, 1])),
    ("abs", [-2**63, 1], [-2**63 + 1, 1]),
    ("negative", [-2**63, 1], [2**63 - 1, 1]),
    ("lcm", ([2**40, 3], [3**20, 5]), ([6, 4], [4, 6])),
]
KINDS = ["int64", "Int64", "int64[pyarrow]"]


def columns(values, dtype):
    out = []
    for v in values if isinstance(values, tuple) else (values,):
        out.append(pd.Series(v, dtype=dtype) if isinstance(v, list) else v)
    return out


@pytest.mark.parametrize("dtype", KINDS)
@pytest.mark.parametrize("name, past, within", COLUMN, ids=[c[0] for c in COLUMN])
def test_column_forms_refuse_what_would_wrap(name, past, within, dtype):
    form = getattr(W, f"vmr_{name}_fast")
    with pytest.raises(OverflowError, match="past the range of the .*integer type"):
        form("PANDAS", 2, *columns(past, dtype))
    got = form("PANDAS", 2, *columns(within, dtype))
    scalar = getattr(W, f"vmr_{name}")
    rows = zip(*[c.tolist() if isinstance(c, pd.Series) else [c] * 2 for c in columns(within, dtype)])
    assert [int(v) for v in got.tolist()] == [scalar(*row) for row in rows]


class Four(int):
    """An int of a class of its own, which numpy takes as an int64, not as a number of the column's type."""


# A single base by a column of exponents, and least common multiples beside a gap or a Boolean:
# numpy wraps them in the answer's integer type, where the scalar form answers each cell exactly.
WRAPPED = [
    ("power", (3, pd.Series([255], dtype="uint8"))),
    ("power", (10, pd.Series([1, 400]))),
    ("power", (3, pd.Series([696], dtype="UInt64"))),
    ("power", (np.int64(2), pd.Series([1, None, 64], dtype="Int64"))),
    ("power", (-2, pd.Series([3, 64], dtype="int64[pyarrow]"))),
    ("power", (2, np.array([64, 1]))),
    ("lcm", (pd.Series([-2**62, None], dtype="Int64"), pd.Series([725, 3], dtype="Int64"))),
    ("lcm", (pd.Series([3, 2**62 + 1, None], dtype="int64[pyarrow]"), 6)),
    ("lcm", (pd.Series([2**63], dtype="uint64"), True)),
]


@pytest.mark.parametrize("name, args", WRAPPED)
def test_column_forms_refuse_what_would_wrap_on_every_integer_type_and_beside_gaps(name, args):
    with pytest.raises(OverflowError, match="past the range of the .*integer type"):
        getattr(W, f"vmr_{name}_fast")("PANDAS", len(args[-1]) if name == "power" else len(args[0]), *args)


@pytest.mark.parametrize("base, exponents", [(2, [63, 1]), (-2, [63, 2]), (1, [2**40, 3]), (-1, [2**40 + 1, 0])])
def test_a_single_base_within_the_range_is_answered_exactly(base, exponents):
    got = W.vmr_power_fast("PANDAS", 2, base, pd.Series(exponents, dtype="uint64" if base == 2 else "int64"))
    assert [int(v) for v in got.tolist()] == [W.vmr_power(base, e) for e in exponents]


@pytest.mark.parametrize("dtype", ["int64", "Int64", "int64[pyarrow]"])
def test_a_single_base_to_negative_whole_exponents_answers_as_the_scalar_form(dtype):
    exponents = [-1, 3, -1074, 0, 52]
    got = W.vmr_power_fast("PANDAS", 5, 2, pd.Series(exponents, dtype=dtype))
    assert got.tolist() == [W.vmr_power(2, e) for e in exponents]
    with pytest.raises(ZeroDivisionError):
        W.vmr_power_fast("PANDAS", 5, 0, pd.Series(exponents, dtype=dtype))
    with pytest.raises(OverflowError, match="float64"):  # 3 ** 40 is no float64
        W.vmr_power_fast("PANDAS", 2, 3, pd.Series([-1, 40], dtype=dtype))


def test_small_integer_types_and_arrays_refuse_too():
    with pytest.raises(OverflowError, match="uint8"):
        W.vmr_square_fast("PANDAS", 1, pd.Series([200], dtype="uint8"))
    with pytest.raises(OverflowError, match="int64"):
        W.vmr_power_fast("PANDAS", 2, np.array([3, 2]), 10**7)


# The answer must not depend on where the missing cell falls: with it, pandas holds the column as
# floats; without it, a partition squares in int64.
@pytest.mark.parametrize("parts", [1, 3])
def test_an_answer_past_the_range_is_refused_on_every_partitioning(parts):
    col = pd.Series([None, 1, 721, 255, -2**62, -1, -2**62], dtype="int64[pyarrow]")
    with pytest.raises(OverflowError):
        W.vmr_square_fast("PANDAS", len(col), col)
    lazy = dd.from_pandas(col, npartitions=parts)
    with pytest.raises(OverflowError):
        W.vmr_square_fast("DASK", len(col), lazy).compute()


@pytest.mark.parametrize("parts", [1, 3])
@pytest.mark.parametrize("dtype", ["int64", "Int64"])
def test_a_single_base_to_a_negative_exponent_in_a_dask_partition_is_never_cut_to_whole_numbers(parts, dtype):
    """Every partition holds the whole numbers the column's type declares: a partition whose
    negative exponent answers 0.25 is refused, not cut to 0."""
    exponents = pd.Series([1, 2, 3, -2, 4, 5], dtype=dtype)
    lazy = W.vmr_power_fast("DASK", 6, 2, dd.from_pandas(exponents, npartitions=parts))
    with pytest.raises(ValueError, match="fraction"):
        lazy.compute()
    within = W.vmr_power_fast("DASK", 6, 2, dd.from_pandas(exponents.abs(), npartitions=parts)).compute()
    assert within.tolist() == [W.vmr_power(2, e) for e in exponents.abs()]


# Whole numbers past 2**53 in MOD, REMAINDER and GCD: numpy answers them in floats (or GCD in int64,
# where a uint64 cell wraps); the column forms answer each row as the scalar form does with host
# integers, in floats where a float64 holds every answer, else in integers.
SIGNED, UNSIGNED = ["int64", "Int64", "int64[pyarrow]"], ["uint64", "UInt64", "uint64[pyarrow]"]
WHOLE = [
    ("mod", UNSIGNED, [2**64 - 1, 2**63 + 1, 6], None, np.int64(4)),
    ("mod", UNSIGNED, [2**64 - 1, 6], None, -4),
    ("mod", SIGNED, [2**62 + 1, -(2**62 + 1), 7], None, np.uint64(2**63 + 3)),
    ("mod", SIGNED, [2**62 + 1, -5, 7], UNSIGNED, [2**64 - 1, 2**63, 4]),
    ("remainder", UNSIGNED, [2**64 - 1, 6], UNSIGNED, [4, 4]),
    ("remainder", SIGNED, [2**62 + 1, -7], SIGNED, [2**62 + 3, 4]),
    ("remainder", SIGNED, [2**53 + 1, -5], None, 2**53 + 2),
    ("remainder", UNSIGNED, [2**64 - 3, 9], SIGNED, [-2**62, -4]),
    ("gcd", UNSIGNED, [2**64 - 3, 9], UNSIGNED, [3, 6]),
    ("gcd", SIGNED, [-3, 2**62], UNSIGNED, [2**64 - 3, 2**63]),
    ("gcd", UNSIGNED, [2**64 - 5, 2**63 + 2], None, 10),
    ("mod", UNSIGNED, [2**63 + 3, 7], None, Four(4)),
]


def whole_cases():
    for name, kinds1, cells1, kinds2, second in WHOLE:
        for i, kind1 in enumerate(kinds1):
            kind2 = kinds2[i] if kinds2 else None
            for with_missing in [False, True] if i else [False]:  # numpy's integers hold no missing cell
                yield pytest.param(name, kind1, cells1, kind2, second, with_missing,
                                   id=f"{name}-{kind1}-{kind2 or type(second).__name__}-{with_missing}")


@pytest.mark.parametrize("name, kind1, cells1, kind2, second, with_missing", list(whole_cases()))
def test_whole_numbers_past_2_53_answer_exactly(name, kind1, cells1, kind2, second, with_missing):
    cells2 = second if kind2 else [second] * len(cells1)
    col1 = pd.Series(cells1 + [None] * with_missing, dtype=kind1, name="a")
    col2 = pd.Series(cells2 + [cells2[0]] * with_missing, dtype=kind2, name="a") if kind2 else second
    got = getattr(W, f"vmr_{name}_fast")("PANDAS", len(col1), col1, col2)
    want = [getattr(W, f"vmr_{name}")(int(x), int(y)) for x, y in zip(cells1, cells2)]
    cells = got.tolist()
    assert [int(v) for v in cells[:len(want)]] == want
    if with_missing:
        assert pd.isna(cells[-1])
    assert got.index.equals(col1.index) and got.name == "a"
    held = all(float(v) == v for v in want)
    kind = got.dtype.numpy_dtype.kind if hasattr(got.dtype, "numpy_dtype") else got.dtype.kind
    assert kind in ("i" if name == "gcd" else "f" if held else "iu")
    nullable = "Int" in kind1 or "Int" in (kind2 or "")
    assert str(got.dtype)[0].isupper() == (nullable or (with_missing and not (name == "remainder" and held)))


def test_whole_numbers_on_numpy_arrays_and_refusals():
    got = W.vmr_remainder_fast("PANDAS", 2, np.array([2**62 + 1, 7]), np.array([2**62 + 3, 4]))
    assert isinstance(got, np.ndarray) and got.tolist() == [2**62 + 1, 3]
    with pytest.raises(OverflowError, match="GCD of the cells -9223372036854775808 and 0 is past the range"):
        W.vmr_gcd_fast("PANDAS", 2, pd.Series([6, -2**63]), pd.Series([4, 0]))
    # Floats beside integers keep float semantics.
    got = W.vmr_remainder_fast("PANDAS", 1, pd.Series([2**62 + 1]), pd.Series([2.0**62 + 3]))
    assert got.dtype == "float64" and got.tolist() == [float(2**62 + 1) % (2.0**62 + 3)]


# ROUND of whole numbers to tens: numpy rounds in the column's own type and scales by 10 ** -d in
# it too, so past 18 digits the scale wraps; each cell is rounded as the host rounds an int.
ROUND_KINDS = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "Int64", "UInt64", "Int8",
               "int64[pyarrow]", "uint64[pyarrow]", "int8[pyarrow]"]
ROUND_CELLS = {"i": [9 * 10**18, 123, -15, 25, -25, 35, 0, 2**63 - 1, -2**63], "u": [2**64 - 1, 15, 25, 35, 0, 2**63 + 7]}


def numpy_type(dtype):
    return pd.Series([], dtype=dtype).dtype.numpy_dtype if dtype[0] in "IU" or "[" in dtype else np.dtype(dtype)


ROUND_COLUMNS = [(dtype, kind) for dtype in ROUND_KINDS for kind in ["array", "series"]
                 if kind == "series" or not (dtype[0] in "IU" or "[" in dtype)]


@pytest.mark.parametrize("dtype, kind", ROUND_COLUMNS)
@pytest.mark.parametrize("d", [-1, -2, -3, -18, -19, -20, -309, -10**6])
def test_round_of_whole_numbers_to_tens_is_exact_or_refused(dtype, kind, d):
    info = np.iinfo(numpy_type(dtype))
    cells = [v for v in ROUND_CELLS[info.kind] if info.min <= v <= info.max] + [info.min, info.max]
    col = pd.Series(cells, dtype=dtype, name="n", index=range(10, 10 + len(cells)))
    col = col.to_numpy() if kind == "array" else col
    want = [round(v, d) for v in cells]
    past = [v for v, r in zip(cells, want) if not info.min <= r <= info.max]
    if past:
        with pytest.raises(OverflowError, match=rf"ROUND of the cell {past[0]} is past the range of the column's "
                                                rf"integer type {info.dtype.name}"):
            W.vmr_round_fast("PANDAS", len(cells), col, d)
        return
    got = W.vmr_round_fast("PANDAS", len(cells), col, d)
    assert type(got) is type(col) and got.dtype == col.dtype
    assert [int(v) for v in got.tolist()] == want
    if kind == "series":
        assert got.index.equals(col.index) and got.name == "n"


@pytest.mark.parametrize("dtype", ["Int64", "int64[pyarrow]"])
def test_round_of_nullable_whole_numbers_keeps_the_missing_cells(dtype):
    col = pd.Series([9 * 10**18 + 5, None, 15], dtype=dtype)
    got = W.vmr_round_fast("PANDAS", 3, col, -20)
    assert got.dtype == dtype and got.tolist()[0::2] == [0, 0] and got.isna().tolist() == [False, True, False]
    got = W.vmr_round_fast("PANDAS", 3, col, -1)
    assert got.tolist()[0::2] == [9 * 10**18, 20] and got.isna().tolist() == [False, True, False]
    with pytest.raises(OverflowError, match="ROUND of the cell 9000000000000000005 .* int64"):
        W.vmr_round_fast("PANDAS", 3, col, -19)


@pytest.mark.parametrize("parts", [1, 3])
def test_round_to_tens_on_dask_partitions(parts):
    cells = [1, 2, 3, 4, 5, 6, 7, 2**64 - 16, 25]
    lazy = dd.from_pandas(pd.Series(cells, dtype="uint64"), npartitions=parts)
    got = W.vmr_round_fast("DASK", len(cells), lazy, -1).compute()
    assert got.dtype == "uint64" and got.tolist() == [0, 0, 0, 0, 0, 10, 10, 2**64 - 16, 20]
    assert W.vmr_round_fast("DASK", len(cells), lazy, -20).compute().tolist() == [0] * len(cells)
    with pytest.raises(OverflowError, match="ROUND of the cell 18446744073709551600"):
        W.vmr_round_fast("DASK", len(cells), lazy, -19).compute()


# On Dask, a partition whose answers pass 2**53 answers in integers, its neighbours in floats: the
# declared type is whole numbers with a missing cell (a zero divisor's), so every value is kept as
# Dask joins the partitions.
DASK_REMAINDERS = [
    ("remainder", "int64", 2**62 + 3, "Int64"), ("remainder", "int64", pd.Series([2**62 + 3] * 2), "Int64"),
    ("remainder", "uint64", np.uint64(2**63 + 3), "UInt64"), ("remainder", "Int64", 2**62 + 3, "Int64"),
    ("remainder", "int64[pyarrow]", 2**62 + 3, "Int64"), ("mod", "int64", np.uint64(2**63 + 3), "UInt64"),
    ("mod", "uint64", pd.Series([np.int64(2**62 + 3)] * 2), "Int64"),
]


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("name, dtype, divisor, declared", DASK_REMAINDERS)
def test_whole_numbers_past_2_53_keep_their_values_across_dask_partitions(name, dtype, divisor, declared):
    cells = list(range(1, 1500)) + [2**62 + 1, 7]
    col = pd.Series(cells, dtype=dtype, name="a")
    lazy = dd.from_pandas(col, npartitions=3)
    plain = [int(divisor[0] if isinstance(divisor, pd.Series) else divisor)] * len(cells)
    if isinstance(divisor, pd.Series):
        plain[5] = 0  # a zero divisor, missing in the answer
        divisor = dd.from_pandas(pd.Series(plain, dtype=divisor.dtype, name="a"), npartitions=3)
    got = getattr(W, f"vmr_{name}_fast")("DASK", len(cells), lazy, divisor)
    assert str(got.dtype) == declared
    computed = got.compute()
    assert str(computed.dtype) == declared and computed.name == "a"
    want = [getattr(W, f"vmr_{name}")(x, y) if y else None for x, y in zip(cells, plain)]
    assert [None if pd.isna(v) else int(v) for v in computed.tolist()] == want


def test_small_whole_numbers_on_dask_stay_floats():
    lazy = dd.from_pandas(pd.Series(range(-5, 2000), dtype="int64"), npartitions=3)
    got = W.vmr_remainder_fast("DASK", 2005, lazy, 2**53)
    assert got.dtype == "float64" and got.compute().dtype == "float64"
    got = W.vmr_remainder_fast("DASK", 2005, lazy, dd.from_pandas(pd.Series(range(1, 2006), dtype="int32"), npartitions=3))
    assert got.dtype == "float64" and got.compute().dtype == "float64"


# A zero divisor's row is missing on every kind and partitioning, whatever the other rows hold:
# beside answers floats hold (NaN) as beside answers kept exact in whole numbers (<NA>), where
# numpy's integers said 0, pandas' NaN (in floats, rounding the other rows past 2**53) and the
# exact kernel 0 or NaN by the other rows. The other rows are the scalar form's host answers.
BIG, DIVISOR = 2**62 + 1, 2**60 + 3
ZERO_DIVISORS = [
    (name, kind, d_kind, late)
    for name in ["mod", "remainder"]
    for kind in ["int64", "uint64", "Int64", "UInt64", "int64[pyarrow]", "uint64[pyarrow]", "int32", "ndarray"]
    for d_kind in ["int64", "uint64", "Int64", 0]
    for late in [False, True]
]


def zero_divisor_operands(kind, d_kind, late, rows=3000):
    cells = [BIG - i if late else 5 + i for i in range(rows)]  # answers past 2**53 or small ones
    divisors = [DIVISOR if late else 7] * rows
    divisors[rows - 2] = 0
    if kind == "int32":
        cells = [c % 2**30 for c in cells]
    col = np.array(cells, dtype="int64") if kind == "ndarray" else pd.Series(cells, dtype=kind, name="a")
    d = 0 if d_kind == 0 else pd.Series(divisors, dtype=d_kind, name="a")
    return col, d, cells, [0] * rows if d_kind == 0 else divisors


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("name, kind, d_kind, late", ZERO_DIVISORS)
def test_a_zero_divisor_answers_missing_whatever_the_other_rows(name, kind, d_kind, late):
    col, d, cells, divisors = zero_divisor_operands(kind, d_kind, late)
    got = getattr(W, f"vmr_{name}_fast")("PANDAS", len(cells), col, d)
    values = list(got)
    for i, (x, y) in enumerate(zip(cells, divisors)):
        if y == 0:
            assert pd.isna(values[i]), (i, values[i])
        else:
            assert not pd.isna(values[i]) and int(values[i]) == getattr(W, f"vmr_{name}")(x, y), (i, values[i])


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("name", ["mod", "remainder"])
@pytest.mark.parametrize("kind", ["int64", "uint64", "Int64", "int32"])
def test_a_zero_divisor_answers_missing_on_dask_partitions(name, kind):
    col, d, cells, divisors = zero_divisor_operands(kind, "int64", True)
    cells[:1000] = [5 + i for i in range(1000)]  # a first partition whose answers floats hold
    col = pd.Series(cells, dtype=kind, name="a")
    d[5] = 0
    divisors[5] = 0
    got = getattr(W, f"vmr_{name}_fast")("DASK", len(cells), dd.from_pandas(col, npartitions=3),
                                         dd.from_pandas(d, npartitions=3))
    computed = got.compute(scheduler="threads")
    assert str(computed.dtype) == str(got.dtype)
    want = [getattr(W, f"vmr_{name}")(x, y) if y else None for x, y in zip(cells, divisors)]
    assert [None if pd.isna(v) else int(v) for v in computed.tolist()] == want


# SQUARE and ABS answer and check a column in one pass: numpy's answer to the last row, the
# refusal naming the cell the extremes name (the smallest first), a missing cell never refused
# whatever value pandas keeps under it.
ROWS = 5000
FUSED_TYPES = ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64"]


def fused_column(kind, dtype, cells):
    values = np.array(cells, dtype=dtype)
    if kind == "array":
        return values
    if kind == "strided array":
        doubled = np.repeat(values, 2)
        return doubled[::2]
    if kind == "Series":
        return pd.Series(values, index=np.arange(len(values))[::-1], name="n")
    return pd.Series(pd.array(values, dtype=dtype.capitalize().replace("Uint", "UInt")), name="n")


def largest_fit(name, dtype):
    info = np.iinfo(dtype)
    return int(np.sqrt(float(info.max))) if name == "square" else int(info.max)


@pytest.mark.parametrize("kind", ["array", "strided array", "Series", "nullable"])
@pytest.mark.parametrize("dtype", FUSED_TYPES)
@pytest.mark.parametrize("name", ["square", "abs"])
def test_square_and_abs_in_one_pass_answer_as_numpy_to_the_last_row(name, dtype, kind):
    info = np.iinfo(dtype)
    fit = largest_fit(name, dtype)
    while fit * fit > info.max and name == "square":
        fit -= 1
    low = 0 if info.min == 0 else (-fit if name == "square" else info.min + 1)
    cells = np.random.default_rng(1).integers(low, fit, ROWS, endpoint=True, dtype=dtype)
    cells[-1] = fit
    col = fused_column(kind, dtype, cells)
    ufunc = np.square if name == "square" else np.absolute
    got = getattr(W, f"vmr_{name}_fast")("PANDAS", ROWS, col)
    if isinstance(col, pd.Series):
        pd.testing.assert_series_equal(got, ufunc(col))
    else:
        assert type(got) is np.ndarray and got.dtype == col.dtype
        np.testing.assert_array_equal(got, ufunc(col))
    past = name == "square" or info.min < 0
    if not past:
        return
    wrapping = int(info.min) if name == "abs" else fit + 1
    if wrapping > info.max:
        return
    cells[-1] = wrapping
    with pytest.raises(OverflowError, match=f"of the cell {wrapping} is past the range"):
        getattr(W, f"vmr_{name}_fast")("PANDAS", ROWS, fused_column(kind, dtype, cells))


@pytest.mark.parametrize("name, cells, named", [
    ("square", [3, 2**62, -2**62, 5], -2**62),  # both extremes past: the smallest is named
    ("square", [3, 2**62, -2, 5], 2**62),
    ("abs", [7, -2**63, 2**63 - 1], -2**63),
])
def test_one_pass_names_the_cell_the_extremes_name(name, cells, named):
    for col in (np.array(cells), pd.Series(cells, dtype="Int64")):
        with pytest.raises(OverflowError, match=f"of the cell {named} is past"):
            getattr(W, f"vmr_{name}_fast")("PANDAS", len(cells), col)


@pytest.mark.parametrize("name", ["square", "abs"])
def test_a_missing_cell_under_a_value_past_the_range_is_answered_missing(name):
    kept = np.array([3, -2**63, 4] * 2000, dtype="int64")  # pandas keeps any value under a missing cell
    gone = np.tile([False, True, False], 2000)
    col = pd.Series(pd.arrays.IntegerArray(kept, gone), name="n")
    col.attrs["unit"] = "m"
    got = getattr(W, f"vmr_{name}_fast")("PANDAS", len(col), col)
    want = pd.Series([9 if name == "square" else 3, None, 16 if name == "square" else 4] * 2000, dtype="Int64", name="n")
    pd.testing.assert_series_equal(got, want)
    assert got.attrs == {"unit": "m"}
    assert not np.shares_memory(got.array._mask, col.array._mask)
    # a present cell past the range beside the missing ones, in the last row, is refused
    kept[-1], gone[-1] = -2**63, False
    with pytest.raises(OverflowError, match=f"of the cell {-2**63} is past"):
        getattr(W, f"vmr_{name}_fast")("PANDAS", len(col), pd.Series(pd.arrays.IntegerArray(kept, gone)))
