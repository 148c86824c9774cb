"""The change of type to Date Time of a text column on a Dask frame computed by a distributed cluster
of two worker processes: the frame kept on the workers holds the dates read in place of the texts,
the given frame's plan is left as it was, the source is read once, the answer is pandas', and what
was kept goes with the result.

Kept beside test_wrangle_cluster.py, ahead of the Spark tests: the cluster's worker processes start
before the JVM."""
import collections
import json

import dask
import dask.dataframe as dd
import pandas as pd
import pytest

from wrangle_support import plain_text, step  # noqa: F401 (the fixture)
from velmoracore.wrangle import WrangleC

pytestmark = pytest.mark.usefixtures("plain_text")

DATES = step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="Date Time")
PARTS = 3

# The texts of column d, in three partitions of as many rows.
TEXTS = {
    "one format": ["2024-03-01", "01/03/2024", None, "2024-03-04", "NaT", "2024-13-06"] * 40,
    # its texts kept by the first partition, read with the column's format at the compute
    "no format in the first partition": ["n/a", None, "x", "TBD"] * 20 + ["2024-03-04", "x", None, "2024-02-30"] * 40,
    "no text with a format": ["n/a", None, "x"] * 80,
    # each partition keeps its texts: their zone is the column's first date's
    "dates of a zone": ["2024-03-01T10:00:00+01:00", "x", None, "2024-03-02T09:00:00+01:00"] * 60,
    "dates of several zones": ["2024-03-01T10:00:00+01:00", "x"] * 80 + ["2024-03-02T09:00:00+02:00", None] * 40,
    # a partition read with its own first text's format, not the column's: read again from the source
    "a partition of another format": ["2024-03-01", "x"] * 40 + ["01/03/2024", "2024-03-05"] * 80,
}
# Cases whose step reads the source again.
READ_AGAIN = {"a partition of another format"}


def source(case):
    texts = TEXTS[case]
    return pd.DataFrame({"d": texts, "k": range(len(texts)), "t": [f"t{i % 4}" for i in range(len(texts))]})


def pandas_answer(case, capsys):
    """pandas' frame and its notes (the values lost)."""
    got = WrangleC().run_step(source(case), DATES)
    return got, capsys.readouterr().out


@pytest.mark.parametrize("case", sorted(TEXTS))
def test_a_date_conversion_on_a_cluster_gives_pandas_answer(dask_cluster, capsys, case):
    """Values, types and the count of values lost, as pandas gives them."""
    expected, note = pandas_answer(case, capsys)
    with dask.config.set(scheduler=dask_cluster.get):
        got = WrangleC().run_step(dd.from_pandas(source(case), npartitions=PARTS, sort=False), DATES).compute()
    assert capsys.readouterr().out == note
    pd.testing.assert_frame_equal(got, expected)


@pytest.mark.parametrize("case", sorted(TEXTS))
def test_a_date_conversion_on_a_cluster_leaves_the_given_plan_as_it_was(dask_cluster, capsys, case):
    """The step works in place: the frame it is given is its result. The plan that frame had (here a
    copy's, which shares it) is left as it was, and computes the texts, before and after the result
    and what it keeps are dropped."""
    expected, _ = pandas_answer(case, capsys)
    with dask.config.set(scheduler=dask_cluster.get):
        frame = dd.from_pandas(source(case), npartitions=PARTS, sort=False)
        given = frame.copy()
        plan, types = given._name, given.dtypes.copy()
        out = WrangleC().run_step(frame, DATES)
        assert out is frame
        assert given._name == plan
        pd.testing.assert_series_equal(given.dtypes, types)
        pd.testing.assert_frame_equal(given.compute(), source(case))
        pd.testing.assert_frame_equal(out.compute(), expected)
        del out, frame
        pd.testing.assert_frame_equal(given.compute(), source(case))
    capsys.readouterr()


def _counting_reader(log, case):
    """A reader of partition i of the source that notes each read in `log` (the workers are other
    processes), as tests/helpers/dask_partitions.py's CountingReader counts them in this one."""
    def read(i, log=str(log), case=case):
        with open(log, "a") as f:
            f.write(f"{i}\n")
        whole = source(case)
        size = len(whole) // PARTS
        return whole.iloc[i * size:(i + 1) * size]

    return read


def _reads(log):
    return dict(collections.Counter(int(line) for line in log.read_text().split())) if log.exists() else {}


@pytest.mark.parametrize("case", sorted(set(TEXTS) - READ_AGAIN))
def test_a_date_conversion_on_a_cluster_and_its_result_read_the_source_once(dask_cluster, capsys, tmp_path, case):
    expected, note = pandas_answer(case, capsys)
    meta = source(case).iloc[:0]
    with dask.config.set(scheduler=dask_cluster.get):
        plain_log = tmp_path / "plain"
        plain = dd.from_map(_counting_reader(plain_log, case), range(PARTS), meta=meta, enforce_metadata=False)
        plain.assign(d=dd.to_datetime(plain["d"], errors="coerce", format="mixed")).compute()
        assert _reads(plain_log) == {i: 1 for i in range(PARTS)}  # plain Dask's own
        log = tmp_path / "reads"
        frame = dd.from_map(_counting_reader(log, case), range(PARTS), meta=meta, enforce_metadata=False)
        got = WrangleC().run_step(frame, DATES).compute()
    assert _reads(log) == {i: 1 for i in range(PARTS)}
    assert capsys.readouterr().out == note
    pd.testing.assert_frame_equal(got, expected)


