"""Formula steps on 1e5 rows: row-wise evaluation against the frame's row-wise apply with one eval per
row (the way a formula without a column form runs otherwise), and column-wise evaluation against the
plain pandas expression a user would write."""
import numpy as np
import pandas as pd

from harness import compare
from velmoracore.bedrock import VMREng
from velmoracore.steps import Step, StepParam, StepType
from velmoracore.wrangle import WrangleC
from velmoracore.wrangle2 import WrangleC2

ROWS = 100_000
rng = np.random.default_rng(11)
base = pd.DataFrame({
    "a": rng.random(ROWS) * 10,
    "b": rng.random(ROWS) * 10,
    "c": rng.random(ROWS) - 0.5,
    "city": np.array(["Oslo", "Lima", "Pune", None], dtype=object)[rng.integers(0, 4, ROWS)],
})
engine = WrangleC()


def formula_step(formula):
    return Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "R", StepParam.FORMULA_EXPRESSION: formula})


def same_column(ours, baseline):
    pd.testing.assert_series_equal(ours["R"], baseline["R"])


def row_wise(case, formula):
    """Our row-wise step against apply with the host's eval of the rewritten formula (the host's
    own operators) on each row."""
    code = compile(WrangleC._convert_to_pandas_function(VMREng.PANDAS, -1, formula), "<formula>", "eval")

    def by_apply():
        df = base.copy(deep=False)
        df["R"] = df.apply(lambda row: eval(code, {"__builtins__": {}}, {"WrangleC2": WrangleC2, "_vmr_row": row}),
                           axis=1)
        return df

    compare(case, lambda: engine.run_step(base.copy(deep=False), formula_step(formula)), by_apply, check=same_column,
            repeat=3)


# Row-wise: MAX has no column form, so the whole formula runs row by row.
row_wise("row-wise formula (3 functions) vs apply + eval", "ROUND(MAX(col[a], col[b]), 2) + ABS(col[c])")
# Each `*` goes through MULTIPLY's bound on repeated texts.
row_wise("row-wise formula with products vs apply + eval", "MAX(col[a], col[b]) * col[c] * 2")
# Each `**` goes through the bound on exact powers, each `%` through MOD's bound on formats.
row_wise("row-wise formula with powers, remainders vs apply", "MAX(col[a], col[b]) ** col[c] + col[a] % 3")

# Column-wise: operators and column forms only.
column_step = formula_step("col[a] * 2 + col[b] - col[c] / 4")


def by_pandas():
    df = base.copy(deep=False)
    df["R"] = df["a"] * 2 + df["b"] - df["c"] / 4
    return df


compare("column-wise formula vs pandas expression", lambda: engine.run_step(base.copy(deep=False), column_step),
        by_pandas, check=same_column)

# Column-wise with column forms of the formula library (their own speed is the library's).
functions_step = formula_step("ROUND(col[a] * 2, 1) + ABS(col[c])")


def by_pandas_functions():
    df = base.copy(deep=False)
    df["R"] = (df["a"] * 2).round(1) + df["c"].abs()
    return df


compare("column-wise formula with 2 functions vs pandas", lambda: engine.run_step(base.copy(deep=False), functions_step),
        by_pandas_functions, check=same_column)

# The same with a formula text never seen before on each run: rewriting, screen and compile included.
counter = iter(range(10**9))


def first_run():
    s = formula_step(f"col[a] * 2 + col[b] - col[c] / 4 + 0 * {next(counter)}")
    return engine.run_step(base.copy(deep=False), s)


def by_pandas_first():
    df = base.copy(deep=False)
    df["R"] = df["a"] * 2 + df["b"] - df["c"] / 4 + 0 * next(counter)
    return df


compare("column-wise formula, first run, vs pandas", first_run, by_pandas_first, check=same_column)
