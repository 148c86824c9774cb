"""The group-by step's other forms on Dask and pandas on Spark: aggregations given as functions, as
one text or as a tuple, keys that are index levels, frames whose labels repeat or have several
levels, an empty dictionary, a key twice or none: pandas' answer, or pandas' failure at the step.
A function that cannot be sent to where the parts are computed is refused at the step, naming the
engine."""
import collections
import threading
import warnings

import numpy as np
import pandas as pd
import pytest

from wrangle_support import WrangleC, plain_dask_text, step, to_pandas

BASE = pd.DataFrame({
    "k": [2, 1, 2, None, 1, 3, 2],
    "t": ["a", "b", None, "d", "e", "f", "g"],
    "v": [1.5, 2.0, 3.0, 4.0, np.nan, 6.0, 0.5],
    "n": [1, 2, 3, 4, 5, 6, 7],
})
CATEGORIES = BASE.assign(c=pd.Categorical(["lo", "hi", None, "lo", "hi", "lo", "lo"], categories=["lo", "mid", "hi"]))
INDEXED = BASE.set_index(pd.Index([10, 20, 10, 30, 20, 10, 30], name="at"))
TWO_LEVELS = BASE.set_index([pd.Index([10, 20, 10, 30, 20, 10, 30], name="at"), pd.Index(list("xyxyxyz"), name="side")])
# A column and the index of one name.
NAMESAKE = BASE.set_index(pd.Index([1, 2, 1, 2, 1, 2, 1], name="k"))
REPEATED = BASE.set_axis(["k", "t", "v", "v"], axis=1)
LEVELS = BASE.set_axis(pd.MultiIndex.from_tuples([("k", ""), ("t", "x"), ("v", "x"), ("n", "y")]), axis=1)


def nested_spread():
    def spread(values):
        return values.max() - values.min()
    return spread


# name -> (frame, COLUMN_LIST, GROUP_BY_AGG_DICT)
FORMS = {
    "numpy's sum": (BASE, ["k"], {"v": [np.sum], "n": ["max"]}),
    "a lambda beside a name": (BASE, ["k"], {"v": ["sum", lambda s: s.max() - s.min()]}),
    "a function of the user's": (BASE, ["k"], {"n": [nested_spread()], "t": [lambda s: s.str.cat()]}),
    "the host's sum": (BASE, ["k"], {"n": [sum]}),
    "a function by a key with an unused category": (CATEGORIES, ["c"], {"v": [lambda s: s.sum()], "n": ["max"]}),
    "a function by a categorical key and another": (CATEGORIES, ["c", "k"], {"t": [lambda s: s.str.cat()]}),
    "an index level": (INDEXED, ["at"], {"v": ["sum", "median"], "t": ["first"]}),
    "an index level and a column": (INDEXED, ["at", "k"], {"n": ["sum"], "v": ["max"]}),
    "an index level named alone": (INDEXED, "at", {"v": ["mean"]}),
    "a level of two": (TWO_LEVELS, ["side", "k"], {"v": ["sum", "median"]}),
    "other labels repeat": (REPEATED, ["k"], {"t": ["count", "first"]}),
    "labels of two levels": (LEVELS, [("k", "")], {("n", "y"): ["sum"], ("v", "x"): ["max"]}),
    "a tuple of aggregations": (BASE, ["k"], {"v": ("sum", "max")}),
    "an ordered dictionary": (BASE, ["k"], collections.OrderedDict([("v", ["sum"]), ("n", ["max"])])),
    "an empty list beside another": (BASE, ["k"], {"v": [], "n": ["sum"]}),
    "only empty lists": (BASE, ["k"], {"v": []}),
    # pandas fails
    "an empty dictionary": (BASE, ["k"], {}),
    "one text": (BASE, ["k"], {"v": "sum"}),
    "one text of texts that fail first": (BASE, ["k"], {"t": "mean"}),
    "one text beside a list": (BASE, ["k"], {"n": ["max"], "v": "min"}),
    "a number": (BASE, ["k"], {"v": [1]}),
    "a function the values fail": (BASE, ["k"], {"n": ["sum"], "t": [lambda s: s.astype(int).sum()]}),
    "no key": (BASE, [], {"v": ["sum"]}),
    "a key twice": (BASE, ["k", "k"], {"v": ["sum"]}),
    "a key as a tuple": (BASE, ("k",), {"v": ["sum"]}),
    "a key that names a column and the index": (NAMESAKE, ["k"], {"v": ["sum"]}),
    "a label that repeats summarised": (REPEATED, ["k"], {"v": ["sum"]}),
    "a level of the labels alone": (LEVELS, [("k", "")], {"n": ["sum"]}),
}
# Forms an engine cannot hold, refused at the step naming it (pandas on Spark's labels have one
# number of levels each).
REFUSED = {("labels of two levels", "spark")}
# Frames an engine cannot make (Dask's index has one level).
UNMADE = {("a level of two", "dask")}

