"""The group-by step gives pandas' answer on Dask and pandas on Spark: the groups in pandas' order,
missing keys left out and unused categories kept, pandas' values and column types, and pandas'
error raised at the step, not when the result is computed."""
import warnings

import numpy as np
import pandas as pd
import pytest

from wrangle_support import WrangleC, plain_dask_text, step, to_pandas


def group_by(keys, aggregations):
    return step("GROUP_BY", COLUMN_LIST=keys, GROUP_BY_AGG_DICT=aggregations)


def frame_of(engine, pdf, request, parts=2):
    if engine == "pandas":
        return pdf.copy()
    if engine == "spark":
        return request.getfixturevalue("spark_pandas").from_pandas(pdf)
    import dask.dataframe as dd

    with plain_dask_text():
        return dd.from_pandas(pdf, npartitions=parts)


def pandas_answer(pdf, s):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        return WrangleC().run_step(pdf.copy(), s)


LAZY = [("dask", 1), ("dask", 3), ("spark", 1)]
ENGINE_IDS = ["dask-1", "dask-3", "spark"]


def run_on(engine, parts, pdf, s, request):
    frame = frame_of(engine, pdf, request, parts)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        out = WrangleC().run_step(frame, s)
    return to_pandas(out)


SIZES = pd.DataFrame({
    "c": pd.Categorical(["lo", None, "hi", None, "hi"], categories=["lo", "mid", "hi"]),
    "v": [1, 2, 3, 4, 5],
    "b": [True, False, True, False, False],
})


@pytest.mark.parametrize("engine, parts", LAZY, ids=ENGINE_IDS)
@pytest.mark.parametrize("aggregations", [{"v": ["sum"], "b": ["min", "max", "first"]},
                                          {"v": ["sum", "count", "max"]}], ids=["flags", "numbers"])
def test_categorical_key_with_missing_cells(aggregations, engine, parts, request):
    # Missing keys are left out, the unused category is kept (with pandas' empty-group values).
    s = group_by(["c"], aggregations)
    got = run_on(engine, parts, SIZES, s, request)
    want = pandas_answer(SIZES, s)
    # (the unused category is kept where pandas' group by keeps it by default, up to 2.x)
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        sums = SIZES.groupby("c")["v"].sum()
    assert list(want["c"]) == list(sums.index) and list(want["v_sum"]) == list(sums)
    assert list(sums.index) in (["lo", "mid", "hi"], ["lo", "hi"])
    pd.testing.assert_frame_equal(got, want)


EVERY_CATEGORY = pd.DataFrame({
    "c": pd.Categorical(["lo", None, "hi", "lo", "hi", None], categories=["lo", "hi"]),
    "b": [True, False, True, False, True, True],
})


@pytest.mark.parametrize("engine, parts", [("dask", 3), ("dask", 4), ("spark", 1)], ids=["dask-3", "dask-4", "spark"])
def test_flags_by_a_categorical_key_keep_their_type(engine, parts, request):
    # Every category has rows, so pandas keeps the flags' type; a partition without some category
    # must not turn them into numbers or objects.
    s = group_by(["c"], {"b": ["min", "max", "first"]})
    got = run_on(engine, parts, EVERY_CATEGORY, s, request)
    want = pandas_answer(EVERY_CATEGORY, s)
    assert list(want.dtypes.astype(str)) == ["category", "bool", "bool", "bool"]
    pd.testing.assert_frame_equal(got, want)


ORDER = pd.DataFrame({"k": [3, 1, 2, 3, 1], "v": [1.5, 2.0, 3.0, 4.0, 5.0]})


@pytest.mark.parametrize("engine, parts", LAZY, ids=ENGINE_IDS)
def test_groups_come_in_key_order(engine, parts, request):
    s = group_by(["k"], {"v": ["sum", "count"]})
    got = run_on(engine, parts, ORDER, s, request)
    assert list(got["k"]) == [1, 2, 3]
    pd.testing.assert_frame_equal(got, pandas_answer(ORDER, s))


VALUES = pd.DataFrame({
    "k": [2, 1, 2, 1, 2, 1],
    "when": pd.to_datetime(["2020-01-02", "2020-01-03", None, "2020-01-05", "2020-01-04", "2020-01-01"]),
    "t": ["a", "b", "c", "d", "e", "f"],
    "flag": [True, False, True, True, False, True],
    "n": [1, 5, 2, 7, 3, 3],
    # (the groups of key 2 hold no value)
    "gap": [None, 1.0, None, 2.0, None, None],
    "ngap": pd.array([None, 4, None, None, None, 6], dtype="Int64"),
    "cgap": pd.Categorical([None, "x", None, "y", None, None]),
})

ANSWERED = {
    "date-time mean": {"when": ["mean"]},
    "date-time median": {"when": ["median", "min", "max"]},
    "text sum": {"t": ["sum"]},
    "nunique": {"n": ["nunique"], "t": ["nunique"]},
    "sum of booleans": {"flag": ["sum", "mean"]},
    "first and last": {"t": ["first", "last"], "n": ["first", "last"]},
    "spread": {"n": ["std", "var", "sem", "median", "skew"]},
    "a group without a value": {"gap": ["sum", "count", "mean"], "ngap": ["sum", "count"], "cgap": ["count"]},
}


@pytest.mark.parametrize("engine, parts", LAZY, ids=ENGINE_IDS)
@pytest.mark.parametrize("name", ANSWERED)
def test_aggregations_pandas_answers(name, engine, parts, request):
    s = group_by(["k"], ANSWERED[name])
    pd.testing.assert_frame_equal(run_on(engine, parts, VALUES, s, request), pandas_answer(VALUES, s))


