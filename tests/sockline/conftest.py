import sys
import uuid

import pytest

sys.path.insert(0, __import__("os").path.dirname(__file__))

from node_standin import ConnectProxy, StandinNode, server_context, tls_contexts  # noqa: E402


@pytest.fixture(autouse=True)
def no_environment_proxy(monkeypatch):
    """Proxy variables another test left in the environment do not reach these connections."""
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)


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


@pytest.fixture(scope="session")
def tls_material():
    from velmoracore import tlssessions

    return tls_contexts(tlssessions)


def tls_fleet(port, material, tmp_path):
    """A node record whose TLS files (from `material`) are saved through hostfiles."""
    from velmoracore.hostfiles import InstanceFilesManager
    from velmoracore.skyspec import LocalTestFleet

    fleet = LocalTestFleet()
    fleet.uuid = str(uuid.uuid4())
    fleet.port = port
    key = tmp_path / "key.pem"
    key.write_text("not a real key")
    InstanceFilesManager().save_certificates(fleet.uuid, material["root_ca"], material["app_user"], str(key))
    return fleet


@pytest.fixture
def tls_node(tls_material, tmp_path):
    standin = StandinNode(port=None, tls=server_context(tls_material, tmp_path)).start()
    yield standin
    standin.stop()


@pytest.fixture
def proxy_for():
    made = []

    def make(port, auth=None):
        made.append(ConnectProxy(port, auth))
        return made[-1]

    yield make
    for proxy in made:
        proxy.close()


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


@pytest.fixture
def chunk_mb(monkeypatch):
    """Sets the upload chunk size (MiB) the client reads for every chunk."""
    from velmoracore.basecfg import Basecfg

    def set_to(mb):
        monkeypatch.setattr(Basecfg, "cloud__upload_chunk_mb", property(lambda self: mb))

    return set_to
