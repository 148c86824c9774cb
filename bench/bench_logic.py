"""LOGIC column forms against the pandas/numpy call each one stands for, on 1e6 rows."""
import numpy as np
import pandas as pd

from harness import ROWS, compare
from velmoracore.wrangle2 import WrangleC2

W = WrangleC2


def same_series(a, b):
    pd.testing.assert_series_equal(a, b, check_dtype=False)


def same_array(a, b):
    np.testing.assert_array_equal(np.asarray(a), np.asarray(b))


def main():
    rng = np.random.default_rng(7)
    index = pd.RangeIndex(ROWS)
    floats = pd.Series(np.where(rng.random(ROWS) < 0.2, np.nan, rng.random(ROWS)), index=index)
    words = np.array(["north", "south", "east", "west", None], dtype=object)
    texts = pd.Series(words[rng.integers(0, 5, ROWS)], index=index)
    ints = pd.Series(rng.integers(0, 100, ROWS), index=index)
    b1, b2, b3 = (pd.Series(rng.random(ROWS) < 0.5, index=index) for _ in range(3))

    compare("IFNA float column, fill 0", lambda: W.vmr_ifna_fast("PANDAS", ROWS, floats, 0),
            lambda: floats.fillna(0), check=same_series)
    compare("IFNA object column, fill 'none'", lambda: W.vmr_ifna_fast("PANDAS", ROWS, texts, "none"),
            lambda: texts.fillna("none"), check=same_series)
    compare("IF bool column, column, value", lambda: W.vmr_if_fast("PANDAS", ROWS, b1, ints, -1),
            lambda: np.where(b1, ints, -1), check=same_array)
    compare("AND of three bool columns", lambda: W.vmr_and_fast("PANDAS", ROWS, b1, b2, b3),
            lambda: np.logical_and(np.logical_and(b1, b2), b3), check=same_series)
    compare("XOR of three bool columns", lambda: W.vmr_xor_fast("PANDAS", ROWS, b1, b2, b3),
            lambda: np.logical_xor(np.logical_xor(b1, b2), b3), check=same_series)
    compare("IS_EQUAL object column, value", lambda: W.vmr_is_equal_fast("PANDAS", ROWS, texts, "east"),
            lambda: texts == "east", check=same_series)
    compare("IS_NTH_ELEMENT int column, 3", lambda: W.vmr_is_nth_element_fast("PANDAS", ROWS, ints, 3),
            lambda: ints % 3 == 0, check=same_series)


if __name__ == "__main__":
    main()
