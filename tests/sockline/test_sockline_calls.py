"""Typed calls, reply objects and the node's system statistics, against the stand-in node."""
import io
import json

import pandas as pd
import pytest

from node_standin import SYSTEM_STAT, Drop, Hang, Reply, response_json
from velmoracore.msgbase import EmptyResponse
from velmoracore.msgdefs import (CreateWorkerRequest, GetFileStatusRequest, GetFileStatusResponse, GetSystemStatRequest,
                                 GetSystemStatResponse, KillWorkersRequest, PingRequest)
from velmoracore.sockline import WebSocketClient

STATUS_JSON = response_json("GetFileStatus", file_status_list=[{"file_path": "/a", "file_size": 3, "file_epoch": 1.5}])


def test_reply_object_with_the_exchange_result(local_client, node, debug_log):
    node.script.append([Reply(STATUS_JSON, status="error", msg="partly")])
    reply = local_client.api_get_response(GetFileStatusRequest(node_path_list=["/a"]))
    assert type(reply) is GetFileStatusResponse and reply.file_status_list[0].file_size == 3
    assert (reply.op_result.status, reply.op_result.msg) == ("error", "partly")
    assert "Returning GetFileStatusResponse" in debug_log.messages()
    assert not local_client.webs.connected


@pytest.mark.parametrize("reply, text", [
    (Reply(json.dumps({"meta": {"meta_type": "response", "meta_name": "Ping"}})), "Did not receive an VMR response json"),
    (Reply(json.dumps({"meta": {"meta_type": "Response", "meta_name": ""}})), "Could not locate Response name"),
    (Reply(json.dumps({"meta": {"meta_type": "Response", "meta_name": 0}})), "Could not locate Response name"),
    (Reply(json.dumps({"meta": {"meta_type": "Response", "meta_name": 5}})), "TypeError"),
    (Reply(json.dumps({"meta": {"meta_type": "Response", "meta_name": "NoSuch"}})), "NoSuchResponse"),
    (Reply(json.dumps({"meta_type": "Response"})), "'meta'"),
    (Reply("{not json"), "Expecting property name"),
    (Reply(b"\x00binary"), "Expecting none or a string response object"),
    (Reply(status="bogus"), ""),
    ([Drop()], ""),
])
def test_get_response_failures(local_client, node, reply, text):
    node.script.append(reply if isinstance(reply, list) else [reply])
    got = local_client.api_get_response(PingRequest())
    assert type(got) is EmptyResponse and got.op_result.status == "error"
    assert got.op_result.msg.startswith("Could not run PingRequest API to get response. Error: ")
    assert text in got.op_result.msg or text in got.op_result.details
    assert got.op_result.details.split(": ", 1)[0].isidentifier()
    assert not local_client.webs.connected


@pytest.mark.parametrize("request_, reply", [
    (PingRequest(), response_json("GetSystemStat", system_stat=SYSTEM_STAT, node_version="1.2.3")),
    (GetFileStatusRequest(node_path_list=["/a"]), response_json("Ping")),
])
def test_a_reply_of_another_request_is_refused(local_client, node, request_, reply):
    node.script.append([Reply(reply)])
    got = local_client.api_get_response(request_)
    asked, answered = type(request_).__name__, json.loads(reply)["meta"]["meta_name"] + "Response"
    assert type(got) is EmptyResponse and got.op_result.status == "error"
    assert got.op_result.msg == (f"Could not run {asked} API to get response. Error: "
                                 f"The Worker Node answered with a {answered}, not a reply to {asked}")
    assert not local_client.webs.connected


def test_empty_and_missing_bodies(local_client, node):
    for reply in (Reply(""), Reply(None)):
        node.script.extend([[reply]] * 3)
        response = local_client.api_get_response(PingRequest())
        text, text_result = local_client.api_get_str(PingRequest())
        frame, frame_result = local_client.api_get_df(PingRequest())
        assert type(response) is EmptyResponse and response.op_result.success
        assert text == (None if reply.body is None else "") and frame is None
        assert text_result.success and frame_result.success


@pytest.mark.parametrize("request_, reply, outcome", [
    (GetFileStatusRequest(node_path_list=["/a"]), Reply(""), "empty"),
    (GetSystemStatRequest(), Reply(None), "empty"),
    (CreateWorkerRequest(), Reply(None), "empty"),
    # a report that is no success reaches the caller as the node made it
    (GetFileStatusRequest(node_path_list=["/a"]), Reply(status="error", msg="busy"), "kept"),
    (CreateWorkerRequest(), Reply(None, status="warning", msg="busy"), "kept"),
    (PingRequest(), Reply(None), "success"),
    (KillWorkersRequest(worker_id_list=[1]), Reply(""), "success"),
])
def test_an_empty_reply_answers_only_requests_whose_reply_has_no_fields(local_client, node, request_, reply, outcome):
    node.script.append([reply])
    got = local_client.api_get_response(request_)
    assert type(got) is EmptyResponse
    if outcome == "empty":
        assert got.op_result.status == "error" and got.op_result.msg == (
            f"Could not run {request_.name} API to get response. Error: "
            f"The Worker Node answered with an empty body, not a reply to {request_.name}")
    elif outcome == "kept":
        assert (got.op_result.status, got.op_result.msg) == (reply.status, "busy")
    else:
        assert got.op_result.success
    assert not local_client.webs.connected


