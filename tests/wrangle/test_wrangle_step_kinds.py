"""Each step kind declares the columns it reads and what it makes of its input's columns; the
declared reads are enough to run the step: on those columns alone pandas gives the same rows and the
same columns the step makes. (Columns are listed in the input's order.)"""
import warnings

import numpy as np
import pandas as pd
import pytest

from engine_cases_join import join_step
from velmoracore.msgbase import InMemoryConnConf
from wrangle_support import WrangleC, step

FRAME = pd.DataFrame({
    "a": np.arange(3000) % 17 - 4.0,
    "b": np.where(np.arange(3000) % 11 == 0, np.nan, np.arange(3000) / 8),
    "t": np.array(["x", "y", "zz", None], dtype=object)[np.arange(3000) % 4],
    "k": np.arange(3000) % 5,
})

CASES = {
    "filter": (step("RUN_FILTER", FILTER_EXPRESSION="col[a] > 3 and col[t] != 'x'"),
               dict(reads=["a", "t"], writes=[], drops=[], row_by_row=True)),
    "formula": (step("RUN_FORMULA", NEW_COLUMN_NAME="n", FORMULA_EXPRESSION="ROUND(col[b] * col[a], 1)"),
                dict(reads=["a", "b"], writes=["n"], drops=[], row_by_row=True)),
    "formula over itself": (step("RUN_FORMULA", NEW_COLUMN_NAME="b", FORMULA_EXPRESSION="col[b] + 1"),
                            dict(reads=["b"], writes=["b"], drops=[], row_by_row=True)),
    "delete missing": (step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["b"]),
                       dict(reads=["b"], writes=[], drops=[], row_by_row=True)),
    "average fill": (step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["b"]),
                     dict(reads=["b"], writes=["b"], drops=[], row_by_row=False)),
    "change type": (step("CHANGE_COLUMN_TYPE", COLUMN_NAME="k", COLUMN_TYPE="Text"),
                    dict(reads=["k"], writes=["k"], drops=[], row_by_row=True)),
    "update values": (step("UPDATE_VALUES", COLUMN_NAME="t", OLD_VALUE="zz", NEW_VALUE="w"),
                      dict(reads=["t"], writes=["t"], drops=[], row_by_row=True)),
    "sort": (step("SORT", COLUMN_LIST=["k", "a"], ASCENDING_LIST=[True, False]),
             dict(reads=["a", "k"], writes=[], drops=[], row_by_row=False)),
    "group by": (step("GROUP_BY", COLUMN_LIST=["k"], GROUP_BY_AGG_DICT={"b": ["sum", "mean"]}),
                 dict(reads=["b", "k"], writes=["b_sum", "b_mean"], drops=["a", "t"], row_by_row=False)),
    "delete columns": (step("DELETE_COLUMNS", COLUMN_LIST=["t"]),
                       dict(reads=[], writes=[], drops=["t"], row_by_row=True)),
    "one-hot": (step("ONE_HOT", COLUMN_NAME="t", COLUMN_PREFIX="p"),
                dict(reads=["t"], writes=[], drops=[], row_by_row=False, made_known=False)),
    # the left `b`, which the right frame has too, is read: its label in the result depends on both
    "join with a column on both sides": (
        join_step(pd.DataFrame({"a": [1.0, 2.0, -4.0], "b": [10, 20, 30]}), "a", "a"),
        dict(reads=["a", "b"], writes=[], drops=[], row_by_row=False, made_known=False)),
    "cross join": (join_step(pd.DataFrame({"b": [1, 2], "z": [3, 4]}), None, None, "cross"),
                   dict(reads=["b"], writes=[], drops=[], row_by_row=False, made_known=False)),
}


def replayed(frame, s):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        return WrangleC().run_step(frame, s)


@pytest.mark.parametrize("name", sorted(CASES))
def test_a_step_kind_declares_what_it_reads_and_makes(name):
    s, want = CASES[name]
    got = WrangleC.step_columns(s, list(FRAME.columns))
    assert {k: got[k] for k in want} == want


@pytest.mark.parametrize("name", sorted(n for n in CASES if CASES[n][1]["reads"]))
def test_the_declared_reads_are_enough_to_run_the_step(name):
    s, _ = CASES[name]
    declared = WrangleC.step_columns(s, list(FRAME.columns))
    whole = replayed(FRAME.copy(), s)
    alone = replayed(FRAME[declared["reads"]].copy(), s)
    made = [c for c in alone.columns if c in declared["writes"] or not declared["made_known"]]
    pd.testing.assert_index_equal(alone.index, whole.index)
    pd.testing.assert_frame_equal(alone[made], whole[made])


