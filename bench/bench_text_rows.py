"""Row-by-row calls of text scalar forms (as the formula language makes them for a formula that
has no column form) against the same work written as a Python function mapped over the column."""
import pandas as pd

from bench_text import column
from harness import compare
from velmoracore.wrangle2 import WrangleC2 as W


def same(a, b):
    pd.testing.assert_series_equal(a, b)


def text_or_none(f):
    return lambda x: f(x) if isinstance(x, str) else None


def main():
    col = column("abcdefghij ABCDEFG 0123", 4)
    cases = [
        ("upper", W.vmr_upper, text_or_none(str.upper)),
        ("right 3", lambda x: W.vmr_right(x, 3), text_or_none(lambda s: s[-3:])),
        ("clean", W.vmr_clean, text_or_none(lambda s: "".join(c for c in s if not (c < " " or "\x7f" <= c <= "\x9f")))),
        ("code", W.vmr_code, text_or_none(lambda s: ord(s[0]))),
        # missing items count as empty texts, which ignore_empty leaves out
        ("textjoin", lambda x: W.vmr_textjoin(",", True, x, "", x),
         lambda x: ",".join([x, x]) if isinstance(x, str) and x else ""),
    ]
    for name, ours, base in cases:
        compare(f"rows {name}", lambda: col.map(ours), lambda: col.map(base), check=same, repeat=3)


if __name__ == "__main__":
    main()
