import threading

import pytest

from node_fixtures import no_environment_proxy, tls_material  # noqa: F401
from node_standin import free_port, server_context
from worker_standin import ScriptedCloudManager, WorkerNode, node_record


@pytest.fixture
def worker_node(tls_material, tmp_path):
    """The stand-in node with workers, over mutual TLS, with a folder of its own for transfers."""
    # Any free port: a TLS node need not sit in the local container range, where other suites look.
    folder = tmp_path / "node-files"
    folder.mkdir()
    standin = WorkerNode(port=free_port(), tls=server_context(tls_material, tmp_path), folder=folder).start()
    started = set(threading.enumerate())
    yield standin
    join_background_threads(started)  # while the node still answers them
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


def join_background_threads(before):
    for thread in set(threading.enumerate()) - before:
        if "_add_to_worker_pool_async" in thread.name or "_background_kill" in thread.name:
            thread.join(15)


@pytest.fixture(autouse=True)
def background_threads_end():
    """Refill and kill threads a test started end before the next test begins."""
    before = set(threading.enumerate())
    yield
    join_background_threads(before)
