import sys
from pathlib import Path

import pytest

_TESTS = Path(__file__).parent.parent
for folder in ("sockline", "callhub", "helpers"):
    sys.path.insert(0, str(_TESTS / folder))

from aws_faults import clear_aws_environment  # noqa: E402
from node_standin import free_port, server_context, tls_contexts  # noqa: E402
from worker_standin import ScriptedCloudManager, WorkerNode, node_record  # noqa: E402
from xfer_node import add_storage, make_bucket  # noqa: E402


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch):
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)
    clear_aws_environment(monkeypatch)


@pytest.fixture(scope="session")
def tls_material():
    from velmoracore import tlssessions

    return tls_contexts(tlssessions)


@pytest.fixture
def worker_node(tls_material, tmp_path):
    """The stand-in node with workers and a folder of its own, reaching S3 through moto."""
    from moto import mock_aws

    (tmp_path / "node").mkdir()
    with mock_aws():
        standin = WorkerNode(port=free_port(), tls=server_context(tls_material, tmp_path), folder=tmp_path / "node")
        add_storage(standin)
        standin.start()
        yield standin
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
