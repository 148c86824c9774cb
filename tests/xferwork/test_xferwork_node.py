"""Uploads to, downloads from and requests carried out by the stand-in worker node."""
import os

import pytest

from node_standin import Drop, Reply, response_json
from velmoracore.msgdefs import FileStatus, ObjectStorageMeta
from velmoracore.sockwire import APIFooter
from velmoracore.xferwork import (CloudFileStatusLoader, LocalToNodeXferwork, NodeFileStatusLoader,
                                  NodeToLocalXferwork, NodeToSameNodeXferwork)


def write(path, data=b"x", mtime=None):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return path


def drive(handler):
    handler.load_source_file_status()
    handler.load_target_file_status()
    handler.transfer()
    return handler


def chunks(node):
    return [r for r in node.received if r.request is None and r.footer and not r.footer.get(
        APIFooter.STOP_MULTI_PART_APP_TO_NODE)]


# ---- upload -------------------------------------------------------------------------------------

def test_upload_sends_chunks_with_their_footers_and_progress(tmp_path, node, client, chunk_mb, core_debug_log):
    chunk_mb(1)
    data = os.urandom(int(2.5 * 1024 * 1024))
    big = write(tmp_path / "up" / "big.bin", data, 1_700_000_000.5)
    write(tmp_path / "up" / "empty.bin", b"")
    calls = []
    drive(LocalToNodeXferwork(client, [str(tmp_path / "up")], "/data", lambda p, n: calls.append((p, n)),
                              str(tmp_path / "up")))
    node.wait_for(lambda: node.stops == 1)
    assert (node.folder / "data" / "big.bin").read_bytes() == data
    assert os.stat(node.folder / "data" / "big.bin").st_mtime == 1_700_000_000.5
    parts = chunks(node)
    assert [p.footer.get(APIFooter.FILE_CHUNK) for p in parts] == [None, True, True]
    assert all(p.footer[APIFooter.NODE_PATH] == "/data/big.bin" and
               p.footer[APIFooter.FILE_MODIFIED_EPOCH] == 1_700_000_000.5 for p in parts)
    assert calls == [(str(big), 1 << 20), (str(big), 1 << 20), (str(big), len(data) - (2 << 20))]
    debug = core_debug_log.messages("DEBUG")
    assert f"Sending file {big} " in debug and debug.count(f"Sending file {big}  additional chunk") == 2
    assert f"Sent file: {tmp_path / 'up' / 'empty.bin'}" in debug
    # unchanged on the node now: nothing more goes
    calls.clear()
    drive(LocalToNodeXferwork(client, [str(tmp_path / "up")], "/data", lambda p, n: calls.append((p, n)),
                              str(tmp_path / "up")))
    node.wait_for(lambda: node.stops == 2)
    assert calls == [] and f"File not changed, will not be sent. {big}" in core_debug_log.messages("DEBUG")


def test_a_refused_stream_raises_sends_nothing_and_resets_the_client(tmp_path, node, client):
    write(tmp_path / "a.csv")
    handler = LocalToNodeXferwork(client, [str(tmp_path / "a.csv")], "/d/")
    handler.load_source_file_status()
    handler.load_target_file_status()
    node.script.append([Reply(status="error", msg="busy")])
    with pytest.raises(AssertionError, match="busy"):
        handler.transfer()
    assert not client.multi_part_app_to_node
    assert chunks(node) == []


def test_the_stream_refusal_holds_under_the_O_switch(python_run, tmp_path):
    code = """
from velmoracore.bedrock import OPResult
from velmoracore.xferwork import LocalToNodeXferwork
from velmoracore.msgdefs import FileStatus
class Client:
    multi_part_app_to_node = True
    def api_start_multipart_app_to_node(self, request, reconnect=True): return OPResult(status="error", msg="no")
    def reset_multi_part_state(self): self.multi_part_app_to_node = False
    def disconnect(self): pass
h = LocalToNodeXferwork(Client(), [], "/d/")
h.source_file_status_list = [FileStatus("/etc/hostname", 1, 1.0)]
try:
    h.transfer()
except AssertionError:
    print("refused", h.sockline.multi_part_app_to_node)
"""
    out = python_run(code, "-O")
    assert "refused False" in out.stdout, out.stderr


