import sys
from pathlib import Path

import pytest

# The sockline stand-in node, and this folder's extension of it (appended, so the sockline folder
# stays first for its own tests' imports).
_HERE = Path(__file__).parent
sys.path.insert(0, str(_HERE.parent / "sockline"))
sys.path.append(str(_HERE))

from node_standin import free_port, server_context, tls_contexts  # noqa: E402
from worker_standin import ScriptedCloudManager, WorkerNode, node_record  # noqa: E402


@pytest.fixture(autouse=True)
def no_environment_proxy(monkeypatch):
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture(scope="session")
def tls_material():
    from velmoracore import tlssessions

    return tls_contexts(tlssessions)


@pytest.fixture
def worker_node(tls_material, tmp_path):
    """The stand-in node with workers, over mutual TLS."""
    # Any free port: a TLS node need not sit in the local container range, where other suites look.
    standin = WorkerNode(port=free_port(), tls=server_context(tls_material, tmp_path)).start()
    yield standin
    standin.stop()


@pytest.fixture
def fleet(worker_node, tls_material, tmp_path):
    """The node record of `worker_node`."""
    return node_record(worker_node.port, tls_material, tmp_path)


@pytest.fixture
def cloud(fleet):
    """A scripted cloud manager listing `fleet`."""
    return ScriptedCloudManager([fleet])


@pytest.fixture
def hub(cloud):
    from velmoracore.callhub import Callhub

    return Callhub(cloud)


@pytest.fixture
def no_sleep(monkeypatch):
    """The module's sleeps recorded instead of slept."""
    import velmoracore.callhub as callhub

    slept = []
    monkeypatch.setattr(callhub, "sleep", slept.append)
    return slept


@pytest.fixture
def fast_bedrock(monkeypatch):
    """Shortens a Bedrock constant for one test: fast_bedrock(NAME=value)."""
    from velmoracore.bedrock import Bedrock

    def shorten(**values):
        for name, value in values.items():
            monkeypatch.setattr(Bedrock, name, value)

    return shorten
