"""Fixtures around the stand-in worker node, shared by the test folders that talk to a node.

A folder's conftest imports the ones it uses (``from node_fixtures import tls_node, ...``)."""

import uuid

import pytest

from node_standin import ConnectProxy, StandinNode, server_context, tls_contexts


@pytest.fixture(autouse=True)
def no_environment_proxy(monkeypatch):
    """Proxy variables another test left in the environment do not reach these connections."""
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture(scope="session")
def tls_material():
    from velmoracore import tlssessions

    return tls_contexts(tlssessions)


def tls_fleet(port, material, tmp_path, fleet=None):
    """A node record (a new LocalTestFleet unless `fleet` is given) whose TLS files (from
    `material`) are saved through hostfiles under its uuid."""
    from velmoracore.hostfiles import InstanceFilesManager
    from velmoracore.skyspec import LocalTestFleet

    if fleet is None:
        fleet = LocalTestFleet()
        fleet.uuid = str(uuid.uuid4())
    fleet.port = port
    key = tmp_path / f"key-{fleet.uuid}.pem"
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
def chunk_mb(monkeypatch):
    """Sets the upload chunk size (MiB) read before every chunk."""
    from velmoracore.basecfg import Basecfg

    def set_to(mb):
        monkeypatch.setattr(Basecfg, "cloud__upload_chunk_mb", property(lambda self: mb))

    return set_to


@pytest.fixture
def data_node(tls_material, tmp_path, fresh_home):
    """A TLS stand-in node whose workers hold a data tab each (loads, run-steps, state, data)."""
    from node_standin import free_port
    from worker_standin import DataWorkerNode

    standin = DataWorkerNode(port=free_port(), tls=server_context(tls_material, tmp_path)).start()
    yield standin
    standin.stop()


def proxied_client(proxy):
    """A websocket client class whose every node address is reached through the loopback `proxy`,
    which leads to the stand-in node."""
    import types

    from velmoracore.sockline import WebSocketClient

    class ProxiedClient(WebSocketClient):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.basecfg = types.SimpleNamespace(proxy_enabled=True, network__proxy_host="127.0.0.1",
                                                 network__proxy_port=str(proxy.port), network__proxy_user=None,
                                                 network__proxy_pwd=None)

    return ProxiedClient
