"""How a recorded job runs on the lazy engines: the frame's first rows are read once and carried from
step to step, so a step tried on them reads no source and runs no Spark job; pandas on Spark is told
each batch function's type; a group by the engine answers as pandas does is left to compute with the
job; and every answer stays pandas'."""
import numpy as np
import pytest

from wrangle_support import *  # noqa: F403

JOB_FRAME = pd.DataFrame({
    "carrier": ["AA", "DL", None, "AA", "UA", "DL", "AA", "UA"],
    "dep": [5.0, np.nan, 3.0, -2.0, 10.0, 7.0, 1.0, 0.0],
    "arr": [7.0, 2.0, np.nan, -1.0, 12.0, 5.0, 4.0, 3.0],
    "dist": [300, 1200, 800, 450, 2000, 900, 350, 1500],
    "tail": [" n1a", "N2B ", "n3c", " N1A ", "n4d", "N2b", "n1a", " n5e"],
    "when": ["2024-03-01T10:00:00", "2024-03-02T11:30:00", "bad", None, "2024-03-05T08:15:00",
             "2024-03-06T09:00:00", "2024-03-07T10:45:00", "2024-03-08T12:00:00"],
})


def formula(name, text):
    return step("RUN_FORMULA", NEW_COLUMN_NAME=name, FORMULA_EXPRESSION=text)


# Row by row, then the group by the engine makes itself (mean, count and max of numbers and texts).
ROW_STEPS = [
    step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["dep"]),
    step("CHANGE_COLUMN_TYPE", COLUMN_NAME="when", COLUMN_TYPE="Date Time"),
    formula("gain", "col[arr] - col[dep]"),
    formula("speed", "ROUND(col[dist] / 60, 1)"),
    formula("route", "CONCAT(col[carrier], '-', col[tail])"),
    formula("tail", "UPPER(TRIM(col[tail]))"),
    step("RUN_FILTER", FILTER_EXPRESSION="col[dist] > 320 and col[tail] != 'N4D'"),
]
GROUP = step("GROUP_BY", COLUMN_LIST=["carrier", "tail"],
             GROUP_BY_AGG_DICT={"gain": ["mean"], "route": ["count"], "speed": ["max"]})


def pandas_job(steps, like=None):
    """The job on pandas, on JOB_FRAME in the column types of `like` (a lazy frame's source)."""
    frame = JOB_FRAME.copy()
    if like is not None:
        frame = frame.astype(dict(getattr(like, "_meta", like).dtypes))
    for s in steps:
        frame = WrangleC().run_step(frame, s)
    return frame


def counted_dask_source(parts=3):
    """JOB_FRAME as a Dask frame read by a reader that counts its reads of each partition."""
    import dask.dataframe as dd

    bounds = np.linspace(0, len(JOB_FRAME), parts + 1).astype(int)
    reads = []

    def read(i):
        reads.append(i)
        return JOB_FRAME.iloc[bounds[i]:bounds[i + 1]]

    return dd.from_map(read, list(range(parts)), meta=JOB_FRAME.iloc[:0], enforce_metadata=False), reads


def test_dask_job_reads_its_source_once_and_gives_pandas_answer():
    import dask

    with dask.config.set(scheduler="sync"):
        frame, reads = counted_dask_source()
        want = pandas_job(ROW_STEPS + [GROUP], like=frame)
        engine = WrangleC()
        for s in ROW_STEPS + [GROUP]:
            frame = engine.run_step(frame, s)
        # The Date Time step reads the source once, for the dates it loses, and keeps what it read
        # here; no other step reads anything, the group by computes nothing at the step.
        assert sorted(reads) == [0, 1, 2]
        got = frame.compute()
    assert sorted(reads) == [0, 1, 2]
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want)


