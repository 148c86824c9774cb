import sys
from pathlib import Path

import pytest

_TESTS = Path(__file__).parent.parent
sys.path.insert(0, str(_TESTS / "sockline"))
sys.path.insert(0, str(_TESTS / "helpers"))

from aws_faults import clear_aws_environment  # noqa: E402
from node_fixtures import chunk_mb, no_environment_proxy  # noqa: E402,F401
from node_standin import StandinNode  # noqa: E402
from xfer_node import add_storage, make_bucket  # noqa: E402


@pytest.fixture(autouse=True)
def no_aws_environment(monkeypatch):
    """No AWS setting of the machine reaches these transfers."""
    clear_aws_environment(monkeypatch)


@pytest.fixture
def aws():
    """S3 through moto, in this process (the stand-in node's thread included)."""
    from moto import mock_aws

    with mock_aws():
        yield


@pytest.fixture
def node(tmp_path):
    """A stand-in node with a folder of its own ("node") that also reaches S3."""
    folder = tmp_path / "node"
    folder.mkdir()
    standin = StandinNode(folder=folder).start()
    add_storage(standin)
    yield standin
    standin.stop()


@pytest.fixture
def client(node):
    from velmoracore.skyspec import LocalTestFleet
    from velmoracore.sockline import WebSocketClient

    return WebSocketClient(LocalTestFleet(), worker_id=node.port - 50000, client_timeout_sec=10)


@pytest.fixture
def bucket(aws):
    """Makes a bucket and gives its connection configuration."""
    return make_bucket
