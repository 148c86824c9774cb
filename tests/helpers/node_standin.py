"""A stand-in worker node for the websocket client's tests, and a loopback HTTP CONNECT proxy.

The node is a ``websockets`` server on a loopback address, in a thread of its own. It speaks the
footer framing through our own ``velmoracore.sockwire``, records every message it receives
(``Received``: frame type, raw payload, footer, decoded body, parsed request) and answers:

* from ``node.script`` first: a list of responders, one taken per request; a responder is a
  callable ``(node, received) -> list of actions`` or directly a list of actions;
* otherwise from ``node.operations``: the responder of the request's meta name (add rows for
  new operations; later suites add file status, uploads, downloads and workers this way);
* an unknown request gets an error result.

Actions: ``Reply`` (one message, optionally compressed or binary), ``Raw`` (exact payload),
``Fragments`` (one message in several frames), ``Frames`` (bytes written as they are: frames
made by hand), ``Drop`` (close the connection without a reply), ``Hang`` (wait before the next
action).
After a request that opens an application-to-node stream, later messages on that connection are
stream parts: recorded, never answered, until the stop message.

With a ``folder`` the node has a file system of its own below that folder (a node path "/a/b"
is ``folder/a/b``): it answers file status requests from it, writes uploaded chunks into it
(appending continuations, applying the file time) and streams downloads from it in chunks of
``download_chunk`` bytes. ``keep=False`` records nothing (benchmarks with large transfers).
"""

from __future__ import annotations

import asyncio
import errno
import json
import os
import pathlib
import socket
import ssl
import threading
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional

import lz4.frame
from websockets.asyncio.server import serve
from websockets.exceptions import ConnectionClosed

from velmoracore.sockwire import APIFooter


@dataclass
class Received:
    path: str
    worker_header: Optional[str]
    frame: str  # "text" or "binary"
    raw: Any  # the payload exactly as it arrived (str or bytes)
    footer: Optional[dict]
    body: Any  # body without footer, decompressed when the footer says so
    request: Optional[dict] = None  # the parsed request, for request messages

    @property
    def meta_name(self) -> Optional[str]:
        return (self.request or {}).get("meta", {}).get("meta_name")


def parse(raw: Any, path: str = "", worker_header: Optional[str] = None) -> Received:
    """Splits one message as the node reads it."""
    footer, loc = APIFooter.locate(raw)
    body = raw
    if footer:
        body = raw[:loc]
        if footer.get(APIFooter.COMPRESSION) == "lz4":
            body = lz4.frame.decompress(body)
            if footer.get(APIFooter.IS_STR_BEFORE_COMPRESSION):
                body = body.decode("utf-8")
    request = None
    if isinstance(body, str):
        try:
            parsed = json.loads(body)
            if isinstance(parsed, dict) and parsed.get("meta", {}).get("meta_type") == "Request":
                request = parsed
        except ValueError:
            pass
    return Received(path, worker_header, "text" if isinstance(raw, str) else "binary", raw, footer, body, request)


@dataclass
class Reply:
    """One message of the node. ``body`` text or bytes (None: no body); footer keys as given,
    a result by ``status`` / ``msg`` / ``details``; ``compress`` packs the body as one LZ4 frame."""

    body: Any = None
    status: Optional[str] = "success"
    msg: Optional[str] = None
    details: Optional[str] = None
    footer: Dict[str, Any] = field(default_factory=dict)
    compress: bool = False

    def payload(self) -> Any:
        footer = dict(self.footer)
        if self.status is not None:
            footer[APIFooter.OP_RESULT] = self.status
        if self.msg is not None:
            footer[APIFooter.OP_RESULT_MSG] = self.msg
        if self.details is not None:
            footer[APIFooter.OP_RESULT_DETAILS] = self.details
        body = APIFooter.NO_BODY if self.body is None else self.body
        if self.compress:
            if isinstance(body, str):
                footer[APIFooter.IS_STR_BEFORE_COMPRESSION] = True
                body = body.encode("utf-8")
            footer[APIFooter.COMPRESSION] = "lz4"
            body = lz4.frame.compress(body)
        if not footer:
            return body
        tail = APIFooter.generate(footer)
        return body + tail if isinstance(body, str) else body + tail.encode("utf-8")

    async def run(self, conn) -> None:
        await conn.send(self.payload())


