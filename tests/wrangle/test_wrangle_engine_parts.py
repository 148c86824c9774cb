"""The parts of Dask that are no public API, which the step engine builds its plans on, each taken
away in turn (VMR_ENGINE_PARTS_REMOVED, read once by a fresh process): every step kind still gives
pandas' answer on Dask over a frame longer than the first rows, in several partitions, whose trouble
begins in a later partition, from the fallback to Dask's public API."""
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import zlib

import pytest

from velmoracore.wrangle import __engine_parts__

HELPERS = pathlib.Path(__file__).resolve().parents[1] / "helpers"
PARTS = sorted(__engine_parts__())

# In the fresh process: each step kind over three column kinds (turning, so that every column kind
# meets several step kinds), its outcome on Dask against pandas'; what differs is printed as JSON.
CHILD = textwrap.dedent("""
    import json, sys, warnings, zlib
    sys.path.insert(0, sys.argv[1])
    import dask, dask.dataframe as dd
    from velmoracore.wrangle import __engine_parts__
    from engine_cases_long import (COLUMNS, STEP_KINDS, describe, engine_outcome, long_frame,
                                   outcome_difference, pandas_outcome, step_over, unordered)

    removed = sys.argv[2]
    parts = __engine_parts__()
    frame = long_frame(2400, 1700)
    names = list(COLUMNS)
    differs, cases = [], 0
    with dask.config.set({"dataframe.convert-string": False, "scheduler": "synchronous"}):
        for k, kind in enumerate(STEP_KINDS):
            for j in range(3):
                column = COLUMNS[names[(3 * k + j) % len(names)]]
                def pick(name, options, _seed=f"{kind}-{column}"):
                    return options[zlib.crc32(f"{_seed}-{name}".encode()) % len(options)]
                s = step_over(kind, column, frame, pick)
                want = pandas_outcome(frame, s)
                got = engine_outcome(dd.from_pandas(frame, npartitions=3), s)
                said = outcome_difference(want, got, s, unordered(s, 3))
                cases += 1
                if said:
                    differs.append(f"{describe(s)}: {said}"[:600])
    print(json.dumps({"parts": parts, "cases": cases, "differs": differs}))
""")


def run_without(part):
    env = dict(os.environ, VMR_ENGINE_PARTS_REMOVED=part)
    done = subprocess.run([sys.executable, "-c", CHILD, str(HELPERS), part], env=env, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_every_part_is_there_on_the_dask_the_suite_runs():
    # (a part that is missing here would leave its plans untried: the suite runs the pinned Dask)
    assert PARTS and all(__engine_parts__().values()), __engine_parts__()


@pytest.mark.parametrize("part", PARTS)
def test_each_step_kind_gives_pandas_answer_without_the_part(part):
    out = run_without(part)
    assert out["parts"][part] is False, "the part was not taken away"
    assert all(there for name, there in out["parts"].items() if name != part), out["parts"]
    assert out["cases"] >= 40
    assert not out["differs"], "\n".join(out["differs"])


def test_names_taken_away_that_are_no_part_change_nothing():
    out = run_without("NoSuchPart, ")
    assert all(out["parts"].values()) and not out["differs"], out
