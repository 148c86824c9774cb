"""STATISTICS: argument conversions, extremes, k-th values, ranks and permutations."""
import math

import numpy as np
import pytest

from formula_cases import NAN, Raises, check
from velmoracore.wrangle2 import WrangleC2

W = WrangleC2


CASES = [
    # MAX, MIN, MAXA, MINA: floats; NaN values are missing, wherever they stand.
    ("vmr_max", (), None),
    ("vmr_max", (1, 3, 2), 3.0),
    ("vmr_max", ("7",), 7.0),
    ("vmr_max", (" 1e3 ", "-inf"), 1000.0),
    ("vmr_max", ("١٢", "1_000"), 1000.0),
    ("vmr_max", (np.int64(4), np.float32(2.5)), 4.0),
    ("vmr_max", (1, "x"), Raises(ValueError, "could not convert string to float: 'x'")),
    ("vmr_max", (1, None), Raises(TypeError)),
    ("vmr_max", (10**400,), Raises(OverflowError)),
    ("vmr_max", (NAN, 5), 5.0),
    ("vmr_max", (5, NAN), 5.0),
    ("vmr_max", (NAN, NAN), NAN),
    ("vmr_min", (NAN, 5, 2), 2.0),
    ("vmr_min", (5, NAN, 2), 2.0),
    ("vmr_min", (True, 2), 1.0),
    ("vmr_maxa", (-5, "x"), 0.0),
    ("vmr_maxa", (True, 0.5), 1.0),
    ("vmr_maxa", ("3", [1]), 3.0),
    ("vmr_maxa", (NAN, -1), -1.0),
    ("vmr_mina", (5, None), 0.0),
    ("vmr_mina", (False, 2), 0.0),
    ("vmr_mina", (), None),
    # LARGE and SMALL: k last, values unconverted.
    ("vmr_large", (4, 9, 9, 1, 2), 9),
    ("vmr_large", (4, 9, 9, 1, 3), 4),
    ("vmr_small", (5, 3, 8, 3), 8),
    ("vmr_small", (5, 3, 8, 1), 3),
    ("vmr_large", (7, 1), 7),
    ("vmr_large", (1, 1.0, 1), 1.0),  # equal values keep their order, as the host's stable sort
    ("vmr_small", (1, 1.0, 1), 1),
    ("vmr_large", ("10", "9", 1), "9"),
    ("vmr_large", (2.5, True, 2), True),
    ("vmr_large", (NAN, 5, 3, 1), 5),
    ("vmr_large", (5, NAN, 3, 1), 5),
    ("vmr_small", (NAN, 5, 3, 1), 3),
    ("vmr_large", (NAN, NAN, 1), NAN),
    ("vmr_large", (NAN, 5, 2), NAN),  # fewer values than k once the missing ones are left out
    ("vmr_large", (np.float64(2.0), np.float64(NAN), 3, 1), 3),
    ("vmr_large", (2**60, 2**60 + 1, 1), 2**60 + 1),
    ("vmr_large", (5, 3, 0), Raises(ValueError, "Wrong Kth largest: 0")),
    ("vmr_large", (5, 3, 3), Raises(ValueError, "Wrong Kth largest: 3")),
    ("vmr_small", (5, 3, 3), Raises(ValueError, "Wrong Kth smallest: 3")),
    ("vmr_small", (5, 3, -1), Raises(ValueError, "Wrong Kth smallest: -1")),
    ("vmr_large", (1,), Raises(ValueError, "Wrong Kth largest: 1")),
    ("vmr_large", (), Raises(IndexError)),
    ("vmr_large", (5, 3, 2.0), Raises(TypeError, "list indices must be integers or slices, not float")),
    ("vmr_large", (5, 3, "1"), Raises(TypeError)),
    ("vmr_large", ("a", 1, 1), Raises(TypeError)),
    # RANK and RANK_EQ: the rank of the first argument, 1 for the largest.
    ("vmr_rank", (9, 4, 9, 2), 1),
    ("vmr_rank", (4, 4, 9, 2), 2),
    ("vmr_rank", (2, 4, 9, 2), 3),
    ("vmr_rank", (4, 9, 4, 9, 4, 2), 3),  # ties share the best rank
    ("vmr_rank", (4.0, 4, 9, 2), 2),
    ("vmr_rank", (1.5, 1.5, 1.9), 2),  # not truncated first
    ("vmr_rank", ("b", "a", "b", "c"), 2),
    ("vmr_rank", (4, NAN, 4, 9), 2),
    ("vmr_rank", (NAN, 4, 9), NAN),
    ("vmr_rank", (5, 4, 9, 2), Raises(ValueError, "Wrong number to rank, it is not among the values: 5")),
    ("vmr_rank", (5,), Raises(ValueError)),
    ("vmr_rank", (), Raises(IndexError)),
    ("vmr_rank", (9, 4, "9", 2), Raises(TypeError)),
    ("vmr_rank_eq", (9, 4, "9", 2), 1),
    ("vmr_rank_eq", ("4", 4, 9, 2), 2),
    ("vmr_rank_eq", (1.9, 1.9, 1), 1),
    ("vmr_rank_eq", (3, 4, 9), Raises(ValueError, "Wrong number to rank, it is not among the values: 3.0")),
    ("vmr_rank_eq", (4, "x", 4), Raises(ValueError, "could not convert string to float: 'x'")),
    # PERMUT: exact integers, no negative arguments.
    ("vmr_permut", (5, 2), 20),
    ("vmr_permut", (5, 0), 1),
    ("vmr_permut", (0, 0), 1),
    ("vmr_permut", (5, 5), 120),
    ("vmr_permut", (5.9, 2.2), 20),
    ("vmr_permut", ("7", True), 7),
    ("vmr_permut", (30, 20), math.perm(30, 20)),
    ("vmr_permut", (10**20, 2), 10**20 * (10**20 - 1)),
    ("vmr_permut", (200, 200), math.factorial(200)),
    ("vmr_permut", (5, -1), Raises(ValueError, "PERMUT takes no negative numbers, got -1")),
    ("vmr_permut", (-1, 0), Raises(ValueError, "PERMUT takes no negative numbers, got -1")),
    ("vmr_permut", (5, 6), Raises(ValueError, "factorial() not defined for negative values")),
    ("vmr_permut", ("x", 1), Raises(ValueError)),
    ("vmr_permut", (math.inf, 1), Raises(OverflowError)),
    ("vmr_permut", (10**6, 10**6), Raises(OverflowError, "PERMUT result has more than 4300 digits")),
    ("vmr_permut", (10**5000, 1), Raises(OverflowError, "PERMUT result has more than 4300 digits")),
    # PERMUTATIONA: x ** y on integers.
    ("vmr_permutationa", (3, 2), 9),
    ("vmr_permutationa", (0, 0), 1),
    ("vmr_permutationa", (2, -1), 0.5),
    ("vmr_permutationa", (-2, 3), -8),
    ("vmr_permutationa", (3.7, 2.9), 9),
    ("vmr_permutationa", (2, 4000), 2**4000),
    ("vmr_permutationa", (1, 10**30), 1),
    ("vmr_permutationa", (0, -1), Raises(ZeroDivisionError)),
    ("vmr_permutationa", (10, 10**9), Raises(OverflowError, "PERMUTATIONA result has more than 4300 digits")),
    ("vmr_permutationa", (10, 4300), Raises(OverflowError, "PERMUTATIONA result has more than 4300 digits")),
    ("vmr_permutationa", (10, 4299), 10**4299),
]


