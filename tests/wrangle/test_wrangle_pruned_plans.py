"""A recorded job whose result reads only some of the columns its formula steps make: on Dask (on
the synchronous scheduler and on a cluster) and on pandas on Spark the engine's plan of the result
never computes the columns nothing reads, and the answer equals pandas'."""
import re

import numpy as np
import pandas as pd
import pytest

from dask_partitions import python_functions
from velmoracore.msgbase import InMemoryConnConf
from wrangle_support import plain_dask_text, replayed, step, to_pandas

ROWS = 6000
UNREAD = ("route", "tail", "speed")


def flights():
    rng = np.random.default_rng(7)
    codes = np.array(["ATL", "DEN", "ORD", "LAX", "JFK"], dtype=object)
    return pd.DataFrame({
        "carrier": np.array(["AA", "DL", "UA", "WN"], dtype=object)[rng.integers(0, 4, ROWS)],
        "origin": codes[rng.integers(0, 5, ROWS)],
        "dest": codes[rng.integers(0, 5, ROWS)],
        "dep": np.where(rng.random(ROWS) < 0.05, np.nan, rng.normal(10, 5, ROWS).round()),
        "arr": rng.normal(12, 6, ROWS).round(),
        "distance": rng.integers(80, 2800, ROWS),
        "air": rng.uniform(30, 360, ROWS).round(),
        "tail": np.array([" n1a", "N2B ", " n3c "], dtype=object)[rng.integers(0, 3, ROWS)],
    })


NAMES = pd.DataFrame({"carrier": ["AA", "DL", "UA", "WN"], "name": ["American", "Delta", "United", "Southwest"]})


def formula(name, text):
    return step("RUN_FORMULA", NEW_COLUMN_NAME=name, FORMULA_EXPRESSION=text)


def job(unread=True):
    made = [formula("gain", "ROUND(col[arr] - col[dep], 1)")]
    if unread:
        made += [formula("speed", "ROUND(col[distance] / col[air] * 60, 1)"),
                 formula("route", "CONCAT(col[origin], '-', col[dest])"),
                 formula("tail", "UPPER(TRIM(col[tail]))")]
    return [step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["dep"]),
            *made,
            step("RUN_FILTER", FILTER_EXPRESSION="col[distance] > 300 and col[origin] != 'ATL' "
                                                   "and col[dest].contains('[DO]')"),
            step("JOIN", CONN_CONF=InMemoryConnConf(NAMES), LEFT_KEY_COLUMN_NAME="carrier",
                 RIGHT_KEY_COLUMN_NAME="carrier", JOIN_TECHNIQUE="left", JOIN_SUFFIX_FOR_OVERLAP="_r",
                 JOIN_SUMMARY_COLUMN=False),
            step("GROUP_BY", COLUMN_LIST=["name", "origin"],
                 GROUP_BY_AGG_DICT={"gain": ["mean"], "dep": ["count"], "distance": ["max"]}),
            step("SORT", COLUMN_LIST=["gain_mean", "name"], ASCENDING_LIST=[False, True])]


def sorted_job(unread=True):
    """The formulas, then a sort of every row (which computes its ranges at the step) and a group by."""
    steps = job(unread)
    return [*steps[:-4], step("SORT", COLUMN_LIST=["distance"], ASCENDING_LIST=[False]),
            step("GROUP_BY", COLUMN_LIST=["origin"], GROUP_BY_AGG_DICT={"gain": ["mean"], "distance": ["max"]})]


def same_as_pandas(got, steps=job):
    want = replayed(flights(), steps())
    pd.testing.assert_frame_equal(to_pandas(got).reset_index(drop=True), want.reset_index(drop=True),
                                  check_exact=False, rtol=1e-12)


class FormulaWork:
    """A scheduler that notes the formulas each graph it is given works (the formula text of each
    formula part of the package's), at the step and at the compute alike, then runs the graph."""

    def __init__(self, schedule):
        self.schedule = schedule
        self.formulas = set()

    def __call__(self, graph, keys, **kwargs):
        tasks = graph.__dask_graph__() if hasattr(graph, "__dask_graph__") else graph
        todo, seen = list(dict(tasks).values()), set()
        while todo:
            node = todo.pop()
            if id(node) in seen:
                continue
            seen.add(id(node))
            if type(node).__name__ == "__formula_part__":
                self.formulas.add(node.formula)
            if isinstance(node, dict):
                todo.extend(node.values())
            elif isinstance(node, (list, tuple, set, frozenset)):
                todo.extend(node)
            for name in ("func", "args", "kwargs", "value", "task", "subgraph", "outkey", "keywords", "known"):
                inner = getattr(node, name, None) if not isinstance(node, (str, bytes, pd.DataFrame, pd.Series)) else None
                if inner is not None and not callable(getattr(inner, "compute", None)):
                    todo.append(inner)
        return self.schedule(graph, keys, **kwargs)


def dask_job(scheduler, steps=job, source=None):
    import dask
    import dask.dataframe as dd

    counted = FormulaWork(scheduler)
    with plain_dask_text(), dask.config.set(scheduler=counted):
        frame = source() if source else dd.from_pandas(flights(), npartitions=4)
        result = replayed(frame, steps())
        same_as_pandas(result, steps)
    worked = " ".join(counted.formulas)
    # the formulas read work on each part: the unread ones never do, neither at a step nor at the compute
    assert "arr" in worked
    assert not re.search(r"distance|origin|tail", worked), counted.formulas


def read_source():
    """The flights as a frame Dask reads part by part, as from files."""
    import dask.dataframe as dd

    whole = flights()
    bounds = np.linspace(0, ROWS, 5).astype(int)
    parts = [whole.iloc[a:b] for a, b in zip(bounds[:-1], bounds[1:])]
    return dd.from_map(lambda i: parts[i], range(4), meta=whole.iloc[:0])


@pytest.mark.parametrize("steps", [job, sorted_job], ids=["filter, join, group by", "sort, group by"])
def test_dask_never_computes_the_formula_columns_nothing_reads(steps):
    import dask

    dask_job(dask.get, steps, read_source)


def test_a_dask_cluster_never_computes_the_formula_columns_nothing_reads(dask_cluster):
    dask_job(dask_cluster.get)


def test_pandas_on_spark_never_computes_the_formula_columns_nothing_reads(spark_pandas):
    frame = spark_pandas.from_pandas(flights())
    result = replayed(frame, job())
    without = replayed(spark_pandas.from_pandas(flights()), job(unread=False))
    # The formulas nothing reads add no Python work to the plan of the result.
    assert python_functions(result) == python_functions(without)
    same_as_pandas(result)