def test_a_kind_that_reads_every_column_says_so():
    code = step("RUN_CODE", CODE_BLOCK="def f(df):\n    return df\n", CODE_BLOCK_IS_ENCODED=False)
    assert WrangleC.step_columns(code, list(FRAME.columns))["reads"] is None


# Where the plan reads another frame than its input's source: a one-hot's categories are found in a
# pass that keeps the frame, which the plan then reads; Dask's cross merge reads every column.
PLAN_READS_OTHERWISE = {"one-hot", "cross join"}


def source_columns_read(lazy, source):
    """The columns of the pandas frame `source` (its token) the optimised plan of `lazy` reads."""
    import dask.base

    read = set()
    for node in lazy.optimize(fuse=False).expr.walk():
        if not node.dependencies() and type(node).__name__ == "FromPandas" and \
                dask.base.tokenize(node.operands[0]) == source:
            read |= set(node.columns)
    return read


@pytest.mark.parametrize("name", sorted(n for n in CASES if n not in PLAN_READS_OTHERWISE))
def test_the_dask_plan_reads_what_the_kind_declares(name):
    """Asked for the columns it makes (and one it carries), the plan the executor builds on Dask
    reads of its source what the step's kind declares it reads."""
    import dask
    import dask.base
    import dask.dataframe as dd

    s, _ = CASES[name]
    pdf = FRAME.assign(z=1.5)
    declared = WrangleC.step_columns(s, list(pdf.columns))
    with dask.config.set({"dataframe.convert-string": False, "scheduler": "sync"}):
        frame = dd.from_pandas(pdf, npartitions=3)
        source = dask.base.tokenize(frame.expr.operands[0])
        out = replayed(frame, s)
        made = [c for c in out.columns if c not in pdf.columns or c in declared["writes"]]
        asked = made + (["z"] if "z" in out.columns and "z" not in declared["reads"] else [])
        read = source_columns_read(out[asked] if asked else out, source)
    assert read - {"z"} == set(declared["reads"]) and read, (sorted(read), declared["reads"])


# Where pandas on Spark reads a column for its label alone: the left columns a join's right frame
# has too are read only where the result is asked for them (their labels depend on both sides).
SPARK_READ_FOR_THE_LABEL = {"join with a column on both sides", "cross join"}


def parquet_columns_read(sdf):
    """The columns the Spark frame's executed plan reads of its parquet source."""
    import re

    plan = sdf._jdf.queryExecution().executedPlan().toString()
    scans = re.findall(r"ReadSchema: struct<(.*?)>", plan)
    assert len(scans) == 1, plan
    return {field.split(":")[0] for field in scans[0].split(",") if field}


@pytest.mark.parametrize("name", sorted(CASES))
def test_the_spark_plan_reads_what_the_kind_declares(name, spark_pandas, tmp_path):
    """Asked for the columns it makes (and one it carries), the plan the executor builds on pandas on
    Spark reads of its parquet source what the step's kind declares it reads (the index, a column of
    the file, is the frame's own)."""
    s, _ = CASES[name]
    pdf = FRAME.assign(z=1.5)
    pdf.rename_axis("i").reset_index().to_parquet(tmp_path / "source.parquet")
    declared = WrangleC.step_columns(s, list(pdf.columns))
    frame = spark_pandas.read_parquet(str(tmp_path / "source.parquet"), index_col="i")
    out = replayed(frame, s)
    made = [c for c in out.columns if c not in pdf.columns or c in declared["writes"]]
    if name in SPARK_READ_FOR_THE_LABEL:
        made += [c for c in declared["reads"] if c in out.columns]
    asked = made + (["z"] if "z" in out.columns and "z" not in declared["reads"] else [])
    read = parquet_columns_read(out[asked].to_spark(index_col="i")) - {"i"}
    carried = set() if "z" in declared["reads"] else {"z"}
    assert read - carried == set(declared["reads"]) and read, (sorted(read), declared["reads"])


# The kinds whose reads depend on the input's types or on the query as the engine rewrites it (a
# fill without a value of the user's fills the number columns alone), on a frame of every column
# kind: step_columns is given the engine's frame, whose types and engine it reads.
KINDS = pd.DataFrame({
    "i": np.arange(600) % 7,
    "f": np.where(np.arange(600) % 5 == 0, np.nan, np.arange(600) / 4),
    "t": np.array(["x", None, "yy"], dtype=object)[np.arange(600) % 3],
    "b": np.arange(600) % 2 == 0,
    "d": pd.Timestamp("2024-01-01") + pd.to_timedelta(np.arange(600) % 9, unit="D"),
    "n": pd.array([None if v % 4 == 0 else v % 6 for v in range(600)], dtype="Int64"),
})

