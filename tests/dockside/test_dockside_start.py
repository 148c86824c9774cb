"""The start of an engine command while another thread of the process forks."""
import os
import subprocess
import sys

import pytest
from child_programs import pid_gone

# Another thread forks (no exec, as multiprocessing's fork start method does) while the command is
# being started, before the interpreter's own pipe for the start is made: the forked child lingers
# with copies of every file this process had open then. The start is told apart (ran, or failed with
# its errno) at once, not once that unrelated child has gone.
FORKING_SCRIPT = """
import os
import subprocess
import sys
import threading
import time
program, child_file, result_file = sys.argv[1:4]
go, forked = threading.Event(), threading.Event()

def fork_when_told():
    go.wait()
    pid = os.fork()
    if pid == 0:
        time.sleep(float(os.environ["LINGER_SECS"]))
        os._exit(0)
    with open(child_file, "w") as f:
        f.write(str(pid))
    forked.set()

class Popen(subprocess.Popen):
    def __init__(self, *args, **kwargs):
        if not go.is_set():
            go.set()
            forked.wait()
        super().__init__(*args, **kwargs)

threading.Thread(target=fork_when_told, daemon=True).start()
subprocess.Popen = Popen
from velmoracore.dockside import Dockside
started = time.monotonic()
try:
    out = Dockside._run_command([program, "-c", "print('ran')"] if program == sys.executable else [program])
    outcome = out
except OSError as e:
    outcome = "%s %s %s" % (type(e).__name__, e.errno, e.filename)
with open(result_file, "w") as f:
    f.write("%s\\n%s" % (outcome, time.monotonic() - started))
"""

LINGER_SECS = 20


@pytest.mark.parametrize("program, outcome", [
    (sys.executable, repr(b"ran\n")),
    ("/nonexistent/velmora-engine", "FileNotFoundError 2 /nonexistent/velmora-engine"),
])
def test_a_start_is_told_at_once_while_a_forked_child_lingers(tmp_path, program, outcome):
    child_file, result_file = tmp_path / "child", tmp_path / "result"
    env = dict(os.environ, LINGER_SECS=str(LINGER_SECS))
    script = subprocess.Popen([sys.executable, "-c", FORKING_SCRIPT, program, str(child_file), str(result_file)],
                              env=env)
    try:
        assert script.wait(LINGER_SECS * 3) == 0
        assert child_file.read_text(), "the other thread never forked"
        got, secs = result_file.read_text().splitlines()
        assert got == outcome
        # Far less than the forked child's life: the start did not wait for it.
        assert float(secs) < LINGER_SECS / 2
    finally:
        script.kill()
        script.wait()
        if child_file.exists() and child_file.read_text() and not pid_gone(int(child_file.read_text())):
            os.kill(int(child_file.read_text()), 9)
