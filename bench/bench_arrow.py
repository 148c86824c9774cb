"""Arrow-held text columns (string[pyarrow], 1e6 rows, 5% missing): our column forms against
pyarrow.compute and polars on the same data in one run. polars' and pyarrow's own answers are
printed beside the ratio: "same" when they equal ours (the host's rules) on every cell, "-" where
their result types differ from pandas' (counted as giving the same answer)."""
import pandas as pd
import polars as pl
import pyarrow.compute as pc

from harness import ROWS, contest, text_cells
from velmoracore.wrangle2 import WrangleC2 as W

E = "PANDAS"


def column(alphabet, seed):
    return pd.Series(text_cells(alphabet, seed), dtype="string[pyarrow]", name="t")


def agreement(ours, theirs):
    return "same" if ours.tolist() == [pd.NA if v is None else v for v in theirs] else "differs"


def main():
    for label, alphabet in [("ascii", "abcdefghij ABCDEFG 0123"), ("mixed", "abcΣσßéİ中文😀 \u0301ǅ")]:
        col = column(alphabet, 1)
        n = len(col)
        arr = col.array._pa_array
        ps = pl.from_arrow(arr)
        cases = [
            ("LEN", lambda: W.vmr_len_fast(E, n, col), lambda: pc.utf8_length(arr), lambda: ps.str.len_chars()),
            ("FIND 'ab'", lambda: W.vmr_find_fast(E, n, "ab", col), lambda: pc.add(pc.find_substring(arr, "ab"), 1),
             lambda: ps.str.find("ab", literal=True).fill_null(-1) + 1),
            ("CONTAINS plain 'ab'", lambda: W.vmr_contains_fast(E, n, col, "ab"), lambda: pc.match_substring(arr, "ab"),
             lambda: ps.str.contains("ab", literal=True)),
            ("LEFT 3", lambda: W.vmr_left_fast(E, n, col, 3), lambda: pc.utf8_slice_codeunits(arr, 0, 3),
             lambda: ps.str.slice(0, 3)),
            ("MID 2,4", lambda: W.vmr_mid_fast(E, n, col, 2, 4), lambda: pc.utf8_slice_codeunits(arr, 1, 5),
             lambda: ps.str.slice(1, 4)),
            ("TRIM", lambda: W.vmr_trim_fast(E, n, col),
             lambda: pc.replace_substring_regex(pc.utf8_trim_whitespace(arr), " {2,}", " "),
             lambda: ps.str.strip_chars().str.replace_all(" {2,}", " ")),
            ("UPPER", lambda: W.vmr_upper_fast(E, n, col), lambda: pc.utf8_upper(arr), lambda: ps.str.to_uppercase()),
            ("LOWER", lambda: W.vmr_lower_fast(E, n, col), lambda: pc.utf8_lower(arr), lambda: ps.str.to_lowercase()),
        ]
        for name, ours, arrow, polars in cases:
            mine = ours()
            ratios = contest(f"{name} ({label}, arrow-held)", ours, {"pyarrow": arrow, "polars": polars}, repeat=5)
            same_arrow = agreement(mine, arrow().to_pylist()) if name not in ("LEN", "FIND 'ab'") else "-"
            same_polars = agreement(mine, polars().to_list()) if name not in ("LEN", "FIND 'ab'") else "-"
            python_answers = [ratios[name] for name, same in [("pyarrow", same_arrow), ("polars", same_polars)]
                              if same != "differs"]
            print(f"{'':<44} answers: pyarrow {same_arrow}, polars {same_polars}; ratio to the fastest giving "
                  f"Python's answer {min(python_answers):.2f}")


if __name__ == "__main__":
    main()
