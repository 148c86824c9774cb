import pytest

from node_fixtures import chunk_mb, no_environment_proxy, proxy_for, tls_material, tls_node  # noqa: F401
from node_standin import StandinNode


@pytest.fixture
def debug_log(core_debug_log):
    """The records of the main logger with its debug lines switched on."""
    return core_debug_log


@pytest.fixture
def node():
    """A plain stand-in node on a local-container worker port (50000 + worker id)."""
    standin = StandinNode().start()
    yield standin
    standin.stop()


@pytest.fixture
def local_client(node):
    """A client of the stand-in node, as a local container node's worker."""
    from velmoracore.skyspec import LocalTestFleet
    from velmoracore.sockline import WebSocketClient

    client = WebSocketClient(LocalTestFleet(), worker_id=node.port - 50000, client_timeout_sec=5)
    yield client
    if getattr(client.webs, "connected", False):
        try:
            client.webs.close(timeout=0.2)
        except Exception:
            pass


@pytest.fixture
def files_node(tmp_path):
    """A stand-in node with a file system of its own (the folder "node" of the test)."""
    folder = tmp_path / "node"
    folder.mkdir()
    standin = StandinNode(folder=folder).start()
    yield standin
    standin.stop()


@pytest.fixture
def files_client(files_node):
    from velmoracore.skyspec import LocalTestFleet
    from velmoracore.sockline import WebSocketClient

    return WebSocketClient(LocalTestFleet(), worker_id=files_node.port - 50000, client_timeout_sec=10)
