"""What a node can make the client hold: one message, a message in fragments, a decompressed body.
Each is bounded, and a node going beyond a bound gets a clear refusal, not the client's memory."""
import lz4.frame
import pytest

from node_standin import Fragments, Frames, Raw, Reply, frame
from velmoracore.bedrock import Bedrock
from velmoracore.msgdefs import DownloadFilesRequest, PingRequest
from velmoracore.sockwire import APIFooter

MIB = 1 << 20
ROOM = Bedrock.API_MAX_MESSAGE_FOOTER_LEN + 8  # a footer of the longest kind, with its two tags


@pytest.fixture
def connected(local_client):
    local_client.connect()
    return local_client


@pytest.fixture
def limits(monkeypatch, chunk_mb):
    """Sets the bounds (MiB) and the upload chunk size (MiB, 1 unless given)."""

    def set_to(message_mb=None, body_mb=None, chunk=1):
        chunk_mb(chunk)
        if message_mb is not None:
            monkeypatch.setattr(Bedrock, "API_MAX_RECEIVED_MESSAGE_MB", message_mb)
        if body_mb is not None:
            monkeypatch.setattr(Bedrock, "API_MAX_DECOMPRESSED_BODY_MB", body_mb)

    return set_to


def ask(client):
    return client._api_primitive(PingRequest(), reconnect=False)


def test_a_frame_announcing_too_much_is_refused_at_its_head(connected, node):
    connected.client_timeout_sec = 3
    node.script.append([Frames(frame(b"only a few bytes follow", length=1_500_000_000))])
    with pytest.raises(SystemError, match="^Refused a message of 1500000000 bytes from the Worker Node: the limit is "):
        ask(connected)
    assert not connected.webs.connected  # the rest of that frame is never read as frames
    node.script.append([Reply("fine")])
    assert connected._api_primitive(PingRequest())[0] == "fine"


@pytest.mark.parametrize("chunk, size, refused", [
    (1, MIB + ROOM, False),
    (1, MIB + ROOM + 1, True),
    (3, 3 * MIB, False),  # a file chunk of the configured size always fits
])
def test_a_message_is_bounded_by_the_larger_of_the_bound_and_a_chunk(connected, node, limits, chunk, size, refused):
    limits(message_mb=1, chunk=chunk)
    node.script.append([Reply(b"\x01" * size, status=None)])
    if refused:
        with pytest.raises(SystemError, match=f"^Refused a message of {size} bytes from the Worker Node"):
            ask(connected)
    else:
        body, result = ask(connected)
        assert len(body) == size and result.success


def test_fragments_are_assembled_in_order_around_control_frames(connected, node):
    text = "héllo" + APIFooter.generate({"OP_RESULT": "warning", "OP_RESULT_MSG": "ok"})
    data = text.encode()
    node.script.append([Frames(frame(data[:2], opcode=1, fin=False) + frame(b"ping?", opcode=9) +
                               frame(data[2:4], opcode=0, fin=False) + frame(b"", opcode=10) +
                               frame(data[4:], opcode=0))])
    body, result = ask(connected)
    assert body == "héllo" and (result.status, result.msg) == ("warning", "ok")
    node.script.append([Fragments([b"ab", b"", b"cd" + APIFooter.generate({"OP_RESULT": "success"}).encode()])])
    assert ask(connected)[0] == b"abcd"


def test_fragments_beyond_the_bound_are_refused(connected, node, limits):
    limits(message_mb=1)
    node.script.append([Fragments([b"\x00" * (64 << 10)] * 40)])
    with pytest.raises(SystemError, match="^Refused a fragmented message from the Worker Node: its fragments come to "):
        ask(connected)
    assert not connected.webs.connected


def test_a_body_that_decompresses_beyond_the_bound_is_refused(connected, node, limits):
    limits(body_mb=2)
    node.script.append([Reply(b"\x00" * (2 * MIB), compress=True)])
    assert len(ask(connected)[0]) == 2 * MIB
    node.script.append([Reply("\x00" * (2 * MIB + 1), compress=True)])
    with pytest.raises(SystemError, match="^Refused a message from the Worker Node whose body decompresses to more "
                                          "than 2097152 bytes$"):
        ask(connected)
    unsized = lz4.frame.compress(b"\x00" * (2 * MIB + 1), store_size=False)
    node.script.append([Raw(unsized + APIFooter.generate({"COMPRESSION": "lz4"}).encode())])
    with pytest.raises(SystemError, match="decompresses to more than 2097152 bytes$"):
        ask(connected)
    node.script.append([Reply(b"\x00" * (3 * MIB), compress=True)])
    result = connected.api_get_op_result(PingRequest(), reconnect=False)
    assert result.status == "error" and "decompresses to more than" in result.msg


def test_a_file_chunk_of_the_configured_size_decompresses(connected, node, limits):
    limits(body_mb=1, chunk=3)
    seen = []
    connected.multi_part_node_to_app_receive_handler = lambda body, result, footer: seen.append(len(body))
    node.script.append([Reply(b"\x00" * (3 * MIB), compress=True, status=None, footer={"NODE_PATH": "/a"}),
                        Reply(footer={"STOP_MULTI_PART_NODE_TO_APP": True})])
    assert connected.api_start_multipart_node_to_app(DownloadFilesRequest(), reconnect=False).success
    assert seen == [3 * MIB]


@pytest.mark.parametrize("states_its_size", [True, False])
def test_a_decompression_bomb_costs_no_more_than_the_bound(node, python_run, states_its_size):
    packed = lz4.frame.compress(b"\x00" * (64 * MIB), store_size=states_its_size)
    node.script.append([Raw(packed + APIFooter.generate({"COMPRESSION": "lz4"}).encode())])
    run = python_run(f"""
        import tracemalloc
        from velmoracore.basecfg import Basecfg
        from velmoracore.bedrock import Bedrock
        from velmoracore.msgdefs import PingRequest
        from velmoracore.skyspec import LocalTestFleet
        from velmoracore.sockline import WebSocketClient

        Basecfg.cloud__upload_chunk_mb = property(lambda self: 1)
        Bedrock.API_MAX_DECOMPRESSED_BODY_MB = 4
        client = WebSocketClient(LocalTestFleet(), worker_id={node.port - 50000}, client_timeout_sec=30)
        client.connect()
        tracemalloc.start()
        try:
            client._api_primitive(PingRequest(), reconnect=False)
        except SystemError as e:
            print(e)
        print(tracemalloc.get_traced_memory()[1])
    """)
    assert run.returncode == 0, run.stderr
    refusal, peak = run.stdout.splitlines()
    assert refusal.startswith("Refused a message from the Worker Node whose body decompresses to more than")
    assert int(peak) < 16 * MIB
