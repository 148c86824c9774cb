"""CONTAINS and COUNTT column forms with regular expressions give `re`'s answers on every cell,
for patterns searched without `re` (fixed rows of characters and sets), patterns whose plain
parts are looked for first, and patterns taken by `re` alone."""
import random
import re
import warnings

import pandas as pd
import pytest

from velmoracore.wrangle2 import WrangleC2 as W

E = "PANDAS"

PATTERNS = [
    "a.b", "a[bc]", "[^a]b", "a[b-dx]\u00e9", "[^\\d]a", "(?s)a.b", "a..", "\u03a3.",  # fixed rows
    "ab+c", "de?f", "a.*b", "^ab", "b$", "x(ab)+y", "a{2}", "a\\d",  # plain parts first
    "(?i)ab", "A|b", "a(?=b)", "(a)(b)?", "\\bab", "(?x) a b ",  # re alone
]


@pytest.fixture(scope="module")
def texts():
    rng = random.Random(4)
    cells = ["".join(rng.choice("abcdABx y\n1\u00e9\u03a3\u03c3") for _ in range(rng.randrange(0, 12))) for _ in range(3000)]
    cells[::37] = [None] * len(cells[::37])
    return pd.Series(cells, dtype=object, name="t")


@pytest.mark.parametrize("pattern", PATTERNS)
def test_answers_are_re_answers(texts, pattern):
    rx = re.compile(pattern)
    n = len(texts)
    found = W.vmr_contains_fast(E, n, texts, pattern)
    counts = W.vmr_countt_fast(E, n, texts, pattern)
    for cell, f, c in zip(texts, found, counts):
        if cell is None:
            assert f is None and pd.isna(c)
        else:
            assert f == (rx.search(cell) is not None), (pattern, cell)
            assert c == len(rx.findall(cell)), (pattern, cell)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # pandas' note on patterns with groups
        pd.testing.assert_series_equal(found, texts.str.contains(pattern))
        pd.testing.assert_series_equal(counts, texts.str.count(pattern))