@dataclass
class Raw:
    payload: Any

    async def run(self, conn) -> None:
        await conn.send(self.payload)


@dataclass
class Fragments:
    """One message sent as several frames, one per piece (all texts or all bytes)."""

    pieces: List[Any]

    async def run(self, conn) -> None:
        await conn.send(self.pieces)


def frame(payload: bytes, opcode: int = 2, fin: bool = True, length: Optional[int] = None) -> bytes:
    """One server frame (unmasked) by hand; `length` announces another payload length than the
    payload's own."""
    n = len(payload) if length is None else length
    size = bytes([n]) if n < 126 else (bytes([126]) + n.to_bytes(2, "big") if n < 65536
                                       else bytes([127]) + n.to_bytes(8, "big"))
    return bytes([(0x80 if fin else 0) | opcode]) + size + payload


@dataclass
class Frames:
    """Bytes written to the connection as they are, past the server's own framing."""

    data: bytes

    async def run(self, conn) -> None:
        conn.transport.write(self.data)


class Drop:
    async def run(self, conn) -> None:
        conn.transport.abort()  # no close frame: the connection just breaks


@dataclass
class Hang:
    seconds: float

    async def run(self, conn) -> None:
        await asyncio.sleep(self.seconds)


def response_json(meta_name: str, **fields: Any) -> str:
    return json.dumps({"meta": {"meta_type": "Response", "meta_name": meta_name}, **fields})


SYSTEM_STAT = {"CPU_CORES": 4, "TOTAL_MEMORY": 8 << 30, "FREE_MEMORY": 4 << 30, "DISK_TOTAL": 100 << 30,
               "DISK_FREE": 50 << 30, "WORKER_MEMORY_LIST": [{"worker_id": 0, "process_id": 7, "used_memory": 1}]}


def default_operations() -> Dict[str, Callable]:
    return {
        "Ping": lambda node, msg: [Reply()],
        "GetSystemStat": lambda node, msg: [Reply(response_json("GetSystemStat", system_stat=SYSTEM_STAT,
                                                                node_version="1.2.3"))],
        "UploadFiles": lambda node, msg: [Reply()],
        "GetFileStatus": lambda node, msg: [Reply(response_json("GetFileStatus", file_status_list=node.file_status(
            msg.request["node_path_list"], msg.request["recursive"])))],
        "DownloadFiles": lambda node, msg: node.download(msg.request["node_path_list"], msg.request["recursive"]),
    }


class Stream:
    """The node's side of a download: one chunk message after another, read from the node's
    folder as they are sent, then the stop message."""

    def __init__(self, node: "StandinNode", files: List[tuple], end: Reply):
        self.node, self.files, self.end = node, files, end

    async def run(self, conn) -> None:
        size = self.node.download_chunk
        for node_path, local in self.files:
            epoch = local.stat().st_mtime
            with open(local, "rb") as f:
                first = True
                while chunk := f.read(size):
                    footer = {APIFooter.NODE_PATH: node_path}
                    if not first:
                        footer[APIFooter.FILE_CHUNK] = True
                    footer[APIFooter.FILE_MODIFIED_EPOCH] = epoch
                    await conn.send(Reply(chunk, status=None, footer=footer, compress=len(chunk) >= 10000).payload())
                    first = False
        await conn.send(self.end.payload())


def _ports_from(lowest: int):
    """The 900 ports from `lowest` up, each parallel test worker (pytest-xdist) starting at a part
    of the range of its own, so that workers do not take the port another has just found free."""
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw0")
    start = (int(worker[2:]) if worker[2:].isdigit() else 0) * 53 % 900
    return [lowest + (start + i) % 900 for i in range(900)]


def free_port(host: str = "127.0.0.1", lowest: int = 0) -> int:
    """A port nothing listens on; in the 900 from `lowest` up when given (the local container's range)."""
    for port in ([0] if not lowest else _ports_from(lowest)):
        with socket.socket() as s:
            try:
                s.bind((host, port))
            except OSError:
                continue
            return s.getsockname()[1]
    raise RuntimeError("no free port")


def held_refusing_port(host: str = "127.0.0.1", lowest: int = 50001) -> socket.socket:
    """A socket bound to a free port from `lowest` up that never listens: connecting there is
    refused, and no other process can listen there while it is held. Close it when done."""
    for port in _ports_from(lowest):
        held = socket.socket()
        try:
            held.bind((host, port))
        except OSError:
            held.close()
            continue
        return held
    raise RuntimeError("no free port")


