"""The join and the group by on pandas on Spark make their answer in Spark's own expressions, as one
frame with pandas' labels and types: answers whose labels Spark would take for one another (names
that differ in case alone) or for its own columns (names of pandas on Spark's own form), numbered
labels, nullable types, texts of pandas' string type as keys, a group without a value to sum, and
gaps in a join's columns each give pandas' answer, declared in pandas' types. A formula joining texts
(CONCAT) is Spark's own concat where Spark's text forms of its columns are pandas', and pandas' answer
from the batches where they are not."""
import numpy as np
import pandas as pd
import pytest

from wrangle_support import WrangleC, step, to_pandas
from velmoracore.msgbase import InMemoryConnConf

NAN = float("nan")


def same_as_pandas(spark, pdf, s):
    expected = WrangleC().run_step(pdf.copy(), s)
    ours = WrangleC().run_step(spark.from_pandas(pdf), s)
    # The declared types are pandas', and so are the computed ones.
    assert ours.dtypes.tolist() == expected.dtypes.tolist()
    pd.testing.assert_frame_equal(to_pandas(ours), expected)


def group_by(keys, aggregations):
    return step("GROUP_BY", COLUMN_LIST=keys, GROUP_BY_AGG_DICT=aggregations)


def join(right, technique="left", key="k"):
    return step("JOIN", CONN_CONF=InMemoryConnConf(right), LEFT_KEY_COLUMN_NAME=key, RIGHT_KEY_COLUMN_NAME=key,
                JOIN_TECHNIQUE=technique, JOIN_SUFFIX_FOR_OVERLAP="_r", JOIN_SUMMARY_COLUMN=False)


GROUPS = {
    "names in two cases": (
        pd.DataFrame({"V_SUM": ["a", "b", "a", None], "key": ["x", "x", "y", "x"], "v": [1, 2, 3, 4]}),
        group_by(["V_SUM", "key"], {"v": ["sum", "size"]})),
    "names of pandas on Spark's form": (
        pd.DataFrame({"__k": ["a", "b", "a"], "vw": [1.5, NAN, 2.5], "__natural_order__": [1, 2, 3]}),
        group_by(["__k"], {"vw": ["mean", "max"], "__natural_order__": ["min"]})),
    "nullable numbers and a group of no value to sum": (
        pd.DataFrame({"k": [1.0, 2.0, NAN, 1.0], "n": pd.array([1, None, 3, None], dtype="Int64"),
                      "f": [NAN, NAN, 1.0, 2.0]}),
        group_by(["k"], {"n": ["sum", "max", "count"], "f": ["sum", "min"]})),
    "keys of pandas' string type": (
        pd.DataFrame({"k": pd.array(["b", "a", None, "b"], dtype="string"), "v": [1, 2, 3, 4]}),
        group_by(["k"], {"v": ["sum", "mean"]})),
}


@pytest.mark.parametrize("case", list(GROUPS))
def test_spark_group_by_gives_pandas_answer_in_pandas_types(spark_pandas, case):
    pdf, s = GROUPS[case]
    same_as_pandas(spark_pandas, pdf, s)


LEFT = pd.DataFrame({"k": ["a", None, "b", "c", "a"], "Name": ["p", "q", "r", "s", "t"], "v": [1, 2, 3, 4, 5]})
JOINS = {
    "gaps in whole numbers, Booleans and nullable numbers": pd.DataFrame(
        {"k": ["a", "b", "z"], "n": [10, 20, 30], "t": [True, False, True],
         "m": pd.array([1, None, 3], dtype="Int64")}),
    "names in two cases and of pandas on Spark's form": pd.DataFrame(
        {"k": ["a", "c"], "name": ["A", "C"], "__natural_order__": [1.5, 2.5]}),
    "texts of pandas' string type and categories": pd.DataFrame(
        {"k": ["b", "c"], "s": pd.array(["x", None], dtype="string"), "c": pd.Categorical(["u", "w"])}),
}


@pytest.mark.parametrize("technique", ["left", "inner"])
@pytest.mark.parametrize("case", list(JOINS))
def test_spark_join_gives_pandas_answer_in_pandas_types(spark_pandas, case, technique):
    same_as_pandas(spark_pandas, LEFT, join(JOINS[case], technique))


def test_spark_join_of_numbered_labels(spark_pandas):
    left = pd.DataFrame({0: ["a", "b", "c"], 1: [1.0, 2.0, NAN]})
    right = pd.DataFrame({0: ["a", "c"], 2: [np.int64(7), np.int64(9)]})
    same_as_pandas(spark_pandas, left, join(right, key=0))


