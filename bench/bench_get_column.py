"""WrangleC2.get_column widening a single value against pd.Series(value, index=range(n), dtype=...)."""
import pandas as pd

from harness import ROWS, compare
from velmoracore.wrangle2 import WrangleC2


def same(a, b):
    pd.testing.assert_series_equal(a, b)


def main():
    for value, dtype in [(2.5, "float"), (7, "int"), ("north", ""), (7, "")]:
        for n in (ROWS, 100):
            compare(
                f"get_column {value!r} as {dtype or 'str'} x {n}",
                lambda: WrangleC2.get_column(pd, n, dtype, value),
                lambda: pd.Series(value, index=range(n), dtype=dtype or str),
                check=same,
                repeat=15 if n == ROWS else 200,
            )


if __name__ == "__main__":
    main()
