import atexit
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path
import types

import pytest

# Helpers shared by test files of several folders (`from formula_cases import check`). Test files
# are imported in importlib mode, so their names may repeat across module folders.
sys.path.insert(0, str(Path(__file__).with_name("helpers")))

# Importing velmoracore.basecfg makes ~/.velmora and writes into it. The suite never touches the
# real home: every test (and every interpreter a test starts) sees a temporary one, set here
# before any test module is imported.
_SESSION_HOME = tempfile.mkdtemp(prefix="velmora-test-home-")
os.environ["HOME"] = _SESSION_HOME
os.environ["USERPROFILE"] = _SESSION_HOME
atexit.register(shutil.rmtree, _SESSION_HOME, True)


def run_python(code, *flags, env=None, timeout=120):
    """Runs `code` in a fresh interpreter of this venv; returns the completed process."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, *flags, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=timeout,
    )


@pytest.fixture
def python_run():
    return run_python


# Tests on Spark or on a Dask cluster wait on other processes; they get this longer limit.
ENGINE_TEST_TIMEOUT = 600
# How long the first Spark job may take before the session counts as stalled.
SPARK_PROBE_SECONDS = 180
_spark_stalled = None  # why the Spark session cannot be used any more, once a test found it stalled


# ---- parallel runs (scripts/run-tests: pytest-xdist, `-n auto --dist loadgroup`) ----
#
# Each xdist worker is a process with session fixtures of its own, so a test on a costly shared
# resource goes to the one worker of that resource's group: one Spark JVM and one Dask cluster for
# the whole run, whatever the worker count. A test whose fixtures live for its module goes with
# the rest of its module, so that module's fixture is made once. Tests marked `alone` (a time
# measured in the test, a process-wide change) run one at a time while no other test runs.
SHARED_RESOURCES = {"spark_pandas": "spark", "dask_cluster": "dask_cluster"}
# Memory one worker may take, on top of the resources its group starts (a Spark JVM or a
# LocalCluster takes up to 2 GiB; the workers that hold them are counted twice).
WORKER_MEMORY_BYTES = 1 << 30
GROUP_MEMORY_BYTES = 2 << 30


def _memory_available():
    try:
        with open("/proc/meminfo") as meminfo:
            return next(int(line.split()[1]) * 1024 for line in meminfo if line.startswith("MemAvailable:"))
    except (OSError, StopIteration):
        return None


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_auto_num_workers(config):
    """`-n auto`: one worker per core this process may use, as many as the memory available holds."""
    if os.environ.get("PYTEST_XDIST_AUTO_NUM_WORKERS"):
        return int(os.environ["PYTEST_XDIST_AUTO_NUM_WORKERS"])
    workers = len(os.sched_getaffinity(0))
    memory = _memory_available()
    if memory is not None:
        groups = len(set(SHARED_RESOURCES.values()))
        workers = min(workers, (memory - GROUP_MEMORY_BYTES * groups) // WORKER_MEMORY_BYTES)
    return max(1, workers)


def pytest_cmdline_main(config):
    # After xdist's own (tryfirst), before the run: `-n N` without `--dist` distributes test by
    # test, which knows no groups. A worker reads its options from the command line again, so it
    # is told through its input.
    if getattr(config.option, "dist", None) == "load" and not getattr(config.option, "distload", False):
        config.option.dist = "loadgroup"
    if getattr(config, "workerinput", {}).get("vmr_loadgroup"):
        config.option.loadgroup = True


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node):
    """What the controller tells its workers: the groups, and the folder of the locks that let a
    test run alone."""
    if not hasattr(node.config, "_vmr_alone_locks"):
        node.config._vmr_alone_locks = tempfile.mkdtemp(prefix="velmora-test-locks-")
        atexit.register(shutil.rmtree, node.config._vmr_alone_locks, True)
    node.workerinput["vmr_alone_locks"] = node.config._vmr_alone_locks
    node.workerinput["vmr_loadgroup"] = node.config.option.dist == "loadgroup"


def _groups(item):
    """The xdist groups of a test: its shared resource's, its module's, or the one of tests run alone.
    A test taking the engine parameter "spark" asks for the Spark session when it runs
    (`request.getfixturevalue("spark_pandas")`), so it goes with the tests that name it."""
    if item.get_closest_marker("alone") is not None:
        return {"alone"}
    groups = {SHARED_RESOURCES[name] for name in set(getattr(item, "fixturenames", ())) & set(SHARED_RESOURCES)}
    callspec = getattr(item, "callspec", None)
    if callspec is not None and any(isinstance(v, str) and v == "spark" for v in callspec.params.values()):
        groups.add(SHARED_RESOURCES["spark_pandas"])
    fixture_info = getattr(item, "_fixtureinfo", None)
    if not groups and fixture_info is not None and any(
            d.scope in ("module", "class", "package") for defs in fixture_info.name2fixturedefs.values() for d in defs):
        groups.add(item.nodeid.split("::")[0])
    return groups


def pytest_configure(config):
    config.addinivalue_line("markers", "alone: runs while no other test of the run runs (a time it measures, a "
                                       "process-wide change)")


@pytest.hookimpl(wrapper=True, tryfirst=True)  # outside the time limit's wrapper: waiting is not running
def pytest_runtest_protocol(item, nextitem):
    """On an xdist worker: a test marked `alone` waits until the tests running on other workers end
    and holds theirs back until it ends; the others run side by side. A gate held by the waiting
    lone test stops new tests from starting, so it is not starved."""
    locks = getattr(item.config, "workerinput", {}).get("vmr_alone_locks")
    if not locks:
        return (yield)
    import fcntl

    alone = item.get_closest_marker("alone") is not None
    with open(os.path.join(locks, "gate"), "a") as gate, open(os.path.join(locks, "room"), "a") as room:
        fcntl.flock(gate, fcntl.LOCK_EX)
        try:
            fcntl.flock(room, fcntl.LOCK_EX if alone else fcntl.LOCK_SH)
        finally:
            if not alone:
                fcntl.flock(gate, fcntl.LOCK_UN)
        try:
            return (yield)
        finally:
            fcntl.flock(room, fcntl.LOCK_UN)
            if alone:
                fcntl.flock(gate, fcntl.LOCK_UN)


@pytest.hookimpl(tryfirst=True)  # before xdist reads the groups
def pytest_collection_modifyitems(config, items):
    for item in items:
        if {"spark_pandas", "dask_cluster"} & set(getattr(item, "fixturenames", ())) and \
                item.get_closest_marker("timeout") is None:
            item.add_marker(pytest.mark.timeout(ENGINE_TEST_TIMEOUT))
        if item.get_closest_marker("xdist_group") is None:
            for group in sorted(_groups(item)):
                item.add_marker(pytest.mark.xdist_group(group))


def pytest_runtest_setup(item):
    if _spark_stalled and "spark_pandas" in getattr(item, "fixturenames", ()):
        pytest.fail(f"the Spark session stalled earlier in this run ({_spark_stalled}); not waiting on it again",
                    pytrace=False)


@pytest.hookimpl(wrapper=True)
def pytest_runtest_makereport(item, call):
    report = yield
    global _spark_stalled
    if (call.excinfo is not None and "spark_pandas" in getattr(item, "fixturenames", ())
            and "Timeout" in call.excinfo.exconly() and not _spark_stalled):
        _spark_stalled = f"{item.nodeid} reached its time limit"
        spark = sys.modules.get("pyspark")
        context = spark and spark.SparkContext._active_spark_context
        if context is not None:
            context.cancelAllJobs()
    return report


def _machine_state():
    cores = len(os.sched_getaffinity(0))
    try:
        with open("/proc/meminfo") as meminfo:
            free = next(line.split()[1] for line in meminfo if line.startswith("MemAvailable:"))
        memory = f"{int(free) // 1024} MB available"
    except (OSError, StopIteration):
        memory = "memory unknown"
    return f"{cores} cores, {memory}, load {os.getloadavg()[0]:.1f}"


def _probe_spark(session, seconds):
    """Runs one small job that needs a Python worker; fails the fixture clearly when no task of it
    finishes in time (a worker that cannot start, a machine too loaded), instead of every Spark test
    waiting on the driver's socket."""
    import threading

    context = session.sparkContext
    outcome = {}

    def job():
        try:
            context.setJobGroup("velmoracore-probe", "start-up probe")
            outcome["value"] = context.parallelize(range(4), 2).map(lambda x: x + 1).sum()
        except BaseException as exc:  # the failure is reported below
            outcome["error"] = exc

    runner = threading.Thread(target=job, daemon=True)
    runner.start()
    runner.join(seconds)
    if "value" in outcome and outcome["value"] == 10:
        return
    tracker = context.statusTracker()
    stages = [tracker.getStageInfo(i) for i in tracker.getActiveStageIds()]
    tasks = ", ".join(f"stage {st.stageId}: {st.numActiveTasks} running, {st.numCompletedTasks} done of {st.numTasks}"
                      for st in stages if st) or "no active stage"
    context.cancelJobGroup("velmoracore-probe")
    why = (f"failed: {outcome['error']!r}" if "error" in outcome else
           f"finished no task within {seconds} s ({tasks})")
    # Not stopped: stopping waits for the stuck tasks. The JVM ends with this process.
    raise RuntimeError(f"the local Spark session's first job {why}; machine: {_machine_state()}; "
                       f"Python workers run {os.environ.get('PYSPARK_PYTHON')}")