def test_spark_chain_of_joins_runs_no_job_at_the_steps(spark_pandas):
    from pyspark.sql import SparkSession

    from wrangle_support import spark_jobs

    session = SparkSession.getActiveSession()
    rows = 3000  # more than the first rows, in several partitions
    left = pd.DataFrame({"k": np.array(["a", "b", None, "c", "z"], dtype=object)[np.arange(rows) % 5],
                         "n": np.arange(rows) % 7, "v": np.arange(rows, dtype=float)})
    tables = [pd.DataFrame({"k": ["a", "b", "c"], "w": [1, 2, 3]}),
              pd.DataFrame({"n": [0, 1, 2, 3, 4, 5], "m": ["x", "y", "x", None, "y", "x"]}),
              pd.DataFrame({"m": ["x", "y"], "q": ["p", "r"]}),
              pd.DataFrame({"k": ["a", "c", "c"], "w": [7.5, 8.5, 9.5]})]
    steps = [join(tables[0]), join(tables[1], key="n"), join(tables[2], key="m"), join(tables[3]),
             group_by(["m", "k"], {"v": ["sum"], "w": ["max"]})]
    frame = spark_pandas.from_pandas(left)
    expected = left
    engine = WrangleC()
    jobs = []
    for s in steps:
        count, frame = spark_jobs(session, lambda s=s, f=frame: engine.run_step(f, s))
        jobs.append(count)
        expected = WrangleC().run_step(expected, s)
    # The first join reads the source's first rows; every later step is tried on first rows made here.
    assert jobs[1:] == [0] * (len(steps) - 1), jobs
    assert frame.dtypes.tolist() == expected.dtypes.tolist()
    pd.testing.assert_frame_equal(to_pandas(frame), expected)


def runs_python(lazy):
    """Whether Spark's plan of the pandas-on-Spark frame hands rows to Python workers (batches)."""
    plan = lazy.spark.frame()._jdf.queryExecution().optimizedPlan().toString()
    return any(mark in plan for mark in ("Python", "ArrowEval", "MapInPandas"))


def mixed_kinds(rows=2400, late=1500):
    """Texts, whole numbers and every other column kind, whose gaps begin past the first rows."""
    at = np.arange(rows)
    gap = (at >= late) & (at % 7 == 3)
    words = np.array(["Rome", "a-b", "", "Ünïcode é", "x y"], dtype=object)
    return pd.DataFrame({
        "t": np.where(gap, None, words[at % 5]),
        "u": np.where((at >= late) & (at % 5 == 1), np.nan, words[(at + 2) % 5]).astype(object),
        "i": at - 1000,
        "x": np.where(gap, NAN, at / 8),
        "n": pd.array(np.where(gap, None, at), dtype="Int64"),
        "b": pd.array(np.where(gap, None, at % 2 == 0), dtype="boolean"),
        "sp": pd.array(np.where(gap, None, words[at % 5]), dtype="string"),
        "d": pd.to_datetime(np.where(gap, None, "2024-03-01")),
        "c": pd.Categorical(np.where(gap, None, words[at % 3])),
    })


# {formula: whether Spark plans it whole}. Where Spark's text form of a kind differs from pandas'
# (numbers with a fraction, truth values, dates, nullable numbers) the batches give pandas' answer.
CONCATS = {
    "CONCAT(col[t], '-', col[u])": True,
    "CONCAT(col[t], col[i], 7, -1, 1.5, 'é')": True,
    "CONCAT(col[u], CONCATENATE(col[t], col[i]))": True,
    "CONCAT(col[t], col[x])": False,
    "CONCAT(col[t], col[n])": False,
    "CONCAT(col[b], col[t])": False,
    "CONCAT(col[t], col[sp])": False,
    "CONCAT(col[t], col[d])": False,
    "CONCAT(col[c], col[t])": False,
    "CONCAT(UPPER(col[t]), col[u])": False,
}


@pytest.mark.parametrize("formula", list(CONCATS))
def test_spark_concat_is_spark_own_where_its_text_forms_are_pandas(spark_pandas, formula):
    pdf = mixed_kinds()
    s = step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=formula)
    expected = WrangleC().run_step(pdf.copy(), s)
    ours = WrangleC().run_step(spark_pandas.from_pandas(pdf), s)
    assert ours.dtypes.tolist() == expected.dtypes.tolist()
    got = to_pandas(ours)
    assert got["f"].astype(object).where(got["f"].notna(), None).tolist() == \
        expected["f"].astype(object).where(expected["f"].notna(), None).tolist()
    assert runs_python(ours) != CONCATS[formula]


