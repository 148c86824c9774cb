"""The helper threads that long passes share, parked between passes: a forked child (which has none
of them) gets its passes done by helpers of its own, and so do its own children; the interpreter
ends promptly while passes are under way or after them, and a pass run while it ends is whole."""
import sys
import textwrap

import pytest

SETUP = """
    import multiprocessing, os, sys, threading
    os.environ["VMR_PASS_SPLIT_BYTES"] = "0"  # every pass past a few rows is split
    os.environ["VMR_PASS_THREADS"] = "4"
    import pandas as pd
    from velmoracore.wrangle2 import WrangleC2 as W

    texts = [f"{i}-é-{'x' * (i % 17)}" if i % 11 else None for i in range(40_000)]
    col = pd.Series(texts, dtype="string[pyarrow]")
    want = [pd.NA if t is None else t * 3 for t in texts]

    def whole():
        return W.vmr_rept_fast("PANDAS", len(col), col, 3).tolist() == want
"""

FORKS = SETUP + """
    def run_children(depth):
        # Each child finds the helpers of the process it was forked from parked, and none of them
        # there; at depth 1 it forks children of its own in turn.
        context = multiprocessing.get_context("fork")
        children = [context.Process(target=child, args=(depth,)) for _ in range(4)]
        for p in children:
            p.start()
        hung = wrong = 0
        for p in children:
            p.join(60)
            if p.is_alive():
                hung += 1
                p.kill()
                p.join()
            elif p.exitcode != 0:
                wrong += 1
        return hung, wrong

    def child(depth):
        # its passes are shared by helpers of its own: it has threads besides its one
        ok = whole() and whole() and len(os.listdir("/proc/self/task")) > 1
        if ok and depth < 2:
            ok = run_children(depth + 1) == (0, 0)
        os._exit(0 if ok else 1)

    assert whole()  # the helpers have started and are parked now
    print(*run_children(1), whole())
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="counts the threads of a process in /proc")
def test_forked_children_and_theirs_get_their_passes_done(python_run):
    done = python_run(FORKS, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["0", "0", "True"]


AT_EXIT = SETUP + """
    import atexit

    # A pass run while the interpreter ends, after other passes parked the helpers.
    atexit.register(lambda: print("at exit", whole(), flush=True))

    def busy():
        # the answers are not read here: pyarrow's own conversions in daemon threads can abort
        # the host at exit, whoever made the column
        while True:
            W.vmr_rept_fast("PANDAS", len(col), col, 3)

    for _ in range(3):
        threading.Thread(target=busy, daemon=True).start()
    assert whole()
    print("main ends", flush=True)
"""


@pytest.mark.parametrize("interval", [None, 1e-6], ids=["default switching", "switching at once"])
def test_the_interpreter_ends_while_passes_are_under_way(python_run, interval):
    code = AT_EXIT if interval is None else f"import sys\nsys.setswitchinterval({interval})\n" + textwrap.dedent(AT_EXIT)
    for _ in range(3):
        done = python_run(code, timeout=60)
        assert done.returncode == 0, done.stderr[-2000:]
        assert "FATAL" not in done.stderr
        assert done.stdout.split("\n")[:2] == ["main ends", "at exit True"]
