"""Sending (compression, footer, frame type, traffic log) and the exchange's receive loop."""
import copy
import json
import random

import lz4.frame
import pytest

from node_standin import Drop, Hang, Raw, Reply, parse
from velmoracore.msgdefs import DownloadFilesRequest, PingRequest, UploadFilesRequest
from velmoracore.sockwire import APIFooter


@pytest.fixture
def connected(local_client):
    local_client.connect()
    return local_client


def last(node, count=1):
    import time

    for _ in range(200):
        if len(node.received) >= count:
            return node.received[-1]
        time.sleep(0.01)
    raise AssertionError("nothing received")


@pytest.mark.parametrize("body, keys, compressed, frame", [
    ("x" * 9999, {"A": 1}, False, "text"),
    ("x" * 10000, None, True, "binary"),
    ("é" * 5000, {"A": 1}, False, "text"),  # 10000 bytes of UTF-8, but 5000 characters
    (b"\x00" * 9999, {"A": 1}, False, "binary"),
    (b"\x00" * 10000, {}, True, "binary"),
    (b"\x00" * 10000, {"A": 1}, True, "binary"),
])
def test_compression_threshold_and_frames(connected, node, body, keys, compressed, frame):
    given = copy.deepcopy(keys)
    connected._send_message(body, keys)
    got = last(node)
    assert got.frame == frame and got.body == body
    expected = dict(keys or {})
    if compressed:
        if isinstance(body, str):
            expected["IS_STR_BEFORE_COMPRESSION"] = True
        expected["COMPRESSION"] = "lz4"
        raw_body = got.raw[:APIFooter.locate(got.raw)[1]]
        plain = body.encode() if isinstance(body, str) else body
        assert lz4.frame.decompress(raw_body) == plain
    assert got.footer == expected
    assert keys == given  # the caller's mapping is left as given


@pytest.mark.parametrize("send", ["_send_message", "api_send_multipart_app_to_node"])
def test_a_reused_footer_mapping_claims_nothing_for_the_next_message(connected, node, send):
    keys = {"NODE_PATH": "/x"}
    for body in ("y" * 20000, b"short", b"\x00" * 20000, "tiny"):
        getattr(connected, send)(body, keys)
    last(node, 4)
    assert keys == {"NODE_PATH": "/x"}
    assert [(m.body, m.footer) for m in node.received] == [
        ("y" * 20000, {"NODE_PATH": "/x", "IS_STR_BEFORE_COMPRESSION": True, "COMPRESSION": "lz4"}),
        (b"short", {"NODE_PATH": "/x"}),
        (b"\x00" * 20000, {"NODE_PATH": "/x", "COMPRESSION": "lz4"}),
        ("tiny", {"NODE_PATH": "/x"})]


@pytest.mark.parametrize("body, keys, raw", [
    ("short", None, "short"),
    ("short", {}, "short"),
    ("", {"K": True}, '<)(>{"K": true}<)(>'),
    (b"ab", {"K": 1}, b'ab<)(>{"K": 1}<)(>'),
])
def test_bare_bodies_and_footer_only(connected, node, body, keys, raw):
    connected._send_message(body, keys)
    assert last(node).raw == raw


def test_uncompressed_when_asked(connected, node):
    for body in ("t" * (1 << 20), b"b" * (1 << 20)):
        connected._send_message(body, None, compress=False)
    last(node, 2)
    assert [(m.frame, m.footer, len(m.raw)) for m in node.received[-2:]] == [("text", None, 1 << 20),
                                                                             ("binary", None, 1 << 20)]


def test_send_without_connection(local_client, debug_log):
    with pytest.raises(AssertionError):
        local_client._send_message("x")
    assert debug_log.messages() == []
    with pytest.raises(TypeError):
        local_client.webs = object()
        local_client._send_message(5)


def test_traffic_log_masks_secrets(connected, node, debug_log):
    connected.log_websocket_traffic_kb = 0.5
    secret = {"aws_access_key_id": "AKIA1", "aws_secret_access_key": "wJalr/abc", "s3_bucket": "bkt",
              "source_node_pem_data": "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----"}
    node.script.append([Reply(json.dumps({"echo": secret}))])
    body, _ = connected._api_primitive(PingRequest(), reconnect=False)
    assert json.loads(body)["echo"] == secret  # the reply itself is untouched
    connected._send_message(json.dumps(secret) + " " * 2000)
    logged = "\n".join(debug_log.messages())
    for hidden in ("AKIA1", "wJalr", "MIIE"):
        assert hidden not in logged
    assert "bkt" in logged and "Top 0.5Kb of message:\n" in logged
    sent = [m for m in debug_log.messages() if m.startswith("Sending message. Size: 2")][0]
    assert sent.startswith(f"Sending message. Size: {len(json.dumps(secret)) + 2000}. Top 0.5k:\n")
    assert len(sent.split("k:\n", 1)[1]) < 600


