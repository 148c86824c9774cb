"""Object-column forms against the physical floor (floor.c: allocate and fill the result texts,
nothing else; for SUM a fused one-pass loop) and against pandas/numpy in the same run, on 1e6
rows; then the fixed cost of one call on 10 rows, and the per-call statistics."""

import numpy as np
import pandas as pd

import floor
from harness import ROWS, contest, per_call, text_cells
from velmoracore.wrangle2 import WrangleC2 as W

E = "PANDAS"


def column(alphabet, seed, rows=None):
    return pd.Series(text_cells(alphabet, seed, rows), dtype=object, name="t")


def same(a, b):
    pd.testing.assert_series_equal(a, b)


def main():
    f = floor.load()
    col = column("abcdefghij ABCDEFG 0123", 1)
    n = len(col)
    values = col.to_numpy()
    copy_floor = lambda: f.copy_texts(values)
    for name, ours, pandas in [
        ("UPPER", lambda: W.vmr_upper_fast(E, n, col), lambda: col.str.upper()),
        ("LOWER", lambda: W.vmr_lower_fast(E, n, col), lambda: col.str.lower()),
        ("TITLE", lambda: W.vmr_title_fast(E, n, col), lambda: col.str.title()),
        ("PROPER", lambda: W.vmr_proper_fast(E, n, col), lambda: col.str.title()),
    ]:
        contest(f"{name} (ascii)", ours, {"pandas": pandas}, check=same if name != "PROPER" else None, floor=copy_floor)

    other = column("klmnop QRSTU 456", 2)
    other_values = other.to_numpy()
    concat_floor = lambda: f.concat_texts(values, "-", other_values)
    for name, fn in [("CONCAT", W.vmr_concat_fast), ("TEXTCONCAT", W.vmr_textconcat_fast),
                     ("CONCATENATE", W.vmr_concatenate_fast)]:
        contest(f"{name} (col, '-', col)", lambda fn=fn: fn(E, n, col, "-", other), {"pandas": lambda: col + "-" + other},
                check=lambda a, b: same(a, b.rename(a.name)), floor=concat_floor)

    rng = np.random.default_rng(5)
    cols = [pd.Series(rng.random(ROWS) + 0.5) for _ in range(5)]
    cols[1][::17] = np.nan
    a, b, c, d, e = (s.to_numpy() for s in cols)
    bits = lambda x, y: np.testing.assert_array_equal(np.asarray(x).view(np.int64), np.asarray(y).view(np.int64))
    contest("SUM of 5 columns", lambda: W.vmr_sum_fast(E, n, *cols), {"numpy a+b+c+d+e": lambda: a + b + c + d + e},
            check=bits, floor=lambda: f.sum_columns(a, b, c, d, e))
    contest("NANSUM of 5 columns", lambda: W.vmr_nansum_fast(E, n, *cols),
            {"numpy nansum chain": lambda: np.nansum(np.stack([a, b, c, d, e]), axis=0),
             "numpy a+b+c+d+e": lambda: a + b + c + d + e})
    contest("PRODUCT of 5 columns", lambda: W.vmr_product_fast(E, n, *cols), {"numpy a*b*c*d*e": lambda: a * b * c * d * e},
            check=bits)
    contest("NANPROD of 5 columns", lambda: W.vmr_nanprod_fast(E, n, *cols), {"numpy a*b*c*d*e": lambda: a * b * c * d * e})

    contest("CONTAINS regex 'a.b'", lambda: W.vmr_contains_fast(E, n, col, "a.b"),
            {"pandas": lambda: col.str.contains("a.b")}, check=same)
    contest("CONTAINS regex 'ab+c'", lambda: W.vmr_contains_fast(E, n, col, "ab+c"),
            {"pandas": lambda: col.str.contains("ab+c")}, check=same)
    contest("COUNTT regex 'a[bc]'", lambda: W.vmr_countt_fast(E, n, col, "a[bc]"),
            {"pandas": lambda: col.str.count("a[bc]")}, check=same)
    contest("COUNTT regex 'de?f'", lambda: W.vmr_countt_fast(E, n, col, "de?f"),
            {"pandas": lambda: col.str.count("de?f")}, check=same)

    small = column("abcdefghij ABCDEFG 0123", 3, rows=10)
    nums = [pd.Series(np.arange(10.0)) for _ in range(3)]
    per_call("UPPER on 10 rows", lambda: W.vmr_upper_fast(E, 10, small), {"pandas": lambda: small.str.upper()})
    per_call("LEN on 10 rows", lambda: W.vmr_len_fast(E, 10, small), {"pandas": lambda: small.str.len()})
    per_call("CONCAT on 10 rows", lambda: W.vmr_concat_fast(E, 10, small, "-", small),
             {"pandas": lambda: small + "-" + small})
    per_call("SUM of 3 on 10 rows", lambda: W.vmr_sum_fast(E, 10, *nums),
             {"numpy": lambda: nums[0].to_numpy() + nums[1].to_numpy() + nums[2].to_numpy()})
    row = (1.5, 2.5, 3.5, 4.5, 5.5)
    per_call("PERCENTILE of 5 values", lambda: W.vmr_percentile(*row, 0.3),
             {"numpy.percentile": lambda: np.percentile(row, 30.0)}, number=100000)
    per_call("QUARTILE of 5 values", lambda: W.vmr_quartile(*row, 3),
             {"numpy.quantile": lambda: np.quantile(row, 0.75)}, number=100000)
    per_call("MAX of 5 values (no lookup)", lambda: W.vmr_max(*row), {"builtins.max": lambda: max(row)}, number=100000)


if __name__ == "__main__":
    main()