def test_spark_steps_after_the_first_rows_run_no_job(spark_pandas):
    from pyspark.sql import SparkSession

    session = SparkSession.getActiveSession()
    frame = spark_pandas.from_pandas(JOB_FRAME)
    engine = WrangleC()
    jobs = []
    for s in ROW_STEPS + [GROUP]:
        count, frame = spark_jobs(session, lambda s=s, f=frame: engine.run_step(f, s))
        jobs.append(count)
    # The Date Time step reads the first rows and counts the dates it loses; every other step is
    # tried on first rows made here, and pandas on Spark is told its functions' types.
    assert jobs[0] == 0 and jobs[1] >= 1 and jobs[2:] == [0] * (len(jobs) - 2), jobs
    got = frame.to_pandas().reset_index(drop=True)
    pd.testing.assert_frame_equal(got, pandas_job(ROW_STEPS + [GROUP]), check_dtype=False)
    assert got.dtypes.tolist() == pandas_job(ROW_STEPS + [GROUP]).dtypes.tolist()


def test_spark_formula_columns_of_texts_are_declared_as_pandas_objects(spark_pandas):
    frame = spark_pandas.from_pandas(JOB_FRAME)
    out = WrangleC().run_step(frame, formula("up", "UPPER(col[tail])"))
    assert out["up"].dtype == np.dtype("O")
    assert out["up"].to_pandas().tolist() == pandas_job([formula("up", "UPPER(col[tail])")])["up"].tolist()


@pytest.mark.parametrize("key", ["carrier", "arr"], ids=["texts with None", "numbers with NaN"])
@pytest.mark.parametrize("engine", ["dask", "spark"])
def test_group_by_the_engine_makes_is_pandas_answer_in_key_order(engine, key, request):
    spark = request.getfixturevalue("spark_pandas") if engine == "spark" else None
    source = JOB_FRAME.assign(arr=JOB_FRAME["arr"].round(-1))
    frame = make_frame(engine, source, spark, parts=3)
    by = step("GROUP_BY", COLUMN_LIST=[key], GROUP_BY_AGG_DICT={"dep": ["mean", "max"], "dist": ["sum", "count"]})
    got = to_pandas(WrangleC().run_step(frame, by)).reset_index(drop=True)
    want = WrangleC().run_step(source.astype(dict(getattr(frame, "_meta", source).dtypes)), by)
    pd.testing.assert_frame_equal(got, want)


ARITHMETIC = pd.DataFrame({"a": [1.0, np.nan, 0.0, -2.0, 5.0, 0.0], "b": [0.0, 2.0, 0.0, 0.0, np.nan, 3.0],
                           "i": [1, 2, 0, 4, 5, 0]})


def engine_made(frame):
    """Whether the column is the engine's own expression: no pandas function on partitions or batches."""
    if hasattr(frame, "expr"):
        # (Dask's own partition functions, and the package's work on parts that carries the others)
        return not any("MapPartitions" in type(node).__name__ or "carried_parts" in type(node).__name__
                       for node in frame.expr.walk())
    return "udf(" not in str(frame.spark.column)


# (formula, the engines whose own arithmetic answers as pandas does): Spark's whole numbers stop at
# an overflow pandas wraps around, so only its doubles are its own.
ARITHMETIC_CASES = [
    ("col[a] / col[b]", {"dask", "spark"}),
    ("col[a] * 2 - col[b]", {"dask", "spark"}),
    ("-col[a] + 1.5", {"dask", "spark"}),
    ("col[i] / col[i]", {"dask"}),
    ("col[i] * 3", {"dask"}),
    ("ROUND(col[a] / 2, 1)", set()),
]


@pytest.mark.parametrize("engine", ["dask", "spark"])
@pytest.mark.parametrize("text,own", ARITHMETIC_CASES, ids=[c[0] for c in ARITHMETIC_CASES])
def test_arithmetic_of_number_columns_is_the_engines_own_expression(engine, text, own, request):
    spark = request.getfixturevalue("spark_pandas") if engine == "spark" else None
    out = WrangleC().run_step(make_frame(engine, ARITHMETIC, spark, parts=2), formula("x", text))
    want = WrangleC().run_step(ARITHMETIC.copy(), formula("x", text))
    assert engine_made(out["x"]) == (engine in own)
    # Division by zero gives pandas' infinities and NaN, a missing cell stays missing.
    pd.testing.assert_series_equal(to_pandas(out["x"]).reset_index(drop=True), want["x"])