ENGINES = [("dask", 1), ("dask", 3), ("spark", 1)]


def frame_of(engine, parts, pdf, request):
    if engine == "spark":
        spark = request.getfixturevalue("spark_pandas")
        if pdf.columns.is_unique:
            return spark.from_pandas(pdf)
        # A label that repeats, as a join gives one: pandas on Spark's columns have names of their own.
        frame = spark.from_pandas(pdf.set_axis([f"c{i}" for i in range(pdf.shape[1])], axis=1))
        return spark.DataFrame(frame._internal.copy(column_labels=[(label,) for label in pdf.columns]))
    import dask.dataframe as dd

    with plain_dask_text():
        return dd.from_pandas(pdf, npartitions=parts)


def quietly(work):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        return work()


@pytest.mark.parametrize("engine, parts", ENGINES, ids=["dask-1", "dask-3", "spark"])
@pytest.mark.parametrize("name", FORMS)
def test_other_forms_give_pandas_answer_or_fail_at_the_step(name, engine, parts, request):
    if (name, engine) in UNMADE:
        pytest.skip("the engine cannot make the frame")
    pdf, keys, aggregations = FORMS[name]
    s = step("GROUP_BY", COLUMN_LIST=keys, GROUP_BY_AGG_DICT=aggregations)
    try:
        want = quietly(lambda: WrangleC().run_step(pdf.copy(), s))
    except Exception as raised:  # noqa: BLE001 (pandas' own failure, whatever its kind)
        want = raised
    frame = frame_of(engine, parts, pdf, request)
    if (name, engine) in REFUSED:
        with pytest.raises(ValueError, match="pandas on Spark"):
            quietly(lambda: WrangleC().run_step(frame, s))
    elif isinstance(want, Exception):
        with pytest.raises(type(want)):
            quietly(lambda: WrangleC().run_step(frame, s))
    else:
        got = quietly(lambda: to_pandas(WrangleC().run_step(frame, s)))
        pd.testing.assert_frame_equal(got, want)


def locked_sum():
    lock = threading.Lock()

    def held(values):
        with lock:
            return values.sum()
    return held


def test_a_function_that_cannot_reach_sparks_workers_is_refused_at_the_step(spark_pandas):
    frame = spark_pandas.from_pandas(BASE)
    with pytest.raises(ValueError, match="cannot run on pandas on Spark: it cannot be sent to Spark's Python workers"):
        WrangleC().run_step(frame, step("GROUP_BY", COLUMN_LIST=["k"], GROUP_BY_AGG_DICT={"v": [locked_sum()]}))


def test_dasks_local_schedulers_run_a_function_that_stays_here():
    import dask.dataframe as dd

    s = step("GROUP_BY", COLUMN_LIST=["k"], GROUP_BY_AGG_DICT={"v": [locked_sum()]})
    with plain_dask_text():
        got = WrangleC().run_step(dd.from_pandas(BASE, npartitions=3), s).compute()
    pd.testing.assert_frame_equal(got, WrangleC().run_step(BASE.copy(), s))


def test_spark_groups_of_an_other_form_run_no_job_where_the_engine_answers(spark_pandas):
    """A form the engine's own group by answers (an ordered dictionary of sums) is left to compute
    with the job, as the plain form is: no Spark job at the step to check it."""
    from pyspark.sql import SparkSession

    context = SparkSession.getActiveSession().sparkContext
    frame = spark_pandas.from_pandas(BASE)
    s = step("GROUP_BY", COLUMN_LIST=["k"], GROUP_BY_AGG_DICT=collections.OrderedDict([("v", ["sum", "max"])]))
    context.setJobGroup("vmr-group-by-forms", "vmr-group-by-forms")
    try:
        out = WrangleC().run_step(frame, s)
    finally:
        context.setLocalProperty("spark.jobGroup.id", None)
    assert len(context.statusTracker().getJobIdsForGroup("vmr-group-by-forms")) == 0
    pd.testing.assert_frame_equal(out.to_pandas(), WrangleC().run_step(BASE.copy(), s))
