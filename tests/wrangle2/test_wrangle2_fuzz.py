"""Every method of WrangleC2 called with hostile arguments, in child processes: any exception is
an answer but SystemError; a child killed by a signal (a crash) or one that hangs is a failure."""
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

CHILD = Path(__file__).with_name("wrangle2_fuzz_child.py")
SEED = 11  # this seed once found a crash of IFNA on a column whose values are texts
SHARES = 4
CALLS_PER_METHOD = 10  # some 3,600 calls over the 357 methods
TIME_LIMIT = 240  # seconds for the slowest share; a sound run takes a few


def _last_call(stdout):
    lines = [line for line in stdout.splitlines() if line.startswith("call ")]
    return lines[-1] if lines else "(before the first call)"


def test_hostile_arguments_never_kill_the_process(tmp_path):
    env = dict(os.environ, PYTHONFAULTHANDLER="1", OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    # The children run in a folder of their own: whatever a call writes stays out of the checkout.
    children = [
        subprocess.Popen([sys.executable, str(CHILD), str(SEED), str(share), str(SHARES), str(CALLS_PER_METHOD)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd=tmp_path)
        for share in range(SHARES)
    ]
    deadline = time.monotonic() + TIME_LIMIT
    failures = []
    for share, child in enumerate(children):
        try:
            out, err = child.communicate(timeout=max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
            failures.append(f"share {share} hung at {_last_call(out)}")
            continue
        failures.extend(line for line in out.splitlines() if line.startswith("systemerror "))
        if child.returncode < 0:
            name = signal.Signals(-child.returncode).name
            failures.append(f"share {share} died by {name} at {_last_call(out)}\n{err[-3000:]}")
        elif child.returncode != 0 or not out.endswith("done\n"):
            failures.append(f"share {share} stopped (exit {child.returncode}) at {_last_call(out)}\n{err[-3000:]}")
    crash_logs = sorted(p.name for p in tmp_path.glob("hs_err_pid*.log"))
    if crash_logs:
        failures.append(f"a Java runtime was started under the memory limit and crashed: {crash_logs}")
    assert not failures, "\n\n".join(failures)