REFUSED = pd.DataFrame({"i": [3, -1, 2, 4] * 4, "s": ["a", "", "b", "c"] * 4, "f": [1.5, np.nan, -2.0, 0.0] * 4})
# Formulas pandas refuses on some row of REFUSED, each with pandas' error.
REFUSED_FORMULAS = ["FACT(col[i])", "UNICODE(col[s])", "CHAR(col[i] * 1000000)", "MID(col[s], col[f], 1)"]


@pytest.mark.parametrize("source", ["dask", "parquet", "spark"])
@pytest.mark.parametrize("text", REFUSED_FORMULAS)
def test_a_formula_pandas_refuses_is_refused_at_the_step(source, text, request, tmp_path):
    with pytest.raises(Exception) as refused:
        WrangleC().run_step(REFUSED.copy(), formula("x", text))
    if source == "parquet":
        import dask.dataframe as dd

        REFUSED.to_parquet(tmp_path / "refused.parquet")
        frame = dd.read_parquet(tmp_path / "refused.parquet")
    else:
        spark = request.getfixturevalue("spark_pandas") if source == "spark" else None
        frame = make_frame(source, REFUSED, spark, parts=1)
    with pytest.raises(type(refused.value)) as got:
        WrangleC().run_step(frame, formula("x", text))
    assert str(got.value) == str(refused.value)


CATEGORIES = pd.DataFrame({"c": pd.Categorical(["x", None, "z", "x"]), "i": [1, 2, 3, 4], "s": ["a", "b", "c", "d"]})


@pytest.mark.parametrize("text", ["FACT(7)", "AVERAGE(col[i])", "VARP(col[i], col[i])", "LEN(col[c])", "7",
                                  "CREATE_INDICES()", "IF(CREATE_INDICES() > 1, 'late', 'early')"])
def test_spark_formula_keeps_the_frames_other_columns_as_they_are(text, spark_pandas):
    # A formula worked row by row gave its column from another frame, and pandas on Spark's join of
    # the two turned the categorical column into its codes.
    want = WrangleC().run_step(CATEGORIES.copy(), formula("x", text))
    got = WrangleC().run_step(spark_pandas.from_pandas(CATEGORIES), formula("x", text)).to_pandas()
    pd.testing.assert_frame_equal(got, want)


@pytest.mark.parametrize("then", [
    step("RUN_FILTER", FILTER_EXPRESSION="col[tail] > 'n2' and col[dist] > 320"),
    step("CHANGE_COLUMN_TYPE", COLUMN_NAME="n", COLUMN_TYPE="Text"),
], ids=["filter pandas tests", "text of nullable numbers"])
def test_spark_batch_work_is_told_its_type_and_runs_no_job_at_the_step(then, spark_pandas):
    from pyspark.sql import SparkSession

    session = SparkSession.getActiveSession()
    source = JOB_FRAME.assign(n=pd.array([1, None, 3, 4, 5, None, 7, 8], dtype="Int64"))
    engine = WrangleC()
    # The first step reads the frame's first rows; the next is tried on them.
    _, frame = spark_jobs(session, lambda: engine.run_step(spark_pandas.from_pandas(source), ROW_STEPS[0]))
    count, out = spark_jobs(session, lambda: engine.run_step(frame, then))
    assert count == 0
    want = WrangleC().run_step(WrangleC().run_step(source.copy(), ROW_STEPS[0]), then)
    pd.testing.assert_frame_equal(out.to_pandas(), want)



