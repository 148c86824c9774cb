"""The suite cannot hang: every test has a time limit, and a Spark session whose first job runs no task
fails its fixture at once with what it saw instead of leaving every Spark test waiting on it."""
import os
import pathlib
import subprocess
import sys
import textwrap
import time
import tomllib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_every_test_has_a_time_limit():
    options = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["pytest"]["ini_options"]
    assert 0 < int(options["timeout"]) <= 600


def test_a_hung_test_fails_at_its_limit(tmp_path):
    (tmp_path / "test_hangs.py").write_text("import time\n\ndef test_hangs():\n    time.sleep(600)\n")
    started = time.monotonic()
    done = subprocess.run([sys.executable, "-m", "pytest", "-c", str(ROOT / "pyproject.toml"), "--rootdir",
                           str(tmp_path), "-o", "timeout=3", "-q", str(tmp_path / "test_hangs.py")],
                          capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert done.returncode == 1, done.stdout + done.stderr
    assert "Timeout" in done.stdout and "1 failed" in done.stdout
    assert time.monotonic() - started < 60


@pytest.mark.timeout(240)
def test_a_spark_session_that_runs_no_task_fails_clearly(tmp_path, spark_importable):
    # Python workers that never start: the job's tasks wait on them for ever.
    stuck = tmp_path / "python-that-hangs"
    stuck.write_text("#!/bin/sh\nsleep 600\n")
    stuck.chmod(0o755)
    child = textwrap.dedent(f"""
        import os, sys
        sys.path.insert(0, {str(ROOT / "tests")!r})
        import conftest
        from pyspark.sql import SparkSession
        session = SparkSession.builder.master("local[2]").config("spark.ui.enabled", "false").getOrCreate()
        session.sparkContext.setLogLevel("OFF")
        try:
            conftest._probe_spark(session, 8)
        except RuntimeError as exc:
            print("RAISED", exc, flush=True)
        session.sparkContext._gateway.proc.kill()
        os._exit(0)
    """)
    env = dict(os.environ, PYSPARK_PYTHON=str(stuck))
    with open(tmp_path / "out", "w") as out:  # not a pipe: the Java child must not hold it open
        done = subprocess.run([sys.executable, "-c", child], stdout=out, stderr=subprocess.DEVNULL, env=env,
                              timeout=200, cwd=tmp_path)
    said = (tmp_path / "out").read_text()
    assert done.returncode == 0, said
    assert "RAISED the local Spark session's first job finished no task within 8 s (stage 0: " in said
    assert f"Python workers run {stuck}" in said and "cores" in said
