import sys
from pathlib import Path

import pytest

_TESTS = Path(__file__).parent.parent
for folder in ("sockline", "callhub", "helpers"):
    sys.path.insert(0, str(_TESTS / folder))

from aws_faults import clear_aws_environment  # noqa: E402
from node_fixtures import no_environment_proxy, tls_material  # noqa: E402,F401
from node_standin import free_port, server_context  # noqa: E402
from worker_standin import ScriptedCloudManager, WorkerNode, node_record  # noqa: E402
from xfer_node import add_storage, make_bucket  # noqa: E402


@pytest.fixture(autouse=True)
def no_aws_environment(monkeypatch):
    """No AWS setting of the machine reaches these transfers."""
    clear_aws_environment(monkeypatch)


@pytest.fixture
def worker_node(tls_material, tmp_path, monkeypatch):
    """The stand-in node with workers and a folder of its own, reaching S3 through moto. The node
    API manager's background threads (pool refills, asynchronous kills) end before it stops, so
    none is still inside the interpreter when it exits."""
    import threading

    from moto import mock_aws

    import velmoracore.callhub as callhub

    started = []

    class Recorded(threading.Thread):
        def start(self):
            started.append(self)
            super().start()

    monkeypatch.setattr(callhub, "Thread", Recorded)
    (tmp_path / "node").mkdir()
    with mock_aws():
        standin = WorkerNode(port=free_port(), tls=server_context(tls_material, tmp_path), folder=tmp_path / "node")
        add_storage(standin)
        standin.start()
        yield standin
        for thread in started:
            thread.join(15)
        standin.stop()


@pytest.fixture
def fleet(worker_node, tls_material, tmp_path):
    return node_record(worker_node.port, tls_material, tmp_path)


@pytest.fixture
def hub(fleet):
    from velmoracore.callhub import Callhub

    return Callhub(ScriptedCloudManager([fleet]))


@pytest.fixture
def bucket(worker_node):
    return make_bucket

