
import pytest
from node_standin import Drop, Reply
from worker_standin import node_record, wait_for

from velmoracore.bedrock import OPResult
from velmoracore.callhub import Callhub
from velmoracore.sockline import WebSocketClient


class FakeClient:
    """A temporary worker's client that records its calls into the shared `log`."""

    def __init__(self, log, node, worker_id, fail=None):
        self.log, self.node, self.worker_id, self.fail = log, node, worker_id, fail

    def _call(self, name, *args):
        self.log.append((name, args))
        if self.fail == name:
            raise OSError(f"{name} broke")

    def api_upload_files(self, *args):
        self._call("api_upload_files", *args)

    def api_stop_multipart_app_to_node(self):
        self._call("api_stop_multipart_app_to_node")

    def api_download_files(self, *args):
        self._call("api_download_files", *args)


@pytest.fixture
def recorded(cloud):
    """A Callhub whose worker creation hands out a FakeClient and whose kills are recorded."""
    log = []
    hub = Callhub(cloud)
    hub.fail = None
    hub.created = OPResult(success=True)

    def create_worker(node, *rest):
        log.append(("create_worker", (node,) + rest))
        if not hub.created.success:
            return None, None, hub.created
        return FakeClient(log, node, 7, hub.fail), 7, hub.created

    hub.create_worker = create_worker
    hub.kill_worker = lambda node, worker_id, *rest: log.append(("kill_worker", (node, worker_id) + rest))
    hub.log = log
    return hub


UPLOAD = (["/tmp/a.csv"], "/data", "/tmp", True, False)
DOWNLOAD = (["/data/a.csv"], "/tmp/in", "/data", False, True)


@pytest.mark.parametrize("operation, args, fail, calls", [
    ("upload_files", UPLOAD, None, ["create_worker", "api_upload_files", "api_stop_multipart_app_to_node", "kill_worker"]),
    ("upload_files", UPLOAD, "api_upload_files", ["create_worker", "api_upload_files", "kill_worker"]),
    ("upload_files", UPLOAD, "api_stop_multipart_app_to_node",
     ["create_worker", "api_upload_files", "api_stop_multipart_app_to_node", "kill_worker"]),
    ("download_files", DOWNLOAD, None, ["create_worker", "api_download_files", "kill_worker"]),
    ("download_files", DOWNLOAD, "api_download_files", ["create_worker", "api_download_files", "kill_worker"]),
])
def test_order_of_calls_and_the_kill_in_every_case(recorded, fleet, operation, args, fail, calls):
    recorded.fail = fail
    if fail:
        with pytest.raises(OSError, match=f"^{fail} broke$"):  # the transfer's own exception
            getattr(recorded, operation)(*args, node=fleet)
    else:
        assert getattr(recorded, operation)(*args, node=fleet) is None
    assert [name for name, _ in recorded.log] == calls
    assert recorded.log[0][1] == (fleet,) and recorded.log[1][1] == args
    assert recorded.log[-1][1] == (fleet, 7)


def test_given_client_only_names_the_node(recorded, fleet):
    other = node_record(1, instance_id="i-other")
    recorded.upload_files(*UPLOAD, node=other, sockline=WebSocketClient(fleet, 3))
    assert recorded.log[0] == ("create_worker", (fleet,)) and recorded.log[-1][1] == (fleet, 7)


@pytest.mark.parametrize("operation, args, text", [
    ("upload_files", UPLOAD, "Could not create worker for upload operation"),
    ("download_files", DOWNLOAD, "Could not create worker for download operation"),
])
def test_failed_worker_creation_raises_and_kills_nothing(recorded, fleet, operation, args, text):
    recorded.created = OPResult(error=True, msg="no worker")
    with pytest.raises(RuntimeError, match=f"^{text}$"):
        getattr(recorded, operation)(*args, node=fleet)
    assert [name for name, _ in recorded.log] == ["create_worker"]
    with pytest.raises(AssertionError, match="^If no sockline is provided Worker Node must be provided$"):
        getattr(recorded, operation)(*args)
    assert len(recorded.log) == 1


