"""An interrupt while the runner waits for its program: the program and its group end with it."""
import _thread
import os
import sys
import threading
import time

import pytest
from child_programs import pid_gone

from velmoracore.dockside import Dockside


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def test_ctrl_c_in_the_wait_ends_the_program_and_its_group(tmp_path):
    pid_file = tmp_path / "pids"
    # The program starts a child of its own in its group, then waits; both must go.
    script = f"sleep 60 & echo $$ $! > {pid_file}; wait"
    started = threading.Event()

    def interrupt_once_started():
        while not pid_file.exists() or len(pid_file.read_text().split()) < 2:
            time.sleep(0.01)
        started.set()
        _thread.interrupt_main()

    threading.Thread(target=interrupt_once_started, daemon=True).start()
    with pytest.raises(KeyboardInterrupt):
        Dockside._run_command(["sh", "-c", script])
    assert started.is_set()
    pids = [int(p) for p in pid_file.read_text().split()]
    try:
        # The group was ended, not left to run: the shell was reaped, its sleep is gone too.
        deadline = time.monotonic() + 10
        while any(alive(p) for p in pids) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert not any(alive(p) for p in pids)
    finally:
        for p in pids:
            if alive(p):
                os.kill(p, 9)


# Ctrl-C in a script, by a real SIGINT or by interrupt_main: by the time the KeyboardInterrupt
# reaches the script the program has been ended and waited for, as subprocess.run leaves it; not
# left to the system's init to reap (which need not do so soon: a process not yet reaped is still
# there for `ps` and `kill`).
INTERRUPTED_SCRIPT = """
import _thread
import os
import sys
import threading
import time
from velmoracore.dockside import Dockside
pid_file, how, result_file = sys.argv[1:4]

def interrupt_once_started():
    while not os.path.exists(pid_file) or not open(pid_file).read().strip():
        time.sleep(0.01)
    if how == "interrupt_main":
        _thread.interrupt_main()
    else:
        os.kill(os.getpid(), __import__("signal").SIGINT)

threading.Thread(target=interrupt_once_started, daemon=True).start()
try:
    Dockside._run_command(["sh", "-c", "echo $$ > " + pid_file + "; exec sleep 30"])
except KeyboardInterrupt:
    pid = int(open(pid_file).read())
    with open(result_file, "w") as f:
        f.write("left" if os.path.exists("/proc/%d" % pid) else "gone")
    time.sleep(30)
"""


@pytest.mark.parametrize("how", ["SIGINT", "interrupt_main"])
def test_ctrl_c_in_a_script_ends_and_reaps_the_program_before_the_interrupt(tmp_path, how):
    import subprocess

    pid_file, result_file = tmp_path / "pid", tmp_path / "result"
    script = subprocess.Popen([sys.executable, "-c", INTERRUPTED_SCRIPT, str(pid_file), how, str(result_file)])
    try:
        deadline = time.monotonic() + 30
        while not (result_file.exists() and result_file.read_text()) and time.monotonic() < deadline:
            assert script.poll() is None, "the script ended without its interrupt"
            time.sleep(0.01)
        assert result_file.read_text() == "gone", "the program was still there as the interrupt reached the script"
    finally:
        script.kill()
        script.wait()
        if pid_file.exists() and pid_file.read_text().strip() and not pid_gone(int(pid_file.read_text())):
            os.kill(int(pid_file.read_text()), 9)


# A script that runs an engine command and is then ended from outside, the way a supervisor, `kill`,
# `timeout`, a closed terminal or the OOM killer ends it: the command and what it started go too.
# (The script takes the signals' default actions: a run started under nohup would have it ignore
# SIGHUP.)
ENDED_SCRIPT = """
import signal
import sys
from velmoracore.dockside import Dockside
for sig in (signal.SIGTERM, signal.SIGHUP):
    signal.signal(sig, signal.SIG_DFL)
Dockside._run_command(["sh", "-c", "sleep 120 & echo $$ $! > " + sys.argv[1] + "; wait"])
"""


@pytest.mark.parametrize("signal_name", ["SIGTERM", "SIGHUP", "SIGKILL"])
def test_an_engine_command_ends_with_the_script_that_ran_it(tmp_path, signal_name):
    import signal
    import subprocess

    pid_file = tmp_path / "pids"
    script = subprocess.Popen([sys.executable, "-c", ENDED_SCRIPT, str(pid_file)])
    pids = []
    try:
        deadline = time.monotonic() + 60
        while (not pid_file.exists() or len(pid_file.read_text().split()) < 2) and time.monotonic() < deadline:
            time.sleep(0.01)
        pids = [int(p) for p in pid_file.read_text().split()]
        script.send_signal(getattr(signal, signal_name))
        assert script.wait(10) == -getattr(signal, signal_name)
        deadline = time.monotonic() + 10
        while not all(pid_gone(p) for p in pids) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert all(pid_gone(p) for p in pids), "the shell or its sleep outlived the script"
    finally:
        script.kill()
        script.wait()
        for p in pids:
            if not pid_gone(p):
                os.kill(p, 9)


