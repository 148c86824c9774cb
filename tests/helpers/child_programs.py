"""Programs for the tests of waits on outside programs: a program that leaves a child of its own
holding its output pipes, as a browser opener or an ssh proxy helper does."""
import os
import signal
import types

import pytest


def start_lingering_child(pid_file, seconds=60):
    """Python lines for a fake program: start a child that inherits the program's standard output
    and error and sleeps `seconds`, and note its id in `pid_file`."""
    return (
        "import subprocess as _sp, sys as _sys\n"
        f"_child = _sp.Popen([_sys.executable, '-c', 'import time; time.sleep({seconds})'])\n"
        f"with open({str(pid_file)!r}, 'a') as _f:\n"
        "    _f.write(str(_child.pid) + '\\n')\n"
    )


def end_lingering_children(pid_file):
    """Ends every child noted in `pid_file`, each by its own id."""
    if not os.path.exists(pid_file):
        return
    with open(pid_file) as f:
        for line in f.read().split():
            try:
                os.kill(int(line), signal.SIGKILL)
            except ProcessLookupError:
                pass


@pytest.fixture
def lingering(tmp_path):
    """`code(seconds)`: the lines that leave such a child; the children are ended after the test."""
    pid_file = tmp_path / "lingering.pids"
    yield types.SimpleNamespace(pid_file=pid_file, code=lambda seconds=60: start_lingering_child(pid_file, seconds))
    end_lingering_children(pid_file)
