"""Round trips of large text and binary bodies through the websocket client against the stand-in
node on loopback: our client (`_send_message`, then an exchange whose reply carries the body
back) against a pure-Python client doing the same with websocket-client, `lz4.frame` and the
footer by hand. Each line also gives the time spent outside the websocket library's `send` and
`recv` calls (our work: compression, footer, decompression, decoding). Our client builds and
masks its frames itself and writes them through the library's socket send, so its `send` time
(the library's framing and masking on the baseline's side) is counted as our own work; it reads
frames through the library's frame reader rather than `recv` (to check each frame's length
before its payload is read), so that reading counts as our own work too.

    .venv/bin/python bench/bench_sockline.py [MiB ...]     (default 1 10; the full set: 1 10 100)
"""
import json
import pathlib
import sys
import time

import lz4.frame
import numpy as np
import websocket

here = pathlib.Path(__file__).parent
sys.path.insert(0, str(here.parent / "tests" / "helpers"))

from harness import compare  # noqa: E402
from node_standin import Raw, StandinNode  # noqa: E402
from velmoracore.skyspec import LocalTestFleet  # noqa: E402
from velmoracore.sockline import WebSocketClient  # noqa: E402
from velmoracore.sockwire import APIFooter  # noqa: E402

MIB = 1 << 20
TAG = "<)(>"


class Request:
    name = "PingRequest"

    def to_json(self):
        return '{"meta": {"meta_type": "Request", "meta_name": "Ping"}}'


def text_body(size):
    rng = np.random.default_rng(7)
    rows = [f"{i},{v:.6f},name_{v * 1000:.0f},{'yes' if v > 0.5 else 'no'}\n" for i, v in enumerate(rng.random(size // 30))]
    text = "".join(rows)
    return (text * (size // len(text) + 1))[:size]


def binary_body(size):
    rng = np.random.default_rng(8)
    return (rng.integers(0, 16, size, dtype=np.uint8) * 7).tobytes()  # compressible, not trivially


def reply_payload(body):
    footer = {"OP_RESULT": "success"}
    data = body
    if isinstance(body, str):
        footer["IS_STR_BEFORE_COMPRESSION"] = True
        data = body.encode()
    footer["COMPRESSION"] = "lz4"
    return lz4.frame.compress(data) + APIFooter.generate(footer).encode()


class SocketTime:
    """Wraps a connection's send and recv to add up the time spent inside them."""

    def __init__(self):
        self.seconds = 0.0

    def wrap(self, ws):
        for name in ("send", "recv"):
            inner = getattr(ws, name)

            def timed(*args, _inner=inner, **kwargs):
                start = time.perf_counter()
                try:
                    return _inner(*args, **kwargs)
                finally:
                    self.seconds += time.perf_counter() - start

            setattr(ws, name, timed)
        return ws


def python_round_trip(ws, body):
    footer = {}
    data = body
    if isinstance(body, str):
        footer["IS_STR_BEFORE_COMPRESSION"] = True
        data = body.encode("utf-8")
    footer["COMPRESSION"] = "lz4"
    ws.send(lz4.frame.compress(data, return_bytearray=True) + (TAG + json.dumps(footer) + TAG).encode(),
            opcode=websocket.ABNF.OPCODE_BINARY)
    ws.send(Request().to_json(), opcode=websocket.ABNF.OPCODE_TEXT)
    message = ws.recv()
    at = message.rfind(TAG.encode(), 0, len(message) - len(TAG))
    reply_footer = json.loads(message[at + len(TAG):-len(TAG)])
    out = lz4.frame.decompress(message[:at])
    return out.decode("utf-8") if reply_footer.get("IS_STR_BEFORE_COMPRESSION") else out


def main(sizes):
    node = StandinNode(light=True).start()
    node.operations[None] = lambda n, m: []  # stream parts and bare bodies: no answer
    try:
        ours_client = WebSocketClient(LocalTestFleet(), worker_id=node.port - 50000, client_timeout_sec=600)
        ours_client.connect()
        ours_sockets = SocketTime()
        ours_sockets.wrap(ours_client.webs)
        url = f"ws://localhost:{node.port}/w{node.port - 50000}"
        plain = websocket.create_connection(url, timeout=600, header=[f"X-Worker-Id: {node.port - 50000}"])
        plain_sockets = SocketTime()
        plain_sockets.wrap(plain)
        for mib in sizes:
            for kind, make in (("text", text_body), ("binary", binary_body)):
                body = make(mib * MIB)
                payload = reply_payload(body)
                node.operations["Ping"] = lambda n, m, _p=payload: [Raw(_p)]

                def ours():
                    ours_client._send_message(body)
                    return ours_client._api_primitive(Request(), reconnect=False)[0]

                def baseline():
                    return python_round_trip(plain, body)

                repeat = 3 if mib >= 100 else 7
                compare(f"round trip {mib} MiB {kind}", ours, baseline, check=lambda a, b: (a == body == b) or
                        (_ for _ in ()).throw(AssertionError("round trip changed the body")), repeat=repeat)
                ours_sockets.seconds = plain_sockets.seconds = 0.0
                t0 = time.perf_counter()
                ours()
                t_ours = time.perf_counter() - t0
                t0 = time.perf_counter()
                baseline()
                t_base = time.perf_counter() - t0
                print(f"{'':<48} outside the socket calls: ours {(t_ours - ours_sockets.seconds) * 1e3:9.3f} ms   "
                      f"baseline {(t_base - plain_sockets.seconds) * 1e3:9.3f} ms")
        plain.close()
        ours_client.disconnect()
    finally:
        node.stop()


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [1, 10])
