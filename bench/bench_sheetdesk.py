"""The worksheet manager's column questions against what a pandas user would write: the first
distinct values of a column (pd.unique(col)[:n]) and their number (col.nunique()) at 1e6 and 1e7
rows of int, float with NaN, text and category columns; the column statistics against describe()
plus np.histogram; the view-state refresh of a frame of 10 000 columns against a dictionary and a
stable sort in Python. VMR_BENCH_SHEETDESK_ROWS=1000000 limits the sizes (CI keeps it small)."""
import os

import numpy as np
import pandas as pd

from harness import compare
from velmoracore.sheetdesk import WorksheetManager
from velmoracore.sheetmodel import ColViewStat

SIZES = [int(s) for s in os.environ.get("VMR_BENCH_SHEETDESK_ROWS", "1000000,10000000").split(",")]


def columns(rows):
    rng = np.random.default_rng(5)
    floats = rng.integers(0, 50_000, rows).astype("float64")
    floats[rng.random(rows) < 0.1] = np.nan
    return {
        "int": pd.Series(rng.integers(0, 1_000_000, rows)),
        "float+NaN": pd.Series(floats),
        "text": pd.Series(np.array([f"k{i}" for i in range(2_000)], dtype=object)[rng.integers(0, 2_000, rows)]),
        "category": pd.Series(pd.Categorical.from_codes(rng.integers(0, 40, rows), [f"c{i}" for i in range(40)])),
    }


def same(a, b):
    assert type(a) is type(b) and len(a) == len(b)
    assert pd.Series(a).equals(pd.Series(b)) or pd.Series(a).astype(object).equals(pd.Series(b).astype(object))


def main():
    manager = WorksheetManager()
    for rows in SIZES:
        for kind, col in columns(rows).items():
            manager.sheetmodel.df = pd.DataFrame({"c": col})
            repeat = 3 if rows >= 10_000_000 else 7
            compare(f"first 100 distinct, {kind}, {rows:.0e} rows", lambda: manager.get_unique_values("c", 100),
                    lambda: pd.unique(col)[:100], check=same, repeat=repeat)
            compare(f"distinct count, {kind}, {rows:.0e} rows", lambda: manager.get_unique_values_count("c"),
                    col.nunique, check=lambda a, b: a == b or (_ for _ in ()).throw(AssertionError((a, b))),
                    repeat=repeat)
        numbers = columns(rows)["float+NaN"]
        manager.sheetmodel.df = pd.DataFrame({"x": numbers})

        def plain_stats():
            values = numbers.to_numpy()
            return numbers.describe(), np.histogram(values[~np.isnan(values)])
        compare(f"column statistics, {rows:.0e} rows", lambda: manager.get_col_stats("x"), plain_stats, repeat=3)

    wide = pd.DataFrame([range(10_000)], columns=[f"col {i}" for i in range(10_000)])
    def entries():  # both sides renumber the entries they get: each run starts from the same ones
        return [ColViewStat(f"col {i}", (i * 7919) % 10_000) for i in range(0, 10_000, 2)]

    def ours():
        manager.sheetmodel.df = wide
        manager.sheetmodel.col_view_stat_list = entries()
        manager.refresh_col_view_stat()
        return [v.view_index for v in manager.sheetmodel.col_view_stat_list]

    def python_way():
        by_name = {}
        for entry in entries():
            by_name.setdefault(entry.col_name, entry)
        fresh = [by_name.pop(name, None) or ColViewStat(name, i) for i, name in enumerate(wide.columns)]
        order = sorted(range(len(fresh)), key=lambda p: (fresh[p].view_index, p))
        for rank, p in enumerate(order):
            fresh[p].view_index = rank
        return [v.view_index for v in fresh]
    compare("view state refresh, 10 000 columns", ours, python_way, repeat=5)


if __name__ == "__main__":
    main()
