"""Formula columns nothing reads cost the compute nothing on Dask: the optimiser drops their
assignments in one pass without making any of them again (each made again would make a pandas frame
of no rows holding the column), the optimised plan holds no work of theirs, and the answer equals
pandas'. Cases: several unread formulas of each kind (the engine's arithmetic, catalogue forms on
numbers and on texts), over a frame read part by part and one kept here, with a formula column the
result reads among them or not."""

import numpy as np
import pandas as pd
import pytest

from wrangle_support import plain_dask_text, replayed, step, to_pandas

ROWS = 4000
FORMULAS = ["col[a] * 2 + col[b]", "ROUND(col[a] / col[b] * 60, 1)", "UPPER(TRIM(col[t]))", "col[a] - col[b]"]


def source_frame():
    rng = np.random.default_rng(11)
    return pd.DataFrame({
        "k": rng.integers(0, 7, ROWS),
        "a": rng.normal(100, 20, ROWS),
        "b": rng.uniform(1, 50, ROWS),
        "t": np.array([" ab ", "cd", " ef"], dtype=object)[rng.integers(0, 3, ROWS)],
    })


def steps_for(unread, read_one):
    made = [step("RUN_FORMULA", NEW_COLUMN_NAME=f"u{i}", FORMULA_EXPRESSION=FORMULAS[i % len(FORMULAS)])
            for i in range(unread)]
    aggregated = {"a": ["sum"], "b": ["max"]}
    if read_one:
        made.append(step("RUN_FORMULA", NEW_COLUMN_NAME="kept", FORMULA_EXPRESSION="ROUND(col[a] + col[b], 2)"))
        aggregated["kept"] = ["sum"]
    return [*made, step("GROUP_BY", COLUMN_LIST=["k"], GROUP_BY_AGG_DICT=aggregated)]


def read_part_by_part():
    import dask.dataframe as dd

    whole = source_frame()
    bounds = np.linspace(0, ROWS, 5).astype(int)
    parts = [whole.iloc[a:b] for a, b in zip(bounds[:-1], bounds[1:])]
    return dd.from_map(lambda i: parts[i], range(4), meta=whole.iloc[:0])


def kept_here():
    import dask.dataframe as dd

    return dd.from_pandas(source_frame(), npartitions=4)


class ColumnsSet:
    """Notes the label of each column set in any pandas frame while it is on."""

    def __init__(self, monkeypatch):
        self.labels = []
        own = pd.DataFrame.__setitem__

        def noted(frame, key, value):
            self.labels.append(key)
            return own(frame, key, value)

        monkeypatch.setattr(pd.DataFrame, "__setitem__", noted)


def expression_kinds(expr):
    kinds, todo, seen = set(), [expr], set()
    while todo:
        e = todo.pop()
        if e._name in seen:
            continue
        seen.add(e._name)
        kinds.add(type(e).__name__)
        todo.extend(e.dependencies())
    return kinds


@pytest.mark.parametrize("read_one", [False, True], ids=["none read", "one read"])
@pytest.mark.parametrize("source", [read_part_by_part, kept_here], ids=["read part by part", "kept here"])
@pytest.mark.parametrize("unread", [1, 4, 12])
def test_the_compute_never_makes_again_the_formula_columns_nothing_reads(monkeypatch, unread, source, read_one):
    import dask

    steps = steps_for(unread, read_one)
    with plain_dask_text(), dask.config.set(scheduler="sync"):
        result = replayed(source(), steps)
        noted = ColumnsSet(monkeypatch)
        planned = result.optimize()
        monkeypatch.undo()
        unread_labels = {f"u{i}" for i in range(unread)}
        assert not unread_labels & set(map(str, noted.labels)), noted.labels
        # nothing of the unread formulas is left in the plan: their assignments, their work on parts
        kinds = expression_kinds(planned.expr)
        if not read_one:
            assert not {"__set_columns__", "__carried_parts__", "Assign"} & kinds, kinds
        got = to_pandas(result)
    want = replayed(source_frame(), steps)
    pd.testing.assert_frame_equal(got.sort_index(), want.sort_index(), check_exact=False, rtol=1e-12)