# Whole numbers read from a file, which Spark holds nullable (pandas on Spark declares them int64),
# without a gap: {formula: whether a column read has a gap (pandas' copy of it holds numbers with a
# fraction, whose texts Spark's concat does not give: the compute fails)}.
FILE_CONCATS = {
    "CONCAT(col[t], '-', col[i])": False,
    "CONCATENATE(col[i], 'x', col[t], col[i])": False,
    "CONCAT(col[t], col[g])": True,
}


@pytest.mark.parametrize("formula", list(FILE_CONCATS))
def test_spark_concat_of_whole_numbers_read_from_a_file_is_spark_own(spark_pandas, tmp_path, formula):
    at = np.arange(2400)
    words = np.array(["AA", "UA", "", "é b"], dtype=object)
    pdf = pd.DataFrame({"t": np.where(at % 11 == 4, None, words[at % 4]), "i": at * 7 - 900,
                        "g": pd.array(np.where(at == 2000, None, at), dtype="Int64")})  # a gap past the first rows
    path = str(tmp_path / "whole.parquet")
    pdf.to_parquet(path)
    lazy = spark_pandas.read_parquet(path)
    assert lazy.dtypes.tolist() == [np.dtype(object), np.dtype("int64"), np.dtype("int64")]
    s = step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=formula)
    ours = WrangleC().run_step(lazy, s)
    assert not runs_python(ours)
    if FILE_CONCATS[formula]:
        with pytest.raises(Exception, match="change the column's type to Decimal first"):
            to_pandas(ours)
        return
    expected = WrangleC().run_step(pdf.astype({"g": float}), s)["f"]
    got = to_pandas(ours)["f"]
    assert got.astype(object).where(got.notna(), None).tolist() == \
        expected.astype(object).where(expected.notna(), None).tolist()


def jvm_round_trips(session, work):
    """The commands `work()` sends the JVM from this thread (py4j's round trips), and what it gives."""
    import threading

    client = session.sparkContext._gateway._gateway_client
    sent = client.send_command
    here = threading.get_ident()
    count = [0]

    def counted(*args, **kwargs):
        if threading.get_ident() == here:
            count[0] += 1
        return sent(*args, **kwargs)

    client.send_command = counted
    try:
        done = work()
    finally:
        client.send_command = sent
    return count[0], done


ROWS = 60
SPREAD_GROUPS = {
    "a float's mean with a count and a greatest": (
        ["t", "u"], {"g": ["mean"], "d": ["count"], "n": ["max"]}, 350),
    "a float's sum beside a whole number's sum and a size": (
        ["t"], {"g": ["sum"], "n": ["sum", "size"]}, 320),
    "a spread, which is made in one aggregation": (
        ["u"], {"g": ["std", "mean"], "n": ["min"]}, 250),
}


@pytest.mark.parametrize("case", list(SPREAD_GROUPS))
def test_spark_group_by_at_the_step_makes_few_round_trips_to_the_jvm(spark_pandas, case):
    """Each Spark function or column method called at the step costs several round trips to the
    JVM; the step's aggregations are Spark texts, a round trip or two each, over one projection of
    the columns they read, and its answer is pandas'."""
    from pyspark.sql import SparkSession

    keys, aggregations, most = SPREAD_GROUPS[case]
    pdf = pd.DataFrame({"t": np.array(["a", "b", None, "c"], dtype=object)[np.arange(ROWS) % 4],
                        "u": np.array(["x", "y", "z"], dtype=object)[np.arange(ROWS) % 3],
                        "g": np.where(np.arange(ROWS) % 7 == 0, NAN, np.arange(ROWS) * 0.5),
                        "d": np.arange(ROWS, dtype=float), "n": np.arange(ROWS) % 11})
    s = group_by(keys, aggregations)
    frame = spark_pandas.from_pandas(pdf)
    engine = WrangleC()
    engine.run_step(frame, s)  # (the first run asks the session's settings and types once)
    trips, ours = jvm_round_trips(SparkSession.getActiveSession(), lambda: engine.run_step(frame, s))
    assert trips <= most, trips
    expected = WrangleC().run_step(pdf.copy(), s)
    assert ours.dtypes.tolist() == expected.dtypes.tolist()
    pd.testing.assert_frame_equal(to_pandas(ours), expected)
