"""What the engine layer keeps between steps (a frame's first rows, partitions kept in this process
or on a cluster's workers) goes with the frame it was kept for, stays under one bound for the whole
process, and keeps no client alive. Each case runs in a fresh interpreter, which holds nothing else."""
import json

import pytest

JOBS = """
import gc, json, os, sys, weakref
import dask, numpy as np, pandas as pd, dask.dataframe as dd
from velmoracore.steps import Step, StepParam, StepType
from velmoracore.wrangle import WrangleC

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def frame(n):
    # 100 columns of texts of this job's own, 3 000 rows in 2 partitions
    data = {f"c{c}": [f"job{n}-{c}-{r}" for r in range(3000)] for c in range(100)}
    return dd.from_pandas(pd.DataFrame(data), npartitions=2)

def kept(rows=None):
    # the job frames' rows still held anywhere in the process (pandas frames of their 100 columns
    # holding rows; `rows`: that many, as a frame's first rows are)
    gc.collect()
    return sum(1 for o in gc.get_objects()
               if isinstance(o, pd.DataFrame) and o.shape[1] == 100 and len(o) and rows in (None, len(o)))

mode, expression, jobs, hold, pages = json.loads(sys.argv[-1])
if pages:  # a machine of that many pages of memory
    sysconf = os.sysconf
    os.sysconf = lambda name: pages if name == "SC_PHYS_PAGES" else sysconf(name)
client = None
if mode == "cluster":
    from distributed import Client, LocalCluster
    # (worker processes of their own: an in-process worker's own logs hold the tasks it ran)
    client = Client(LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=":0"), set_as_default=False)
held, start = [], None
with dask.config.set({"dataframe.convert-string": False, "scheduler": client.get if client else "sync"}):
    for n in range(jobs):
        f = frame(n)
        out = WrangleC().run_step(f, Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: expression}))
        out.compute()
        if hold:
            held.append(out)
        del f, out
        if n == 4:
            start = resident()
if client is not None:
    import time
    time.sleep(1)  # the cluster lets go of what the client released
grown = (resident() - start) // 2**20
held_count = {"first rows": kept(1024), "partitions": kept(1500)}
del held
left = kept()
gone = None
if client is not None:
    cluster, client_ref = client.cluster, weakref.ref(client)
    client.close()
    cluster.close()
    del client, cluster
    gc.collect()
    gone = client_ref() is None
print(json.dumps({"held": held_count, "left": left, "grown_mb": grown, "client_gone": gone}))
"""


def jobs(python_run, mode, expression, count, hold=False, pages=None):
    given = json.dumps([mode, expression, count, hold, pages])
    done = python_run(f"import sys\nsys.argv.append({given!r})\n" + JOBS, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("mode, count", [("sync", 70), ("cluster", 20)])
@pytest.mark.parametrize("expression", ["col[c0] != 'x'", "col[c0] > 'a'"])
def test_what_the_layer_keeps_goes_with_its_frame(python_run, mode, count, expression):
    got = jobs(python_run, mode, expression, count)
    # Every job's frames are dropped: none of their rows stays, nor the memory they took.
    assert got["left"] == 0, got
    assert got["grown_mb"] < 60, got
    if mode == "cluster":
        assert got["client_gone"], got


def test_the_first_rows_kept_for_live_frames_stay_under_one_bound(python_run):
    """Frames that live on keep their first rows only while all of them fit the process's bound: a
    machine told of 2 GiB of memory keeps about 32 MB of them, some 5 frames' worth here."""
    got = jobs(python_run, "sync", "col[c0] != 'x'", 30, hold=True, pages=(2 << 30) // 4096)
    assert got["held"]["first rows"] <= 8, got
    assert got["left"] == 0, got


def test_the_partitions_kept_for_live_frames_stay_under_one_share(python_run):
    """A filter that other rows than the first could fail computes its frame at the step and keeps
    the partitions for its result: all results together keep at most a quarter of the machine's
    memory (of 1 GiB told here: 256 MB, some 12 of the 30 jobs' 21 MB)."""
    got = jobs(python_run, "sync", "col[c0] > 'a'", 30, hold=True, pages=(1 << 30) // 4096)
    assert 0 < got["held"]["partitions"] <= 2 * 14, got
    assert got["left"] == 0, got