MISSING_TEXT = pd.DataFrame({"k": [1, 1, 2, 2], "t": ["x", None, "y", "z"], "v": [1, 2, 3, 4]})
CATEGORIES = pd.DataFrame({"k": [1, 1, 2], "c": pd.Categorical(["a", "b", "a"]), "when": VALUES["when"][:3]})

REFUSED = {
    "min of texts with a missing text": (MISSING_TEXT, {"t": ["min"]}),
    "max of texts with a missing text": (MISSING_TEXT, {"v": ["sum"], "t": ["max"]}),
    "sum of date-times": (CATEGORIES, {"when": ["sum"]}),
    "sum of a categorical column": (CATEGORIES, {"c": ["sum"]}),
    "mean of a categorical column": (CATEGORIES, {"c": ["mean"]}),
}


@pytest.mark.parametrize("engine, parts", LAZY, ids=ENGINE_IDS)
@pytest.mark.parametrize("name", REFUSED)
def test_pandas_refusals_are_raised_at_the_step(name, engine, parts, request):
    pdf, aggregations = REFUSED[name]
    s = group_by(["k"], aggregations)
    try:
        want = pandas_answer(pdf, s)
    except Exception as refusal:  # noqa: BLE001 - pandas' refusal is the answer to match
        frame = frame_of(engine, pdf, request, parts)
        with pytest.raises(type(refusal)):
            WrangleC().run_step(frame, s)
        return
    # (pandas' own text type from 3.0 takes a missing text's min and max: its answer is given)
    assert name.endswith("with a missing text"), name
    pd.testing.assert_frame_equal(run_on(engine, parts, pdf, s, request), want)


TWO_KEYS = pd.DataFrame({
    "a": ["x", "y", None, "x", "y", "x"],
    "b": [2.0, 1.0, 1.0, np.nan, 1.0, 2.0],
    "t": ["p", "q", "r", "s", None, "u"],
    "v": [1, 2, 3, 4, 5, 6],
})


@pytest.mark.parametrize("engine, parts", LAZY, ids=ENGINE_IDS)
def test_two_keys_with_missing_cells(engine, parts, request):
    s = group_by(["a", "b"], {"t": ["sum", "first", "count"], "v": ["size", "max"]})
    got = run_on(engine, parts, TWO_KEYS, s, request)
    pd.testing.assert_frame_equal(got, pandas_answer(TWO_KEYS, s))
    assert len(got) == 2


@pytest.mark.parametrize("engine", ["pandas", "dask", "spark"])
@pytest.mark.parametrize("keys, aggregations, named", [
    (["qtty"], {"v": ["sum"]}, "qtty"),
    (["k", "stor"], {"v": ["sum"]}, "stor"),
    (["k"], {"v": ["sum"], "amount": ["mean"]}, "amount"),
])
def test_missing_column_is_named_with_the_columns_there_are(engine, keys, aggregations, named, request):
    frame = frame_of(engine, MISSING_TEXT, request)
    with pytest.raises(KeyError) as raised:
        WrangleC().run_step(frame, group_by(keys, aggregations))
    assert raised.value.args[0] == f"no column named '{named}' exists; the columns are 'k', 't', 'v'"


@pytest.mark.parametrize("engine, parts", [("dask", 3), ("spark", 1)], ids=["dask-3", "spark"])
def test_a_step_that_gives_no_summary_is_refused_naming_the_engine(engine, parts, request):
    # cumsum gives one value per row, not per group: what pandas makes of it the lazy engines do not.
    frame = frame_of(engine, ORDER, request, parts)
    with pytest.raises(ValueError, match="Dask|pandas on Spark"):
        WrangleC().run_step(frame, group_by(["k"], {"v": ["cumsum"]}))


def test_dask_result_is_a_frame_of_one_partition_with_the_types_it_declares():
    import dask.dataframe as dd

    with plain_dask_text():
        frame = dd.from_pandas(SIZES, npartitions=3)
    s = group_by(["c"], {"v": ["sum", "mean"], "b": ["min"]})
    out = WrangleC().run_step(frame, s)
    assert isinstance(out, dd.DataFrame)
    computed = out.compute()
    assert dict(out.dtypes) == dict(computed.dtypes)
    # (a group of each category up to pandas 2.x, of each category met from 3.0)
    assert list(computed.index) == list(range(len(pandas_answer(SIZES, s)))) and len(computed) >= 2


# A group's size of a column of every kind, and by a key of every kind.
KINDS = pd.DataFrame({
    "k": [1, 1, 2, 3, 2],
    "dur": pd.to_timedelta([1, None, 3, 4, 2], unit="h"),
    "flag": [True, False, True, False, True],
    "nb": pd.array([True, None, False, True, None], dtype="boolean"),
    "when": pd.to_datetime(["2020-01-01", None, "2020-01-02", "2020-01-03", "2020-01-02"]),
    "t": ["a", None, "b", "a", "c"],
    "x": [0.5, None, 1.5, 2.0, 1.5],
})
SIZES_OF = {f"size of {c}": group_by(["k"], {c: ["size"]}) for c in KINDS.columns if c != "k"}
SIZES_OF.update({f"size by {c}": group_by([c], {"k": ["size", "sum"]}) for c in KINDS.columns if c != "k"})
SIZES_OF["size beside other aggregations"] = group_by(["k"], {"x": ["sum", "size", "max"], "flag": ["count", "size"]})


@pytest.mark.parametrize("engine, parts", LAZY, ids=ENGINE_IDS)
@pytest.mark.parametrize("name", SIZES_OF)
def test_sizes_of_every_column_kind(name, engine, parts, request):
    s = SIZES_OF[name]
    pd.testing.assert_frame_equal(run_on(engine, parts, KINDS, s, request), pandas_answer(KINDS, s))