def _check_group(request, fixture):
    """A shared resource is started only by the worker of its group: a test that reaches it otherwise
    would start one more (a JVM, a cluster) on each worker it lands on."""
    if not getattr(request.config, "workerinput", {}).get("vmr_loadgroup"):
        return
    group = SHARED_RESOURCES[fixture]
    test = request._pyfuncitem  # the test whose setup starts the session-wide fixture
    if group not in {m.args[0] if m.args else m.kwargs.get("name") for m in test.iter_markers("xdist_group")}:
        pytest.fail(f"{test.nodeid} reaches {fixture} without being in its xdist group {group!r}: name the "
                    f"fixture among its arguments (or take the engine parameter \"spark\")", pytrace=False)


@pytest.fixture(scope="session")
def spark_importable():
    """Skips the test where pyspark's pandas layer does not import (pyspark missing, or a pandas
    release it does not support), with the reason."""
    try:
        import pyspark.pandas  # noqa: F401
    except ImportError as exc:
        pytest.skip(f"pandas on Spark does not import here: {exc}")


@pytest.fixture(scope="session")
def spark_pandas(tmp_path_factory, request):
    """pyspark.pandas with a small local Spark session, started once for the whole run (once for each
    xdist worker, which is one worker: the one of the tests grouped on it)."""
    import warnings

    global _spark_stalled
    _check_group(request, "spark_pandas")
    # (pyspark's pandas layer imports only on the pandas releases it supports, and pyspark may be
    # missing altogether)
    try:
        import pyspark.pandas  # noqa: F401
    except ImportError as exc:
        pytest.skip(f"pandas on Spark does not import here: {exc}")
    if _spark_stalled:
        pytest.fail(f"the Spark session stalled earlier in this run ({_spark_stalled})", pytrace=False)
    # Spark's Python workers run our formulas: they need this interpreter, which has the package
    # installed (the machine's own python3 has no pandas).
    os.environ["PYSPARK_PYTHON"] = sys.executable
    os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)
    warnings.filterwarnings("ignore", module="pyspark")
    try:
        import pyspark.pandas  # noqa: F401  (imported here so that a pandas it cannot work with skips, not fails)
    except ImportError as exc:
        pytest.skip(f"pandas on Spark does not import with the installed pyspark and pandas: {exc}")
    from pyspark.sql import SparkSession

    # A JVM that crashes writes its report here, not into the folder the tests run from.
    crash_logs = tmp_path_factory.mktemp("spark-jvm")
    java_options = f"-XX:ErrorFile={crash_logs}/hs_err_pid%p.log"
    session = (SparkSession.builder.master(f"local[{min(2, len(os.sched_getaffinity(0)))}]")
               .appName("velmoracore-tests")
               .config("spark.ui.enabled", "false").config("spark.sql.shuffle.partitions", "1")
               .config("spark.driver.extraJavaOptions", java_options)
               .config("spark.local.dir", str(crash_logs))
               .getOrCreate())
    session.sparkContext.setLogLevel("ERROR")
    try:
        _probe_spark(session, SPARK_PROBE_SECONDS)
    except RuntimeError as exc:
        _spark_stalled = str(exc)
        raise
    import pyspark.pandas as ps

    yield ps
    session.stop()


