"""Column forms of the math formulas against the numpy chain they replace and the obvious pandas way."""
import warnings

import numpy as np
import pandas as pd

from harness import ROWS, compare
from velmoracore.wrangle2 import WrangleC2

warnings.simplefilter("ignore", RuntimeWarning)


def same(a, b):
    np.testing.assert_array_equal(np.asarray(a), np.asarray(b))


def main():
    rng = np.random.default_rng(0)
    floats = pd.Series(rng.uniform(-1e6, 1e6, ROWS))
    floats[rng.integers(0, ROWS, ROWS // 20)] = np.nan
    texts = pd.Series([repr(float(v)) for v in rng.uniform(-1e6, 1e6, ROWS).round(3)], dtype=object)
    words = pd.Series(rng.choice(["12", "1,234.5", "abc", "3.5e7", "", "x-1", "7"], ROWS), dtype=object)
    five = [pd.Series(rng.uniform(-1, 1, ROWS)) for _ in range(5)]
    for col in five:
        col[rng.integers(0, ROWS, ROWS // 50)] = np.nan
    frame = pd.concat(five, axis=1)

    # ISNUMBER: one pass instead of a byte-string array, five replacements and a digit test.
    def char_chain(col):
        chain = np.char.array(col)
        for old in [b",", b".", b"-", b"E", b"e"]:
            chain = chain.replace(old, b"")
        return chain.isdigit()

    isnumber = lambda: WrangleC2.vmr_isnumber_fast("PANDAS", ROWS, words)
    compare("ISNUMBER text column vs numpy char chain", isnumber, lambda: char_chain(words), check=same, repeat=3)
    compare("ISNUMBER text column vs pandas str chain", isnumber,
            lambda: words.str.replace(r"[,.\-Ee]", "", regex=True).str.isdigit().to_numpy(), check=same, repeat=3)

    # The k-column folds: no k x n stacked copy.
    for name, red, pandas_way in [
        ("sum", np.sum, lambda: frame.sum(axis=1, skipna=False).to_numpy()),
        ("nansum", np.nansum, lambda: frame.sum(axis=1).to_numpy()),
        ("product", np.prod, lambda: frame.prod(axis=1, skipna=False).to_numpy()),
        ("nanprod", np.nanprod, lambda: frame.prod(axis=1).to_numpy()),
    ]:
        ours = lambda: getattr(WrangleC2, f"vmr_{name}_fast")("PANDAS", ROWS, *five)
        chain = lambda: red([WrangleC2.get_column(pd, ROWS, "float", c) for c in five], axis=0, dtype="float")
        compare(f"{name.upper()} of 5 columns vs numpy stacked", ours, chain, check=same)
        close = lambda a, b: np.testing.assert_allclose(a, b, rtol=1e-12)
        compare(f"{name.upper()} of 5 columns vs DataFrame axis=1", ours, pandas_way, check=close)
    ours = lambda: WrangleC2.vmr_sum_fast("PANDAS", ROWS, five[0], 5)
    compare("SUM of a column and a literal vs numpy stacked", ours,
            lambda: np.sum([five[0], WrangleC2.get_column(pd, ROWS, "float", 5)], axis=0, dtype="float"), check=same)

    # Text to numbers: the host's float reading without a float object per cell.
    for name in ["float", "value"]:
        ours = lambda: getattr(WrangleC2, f"vmr_{name}_fast")("PANDAS", ROWS, texts)
        compare(f"{name.upper()} text column vs np.array().astype(float)", ours,
                lambda: np.array(texts).astype(float), check=same, repeat=3)
        compare(f"{name.upper()} text column vs pd.to_numeric", ours,
                lambda: pd.to_numeric(texts).to_numpy(), check=same, repeat=3)
    ours = lambda: WrangleC2.vmr_int2_fast("PANDAS", ROWS, texts)
    compare("INT2 text column vs numpy chain", ours,
            lambda: np.trunc(np.array(texts).astype(float)).astype(int), check=same, repeat=3)
    finite = floats.fillna(0.0)
    ours = lambda: WrangleC2.vmr_int2_fast("PANDAS", ROWS, finite)
    compare("INT2 float column vs numpy chain", ours,
            lambda: np.trunc(np.array(finite).astype(float)).astype(int), check=same)

    # REPLACE_EMPTY_NUM: one pass, infinities kept.
    ours = lambda: WrangleC2.vmr_replace_empty_num_fast("PANDAS", ROWS, floats, 0)
    compare("REPLACE_EMPTY_NUM vs np.nan_to_num(posinf, neginf)", ours,
            lambda: np.nan_to_num(floats, True, 0, posinf=np.inf, neginf=-np.inf), check=same)
    compare("REPLACE_EMPTY_NUM vs np.nan_to_num (spec call)", ours, lambda: np.nan_to_num(floats, True, 0))
    compare("REPLACE_EMPTY_NUM vs Series.fillna", ours, lambda: floats.fillna(0).to_numpy(), check=same)

    # Forms that are the numpy call itself: only the call's overhead is ours.
    compare("SQRT column vs np.sqrt", lambda: WrangleC2.vmr_sqrt_fast("PANDAS", ROWS, floats),
            lambda: np.sqrt(floats), check=same)
    compare("ADD columns vs np.add(dtype=float)", lambda: WrangleC2.vmr_add_fast("PANDAS", ROWS, floats, five[0]),
            lambda: np.add(floats, five[0], dtype="float"), check=same)
    compare("TRUNC column vs numpy chain", lambda: WrangleC2.vmr_trunc_fast("PANDAS", ROWS, floats, 2),
            lambda: np.trunc(100.0 * floats) / 100.0, check=same)
    # ROUND of whole numbers to tens: exact in 128 bits where numpy rounds in the column's type.
    whole = pd.Series(rng.integers(-10**15, 10**15, ROWS))
    compare("ROUND int64 column to -2 vs np.round", lambda: WrangleC2.vmr_round_fast("PANDAS", ROWS, whole, -2),
            lambda: np.round(whole, -2), check=same)
    # Forms whose answer is checked against wrapping or overflow: one checked pass where numpy makes one.
    ints = pd.Series(rng.integers(-3 * 10**9, 3 * 10**9, ROWS))
    nullable = ints.astype("Int64")
    nullable[rng.integers(0, ROWS, ROWS // 20)] = pd.NA
    compare("SQUARE int64 column vs np.square", lambda: WrangleC2.vmr_square_fast("PANDAS", ROWS, ints),
            lambda: np.square(ints), check=same)
    compare("SQUARE Int64 column vs np.square", lambda: WrangleC2.vmr_square_fast("PANDAS", ROWS, nullable),
            lambda: np.square(nullable), check=same)
    compare("SQUARE Int64 column vs s * s", lambda: WrangleC2.vmr_square_fast("PANDAS", ROWS, nullable),
            lambda: nullable * nullable, check=same)
    compare("ABS int64 column vs np.abs", lambda: WrangleC2.vmr_abs_fast("PANDAS", ROWS, ints),
            lambda: np.abs(ints), check=same)
    compare("ABS Int64 column vs Series.abs()", lambda: WrangleC2.vmr_abs_fast("PANDAS", ROWS, nullable),
            lambda: nullable.abs(), check=same)
    compare("ROUND float64 column to 2 vs np.round", lambda: WrangleC2.vmr_round_fast("PANDAS", ROWS, floats, 2),
            lambda: np.round(floats, 2), check=same)
    compare("ISODD column vs s % 2 != 0", lambda: WrangleC2.vmr_isodd_fast("PANDAS", ROWS, floats),
            lambda: floats % 2 != 0, check=same)


if __name__ == "__main__":
    main()
