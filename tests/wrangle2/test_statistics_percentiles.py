"""STATISTICS: percentiles and quartiles, against numpy.percentile and numpy.quantile."""
import math

import numpy as np
import pytest

from formula_cases import NAN, Raises, check, same_value
from velmoracore.wrangle2 import WrangleC2

W = WrangleC2
F = np.float64
PCT = "Wrong % argument "
QRT = "Wrong quart argument, requires 0,1,2,3,4. Got "


CASES = [
    ("vmr_percentile", (1, 2, 3, 4, 0.25), F(1.75)),
    ("vmr_percentile", (1, 2, 3, 4, 0.5), F(2.5)),
    ("vmr_percentile", (1, 2, 3, 4, 0), F(1.0)),
    ("vmr_percentile", (1, 2, 3, 4, 1), F(4.0)),
    ("vmr_percentile_inc", (1, 2, 3, 4, 0.25), F(1.75)),
    ("vmr_percentile", (4, 1, 3, 2, 0.5), F(2.5)),
    ("vmr_percentile", (7, 0.3), F(7.0)),
    ("vmr_percentile", (True, False, 0.5), F(0.5)),
    ("vmr_percentile", (1, NAN, 3, 0.5), F(NAN)),
    ("vmr_percentile", (1, 2, 1.5), Raises(ValueError, PCT + "1.5")),
    ("vmr_percentile", (1, 2, 50), Raises(ValueError, PCT + "50.0")),
    ("vmr_percentile", (1, 2, -0.1), Raises(ValueError, PCT + "-0.1")),
    ("vmr_percentile", ("a", 2, 1.5), Raises(ValueError, PCT + "1.5")),
    ("vmr_percentile", ("a", 2, 0.5), Raises(ValueError, "could not convert string to float: 'a'")),
    ("vmr_percentile", (1, 2, "x"), Raises(ValueError)),
    ("vmr_percentile", (1, 2, NAN), Raises(ValueError, "Percentiles must be in the range [0, 100]")),
    ("vmr_percentile", (0.5,), Raises(IndexError)),
    ("vmr_percentile", (), Raises(IndexError)),
    ("vmr_quartile", (1, 2, 3, 4, 1), F(1.75)),
    ("vmr_quartile", (1, 2, 3, 4, 3), F(3.25)),
    ("vmr_quartile", (1, 2, 3, 4, 0), F(1.0)),
    ("vmr_quartile", (1, 2, 3, 4, 4), F(4.0)),
    ("vmr_quartile_inc", (1, 2, 3, 4, 3), F(3.25)),
    ("vmr_quartile", (1, 2, 3, 4, "2"), F(2.5)),
    ("vmr_quartile", (1, 2, 3, 4, True), F(1.75)),
    ("vmr_quartile", (1, 2, 5), Raises(ValueError, QRT + "5.0")),
    ("vmr_quartile", (1, 2, 2.5), Raises(ValueError, QRT + "2.5")),
    ("vmr_quartile", (1, 2, NAN), Raises(ValueError, QRT + "nan")),
    ("vmr_quartile", (1, 2, -1), Raises(ValueError, QRT + "-1.0")),
    # The exclusive method: rank p * (n + 1), from 1 to n.
    ("vmr_percentile_exc", (1, 2, 3, 4, 0.25), F(1.25)),
    ("vmr_percentile_exc", (1, 2, 3, 4, 0.2), F(1.0)),
    ("vmr_percentile_exc", (1, 2, 3, 4, 0.8), F(4.0)),
    ("vmr_percentile_exc", (4, 3, 2, 1, 0.5), F(2.5)),
    ("vmr_percentile_exc", (7, 0.5), F(7.0)),
    ("vmr_percentile_exc", (1, 2, 3, 4, 0.1), Raises(ValueError, PCT + "0.1")),
    ("vmr_percentile_exc", (1, 2, 3, 4, 0.9), Raises(ValueError, PCT + "0.9")),
    ("vmr_percentile_exc", (1, 2, 3, 4, 0), Raises(ValueError, PCT + "0.0")),
    ("vmr_percentile_exc", (1, 2, 3, 4, 1), Raises(ValueError, PCT + "1.0")),
    ("vmr_percentile_exc", ("a", 0.5), Raises(ValueError, "could not convert string to float: 'a'")),
    ("vmr_percentile_exc", ("a", 0.9), Raises(ValueError, PCT + "0.9")),
    ("vmr_percentile_exc", (0.5,), Raises(ValueError, PCT + "0.5")),
    ("vmr_quartile_exc", (1, 2, 3, 4, 1), F(1.25)),
    ("vmr_quartile_exc", (1, 2, 3, 4, 2), F(2.5)),
    ("vmr_quartile_exc", (1, 2, 3, 4, 3), F(3.75)),
    ("vmr_quartile_exc", (1, 2, 3, 4, 0), Raises(ValueError, QRT + "0.0")),
    ("vmr_quartile_exc", (1, 2, 3, 4, 4), Raises(ValueError, QRT + "4.0")),
    ("vmr_quartile_exc", (1, 2, 1), Raises(ValueError, QRT + "1.0")),
]


@pytest.mark.parametrize("method, args, expected", CASES)
def test_formulas(method, args, expected):
    check(method, args, expected)


def samples(seed, count=300):
    rng = np.random.default_rng(seed)
    for _ in range(count):
        n = int(rng.integers(1, 12))
        kind = rng.integers(0, 3)
        if kind == 0:
            yield [float(v) for v in rng.normal(0, 100, n)]
        elif kind == 1:
            yield [int(v) for v in rng.integers(-5, 5, n)]
        else:
            yield [float(v) * 10.0 ** int(e) for v, e in zip(rng.normal(0, 1, n), rng.integers(-300, 300, n))]


@pytest.mark.parametrize("seed", range(4))
def test_inclusive_forms_are_numpys_bit_for_bit(seed):
    rng = np.random.default_rng(100 + seed)
    for data in samples(seed):
        for k in list(rng.random(3)) + [0.0, 0.5, 1.0, 1 / 3]:
            expected = np.percentile(data, k * 100)
            assert same_value(W.vmr_percentile(*data, k), expected) and same_value(W.vmr_percentile_inc(*data, k), expected)
        for quart in range(5):
            expected = np.quantile(data, quart / 4)
            assert same_value(W.vmr_quartile(*data, quart), expected) and same_value(W.vmr_quartile_inc(*data, quart), expected)


@pytest.mark.parametrize("seed", range(4))
def test_exclusive_forms_are_numpys_weibull_method_within_range(seed):
    rng = np.random.default_rng(200 + seed)
    for data in samples(seed):
        n = len(data)
        for k in list(rng.random(4)) + [q / 4 for q in range(5)]:
            if 1 <= k * (n + 1) <= n:
                assert same_value(W.vmr_percentile_exc(*data, k), np.percentile(data, k * 100, method="weibull"))
            elif not math.isclose(k * (n + 1), 1) and not math.isclose(k * (n + 1), n):
                with pytest.raises(ValueError, match="Wrong % argument"):
                    W.vmr_percentile_exc(*data, k)
        for quart in (1, 2, 3):
            if 1 <= quart / 4 * (n + 1) <= n:
                assert same_value(W.vmr_quartile_exc(*data, quart), np.quantile(data, quart / 4, method="weibull"))
