"""Files to and from a node through a temporary worker, end to end against the stand-in node."""
from worker_standin import wait_for

from velmoracore.sockline import WebSocketClient


def test_upload_and_download_through_temporary_workers(hub, fleet, worker_node, tmp_path):
    local = tmp_path / "local"
    (local / "sub").mkdir(parents=True)
    (local / "a.csv").write_text("x,y\n1,2\n")
    (local / "sub" / "b.txt").write_bytes(b"\x00binary\xff" * 5000)

    assert hub.upload_files([str(local / "a.csv"), str(local / "sub")], "/data", str(local) + "/", True,
                            node=fleet) is None
    worker_node.wait_for(lambda: worker_node.stops == 1)  # the chunks travel unanswered
    assert (worker_node.folder / "data" / "a.csv").read_text() == "x,y\n1,2\n"
    assert (worker_node.folder / "data" / "sub" / "b.txt").read_bytes() == (local / "sub" / "b.txt").read_bytes()
    (upload,) = worker_node.asked("UploadFiles")

    back = tmp_path / "back"
    own = WebSocketClient(fleet, 0)  # only names the node: the download runs on a worker of its own
    assert hub.download_files(["/data"], str(back), "/data", True, sockline=own) is None
    assert (back / "a.csv").read_text() == "x,y\n1,2\n"
    assert (back / "sub" / "b.txt").read_bytes() == (local / "sub" / "b.txt").read_bytes()
    (download,) = worker_node.asked("DownloadFiles")

    # Each transfer ran on a worker other than the main service, and that worker was killed.
    assert upload.path != "/w0" and download.path != "/w0"
    wait_for(lambda: {k.path for k in worker_node.asked("KillWorker")} >= {upload.path, download.path},
             "the kills of both temporary workers")
