"""File transfers through the websocket client against a loopback node, ours against a Python
loop, and the unchanged-file comparison against a Python dictionary version.

* upload: `api_upload_files` (chunk loop in C++) against `f.read(n)` + `lz4.frame.compress` +
  footer + `ws.send` per chunk, for one large file and for many 4 KiB files;
* download: `api_download_files` (the chunk writer in C++) against `ws.recv()` + footer +
  `lz4.frame.decompress` + `open(...).write` + `os.utime` per message, same containment check;
  one large file, many 4 KiB files in folders of 500, and many 4 KiB files in one folder (the
  time of ours must grow with the files, not with the files times the folder's size);
* comparison: `_changed_files` (the step of both transfers) against a dictionary version in
  Python, path mapping included;
* memory: peak of an upload of the large file in a fresh interpreter (tracemalloc peak and the
  growth of the resident set), ours and the Python loop.

The node runs in a process of its own, so it never competes for our interpreter lock: a raw
websocket server that answers the stream's opening request, drops upload frames unread and
streams download frames prepared in advance, so the client side is what is timed.

    .venv/bin/python bench/bench_sockline_files.py            (20 MiB, 500 files, 1000 in one folder, 2000 x 2000)
    .venv/bin/python bench/bench_sockline_files.py --full     (200 MiB, 5000 files, 3000 in one folder, 10000 x 10000)
    .venv/bin/python bench/bench_sockline_files.py --full --only downloads

Each case runs ours and the Python loop in turn, the Python loop first in every other round, and
prints the best of the rounds of each and the ratio.
"""
import argparse
import base64
import hashlib
import json
import os
import pathlib
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import textwrap
import threading

import lz4.frame
import numpy as np
import websocket

here = pathlib.Path(__file__).parent
sys.path.insert(0, str(here))

from harness import compare  # noqa: E402

MIB = 1 << 20
TAG = "<)(>"
NODE_CHUNK = 4 * MIB  # what the node puts into one download message


# ---- the node ---------------------------------------------------------------------------------

def server_frame(payload: bytes, text: bool = False) -> bytes:
    n = len(payload)
    head = bytes([0x81 if text else 0x82])
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    return head + bytes(payload)


def with_footer(body: bytes, footer: dict) -> bytes:
    return body + (TAG + json.dumps(footer) + TAG).encode()


def chunk_messages(path: str, node_path: str, size: int):
    """(body, footer) of each chunk message of one file, the obvious Python way: `f.read(n)`,
    `lz4.frame.compress` from the compression threshold on."""
    epoch = os.stat(path).st_mtime
    with open(path, "rb") as f:
        first = True
        while data := f.read(size):
            footer = {"NODE_PATH": node_path}
            if not first:
                footer["FILE_CHUNK"] = True
            footer["FILE_MODIFIED_EPOCH"] = epoch
            if len(data) >= 10000:
                data = lz4.frame.compress(data, return_bytearray=True)
                footer["COMPRESSION"] = "lz4"
            yield data, footer
            first = False


def download_frames(folder: str) -> bytes:
    """Every file below the folder as the node's chunk messages, then the stop message."""
    out = bytearray()
    for root, _, names in sorted(os.walk(folder)):
        for name in sorted(names):
            path = os.path.join(root, name)
            for chunk, footer in chunk_messages(path, "/" + os.path.relpath(path, folder), NODE_CHUNK):
                out += server_frame(with_footer(chunk, footer))
    out += server_frame((")NO_BODY(" + TAG + json.dumps({"STOP_MULTI_PART_NODE_TO_APP": True, "OP_RESULT": "success"})
                         + TAG).encode(), text=True)
    return bytes(out)


def read_exact(conn: socket.socket, n: int) -> bytes:
    buf = bytearray()
    while len(buf) < n:
        got = conn.recv(min(n - len(buf), 4 * MIB))
        if not got:
            raise ConnectionError
        buf += got
    return bytes(buf)


def skip(conn: socket.socket, n: int, scratch: memoryview) -> None:
    while n:
        got = conn.recv_into(scratch, min(n, len(scratch)))
        if not got:
            raise ConnectionError
        n -= got


