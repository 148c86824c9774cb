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


@pytest.fixture(scope="session")
def spark_pandas():
    """pyspark.pandas with a small local Spark session, started once for the whole run."""
    import warnings

    # Spark's Python workers run our formulas: they need this interpreter, which has the package
    # installed (the machine's own python3 has no pandas).
    os.environ["PYSPARK_PYTHON"] = sys.executable
    os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)
    warnings.filterwarnings("ignore", module="pyspark")
    from pyspark.sql import SparkSession

    session = (SparkSession.builder.master("local[2]").appName("velmoracore-tests")
               .config("spark.ui.enabled", "false").config("spark.sql.shuffle.partitions", "1").getOrCreate())
    session.sparkContext.setLogLevel("ERROR")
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
def dask_cluster():
    """A distributed.Client on a LocalCluster of two worker processes, started once for the run."""
    from distributed import Client, LocalCluster

    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
    client = Client(cluster)
    yield client
    client.close()
    cluster.close()