# Fills: the columns the plan does not carry as its source's are the ones the kind declares it writes.
FILLS = {
    "custom fill of every column without a value": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom"),
    "custom fill of listed columns without a value": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom",
                                                          COLUMN_LIST=["t", "f", "d", "b"]),
    "custom fill of texts alone without a value": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom",
                                                       COLUMN_LIST=["t"]),
    "custom fill with a value": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["n", "f"],
                                     HANDLE_MISSING_CUSTOM_VALUE="3"),
    "average fill": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["f"]),
    "minimum fill": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="minimum", COLUMN_LIST=["n", "f"]),
    "maximum fill": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="maximum", COLUMN_LIST=["i"]),
}
# Steps that keep rows: every column's plan is the step's; asked for a column it carries.
ROWS_KEPT = {
    "delete missing of every column": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete"),
    "delete missing of listed columns": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete",
                                             COLUMN_LIST=["t", "n"]),
    "filter of whole numbers": step("RUN_FILTER", FILTER_EXPRESSION="col[i] > 2"),
    "filter of decimals": step("RUN_FILTER", FILTER_EXPRESSION="col[f] < 40"),
    "filter of texts": step("RUN_FILTER", FILTER_EXPRESSION="col[t] == 'yy'"),
    "filter of truth values": step("RUN_FILTER", FILTER_EXPRESSION="col[b] == True"),
    "filter of dates": step("RUN_FILTER", FILTER_EXPRESSION="col[d] > '2024-01-03'"),
    "filter of nullable whole numbers": step("RUN_FILTER", FILTER_EXPRESSION="col[n] >= 2"),
    "filter of every kind": step("RUN_FILTER", FILTER_EXPRESSION="col[i] > 2 and col[t] != 'x' or col[n] == BLANK"),
}
TYPED_CASES = {**FILLS, **ROWS_KEPT}


def typed_plan_reads(name, out, carried, read_of):
    """What the plan of the step's result `out` reads of its source, asked for the columns it does
    not carry (carried(label): the column's plan is its source's) or, where it keeps rows, for `z`;
    and the columns it does not carry."""
    written = [c for c in out.columns if not carried(c)] if name in FILLS else []
    return read_of(out[written + ["z"]]), written


def assert_reads_as_declared(name, read, written, declared, unfilled=frozenset()):
    """`unfilled`: the declared columns the plan leaves, as it knows at the step that they miss no cell."""
    assert set(written) == set(declared["writes"]) - unfilled, (written, declared["writes"])
    left = set() if "z" in declared["reads"] and "z" not in unfilled else {"z"}
    assert read - left == set(declared["reads"]) - unfilled - left, (sorted(read), declared["reads"])


@pytest.mark.parametrize("name", sorted(TYPED_CASES))
def test_the_dask_plan_reads_what_the_kind_declares_for_the_input_types(name):
    import dask
    import dask.base
    import dask.dataframe as dd

    s, pdf = TYPED_CASES[name], KINDS.assign(z=1.5)
    with dask.config.set({"dataframe.convert-string": False, "scheduler": "sync"}):
        frame = dd.from_pandas(pdf, npartitions=3)
        declared = WrangleC.step_columns(s, frame)
        source = dask.base.tokenize(frame.expr.operands[0])
        out = replayed(frame, s)
        fresh = dd.from_pandas(pdf, npartitions=3)
        read, written = typed_plan_reads(
            name, out, lambda c: out[[c]].optimize().expr._name == fresh[[c]].optimize().expr._name,
            lambda asked: source_columns_read(asked, source))
    assert_reads_as_declared(name, read, written, declared)


@pytest.mark.parametrize("name", sorted(TYPED_CASES))
def test_the_spark_plan_reads_what_the_kind_declares_for_the_input_types(name, spark_pandas, tmp_path):
    s, path = TYPED_CASES[name], str(tmp_path / "source.parquet")
    KINDS.assign(z=1.5).rename_axis("_i").reset_index().to_parquet(path, coerce_timestamps="us")
    frame = spark_pandas.read_parquet(path, index_col="_i")
    declared = WrangleC.step_columns(s, frame)
    out = replayed(frame, s)
    fresh = spark_pandas.read_parquet(path, index_col="_i")
    read, written = typed_plan_reads(
        name, out, lambda c: str(out[c].spark.column) == str(fresh[c].spark.column),
        lambda asked: parquet_columns_read(asked.to_spark(index_col="_i")) - {"_i"})
    # pandas on Spark leaves a column of whole numbers that the step finds to miss no cell (Spark's
    # column may miss one where pandas' type may not)
    assert_reads_as_declared(name, read, written, declared, frozenset({"i"} if name in FILLS else ()))


