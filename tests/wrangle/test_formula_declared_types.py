"""A formula's column on Dask and pandas on Spark is declared of a type ruled from the input's types,
not read off the rows the step sees: where pandas' type depends on the values (a zero divisor, a
missing cell, a row function's whole numbers or fractions), the declared type holds every answer,
every part holds it, and values, and the steps after, equal pandas'. The step is tried on the
frame's first rows across its partitions; a failure in rows it cannot see is pandas' error at the
compute, with a note naming the step."""
import warnings

import numpy as np
import pandas as pd
import pytest

from dask_partitions import part_differences
from wrangle_support import WrangleC, plain_dask_text, step, to_pandas

HALF = "def udf_half(x):\n    return x // 2 if x < 3000 else x / 2\n"
BIG = "def udf_big(x):\n    return x + 2 ** 60 if x > 2500 else x\n"


def formula(name, text, udfs=None):
    params = dict(NEW_COLUMN_NAME=name, FORMULA_EXPRESSION=text)
    if udfs:
        params["UDF_DEF_CODE_LIST"] = udfs
    return step("RUN_FORMULA", **params)


def lazy_frame(engine, pdf, request, parts=3):
    if engine == "spark":
        return request.getfixturevalue("spark_pandas").from_pandas(pdf)
    import dask.dataframe as dd

    with plain_dask_text():
        return dd.from_pandas(pdf, npartitions=parts)


def pandas_answer(pdf, steps):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        for s in steps:
            pdf = WrangleC().run_step(pdf, s)
    return pdf


def lazy_answer(frame, steps):
    for s in steps:
        frame = WrangleC().run_step(frame, s)
    return frame


def dates_missing_first(n, missing):
    dates = pd.Series(pd.date_range("2020-01-01", periods=n, freq="h"))
    dates[:missing] = pd.NaT
    return dates


def texts_missing_first(n, missing):
    texts = pd.Series(["ab"] * n, dtype=object)
    texts[:missing] = None
    return texts


N_I = pd.DataFrame({"i": np.arange(8000)})
WITH_TEXTS = pd.DataFrame({"i": np.arange(8000), "t": texts_missing_first(8000, 5000),
                           "p": np.where(np.arange(8000) % 7 == 0, np.nan, np.arange(8000) / 4)})

CASES = {
    # A row function giving whole numbers, then fractions, then a group by's sum of them.
    "row function of whole numbers and fractions, summed": (
        pd.DataFrame({"x": np.arange(4001), "k": np.arange(4001) % 3}),
        [formula("h", "UDF_HALF(col[x])", [HALF]),
         step("GROUP_BY", COLUMN_LIST=["k"], GROUP_BY_AGG_DICT={"h": ["sum"]})]),
    "MOD meeting a zero divisor late, then its text": (
        N_I.iloc[:6000], [formula("m", "MOD(col[i], col[i] - 5000)"), formula("s", "TEXT(col[m])")]),
    "QUOTIENT meeting a zero divisor late, then its text": (
        N_I.iloc[:6000], [formula("q", "QUOTIENT(col[i], col[i] - 5000)"), formula("s", "TEXT(col[q])")]),
    "YEAR of dates missing in the first rows": (
        pd.DataFrame({"d": dates_missing_first(6000, 2000)}), [formula("y", "YEAR(col[d])")]),
    "LEN of texts missing in the first rows": (WITH_TEXTS, [formula("n", "LEN(col[t])")]),
    # Truth values with gaps are objects: the first rows, all missing, tell no kind of value.
    "ISTITLE of texts missing in the first rows": (WITH_TEXTS, [formula("b", "ISTITLE(col[t])")]),
    "QUOTIENT with a zero divisor in the last partition": (WITH_TEXTS, [formula("q", "QUOTIENT(col[i], col[i] - 7000)")]),
    "IF of whole numbers and numbers with gaps": (WITH_TEXTS, [formula("c", "IF(col[i] < 6000, col[i], col[p])")]),
    # The first rows take one way of the IF, the later ones the other: texts both ways.
    "IF of texts, another text late": (WITH_TEXTS, [formula("c", "IF(col[i] < 6000, 'early', col[t])")]),
    "% and // of whole numbers meeting a zero divisor late": (
        N_I.iloc[:6000], [formula("m", "col[i] % (col[i] - 5000)"), formula("q", "col[i] // (col[i] - 5000)"),
                          formula("s", "TEXT(col[q])")]),
}
ENGINES = ["dask", "spark"]


def assert_equal_frames(got, expected):
    pd.testing.assert_frame_equal(got.reset_index(drop=True), expected.reset_index(drop=True), check_dtype=False)


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("case", CASES)
def test_a_formula_whose_type_depends_on_late_values_gives_pandas_answer(engine, case, request):
    pdf, steps = CASES[case]
    expected = pandas_answer(pdf.copy(), steps)
    frame = lazy_answer(lazy_frame(engine, pdf, request), steps)
    if "GROUP_BY" not in repr(steps):
        assert part_differences(frame) == []
    assert_equal_frames(to_pandas(frame), expected)


