"""The pipeline facade's local verbs against the direct pandas calls the engine makes: drop, rename,
one-hot, sort, group by, filter and join on 1e6 rows (VMR_BENCH_AUTORUN_ROWS changes the size).
Each facade call builds, runs and records one step with its activity entries; the frame it starts
from is put back before each call so both sides work on the same data."""
import os

import numpy as np
import pandas as pd

from harness import compare
from velmoracore.autorun import DataPipelineInternal
from velmoracore.msgbase import InMemoryConnConf
from velmoracore.steps import Step, StepParam, StepType

ROWS = int(os.environ.get("VMR_BENCH_AUTORUN_ROWS", "1000000"))


def frame(rows):
    rng = np.random.default_rng(7)
    return pd.DataFrame({
        "key": rng.integers(0, 1_000, rows),
        "x": rng.random(rows),
        "y": rng.integers(0, 1_000_000, rows),
        "cat": pd.Series(np.array([f"c{i}" for i in range(12)], dtype=object)[rng.integers(0, 12, rows)]),
    })


def same(a, b):
    pd.testing.assert_frame_equal(a.reset_index(drop=True), b.reset_index(drop=True), check_dtype=False)


def main():
    base = frame(ROWS)
    right = pd.DataFrame({"key2": np.arange(1_000), "label": [f"l{i}" for i in range(1_000)]})
    dp = DataPipelineInternal(base.copy())
    sheet = dp.sheetdesk.sheetmodel

    def facade(verb):
        def run():
            sheet.df = base
            sheet.step_list.clear()
            sheet.activity_log_list.clear()
            verb()
            return sheet.df
        return run

    def grouped():
        out = base.groupby(["cat"]).agg({"x": ["sum", "mean"]})
        out.columns = ["x_sum", "x_mean"]
        return out.reset_index()

    join_step = Step(StepType.JOIN, {StepParam.CONN_CONF: InMemoryConnConf(df=right),
                                     StepParam.RIGHT_SHEETMODEL_NAME: None, StepParam.LEFT_KEY_COLUMN_NAME: "key",
                                     StepParam.RIGHT_KEY_COLUMN_NAME: "key2", StepParam.JOIN_TECHNIQUE: "Left",
                                     StepParam.JOIN_SUFFIX_FOR_OVERLAP: "_right", StepParam.JOIN_SUMMARY_COLUMN: False})
    cases = [
        ("drop", lambda: dp.delete_columns(["y"]), lambda: base.drop(columns=["y"])),
        ("rename", lambda: dp.rename_column("x", "z"), lambda: base.rename(columns={"x": "z"})),
        ("one-hot", lambda: dp.one_hot("cat", "c"), lambda: base.join(pd.get_dummies(base["cat"], prefix="c"))),
        ("sort", lambda: dp.sort_column(["y"], [False]), lambda: base.sort_values(["y"], ascending=[False])),
        ("group by", lambda: dp.group_by_column(["cat"], {"x": ["sum", "mean"]}), grouped),
        ("filter", lambda: dp.filter("col[x] > 0.5"), lambda: base.query("x > 0.5")),
        ("join", lambda: dp.run_step(join_step),
         lambda: base.merge(right, how="left", left_on="key", right_on="key2", suffixes=("", "_right"))),
    ]
    for name, verb, direct in cases:
        compare(f"facade {name}, {ROWS:.0e} rows", facade(verb), direct, check=same, repeat=7)


if __name__ == "__main__":
    main()
