"""Random recorded chains of 6 to 15 steps of every kind, replayed by Dask on a LocalCluster of
worker processes (shuffling as on a cluster that is the default client): the job gives pandas'
answer (the same columns, column types and rows, whatever their order and labels), every partition
it computes holds the types the frame declares, and a step pandas fails fails at that step on the
cluster too (an error of the same kind), or is refused there naming Dask. Each chain is drawn step
by step on pandas' answer so far, seeded; a failure prints the seed and the chain.

Kept in its own file next to the other cluster tests: the cluster's worker processes start before
the JVM of the Spark tests."""
import os
import random

import dask
import dask.dataframe as dd
import pandas as pd
import pytest

from engine_cases_steps import (DRAWS, FRAME, Failed, computed, describe, difference, pandas_outcome_as_declared,
                                param, refusal, row_sorted)
from wrangle_support import WrangleC

SEED = int(os.environ.get("VMR_CHAIN_SEED", "20261218"))
CHAINS = 16
# The frame four times over, in four partitions.
START = pd.concat([FRAME] * 4, ignore_index=True).set_axis(range(100, 148))


def avoided(s):
    """Right and outer joins: Dask gives their rows in an order of its own, which the steps after
    them that read the order (a group by's first and last) would show."""
    return s.step_type.name == "JOIN" and param(s, "JOIN_TECHNIQUE") in ("right", "outer")


def draw_step(rng, kind, frame):
    """A step of `kind` for `frame` outside the avoided ones, or None."""
    return next((s for s in (DRAWS[kind](rng, frame) for _ in range(20)) if not avoided(s)), None)


def draw_chain(n):
    """Chain `n`: its steps, and pandas' outcome after each. Now and then a step pandas fails ends the
    chain (its last outcome is that failure); other such steps, and steps leaving no row, are drawn
    again, as are steps giving two columns one name. The kinds of the first steps come in turn across the chains, so every kind is drawn."""
    rng = random.Random(f"{SEED}-chain-{n}")
    kinds = list(DRAWS)
    frame, steps, outcomes = START, [], []
    for k in range(rng.randint(6, 15)):
        for attempt in range(10):
            kind = kinds[(n * 2 + k) % len(kinds)] if k < 2 and attempt == 0 else rng.choice(kinds)
            s = draw_step(rng, kind, frame)
            want = None if s is None else pandas_outcome_as_declared(frame, s)
            # (a frame holding two columns of one name, which a rename onto a name the frame has
            # gives, is no frame the later steps are drawn for)
            if want is None or (isinstance(want, Failed) and rng.random() > 0.1) or \
                    (not isinstance(want, Failed) and (len(want) == 0 or not want.columns.is_unique)):
                continue
            steps.append(s)
            outcomes.append(want)
            break
        if outcomes and isinstance(outcomes[-1], Failed):
            break
        frame = outcomes[-1] if outcomes else frame
    return steps, outcomes


def replayed(steps, outcomes):
    """What differs when the chain is replayed on the cluster, or None; a refusal naming Dask ends
    the chain agreeing."""
    engine = WrangleC()
    frame = dd.from_pandas(START, npartitions=4)
    for k, (s, want) in enumerate(zip(steps, outcomes)):
        try:
            frame = engine.run_step(frame, s)
        except Exception as error:  # noqa: BLE001 - compared with pandas' failure
            got = Failed(error)
            if refusal(got):
                return None
            said = difference(want, got)
            return f"step {k}: {said}" if said else None
        if isinstance(want, Failed):
            return f"step {k}: pandas raises {want!r}, the cluster gives an answer"
    got = computed(frame)
    if isinstance(got, str):
        return f"the job: {got}"
    # Rows in an order of their own: the labels are those of pandas' answer where they are positions.
    said = difference(row_sorted(outcomes[-1]), row_sorted(got))
    return f"the job's answer: {said}" if said else None


# A guard against a hang, not a measure: the chains take about two minutes on an idle machine and
# more when the other tests share its cores.
@pytest.mark.timeout(480)
def test_recorded_chains_on_a_cluster_give_pandas_answer(dask_cluster):
    settings = {"scheduler": dask_cluster.get, "dataframe.shuffle.method": "p2p", "dataframe.convert-string": False}
    found = {}
    drawn = set()
    with dask.config.set(settings):
        for n in range(CHAINS):
            steps, outcomes = draw_chain(n)
            drawn.update(s.step_type.name for s in steps)
            said = replayed(steps, outcomes)
            if said:
                found[f"VMR_CHAIN_SEED={SEED} chain {n}: " + " -> ".join(describe(s) for s in steps)] = said
    assert found == {}
    assert len(drawn) == len(DRAWS)
