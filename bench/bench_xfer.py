"""File transfers: our handlers against the obvious Python way on the same data, in one run.

* local copy of one large file and of many small files, against a `shutil.copy` + `os.utime` loop;
* the unchanged-file lookup over N source × N target entries, against a Python dictionary;
* an upload to and a download from the stand-in node on loopback, against a Python loop over
  the same websocket client's chunk calls;
* S3 download and copy against boto3's own `download_file` / `copy`, on moto's server on loopback.

Sizes (modest by default): VMR_BENCH_XFER_MB (large file, default 100; 1024 for the 1 GiB run),
VMR_BENCH_XFER_FILES (small files and lookup entries, default 2000; 10000 for the full run),
VMR_BENCH_XFER_NODE_MB and VMR_BENCH_XFER_S3_MB (default 20).

    .venv/bin/python bench/bench_xfer.py
"""
import os
import pathlib
import posixpath
import shutil
import sys
import tempfile

here = pathlib.Path(__file__).parent
sys.path.insert(0, str(here.parent / "tests" / "sockline"))
sys.path.insert(0, str(here.parent / "tests" / "helpers"))

from harness import compare  # noqa: E402

MIB = 1 << 20
BIG_MB = int(os.environ.get("VMR_BENCH_XFER_MB", "100"))
FILES = int(os.environ.get("VMR_BENCH_XFER_FILES", "2000"))
NODE_MB = int(os.environ.get("VMR_BENCH_XFER_NODE_MB", "20"))
S3_MB = int(os.environ.get("VMR_BENCH_XFER_S3_MB", "20"))