@pytest.fixture
def fresh_home(tmp_path, monkeypatch):
    """A home folder of the test's own; settings objects made afterwards use it."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    return home


class _Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def messages(self, level=None):
        return [r.getMessage() for r in self.records if level is None or r.levelname == level]


@pytest.fixture
def core_log():
    """The records logged on the main logger `velmora` during the test."""
    handler = _Records()
    logger = logging.getLogger("velmora")
    logger.addHandler(handler)
    yield handler
    logger.removeHandler(handler)


@pytest.fixture
def core_debug_log(core_log):
    """As core_log, with the main logger's debug records switched on for the test."""
    logger = logging.getLogger("velmora")
    level = logger.level
    logger.setLevel(logging.DEBUG)
    yield core_log
    logger.setLevel(level)


def _keyring_backend(backend):
    """Makes `backend` the keyring backend for a test; the previous one comes back afterwards."""
    keyring = pytest.importorskip("keyring")
    previous = keyring.get_keyring()
    keyring.set_keyring(backend)
    yield backend
    keyring.set_keyring(previous)


@pytest.fixture
def memory_keyring():
    """An in-memory credential store as the keyring backend."""
    pytest.importorskip("keyring")
    from keyring.backend import KeyringBackend
    from keyring.errors import PasswordDeleteError, PasswordSetError

    class MemoryKeyring(KeyringBackend):
        priority = 1
        refuse = False

        def __init__(self):
            super().__init__()
            self.items = {}

        def get_password(self, service, username):
            return self.items.get((service, username))

        def set_password(self, service, username, password):
            if self.refuse:
                raise PasswordSetError("locked; refused " + password)
            self.items[(service, username)] = password

        def delete_password(self, service, username):
            if (service, username) not in self.items:
                raise PasswordDeleteError(username)
            del self.items[(service, username)]

    yield from _keyring_backend(MemoryKeyring())


