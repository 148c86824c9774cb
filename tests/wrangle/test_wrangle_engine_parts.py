"""The parts of Dask and pandas on Spark that are no public API, which the step engine builds its plans
on, each taken away in turn (VMR_ENGINE_PARTS_REMOVED, read once by a fresh process): every step kind
still gives pandas' answer on that engine over a frame longer than the first rows, in several
partitions (Spark batches), whose trouble begins in a later part, from the fallback to the engine's
public API."""
import functools
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from velmoracore.wrangle import __engine_parts__

HELPERS = pathlib.Path(__file__).resolve().parents[1] / "helpers"
PARTS = sorted(__engine_parts__())
# The parts of pandas on Spark (the others are Dask's).
SPARK_PARTS = {"InternalFrame"}

# In the fresh process: each step kind over some column kinds (turning, so that every column kind
# meets several step kinds; three on Dask, one on pandas on Spark, whose cases run Spark jobs), its
# outcome on the engine against pandas'; what differs is printed as JSON.
CHILD = textwrap.dedent("""
    import json, os, sys, warnings, zlib
    sys.path.insert(0, sys.argv[1])
    engine = sys.argv[2]
    from velmoracore.wrangle import __engine_parts__
    from engine_cases_long import (COLUMNS, SPARK_LACKS, STEP_KINDS, describe, engine_outcome, long_frame,
                                   outcome_difference, pandas_outcome, step_over, unordered)

    parts = __engine_parts__()
    frame = long_frame(2400, 1700)
    if engine == "spark":
        warnings.filterwarnings("ignore")
        os.environ["PYSPARK_PYTHON"] = sys.executable
        from pyspark.sql import SparkSession
        session = (SparkSession.builder.master("local[2]").config("spark.ui.enabled", "false")
                   .config("spark.sql.shuffle.partitions", "1")
                   .config("spark.sql.execution.arrow.maxRecordsPerBatch", "400").getOrCreate())
        session.sparkContext.setLogLevel("ERROR")
        import pyspark.pandas as ps
        frame = frame.drop(columns=[COLUMNS[k] for k in SPARK_LACKS])
        lazy = ps.from_pandas(frame)
        frame, make, count = lazy.to_pandas(), (lambda: lazy.copy()), 1
    else:
        import dask, dask.dataframe as dd
        dask.config.set({"dataframe.convert-string": False, "scheduler": "synchronous"})
        make, count = (lambda: dd.from_pandas(frame, npartitions=3)), 3
    names = [c for c in COLUMNS.values() if c in frame.columns]
    differs, cases = [], 0
    for k, kind in enumerate(STEP_KINDS):
        for j in range(count):
            column = names[(count * k + j) % len(names)]
            def pick(name, options, _seed=f"{kind}-{column}"):
                return options[zlib.crc32(f"{_seed}-{name}".encode()) % len(options)]
            s = step_over(kind, column, frame, pick)
            want = pandas_outcome(frame, s)
            got = engine_outcome(make(), s)
            said = outcome_difference(want, got, s, engine == "dask" and unordered(s, 3))
            cases += 1
            if said:
                differs.append(f"{describe(s)}: {said}"[:600])
    print(json.dumps({"parts": parts, "cases": cases, "differs": differs}))
""")


def run_without(part, engine=None):
    env = dict(os.environ, VMR_ENGINE_PARTS_REMOVED=part)
    engine = engine or ("spark" if part in SPARK_PARTS else "dask")
    done = subprocess.run([sys.executable, "-c", CHILD, str(HELPERS), engine], env=env, capture_output=True,
                          text=True, timeout=900)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@functools.lru_cache(maxsize=2)
def with_every_part(engine):
    """What differs from pandas with every part there (a name that is no part taken away)."""
    out = run_without("NoSuchPart, ", engine)
    assert all(out["parts"].values()), out["parts"]
    return out


def test_every_part_is_there_on_the_engines_the_suite_runs():
    # (a part that is missing here would leave its plans untried: the suite runs the pinned engines)
    assert PARTS and all(__engine_parts__().values()), __engine_parts__()


def test_dask_gives_pandas_answer_with_every_part():
    out = with_every_part("dask")
    assert not out["differs"], "\n".join(out["differs"])


@pytest.mark.parametrize("part", PARTS)
def test_each_step_kind_gives_pandas_answer_without_the_part(part):
    out = run_without(part)
    assert out["parts"][part] is False, "the part was not taken away"
    assert all(there for name, there in out["parts"].items() if name != part), out["parts"]
    assert out["cases"] >= len(out["parts"]) + 5
    # (what differs with every part there is no fault of a fallback's: printed, it is told apart)
    before = set(with_every_part("spark" if part in SPARK_PARTS else "dask")["differs"])
    if before:
        print("differs with every part there too:", *sorted(before), sep="\n")
    new = [said for said in out["differs"] if said not in before]
    assert not new, "\n".join(new)