# One step of each declared kind on the frame of every column kind: the types the lazy engines
# declare for its result are its kind's type rule's answer over the input's types.
RULE_CASES = {
    "LOAD": step("LOAD", CONN_CONF=InMemoryConnConf(pd.DataFrame({"a": [1]}))),
    "SAVE": step("SAVE", CONN_CONF=InMemoryConnConf(pd.DataFrame())),
    "JOIN": join_step(pd.DataFrame({"i": [1, 2, 9], "r": ["a", "b", "c"]}), "i", "i", "left"),
    "DELETE_COLUMNS": step("DELETE_COLUMNS", COLUMN_LIST=["t"]),
    "RENAME_COLUMN": step("RENAME_COLUMN", FROM_COLUMN_NAME="i", TO_COLUMN_NAME="j"),
    "CHANGE_COLUMN_TYPE": step("CHANGE_COLUMN_TYPE", COLUMN_NAME="i", COLUMN_TYPE="Text"),
    "RUN_FILTER": step("RUN_FILTER", FILTER_EXPRESSION="col[i] > 2"),
    "RUN_FORMULA": step("RUN_FORMULA", NEW_COLUMN_NAME="g", FORMULA_EXPRESSION="col[i] * 2"),
    "ONE_HOT": step("ONE_HOT", COLUMN_NAME="t", COLUMN_PREFIX="p"),
    "CATEGORICAL_MAP": step("CATEGORICAL_MAP", COLUMN_NAME="t", COLUMN_SUFFIX="code"),
    "SPLIT_COLUMN": step("SPLIT_COLUMN", COLUMN_NAME="t", SPLIT_USING="y"),
    "HANDLE_MISSING": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["f"]),
    "UPDATE_VALUES": step("UPDATE_VALUES", COLUMN_NAME="t", OLD_VALUE="x", NEW_VALUE="w"),
    "RUN_CODE": step("RUN_CODE", CODE_BLOCK="def f(df):\n    return df\n", CODE_BLOCK_IS_ENCODED=False),
    "SORT": step("SORT", COLUMN_LIST=["i"]),
    "GROUP_BY": step("GROUP_BY", COLUMN_LIST=["i"], GROUP_BY_AGG_DICT={"f": ["sum", "mean"]}),
}
RULES = {k["kind"]: k for k in WrangleC.step_kinds()}


def test_every_declared_kind_has_a_rule_case():
    assert set(RULE_CASES) == set(RULES)
    assert all(k["types"] for k in RULES.values())


def assert_types_by_rule(kind, frame, run):
    rule = RULES[kind]
    declared = WrangleC.step_types(frame, RULE_CASES[kind])
    # (a formula's rule reads the formula as its step compiles it: test_formula_declared_types.py)
    if rule["types_read"] == "none" or rule["types_by_handler"]:
        assert declared is None
        return
    out = run(frame, RULE_CASES[kind])
    if rule["types_read"] == "every":
        assert list(out.columns) == list(declared.columns)
    assert set(declared.columns) <= set(out.columns), (list(declared.columns), list(out.columns))
    pd.testing.assert_series_equal(out.dtypes[list(declared.columns)], declared.dtypes, check_names=False)


@pytest.mark.parametrize("kind", sorted(RULE_CASES))
def test_the_dask_types_are_the_kinds_rule_answer(kind):
    import dask
    import dask.dataframe as dd

    with dask.config.set({"dataframe.convert-string": False, "scheduler": "sync"}):
        assert_types_by_rule(kind, dd.from_pandas(KINDS, npartitions=3), replayed)


@pytest.mark.parametrize("kind", sorted(RULE_CASES))
def test_the_spark_types_are_the_kinds_rule_answer(kind, spark_pandas, tmp_path):
    path = str(tmp_path / "source.parquet")
    KINDS.rename_axis("_i").reset_index().to_parquet(path, coerce_timestamps="us")
    assert_types_by_rule(kind, spark_pandas.read_parquet(path, index_col="_i"), replayed)