class StandinNode:
    """The stand-in worker node. ``port`` given: listen there (from 50001 up for the local
    container's worker ports); ``tls``: a server SSLContext for mutual TLS."""

    def __init__(self, host: str = "127.0.0.1", port: Optional[int] = None, tls: Optional[ssl.SSLContext] = None,
                 light: bool = False, folder: Optional[pathlib.Path] = None, keep: bool = True):
        self.host = host
        self.folder = pathlib.Path(folder) if folder is not None else None
        self.download_chunk = 1 << 20
        self.keep = keep
        self.parts = 0  # stream parts received
        self.stops = 0  # application-to-node streams ended by their stop message
        self.light = light  # benchmarks: large messages are recorded raw, not unpacked
        self._port_chosen = port is None  # another process may take a chosen port before we listen
        self.port = port if port is not None else free_port(host, 50001)
        self.tls = tls
        self.received: List[Received] = []
        self.connections: List[tuple] = []  # (path, X-Worker-Id header) per accepted websocket
        self.script: List[Any] = []
        self.operations = default_operations()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._server = None

    # ---- life -----------------------------------------------------------------------------------
    def start(self) -> "StandinNode":
        self._thread.start()
        asyncio.run_coroutine_threadsafe(self._start(), self._loop).result(10)
        return self

    async def _start(self) -> None:
        for attempt in range(20):
            try:
                self._server = await serve(self._serve, self.host, self.port, ssl=self.tls, max_size=None,
                                           compression=None, ping_interval=None, close_timeout=0.5)
                return
            except OSError as e:
                if not self._port_chosen or e.errno != errno.EADDRINUSE or attempt == 19:
                    raise
                self.port = free_port(self.host, self.port + 1)

    def stop(self) -> None:
        async def _stop():
            self._server.close()
            await self._server.wait_closed()

        if self._server is not None:
            asyncio.run_coroutine_threadsafe(_stop(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)

    # ---- what it received -----------------------------------------------------------------------
    def wait_for(self, ready: Callable[[], bool], timeout: float = 10.0) -> None:
        """Waits until `ready()` holds: messages sent without an answer arrive in their own time."""
        import time

        end = time.monotonic() + timeout
        while not ready():
            if time.monotonic() > end:
                raise TimeoutError("the stand-in node did not get there")
            time.sleep(0.005)

    def requests(self) -> List[Received]:
        return [r for r in self.received if r.request is not None]

    # ---- the node's own files ---------------------------------------------------------------------
    def local(self, node_path: str) -> pathlib.Path:
        """Where a node path lies below the node's folder; nothing escapes it."""
        assert self.folder is not None, "this stand-in node has no folder"
        path = (self.folder / node_path.lstrip("/")).resolve()
        if path != self.folder.resolve() and self.folder.resolve() not in path.parents:
            raise PermissionError(node_path)
        return path

    def _walk(self, node_path: str, recursive: bool, top: bool = True) -> List[tuple]:
        """(node path, local path or None when missing) of every file at or below a node path, in
        the layout the client's own listing has: a missing path once, folders never."""
        local = self.local(node_path)
        if not local.exists():
            return [(node_path, None)] if top else []
        if local.is_file():
            return [(node_path, local)]
        if not (top or recursive):
            return []
        found = []
        for entry in sorted(os.listdir(local)):
            found += self._walk(node_path.rstrip("/") + "/" + entry, recursive, False)
        return found

    def file_status(self, node_path_list: List[str], recursive: bool) -> List[dict]:
        out = []
        for node_path in node_path_list:
            for path, local in self._walk(node_path, recursive):
                st = local.stat() if local else None
                out.append({"file_path": path, "file_size": st.st_size if st else -1,
                            "file_epoch": st.st_mtime if st else -1.0})
        return out

    def download(self, node_path_list: List[str], recursive: bool) -> list:
        files, missing = [], []
        for node_path in node_path_list:
            for path, local in self._walk(node_path, recursive):
                if local is None:
                    missing.append(path)
                elif local.stat().st_size > 0:  # an empty file has no chunk to travel in
                    files.append((path, local))
        end = Reply(footer={APIFooter.STOP_MULTI_PART_NODE_TO_APP: True})
        if missing:
            end = Reply(status="error", msg="File not found: " + ", ".join(missing),
                        footer={APIFooter.STOP_MULTI_PART_NODE_TO_APP: True})
        return [Stream(self, files, end)]

    def _store_part(self, msg: Received) -> None:
        """An upload chunk into the node's folder."""
        footer = msg.footer or {}
        if self.folder is None or APIFooter.NODE_PATH not in footer:
            return
        local = self.local(footer[APIFooter.NODE_PATH])
        local.parent.mkdir(parents=True, exist_ok=True)
        with open(local, "ab" if footer.get(APIFooter.FILE_CHUNK) is True else "wb") as f:
            f.write(msg.body)
        epoch = footer.get(APIFooter.FILE_MODIFIED_EPOCH)
        if epoch:
            os.utime(local, (epoch, epoch))

    # ---- serving --------------------------------------------------------------------------------
    def _responder(self, msg: Received) -> Any:
        if self.script:
            return self.script.pop(0)
        return self.operations.get(msg.meta_name, lambda node, m: [Reply(status="error",
                                                                         msg=f"unknown request {m.meta_name}")])

    async def _serve(self, conn) -> None:
        path = conn.request.path
        header = conn.request.headers.get("X-Worker-Id")
        self.connections.append((path, header))
        streaming_in = False
        try:
            async for raw in conn:
                if self.light and len(raw) > 65536:
                    msg = Received(path, header, "text" if isinstance(raw, str) else "binary", raw, None, None)
                else:
                    msg = parse(raw, path, header)
                if self.keep:
                    self.received.append(msg)
                footer = msg.footer or {}
                if streaming_in:
                    if footer.get(APIFooter.STOP_MULTI_PART_APP_TO_NODE):
                        streaming_in = False
                        self.stops += 1
                    else:
                        self.parts += 1
                        self._store_part(msg)
                    continue
                if footer.get(APIFooter.START_MULTI_PART_APP_TO_NODE):
                    streaming_in = True
                responder = self._responder(msg)
                actions = responder(self, msg) if callable(responder) else responder
                for action in actions:
                    await action.run(conn)
                    if isinstance(action, Drop):
                        return
        except ConnectionClosed:
            pass


def tls_contexts(tlssessions) -> dict:
    """Server-side TLS of a node from the stand-in session material: a context requiring a client
    certificate of the application's client CA, and the PEM texts the application keeps."""
    server_cert, server_key, client_ca, root_ca, app_user = tlssessions.SSLSessionManager().get_final_package()
    return {"server_cert": server_cert, "server_key": server_key, "client_ca": client_ca, "root_ca": root_ca,
            "app_user": app_user}


def server_context(material: dict, folder) -> ssl.SSLContext:
    cert = folder / "server.pem"
    cert.write_text(material["server_cert"] + material["server_key"])
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(cert))
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.load_verify_locations(cadata=material["client_ca"])
    return ctx


