"""Background threads started from several threads at once."""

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
