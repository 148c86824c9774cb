"""The interpreter ends while daemon threads are inside package calls: the process exits normally and
promptly (such a thread is stopped where it takes the interpreter lock back, holding nothing), the
wait for calls under way is bounded by its clock and ended by Ctrl-C, and forked children of a busy
process end at once."""
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from child_programs import all_gone_within, end_lingering_children, noted_children

SCENARIOS = {
    "container commands": """
        from velmoracore.dockside import Dockside
        def work():
            while True:
                Dockside._run_command(["true"])
    """,
    "asynchronous kills": """
        from velmoracore.callhub import Callhub
        from velmoracore.skyspec import LocalTestFleet
        hub, node = Callhub(), LocalTestFleet()
        def work():
            while True:
                hub.kill_worker(node, 1, True)  # each starts a background thread of the package
                time.sleep(0.01)
    """,
}

HARNESS = """
import sys, threading, time
sys.setswitchinterval(1e-6)
{scenario}
for _ in range(6):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.5)
"""


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_daemon_threads_inside_package_calls_at_exit(python_run, scenario):
    code = HARNESS.format(scenario=textwrap.dedent(SCENARIOS[scenario]))
    for _ in range(3):
        done = python_run(code)
        assert done.returncode == 0, done.stderr[-2000:]
        assert "FATAL" not in done.stderr


# A daemon thread logs records whose text a package call makes, while a second one runs long
# Arrow passes: the package's exit hook must not stop the first while it holds the logging
# handler's lock, which logging's own exit hook then waits for.
LOGGING_TEXTS = """
import logging, sys, threading, time
import pandas as pd, pyarrow as pa
from velmoracore.steps import Step, StepParam, StepType
from velmoracore.wrangle2 import WrangleC2 as W
logging.basicConfig(level=logging.INFO, stream=open("/dev/null", "w"))
step = Step(StepType.SORT, {StepParam.COLUMN_LIST: ["a"], StepParam.ASCENDING_LIST: [True]})
class Named:
    def __str__(self):
        return step.get_friendly_name()
named = Named()
def log():
    while True:
        logging.info("running %s", named)
column = pd.Series(["abc déf"] * 300000, dtype=pd.ArrowDtype(pa.string()))
def arrow():
    while True:
        W.vmr_upper_fast("PANDAS", "x", column)
threading.Thread(target=log, daemon=True).start()
threading.Thread(target=arrow, daemon=True).start()
time.sleep(0.3)
"""


def test_daemon_thread_logging_package_texts_lets_the_process_exit(python_run):
    for _ in range(6):
        done = python_run(LOGGING_TEXTS, timeout=60)
        assert done.returncode == 0, done.stderr[-2000:]


# Three daemon threads each run a 40 s engine command; the script then ends. Each command notes
# its process id first; "ending" on standard output says the main thread is done.
LONG_COMMANDS = """
import sys, threading, time
from velmoracore.dockside import Dockside
def work():
    Dockside._run_command(["sh", "-c", "echo $$ >> {pids}; exec sleep 40"])
for _ in range(3):
    threading.Thread(target=work, daemon=True).start()
while len(open({pids}).read().split()) < 3:
    time.sleep(0.02)
print("ending", flush=True)
"""


def start_ending(tmp_path):
    """Starts LONG_COMMANDS; returns the process once its main thread is done, and the pid file."""
    pids = tmp_path / "commands.pids"
    pids.write_text("")
    child = subprocess.Popen([sys.executable, "-c", LONG_COMMANDS.format(pids=repr(str(pids)))],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    assert child.stdout.readline() == "ending\n"
    return child, pids


@pytest.mark.alone  # a time measured in the test
@pytest.mark.parametrize("how", ["interrupted", "stopped"])
def test_the_exit_wait_is_bounded_by_its_clock_and_ended_by_ctrl_c(tmp_path, how):
    child, pids = start_ending(tmp_path)
    try:
        time.sleep(1)  # inside the exit's wait for the calls under way
        if how == "interrupted":
            child.send_signal(signal.SIGINT)
            resumed = time.monotonic()
        else:
            # The wait reads a clock: 6 s spent stopped count as waited.
            child.send_signal(signal.SIGSTOP)
            time.sleep(6)
            child.send_signal(signal.SIGCONT)
            resumed = time.monotonic()
        child.wait(timeout=60)
        took = time.monotonic() - resumed
        assert child.returncode == 0
        assert took < 7, took
        # The engine commands the cut calls ran ended with the process.
        assert all_gone_within(noted_children(pids), 5)
    finally:
        child.kill()
        child.wait()
        end_lingering_children(pids)


# Children forked while other threads are inside package calls (an engine command, Arrow passes)
# end with sys.exit, which runs the exit hooks the parent's import registered.
FORKED_CHILDREN = """
import os, sys, threading, time
import pandas as pd, pyarrow as pa
from velmoracore.dockside import Dockside
from velmoracore.wrangle2 import WrangleC2 as W
column = pd.Series(["abc déf"] * 100000, dtype=pd.ArrowDtype(pa.string()))
def arrow():
    while True:
        W.vmr_upper_fast("PANDAS", "x", column)
threading.Thread(target=lambda: Dockside._run_command(["sleep", "30"]), daemon=True).start()
for _ in range(2):
    threading.Thread(target=arrow, daemon=True).start()
time.sleep(0.3)
slowest = 0
for _ in range(20):
    started = time.monotonic()
    pid = os.fork()
    if pid == 0:
        Dockside._run_command(["true"])
        sys.exit(0)
    _, status = os.waitpid(pid, 0)
    assert status == 0, status
    slowest = max(slowest, time.monotonic() - started)
print(slowest)
"""


def test_forked_children_of_a_busy_process_end_at_once(python_run):
    done = python_run(FORKED_CHILDREN, timeout=100)
    assert done.returncode == 0, done.stderr[-2000:]
    assert float(done.stdout) < 5