@pytest.mark.parametrize("method, args, expected", CASES)
def test_formulas(method, args, expected):
    check(method, args, expected)


@pytest.mark.parametrize("method", ["vmr_max", "vmr_mina", "vmr_large", "vmr_rank"])
def test_keywords_are_refused(method):
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        getattr(W, method)(1, 2, k=1)


def test_permut_takes_keywords():
    assert W.vmr_permut(y=2, x=4) == 12 and W.vmr_permutationa(x=2, y=3) == 8


@pytest.mark.parametrize("seed", range(20))
def test_extremes_do_not_depend_on_order(seed):
    rng = np.random.default_rng(seed)
    values = [float(v) for v in rng.integers(-5, 5, 7)] + [NAN, NAN]
    for _ in range(5):
        rng.shuffle(values)
        assert W.vmr_max(*values) == max(v for v in values if v == v)
        assert W.vmr_min(*values) == min(v for v in values if v == v)
        kept = sorted(v for v in values if v == v)
        assert W.vmr_large(*values, 2) == kept[-2] and W.vmr_small(*values, 3) == kept[2]


@pytest.mark.parametrize("seed", range(20))
def test_large_small_and_rank_against_sorting(seed):
    rng = np.random.default_rng(seed)
    values = [int(v) if i % 2 else float(v) for i, v in enumerate(rng.integers(-3, 3, 9))]
    ordered = sorted(values)
    for k in range(1, len(values) + 1):
        got = W.vmr_large(*values, k)
        assert got == ordered[-k] and type(got) is type(ordered[-k])
        got = W.vmr_small(*values, k)
        assert got == ordered[k - 1] and type(got) is type(ordered[k - 1])
    for v in values:
        assert W.vmr_rank(v, *values) == 1 + sum(x > v for x in values)
        assert W.vmr_rank_eq(v, *values) == 1 + sum(x > v for x in values)
