"""The one-hot, the categorical map, the split and a change of type (to Text, Integer, Decimal,
Boolean, Date Time) run on the lazy engines as one executor plans a kind's declared work: the columns
they make that the result never reads are never computed (Dask's optimised plan holds nothing of them;
pandas on Spark's calls no Python function for them), each partition holds the declared types where the
categories, the widest value, a time of the day, a number with a fraction and a missing Boolean
appear only in the last partition, the values are pandas', and the given frame is left as it was, or
changed in place where the kind works so."""
import re
import warnings

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest
from dask.dataframe.dask_expr._expr import Assign

from dask_partitions import CONCATENATIONS, CountingReader, partition_differences, planned, python_functions
from wrangle_support import plain_dask_text, step, to_pandas
from velmoracore.wrangle import WrangleC

ROWS = 3000


def planned_beside(frame):
    """The kinds of expression of the frame's optimised plan, a concatenation of one frame aside."""
    return planned(frame, aside=CONCATENATIONS)


def given():
    """A category and the widest value only in the last of 3 partitions, a missing cell after the first rows."""
    i = np.arange(ROWS)
    c = np.where(i < 2500, "a", np.where(i % 2, "b", "z")).astype(object)
    c[1700] = None
    # whole days, then a time of seconds in the last rows: pandas writes every date with its time
    d = pd.Series(pd.Timestamp("2020-01-01") + pd.to_timedelta(i % 400, unit="D"))
    d[2950] += pd.Timedelta(seconds=5)
    d[1200] = pd.NaT
    # date texts whose last partition begins with one of another format, which pandas' reading loses
    s = np.array([f"2020-{k % 12 + 1:02d}-{k % 28 + 1:02d}" for k in range(ROWS)], dtype=object)
    s[[900, 2100]] = ["n/a", None]
    s[2000] = "03/01/2020"
    # texts of whole numbers, of numbers with one fraction in the last rows, of Booleans with one
    # missing in the last rows
    w = np.array([str(k) for k in range(ROWS)], dtype=object)
    w[2990] = "2.5"
    b = np.where(i % 3 == 0, "yes", "No").astype(object)
    b[2980] = None
    return pd.DataFrame({"i": i, "c": c,
                         "t": [f"x y{k % 5}" if k < 2900 else f"x y z{k}" for k in range(ROWS)], "d": d, "s": s,
                         "k": [str(k * 7) for k in range(ROWS)], "w": w, "b": b})


KINDS = {
    "one-hot": step("ONE_HOT", COLUMN_NAME="c", COLUMN_PREFIX="C"),
    "categorical map": step("CATEGORICAL_MAP", COLUMN_NAME="c", COLUMN_SUFFIX="code"),
    "split": step("SPLIT_COLUMN", COLUMN_NAME="t", SPLIT_USING=" "),
    "text of dates": step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="Text"),
    "text of numbers": step("CHANGE_COLUMN_TYPE", COLUMN_NAME="i", COLUMN_TYPE="Text"),
    "date time": step("CHANGE_COLUMN_TYPE", COLUMN_NAME="s", COLUMN_TYPE="Date Time"),
    "integer of texts": step("CHANGE_COLUMN_TYPE", COLUMN_NAME="k", COLUMN_TYPE="Integer"),
    "decimal of texts": step("CHANGE_COLUMN_TYPE", COLUMN_NAME="w", COLUMN_TYPE="Decimal"),
    "boolean of texts": step("CHANGE_COLUMN_TYPE", COLUMN_NAME="b", COLUMN_TYPE="Boolean"),
    "boolean of numbers": step("CHANGE_COLUMN_TYPE", COLUMN_NAME="i", COLUMN_TYPE="Boolean"),
    # a zero divisor only in the last partition: whole numbers there give way to numbers with a fraction
    "formula on whole columns": step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION="QUOTIENT(col[i], col[i] - 2950)"),
    "formula of the engine's arithmetic": step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION="col[i] * 2 + 1"),
    # whole numbers, then fractions in the last partition
    "formula row by row": step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION="UDF_HALF(col[i])",
                               UDF_DEF_CODE_LIST=["def udf_half(x):\n    return x // 2 if x < 2900 else x / 2\n"]),
}
FORMULAS = [kind for kind in KINDS if kind.startswith("formula")]
DECLARED = {kind: WrangleC.step_columns(s, list(given().columns)) for kind, s in KINDS.items()}
# The columns each step makes or changes: as its kind declares them, or, where the values decide
# them, those of this frame.
MADE_BY_VALUES = {"one-hot": ["C_a", "C_b", "C_z"], "split": ["t_1", "t_2", "t_3"]}
MADE = {kind: d["writes"] if d["made_known"] else MADE_BY_VALUES[kind] for kind, d in DECLARED.items()}
# The kinds that change the given frame in place and give it back, as their kinds declare it.
IN_PLACE = {kind for kind, d in DECLARED.items() if d["given"] == "in place"}
# Integer's check converts every part in the pass that keeps the frame: the kept parts hold its column.
MADE_AT_STEP = {"integer of texts"}
# The kinds that know what they must at the step in the pass that keeps the frame.
KEPT_AT_STEP = ["one-hot", "categorical map", "date time", "integer of texts", "decimal of texts", "boolean of texts"]