def serve_connection(conn: socket.socket, frames: bytes) -> None:
    scratch = memoryview(bytearray(4 * MIB))
    try:
        head = b""
        while b"\r\n\r\n" not in head:
            head += conn.recv(4096)
        key = next(line.split(":", 1)[1].strip() for line in head.decode("latin-1").split("\r\n")
                   if line.lower().startswith("sec-websocket-key"))
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        first = True
        while True:
            b0, b1 = read_exact(conn, 2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", read_exact(conn, 2))[0]
            elif n == 127:
                n = struct.unpack(">Q", read_exact(conn, 8))[0]
            mask = read_exact(conn, 4)
            opcode = b0 & 0x0F
            if opcode == 0x8:
                read_exact(conn, n)
                conn.sendall(b"\x88\x02\x03\xe8")
                return
            if not first:
                skip(conn, n, scratch)  # upload chunks: dropped unread
                continue
            first = False
            data = np.frombuffer(read_exact(conn, n), np.uint8) ^ np.resize(np.frombuffer(mask, np.uint8), n)
            if b"DownloadFiles" in data.tobytes():
                conn.sendall(frames)
            else:
                conn.sendall(server_frame((TAG + '{"OP_RESULT": "success"}' + TAG).encode(), text=True))
    except (ConnectionError, OSError):
        pass
    finally:
        conn.close()


def run_node(folder):
    frames = download_frames(folder) if folder else b""
    listener = socket.socket()
    # a port of the local container's range, so the client reaches it as worker port - 50000
    for port in range(50001, 50900):
        try:
            listener.bind(("127.0.0.1", port))
            break
        except OSError:
            continue
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve_connection, args=(conn, frames), daemon=True).start()


class Node:
    """The raw node in an interpreter of its own; `folder`: the files it streams on a download."""

    def __init__(self, folder=None):
        code = f"import sys; sys.path.insert(0, {str(here)!r}); import bench_sockline_files as b; b.run_node({folder!r})"
        self.process = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("the benchmark node did not start")
        self.port = int(line)

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


# ---- the Python loops -------------------------------------------------------------------------

def python_path_for_node(node_dir, path, cut):
    if cut and path.startswith(cut) and (len(path) == len(cut) or cut[-1] in "/\\" or path[len(cut)] in "/\\"):
        path = path[len(cut):]
    path = path.replace("\\", "/").replace(":", "/").replace("//", "/")
    if not path.startswith("/"):
        path = "/" + path
    return (node_dir + path).replace("\\", "/").replace(":", "/").replace("//", "/")


def python_upload(port, folder, cut, chunk):
    ws = websocket.create_connection(f"ws://127.0.0.1:{port}/w0", header=["X-Worker-Id: 0"], timeout=600)
    ws.send('{"meta": {"meta_type": "Request", "meta_name": "UploadFiles"}}' + TAG +
            '{"START_MULTI_PART_APP_TO_NODE": true}' + TAG)
    ws.recv()
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            for data, footer in chunk_messages(path, python_path_for_node("/n", path, cut), chunk):
                ws.send(data + (TAG + json.dumps(footer) + TAG).encode(), opcode=websocket.ABNF.OPCODE_BINARY)
    ws.send(")NO_BODY(" + TAG + '{"STOP_MULTI_PART_APP_TO_NODE": true}' + TAG)
    ws.close()


def python_download(port, target):
    ws = websocket.create_connection(f"ws://127.0.0.1:{port}/w0", header=["X-Worker-Id: 0"], timeout=600)
    ws.send('{"meta": {"meta_type": "Request", "meta_name": "DownloadFiles"}, "node_path_list": ["/"], '
            '"recursive": true}' + TAG + '{"START_MULTI_PART_NODE_TO_APP": true}' + TAG)
    base = os.path.normpath(os.path.abspath(target))
    tag = TAG.encode()
    while True:
        message = ws.recv()
        if isinstance(message, str):
            message = message.encode()
        at = message.rfind(tag, 0, len(message) - len(tag))
        footer = json.loads(message[at + len(tag):-len(tag)])
        if footer.get("STOP_MULTI_PART_NODE_TO_APP"):
            break
        body = message[:at]
        if footer.get("COMPRESSION") == "lz4":
            body = lz4.frame.decompress(body)
        local = os.path.join(target, footer["NODE_PATH"].lstrip("/"))
        if not os.path.normpath(os.path.abspath(local)).startswith(base + os.sep):
            raise PermissionError(local)
        os.makedirs(os.path.dirname(local), exist_ok=True)
        with open(local, "ab" if footer.get("FILE_CHUNK") is True else "wb") as f:
            f.write(body)
        epoch = footer.get("FILE_MODIFIED_EPOCH", -1)
        if epoch > 0:
            os.utime(local, (epoch, epoch))
    ws.close()