# What a step must know at the step comes from pandas on Spark as a small result, without its advice
# to the user that a large one is brought to the driver.
KNOWING_STEPS = {
    "one-hot": step("ONE_HOT", COLUMN_NAME="carrier", COLUMN_PREFIX="c"),
    "categorical map": step("CATEGORICAL_MAP", COLUMN_NAME="carrier", COLUMN_SUFFIX="code"),
    "polynomial fill": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="polynomial", COLUMN_LIST=["dep"]),
    "Boolean of texts": step("CHANGE_COLUMN_TYPE", COLUMN_NAME="flag", COLUMN_TYPE="Boolean"),
}


@pytest.mark.parametrize("name", KNOWING_STEPS)
def test_spark_steps_bring_what_they_know_without_advice_to_the_user(name, spark_pandas):
    import warnings

    from pyspark.pandas.utils import PandasAPIOnSparkAdviceWarning

    source = JOB_FRAME.assign(flag=["yes", "no", " 1", "0", "true", "No", "YES", "0"])
    frame = spark_pandas.from_pandas(source)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = WrangleC().run_step(frame, KNOWING_STEPS[name])
    assert [str(w.message) for w in caught if issubclass(w.category, PandasAPIOnSparkAdviceWarning)] == []
    want = WrangleC().run_step(source.copy(), KNOWING_STEPS[name])
    pd.testing.assert_frame_equal(out.to_pandas(), want)


# Whole numbers (nullable) and decimals with missing cells, each average a whole number.
COUNTS = pd.DataFrame({
    "a": pd.array([1, None, 3, 2, None, 2], dtype="Int64"),
    "b": pd.array([4, 0, None, 2, 4, 0], dtype="Int64"),
    "f": [1.5, np.nan, 2.5, 0.0, 4.0, np.nan],
})
AVERAGE = step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["a", "b", "f"])


def test_dask_fill_knows_the_averages_of_its_columns_in_one_pass():
    import dask
    import dask.dataframe as dd

    bounds = [0, 2, 4, 6]
    reads = []

    def read(i):
        reads.append(i)
        return COUNTS.iloc[bounds[i]:bounds[i + 1]]

    with dask.config.set(scheduler="sync"):
        frame = dd.from_map(read, [0, 1, 2], meta=COUNTS.iloc[:0], enforce_metadata=False)
        out = WrangleC().run_step(frame, AVERAGE)
        assert sorted(reads) == [0, 1, 2]
        got = out.compute()
    pd.testing.assert_frame_equal(got, WrangleC().run_step(COUNTS.copy(), AVERAGE))


@pytest.mark.parametrize("scheduler", ["sync", "threads"])
def test_dask_average_fill_reads_its_source_once_in_all(scheduler):
    """The averages the fill knows at the step are computed in the pass that keeps the frame's
    partitions here: the fill's computation reads them, not the source."""
    import dask
    import dask.dataframe as dd

    source = COUNTS.assign(g=pd.array([0.5, None, 1.5, 2.5, None, 1.0], dtype="Float64"))
    fill = step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["a", "b", "f", "g"])
    bounds = [0, 2, 4, 6]
    reads = []

    def read(i):
        reads.append(i)
        return source.iloc[bounds[i]:bounds[i + 1]]

    with dask.config.set(scheduler=scheduler):
        frame = dd.from_map(read, [0, 1, 2], meta=source.iloc[:0], enforce_metadata=False)
        got = WrangleC().run_step(frame, fill).compute()
    assert sorted(reads) == [0, 1, 2]
    pd.testing.assert_frame_equal(got, WrangleC().run_step(source.copy(), fill))


def test_spark_fill_computes_the_averages_of_its_columns_in_one_job(spark_pandas):
    from pyspark.sql import SparkSession

    session = SparkSession.getActiveSession()
    frame = spark_pandas.from_pandas(COUNTS)
    one = step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["a"])
    jobs_of_one, _ = spark_jobs(session, lambda: WrangleC().run_step(frame.copy(), one))
    jobs, out = spark_jobs(session, lambda: WrangleC().run_step(frame, AVERAGE))
    assert jobs == jobs_of_one, (jobs, jobs_of_one)
    pd.testing.assert_frame_equal(out.to_pandas(), WrangleC().run_step(COUNTS.copy(), AVERAGE))
