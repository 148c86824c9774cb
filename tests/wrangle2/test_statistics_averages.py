"""STATISTICS: averages, modes and the harmonic mean."""
import math
import statistics

import numpy as np
import pytest

from formula_cases import NAN, Raises, check, outcome, same_value
from velmoracore.wrangle2 import WrangleC2

W = WrangleC2
SE = statistics.StatisticsError


CASES = [
    ("vmr_average", (1, 2, 4), 2.3333333333333335),
    ("vmr_average", ("2", 4), 3.0),
    ("vmr_average", (True, 0), 0.5),
    ("vmr_average", (1e308, 1e308), math.inf),  # plain double sums, as the host's sum
    ("vmr_average", (0.1, 0.2, 0.3), (0.1 + 0.2 + 0.3) / 3),
    ("vmr_average", ("x", 1), Raises(ValueError, "could not convert string to float: 'x'")),
    ("vmr_average", (None,), Raises(TypeError)),
    ("vmr_average", (), Raises(ZeroDivisionError, "division by zero")),
    ("vmr_average", (NAN, 1), NAN),
    ("vmr_averagea", ("x", 4), 2.0),
    ("vmr_averagea", (True, False, None), 0.3333333333333333),
    ("vmr_averagea", ("6", 2), 4.0),
    ("vmr_averagea", (), Raises(ZeroDivisionError, "division by zero")),
    # MODE: the most frequent value; of values as frequent, the first met.
    ("vmr_mode", (1, 2, 2, 3), 2),
    ("vmr_mode", (1, 1.0, 2), 1),
    ("vmr_mode", (1.0, 1, True, 2), 1.0),
    ("vmr_mode", ("a", "a", "b"), "a"),
    ("vmr_mode", (3, 3, 1, 1), 3),
    ("vmr_mode", (1, 1, 3, 3, 3), 3),
    ("vmr_mode", ("b", "a", "a", "b"), "b"),
    ("vmr_mode", (7,), 7),
    ("vmr_mode", (1, 2), Raises(SE, "no unique mode; found 2 equally common values")),
    ("vmr_mode", (1, 2, 3), Raises(SE, "no unique mode; found 3 equally common values")),
    ("vmr_mode", (), Raises(SE, "no mode for empty data")),
    ("vmr_mode", ([1], [1]), Raises(TypeError, "unhashable type: 'list'")),
    ("vmr_mode_sngl", (3, 3, 1, 1), 3),
    ("vmr_mode_sngl", (1, 2), Raises(SE)),
    ("vmr_harmean", (1, 2, 4), 1.7142857142857142),
    ("vmr_harmean", (5,), 5),
    ("vmr_harmean", (2.5,), 2.5),
    ("vmr_harmean", (0, 4), 0),
    ("vmr_harmean", (0, -1), 0),
    ("vmr_harmean", (True, 2), 1.3333333333333333),
    ("vmr_harmean", (4, -1), Raises(SE, "harmonic mean does not support negative values")),
    ("vmr_harmean", (-1,), Raises(SE, "harmonic mean does not support negative values")),
    ("vmr_harmean", (), Raises(SE, "harmonic_mean requires at least one data point")),
    ("vmr_harmean", ("2", 4), Raises(TypeError)),
    ("vmr_harmean", ("2",), Raises(TypeError, "unsupported type")),
    ("vmr_harmean", (NAN, 2), NAN),
    ("vmr_harmean", (math.inf, math.inf), Raises(SE)),
]


@pytest.mark.parametrize("method, args, expected", CASES)
def test_formulas(method, args, expected):
    check(method, args, expected)


def samples(seed, count=300):
    rng = np.random.default_rng(seed)
    for _ in range(count):
        n = int(rng.integers(1, 9))
        kind = rng.integers(0, 4)
        if kind == 0:
            yield [float(v) for v in rng.uniform(0.001, 1000, n)]
        elif kind == 1:
            yield [int(v) for v in rng.integers(1, 20, n)]
        elif kind == 2:
            yield [float(v) * 10.0 ** int(e) for v, e in zip(rng.uniform(0.1, 1, n), rng.integers(-300, 300, n))]
        else:
            yield [float(v) for v in rng.integers(0, 3, n)] + [int(rng.integers(-2, 3))]


@pytest.mark.parametrize("seed", range(4))
def test_harmonic_mean_is_the_hosts_bit_for_bit(seed):
    for data in samples(seed):
        assert same_value(outcome(lambda d: W.vmr_harmean(*d), data), outcome(statistics.harmonic_mean, data)), data


@pytest.mark.parametrize("seed", range(4))
def test_mode_is_the_hosts_first_mode_unless_no_value_repeats(seed):
    for data in samples(seed):
        ints = [int(v) % 4 for v in data]
        expected = outcome(statistics.mode, ints)
        if len(ints) > 1 and max(map(ints.count, ints)) == 1:  # no value repeats
            expected = SE
        assert same_value(outcome(lambda d: W.vmr_mode(*d), ints), expected), ints