def test_a_formula_of_numbers_and_texts_holds_both_on_dask():
    steps = [formula("c", "IF(col[i] < 6000, col[i], col[t])")]
    frame = lazy_answer(lazy_frame("dask", WITH_TEXTS, None), steps)
    assert part_differences(frame) == []
    assert_equal_frames(frame.compute(), pandas_answer(WITH_TEXTS.copy(), steps))


@pytest.mark.parametrize("text", ["IF(col[i] < 6000, col[i], col[t])", "IF(col[i] < 7000, col[t], IF(col[i] < 9000, col[p], col[i]))"])
def test_pandas_on_spark_refuses_numbers_and_texts_in_one_column_at_the_step(text, spark_pandas):
    """Spark holds one kind of value in a column: an IF one way of which gives numbers and the other
    texts has no Spark type for pandas' answer, whatever the rows, so the step fails, naming itself
    and its column, before anything is computed (the first rows give numbers alone)."""
    with pytest.raises(TypeError, match="formula step giving column 'c'"):
        WrangleC().run_step(spark_pandas.from_pandas(WITH_TEXTS), formula("c", text))


@pytest.mark.parametrize("engine", ENGINES)
def test_the_step_is_tried_on_the_first_rows_across_partitions(engine, request):
    """A 12-row frame in 3 partitions whose row 10 makes FACT fail fails at the step, as pandas does."""
    pdf = pd.DataFrame({"v": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -1, 3]})
    with pytest.raises(ValueError, match="factorial"):
        pandas_answer(pdf.copy(), [formula("f", "FACT(col[v])")])
    frame = lazy_frame(engine, pdf, request)
    with pytest.raises(ValueError, match="factorial"):
        WrangleC().run_step(frame, formula("f", "FACT(col[v])"))


@pytest.mark.parametrize("engine", ENGINES)
def test_a_failure_in_rows_the_step_cannot_see_names_the_step(engine, request):
    pdf = pd.DataFrame({"v": [3] * 2999 + [-1]})
    frame = WrangleC().run_step(lazy_frame(engine, pdf, request), formula("f", "FACT(col[v])"))
    with pytest.raises(Exception, match="factorial") as failed:
        to_pandas(frame)
    shown = str(failed.value) + "".join(getattr(failed.value, "__notes__", []))
    assert "The formula step giving column 'f'" in shown


TEXT_LATE = "def udf_late(x):\n    return 'many' if x > 2500 else x\n"


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("udf, late_value", [(BIG, 3999 + 2 ** 60), (TEXT_LATE, "many")], ids=["beyond 2**53", "texts"])
def test_a_part_whose_values_the_declared_type_cannot_hold_fails_naming_the_step(engine, udf, late_value, request):
    """A row function's whole numbers are declared as numbers with a fraction; a part whose values
    those cannot hold unchanged (whole numbers beyond 2**53, texts) fails at the compute, naming the
    step, never as changed values."""
    pdf = pd.DataFrame({"x": np.arange(4000)})
    name = udf.split("(")[0].split()[-1].upper()
    steps = [formula("b", f"{name}(col[x])", [udf])]
    assert pandas_answer(pdf.copy(), steps)["b"].iloc[-1] == late_value
    frame = lazy_answer(lazy_frame(engine, pdf, request), steps)
    with pytest.raises(Exception, match="The formula step giving column 'b'.*float64 cannot hold unchanged"):
        to_pandas(frame)


# A row function whose return type is not given, whose answers turn into another kind only in the
# middle partition: the compute's refusal says what the user does (on Dask, set the return type,
# with which the step gives pandas' values; on pandas on Spark, give one kind of value).
MIDDLE_KINDS = {
    "texts": "'many'", "Booleans": "True", "dates": "datetime(2020, 1, 1)", "beyond int64": "2 ** 70",
}


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("kind", MIDDLE_KINDS)
def test_a_row_function_turning_kind_in_a_middle_partition_says_what_to_do(kind, engine, request):
    udf = f"def udf_turn(x):\n    return {MIDDLE_KINDS[kind]} if 1500 < x < 1510 else x\n"
    pdf = pd.DataFrame({"x": np.arange(4000)})  # the first rows end in the first partition
    steps = [formula("b", "UDF_TURN(col[x])", [udf])]
    want = pandas_answer(pdf.copy(), steps)
    assert want["b"].dtype == object
    with pytest.raises(Exception) as failed:
        to_pandas(lazy_answer(lazy_frame(engine, pdf, request), steps))
    shown = str(failed.value) + "".join(getattr(failed.value, "__notes__", []))
    assert "The formula step giving column 'b'" in shown
    assert ("make the function give one kind" if engine == "spark" else "set the step's FORMULA_RETURN_TYPE") in shown
    if engine == "dask":
        typed = [step("RUN_FORMULA", NEW_COLUMN_NAME="b", FORMULA_EXPRESSION="UDF_TURN(col[x])",
                      UDF_DEF_CODE_LIST=[udf], FORMULA_RETURN_TYPE="Text")]
        got = to_pandas(lazy_answer(lazy_frame(engine, pdf, request), typed))
        pd.testing.assert_frame_equal(got, want)


