"""The interpreter ends while daemon threads are inside package calls: the process exits normally
(the host ends such a thread by unwinding its stack, which every C++ frame of the package lets
through)."""
import textwrap

import pytest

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
