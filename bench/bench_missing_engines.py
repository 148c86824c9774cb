"""Missing values and update values on Dask, step and compute, against the same work written in
plain Dask on the same frame read from CSV files: a fill whose type pandas decides by whether the
column misses a cell (the step finds that in the pass that keeps the partitions), an average fill, a
blank of whole numbers, and a fill whose result is read without the filled column (which neither
side computes)."""
import os
import shutil
import tempfile

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd

from harness import ROWS, compare
from velmoracore.steps import Step, StepParam, StepType
from velmoracore.wrangle import WrangleC


def step(kind, **params):
    return Step(StepType[kind], {StepParam[k]: v for k, v in params.items()})


def main():
    rng = np.random.default_rng(3)
    p = rng.normal(size=ROWS)
    p[rng.integers(0, ROWS, ROWS // 50)] = np.nan
    pdf = pd.DataFrame({"i": np.arange(ROWS), "p": p, "k": rng.integers(0, 1000, ROWS),
                        "t": rng.choice(["a", "b", None], ROWS)})
    folder = tempfile.mkdtemp()
    try:
        run(pdf, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def run(pdf, folder):
    for n, part in enumerate(np.array_split(pdf, 8)):
        part.to_csv(os.path.join(folder, f"part{n}.csv"), index=False)
    files = os.path.join(folder, "part*.csv")
    engine = WrangleC()

    def read():
        return dd.read_csv(files)

    cases = {
        "custom text into numbers": (
            step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["p"], HANDLE_MISSING_CUSTOM_VALUE="x"),
            lambda f: f.assign(p=f.p.fillna("x").astype(object)), None),
        "average fill": (
            step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["p"]),
            lambda f: f.assign(p=f.p.fillna(f.p.mean())), None),
        "blank whole numbers": (
            step("UPDATE_VALUES", COLUMN_NAME="k", OLD_VALUE="5", NEW_VALUE=None),
            lambda f: f.assign(k=f.k.replace(5, np.nan).astype("float64")), None),
        "fill, result read without it": (
            step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["t"], HANDLE_MISSING_CUSTOM_VALUE="z"),
            lambda f: f.assign(t=f.t.fillna("z")), ["i", "k"]),
    }
    for scheduler in ["sync", "threads"]:
        with dask.config.set({"scheduler": scheduler, "dataframe.convert-string": False}):
            for name, (the_step, plain, kept) in cases.items():
                def ours(the_step=the_step, kept=kept):
                    out = engine.run_step(read(), the_step)
                    return (out[kept] if kept else out).compute()

                def baseline(plain=plain, kept=kept):
                    out = plain(read())
                    return (out[kept] if kept else out).compute()

                def check(a, b):
                    pd.testing.assert_frame_equal(a.reset_index(drop=True), b.reset_index(drop=True),
                                                  check_dtype=False)

                compare(f"{name} ({scheduler})", ours, baseline, check=check, repeat=3)


if __name__ == "__main__":
    main()
