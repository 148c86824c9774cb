"""Transfer kinds, the transfer definition, and the manager end to end with the stand-in node."""
import os

import pytest

from velmoracore.msgbase import DiskioConnConf, InMemoryConnConf, NodeFileConnConf, S3ConnConf
from velmoracore.skyspec import LocalTestFleet
from velmoracore.xferdesk import FileTransferDef, FileTransferManager, FileTransferStatus, FileTransferType
from worker_standin import wait_for

KINDS = ["NODE_TO_LOCAL", "LOCAL_TO_NODE", "LOCAL_TO_LOCAL", "LOCAL_TO_CLOUD", "CLOUD_TO_CLOUD", "CLOUD_TO_LOCAL",
         "NODE_TO_SAME_NODE", "NODE_TO_CLOUD"]


def test_kinds_and_states_are_plain_enumerations():
    assert [(m.name, m.value) for m in FileTransferType] == [(k, i + 1) for i, k in enumerate(KINDS)]
    assert [m.name for m in FileTransferStatus] == ["INITIAL", "READY", "IN_PROGRESS", "FINISHED"]
    assert FileTransferType.LOCAL_TO_LOCAL != 3 and FileTransferType(3) is FileTransferType.LOCAL_TO_LOCAL
    assert str(FileTransferType.NODE_TO_CLOUD) == "FileTransferType.NODE_TO_CLOUD"


def node(instance_id="i-1", dns="10.0.0.1"):
    record = LocalTestFleet()
    record.instance_id, record.dns_address = instance_id, dns
    return record


D, N, S, M = DiskioConnConf, NodeFileConnConf, S3ConnConf, InMemoryConnConf


@pytest.mark.parametrize("source, target, nodes, kind, texts", [
    (D, D, (None, None), "LOCAL_TO_LOCAL", ("Local : cut", "Local : /t")),
    (D, N, (None, node()), "LOCAL_TO_NODE", ("Local : cut", "10.0.0.1 : /t")),
    (N, D, (node(), None), "NODE_TO_LOCAL", ("10.0.0.1 : cut", "Local : /t")),
    (D, S, (None, node()), "LOCAL_TO_CLOUD", ("Local : cut", "Cloud : /t")),
    (S, S, (node(), None), "CLOUD_TO_CLOUD", ("Cloud : cut", "Cloud : /t")),
    (S, D, (node(), None), "CLOUD_TO_LOCAL", ("Cloud : cut", "Local : /t")),
    (N, N, (node("i-1", "a"), node("i-1", "b")), "NODE_TO_SAME_NODE", ("a : cut", "b : /t")),
    (N, N, (None, None), "NODE_TO_SAME_NODE", None),
    (N, S, (node(), None), "NODE_TO_CLOUD", ("10.0.0.1 : cut", "Cloud : /t")),
    (N, N, (node("i-1"), node("i-2")), None, None),
    (N, N, (node("i-1"), None), None, None),
    (S, N, (None, None), None, None),
    (M, D, (None, None), None, None),
    (D, M, (None, None), None, None),
])
def test_definition_kinds(source, target, nodes, kind, texts):
    args = (source(), nodes[0], target(), nodes[1], ["a"], "/t", "cut")
    if kind is None:
        with pytest.raises(SystemError, match=r"^Transfer from \S+ to \S+ is not supported$"):
            FileTransferDef(*args)
        return
    definition = FileTransferDef(*args)
    assert definition.file_transfer_type is FileTransferType[kind]
    assert definition.skip_unmodified_files is True
    if texts:
        assert (definition.source_text, definition.target_text) == texts


def test_definition_refuses_a_target_folder_that_is_no_text():
    with pytest.raises(TypeError, match="target_dir_path"):
        FileTransferDef(D(), None, D(), None, [], 5)
    assert FileTransferDef(D(), None, D(), None, [], None).target_text == "Local : None"