def python_changed(records, others, node_dir, cut):
    index = {}
    for other in others:
        index.setdefault(other.file_path, other)
    mapped, moved = [], []
    for record in records:
        path = python_path_for_node(node_dir, record.file_path, cut)
        mapped.append(path)
        other = index.get(path)
        moved.append(other is None or other.file_size != record.file_size
                     or not abs(record.file_epoch - other.file_epoch) < 0.0001)
    return mapped, moved


# ---- data -------------------------------------------------------------------------------------

def body(size):
    rng = np.random.default_rng(11)
    return (rng.integers(0, 16, size, dtype=np.uint8) * 7).tobytes()  # compressible, not trivially


def one_large_file(folder, mib):
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "large.bin")
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(body(MIB))
    return path


def many_small_files(folder, count, per_folder=500):
    data = body(4096)
    for i in range(count):
        sub = os.path.join(folder, f"d{i // per_folder:03d}")
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"f{i:05d}.csv"), "wb") as f:
            f.write(data)


def client(port):
    from velmoracore.skyspec import LocalTestFleet
    from velmoracore.sockline import WebSocketClient

    fleet = LocalTestFleet()
    fleet.dns_address = "127.0.0.1"
    return WebSocketClient(fleet, worker_id=port - 50000, client_timeout_sec=600)


def ours_upload(port, folder, cut):
    c = client(port)
    c.api_upload_files([folder], "/n", cut, recursive=True, skip_unmodified_files=False)
    c.api_stop_multipart_app_to_node()


def ours_download(port, target):
    c = client(port)
    c.api_download_files(["/"], target, recursive=True, skip_unmodified_files=False)
    c.disconnect()


MEMORY_SCRIPT = """
import sys, tracemalloc
sys.path.insert(0, {bench!r})
import bench_sockline_files as b
from velmoracore.basecfg import Basecfg

Basecfg.cloud__upload_chunk_mb = property(lambda self: {chunk_mb})
if {ours}:
    upload = lambda folder: b.ours_upload({port}, folder, {cut!r})
else:
    upload = lambda folder: b.python_upload({port}, folder, {cut!r}, {chunk_mb} * b.MIB)
upload({warm!r})  # the modules an upload loads are not counted
def status(key):
    return next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith(key))
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak resident set starts again from the resident set now
before = status("VmRSS:")
tracemalloc.start()
upload({folder!r})
peak = tracemalloc.get_traced_memory()[1]
tracemalloc.stop()
print(peak, status("VmHWM:") - before)
"""


def upload_memory(port, folder, warm, cut, chunk_mb, ours):
    """(tracemalloc peak, resident set growth) in bytes of one upload in a fresh interpreter."""
    script = MEMORY_SCRIPT.format(bench=str(here), chunk_mb=chunk_mb, ours=ours, port=port, cut=cut, warm=warm,
                                  folder=folder)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=900)
    if run.returncode != 0:
        raise RuntimeError(run.stderr)
    peak, rss_kib = (int(v) for v in run.stdout.split())
    return peak, rss_kib * 1024


