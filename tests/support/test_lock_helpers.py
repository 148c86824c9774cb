"""The interpreter-lock helpers: long passes run without the lock, short ones keep it, and a
failure inside the pass reaches the caller as a Python error once the lock is held again."""
import threading

import pytest

from velmoracore._vmrsupport import _without_lock_probe


@pytest.mark.parametrize("elements, released", [(0, False), (19_999, False), (20_000, True), (1_000_000, True)])
def test_released_for_long_passes_only(elements, released):
    assert _without_lock_probe(elements) == (released, True, elements * (elements - 1) // 2)


@pytest.mark.parametrize("elements", [10, 50_000])
def test_failure_inside_the_pass(elements):
    with pytest.raises(SystemError, match="^bad row 7$"):
        _without_lock_probe(elements, "bad row 7")


def test_threads_share_the_helpers():
    results = []
    threads = [threading.Thread(target=lambda: results.append(_without_lock_probe(200_000))) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [(True, True, 200_000 * 199_999 // 2)] * 4


ENDING_WHILE_WAITING = r"""
import gc, os, sys, threading, time
from velmoracore.basecfg import basecfg_glbl

basecfg_glbl._save()
os.write(1, (basecfg_glbl.get_config_file_path() + "\n").encode())
sys.stdin.readline()  # the other process holds the file's lock now


class SlowEnd:
    # Collected while the interpreter shuts down; sleeping lets the waiting thread come back then.
    def __del__(self, write=os.write, sleep=time.sleep):
        write(1, b"finalizing\n")
        sleep(1.5)


threading.Thread(target=basecfg_glbl._save, daemon=True).start()
time.sleep(0.3)
gc.set_threshold(0)  # no collection before shutdown
ender = SlowEnd()
ender.cycle = ender
del ender
"""


def test_thread_coming_back_while_the_interpreter_ends(tmp_path):
    """A daemon thread that leaves a lock-free wait (here: another process's file lock) while the
    interpreter shuts down must not abort the process."""
    import fcntl
    import os
    import subprocess
    import sys

    child = subprocess.Popen([sys.executable, "-c", ENDING_WHILE_WAITING], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, HOME=str(tmp_path)))
    try:
        lock = os.open(child.stdout.readline().strip() + ".lock", os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(lock, fcntl.LOCK_EX)
        child.stdin.write("locked\n")
        child.stdin.flush()
        assert child.stdout.readline() == "finalizing\n"
        fcntl.flock(lock, fcntl.LOCK_UN)
        os.close(lock)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert (child.returncode, err) == (0, "")
