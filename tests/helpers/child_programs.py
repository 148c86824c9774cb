"""Programs for the tests of waits on outside programs: a program that leaves a child of its own
holding its output pipes, as a browser opener or an ssh proxy helper does."""
import os
import signal
import time
import types

import pytest


def start_lingering_child(pid_file, seconds=60, ignore_term=False):
    """Python lines for a fake program: start a child that inherits the program's standard output
    and error and sleeps `seconds`, and note its id in `pid_file`. `ignore_term`: the program and
    the child (which inherits it) ignore SIGTERM."""
    return (
        ("import signal as _sg\n_sg.signal(_sg.SIGTERM, _sg.SIG_IGN)\n" if ignore_term else "")
        + "import subprocess as _sp, sys as _sys\n"
        f"_child = _sp.Popen([_sys.executable, '-c', 'import time; time.sleep({seconds})'])\n"
        f"with open({str(pid_file)!r}, 'a') as _f:\n"
        "    _f.write(str(_child.pid) + '\\n')\n"
    )


def noted_children(pid_file):
    """The ids noted in `pid_file` so far."""
    if not os.path.exists(pid_file):
        return []
    with open(pid_file) as f:
        return [int(line) for line in f.read().split()]


def pid_gone(pid):
    """Whether the process has ended (a zombie nobody reaped yet counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1][0] in "ZX"
    except (FileNotFoundError, ProcessLookupError):  # gone before the look, or between open and read
        return True


def all_gone_within(pids, seconds):
    """Whether every one of `pids` has ended within `seconds` from now."""
    deadline = time.monotonic() + seconds
    while not all(pid_gone(pid) for pid in pids):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def end_lingering_children(pid_file):
    """Ends every child noted in `pid_file`, each by its own id."""
    for pid in noted_children(pid_file):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


@pytest.fixture
def lingering(tmp_path):
    """`code(seconds, ignore_term)`: the lines that leave such a child; `children()`: their ids so far.
    The children are ended after the test."""
    pid_file = tmp_path / "lingering.pids"
    yield types.SimpleNamespace(
        pid_file=pid_file, children=lambda: noted_children(pid_file),
        code=lambda seconds=60, ignore_term=False: start_lingering_child(pid_file, seconds, ignore_term))
    end_lingering_children(pid_file)