def test_upload_of_a_missing_source_is_an_error_naming_it(tmp_path, node, client):
    with pytest.raises(FileNotFoundError, match="gone.csv"):
        drive(LocalToNodeXferwork(client, [str(tmp_path / "gone.csv")], "/d/"))
    assert [r.meta_name for r in node.requests()] == ["GetFileStatus"]


# ---- download -----------------------------------------------------------------------------------

def test_download_writes_node_files_with_their_times(tmp_path, node, client, core_debug_log):
    data = os.urandom(2_500_000)
    write(node.folder / "out" / "sub" / "a.bin", data, 1_650_000_000.0)
    write(node.folder / "out" / "e.txt", b"", 1_650_000_001.0)
    node.download_chunk = 1 << 20
    calls = []
    target = tmp_path / "dl"
    drive(NodeToLocalXferwork(client, ["/out"], str(target), lambda p, n: calls.append((p, n)), "/out"))
    assert (target / "sub" / "a.bin").read_bytes() == data
    assert os.stat(target / "sub" / "a.bin").st_mtime == 1_650_000_000.0
    assert (target / "e.txt").read_bytes() == b"" and os.stat(target / "e.txt").st_mtime == 1_650_000_001.0
    assert [n for _, n in calls] == [1 << 20, 1 << 20, 2_500_000 - (2 << 20)]
    assert {p for p, _ in calls} == {"/out/sub/a.bin"}
    assert f"Saved file {target / 'sub' / 'a.bin'} file op: ab" in core_debug_log.messages("DEBUG")
    requested = node.requests()[-1].request
    assert sorted(requested["node_path_list"]) == ["/out/e.txt", "/out/sub/a.bin"] and requested["recursive"] is True
    before = len(node.requests())
    drive(NodeToLocalXferwork(client, ["/out"], str(target), None, "/out"))
    assert "Have no files to download" in core_debug_log.messages("DEBUG")
    assert [r.meta_name for r in node.requests()[before:]] == ["GetFileStatus"]


def test_a_node_failure_and_a_stream_cut_short_are_errors(tmp_path, node, client):
    write(node.folder / "a.bin", b"abc")
    handler = NodeToLocalXferwork(client, ["/a.bin"], str(tmp_path / "dl"))
    handler.load_source_file_status()
    handler.load_target_file_status()
    node.script.append([Reply(status="error", msg="disk on fire", footer={APIFooter.STOP_MULTI_PART_NODE_TO_APP: True})])
    with pytest.raises(SystemError, match="^Cloud not download files. disk on fire$"):
        handler.transfer()
    # a message without a body ends the client's loop before anything arrived
    node.script.append([Reply()])
    with pytest.raises(SystemError, match="arrived whole.*a.bin"):
        handler.transfer()


def test_a_node_file_that_grew_since_its_listing_arrives_whole(tmp_path, node, client):
    write(node.folder / "a.bin", b"abc")
    write(node.folder / "b.bin", b"")
    handler = NodeToLocalXferwork(client, ["/a.bin", "/b.bin"], str(tmp_path / "dl"))
    handler.load_source_file_status()
    handler.load_target_file_status()
    grown = os.urandom(3 << 20)
    write(node.folder / "a.bin", grown)
    write(node.folder / "b.bin", b"now full")
    handler.transfer()
    assert (tmp_path / "dl" / "a.bin").read_bytes() == grown
    assert (tmp_path / "dl" / "b.bin").read_bytes() == b"now full"


def folder_state(folder):
    """{name: (bytes, mtime)} of everything in a folder, hidden names included."""
    return {p.name: (p.read_bytes(), p.stat().st_mtime) for p in folder.iterdir()}


def loaded(handler):
    handler.load_source_file_status()
    handler.load_target_file_status()
    return handler


def sent_as_listed(node, node_path, upto=None):
    """The chunk message of a node file's first `upto` bytes (all without), with the file's time."""
    local = node.local(node_path)
    footer = {APIFooter.NODE_PATH: node_path, APIFooter.FILE_MODIFIED_EPOCH: os.stat(local).st_mtime}
    return Reply(local.read_bytes()[:upto], status=None, footer=footer)


