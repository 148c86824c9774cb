"""Background threads started from several threads at once, and background work asked during exit."""
import pytest


KILLS_FROM_FOUR_THREADS = """
import sys, threading
sys.setswitchinterval(1e-6)
from velmoracore.callhub import Callhub
from velmoracore.skyspec import LocalTestFleet

hub, node = Callhub(), LocalTestFleet()

def work():
    for _ in range(100):
        assert hub.kill_worker(node, 1, True).success

workers = [threading.Thread(target=work) for _ in range(4)]
for w in workers:
    w.start()
for w in workers:
    w.join()
print("done")
"""


def test_asynchronous_kills_from_four_threads_at_once(python_run):
    for _ in range(3):
        done = python_run(KILLS_FROM_FOUR_THREADS)
        assert done.returncode == 0, done.stderr[-2000:]
        assert done.stdout.split() == ["done"]


# Registered before the package loads, this handler runs after the package's own exit handler.
WORK_ASKED_DURING_EXIT = """
import atexit, threading

def asked_during_exit():
    started = []
    real_start = threading.Thread.start
    threading.Thread.start = lambda thread: (started.append(thread.name), real_start(thread))
    outcome = {call}
    print(outcome.success, len(started))

atexit.register(asked_during_exit)

from velmoracore.callhub import Callhub
from velmoracore.skyspec import LocalTestFleet

hub, node = Callhub(), LocalTestFleet()
"""


@pytest.mark.parametrize("call, logged", [
    ("hub.kill_worker(node, 1, True)", "Could not kill worker 1 of Worker Node localhost"),
    ("hub.kill_workers(node, [1, 2], True)", "Could not kill workers [1, 2] of Worker Node localhost"),
])
def test_background_work_asked_during_exit_runs_in_the_callers_thread(python_run, call, logged):
    # Once the interpreter exits, a thread started now would only add to what the exit waits
    # for: daemon threads that keep asking could hold the exit up for minutes.
    done = python_run(WORK_ASKED_DURING_EXIT.format(call=call))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["True", "0"]
    assert logged in done.stderr  # the kill was still tried, here against a node that is down
