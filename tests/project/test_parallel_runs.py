"""The suite runs in parallel (scripts/run-tests: pytest-xdist): the tests on the Spark session run on
one worker, tests marked `alone` run while no other test runs, and the worker count follows the
cores the run may use and the memory available."""
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

SAMPLE = """
    import os, time
    import pytest

    def note(kind):
        began = time.time()
        time.sleep(0.3)
        with open(os.environ["VMR_T_LOG"], "a") as log:
            log.write(f"{kind} {os.environ['PYTEST_XDIST_WORKER']} {began} {time.time()}\\n")

    @pytest.mark.parametrize("engine", ["pandas", "spark"])
    @pytest.mark.parametrize("i", range(4))
    def test_engine(engine, i):
        note(engine)

    @pytest.mark.alone
    @pytest.mark.parametrize("i", range(3))
    def test_alone(i):
        note("alone")

    @pytest.mark.parametrize("i", range(8))
    def test_plain(i):
        note("plain")
"""


def test_spark_tests_share_a_worker_and_lone_tests_run_alone(tmp_path):
    (tmp_path / "test_sample.py").write_text(textwrap.dedent(SAMPLE))
    log = tmp_path / "log"
    # `-n 3` alone, as a developer types it: the groups hold without `--dist loadgroup`.
    done = subprocess.run([sys.executable, "-m", "pytest", "-p", "conftest", "-n", "3", "-q", "-p", "no:cacheprovider",
                           "--rootdir", str(tmp_path), str(tmp_path / "test_sample.py")],
                          capture_output=True, text=True, timeout=240, cwd=tmp_path,
                          env={**os.environ, "VMR_T_LOG": str(log), "PYTHONPATH": str(ROOT / "tests")})
    assert done.returncode == 0, done.stdout + done.stderr
    runs = [line.split() for line in log.read_text().splitlines()]
    assert len(runs) == 19
    assert len({worker for kind, worker, _, _ in runs if kind == "spark"}) == 1
    assert len({worker for _, worker, _, _ in runs}) > 1
    lone = [(float(a), float(b)) for kind, _, a, b in runs if kind == "alone"]
    others = [(float(a), float(b)) for kind, _, a, b in runs if kind != "alone"]
    assert not [(x, y) for x in lone for y in others if x[0] < y[1] and y[0] < x[1]]


COUNT = """
    import os, sys
    sys.path.insert(0, sys.argv[1])
    import conftest
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
    GiB = 1 << 30
    counts = []
    for memory in (64 * GiB, 5 * GiB, 1 * GiB):
        conftest._memory_available = lambda: memory
        counts.append(conftest.pytest_xdist_auto_num_workers(None))
    os.environ["PYTEST_XDIST_AUTO_NUM_WORKERS"] = "7"
    counts.append(conftest.pytest_xdist_auto_num_workers(None))
    print(counts)
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two cores")
def test_worker_count_follows_the_cores_and_the_memory_available(python_run):
    done = python_run(COUNT.replace("sys.argv[1]", repr(str(ROOT / "tests"))),
                      env={"PYTEST_XDIST_AUTO_NUM_WORKERS": ""})
    assert done.returncode == 0, done.stderr
    # Two cores; 1 GiB a worker once 4 GiB are set aside for the Spark session and the Dask cluster.
    assert done.stdout.split() == ["[2,", "1,", "1,", "7]"]