def ran(frame, kind):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        return WrangleC().run_step(frame, KINDS[kind])


@pytest.mark.parametrize("kind", KINDS)
def test_dask_plans_nothing_of_the_columns_nothing_reads(kind, capsys):
    pdf = given()
    with plain_dask_text(), dask.config.set(scheduler="sync"):
        frame = dd.from_pandas(pdf, npartitions=3)
        out = ran(frame, kind)
        want = ran(pdf.copy(), kind)
        assert list(out.columns) == list(want.columns) == [*pdf.columns, *(c for c in MADE[kind] if c not in pdf)]
        # the result read without what the step made plans what the input does; one made column read
        # plans its work
        kept = ["t"] if "i" in MADE[kind] else ["i"]
        assert planned_beside(out[kept]) == planned_beside(frame[kept])
        if kind not in MADE_AT_STEP:
            assert planned_beside(out[[*kept, MADE[kind][-1]]]) != planned_beside(frame[kept])
        assert partition_differences(out) == []
        got = out.compute()
    pd.testing.assert_frame_equal(got, want)


@pytest.mark.parametrize("kind", KINDS)
def test_the_given_dask_frame_is_changed_only_where_the_kind_works_in_place(kind, capsys):
    pdf = given()
    with plain_dask_text(), dask.config.set(scheduler="sync"):
        frame = dd.from_pandas(pdf, npartitions=3)
        types = frame.dtypes.copy()
        out = ran(frame, kind)
        after = frame.compute()
        if kind in IN_PLACE:
            # it sets its column in the given frame, which is the result
            assert out is frame
            pd.testing.assert_frame_equal(after, ran(pdf.copy(), kind))
        elif kind == "one-hot":
            # the given frame's column becomes categorical once the encoding has gone through; the
            # result keeps it as it was, as pandas' does
            assert out is not frame and str(frame.dtypes["c"]) == "category"
            assert str(out.dtypes["c"]) == "object"
            pd.testing.assert_frame_equal(after, pdf.astype({"c": "category"}))
        else:
            assert out is not frame
            pd.testing.assert_series_equal(frame.dtypes, types)
            pd.testing.assert_frame_equal(after, pdf)


@pytest.mark.parametrize("scheduler", ["sync", "threads"])
@pytest.mark.parametrize("kind", KEPT_AT_STEP)
def test_a_dask_step_that_works_in_place_and_its_result_read_the_source_once(kind, scheduler, capsys):
    """What the step knows is found in the pass that keeps the frame, which the given frame, changed
    in place, and the result then read; Date Time's pass reads its one column and keeps nothing but
    the first partitions, which hold the frame's first 1024 rows (3 of 500 rows), read whole once:
    the result reads the others again."""
    pdf = given()
    bounds = np.linspace(0, ROWS, 7).astype(int)
    reader = CountingReader(lambda i: pdf.iloc[bounds[i]:bounds[i + 1]])
    with plain_dask_text(), dask.config.set(scheduler=scheduler):
        frame = dd.from_map(reader, range(6), meta=pdf.iloc[:0])
        reader.reads.clear()
        got = ran(frame, kind).compute()
    again = 2 if kind == "date time" else 1
    # (Date Time counts again the lost values of the partition that begins with another format)
    counted_again = {4: 3} if kind == "date time" else {}
    assert dict(reader.reads) == {0: 1, 1: 1, 2: 1, **{i: again for i in range(3, 6)}, **counted_again}
    pd.testing.assert_frame_equal(got, ran(pdf.copy(), kind))


