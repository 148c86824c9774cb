"""Steps on several threads of one process at once, as Dask's threaded scheduler runs a step's
partitions: the host's syntax-tree constructor keeps one depth count for the whole interpreter,
and a parse the interpreter lock leaves in the middle for another thread's parse fails with
"AST constructor recursion depth mismatch"."""
import gc
import os
import subprocess
import sys
import threading

import pandas as pd

from wrangle_support import WrangleC, step

FRAME = pd.DataFrame({"a": range(40), "t": ["x", "yo", None, "xo"] * 10})
# A query the row mask answers, and one pandas' own query answers (a test of no column).
FILTERS = ["((col[a] > 3) & (col[t] == 'x')) | ((col[a] < 10) & ~(col[t].endswith('o')))",
           "(col[a] > 3) | (1 > 2)"]


class Litter:
    """Garbage in a cycle with a finalizer of Python code: the collector, which the parse's own
    allocations set off, runs it in the middle of the parse, and the interpreter lock can go to
    another thread there."""

    def __init__(self):
        self.me = self

    def __del__(self):
        sum(range(20))


def test_filters_and_formulas_on_threads_at_once_answer_as_alone():
    wanted = {text: WrangleC().run_step(FRAME.copy(), step("RUN_FILTER", FILTER_EXPRESSION=text)).index.tolist()
              for text in FILTERS}
    failures, done = [], []
    rounds = 100  # without the lock, 4-6 parses failed in 60 rounds a thread

    def work(n):
        w = WrangleC()
        for i in range(rounds):
            try:
                text = FILTERS[i % 2]
                got = w.run_step(FRAME.copy(), step("RUN_FILTER", FILTER_EXPRESSION=text)).index.tolist()
                assert got == wanted[text], text
                # A formula not seen before is parsed again.
                out = w.run_step(FRAME.copy(), step("RUN_FORMULA", NEW_COLUMN_NAME="R",
                                                    FORMULA_EXPRESSION=f"col[a] * 2 + {n * rounds + i}"))
                assert out["R"].tolist() == (FRAME["a"] * 2 + n * rounds + i).tolist()
                done.append(1)
            except Exception as e:  # noqa: BLE001 - every failure is the test's answer
                failures.append(f"{type(e).__name__}: {e}")

    stop = threading.Event()

    def litter():
        while not stop.wait(0.0005):
            for _ in range(50):
                Litter()

    thresholds, interval = gc.get_threshold(), sys.getswitchinterval()
    gc.set_threshold(5, 1, 1)
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
        helper = threading.Thread(target=litter)
        helper.start()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        stop.set()
        helper.join()
        gc.set_threshold(*thresholds)
        sys.setswitchinterval(interval)
    assert failures == []
    assert len(done) == 4 * rounds


def test_a_forked_child_parses_while_the_parent_holds_the_lock():
    # The parent forks while another of its threads is inside a parse; the child's own steps do not
    # wait for a thread it does not have.
    code = (
        "import os, sys, threading\n"
        "import pandas as pd\n"
        "from velmoracore import _vmrsupport\n"
        "from velmoracore.steps import Step, StepParam, StepType\n"
        "from velmoracore.wrangle import WrangleC\n"
        "held, go = threading.Event(), threading.Event()\n"
        "def hold():\n"
        "    with _vmrsupport._syntax_lock:\n"
        "        held.set(); go.wait()\n"
        "t = threading.Thread(target=hold); t.start(); held.wait()\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    s = Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: 'col[a] > 1'})\n"
        "    out = WrangleC().run_step(pd.DataFrame({'a': [1, 2, 3]}), s)\n"
        "    os._exit(0 if out['a'].tolist() == [2, 3] else 3)\n"
        "_, status = os.waitpid(pid, 0)\n"
        "go.set(); t.join()\n"
        "sys.exit(os.waitstatus_to_exitcode(status))\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONWARNINGS": "ignore"})
    assert run.returncode == 0, run.stderr