KEPT = """
import gc, json, time, weakref
import dask, dask.dataframe as dd, pandas as pd
from distributed import Client, LocalCluster, futures_of
from velmoracore.steps import Step, StepParam, StepType
from velmoracore.wrangle import WrangleC

def held(client, keys):
    # how many of the partitions `keys` the workers hold
    return sum(client.run(lambda dask_worker: sum(k in dask_worker.data for k in keys)).values())

def released(client, keys):
    # (the cluster lets go of what the client released a little later)
    for _ in range(100):
        if held(client, keys) == 0:
            return True
        time.sleep(0.1)
    return False

data = pd.DataFrame({"d": ["2024-03-01", "x", None, "2024-03-04"] * 750, "k": range(3000)})
dates = Step(StepType.CHANGE_COLUMN_TYPE, {StepParam.COLUMN_NAME: "d", StepParam.COLUMN_TYPE: "Date Time"})
# (worker processes of their own: an in-process worker's own logs hold the tasks it ran)
client = Client(LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=":0"), set_as_default=False)
got = {}
with dask.config.set({"dataframe.convert-string": False, "scheduler": client.get}):
    given = dd.from_pandas(data, npartitions=3, sort=False)
    frame = given.copy()
    out = WrangleC().run_step(frame, dates)
    keys = [future.key for future in futures_of(out)]
    out.compute()
    got["kept"] = held(client, keys)
    del frame, out
    gc.collect()
    got["released when dropped"] = released(client, keys)
    # a result that lives on while its cluster closes
    out = WrangleC().run_step(given.copy(), dates)
    got["kept again"] = held(client, [future.key for future in futures_of(out)])
cluster, client_ref = client.cluster, weakref.ref(client)
client.close()
cluster.close()
del client, cluster, out
gc.collect()
got["client gone"] = client_ref() is None
with dask.config.set(scheduler="sync"):
    got["given computes"] = bool(given.compute().equals(data))
print(json.dumps(got))
"""


def test_what_a_date_conversion_keeps_on_a_cluster_goes_with_its_result(python_run):
    """The partitions kept on the workers go when the result is dropped; a result that lives on
    keeps no client alive once its cluster is closed, and the given frame still computes."""
    done = python_run(KEPT, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    got = json.loads(done.stdout.strip().splitlines()[-1])
    assert got == {"kept": PARTS, "released when dropped": True, "kept again": PARTS, "client gone": True,
                   "given computes": True}, got


# A LocalCluster's scheduler reads a graph it is sent in this process (here one of threads, to start
# fast), where Dask looks each expression of the graph up by name in the table of expressions this
# thread shares. A graph
# sent without waiting (a persist) is read whenever the scheduler comes to it: an expression of it let
# go here meanwhile, just as the scheduler finds its name in the table, makes Dask fail to read the
# graph, and what reads the kept partitions is cancelled for lost dependencies. So no expression of a
# persisted graph may go while a partition it keeps is still pending (the cluster may not have read the
# graph yet); one that goes then is told by its name.
SENT = """
import gc, json, sys, weakref, warnings
warnings.simplefilter("ignore")
import dask, dask.dataframe as dd, pandas as pd
import distributed.client
from distributed import Client, LocalCluster
from velmoracore.steps import Step, StepParam, StepType
from velmoracore.wrangle import WrangleC

kind, params = json.loads(sys.argv[-1])
persisting, watched, let_go = [False], [], []
submit, persist = distributed.client.Client._graph_to_futures, distributed.client.Client.persist

def checked_submit(self, expr, keys, *args, **kwargs):
    futures = submit(self, expr, keys, *args, **kwargs)
    if persisting[0]:
        states = [future._state for future in futures.values()]
        def gone(ref, name):
            if any(state.status == "pending" for state in states):
                let_go.append(name)
        # (dask's own sequence of the persisted frames is made and let go inside its persist)
        for e in expr.walk():
            if type(e).__name__ != "_ExprSequence":
                watched.append(weakref.ref(e, lambda ref, name=e._name: gone(ref, name)))
    return futures

def marked_persist(self, *args, **kwargs):
    persisting[0] = True
    try:
        return persist(self, *args, **kwargs)
    finally:
        persisting[0] = False

distributed.client.Client._graph_to_futures = checked_submit
distributed.client.Client.persist = marked_persist
data = pd.DataFrame({"d": ["2024-03-01", "x", None, "2024-03-04"] * 750, "k": range(3000),
                     "t": ["b", "a", None, "c"] * 750})
client = Client(LocalCluster(n_workers=2, threads_per_worker=1, processes=False, dashboard_address=None),
                set_as_default=False)
with dask.config.set({"dataframe.convert-string": False, "scheduler": client.get}):
    given = dd.from_pandas(data, npartitions=3, sort=False)
    out = WrangleC().run_step(given, Step(StepType[kind], {StepParam[k]: v for k, v in params.items()}))
    got = out.compute()
    gc.collect()
print(json.dumps({"rows": len(got), "let go": sorted(set(let_go))}))
"""

# Steps that keep their frame on the workers of a cluster.
KEEPING = {
    "Date Time": ("CHANGE_COLUMN_TYPE", {"COLUMN_NAME": "d", "COLUMN_TYPE": "Date Time"}),
    "sort": ("SORT", {"COLUMN_LIST": ["t"], "ASCENDING_LIST": [True]}),
}


@pytest.mark.parametrize("case", sorted(KEEPING))
def test_a_graph_kept_on_a_local_cluster_is_held_until_the_cluster_reads_it(python_run, case):
    done = python_run(f"import sys\nsys.argv.append({json.dumps(KEEPING[case])!r})\n" + SENT, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    got = json.loads(done.stdout.strip().splitlines()[-1])
    assert got == {"rows": 3000, "let go": []}, got