STOP = {APIFooter.STOP_MULTI_PART_NODE_TO_APP: True}


@pytest.mark.parametrize("end, error", [
    (Drop(), "Connection"),  # the connection is cut
    (Reply(footer=STOP), "arrived whole: \\['/d/a.bin'\\]"),  # the node stops as if it were done
    (Reply(status="error", msg="disk on fire", footer=STOP), "disk on fire"),
])
def test_a_failed_or_cut_download_leaves_the_older_copies(tmp_path, node, client, end, error):
    write(node.folder / "d" / "a.bin", os.urandom(3 << 20))
    write(node.folder / "d" / "b.bin", b"new b")
    target = tmp_path / "dl"
    write(target / "a.bin", b"older a", 1_600_000_000.0)
    write(target / "b.bin", b"older b", 1_600_000_000.0)
    handler = loaded(NodeToLocalXferwork(client, ["/d"], str(target), None, "/d"))
    # b arrives whole, a is cut after its first MiB
    node.script.append([sent_as_listed(node, "/d/b.bin"), sent_as_listed(node, "/d/a.bin", 1 << 20), end])
    with pytest.raises(Exception, match=error):
        handler.transfer()
    assert folder_state(target) == {"a.bin": (b"older a", 1_600_000_000.0), "b.bin": (b"older b", 1_600_000_000.0)}


def test_a_node_file_that_shrank_since_its_listing_arrives_whole(tmp_path, node, client):
    write(node.folder / "a.bin", os.urandom(3 << 20), 1_600_000_000.0)
    target = tmp_path / "dl"
    write(target / "a.bin", b"older", 1_500_000_000.0).chmod(0o640)
    handler = loaded(NodeToLocalXferwork(client, ["/a.bin"], str(target)))
    write(node.folder / "a.bin", b"0123456789")  # rewritten since the listing: a later time
    handler.transfer()
    assert folder_state(target) == {"a.bin": (b"0123456789", os.stat(node.folder / "a.bin").st_mtime)}
    assert (target / "a.bin").stat().st_mode & 0o777 == 0o640


@pytest.mark.parametrize("footer, error", [
    ({}, AssertionError),
    ({"FILE_CHUNK": True}, AssertionError),
    ({"NODE_PATH": "//etc/passwd"}, ValueError),
    ({"NODE_PATH": "../x"}, ValueError),
    ({"NODE_PATH": "/link/x"}, PermissionError),  # a link under the target leads outside it
])
def test_chunk_writer_keeps_node_paths_inside_the_target(tmp_path, footer, error):
    target = tmp_path / "dl"
    target.mkdir()
    outside = tmp_path / "outside"
    outside.mkdir()
    os.symlink(outside, target / "link")
    handler = NodeToLocalXferwork(None, [], str(target))
    with pytest.raises(error):
        handler._api_download_files_request_handler(b"data", None, footer)
    assert list(outside.iterdir()) == []


def test_chunk_writer_appends_only_on_a_true_chunk_flag(tmp_path):
    handler = NodeToLocalXferwork(None, [], str(tmp_path))
    write_chunk = handler._api_download_files_request_handler
    write_chunk(b"ab", None, {"NODE_PATH": "f", "FILE_MODIFIED_EPOCH": 100.0})
    write_chunk(b"cd", None, {"NODE_PATH": "f", "FILE_CHUNK": True, "FILE_MODIFIED_EPOCH": 200.0})
    assert (tmp_path / "f").read_bytes() == b"abcd" and os.stat(tmp_path / "f").st_mtime == 200.0
    write_chunk(b"z", None, {"NODE_PATH": "f", "FILE_CHUNK": 1, "FILE_MODIFIED_EPOCH": 0})
    assert (tmp_path / "f").read_bytes() == b"z" and os.stat(tmp_path / "f").st_mtime != 0


# ---- node-side requests --------------------------------------------------------------------------