# Steps whose engine work once ran inside a process-wide setting (the warnings filters, Dask's text
# setting, pandas' options), saved on entry and put back on exit: two threads in them at once put
# back each other's changed value for good.
THREADED = pd.DataFrame({"c": pd.Categorical(["p", "q", None, "p"] * 5), "v": range(20),
                         "t": ["x", "y", None, "z"] * 5})


def dasks_own(entry):
    message = entry[1]
    return message is not None and message.pattern.startswith("The default of observed=False")


class FilterSetters:
    """Records the warnings filters set from a library's own code while it is in place: Dask
    silences RuntimeWarning and FutureWarning for the time of its concatenation of partitions, and
    two threads in such calls at once can leave the filter behind, whoever computes (the
    interpreter's catch_warnings is not thread-safe). This package's C++ is called from its
    caller's Python frames, so a filter it set would be recorded as theirs, not a library's."""

    LIBRARIES = tuple(os.sep + name + os.sep for name in ("dask", "distributed", "pandas", "numpy", "pyarrow"))

    def __init__(self):
        import warnings
        self.warnings, self.by_libraries = warnings, []

    def __enter__(self):
        import re
        w = self.warnings
        self.real = simple, general = w.simplefilter, w.filterwarnings

        def entry(action, message="", category=Warning, module="", lineno=0, append=False):
            return (action, re.compile(message, re.I) if message else None, category,
                    re.compile(module) if module else None, lineno)

        def simple_entry(action, category=Warning, lineno=0, append=False):
            return (action, None, category, None, lineno)

        def recorded(real, entry_of):
            def setter(*args, **kwargs):
                real(*args, **kwargs)
                frame = sys._getframe(1)
                while frame is not None and frame.f_code.co_filename == w.__file__:
                    frame = frame.f_back  # catch_warnings' own call
                if frame is not None and any(part in frame.f_code.co_filename for part in self.LIBRARIES):
                    self.by_libraries.append(entry_of(*args, **kwargs))
            return setter

        w.simplefilter, w.filterwarnings = recorded(simple, simple_entry), recorded(general, entry)
        return self

    def __exit__(self, *exc):
        self.warnings.simplefilter, self.warnings.filterwarnings = self.real


def test_steps_on_two_threads_at_once_leave_the_process_settings_as_they_were():
    import warnings

    import dask
    import dask.dataframe as dd

    # The group by of a categorical key computes its groups at the step; the other is the engine's
    # own, left to the compute (Dask's own tasks set its warnings filters of themselves, so that
    # compute is not made here); the value update works at the compute, on each partition.
    steps = [(step("GROUP_BY", COLUMN_LIST=["c"], GROUP_BY_AGG_DICT={"v": ["sum"], "t": ["count"]}), False),
             (step("GROUP_BY", COLUMN_LIST=["t"], GROUP_BY_AGG_DICT={"v": ["mean"]}), False),
             (step("UPDATE_VALUES", COLUMN_NAME="t", OLD_VALUE="x", NEW_VALUE="w"), True)]

    def run(engine, s, compute):
        out = engine.run_step(dd.from_pandas(THREADED, npartitions=2), s)
        return out.compute(scheduler="sync") if compute else out

    # Once alone first: the libraries' own first imports add filters of their own.
    for s, compute in steps:
        run(WrangleC(), s, compute)
    filters = list(warnings.filters)
    texts = dask.config.get("dataframe.convert-string", None)
    downcasting = pd.get_option("future.no_silent_downcasting")
    failures = []

    def work():
        try:
            engine = WrangleC()
            for _ in range(40):
                for s, compute in steps:
                    run(engine, s, compute)
        except Exception as e:  # pragma: no cover - reported below
            failures.append(e)

    threads = [threading.Thread(target=work) for _ in range(2)]
    with FilterSetters() as setters:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert not failures
    # Dask's own tasks set filters of theirs for the time of a call, on each thread that runs one:
    # two at once can leave one behind, whoever computes.
    left = [f for f in warnings.filters
            if f not in filters and not dasks_own(f) and f not in setters.by_libraries]
    gone = [f for f in filters if f not in warnings.filters]
    assert left == [] and gone == [], (left, gone)
    assert dask.config.get("dataframe.convert-string", None) == texts
    assert pd.get_option("future.no_silent_downcasting") == downcasting