@pytest.mark.parametrize("kind", KINDS)
def test_pandas_on_spark_plans_no_python_work_for_the_columns_nothing_reads(kind, spark_pandas, capsys):
    pdf = given()
    frame = spark_pandas.from_pandas(pdf)
    out = ran(frame, kind)
    assert python_functions(out[[c for c in pdf.columns if c not in MADE[kind]]]) == 0
    want = ran(pdf.copy(), kind)
    got = to_pandas(out)
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want.reset_index(drop=True), check_dtype=False)
    assert list(got.dtypes.astype(str)) == list(want.dtypes.astype(str))
    if kind not in IN_PLACE:
        pd.testing.assert_frame_equal(to_pandas(frame), pdf)


LONG_FAILURES = {
    # (column, type): the one cell no part before the last holds, and our words for it
    ("k", "Integer"): ("7x", "column 'k' cannot be changed to Integer: a cell is not a whole number"),
    ("w", "Integer"): ("2.5", "column 'w' cannot be changed to Integer: a cell is not a whole number"),
    ("k", "Decimal"): ("7x", "column 'k' cannot be changed to Decimal: a cell is not a number"),
    ("b", "Boolean"): ("maybe", "Cannot convert 'maybe' in row 2995 to Boolean"),
}


@pytest.mark.parametrize("engine", ["dask", "spark"])
@pytest.mark.parametrize("column, to", LONG_FAILURES)
def test_a_cell_only_the_last_part_holds_fails_the_change_at_the_step_leaving_the_column(column, to, engine,
                                                                                         request, capsys):
    pdf = given()
    bad, said = LONG_FAILURES[(column, to)]
    if column != "w":
        pdf.loc[2995, column] = bad
    with plain_dask_text(), dask.config.set(scheduler="sync"):
        if engine == "dask":
            frame = dd.from_pandas(pdf, npartitions=3)
        else:
            frame = request.getfixturevalue("spark_pandas").from_pandas(pdf)
        with pytest.raises((ValueError, TypeError), match=re.escape(said)):
            WrangleC().run_step(frame, step("CHANGE_COLUMN_TYPE", COLUMN_NAME=column, COLUMN_TYPE=to))
        got = to_pandas(frame) if engine == "spark" else frame.compute()
    pd.testing.assert_frame_equal(got.reset_index(drop=True), pdf.reset_index(drop=True))


BEYOND = "18446744073709551615"  # a whole number beyond int64, which pandas reads as uint64
WHOLE_COLUMN_NUMBERS = {
    # pandas decides from the whole column: whole numbers beyond int64 with no negative one and no
    # gap are uint64; beside a negative one or a gap pandas leaves the texts as they are
    "beyond": ({2990: BEYOND}, ["dask"]),
    "beyond and a negative": ({5: "-1", 2990: BEYOND}, ["dask", "spark"]),
    "beyond and a gap": ({5: None, 2990: BEYOND}, ["dask", "spark"]),
}


@pytest.mark.parametrize("engine", ["dask", "spark"])
@pytest.mark.parametrize("case", WHOLE_COLUMN_NUMBERS)
def test_decimal_of_texts_beyond_int64_only_in_the_last_part_is_pandas_answer(case, engine, request, capsys):
    cells, engines = WHOLE_COLUMN_NUMBERS[case]
    if engine not in engines:
        pytest.skip("pandas on Spark holds no uint64")
    pdf = given()[["i", "k"]]
    for row, cell in cells.items():
        pdf.loc[row, "k"] = cell
    change = step("CHANGE_COLUMN_TYPE", COLUMN_NAME="k", COLUMN_TYPE="Decimal")
    want = WrangleC().run_step(pdf.copy(), change)
    with plain_dask_text(), dask.config.set(scheduler="sync"):
        if engine == "dask":
            out = WrangleC().run_step(dd.from_pandas(pdf, npartitions=3), change)
            assert partition_differences(out) == []
        else:
            out = WrangleC().run_step(request.getfixturevalue("spark_pandas").from_pandas(pdf), change)
        got = to_pandas(out)
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want.reset_index(drop=True))


@pytest.mark.parametrize("text", ["ROUND(col[i] / 7, 2)", "col[i] * 2 + 1", "UDF_HALF(col[i])"],
                         ids=["whole columns", "the engine's arithmetic", "row by row"])