@pytest.mark.parametrize("body", [bytearray(b"ab" * 10), memoryview(b"cd" * 10), bytearray(b"\x01" * 20000)])
def test_traffic_log_of_bytes_like_bodies(connected, node, debug_log, body):
    connected.log_websocket_traffic_kb = 0.5
    connected._send_message(body, {"K": 1})
    assert last(node).body == bytes(body)
    head = f"Sending message. Size: {len(body)}. Top 0.5k:\n" + repr(bytes(body[:512]))
    assert head in debug_log.messages()


def test_traffic_log_failure_is_only_logged(connected, node, debug_log):
    connected.log_websocket_traffic_kb = 0.5
    node.script.append([Reply(b"\xff\xfe")])
    body, result = connected._api_primitive(PingRequest(), reconnect=False)
    assert body == b"\xff\xfe" and result.success
    assert "Could not log traffic" in debug_log.messages("ERROR")


def footer(**keys):
    return APIFooter.generate(keys)


# One row per decision of the receive loop: what the node sends, what the exchange returns.
@pytest.mark.parametrize("reply, body, status, msg, details", [
    (Raw("plain body"), "plain body", "success", None, None),
    (Raw(b"\x01\x02"), b"\x01\x02", "success", None, None),
    (Raw("x<)(>{}<)(>"), "x<)(>{}<)(>", "success", None, None),  # an empty footer is no footer
    (Reply(None, status="error", msg="disk full"), None, "error", "disk full", None),
    (Reply("b", status="warning", msg="m", details="d"), "b", "warning", "m", "d"),
    (Raw("b" + footer(OP_RESULT_MSG="ignored")), "b", "success", None, None),
    (Raw(")NO_BODY(" + footer(OP_RESULT="success")), None, "success", None, None),
    (Raw(b")NO_BODY(" + footer(OP_RESULT="success").encode()), b")NO_BODY(", "success", None, None),
    (Reply("é" * 20000, compress=True), "é" * 20000, "success", None, None),
    (Reply(b"\x00" * 20, compress=True), b"\x00" * 20, "success", None, None),
    (Reply(b"tiny", compress=True, footer={"IS_STR_BEFORE_COMPRESSION": False}), b"tiny", "success", None, None),
])
def test_receive_decisions(connected, node, reply, body, status, msg, details):
    node.script.append([reply])
    got, result = connected._api_primitive(PingRequest(), reconnect=False)
    assert got == body and type(got) is type(body)
    assert (result.status, result.msg, result.details) == (status, msg, details)


@pytest.mark.parametrize("payload, error, text", [
    ("b" + footer(COMPRESSION="zip"), AssertionError, ""),
    ("b" + footer(OP_RESULT="fine"), AssertionError, ""),
    ("body{}<)(>", SystemError, "Could not get message footer. Found the end tag but not the opening tag"),
    ("b<)(>{not json<)(>", ValueError, ""),
    (b"not lz4" + footer(COMPRESSION="lz4").encode(), RuntimeError, ""),
    (lz4.frame.compress(random.Random(7).randbytes(100000))[:-1000] + footer(COMPRESSION="lz4").encode(), RuntimeError,
     "Frame incomplete"),
    (lz4.frame.compress(b"\xff") + footer(COMPRESSION="lz4", IS_STR_BEFORE_COMPRESSION=True).encode(),
     UnicodeDecodeError, ""),
])
def test_receive_failures_propagate(connected, node, payload, error, text):
    node.script.append([Raw(payload)])
    with pytest.raises(error) as caught:
        connected._api_primitive(PingRequest(), reconnect=False)
    assert text in str(caught.value)


def test_both_stream_flags_refused_before_connecting(local_client, node):
    with pytest.raises(AssertionError, match="Cannot start a multi-part send and receive in the same communication"):
        local_client._api_primitive(PingRequest(), start_multi_part_app_to_node=True,
                                    start_multi_part_node_to_app=True)
    assert node.connections == [] and local_client.webs is None


