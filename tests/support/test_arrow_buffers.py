"""The memory of Arrow text results: large buffers are kept for the next result and handed out
again, whole and unchanged in what the live columns hold, and a process forked while other
threads work on such buffers gets its own results without waiting."""
import subprocess
import sys
import textwrap

import pandas as pd
import pytest

from velmoracore.wrangle2 import WrangleC2 as W

E = "PANDAS"

# A busy process: three threads whose passes take and give back large buffers without the
# interpreter lock, while the main thread forks children that each make one large Arrow result.
# Prints the children that did not end within their time, those that ended wrongly, and all.
FORKS = """
    import multiprocessing, os, threading, time
    import pandas as pd
    from velmoracore.wrangle2 import WrangleC2 as W

    os.environ["VMR_PASS_THREADS"] = "THREADS"

    def large_column(rows, seed):  # some 3 MB of cells: results take the large-buffer path
        return pd.Series([f"{seed}-{i % 977}-é-{'x' * (i % 13)}" for i in range(rows)], dtype="string[pyarrow]")

    def child(queue):
        col = large_column(150_000, 7)
        queue.put(int(W.vmr_rept_fast("PANDAS", len(col), col, 2).str.len().sum()))

    columns = [large_column(150_000, s) for s in range(3)]
    stop = threading.Event()

    def busy(col):
        while not stop.is_set():
            # growing answers take new buffers and give the old ones back, to be kept or freed
            W.vmr_rept_fast("PANDAS", len(col), col, 3)
            W.vmr_pad_fast("PANDAS", len(col), col, 40, "both", "*")

    workers = [threading.Thread(target=busy, args=(c,), daemon=True) for c in columns]
    for w in workers:
        w.start()
    expected = int(W.vmr_rept_fast("PANDAS", 150_000, large_column(150_000, 7), 2).str.len().sum())
    context = multiprocessing.get_context("fork")
    hung = wrong = started = 0
    for _ in range(CHILDREN // 10):
        queue = context.Queue()
        children = []
        for _ in range(10):
            p = context.Process(target=child, args=(queue,))
            p.start()
            children.append(p)
            time.sleep(0.003)
        started += len(children)
        deadline = time.monotonic() + 20
        for p in children:
            p.join(max(0.1, deadline - time.monotonic()))
            if p.is_alive():
                hung += 1
                p.kill()
                p.join()
            elif p.exitcode != 0:
                wrong += 1
        for p in children:
            if p.exitcode == 0:
                wrong += queue.get(timeout=10) != expected
    stop.set()
    for w in workers:
        w.join()
    print(hung, wrong, started)
"""


# With 8 threads a pass wakes several parked helpers: a fork may come while one of them holds their lock.
@pytest.mark.timeout(600)
@pytest.mark.parametrize("threads", ["2", "8"])
def test_children_forked_from_a_busy_process_never_wait_on_its_buffers(threads):
    program = textwrap.dedent(FORKS).replace("CHILDREN", "120").replace("THREADS", threads)
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=540)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["0", "0", "120"]


def test_results_keep_their_bytes_while_their_buffers_are_handed_out_again():
    # columns made one after another from kept buffers: the live ones never change
    col = pd.Series([f"row {i} é" for i in range(120_000)], dtype="string[pyarrow]")
    kept = []
    for copies in [1, 2, 3, 1, 2, 4, 1, 3]:
        kept.append((copies, W.vmr_rept_fast(E, len(col), col, copies)))
        for _ in range(3):
            W.vmr_pad_fast(E, len(col), col, 30 + copies, "left", "-")  # made and dropped at once
    for copies, r in kept:
        assert r.tolist()[:3] == [f"row {i} é" * copies for i in range(3)]
        assert r.tolist()[-1] == "row 119999 é" * copies
        r.array._pa_array.validate(full=True)