def test_a_formula_plans_its_work_on_the_frame_below_the_formula_columns_it_does_not_read(text):
    """Each formula's work reads the frame below the columns earlier formulas assigned, where it reads
    none of them: the optimiser then has no assignment to pass the projection of its columns through,
    for each formula after another, which grew the compute's planning with every formula column."""
    pdf = given()
    with plain_dask_text(), dask.config.set(scheduler="sync"):
        frame = dd.from_pandas(pdf, npartitions=3)
        steps = [step("RUN_FORMULA", NEW_COLUMN_NAME=f"u{k}", FORMULA_EXPRESSION=unread)
                 for k, unread in enumerate(["ROUND(col[i] / 3, 1)", "UPPER(col[t])", "col[i] / 4", "UPPER(col[c])"])]
        steps.append(KINDS["formula row by row"] if text.startswith("UDF") else
                     step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=text))
        out = frame
        for s in steps:
            out = WrangleC().run_step(out, s)
        # (an assignment: Dask's own, or the package's of new columns, which Dask folds nothing into)
        assert isinstance(out.expr, Assign) and list(out.expr.keys) == ["f"]
        work = out.expr.vals[0]
        assert not [n for n in work.walk() if isinstance(n, Assign)]
        want = pdf.copy()
        for s in steps:
            want = WrangleC().run_step(want, s)
        pd.testing.assert_frame_equal(out.compute(), want)


def left_join_of(right):
    from velmoracore.msgbase import InMemoryConnConf

    return step("JOIN", CONN_CONF=InMemoryConnConf(right), LEFT_KEY_COLUMN_NAME="i", RIGHT_KEY_COLUMN_NAME="i",
                JOIN_TECHNIQUE="left", JOIN_SUFFIX_FOR_OVERLAP="_r", JOIN_SUMMARY_COLUMN=False)


# A left join declares the right columns a left row may lack in the types that hold the gap: each
# is given its type as a column of its own, so a result reading only the left columns plans none of
# those changes. Every partition holds the declared types, though only the last one meets a right
# row, and the given frame is left as it was.
@pytest.mark.parametrize("engine", ["dask", "spark"])
def test_a_join_declares_its_gaps_by_rule_and_plans_nothing_of_the_columns_nothing_reads(engine, request):
    pdf = given()
    right = pd.DataFrame({"i": [2999, 5000], "rb": [10, 20], "rg": [True, False]})
    s = left_join_of(right)
    want = WrangleC().run_step(pdf.copy(), s)
    assert str(want.dtypes["rb"]) == "float64" and str(want.dtypes["rg"]) == "object"
    with plain_dask_text(), dask.config.set(scheduler="sync"):
        if engine == "dask":
            frame = dd.from_pandas(pdf, npartitions=3)
            out = WrangleC().run_step(frame, s)
            assert "MapPartitions" not in planned_beside(out[["i", "t"]])
            assert "MapPartitions" in planned_beside(out[["i", "rb"]])
            assert partition_differences(out) == []
        else:
            frame = request.getfixturevalue("spark_pandas").from_pandas(pdf)
            out = WrangleC().run_step(frame, s)
            assert python_functions(out[["i", "t"]]) == 0
        assert dict(out.dtypes) == dict(want.dtypes)
        got = to_pandas(out)
        pd.testing.assert_frame_equal(to_pandas(frame), pdf)
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want)


def test_positions_of_rows_in_partitions_of_unequal_size_are_pandas():
    """A formula of its rows' positions numbers each partition's rows from the rows before it, in
    partitions of 7, 1 700 and 1 293 rows after a filter; a partition computed alone (its tail) gives
    the same positions, and a result that does not read the column plans nothing of it."""
    pdf = given()
    s = step("RUN_FORMULA", NEW_COLUMN_NAME="n", FORMULA_EXPRESSION="CREATE_INDICES()")
    with plain_dask_text(), dask.config.set(scheduler="sync"):
        frame = dd.from_pandas(pdf, npartitions=1).repartition(divisions=[0, 10, 1710, ROWS - 1])
        frame = frame[frame.i % 500 != 3]
        sizes = [len(p) for p in frame.partitions]
        assert len(set(sizes)) == 3
        out = WrangleC().run_step(frame, s)
        want = WrangleC().run_step(pdf[pdf.i % 500 != 3].copy(), s)
        pd.testing.assert_frame_equal(out.compute(), want)
        pd.testing.assert_series_equal(out.partitions[2].compute().n, want.n.iloc[-sizes[2]:])
        pd.testing.assert_series_equal(out.n.tail(5), want.n.tail(5))
        assert "RowsBefore" not in "".join(planned(out[["i", "c"]]))