def test_a_data_frame_is_not_read_from_a_reply_object(local_client, node):
    node.script.append([Reply(response_json("Ping"))])
    frame, result = local_client.api_get_df(PingRequest())
    assert frame is None and result.status == "error" and result.msg == (
        "Could not run PingRequest API to receive df. Error: The Worker Node answered with a PingResponse, not data")
    node.script.append([Reply(' {"meta": 1},b\n1,2\n')])  # a CSV text that only looks like one
    frame, result = local_client.api_get_df(PingRequest())
    assert result.success and list(frame.columns) == [' {"meta": 1}', "b"]


def test_op_result_never_reads_the_body(local_client, node):
    node.script.append([Reply("{not json", status="warning")])
    assert local_client.api_get_op_result(PingRequest()).status == "warning"


def test_str_and_df(local_client, node):
    csv = "a,b\n1,x\n2,y\n"
    node.script.extend([[Reply(b"\x01")], [Reply(csv * 2000, compress=True)], [Reply(b"a,b")], [Reply("a,b\n1,2\n1,2,3,4\n")]])
    assert local_client.api_get_str(PingRequest())[0] == b"\x01"
    frame, result = local_client.api_get_df(PingRequest())
    pd.testing.assert_frame_equal(frame, pd.read_csv(io.StringIO(csv * 2000)))
    assert result.success
    frame, result = local_client.api_get_df(PingRequest())
    assert frame is None and result.msg == ("Could not run PingRequest API to receive df. Error: "
                                            "Expecting none, or a csv string response object")
    frame, result = local_client.api_get_df(PingRequest())
    assert frame is None and result.msg.startswith("Could not run PingRequest API to receive df. Error: ")


def test_time_out_and_no_disconnect_when_asked(local_client, node):
    local_client.client_timeout_sec = 1
    node.script.append([Hang(2)])
    result = local_client.api_get_op_result(PingRequest(), auto_shutdown=False)
    assert result.status == "error" and "timed out" in result.msg
    assert result.msg.startswith("Could not run PingRequest API to get op_result. Error: ")
    assert local_client.webs.connected  # left as the exchange left it


def test_refused_after_retries_becomes_a_result(monkeypatch):
    from node_standin import free_port
    from velmoracore.bedrock import Bedrock
    from velmoracore.skyspec import LocalTestFleet

    monkeypatch.setattr(Bedrock, "RETRY_SEC_AFTER_CONNECTION_REFUSED", 0.0)
    client = WebSocketClient(LocalTestFleet(), worker_id=free_port(lowest=50001) - 50000)
    text, result = client.api_get_str(PingRequest())
    assert text is None and result.msg.startswith("Could not run PingRequest API to receive string. Error: ")
    assert result.details.startswith("ConnectionRefusedError: ")


def test_request_without_name_raises(local_client, node):
    class Nameless:
        def to_json(self):
            raise ValueError("broken")

    with pytest.raises(AttributeError):
        local_client.api_get_op_result(Nameless())


def test_create_response_obj_checks_and_looks_up_at_each_call(monkeypatch):
    with pytest.raises(TypeError, match="Argument 'vmr_response_name' has incorrect type"):
        WebSocketClient._create_response_obj(5, {})
    with pytest.raises(TypeError, match="Argument 'vmr_response_dict' has incorrect type"):
        WebSocketClient._create_response_obj("Ping", [])
    from velmoracore import msgdefs

    class OwnResponse(msgdefs.VMRResponse):
        @classmethod
        def from_dict(cls, reply):
            made = cls()
            made.op_result, made.reply = "from_dict's own", reply
            return made

    monkeypatch.setattr(msgdefs, "OwnResponse", OwnResponse, raising=False)
    made = WebSocketClient._create_response_obj("Own", {"meta": {}})
    assert type(made) is OwnResponse and made.reply == {"meta": {}}


def test_system_statistics(local_client, node, debug_log):
    fleet = local_client.node
    result = local_client.refresh_system_stat()
    assert result.success and fleet.system_stat == SYSTEM_STAT and fleet.version == "1.2.3"
    assert fleet.free_memory == SYSTEM_STAT["FREE_MEMORY"] if hasattr(fleet, "free_memory") else True
    assert any(m.startswith("Refreshed Worker Node system stat. Worker Node : localhost system_stat : {")
               for m in debug_log.messages())
    node.script.append([Reply(status="error", msg="busy")])
    failed = local_client.refresh_system_stat()
    assert failed.msg == "busy" and fleet.system_stat is None and fleet.version == "1.2.3"
    node.script.append([Reply(STATUS_JSON)])
    fleet.system_stat = {"kept": 1}
    other = local_client.refresh_system_stat()  # a reply of another request is a failure
    assert other.status == "error" and "GetFileStatusResponse" in other.msg
    assert fleet.system_stat is None and fleet.version == "1.2.3"
    fleet.system_stat = {"kept": 1}
    node.script.append([Reply("")])
    empty = local_client.refresh_system_stat()  # no statistics in the reply: a failure
    assert empty.status == "error" and "empty body" in empty.msg and fleet.system_stat is None
    assert node.requests()[0].meta_name == "GetSystemStat"
    assert GetSystemStatResponse