class ConnectProxy:
    """A loopback HTTP proxy that tunnels CONNECT requests to the stand-in node whatever host they
    name, so a node address that must go through a proxy never leaves this machine. Records each
    request line and its Proxy-Authorization header; refuses other credentials than `auth`."""

    def __init__(self, target_port: int, auth: Optional[str] = None, target_host: str = "127.0.0.1"):
        self.target = (target_host, target_port)
        self.auth = auth
        self.requests: List[tuple] = []
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(8)
        self.port = self._sock.getsockname()[1]
        self._stop = False
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self) -> None:
        self._stop = True
        self._sock.close()

    def _accept(self) -> None:
        while not self._stop:
            try:
                client, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(client,), daemon=True).start()

    def _tunnel(self, client: socket.socket) -> None:
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = client.recv(4096)
            if not chunk:
                client.close()
                return
            head += chunk
        lines = head.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
        self.requests.append((lines[0], headers.get("proxy-authorization")))
        if self.auth is not None and headers.get("proxy-authorization") != self.auth:
            client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")
            client.close()
            return
        upstream = socket.create_connection(self.target)
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

        def pipe(a: socket.socket, b: socket.socket) -> None:
            try:
                while True:
                    data = a.recv(65536)
                    if not data:
                        break
                    b.sendall(data)
            except OSError:
                pass
            finally:
                for s in (a, b):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

        threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
        pipe(client, upstream)