def python_copy(entries, target_dir, cut):
    for e in entries:
        target = posixpath.join(target_dir, e.file_path.replace(cut, "", 1).lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy(e.file_path, target)
        t = os.path.getmtime(e.file_path)
        os.utime(target, (t, t))


def local_copies(work):
    from velmoracore.xferwork import LocalToLocalXferwork

    def case(name, src, repeat):
        def ours():
            h = LocalToLocalXferwork([str(src)], str(work / "ours"), None, str(work), False)
            h.load_source_file_status()
            h.transfer()

        def baseline():
            h = LocalToLocalXferwork([str(src)], str(work / "base"), None, str(work), False)
            h.load_source_file_status()
            python_copy(h.source_file_status_list, str(work / "base"), str(work))

        compare(name, ours, baseline, repeat=repeat)

    big = work / "big"
    big.mkdir()
    with open(big / "one.bin", "wb") as f:
        block = os.urandom(MIB)
        for _ in range(BIG_MB):
            f.write(block)
    case(f"local copy, one {BIG_MB} MiB file", big, 3)
    small = work / "small"
    for i in range(FILES):
        d = small / f"d{i % 50}"
        d.mkdir(parents=True, exist_ok=True)
        (d / f"f{i}.csv").write_bytes(b"a,b\n1,2\n" * 16)
    case(f"local copy, {FILES} small files", small, 3)


def lookup():
    from velmoracore.msgbase import S3ConnConf
    from velmoracore.msgdefs import FileStatus
    from velmoracore.xferwork import CloudToCloudXferwork

    sources = [FileStatus(f"raw/d{i % 100}/f{i}.csv", 100 + i, 1.0e9 + i) for i in range(FILES)]
    targets = [FileStatus(f"archive/d{i % 100}/f{i}.csv", 100 + i, 1.0e9 + i) for i in reversed(range(FILES))]
    conf = S3ConnConf(aws_region="us-east-1", aws_access_key_id="a", aws_secret_access_key="b", s3_bucket="x")
    handler = CloudToCloudXferwork(None, conf, conf, [], "archive/", None, "raw/")
    handler.source_file_status_list, handler.target_file_status_list = sources, targets

    def baseline():
        index = {}
        for t in targets:
            index.setdefault(t.file_path, t)
        moved = 0
        for s in sources:
            key = s.file_path.replace("raw/", "", 1).lstrip("/")
            t = index.get("archive/" + key)
            if not (t is not None and t.file_size == s.file_size and abs(t.file_epoch - s.file_epoch) < 0.0001):
                moved += 1
        assert moved == 0

    compare(f"unchanged-file lookup, {FILES} x {FILES}", handler.transfer, baseline)


def node_transfers(work):
    from node_standin import StandinNode
    from velmoracore.skyspec import LocalTestFleet
    from velmoracore.sockline import WebSocketClient
    from velmoracore.sockwire import APIFooter
    from velmoracore.msgdefs import DownloadFilesRequest, UploadFilesRequest
    from velmoracore.xferwork import LocalToNodeXferwork, NodeToLocalXferwork

    (work / "node").mkdir()
    node = StandinNode(folder=work / "node", keep=False, light=True).start()
    try:
        client = WebSocketClient(LocalTestFleet(), worker_id=node.port - 50000, client_timeout_sec=60)
        up = work / "up"
        up.mkdir()
        (up / "a.bin").write_bytes(os.urandom(NODE_MB * MIB))
        handler = LocalToNodeXferwork(client, [str(up)], "/in/", None, str(up), False)
        handler.load_source_file_status()

        def ours_up():
            stops = node.stops
            handler.transfer()
            node.wait_for(lambda: node.stops > stops, 60)

        def base_up():
            stops = node.stops
            client.api_start_multipart_app_to_node(UploadFilesRequest(), reconnect=False)
            for e in handler.source_file_status_list:
                with open(e.file_path, "rb") as f:
                    first = True
                    while chunk := f.read(handler.basecfg.cloud__upload_chunk_mb * MIB):
                        footer = {APIFooter.NODE_PATH: "/in/" + os.path.basename(e.file_path)}
                        if not first:
                            footer[APIFooter.FILE_CHUNK] = True
                        footer[APIFooter.FILE_MODIFIED_EPOCH] = e.file_epoch
                        client.api_send_multipart_app_to_node(chunk, footer)
                        first = False
            client.reset_multi_part_state()
            client.api_stop_multipart_app_to_node()
            node.wait_for(lambda: node.stops > stops, 60)

        compare(f"upload to the node, {NODE_MB} MiB", ours_up, base_up, repeat=3)

        # the light node keeps no upload parts: the download's file is put in its folder here
        (work / "node" / "in").mkdir(exist_ok=True)
        shutil.copy(up / "a.bin", work / "node" / "in" / "a.bin")
        down = NodeToLocalXferwork(client, ["/in"], str(work / "down"), None, "/in", False)
        down.load_source_file_status()

        def base_down():
            target = work / "down_base"

            def receive(data, _, footer):
                path = target / footer[APIFooter.NODE_PATH].replace("/in/", "", 1)
                os.makedirs(path.parent, exist_ok=True)
                with open(path, "ab" if footer.get(APIFooter.FILE_CHUNK) is True else "wb") as f:
                    f.write(data)
                t = footer.get(APIFooter.FILE_MODIFIED_EPOCH, -1)
                if t > 0:
                    os.utime(path, (t, t))

            client.multi_part_node_to_app_receive_handler = receive
            client.api_start_multipart_node_to_app(DownloadFilesRequest(node_path_list=["/in"], recursive=True))

        compare(f"download from the node, {NODE_MB} MiB", down.transfer, base_down, repeat=3)
    finally:
        node.stop()


def s3_transfers(work):
    import boto3
    from moto.server import ThreadedMotoServer

    from node_standin import free_port
    from velmoracore.msgbase import DiskioConnConf, S3ConnConf
    from velmoracore.msgdefs import FileStatus
    from velmoracore.xferwork import CloudToCloudXferwork, CloudToLocalXferwork

    import logging

    logging.getLogger("werkzeug").setLevel(logging.ERROR)  # the server's line per request
    port = free_port()
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=port)
    server.start()
    saved = {k: os.environ.get(k) for k in ("AWS_ENDPOINT_URL_S3",)}
    os.environ["AWS_ENDPOINT_URL_S3"] = f"http://127.0.0.1:{port}"
    try:
        conf = S3ConnConf(aws_region="us-east-1", aws_access_key_id="bench", aws_secret_access_key="bench",
                          s3_bucket="bench")
        plain = boto3.session.Session().client("s3", region_name="us-east-1", aws_access_key_id="bench",
                                               aws_secret_access_key="bench")
        plain.create_bucket(Bucket="bench")
        plain.put_object(Bucket="bench", Key="raw/a.bin", Body=os.urandom(S3_MB * MIB))
        entry = [FileStatus("raw/a.bin", S3_MB * MIB, 0.0)]
        down = CloudToLocalXferwork(None, conf, DiskioConnConf(), ["raw/"], str(work / "s3"), None, "raw/")
        down.source_file_status_list = entry
        os.makedirs(work / "s3b", exist_ok=True)
        compare(f"S3 download, {S3_MB} MiB", down.transfer,
                lambda: plain.download_file("bench", "raw/a.bin", str(work / "s3b" / "a.bin"), Callback=lambda n: None),
                repeat=5)
        copy = CloudToCloudXferwork(None, conf, conf, ["raw/"], "copy/", None, "raw/", False)
        copy.source_file_status_list, copy.target_file_status_list = entry, []
        compare(f"S3 copy, {S3_MB} MiB", copy.transfer,
                lambda: plain.copy({"Bucket": "bench", "Key": "raw/a.bin"}, "bench", "base/a.bin", Callback=lambda n: None),
                repeat=5)
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        server.stop()


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as folder:
        work = pathlib.Path(folder)
        local_copies(work)
        lookup()
        node_transfers(work)
        s3_transfers(work)