def same_tree(a, b):
    def listing(root):
        out = {}
        for folder, _, names in os.walk(root):
            for name in names:
                p = os.path.join(folder, name)
                st = os.stat(p)
                out[os.path.relpath(p, root)] = (st.st_size, round(st.st_mtime, 4))
        return out

    return listing(a) == listing(b)


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--full", action="store_true", help="200 MiB, 5000 files, 3000 in one folder, 10000 x 10000")
    parser.add_argument("--chunk-mb", type=int, default=50, help="upload chunk size (the setting's default: 50)")
    parser.add_argument("--only", choices=["uploads", "downloads", "comparison"], help="run one part only")
    parser.add_argument("--repeat", type=int, help="rounds per case, best taken (default 7 with --full, else 9)")
    args = parser.parse_args(argv)
    mib, count, entries = (200, 5000, 10000) if args.full else (20, 500, 2000)
    flat_count = 3000 if args.full else 1000  # the files of the one-folder download
    repeat = args.repeat or (7 if args.full else 9)
    runs = {args.only} if args.only else {"uploads", "downloads", "comparison"}

    from velmoracore import sockline
    from velmoracore.basecfg import Basecfg
    from velmoracore.msgdefs import FileStatus

    Basecfg.cloud__upload_chunk_mb = property(lambda self: args.chunk_mb)
    chunk = args.chunk_mb * MIB
    work = tempfile.mkdtemp(prefix="bench-sockline-files-")
    try:
        up = os.path.join(work, "up")
        large, small, flat, warm = (os.path.join(up, name) for name in ("large", "small", "flat", "warm"))
        one_large_file(large, mib)
        many_small_files(small, count)
        many_small_files(flat, flat_count, per_folder=flat_count)
        many_small_files(warm, 3)

        if "uploads" in runs:
            node = Node()
            try:
                for case, folder in ((f"upload 1 file of {mib} MiB", large), (f"upload {count} files of 4 KiB", small)):
                    compare(case, lambda f=folder: ours_upload(node.port, f, up),
                            lambda f=folder: python_upload(node.port, f, up, chunk), repeat=repeat, alternate=True)
                for label, ours in (("ours", True), ("Python loop", False)):
                    peak, rss = upload_memory(node.port, large, warm, up, args.chunk_mb, ours)
                    print(f"{'memory of the ' + str(mib) + ' MiB upload, ' + label:<48} tracemalloc peak "
                          f"{peak / MIB:7.1f} MiB   resident set growth {rss / MIB:7.1f} MiB   (chunk {args.chunk_mb} MiB)")
            finally:
                node.stop()

        # Downloads land in memory where the machine has a memory file system: written pages then
        # cost the same every run, instead of whatever the disk's write-back is doing.
        down = tempfile.mkdtemp(prefix="bench-sockline-down-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
        for case, folder in ((f"download 1 file of {mib} MiB", large), (f"download {count} files of 4 KiB", small),
                             (f"download {flat_count} files of 4 KiB into one folder", flat)):
            if "downloads" not in runs:
                break
            node = Node(folder)
            try:
                ours_target, base_target = os.path.join(down, "ours"), os.path.join(down, "python")
                compare(case, lambda: ours_download(node.port, ours_target),
                        lambda: python_download(node.port, base_target), repeat=repeat, alternate=True)
                assert same_tree(ours_target, base_target) and same_tree(ours_target, folder)
                shutil.rmtree(ours_target)
                shutil.rmtree(base_target)
            finally:
                node.stop()

        if "comparison" not in runs:
            return
        rng = np.random.default_rng(5)
        cut = "/home/ann/"
        local = [FileStatus(f"/home/ann/proj/d{i % 97}/f{i}.csv", int(s), 1.7e9 + float(e))
                 for i, s, e in zip(range(entries), rng.integers(0, 4, entries), rng.integers(0, 3, entries))]
        remote = [FileStatus(f"/n/proj/d{i % 97}/f{j}.csv", int(s), 1.7e9 + float(e))
                  for i, j, s, e in zip(range(entries), rng.permutation(entries), rng.integers(0, 4, entries),
                                        rng.integers(0, 3, entries))]

        def same(a, b):
            if tuple(a) != tuple(b):
                raise AssertionError("the comparison differs from the dictionary version")

        compare(f"unchanged-file comparison {entries} x {entries}",
                lambda: sockline._changed_files(local, remote, True, "/n", cut),
                lambda: python_changed(local, remote, "/n", cut), check=same, repeat=repeat, alternate=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if "down" in locals():
            shutil.rmtree(down, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