def write(path, data=b"x"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def killed(worker_node):
    return [int(r.path.lstrip("/w") or 0) for r in worker_node.asked("KillWorker")]


@pytest.mark.parametrize("kind", KINDS)
def test_manager_runs_every_kind_and_gives_its_worker_back(kind, hub, fleet, worker_node, bucket, tmp_path):
    src_bucket, dst_bucket = bucket("src"), bucket("dst")
    import boto3

    boto3.client("s3", region_name="us-east-1", aws_access_key_id="AKIDSOURCE",
                 aws_secret_access_key="source-secret").put_object(Bucket="src", Key="in/a.csv", Body=b"abc")
    write(tmp_path / "local" / "a.csv", b"abc")
    write(worker_node.folder / "in" / "a.csv", b"abc")
    sides = {
        "NODE_TO_LOCAL": (N(), fleet, D(), None, ["/in"], str(tmp_path / "out"), "/in"),
        "LOCAL_TO_NODE": (D(), None, N(), fleet, [str(tmp_path / "local")], "/up", str(tmp_path / "local")),
        "LOCAL_TO_LOCAL": (D(), None, D(), None, [str(tmp_path / "local")], str(tmp_path / "out"), str(tmp_path / "local")),
        "LOCAL_TO_CLOUD": (D(), None, dst_bucket, fleet, [str(tmp_path / "local")], "up", str(tmp_path / "local")),
        "CLOUD_TO_CLOUD": (src_bucket, fleet, dst_bucket, None, ["in/"], "up", "in/"),
        "CLOUD_TO_LOCAL": (src_bucket, fleet, D(), None, ["in/"], str(tmp_path / "out"), "in/"),
        "NODE_TO_SAME_NODE": (N(), fleet, N(), fleet, ["/in"], "/up", "/in"),
        "NODE_TO_CLOUD": (N(), fleet, dst_bucket, None, ["/in"], "up", "/in"),
    }
    calls = []
    manager = FileTransferManager(hub, FileTransferDef(*sides[kind]), lambda p, n: calls.append(n))
    assert manager.status is FileTransferStatus.INITIAL and manager.handler is None
    manager.transfer()
    assert manager.status is FileTransferStatus.FINISHED
    assert type(manager.handler).__name__ == {
        "NODE_TO_LOCAL": "NodeToLocalXferwork", "LOCAL_TO_NODE": "LocalToNodeXferwork",
        "LOCAL_TO_LOCAL": "LocalToLocalXferwork", "LOCAL_TO_CLOUD": "LocalToCloudXferwork",
        "CLOUD_TO_CLOUD": "CloudToCloudXferwork", "CLOUD_TO_LOCAL": "CloudToLocalXferwork",
        "NODE_TO_SAME_NODE": "NodeToSameNodeXferwork", "NODE_TO_CLOUD": "NodeToCloudXferwork"}[kind]
    assert sum(calls) == 3
    landed = {
        "NODE_TO_LOCAL": lambda: (tmp_path / "out" / "a.csv").read_bytes(),
        "LOCAL_TO_NODE": lambda: (worker_node.folder / "up" / "a.csv").read_bytes(),
        "LOCAL_TO_LOCAL": lambda: (tmp_path / "out" / "a.csv").read_bytes(),
        "CLOUD_TO_LOCAL": lambda: (tmp_path / "out" / "a.csv").read_bytes(),
        "NODE_TO_SAME_NODE": lambda: (worker_node.folder / "up" / "a.csv").read_bytes(),
    }
    if kind in landed:
        # The node may still be writing the file it has just created.
        wait_for(lambda: (os.path.exists(tmp_path / "out" / "a.csv") or
                          os.path.exists(worker_node.folder / "up" / "a.csv")) and landed[kind]() == b"abc")
    created = [r for r in worker_node.asked("CreateWorker")]
    if kind == "LOCAL_TO_LOCAL":
        assert created == [] and killed(worker_node) == []
    else:
        worker_id = manager.handler.sockline.worker_id
        wait_for(lambda: worker_id in killed(worker_node))


def test_a_failed_transfer_gives_its_worker_back_and_stays_in_progress(hub, fleet, worker_node, tmp_path):
    write(worker_node.folder / "in" / "a.csv")
    manager = FileTransferManager(hub, FileTransferDef(N(), fleet, N(), fleet, ["/in"], "/up"))
    manager.get_ready()
    assert manager.status is FileTransferStatus.READY
    from node_standin import Reply

    # Only the copy request fails: the manager's pool refill may ask the node for workers meanwhile.
    worker_node.operations["CopyFiles"] = lambda node, msg: [Reply(status="error", msg="no space")]
    with pytest.raises(SystemError, match="no space"):
        manager.transfer()
    assert manager.status is FileTransferStatus.IN_PROGRESS
    wait_for(lambda: manager.handler.sockline.worker_id in killed(worker_node))
    with pytest.raises(SystemError, match="^Couldn't start transfer$"):
        manager.transfer()


def test_a_failed_worker_request_leaves_the_manager_initial(hub, fleet, worker_node, tmp_path):
    from node_standin import Reply

    hub.cloud_manager.get_from_sockline_pool = lambda uuid: None
    worker_node.create_reply = lambda node, msg: [Reply(status="error", msg="too many workers")]
    manager = FileTransferManager(hub, FileTransferDef(N(), fleet, D(), None, ["/in"], str(tmp_path)))
    with pytest.raises(SystemError) as failure:
        manager.transfer()
    assert failure.value.args == ("too many workers",)
    assert manager.status is FileTransferStatus.INITIAL and manager.handler is None


class FakeHub:
    def __init__(self):
        self.asked = []

    def create_worker(self, node):
        self.asked.append(node)
        return None, None, __import__("velmoracore.bedrock", fromlist=["OPResult"]).OPResult(status="success")


def test_manager_checks_and_unknown_kinds():
    hub = FakeHub()
    definition = FileTransferDef(N(), node("i-1"), N(), node("i-1"), ["/a"], "/t")
    definition.target_node = node("i-2")
    with pytest.raises(AssertionError):
        FileTransferManager(hub, definition).get_ready()
    assert hub.asked == []
    definition = FileTransferDef(S(), node(), D(), None, ["k"], "/t")
    definition.target_conn_conf = S()
    with pytest.raises(AssertionError):
        FileTransferManager(hub, definition).get_ready()
    assert len(hub.asked) == 1
    definition.file_transfer_type = None
    with pytest.raises(NotImplementedError, match="^File transfer type: None not supported.$"):
        FileTransferManager(hub, definition).transfer()
