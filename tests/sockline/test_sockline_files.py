"""Files to and from a node: the path mappings, uploads in chunks, downloads through the chunk
writer, the unchanged-file comparison, against the stand-in node's own folder."""
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

from node_standin import Raw, Reply, response_json
from plain_user import OTHER_USER, PlantedName, as_user
from velmoracore import sockline
from velmoracore.msgdefs import FileStatus
from velmoracore.sockline import WebSocketClient
from velmoracore.sockwire import APIFooter

MIB = 1 << 20


def make_file(path, data, epoch=1_700_000_000.25):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    os.utime(path, (epoch, epoch))
    return path


def tree(folder):
    """{relative path: (bytes, mtime)} of every file below a folder."""
    out = {}
    for root, _, names in os.walk(folder):
        for name in names:
            p = os.path.join(root, name)
            with open(p, "rb") as f:
                out[os.path.relpath(p, folder)] = (f.read(), os.stat(p).st_mtime)
    return out


def parts(node, client=None):
    """The stream parts the node received (the messages after the upload request, before the stop
    message); with `client`, the stream is stopped first and the node has read all of it."""
    if client is not None:
        stops = node.stops
        client.api_stop_multipart_app_to_node()
        node.wait_for(lambda: node.stops > stops)
    start = next(i for i, m in enumerate(node.received) if m.meta_name == "UploadFiles")
    return [m for m in node.received[start + 1:] if not (m.footer or {}).get("STOP_MULTI_PART_APP_TO_NODE")]


# ---- path mappings ----------------------------------------------------------------------------

@pytest.mark.parametrize("node_dir, local, cut, expected", [
    ("/data/in", "C:\\Users\\ann\\sales\\q1.csv", "C:\\Users\\ann\\", "/data/in/sales/q1.csv"),
    ("/data/in", "C:\\Users\\ann\\sales\\q1.csv", None, "/data/in/C/Users/ann/sales/q1.csv"),
    ("/data/in/", "/home/ann/proj/a.csv", "/home/ann/", "/data/in/proj/a.csv"),
    ("~/model_cache", "/home/ann/model/model.pkl", "/home/ann/model", "~/model_cache/model.pkl"),
    ("/data/in", "/home/ann/proj/a.csv", None, "/data/in/home/ann/proj/a.csv"),
    ("/data/in", "a.csv", "", "/data/in/a.csv"),
    ("/data/in", "a/////b.csv", None, "/data/in/a//b.csv"),
    ("C:\\node", "b.csv", None, "C/node/b.csv"),
    ("/data/in", "C:\\x.csv", None, "/data/in/C/x.csv"),
    # the cut text only where it leads the path, at a folder boundary
    ("/data/in", "/x/data/y/data/z.csv", "data/", "/data/in/x/data/y/data/z.csv"),
    ("/data/in", "/home/anna/a.csv", "/home/ann", "/data/in/home/anna/a.csv"),
])
def test_path_for_node(node_dir, local, cut, expected):
    assert WebSocketClient._generate_path_for_node(node_dir, local, cut) == expected


@pytest.mark.parametrize("node_path, folder, cut, expected", [
    ("/work/proj/a.csv", "/tmp/dl", None, "/tmp/dl/work/proj/a.csv"),
    ("/work/proj/a.csv", "/tmp/dl", "/work", "/tmp/dl/proj/a.csv"),
    ("/work/proj/a.csv", "/tmp/dl", "/work/", "/tmp/dl/proj/a.csv"),
    ("/a/b/a/b/c.txt", "/tmp/dl", "/a/b", "/tmp/dl/a/b/c.txt"),
    ("/work/proj", "/tmp/dl", "/work/proj", "/tmp/dl/"),
    ("proj/a.csv", "/tmp/dl/", None, "/tmp/dl/proj/a.csv"),
    ("//etc/x", "/tmp/dl", None, "/etc/x"),
    ("/../x", "/tmp/dl", None, "/tmp/dl/../x"),
    # the cut text in the middle of the path stays
    ("/data/work/x.csv", "/tmp/dl", "/work", "/tmp/dl/data/work/x.csv"),
    ("/workspace/x.csv", "/tmp/dl", "/work", "/tmp/dl/workspace/x.csv"),
])
def test_path_for_local(node_path, folder, cut, expected):
    assert WebSocketClient._generate_path_for_local(node_path, folder, cut) == expected


def test_path_for_local_on_windows(monkeypatch):
    from velmoracore.util import OSHelper

    monkeypatch.setattr(OSHelper, "is_windows", staticmethod(lambda: True))
    assert WebSocketClient._generate_path_for_local("/work/proj/sub/b.txt", "C:\\dl", "/work") == "C:\\dl\\proj\\sub\\b.txt"