# The same, where the script has a forked child that lives on after it: a multiprocessing child
# (the fork start method) or a plain os.fork child. The command goes with the script all the same;
# the child is not the command's caller.
FORKED_SCRIPT = """
import multiprocessing
import os
import signal
import sys
import threading
import time
from velmoracore.dockside import Dockside
signal.signal(signal.SIGTERM, signal.SIG_DFL)
pid_file, child_file, how = sys.argv[1:4]

def linger():
    with open(child_file, "w") as f:
        f.write(str(os.getpid()))
    time.sleep(60)

def fork_once_started():
    while not os.path.exists(pid_file) or len(open(pid_file).read().split()) < 2:
        time.sleep(0.01)
    if how == "multiprocessing":
        multiprocessing.get_context("fork").Process(target=linger, daemon=False).start()
    elif os.fork() == 0:
        linger()
        os._exit(0)

threading.Thread(target=fork_once_started, daemon=True).start()
Dockside._run_command(["sh", "-c", "sleep 120 & echo $$ $! > " + pid_file + "; wait"])
"""


@pytest.mark.parametrize("how", ["multiprocessing", "os.fork"])
@pytest.mark.parametrize("signal_name", ["SIGTERM", "SIGKILL"])
def test_an_engine_command_ends_with_its_script_while_a_forked_child_lives(tmp_path, how, signal_name):
    import signal
    import subprocess

    pid_file, child_file = tmp_path / "pids", tmp_path / "child"
    script = subprocess.Popen([sys.executable, "-c", FORKED_SCRIPT, str(pid_file), str(child_file), how])
    pids, child = [], None
    try:
        deadline = time.monotonic() + 60
        while not (child_file.exists() and child_file.read_text()) and time.monotonic() < deadline:
            time.sleep(0.01)
        child = int(child_file.read_text())
        pids = [int(p) for p in pid_file.read_text().split()]
        script.send_signal(getattr(signal, signal_name))
        assert script.wait(10) == -getattr(signal, signal_name)
        deadline = time.monotonic() + 5
        while not all(pid_gone(p) for p in pids) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert not pid_gone(child), "the forked child should still live"
        assert all(pid_gone(p) for p in pids), "the command outlived its script while a forked child lived"
    finally:
        script.kill()
        script.wait()
        for p in pids + ([child] if child else []):
            if not pid_gone(p):
                os.kill(p, 9)


# Ctrl-C in the first milliseconds of a command, while the program is still being started, with
# the machine busy: whenever the KeyboardInterrupt reaches the script, nothing of the command is
# left, neither running nor ended and not yet waited for. The script takes in its orphans, so a
# program whose starter went first would show as its child too.
EARLY_INTERRUPT_SCRIPT = """
import _thread, ctypes, os, random, signal, sys, threading, time
from velmoracore.dockside import Dockside
ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
how, rounds, budget = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])

def children():
    found = []
    for name in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(") ", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[1] == str(os.getpid()):
            found.append((int(name), fields[0]))
    return found

ended = time.monotonic() + budget
done = 0
while done < rounds and time.monotonic() < ended:
    delay = random.uniform(0, 0.005)
    go = threading.Event()
    def interrupt():
        go.wait()
        time.sleep(delay)
        if how == "interrupt_main":
            _thread.interrupt_main()
        else:
            os.kill(os.getpid(), signal.SIGINT)
    helper = threading.Thread(target=interrupt)
    helper.start()
    left = []
    try:
        go.set()
        Dockside._run_command(["sleep", "30"])
        print("not interrupted", flush=True)
    except KeyboardInterrupt:
        left = children()
    while helper.is_alive():
        try:
            helper.join()
        except KeyboardInterrupt:
            pass
    if left:
        print("round %d, %.4f s in: left %r" % (done, delay, left), flush=True)
        for pid, _ in left:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        sys.exit(1)
    done += 1
print("rounds", done, flush=True)
"""


@pytest.mark.alone  # loads the machine
@pytest.mark.parametrize("how", ["SIGINT", "interrupt_main"])
def test_ctrl_c_as_a_command_starts_leaves_nothing_of_it(how):
    import subprocess

    burners = [subprocess.Popen([sys.executable, "-c", "import time\nend = time.time() + 60\nwhile time.time() < end: pass"])
               for _ in range(max(2, min(8, os.cpu_count() or 2)))]
    try:
        script = subprocess.run([sys.executable, "-c", EARLY_INTERRUPT_SCRIPT, how, "150", "25"],
                                capture_output=True, text=True, timeout=120)
    finally:
        for burner in burners:
            burner.kill()
            burner.wait()
    assert script.returncode == 0, script.stdout[-2000:] + script.stderr[-2000:]
    rounds = int(script.stdout.split()[-1])
    assert rounds >= 20, script.stdout
    assert "not interrupted" not in script.stdout
