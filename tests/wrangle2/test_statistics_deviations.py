"""STATISTICS: variances and standard deviations (against the host's statistics module) and AVEDEV."""
import math
import statistics

import numpy as np
import pytest

from formula_cases import NAN, Raises, check, outcome, same_value
from velmoracore.wrangle2 import WrangleC2

W = WrangleC2
SE = statistics.StatisticsError
VALUES = (2, 4, 4, 4, 5, 5, 7, 9)


CASES = [
    ("vmr_var", (1, 2, 3, 4), 1.6666666666666667),
    ("vmr_varp", (1, 2, 3, 4), 1.25),
    ("vmr_var", VALUES, 4.571428571428571),
    ("vmr_var_s", VALUES, 4.571428571428571),
    ("vmr_varp", VALUES, 4.0),
    ("vmr_var_p", VALUES, 4.0),
    ("vmr_stdev", VALUES, 2.138089935299395),
    ("vmr_stdevp", VALUES, 2.0),
    ("vmr_stdev_p", VALUES, 2.0),
    ("vmr_avedev", VALUES, 1.5),
    ("vmr_var", ("2", "4"), 2.0),
    ("vmr_vara", ("2", "4"), 2.0),
    ("vmr_vara", (True, False, "x", 3), 2.0),
    ("vmr_var", (True, False, "x", 3), Raises(ValueError, "could not convert string to float: 'x'")),
    ("vmr_stdev_s", ("x", 1, 3), 1.4142135623730951),
    ("vmr_stdev_s", ("x", None, 1), Raises(SE, "stdev requires at least two data points")),
    ("vmr_stdev", ("x", 1, 3), Raises(ValueError)),
    # STDEV_P and VAR_P read texts as STDEVP and VARP do.
    ("vmr_stdev_p", ("x", 2), Raises(ValueError, "could not convert string to float: 'x'")),
    ("vmr_stdev_p", (True, False), 0.5),
    ("vmr_stdevpa", ("x", 2), 1.0),
    ("vmr_stdeva", (None, 2), 1.4142135623730951),
    ("vmr_varp", (None, 2), Raises(TypeError)),
    ("vmr_varpa", (True, True), 0),
    ("vmr_varpa", (True, False), 0.25),
    ("vmr_vara", (True, False, "x"), 0.3333333333333333),
    ("vmr_vara", (True, False, True), 0.3333333333333333),
    ("vmr_vara", (True, True, False, False), 0.3333333333333333),
    ("vmr_vara", (True, False, True, False, True, False), 0.3),
    ("vmr_varpa", (True, True, False, False), 0.25),
    ("vmr_stdevpa", (True, True), 0.0),
    ("vmr_varp", (5,), 0.0),
    ("vmr_stdevp", (5,), 0.0),
    ("vmr_avedev", (5,), 0.0),
    ("vmr_var", (5,), Raises(SE, "variance requires at least two data points")),
    ("vmr_stdev", (5,), Raises(SE, "stdev requires at least two data points")),
    ("vmr_avedev", (), Raises(ZeroDivisionError, "division by zero")),
    ("vmr_varp", (), Raises(SE, "pvariance requires at least one data point")),
    ("vmr_stdevp", (), Raises(SE, "pstdev requires at least one data point")),
    ("vmr_var", (1e308, -1e308), Raises(OverflowError)),
    ("vmr_stdev", (1e308, -1e308), 1.4142135623730952e308),
    ("vmr_var", (1.0, math.inf), math.inf),
    ("vmr_var", (1.0, NAN), NAN),
    # The host's stdev fails on an infinite value; its square root of the variance stands instead.
    ("vmr_stdev", (1.0, math.inf), math.inf),
    ("vmr_stdevp", (1.0, NAN), NAN),
    ("vmr_avedev", (1, NAN), NAN),
]


@pytest.mark.parametrize("method, args, expected", CASES)
def test_formulas(method, args, expected):
    check(method, args, expected)


HOST = {
    "vmr_var": "variance", "vmr_var_s": "variance", "vmr_varp": "pvariance", "vmr_var_p": "pvariance",
    "vmr_stdev": "stdev", "vmr_stdevp": "pstdev", "vmr_stdev_p": "pstdev",
}
AWARE = {"vmr_vara": "variance", "vmr_varpa": "pvariance", "vmr_stdeva": "stdev", "vmr_stdevpa": "pstdev"}


def samples(seed, count=400):
    rng = np.random.default_rng(seed)
    for _ in range(count):
        n = int(rng.integers(1, 10))
        kind = rng.integers(0, 5)
        if kind == 0:
            yield [float(v) for v in rng.normal(100, 30, n)]
        elif kind == 1:
            yield [float(v) for v in rng.integers(-50, 50, n)]
        elif kind == 2:  # magnitudes across the whole double range, subnormals included
            yield [float(v) * 2.0 ** int(e) for v, e in zip(rng.normal(0, 1, n), rng.integers(-1074, 1000, n))]
        elif kind == 3:
            yield [round(float(v), 2) for v in rng.uniform(-1, 1, n)] + [0.1, 0.2]
        else:
            yield [1e16 + float(v) for v in rng.integers(0, 4, n)]


@pytest.mark.parametrize("seed", range(5))
@pytest.mark.parametrize("method", sorted(HOST))
def test_bit_for_bit_the_hosts_statistics(method, seed):
    host = getattr(statistics, HOST[method])
    for data in samples(seed):
        assert same_value(outcome(lambda d: getattr(W, method)(*d), data), outcome(host, data)), data


@pytest.mark.parametrize("method", sorted(AWARE))
def test_boolean_aware_forms_hand_the_host_integers(method):
    rng = np.random.default_rng(3)
    host = getattr(statistics, AWARE[method])
    for _ in range(300):
        cells = [[True, False, "x", None, 2.5, "4"][i] for i in rng.integers(0, 6, int(rng.integers(1, 7)))]
        values = [1 if c is True else 0 if c in (False, "x", None) else float(c) for c in cells]
        assert same_value(outcome(lambda d: getattr(W, method)(*d), cells), outcome(host, values)), cells


def plain_sum(values):
    """Left-to-right double additions (the host's sum() compensates its float additions from 3.12 on)."""
    total = 0.0
    for v in values:
        total += v
    return total


def test_avedev_is_plain_double_arithmetic():
    rng = np.random.default_rng(5)
    for _ in range(200):
        data = [float(v) for v in rng.normal(0, 1e3, int(rng.integers(1, 9)))]
        mean = plain_sum(data) / len(data)
        assert W.vmr_avedev(*data) == plain_sum(abs(v - mean) for v in data) / len(data)
