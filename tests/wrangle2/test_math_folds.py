"""SUM/NANSUM/PRODUCT/NANPROD column forms give, bit for bit, each row folded in argument order
from 0.0 (1.0) as numpy's reduction over the stacked columns folds it for columns of several rows,
for every operand count the fused loop takes and past it, on short and long columns, with float32,
integer and strided operands and single numbers."""
import numpy as np
import pandas as pd
import pytest

from velmoracore.wrangle2 import WrangleC2 as W

E = "PANDAS"


def folded(start, op, skip_nan):
    def reduction(columns):
        acc = np.full(len(columns[0]), start)
        for c in columns:
            c = np.asarray(c, dtype=float)
            acc = op(acc, np.where(np.isnan(c), start, c) if skip_nan else c)
        return acc
    return reduction


FORMS = [(W.vmr_sum_fast, folded(0.0, np.add, False)), (W.vmr_nansum_fast, folded(0.0, np.add, True)),
         (W.vmr_product_fast, folded(1.0, np.multiply, False)), (W.vmr_nanprod_fast, folded(1.0, np.multiply, True))]


def operands(rows, count, seed):
    rng = np.random.default_rng(seed)
    cols = []
    for k in range(count):
        v = rng.standard_normal(rows) * 10.0 ** rng.integers(-3, 4)
        v[rng.random(rows) < 0.05] = np.nan
        cols.append(pd.Series(v))
    return cols


def bits(a):
    return np.asarray(a, dtype=np.float64).view(np.int64)


@pytest.mark.parametrize("rows", [1, 7, (1 << 18) + 3])
@pytest.mark.parametrize("count", [1, 2, 5, 8, 9])
@pytest.mark.parametrize("form, reduction", FORMS)
def test_bit_for_bit_numpy(form, reduction, rows, count):
    cols = operands(rows, count, rows + count)
    want = reduction([c.to_numpy() for c in cols])
    if rows > 1:  # numpy's own reduction folds rows the same way
        numpy_form = {W.vmr_sum_fast: np.sum, W.vmr_nansum_fast: np.nansum, W.vmr_product_fast: np.prod,
                      W.vmr_nanprod_fast: np.nanprod}[form]
        np.testing.assert_array_equal(bits(numpy_form([c.to_numpy() for c in cols], axis=0, dtype="float")), bits(want))
    np.testing.assert_array_equal(bits(form(E, rows, *cols)), bits(want))


@pytest.mark.parametrize("form, reduction", FORMS)
def test_mixed_operands(form, reduction):
    rows = 1000
    base = operands(rows * 2, 2, 3)
    mixed = [base[0], pd.Series(base[1].to_numpy()[::2]), pd.Series(np.arange(rows, dtype=np.float32)),
             pd.Series(np.arange(rows, dtype=np.int64)), 2.5]
    mixed[0] = pd.Series(base[0].to_numpy()[:rows])
    stacked = [np.asarray(m.to_numpy() if hasattr(m, "to_numpy") else np.full(rows, m), dtype=float) for m in mixed]
    want = reduction(stacked)
    np.testing.assert_array_equal(bits(form(E, rows, *mixed)), bits(want))
