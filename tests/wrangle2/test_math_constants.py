"""PI RAND RANDBETWEEN CREATE_INDICES."""
import decimal
import random

import numpy as np
import pytest

from velmoracore.wrangle2 import WrangleC2


def test_pi():
    assert WrangleC2.vmr_pi() == 3.141592653589793 and type(WrangleC2.vmr_pi()) is float
    got = WrangleC2.vmr_pi_fast("PANDAS", 1000)
    assert type(got) is float and got == 3.141592653589793
    assert WrangleC2.vmr_pi_fast(engine="DASK", row_count=0) == 3.141592653589793


def test_rand_draws_from_the_process_wide_generator():
    random.seed(11)
    got = [WrangleC2.vmr_rand() for _ in range(200)]
    random.seed(11)
    assert got == [random.uniform(0, 1) for _ in range(200)]
    assert all(0 <= v < 1 for v in got) and len(set(got)) == 200


@pytest.mark.parametrize("bottom, top", [(1, 6), (1.0, 6.0), (6, 1), (True, 3), (decimal.Decimal("1.5"), np.int64(4))])
def test_randbetween_is_uniform_between_the_bounds(bottom, top):
    random.seed(5)
    got = [WrangleC2.vmr_randbetween(bottom, top) for _ in range(200)]
    random.seed(5)
    assert got == [random.uniform(float(bottom), float(top)) for _ in range(200)]
    low, high = sorted((float(bottom), float(top)))
    assert all(type(v) is float and low <= v <= high for v in got)
    assert any(v != int(v) for v in got)


def test_randbetween_equal_bounds_and_refusals():
    assert WrangleC2.vmr_randbetween(5, 5) == 5.0
    state = random.getstate()
    for bounds in [("1", 6), (1, None)]:
        with pytest.raises(TypeError):
            WrangleC2.vmr_randbetween(*bounds)
    assert random.getstate() == state  # refused before any draw


@pytest.mark.parametrize("fn, args", [(WrangleC2.vmr_rand, (1,)), (WrangleC2.vmr_pi, (1,)),
                                      (WrangleC2.vmr_create_indices, (1,)), (WrangleC2.vmr_randbetween, (1,))])
def test_argument_counts(fn, args):
    with pytest.raises(TypeError):
        fn(*args)


def test_create_indices():
    assert WrangleC2.vmr_create_indices() == 0
    got = WrangleC2.vmr_create_indices_fast("PANDAS", 3)
    assert type(got) is np.ndarray and got.shape == (3, 1) and got.ravel().tolist() == [0, 1, 2]
    np.testing.assert_array_equal(got, np.indices((3, 1))[0])
    assert WrangleC2.vmr_create_indices_fast("PANDAS", 0).shape == (0, 1)
    with pytest.raises(ValueError):
        WrangleC2.vmr_create_indices_fast("PANDAS", -1)
    with pytest.raises(TypeError):
        WrangleC2.vmr_create_indices_fast("PANDAS", 3.0)