def test_node_copy_reports_every_source_after_the_node_answers(node, client, core_debug_log):
    write(node.folder / "home" / "a.csv", b"123")
    write(node.folder / "home" / "b.csv", b"1")
    calls = []
    drive(NodeToSameNodeXferwork(client, None, ["/home"], "/backup", lambda p, n: calls.append((p, n)), "/home"))
    assert (node.folder / "backup" / "a.csv").read_bytes() == b"123"
    assert calls == [("/home/a.csv", 3), ("/home/b.csv", 1)]
    assert "Success : True \n Msg : None" in core_debug_log.messages("DEBUG")
    request = node.requests()[-1].request
    assert (request["source_path_list"], request["target_dir_path"], request["source_path_to_cut"]) == \
        (["/home"], "/backup", "/home")


@pytest.mark.parametrize("answer", [[Reply(status="error", msg="no space")], [Reply(status="warning", msg="no space")],
                                    [Drop()]])
def test_a_node_side_failure_is_an_error(node, client, answer):
    write(node.folder / "a.csv")
    calls = []
    handler = NodeToSameNodeXferwork(client, None, ["/a.csv"], "/b", lambda p, n: calls.append(p))
    handler.load_source_file_status()
    handler.load_target_file_status()
    node.script.append(answer)
    with pytest.raises(SystemError, match="Could not copy files on the worker node"):
        handler.transfer()
    assert calls == []


def test_a_missing_node_source_is_an_error_naming_it(node, client):
    with pytest.raises(FileNotFoundError, match="/nothing"):
        drive(NodeToSameNodeXferwork(client, None, ["/nothing"], "/b"))


# ---- loaders -----------------------------------------------------------------------------------

def test_node_loader_lists_in_one_request_and_a_failure_names_the_paths(node, client):
    write(node.folder / "a" / "1.txt", b"1")
    found = NodeFileStatusLoader(client).load(["/a", "/none"])
    assert [(f.file_path, f.file_size) for f in found] == [("/a/1.txt", 1), ("/none", -1)]
    assert [r.meta_name for r in node.requests()] == ["GetFileStatus"]
    node.script.append([Reply(status="error", msg="denied")])
    with pytest.raises(SystemError, match="'/a'.*denied"):
        NodeFileStatusLoader(client).load(["/a"])


@pytest.mark.parametrize("reply, text", [
    (Reply(""), "answered with an empty body, not a reply to GetFileStatusRequest"),
    (Reply(response_json("GetFileStatus")), "holds no file list"),
    (Reply(response_json("Ping")), "answered with a PingResponse"),
])
def test_node_loader_refuses_a_reply_without_the_listing(node, client, reply, text):
    node.script.append([reply])
    with pytest.raises(SystemError, match="'/a'.*" + text):
        NodeFileStatusLoader(client).load(["/a"])


@pytest.mark.parametrize("reply, text", [
    (Reply(""), "answered with an empty body, not a reply to GetObjectStorageMetaRequest"),
    (Reply(response_json("GetObjectStorageMeta")), "holds no object list"),
])
def test_cloud_loader_refuses_a_reply_without_the_listing(node, client, reply, text):
    from velmoracore.msgbase import S3ConnConf

    node.script.append([reply])
    with pytest.raises(SystemError, match="'b/'.*" + text):
        CloudFileStatusLoader(client, S3ConnConf(s3_bucket="b")).load(["b/"])


def test_listing_trees_flatten_depth_first():
    def meta(key, folder=False, children=(), size=1, when=0.0):
        m = ObjectStorageMeta(key=key, is_folder=folder, size=size, last_modified=when)
        m.children = list(children)
        return m

    tree = [meta("A/", True, [meta("A/1"), meta("A/B/", True, [meta("A/B/2")])]), meta("3"), meta("E/", True)]
    flat = CloudFileStatusLoader(None, None)._convert_recursive(tree)
    assert [f.file_path for f in flat] == ["A/1", "A/B/2", "3"]
    from datetime import datetime, timezone

    when = datetime(2022, 11, 5, 10, 20, 30, 250000, tzinfo=timezone.utc)
    assert CloudFileStatusLoader._convert_to_file_status(meta("k", size=7, when=when)) == \
        FileStatus("k", 7, 1667643630.25)
    deep = meta("x")
    for i in range(5000):
        deep = meta(f"f{i}/", True, [deep])
    assert len(CloudFileStatusLoader(None, None)._convert_recursive([deep])) == 1
