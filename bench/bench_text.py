"""Text column forms against the pandas call they stand for, on 1e6-row object columns (ASCII and
mixed Unicode, 5% missing cells) and one "string" column; then LEFT against its physical floor
(floor.c: the host's own substring of each cell, nothing else), which bounds what its loop can
gain: the rest of its time is making and freeing a million texts."""
import numpy as np
import pandas as pd

import floor
from harness import ROWS, compare, contest, text_cells
from velmoracore.wrangle2 import WrangleC2 as W

E = "PANDAS"


def column(alphabet, seed):
    return pd.Series(text_cells(alphabet, seed), dtype=object, name="t")


def same(a, b):
    pd.testing.assert_series_equal(a, b)


def cases(col):
    n = len(col)
    return [
        ("upper", lambda: W.vmr_upper_fast(E, n, col), lambda: col.str.upper()),
        ("lower", lambda: W.vmr_lower_fast(E, n, col), lambda: col.str.lower()),
        ("title", lambda: W.vmr_title_fast(E, n, col), lambda: col.str.title()),
        ("len", lambda: W.vmr_len_fast(E, n, col), lambda: col.str.len()),
        ("isalpha", lambda: W.vmr_isalpha_fast(E, n, col), lambda: col.str.isalpha()),
        ("find", lambda: W.vmr_find_fast(E, n, "ab", col), lambda: col.str.find("ab") + 1),
        ("search", lambda: W.vmr_search_fast(E, n, "ab", col), lambda: col.str.upper().str.find("AB") + 1),
        ("contains plain", lambda: W.vmr_contains_fast(E, n, col, "ab"), lambda: col.str.contains("ab")),
        ("contains regex", lambda: W.vmr_contains_fast(E, n, col, "a.b"), lambda: col.str.contains("a.b")),
        ("countt", lambda: W.vmr_countt_fast(E, n, col, "a"), lambda: col.str.count("a")),
        ("startswith", lambda: W.vmr_startswith_fast(E, n, col, "a"), lambda: col.str.startswith("a")),
        ("replace2", lambda: W.vmr_replace2_fast(E, n, col, "a", "XY"), lambda: col.str.replace("a", "XY", regex=False)),
        ("ltrim", lambda: W.vmr_ltrim_fast(E, n, col, None), lambda: col.str.lstrip()),
        ("trim", lambda: W.vmr_trim_fast(E, n, col), lambda: col.str.strip().str.replace(" {2,}", " ", regex=True)),
        ("left", lambda: W.vmr_left_fast(E, n, col, 3), lambda: col.str[:3]),
        ("mid", lambda: W.vmr_mid_fast(E, n, col, 2, 4), lambda: col.str[1:5]),
        ("slice step", lambda: W.vmr_slice_fast(E, n, col, None, None, -1), lambda: col.str.slice(None, None, -1)),
        ("rept", lambda: W.vmr_rept_fast(E, n, col, 2), lambda: col.str.repeat(2)),
        ("pad", lambda: W.vmr_pad_fast(E, n, col, 12, "both", "*"), lambda: col.str.pad(12, "both", "*")),
        ("concat", lambda: W.vmr_concat_fast(E, n, col, "-", col), lambda: col + "-" + col),
    ]


def main():
    ascii_col = column("abcdefghij ABCDEFG 0123", 1)
    mixed_col = column("abcΣσßéİ中文😀 \u0301ǅ", 2)
    for label, col in [("ascii", ascii_col), ("mixed", mixed_col)]:
        for name, ours, base in cases(col):
            compare(f"{name} ({label})", ours, base, check=same, repeat=3)
    string_col = ascii_col.astype("string")
    n = len(string_col)
    compare("upper (ascii, string dtype)", lambda: W.vmr_upper_fast(E, n, string_col), lambda: string_col.str.upper(),
            check=same, repeat=3)
    compare("find (ascii, string dtype)", lambda: W.vmr_find_fast(E, n, "ab", string_col),
            lambda: string_col.str.find("ab") + 1, check=same, repeat=3)
    values = ascii_col.to_numpy()
    left_floor = floor.load().left_texts
    contest("left (ascii) against its floor", lambda: W.vmr_left_fast(E, n, ascii_col, 3),
            {"pandas": lambda: ascii_col.str[:3]}, check=same, floor=lambda: left_floor(values, 3))
    codes = pd.Series(np.random.default_rng(3).integers(32, 0x2FFFF, ROWS))
    compare("char (int column)", lambda: W.vmr_char_fast(E, ROWS, codes),
            lambda: np.array([chr(c) for c in codes.tolist()], dtype=object),
            check=lambda a, b: np.testing.assert_array_equal(a, b), repeat=3)


if __name__ == "__main__":
    main()
