"""Formula text comes from worksheet files, workbooks and nodes: every rewritten expression is screened
against an allow-list before anything runs. Each escape attempt below is refused with RuntimeError, and
side-effect sentinels show that neither the formula nor the step's registration code was evaluated."""
import os

import pandas as pd
import pytest

from velmoracore.steps import Step, StepParam, StepType
from velmoracore.wrangle import WrangleC

# Registration runs the default (sets VMR_REG_RAN); a call runs the body (sets VMR_UDF_RAN).
MARK = ("def udf_mark(x=__import__('os').environ.__setitem__('VMR_REG_RAN', '1')):\n"
        "    __import__('os').environ['VMR_UDF_RAN'] = '1'\n"
        "    return x\n")

ESCAPES = [
    "df.\t__class__",
    "col[A].\t__class__\t.\t__mro__[-1].\t__subclasses__\t()",
    "WrangleC2\t.\tvmr_sum\t.\t__globals__",
    "WrangleC2.vmr_sum_fast.__call__(1)",
    "WrangleC2.__dict__['vmr_sum']",
    "df.to_csv('{target}')",
    "col[A].to_csv('{target}')",
    "SUM(1) if 1 else df.to_csv('{target}')",
    "getattr(df, 'to_csv')('{target}')",
    "type(df)",
    "WrangleC2.get_column(1, 2, 3, 4)",
    "WrangleC2.arr_fn",
    "SUM(df)",
    "(lambda: 1)()",
    "(lambda\t: 1)()",
    "[c for c in col[A]]",
    "{{c: 1 for c in 'ab'}}",
    "SUM((c for c in col[A]))",
    "(x := 1)",
    "SUM(*[1, 2])",
    "SUM(**{{'a': 1}})",
    "col[A][0]",
    "_vmr_row[0]",
    "df[df]",
    "f'{{col[A]}}'",
    "__import__('os').system('true')",
    "__builtins__",
    "eval('1')",
    "'a' * 10 ** 9",
    "9 ** 9 ** 9",
    "1 << 10 ** 8",
    "(1, 2)",
    "{{1, 2}}",
    "col[A] @ col[A]",
]

UDF_ESCAPES = [
    "[UDF_MARK(1) for x in (1,)]",
    "(lambda: UDF_MARK(1))()",
    "UDF_MARK(1).__class__",
    "UDF_MARK(*[1])",
    "UDF_MARK(col[A]).to_csv('{target}')",
    "df.to_csv('{target}')",
    "__import__('os').environ.__setitem__('VMR_UDF_RAN', '1')",
    "open('{target}', 'w')",
    "print(1)",
    "UDF_MARK.__globals__",
    "udf_mark.__code__",
]


@pytest.fixture
def sentinels(tmp_path, monkeypatch):
    monkeypatch.delenv("VMR_REG_RAN", raising=False)
    monkeypatch.delenv("VMR_UDF_RAN", raising=False)
    target = tmp_path / "written.csv"

    def nothing_ran():
        return "VMR_REG_RAN" not in os.environ and "VMR_UDF_RAN" not in os.environ and not target.exists()

    return target, nothing_ran


def formula_step(formula, udfs=None):
    params = {StepParam.NEW_COLUMN_NAME: "R", StepParam.FORMULA_EXPRESSION: formula}
    if udfs is not None:
        params[StepParam.UDF_DEF_CODE_LIST] = udfs
    return Step(StepType.RUN_FORMULA, params)


def frame():
    return pd.DataFrame({"A": [1.0, 2.0], "B": ["x", "y"]})


@pytest.mark.parametrize("udfs", [None, [MARK]], ids=["plain", "with-udf"])
@pytest.mark.parametrize("formula", ESCAPES)
def test_escape_attempts_are_refused_before_anything_runs(formula, udfs, sentinels):
    target, nothing_ran = sentinels
    df = frame()
    with pytest.raises(RuntimeError):
        WrangleC().run_step(df, formula_step(formula.format(target=target), udfs))
    assert nothing_ran() and "R" not in df.columns


@pytest.mark.parametrize("formula", UDF_ESCAPES)
def test_escape_attempts_with_udfs_are_refused_before_registration(formula, sentinels):
    target, nothing_ran = sentinels
    with pytest.raises(RuntimeError):
        WrangleC().run_step(frame(), formula_step(formula.format(target=target), [MARK]))
    with pytest.raises(RuntimeError):
        WrangleC.instant_eval(formula.format(target=target), frame(), 0, [MARK])
    assert nothing_ran()


@pytest.mark.parametrize("formula", ["df.to_csv('{target}')", "(lambda: 1)()", "col[A].__class__"])
def test_preview_refuses_too(formula, sentinels):
    target, nothing_ran = sentinels
    for row in (0, -1):
        with pytest.raises(RuntimeError):
            WrangleC.instant_eval(formula.format(target=target), frame(), row, [])
    assert nothing_ran()


def test_the_sentinel_sees_an_allowed_udf_call(sentinels):
    _, nothing_ran = sentinels
    out = WrangleC().run_step(frame(), formula_step("UDF_MARK(col[A]) + 1", [MARK]))
    assert out["R"].tolist() == [2.0, 3.0] and not nothing_ran()


@pytest.mark.parametrize("formula", [
    "IF(AND(col[A] > 1, NOT(col[A] == 3)), -col[A], +col[A] % 2) if col[A] is not None else 0",
    "(col[A] > 1) & (col[A] < 3) | ~(col[A] == 1) ^ True",
    "MAX(1, 2) if col[B] in ['x', 'z'] and col[B] not in ('q',) or col[A] // 2 ** 2 != 1.5e3j else None",
])
def test_allowed_constructs_pass_the_screen(formula):
    WrangleC.instant_eval(formula, frame(), 0, [])


def test_screen_on_its_own():
    WrangleC._screen_formula("WrangleC2.vmr_sum(_vmr_row['A'], 1) + df['B']")
    WrangleC._screen_formula("udf_x(1)", True)
    for text, udf in [("udf_x(1)", False), ("WrangleC2.vmr_nope(1)", False), ("udf___x(1)", True)]:
        with pytest.raises(RuntimeError):
            WrangleC._screen_formula(text, udf)
    # Not an expression: compiling says so in the host's words.
    WrangleC._screen_formula("1 +")
    with pytest.raises(RuntimeError, match="nested too deeply"):
        WrangleC._screen_formula("-" * 300 + "1")