@pytest.mark.parametrize("operation, args", [("upload_files", (["a"], 5)), ("download_files", (["a"], b"/tmp"))])
def test_target_folder_must_be_text(recorded, fleet, operation, args):
    with pytest.raises(TypeError):
        getattr(recorded, operation)(*args, node=fleet)
    assert recorded.log == []


# ---- service restart ------------------------------------------------------------------------------

def test_restart_through_a_worker_that_is_released(hub, fleet, worker_node, core_log):
    result = hub.restart_node_svc(fleet)
    assert result.success
    (sent,) = worker_node.asked("RestartNodeSvc")
    assert sent.path == "/w1" and sent.request["restart_reason_to_log"] is None
    wait_for(lambda: worker_node.asked("KillWorker"), "the release of the worker")
    assert worker_node.asked("KillWorker")[0].path == "/w1"
    wait_for(lambda: 1 not in fleet.worker_id_list, "the worker id to be forgotten")


def test_restart_whose_connection_breaks_is_an_error_result(hub, fleet, worker_node):
    worker_node.operations["RestartNodeSvc"] = lambda node, msg: [Drop()]
    result = hub.restart_node_svc(fleet, "upgrade")
    assert not result.success and result.msg.startswith("Could not run RestartNodeSvcRequest API to get op_result")
    assert worker_node.asked("RestartNodeSvc")[0].request["restart_reason_to_log"] == "upgrade"


def test_restart_without_a_worker_returns_the_creations_result(hub, fleet, worker_node):
    worker_node.create_reply = lambda node, msg: [Reply(status="error", msg="too many workers")]
    result = hub.restart_node_svc(fleet)
    assert result.msg == "too many workers" and worker_node.asked("RestartNodeSvc") == []


# ---- replication ----------------------------------------------------------------------------------

PEM = "-----BEGIN RSA PRIVATE KEY-----\nMIIEsecretkeytext\n-----END RSA PRIVATE KEY-----\n"


@pytest.fixture
def source(tmp_path):
    from velmoracore.hostfiles import InstanceFilesManager

    node = node_record(1, instance_id="i-source", dns_address="ec2-9-9-9-9.compute.amazonaws.com")
    files = InstanceFilesManager()

    def with_key(text):
        path = files._get_key_pair_pem_instance_full_path(node.uuid)
        with open(path, "w") as f:
            f.write(text)
        return node

    node.with_key = with_key
    return node


@pytest.fixture
def traffic_logged(monkeypatch, core_debug_log):
    """New clients log the first kilobytes of their traffic, as a developer setting may ask."""
    from velmoracore.basecfg import Basecfg

    monkeypatch.setattr(Basecfg, "development_settings__log_websocket_traffic_kb", property(lambda self: 4.0))
    return core_debug_log


def test_replication_without_a_key_file(hub, fleet, worker_node, source):
    result = hub.replicate_node(source, fleet)
    assert not result.success and result.msg == "Unable to find source Worker Node pem data. Replication aborted."
    assert worker_node.requests() == []


@pytest.mark.parametrize("pem", [PEM, ""])
def test_replication_request_goes_to_a_new_worker_and_is_never_logged(hub, fleet, worker_node, source, traffic_logged, pem):
    assert hub.replicate_node(source.with_key(pem), fleet).success
    (sent,) = worker_node.asked("ReplicateNode")
    assert sent.path == "/w1" and sent.request["source_node_name"] == "node-i-source"
    assert sent.request["source_node_dns"] == source.dns_address and sent.request["source_node_pem_data"] == pem
    wait_for(lambda: worker_node.asked("KillWorker"), "the release of the replication worker")
    assert worker_node.asked("KillWorker")[0].path == "/w1"
    # Traffic logging is on for other requests, yet nothing of the replication request is logged.
    assert any("Top 4.0k" in m for m in traffic_logged.messages())
    assert not any("ReplicateNode" in m or "MIIE" in m or "source_node" in m for m in traffic_logged.messages())


def test_replication_when_no_worker_is_created_goes_to_worker_0(hub, fleet, worker_node, source):
    worker_node.create_reply = lambda node, msg: [Reply(status="error", msg="full")]
    assert hub.replicate_node(source.with_key(PEM), fleet).success
    assert worker_node.asked("ReplicateNode")[0].path == "/w0" and worker_node.asked("KillWorker") == []
