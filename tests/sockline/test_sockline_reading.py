"""Reading the node's frames: a frame whatever pieces its bytes arrive in, several messages in one
read, what is read ahead left to the connection's own reader, and the connection's own errors."""
import os

import pytest
import websocket

from node_standin import Drop, Frames, Hang, frame
from velmoracore.msgdefs import PingRequest
from velmoracore.sockwire import APIFooter

OK = APIFooter.generate({"OP_RESULT": "success"}).encode()


@pytest.fixture
def connected(local_client):
    local_client.connect()
    return local_client


def ask(client):
    return client._api_primitive(PingRequest(), reconnect=False)


def masked(payload, key=b"\x11\x22\x33\x44", opcode=2):
    head = frame(payload, opcode=opcode)[: -len(payload) or None]
    return bytes([head[0], head[1] | 0x80]) + head[2:] + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


@pytest.mark.parametrize("size", [10, 300, 70_000])  # the three forms of the length
def test_a_frame_arriving_in_pieces_is_read_whole(connected, node, size):
    data = bytes(range(256)) * (size // 256) + b"x" * (size % 256) + OK
    raw = frame(data)
    pieces = [raw[:1], raw[1:3], raw[3:11], raw[11:len(raw) // 2], raw[len(raw) // 2:]]
    node.script.append([step for piece in pieces for step in (Frames(piece), Hang(0.02))])
    body, result = ask(connected)
    assert body == data[: -len(OK)] and result.success


def test_messages_read_ahead_are_left_to_the_connections_own_reader(connected, node):
    node.script.append([Frames(frame(b"first" + OK) + frame(b"second" + OK) + frame("third".encode(), opcode=1))])
    assert ask(connected)[0] == b"first"
    assert connected.webs.recv() == b"second" + OK
    assert connected.webs.recv() == "third"


def test_a_masked_frame_is_unmasked_and_a_frame_with_reserved_bits_refused(connected, node):
    node.script.append([Frames(masked(b"hidden" + OK))])
    assert ask(connected)[0] == b"hidden"
    raw = frame(b"odd" + OK)
    node.script.append([Frames(bytes([raw[0] | 0x40]) + raw[1:])])
    with pytest.raises(websocket.WebSocketProtocolException, match="rsv is not implemented, yet"):
        ask(connected)


def test_a_connection_that_breaks_inside_a_frame_is_closed(connected, node):
    node.script.append([Frames(frame(b"cut short" + OK)[:6]), Hang(0.05), Drop()])
    with pytest.raises(websocket.WebSocketConnectionClosedException, match="Connection to remote host was lost."):
        ask(connected)
    assert connected.webs.sock is None and not connected.webs.connected


def test_a_node_that_stops_inside_a_frame_times_out(connected, node):
    connected.webs.sock.settimeout(0.3)
    node.script.append([Frames(frame(b"x" * 500 + OK)[:100]), Hang(2)])
    with pytest.raises(websocket.WebSocketTimeoutException):
        ask(connected)


@pytest.mark.parametrize("sizes", [[70_000], [3 << 20, 2 << 20, 100_000, 3 << 20]])
def test_large_replies_come_as_bytes_of_their_own(connected, node, sizes):
    for size in sizes:
        data = os.urandom(size)
        node.script.append([Frames(frame(data + OK))])
        body, result = ask(connected)
        assert type(body) is bytes and body == data and result.success