@pytest.mark.parametrize("call, name", [
    (lambda: WebSocketClient._generate_path_for_node(5, "a", None), "node_path"),
    (lambda: WebSocketClient._generate_path_for_node("/n", None, None), "client_path"),
    (lambda: WebSocketClient._generate_path_for_node("/n", "a", 3), "client_path_to_cut"),
    (lambda: WebSocketClient._generate_path_for_local(b"/x", "/tmp", None), "node_path"),
    (lambda: WebSocketClient._generate_path_for_local("/x", None, None), "client_path"),
    (lambda: WebSocketClient(None).api_upload_files(["a"], 7), "node_dir_path"),
    (lambda: WebSocketClient(None).api_download_files(["a"], 7), "client_dir_path"),
])
def test_paths_of_the_wrong_type_are_refused(call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call()


# ---- upload -----------------------------------------------------------------------------------

def test_upload_in_chunks_and_repeat_sends_nothing(files_client, files_node, tmp_path, chunk_mb, debug_log):
    chunk_mb(1)
    local = tmp_path / "local"
    big = make_file(local / "big.bin", os.urandom(5 * MIB // 2))
    make_file(local / "two.bin", os.urandom(2 * MIB), epoch=1_600_000_000.5)
    make_file(local / "sub" / "deep.csv", b"a,b\n1,2\n")
    result = files_client.api_upload_files([str(local)], "/data/in", client_path_to_cut=str(tmp_path), recursive=True)
    assert (result.status, result.msg) == ("success", "3 files sent, 0 unchanged files skipped")
    assert [m.meta_name for m in files_node.requests()] == ["GetFileStatus", "UploadFiles"]
    assert files_node.requests()[0].request["node_path_list"] == ["/data/in/local"]
    assert len(files_node.connections) == 1  # the stream goes on the status request's connection
    assert not files_client.multi_part_app_to_node and files_client.webs.connected  # the caller stops it

    chunks = [m for m in parts(files_node, files_client) if m.footer["NODE_PATH"] == "/data/in/local/big.bin"]
    assert [m.footer.get("FILE_CHUNK") for m in chunks] == [None, True, True]
    assert {m.footer["FILE_MODIFIED_EPOCH"] for m in chunks} == {1_700_000_000.25}
    assert b"".join(m.body for m in chunks) == big.read_bytes()
    assert [len(m.body) for m in parts(files_node) if m.footer["NODE_PATH"].endswith("two.bin")] == [MIB, MIB]
    assert all(m.frame == "binary" and list(m.footer)[0] == "NODE_PATH" for m in parts(files_node))
    assert tree(files_node.folder / "data" / "in" / "local") == tree(local)
    lines = debug_log.messages()
    assert f"Sending file {big} " in lines and f"Sending file {big}  additional chunk" in lines
    assert f"Sent file: {big}" in lines

    before = len(files_node.received)
    again = files_client.api_upload_files([str(local)], "/data/in", client_path_to_cut=str(tmp_path), recursive=True)
    assert again.msg == "0 files sent, 3 unchanged files skipped"
    parts(files_node, files_client)
    assert [m.meta_name for m in files_node.received[before:]] == ["GetFileStatus", "UploadFiles", None]
    assert f"File not changed, will not be sent. {big}" in debug_log.messages()


def test_upload_first_level_only_and_without_status(files_client, files_node, tmp_path):
    local = tmp_path / "local"
    make_file(local / "a.csv", b"a")
    make_file(local / "sub" / "b.csv", b"b")
    make_file(files_node.folder / "n" / "local" / "a.csv", b"a")  # the same file is there already
    result = files_client.api_upload_files([str(local)], "/n", str(tmp_path), skip_unmodified_files=False)
    assert result.msg == "1 files sent, 0 unchanged files skipped"
    assert [m.footer["NODE_PATH"] for m in parts(files_node, files_client)] == ["/n/local/a.csv"]
    assert [m.meta_name for m in files_node.requests()] == ["UploadFiles"]


@pytest.mark.parametrize("node_records, sent", [
    ([("/n/a.csv", 3, 0.00005)], False),
    ([("/n/a.csv", 3, 0.0002)], True),
    ([("/n/a.csv", 4, 0.0)], True),
    ([("/n/a.csv", 4, 0.0), ("/n/a.csv", 3, 0.0)], True),  # only the first record of a path decides
    ([("/n/a.csv", 3, 0.0), ("/n/a.csv", 4, 0.0)], False),
    ([], True),
])
def test_unchanged_file_comparison_on_upload(files_client, files_node, tmp_path, node_records, sent):
    make_file(tmp_path / "a.csv", b"abc", epoch=1000.0)
    listing = [{"file_path": p, "file_size": s, "file_epoch": 1000.0 + d} for p, s, d in node_records]
    files_node.script.append([Reply(response_json("GetFileStatus", file_status_list=listing))])
    files_client.api_upload_files([str(tmp_path / "a.csv")], "/n", str(tmp_path))
    assert len(parts(files_node, files_client)) == (1 if sent else 0)


# What the node may answer a status request with when it cannot give the listing, and the text
# the transfer then fails with.
FAILED_LISTINGS = [
    (Reply(status="error", msg="no listing"), "no listing"),
    (Reply(response_json("Ping")), "answered with a PingResponse, not a reply to GetFileStatusRequest"),
    (Reply(""), "answered with an empty body, not a reply to GetFileStatusRequest"),
    (Reply(response_json("GetFileStatus")), "The node's file status reply holds no file list"),
]


@pytest.mark.parametrize("reply, text", FAILED_LISTINGS)
def test_a_failed_status_request_fails_the_upload(files_client, files_node, tmp_path, reply, text):
    make_file(tmp_path / "a.csv", b"abc")
    files_node.script.append([reply])
    with pytest.raises(SystemError, match="^Could not upload files. .*" + text):
        files_client.api_upload_files([str(tmp_path / "a.csv")], "/n", str(tmp_path))
    assert [m.meta_name for m in files_node.requests()] == ["GetFileStatus"] and files_node.parts == 0
    assert not files_client.multi_part_app_to_node


def test_refused_stream_sends_nothing(files_client, files_node, tmp_path):
    make_file(tmp_path / "a.csv", b"abc")
    files_node.operations["UploadFiles"] = lambda node, msg: [Reply(status="error", msg="no room")]
    with pytest.raises(AssertionError):
        files_client.api_upload_files([str(tmp_path / "a.csv")], "/n", str(tmp_path))
    assert files_client.multi_part_app_to_node and parts(files_node) == []


def test_empty_files_and_one_target_for_two_files_are_reported(files_client, files_node, tmp_path, debug_log):
    empty = make_file(tmp_path / "x" / "empty.csv", b"")
    make_file(tmp_path / "x" / "a" / "b.csv", b"first")
    clash = make_file(tmp_path / "x" / "a:b.csv", b"second")  # a colon becomes a folder on the node
    result = files_client.api_upload_files([str(tmp_path / "x")], "/n", str(tmp_path), recursive=True)
    assert result.status == "warning" and result.msg.endswith(", 2 files not sent")
    assert result.msg.startswith("1 files sent, ")
    assert f"Empty file not sent: {empty}" in result.details and str(clash) in result.details
    warnings = debug_log.messages("WARNING")
    assert f"Empty file not sent: {empty}" in warnings and any(str(clash) in w for w in warnings)
    assert f"Sent file: {empty}" not in debug_log.messages()
    assert [m.body for m in parts(files_node, files_client)] == [b"first"]


@pytest.mark.parametrize("skip", [True, False])
def test_a_missing_local_path_fails_naming_it(files_client, files_node, tmp_path, skip):
    make_file(tmp_path / "here.csv", b"x")
    gone = tmp_path / "gone.csv"
    with pytest.raises(FileNotFoundError) as caught:
        files_client.api_upload_files([str(tmp_path / "here.csv"), str(gone)], "/n", str(tmp_path),
                                      skip_unmodified_files=skip)
    assert caught.value.filename == str(gone) and str(gone) in str(caught.value)
    assert files_node.requests() == []  # refused before the node is asked anything


@pytest.mark.parametrize("kb", [0.0, 0.5])
def test_upload_of_compressed_chunks_with_and_without_the_traffic_log(files_client, files_node, tmp_path, chunk_mb,
                                                                       debug_log, kb):
    chunk_mb(1)
    files_client.log_websocket_traffic_kb = kb
    local = tmp_path / "up"
    big = make_file(local / "big.csv", b"a,b,cde\n" * (3 * MIB // 8))  # three compressed chunks
    make_file(local / "mid.csv", b"x" * 20000)
    result = files_client.api_upload_files([str(big), str(local / "mid.csv")], "/n", str(local))
    assert result.msg == "2 files sent, 0 unchanged files skipped"
    sent = parts(files_node, files_client)
    assert [(m.footer["NODE_PATH"], m.footer.get("COMPRESSION")) for m in sent] == [("/n/big.csv", "lz4")] * 3 + [
        ("/n/mid.csv", "lz4")]
    assert tree(files_node.folder / "n") == tree(local)
    heads = [m for m in debug_log.messages() if m.startswith("Sending message. Size: 1048576")]
    assert len(heads) == 3 and all(h.endswith(". Top 0.5k:\n" + repr(b"a,b,cde\n" * 64)) if kb else
                                   h == "Sending message. Size: 1048576" for h in heads)


@pytest.mark.parametrize("kb", [0.0, 0.5])
def test_upload_of_a_file_that_shrank_since_it_was_listed(files_client, files_node, tmp_path, monkeypatch, kb):
    from velmoracore.basecfg import Basecfg

    files_client.log_websocket_traffic_kb = kb
    data = os.urandom(3 * MIB // 2)
    path = make_file(tmp_path / "shrinks.bin", data)
    reads = []

    def chunk_setting(self):
        reads.append(1)
        if len(reads) == 2:  # after the first chunk, before the rest is read
            with open(path, "r+b") as f:
                f.truncate(MIB + 100)
        return 1

    monkeypatch.setattr(Basecfg, "cloud__upload_chunk_mb", property(chunk_setting))
    result = files_client.api_upload_files([str(path)], "/n", str(tmp_path), skip_unmodified_files=False)
    assert result.msg == "1 files sent, 0 unchanged files skipped"
    sent = parts(files_node, files_client)
    assert [len(m.body) for m in sent] == [MIB, 100] and sent[1].footer["FILE_CHUNK"] is True
    assert (files_node.folder / "n" / "shrinks.bin").read_bytes() == data[:MIB + 100]


def test_one_chunk_in_memory(files_node, tmp_path, python_run):
    data = os.urandom(8 * MIB)  # incompressible: the compressed copy is as large as the chunk
    make_file(tmp_path / "big.bin", data)
    make_file(tmp_path / "small.bin", b"warm-up: the modules an upload loads are not counted")
    files_node.keep = False
    run = python_run(f"""
        import tracemalloc
        from velmoracore.basecfg import Basecfg
        from velmoracore.skyspec import LocalTestFleet
        from velmoracore.sockline import WebSocketClient

        Basecfg.cloud__upload_chunk_mb = property(lambda self: 1)
        client = WebSocketClient(LocalTestFleet(), worker_id={files_node.port - 50000}, client_timeout_sec=30)
        client.api_upload_files([{str(tmp_path / "small.bin")!r}], "/n", {str(tmp_path)!r})
        client.api_stop_multipart_app_to_node()
        tracemalloc.start()
        client.api_upload_files([{str(tmp_path / "big.bin")!r}], "/n", {str(tmp_path)!r}, skip_unmodified_files=False)
        print(tracemalloc.get_traced_memory()[1])
        client.api_stop_multipart_app_to_node()
    """)
    assert run.returncode == 0, run.stderr
    # the compressed chunk and a piece of the file being read, never the file
    assert int(run.stdout) < 2 * MIB
    files_node.wait_for(lambda: files_node.stops == 2)
    assert (files_node.folder / "n" / "big.bin").read_bytes() == data


# ---- download ---------------------------------------------------------------------------------

def test_download_in_chunks_keeps_times_and_repeat_fetches_nothing(files_client, files_node, tmp_path, debug_log):
    files_node.download_chunk = MIB
    made = {"proj/big.bin": os.urandom(5 * MIB // 2), "proj/a.csv": b"a,b\n", "proj/sub/c.txt": b"c"}
    for name, data in made.items():
        make_file(files_node.folder / "work" / name, data)
    target = tmp_path / "dl"
    files_client.api_download_files(["/work/proj"], str(target), "/work", recursive=True)
    assert tree(target) == tree(files_node.folder / "work")
    assert [m.meta_name for m in files_node.requests()] == ["GetFileStatus", "DownloadFiles"]
    assert files_node.requests()[1].request["node_path_list"] == [
        "/work/proj/a.csv", "/work/proj/big.bin", "/work/proj/sub/c.txt"]
    assert f"Saved file {target}/proj/big.bin file op: ab" in debug_log.messages()
    assert files_client.multi_part_node_to_app_receive_handler is None
    assert files_client._local_dir_to_download_files is None

    debug_log.records.clear()
    files_client.api_download_files(["/work/proj"], str(target), "/work", recursive=True)
    assert [m.meta_name for m in files_node.requests()][2:] == ["GetFileStatus"]
    assert "Have no files to download" in debug_log.messages()
    assert files_client._local_dir_to_download_files == str(target)  # kept until the next reset


def test_download_without_skipping_sends_the_list_unchanged(files_client, files_node, tmp_path):
    make_file(files_node.folder / "d" / "a.csv", b"a")
    make_file(files_node.folder / "d" / "sub" / "b.csv", b"b")
    files_client.api_download_files(["/d"], str(tmp_path / "dl"), skip_unmodified_files=False)
    assert [m.meta_name for m in files_node.requests()] == ["DownloadFiles"]
    assert files_node.requests()[0].request == {"meta": {"meta_type": "Request", "meta_name": "DownloadFiles"},
                                                "node_path_list": ["/d"], "recursive": False}
    assert tree(tmp_path / "dl") == {"d/a.csv": (b"a", 1_700_000_000.25)}


@pytest.mark.parametrize("node_epoch, local_size, fetched", [
    (1000.0002, 3, True), (1000.00005, 3, False), (1000.0, 4, True),
])
def test_unchanged_file_comparison_on_download(files_client, files_node, tmp_path, node_epoch, local_size, fetched):
    make_file(files_node.folder / "a.csv", b"abc", epoch=node_epoch)
    make_file(tmp_path / "dl" / "a.csv", b"x" * local_size, epoch=1000.0)
    files_client.api_download_files(["/a.csv"], str(tmp_path / "dl"))
    assert [m.meta_name for m in files_node.requests()][1:] == (["DownloadFiles"] if fetched else [])


def test_download_of_nothing(files_client, files_node, tmp_path, debug_log):
    files_client.api_download_files([], str(tmp_path))
    files_client.api_download_files([], str(tmp_path), skip_unmodified_files=False)
    assert [m.meta_name for m in files_node.requests()] == ["GetFileStatus"]
    assert debug_log.messages().count("Have no files to download") == 2


@pytest.mark.parametrize("reply, text", FAILED_LISTINGS)
def test_a_failed_status_request_fails_the_download(files_client, files_node, tmp_path, debug_log, reply, text):
    make_file(files_node.folder / "a.csv", b"abc")
    files_node.script.append([reply])
    with pytest.raises(SystemError, match="^Cloud not download files. .*" + text):
        files_client.api_download_files(["/a.csv"], str(tmp_path / "dl"))
    assert [m.meta_name for m in files_node.requests()] == ["GetFileStatus"] and not (tmp_path / "dl").exists()
    assert "Have no files to download" not in debug_log.messages()


def test_unsuccessful_stream_leaves_the_local_files_as_they_were(files_client, files_node, tmp_path):
    make_file(files_node.folder / "a.csv", b"abc")
    make_file(tmp_path / "dl" / "a.csv", b"older", epoch=1000.0)
    with pytest.raises(SystemError, match="^Cloud not download files. File not found: /missing.csv$"):
        files_client.api_download_files(["/a.csv", "/missing.csv"], str(tmp_path / "dl"), skip_unmodified_files=False)
    assert tree(tmp_path / "dl") == {"a.csv": (b"older", 1000.0)}
    assert not hasattr(files_client, "_staged_downloads")


def test_empty_node_file_is_made_locally(files_client, files_node, tmp_path):
    make_file(files_node.folder / "e" / "empty.csv", b"", epoch=1234.5)
    make_file(files_node.folder / "e" / "full.csv", b"x")
    files_client.api_download_files(["/e"], str(tmp_path / "dl"))
    assert tree(tmp_path / "dl") == tree(files_node.folder)


def chunk_message(node_path, data=b"data", **footer):
    body = {APIFooter.NODE_PATH: node_path, **footer}
    return Raw(data + APIFooter.generate(body).encode())


STOP = Reply(footer={APIFooter.STOP_MULTI_PART_NODE_TO_APP: True})


def test_refused_path_ends_the_download(files_client, files_node, tmp_path):
    target = tmp_path / "dl"
    files_node.script.append([chunk_message("/../escaped.csv"), STOP])
    with pytest.raises(PermissionError, match="Refused to write outside the download folder"):
        files_client.api_download_files(["/x"], str(target), skip_unmodified_files=False)
    assert not (tmp_path / "escaped.csv").exists() and not target.exists()
    assert files_client.multi_part_node_to_app_receive_handler is None  # the next exchange is ordinary


def listed(*entries):
    """A status reply listing (node path, size, time) entries."""
    return Reply(response_json("GetFileStatus", file_status_list=[
        {"file_path": p, "file_size": n, "file_epoch": t} for p, n, t in entries]))


@pytest.mark.parametrize("end, error", [
    ("drop", "Connection"),  # the connection is cut
    (STOP, "arrived whole: \\['/d/a.bin'\\]"),  # the node stops as if it were done
    (Reply(status="error", msg="disk on fire", footer={APIFooter.STOP_MULTI_PART_NODE_TO_APP: True}), "disk on fire"),
])
def test_a_failed_or_cut_download_leaves_the_older_copies(files_client, files_node, tmp_path, end, error):
    from node_standin import Drop

    target = tmp_path / "dl"
    make_file(target / "a.bin", b"older a", epoch=1000.0)
    make_file(target / "b.bin", b"older b", epoch=1000.0)
    files_node.script.append([listed(("/d/a.bin", 3 * MIB, 2000.0), ("/d/b.bin", 5, 2000.0))])
    # b arrives whole, a is cut after its first MiB
    files_node.script.append([chunk_message("/d/b.bin", b"new b", FILE_MODIFIED_EPOCH=2000.0),
                              chunk_message("/d/a.bin", os.urandom(MIB), FILE_MODIFIED_EPOCH=2000.0),
                              Drop() if end == "drop" else end])
    with pytest.raises(Exception, match=error):
        files_client.api_download_files(["/d"], str(target), "/d")
    assert tree(target) == {"a.bin": (b"older a", 1000.0), "b.bin": (b"older b", 1000.0)}


def test_a_node_file_that_shrank_since_its_listing_arrives_whole(files_client, files_node, tmp_path):
    target = tmp_path / "dl"
    make_file(target / "a.bin", b"older", epoch=1000.0).chmod(0o640)
    files_node.script.append([listed(("/a.bin", 3 * MIB, 2000.0))])
    files_node.script.append([chunk_message("/a.bin", b"0123456789", FILE_MODIFIED_EPOCH=2500.0), STOP])
    files_client.api_download_files(["/a.bin"], str(target))
    assert tree(target) == {"a.bin": (b"0123456789", 2500.0)} and (target / "a.bin").stat().st_mode & 0o777 == 0o640


def test_a_downloaded_file_keeps_the_owner_and_mode_of_the_file_it_replaces(files_client, files_node, tmp_path):
    target = tmp_path / "dl"
    old = make_file(target / "a.bin", b"older", epoch=1000.0)
    os.chown(old, 65534, 65534)  # root downloading over another user's file
    old.chmod(0o640)
    files_node.script.append([listed(("/a.bin", 10, 2000.0))])
    files_node.script.append([chunk_message("/a.bin", b"0123456789", FILE_MODIFIED_EPOCH=2000.0), STOP])
    files_client.api_download_files(["/a.bin"], str(target))
    st = (target / "a.bin").stat()
    assert tree(target) == {"a.bin": (b"0123456789", 2000.0)}
    assert (st.st_uid, st.st_gid, oct(st.st_mode & 0o7777)) == (65534, 65534, oct(0o640))


def test_a_continuation_of_a_file_not_started_adds_to_the_local_copy(files_client, files_node, tmp_path):
    target = tmp_path / "dl"
    make_file(target / "a.bin", b"older ", epoch=1000.0)
    files_node.script.append([chunk_message("/a.bin", b"more", FILE_CHUNK=True, FILE_MODIFIED_EPOCH=2000.0), STOP])
    files_client.api_download_files(["/a.bin"], str(target), skip_unmodified_files=False)
    assert tree(target) == {"a.bin": (b"older more", 2000.0)}


def link_to(name, to):
    """Plants the link `name` (below the download folder) leading to `to` (below the test folder)."""
    def plant(target, tmp):
        (tmp / to).parent.mkdir(parents=True, exist_ok=True)
        (target / name).parent.mkdir(parents=True, exist_ok=True)
        os.symlink(tmp / to, target / name)
    return plant


@pytest.mark.parametrize("node_path, plant, landed", [
    # links leading out: the chunk after them is refused and nothing is written anywhere
    ("/sub/x.csv", link_to("sub", "outside"), None),
    ("/deep/er/x.csv", link_to("deep/er", "outside"), None),
    ("/b.csv", link_to("b.csv", "outside/b.csv"), None),
    # a link leading to another folder of the download folder is followed there
    ("/in/y.csv", link_to("in", "dl/real"), "real/y.csv"),
])
def test_a_link_planted_during_the_download(files_client, files_node, tmp_path, node_path, plant, landed):
    target = tmp_path / "dl"
    (tmp_path / "outside").mkdir()
    files_node.script.append([chunk_message("/a.csv", b"first", FILE_MODIFIED_EPOCH=2000.0),
                              chunk_message(node_path, b"second", FILE_MODIFIED_EPOCH=2000.0), STOP])
    handler = files_client._api_download_files_request_handler

    def planting(data, result, footer):
        handler(data, result, footer)
        if footer[APIFooter.NODE_PATH] == "/a.csv":
            plant(target, tmp_path)

    files_client._api_download_files_request_handler = planting
    if landed is None:
        with pytest.raises(PermissionError, match="Refused to write outside the download folder"):
            files_client.api_download_files(["/x"], str(target), skip_unmodified_files=False)
        # the planted link alone is left: no staged file, no a.csv
        assert tree(tmp_path / "outside") == {} and os.listdir(target) == [node_path.split("/")[1]]
    else:
        files_client.api_download_files(["/x"], str(target), skip_unmodified_files=False)
        assert tree(target) == {"a.csv": (b"first", 2000.0), landed: (b"second", 2000.0)}


@pytest.mark.parametrize("when", ["before", "during"])
@pytest.mark.parametrize("planted", ["link", "file"])
def test_another_users_link_or_file_at_the_name_in_a_shared_folder_gets_no_download(files_client, files_node, when,
                                                                                    planted):
    shared = PlantedName(planted)
    files_node.script.append([chunk_message("/a.csv", b"root's", FILE_MODIFIED_EPOCH=2000.0), STOP])
    handler = files_client._api_download_files_request_handler

    def planting(data, result, footer):
        handler(data, result, footer)
        shared.plant()  # once the staged file is made

    if when == "before":
        shared.plant()
    else:
        files_client._api_download_files_request_handler = planting
    try:
        with pytest.raises(PermissionError, match="Permission denied"):
            files_client.api_download_files(["/x"], shared.folder, skip_unmodified_files=False)
        shared.assert_untouched()  # and nothing of the download left
    finally:
        shared.remove()


@pytest.fixture
def handler_client(tmp_path, debug_log):
    client = WebSocketClient(None)
    client._local_dir_to_download_files = str(tmp_path / "dl")
    (tmp_path / "dl").mkdir()
    (tmp_path / "outside").mkdir()
    os.symlink(tmp_path / "outside", tmp_path / "dl" / "out")
    os.symlink(tmp_path / "outside" / "later.csv", tmp_path / "dl" / "dangling")
    return client


@pytest.mark.parametrize("node_path", ["/../x", "//etc/x", "/out/x", "/out/../../x", "/dangling", "/", "/sub/../.."])
def test_handler_refuses_paths_outside_the_folder(handler_client, tmp_path, node_path):
    with pytest.raises(PermissionError):
        handler_client._api_download_files_request_handler(b"data", None, {"NODE_PATH": node_path})
    assert os.listdir(tmp_path / "outside") == [] and sorted(os.listdir(tmp_path / "dl")) == ["dangling", "out"]


def test_handler_refuses_a_nul_in_the_path(handler_client):
    with pytest.raises(ValueError, match="embedded null byte"):
        handler_client._api_download_files_request_handler(b"data", None, {"NODE_PATH": "/a\0/../../x"})


def test_handler_writes_appends_and_sets_times(handler_client, tmp_path, debug_log):
    write = handler_client._api_download_files_request_handler
    target = tmp_path / "dl" / "work" / "a.csv"
    write(b"one", None, {"NODE_PATH": "/work/../work/a.csv", "FILE_MODIFIED_EPOCH": 1.5})
    assert f"Saved file {tmp_path}/dl/work/../work/a.csv file op: wb" in debug_log.messages()
    assert (os.stat(target).st_atime, os.stat(target).st_mtime) == (1.5, 1.5) and target.read_bytes() == b"one"
    write(b"two", None, {"NODE_PATH": "/work/a.csv", "FILE_CHUNK": True, "FILE_MODIFIED_EPOCH": 0})
    assert target.read_bytes() == b"onetwo" and os.stat(target).st_mtime != 1.5
    for flag in (1, False):
        write(b"new", None, {"NODE_PATH": "/work/a.csv", "FILE_CHUNK": flag, "FILE_MODIFIED_EPOCH": -1})
        assert target.read_bytes() == b"new"
    write(b"deep", None, {"NODE_PATH": "/a/b/c/d.bin"})
    assert (tmp_path / "dl" / "a" / "b" / "c" / "d.bin").read_bytes() == b"deep"
    handler_client._node_path_to_cut_for_download = "/work"
    write(b"cut", None, {"NODE_PATH": "/work/a.csv"})
    assert (tmp_path / "dl" / "a.csv").read_bytes() == b"cut"


@pytest.mark.parametrize("append", [False, True])
def test_handler_writes_into_no_file_of_another_user_in_a_shared_folder(handler_client, append):
    folder = tempfile.mkdtemp(prefix="vmr-shared-")  # reachable by the other user, as /tmp is
    os.chmod(folder, 0o1777)
    theirs = os.path.join(folder, "a.csv")
    handler_client._local_dir_to_download_files = folder
    try:
        as_user(OTHER_USER, lambda: open(theirs, "w").write("theirs"))
        with pytest.raises(PermissionError, match="Permission denied"):
            handler_client._api_download_files_request_handler(b"root's", None,
                                                               {"NODE_PATH": "/a.csv", "FILE_CHUNK": append})
        assert open(theirs).read() == "theirs" and os.listdir(folder) == ["a.csv"]
    finally:
        shutil.rmtree(folder)


@pytest.mark.parametrize("folder, footer", [
    ("set", None), ("set", {}), ("set", {"FILE_CHUNK": True}), (None, {"NODE_PATH": "/a"}), ("", {"NODE_PATH": "/a"}),
])
def test_handler_requirements(handler_client, tmp_path, folder, footer):
    if folder != "set":
        handler_client._local_dir_to_download_files = folder
    with pytest.raises(AssertionError):
        handler_client._api_download_files_request_handler(b"data", None, footer)
    assert sorted(os.listdir(tmp_path / "dl")) == ["dangling", "out"]


def test_changed_files_against_a_dictionary_version():
    records = [FileStatus(f"/l/f{i % 7}.csv", i % 3, 100.0 + (i % 5) * 0.00004) for i in range(40)]
    others = [FileStatus(f"/n/l/f{i % 9}.csv", i % 2, 100.0) for i in range(30)]
    mapped, moved = sockline._changed_files(records, others, True, "/n")
    index = {}
    for o in others:
        index.setdefault(o.file_path, o)
    expected = []
    for r in records:
        o = index.get("/n" + r.file_path)
        expected.append(o is None or o.file_size != r.file_size or not abs(r.file_epoch - o.file_epoch) < 0.0001)
    assert mapped == ["/n" + r.file_path for r in records] and moved == expected
    assert sockline._changed_files(others, records, False, "/dl", "/n") == (
        ["/dl/" + o.file_path[3:] for o in others], [True] * 30)


# ---- many files into one folder ---------------------------------------------------------------

COUNTED_DOWNLOAD = """
import sys
from velmoracore.skyspec import LocalTestFleet
from velmoracore.sockline import WebSocketClient

client = WebSocketClient(LocalTestFleet(), worker_id=int(sys.argv[1]) - 50000, client_timeout_sec=60)
client.api_download_files([sys.argv[3]], sys.argv[2], sys.argv[3], skip_unmodified_files=False, recursive=True)
"""


def folder_listings(command, trace):
    """The folder listings (getdents64 calls) of `command` and its threads, counted by strace."""
    run = subprocess.run(["strace", "-f", "-c", "-e", "trace=getdents64", "-o", str(trace), *command],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    rows = [line.split() for line in trace.read_text().splitlines()]
    return next((int(row[3]) for row in rows if row and row[-1] == "getdents64"), 0)


def strace_runs():
    try:
        return subprocess.run(["strace", "-f", "-o", os.devnull, "true"], capture_output=True).returncode == 0
    except OSError:
        return False


@pytest.mark.skipif(not strace_runs(), reason="strace is not installed or may not trace here")
def test_a_download_of_many_files_into_one_folder_lists_it_a_few_times_and_removes_dead_leftovers(
        files_node, tmp_path):
    import fcntl

    count = 3000
    for i in range(count):
        make_file(files_node.folder / "flat" / f"f{i:04d}.csv", b"x,y\n")
    for i in range(3):
        make_file(files_node.folder / "few" / f"f{i:04d}.csv", b"x,y\n")
    target = tmp_path / "dl"
    target.mkdir()
    # what two writers of f0007.csv left beside it: one killed (its file held by nobody), one alive
    dead = target / ".f0007.csv.0123456789abcdef.tmp"
    live = target / ".f0007.csv.fedcba9876543210.tmp"
    dead.write_bytes(b"partial")
    live.write_bytes(b"partial")

    def listings(node_folder, into):
        command = [sys.executable, "-c", COUNTED_DOWNLOAD, str(files_node.port), str(into), node_folder]
        return folder_listings(command, tmp_path / "trace")

    few = listings("/few", tmp_path / "few")
    with open(live, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        many = listings("/flat", target)
    # the folder is listed once a download (the interpreter's own start lists others), not once a file
    assert many - few < 10, (many, few)
    assert sorted(os.listdir(target)) == [live.name] + [f"f{i:04d}.csv" for i in range(count)]