@pytest.mark.parametrize("text", ["QUOTIENT(col[i], col[i] - 2950)", "LEN(col[t])", "UPPER(col[t])", "7",
                                  "CREATE_INDICES()"])
@pytest.mark.parametrize("new", ["f", "i"])
def test_a_formula_beside_repeated_labels_declares_its_type_by_rule(text, new):
    """Beside two columns of one label (of whole numbers and of texts), a formula's column is declared
    by the rule over the types taken by position: a zero divisor and a missing text only in the last
    of 3 partitions give every partition the declared type, and the values are pandas'."""
    pdf = given()[["i", "k", "t", "s"]].set_axis(["i", "k", "t", "k"], axis=1)
    pdf["t"] = pdf["t"].where(pdf["i"] < 2900, None)
    s = step("RUN_FORMULA", NEW_COLUMN_NAME=new, FORMULA_EXPRESSION=text)
    with plain_dask_text(), dask.config.set(scheduler="sync"):
        out = WrangleC().run_step(dd.from_pandas(pdf, npartitions=3), s)
        want = WrangleC().run_step(pdf.copy(), s)
        assert partition_differences(out) == []
        pd.testing.assert_frame_equal(out.compute(), want)


def test_pandas_on_spark_positions_of_rows_in_parts_of_unequal_size_are_pandas(spark_pandas):
    """On pandas on Spark's batches, which know no position of theirs, in 4 parts a filter leaves of
    unequal size: pandas' positions of the rows in the frame's order, and the result holds no column
    the work was given."""
    pdf = given()[["i", "c", "t"]]
    frame = spark_pandas.from_pandas(pdf).spark.repartition(4)
    frame = frame[(frame.i < 10) | (frame.i > 1300)]
    assert frame.to_spark().rdd.getNumPartitions() == 4
    s = step("RUN_FORMULA", NEW_COLUMN_NAME="n", FORMULA_EXPRESSION="CREATE_INDICES()")
    want = WrangleC().run_step(to_pandas(frame), s)
    out = WrangleC().run_step(frame, s)
    assert list(out.columns) == ["i", "c", "t", "n"]
    pd.testing.assert_frame_equal(to_pandas(out), want)


def declared_works(obj, found, seen):
    """The kinds' declared works on parts that a Dask graph's tasks call, gathered into `found`."""
    if id(obj) in seen or isinstance(obj, (str, bytes, int, float, np.ndarray, pd.DataFrame, pd.Series)):
        return
    seen.add(id(obj))
    if type(obj).__name__ == "__declared_work__":
        found.append(obj)
    elif isinstance(obj, (list, tuple, set, frozenset)):
        for item in obj:
            declared_works(item, found, seen)
    elif isinstance(obj, dict):
        for item in obj.values():
            declared_works(item, found, seen)
    else:
        for attr in ("func", "args", "kwargs", "value", "keywords"):
            item = getattr(obj, attr, None)
            if item is not None:
                declared_works(item, found, seen)


# The kinds whose Dask plan is the engine's own expressions, or made at the step.
NO_WORK_ON_PARTS = {"split", "categorical map", "text of numbers", "integer of texts", "decimal of texts",
                    "boolean of numbers", "formula of the engine's arithmetic"}


@pytest.mark.parametrize("kind", KINDS)
def test_what_a_part_work_knows_travels_with_it(kind, capsys):
    """A kind's work on parts goes to worker processes pickled, with what the step knows."""
    import pickle

    pdf = given()
    with plain_dask_text(), dask.config.set(scheduler="sync"):
        frame = dd.from_pandas(pdf, npartitions=3)
        out = ran(frame, kind)
        found = []
        declared_works(dict(out.__dask_graph__()), found, set())
        assert bool(found) == (kind not in NO_WORK_ON_PARTS)
        part = pdf.iloc[2000:]  # the last partition, as given (an in-place step changes `frame`)
        for work in found:
            pickle.dumps(work.known)
            travelled = pickle.loads(pickle.dumps(work))
            pd.testing.assert_frame_equal(travelled(part), work(part))