def test_reconnect_false_reuses_an_open_connection(local_client, node):
    local_client._api_primitive(PingRequest())
    local_client._api_primitive(PingRequest(), reconnect=False)
    assert len(node.connections) == 1
    local_client.disconnect()
    local_client._api_primitive(PingRequest(), reconnect=False)  # not connected: a new one
    local_client._api_primitive(PingRequest())  # reconnect: a new one in any case
    assert len(node.connections) == 3


def chunk(data, **keys):
    return Raw(data + APIFooter.generate(keys).encode())


def test_node_to_app_stream(connected, node):
    seen = []
    connected.multi_part_node_to_app_receive_handler = lambda *args: seen.append(args)
    node.script.append([chunk(b"one", NODE_PATH="/a"), Reply(b"two" * 5000, compress=True, status=None,
                                                             footer={"NODE_PATH": "/a", "FILE_CHUNK": True}),
                        Raw(b"three"),
                        Reply(None, status="success", msg="done", footer={"STOP_MULTI_PART_NODE_TO_APP": True})])
    result = connected.api_start_multipart_node_to_app(DownloadFilesRequest(node_path_list=["/a"]), reconnect=False)
    assert result.msg == "done"
    assert [(body, res, (keys or {}).get("NODE_PATH")) for body, res, keys in seen] == [
        (b"one", None, "/a"), (b"two" * 5000, None, "/a"), (b"three", None, None)]
    assert node.received[-1].footer == {"START_MULTI_PART_NODE_TO_APP": True}
    assert not connected.multi_part_node_to_app and connected.multi_part_node_to_app_receive_handler is None


def stream_left_alone(connected, node):
    """After a stream that did not end properly, an ordinary exchange is ordinary again."""
    assert not connected.multi_part_node_to_app and connected.multi_part_node_to_app_receive_handler is None
    node.script.append([Reply("ordinary")])
    body, result = connected._api_primitive(PingRequest(), reconnect=True)
    assert body == "ordinary" and result.success


def test_stream_ended_without_stop_footer_leaves_no_state(connected, node):
    connected.multi_part_node_to_app_receive_handler = lambda *args: None
    node.script.append([Reply("", status="error", msg="gone")])
    result = connected.api_start_multipart_node_to_app(DownloadFilesRequest(), reconnect=False)
    assert result.status == "error" and result.msg == "gone"
    stream_left_alone(connected, node)


@pytest.mark.parametrize("handler, error, text", [
    (None, AssertionError, "Started multi_part_receive but not provided handler in init()"),
    (lambda *args: 1 / 0, ZeroDivisionError, ""),
])
def test_stream_failing_inside_leaves_no_state(connected, node, handler, error, text):
    connected.multi_part_node_to_app_receive_handler = handler
    node.script.append([Raw(b"data"), Raw(b"more")])
    with pytest.raises(error) as caught:
        connected.api_start_multipart_node_to_app(DownloadFilesRequest(), reconnect=False)
    assert text in str(caught.value)
    stream_left_alone(connected, node)


def test_app_to_node_stream(local_client, node):
    assert local_client.api_start_multipart_app_to_node(UploadFilesRequest()).success
    assert local_client.multi_part_app_to_node
    local_client.api_send_multipart_app_to_node(b"chunk", {"NODE_PATH": "/x"})
    local_client.api_send_multipart_app_to_node("short")
    local_client.api_stop_multipart_app_to_node()
    got = [last(node, 4) and m for m in node.received]
    assert got[0].footer == {"START_MULTI_PART_APP_TO_NODE": True} and got[0].meta_name == "UploadFiles"
    assert (got[1].raw, got[2].raw) == (b'chunk<)(>{"NODE_PATH": "/x"}<)(>', "short")
    assert got[3].raw == ')NO_BODY(<)(>{"STOP_MULTI_PART_APP_TO_NODE": true}<)(>'
    assert local_client.multi_part_app_to_node and not local_client.webs.connected


def test_app_to_node_stream_refused(local_client, node):
    node.script.append([Reply(status="error", msg="no room")])
    result = local_client.api_start_multipart_app_to_node(UploadFilesRequest())
    assert result.msg == "no room" and local_client.multi_part_app_to_node


def test_hang_and_drop_reach_the_caller(local_client, node):
    local_client.client_timeout_sec = 1
    node.script.append([Hang(3)])
    with pytest.raises(Exception, match="timed out"):
        local_client._api_primitive(PingRequest())
    node.script.append([Drop()])
    with pytest.raises(Exception):
        local_client._api_primitive(PingRequest())
    assert parse("x").body == "x"