@pytest.fixture
def no_keyring():
    """No usable credential store: secrets go to the owner-only fallback file."""
    pytest.importorskip("keyring")
    from keyring.backends.fail import Keyring as FailKeyring

    yield from _keyring_backend(FailKeyring())


class Recorder:
    """A stand-in for basecfg's log manager: get_logger() gives an adapter that keeps its records."""

    def __init__(self):
        self.records = []

    def get_logger(self, log_name="velmora"):
        return self

    def error(self, msg, exc_info=False):
        self.records.append(("error", msg, sys.exc_info()[1] if exc_info is True else exc_info))

    def warning(self, msg, exc_info=False):
        self.records.append(("warning", msg, exc_info))


@pytest.fixture
def log(monkeypatch):
    """The reports logged through basecfg's log manager, as (level, message, exc_info) records."""
    recorder = Recorder()
    module = types.ModuleType("velmoracore.basecfg")
    module.log_manager_glbl = recorder
    monkeypatch.setitem(sys.modules, "velmoracore.basecfg", module)
    return recorder.records


@pytest.fixture(scope="session")
def dask_cluster(request, tmp_path_factory):
    """A distributed.Client on a cluster of a scheduler process and two worker processes, started
    once for the run. It is not made the process's default client: a test computes on it where it
    names it (as a caller does, through dask's settings), and the Dask tests after it keep their own
    schedulers. The scheduler runs in a process of its own, as on a real cluster: a LocalCluster's
    scheduler shares this process's table of Dask expressions, which its thread reads while the
    tests' thread lets expressions go (Dask then fails to read a task graph now and then)."""
    _check_group(request, "dask_cluster")
    import time

    from distributed import Client

    folder = tmp_path_factory.mktemp("dask-cluster")
    scheduler_file = folder / "scheduler.json"
    dask_command = str(Path(sys.executable).with_name("dask"))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    log = open(folder / "cluster.log", "wb")
    started = [subprocess.Popen([dask_command, "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                 "--scheduler-file", str(scheduler_file)], env=env, stdout=log, stderr=log)]
    deadline = time.monotonic() + 60
    while not scheduler_file.exists() and time.monotonic() < deadline and started[0].poll() is None:
        time.sleep(0.05)
    started.append(subprocess.Popen([dask_command, "worker", "--scheduler-file", str(scheduler_file), "--nworkers", "2",
                                     "--nthreads", "1", "--no-dashboard", "--local-directory", str(folder)],
                                    env=env, stdout=log, stderr=log))
    client = Client(scheduler_file=str(scheduler_file), set_as_default=False, timeout=60)
    try:
        client.wait_for_workers(2, timeout=120)
        yield client
    finally:
        client.close()
        for process in reversed(started):
            process.terminate()
        for process in reversed(started):
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        log.close()


# No test writes into the checkout: files that appear there during the run (outside the build and
# the venvs of the set-up and of the lanes) fail the run and are named.
_CHECKOUT = Path(__file__).resolve().parents[1]
_SKIPPED = {".git", ".venv", ".lanes", "build", "__pycache__", ".hypothesis", ".pytest_cache"}


def _checkout_files():
    found = set()
    for folder, subfolders, files in os.walk(_CHECKOUT):
        subfolders[:] = [d for d in subfolders if d not in _SKIPPED]
        found.update(os.path.join(folder, name) for name in files)
    return found


def pytest_sessionstart(session):
    session.config._checkout_files_before = _checkout_files()


def pytest_sessionfinish(session, exitstatus):
    before = getattr(session.config, "_checkout_files_before", None)
    if before is None or hasattr(session.config, "workerinput"):
        return
    new = sorted(os.path.relpath(p, _CHECKOUT) for p in _checkout_files() - before)
    if new:
        sys.stderr.write("\ntests wrote into the checkout: " + ", ".join(new[:20]) + "\n")
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