# pandas on Spark holds a formula's column of objects as texts: arithmetic of whole numbers held as
# objects (a cell missing in the middle partition) fails at the compute naming the step.
@pytest.mark.parametrize("text, said", [("col[io] * 2", "no text"), ("col[io] + col[x]", "cannot hold unchanged")])
def test_spark_arithmetic_of_objects_fails_at_compute_naming_the_step(text, said, spark_pandas, request):
    objects = pd.Series(np.arange(4000), dtype=object)
    objects[1500] = None
    pdf = pd.DataFrame({"io": objects, "x": np.arange(4000)})
    steps = [formula("d", text)]
    assert pandas_answer(pdf.copy(), steps)["d"].dtype == object
    frame = lazy_answer(lazy_frame("spark", pdf, request), steps)
    with pytest.raises(Exception) as failed:
        to_pandas(frame)
    shown = str(failed.value) + "".join(getattr(failed.value, "__notes__", []))
    assert "The formula step giving column 'd'" in shown and said in shown


# ---- the property: every part holds the declared types, values are pandas' -----------------------

ROWS = 3000


def late(values, dtype=None):
    """`values` (ROWS of them) with gaps only in the last third, in `dtype`."""
    column = pd.Series(values, dtype=dtype)
    return column.mask(pd.Series(np.arange(ROWS) >= 2 * ROWS // 3) & pd.Series(np.arange(ROWS) % 5 == 0))


TEXT_VALUES = [("ab" if i % 3 else "c d e") for i in range(ROWS)]
KINDS = {
    "object texts": late(TEXT_VALUES, object),
    "arrow texts": late(TEXT_VALUES, "string[pyarrow]"),
    "NaN-marked str": late(TEXT_VALUES, pd.StringDtype("python", na_value=np.nan)),
    "Int64": late(np.arange(ROWS), "Int64"),
    "float64 with gaps": late(np.arange(ROWS) / 2, "float64"),
    "dates with gaps": late(pd.date_range("2021-03-01", periods=ROWS, freq="6h")),
}
FORMULAS = {
    "object texts": ["LEN(col[c])", "IF(LEN(col[c]) > 2, col[i], col[c])", "UPPER(col[c])"],
    "arrow texts": ["LEN(col[c])", "UPPER(col[c])"],
    "NaN-marked str": ["LEN(col[c])", "UPPER(col[c])"],
    "Int64": ["MOD(col[c], col[i] - 2500)", "QUOTIENT(col[c], col[i] - 2900)", "col[c] * 2", "col[c] // (col[i] - 2500)"],
    "float64 with gaps": ["MOD(col[c], col[i] - 2500)", "ROUND(col[c], 0)", "IF(col[i] < 2000, col[i], col[c])"],
    "dates with gaps": ["YEAR(col[c])", "MONTH(col[c])", "DAY(col[c])"],
}
PROPERTY = [(engine, kind, text) for engine in ENGINES for kind in KINDS for text in FORMULAS[kind]]
# pandas on Spark holds one kind of value per column: numbers and texts together it refuses above.
SPARK_APART = {("object texts", "IF(LEN(col[c]) > 2, col[i], col[c])")}


@pytest.mark.parametrize("engine, kind, text", PROPERTY, ids=[f"{e}-{k}-{t}" for e, k, t in PROPERTY])
def test_every_part_holds_the_declared_type_and_pandas_values(engine, kind, text, request):
    if engine == "spark" and (kind, text) in SPARK_APART:
        pytest.skip("pandas on Spark holds one kind of value per column")
    pdf = pd.DataFrame({"i": np.arange(ROWS), "c": KINDS[kind]})
    frame = lazy_frame(engine, pdf, request)
    # pandas' answer on the frame as the engine holds it (pandas on Spark reads some types its own way)
    source = pdf if engine == "dask" else frame.to_pandas()
    steps = [formula("r", text)]
    expected = pandas_answer(source.copy(), steps)
    got = lazy_answer(frame, steps)
    assert part_differences(got) == []
    computed = to_pandas(got)
    pd.testing.assert_series_equal(computed["r"].reset_index(drop=True).astype(object),
                                   expected["r"].reset_index(drop=True).astype(object), check_names=False)
