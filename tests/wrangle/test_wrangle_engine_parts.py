"""The parts of Dask, pandas on Spark and pandas that are no public API, which the step engine and the
formulas build on, each taken away in turn (VMR_ENGINE_PARTS_REMOVED, read once by a fresh process): every step kind
still gives pandas' answer on that engine over a frame longer than the first rows, in several
partitions (Spark batches), whose trouble begins in a later part, from the fallback to the engine's
public API. A part no public API can stand in for (the expressions every Dask step is planned with, the
internal frame of pandas on Spark's every step) is checked as the others, and without it every step on
that engine is refused at the step, naming the part. pandas' parts are taken away on pandas frames cut
from another (a filter's result), which pandas marks as cuts."""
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
# The parts of pandas on Spark and of pandas (the others are Dask's).
SPARK_PARTS = {"InternalFrame", "_internal", "AttachDistributedSequence", "_psdf"}
PANDAS_PARTS = {"_is_copy", "_from_mgr", "_constructor"}


def _spark_lacks():
    """Why pandas on Spark cannot run here (its pandas layer imports on the pandas releases it
    supports), or None."""
    try:
        import pyspark.pandas  # noqa: F401
    except ImportError as exc:
        return f"pandas on Spark does not import here: {exc}"
    return None


SPARK_LACKS_HERE = _spark_lacks()


def expected_parts():
    """The parts this environment has: pandas on Spark's where it imports, and pandas' mark of a cut
    where pandas warns of writes into one (a pandas that always copies on write has neither)."""
    import pandas as pd

    lacking = set(SPARK_PARTS) if SPARK_LACKS_HERE else set()
    if not hasattr(pd.errors, "SettingWithCopyWarning"):
        lacking.add("_is_copy")
    return {part: part not in lacking for part in PARTS}
# The parts whose absence refuses every step on their engine.
NO_FALLBACK = {"new_collection", "_internal"}

# In the fresh process: each step kind over some column kinds (turning, so that every column kind
# meets several step kinds; three on Dask, one on pandas on Spark, whose cases run Spark jobs, and one
# on a cluster of Dask's), its outcome on the engine against pandas'; what differs is printed as JSON.
CHILD = textwrap.dedent("""
    import json, os, sys, warnings, zlib
    sys.path.insert(0, sys.argv[1])
    engine = sys.argv[2]
    from velmoracore.wrangle import __engine_parts__
    from engine_cases_types import Failed
    from engine_cases_long import (COLUMNS, SPARK_LACKS, STEP_KINDS, describe, engine_outcome, long_frame,
                                   outcome_difference, pandas_outcome, step_over, unordered)

    parts = __engine_parts__()
    frame, scheduler = long_frame(2400, 1700), "synchronous"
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
    elif engine == "pandas":
        # (rows cut from the frame by a filter, which pandas marks as a cut of it)
        make, count = (lambda: frame[frame.index >= 0]), 3
    elif engine == "cluster":
        import dask, dask.dataframe as dd
        from distributed import Client, LocalCluster
        dask.config.set({"dataframe.convert-string": False})
        client = Client(LocalCluster(n_workers=2, threads_per_worker=1, processes=False, dashboard_address=None))
        make, count, scheduler = (lambda: dd.from_pandas(frame, npartitions=3)), 1, None
    else:
        import dask, dask.dataframe as dd
        dask.config.set({"dataframe.convert-string": False, "scheduler": "synchronous"})
        make, count = (lambda: dd.from_pandas(frame, npartitions=3)), 3
    def cut_outcome(cut, s):
        from velmoracore.wrangle import WrangleC
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                return WrangleC().run_step(cut, s)
            except Exception as error:
                return Failed(error)
    names = [c for c in COLUMNS.values() if c in frame.columns]
    differs, cases, refused = [], 0, 0
    removed = "part " + os.environ["VMR_ENGINE_PARTS_REMOVED"] + ","
    for k, kind in enumerate(STEP_KINDS):
        for j in range(count):
            column = names[(count * k + j) % len(names)]
            def pick(name, options, _seed=f"{kind}-{column}"):
                return options[zlib.crc32(f"{_seed}-{name}".encode()) % len(options)]
            s = step_over(kind, column, frame, pick)
            want = pandas_outcome(frame, s)
            got = engine_outcome(make(), s, scheduler) if engine != "pandas" else cut_outcome(make(), s)
            refused += isinstance(got, Failed) and removed in got.text
            said = outcome_difference(want, got, s, engine != "spark" and unordered(s, 3))
            cases += 1
            if said:
                differs.append(f"{describe(s)}: {said}"[:600])
    print(json.dumps({"parts": parts, "cases": cases, "kinds": len(STEP_KINDS), "refused": refused, "differs": differs}))
""")


# Each part on its engine: Dask's both on its synchronous scheduler and on a cluster, which keeps
# partitions on its workers.
CASES = [(part, engine) for part in PARTS
         for engine in (["spark"] if part in SPARK_PARTS else ["pandas"] if part in PANDAS_PARTS
                        else ["dask", "cluster"])]


def _skip_without(engine):
    if engine == "spark" and SPARK_LACKS_HERE:
        pytest.skip(SPARK_LACKS_HERE)


def run_without(part, engine):
    env = dict(os.environ, VMR_ENGINE_PARTS_REMOVED=part)
    done = subprocess.run([sys.executable, "-c", CHILD, str(HELPERS), engine], env=env, capture_output=True,
                          text=True, timeout=900)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@functools.lru_cache(maxsize=4)
def with_every_part(engine):
    """What differs from pandas with every part there (a name that is no part taken away)."""
    out = run_without("NoSuchPart, ", engine)
    assert out["parts"] == expected_parts(), out["parts"]
    return out


def test_every_part_is_there_on_the_engines_the_suite_runs():
    # (a part that is missing here would leave its plans untried: the suite runs the pinned engines,
    # and a lane without pandas on Spark or of a pandas without cuts' marks lacks those alone)
    assert PARTS and __engine_parts__() == expected_parts(), __engine_parts__()


@pytest.mark.parametrize("engine", ["dask", "cluster"])
def test_dask_gives_pandas_answer_with_every_part(engine):
    out = with_every_part(engine)
    assert not out["differs"], "\n".join(out["differs"])


@pytest.mark.parametrize("part, engine", CASES)
def test_each_step_kind_gives_pandas_answer_without_the_part(part, engine):
    _skip_without(engine)
    out = run_without(part, engine)
    assert out["parts"][part] is False, "the part was not taken away"
    assert out["parts"] == dict(expected_parts(), **{part: False}), out["parts"]
    assert out["kinds"] > 10 and out["cases"] >= out["kinds"]
    if part in NO_FALLBACK:
        assert out["refused"] == out["cases"], out["differs"]
        return
    assert out["refused"] == 0
    # (what differs with every part there is no fault of a fallback's: printed, it is told apart)
    before = set(with_every_part(engine)["differs"])
    if before:
        print("differs with every part there too:", *sorted(before), sep="\n")
    new = [said for said in out["differs"] if said not in before]
    assert not new, "\n".join(new)
