import binascii

import pytest
from node_standin import Reply, response_json

from velmoracore.callhub import Callhub
from velmoracore.msgbase import EmptyResponse
from velmoracore.msgdefs import CloneLogsRequest, PingRequest, ViewLogsRequest, ViewLogsResponse
from velmoracore.sockline import WebSocketClient

NO_CLIENT = "If no sockline is provided Worker Node and worker_id must be provided"


def test_client_choice(hub, fleet, worker_node):
    worker_node.live.add(4)
    own = WebSocketClient(fleet, worker_id=4)
    # A given client carries the request; node and worker id are then ignored.
    assert hub.get_op_result(PingRequest(), node=object(), worker_id=9, sockline=own).success
    # Otherwise a new client of the node and the worker id, 0 being the main service.
    assert hub.get_op_result(request=PingRequest(), node=fleet, worker_id=0).success
    assert [r.path for r in worker_node.requests()] == ["/w4", "/w0"]


@pytest.mark.parametrize("call", [
    lambda hub, fleet: hub.get_op_result(PingRequest(), node=fleet),
    lambda hub, fleet: hub.get_response(PingRequest(), worker_id=0),
    lambda hub, fleet: hub.get_str(PingRequest()),
    lambda hub, fleet: hub.get_df(PingRequest(), fleet),
    lambda hub, fleet: hub.ping(node=fleet),
    lambda hub, fleet: hub.view_logs(node=fleet),
    lambda hub, fleet: Callhub.clone_logs(),
], ids=["op_result", "response", "str", "df", "ping", "view_logs", "clone_logs"])
def test_no_client_and_no_node_or_worker_id(hub, fleet, worker_node, call):
    with pytest.raises(AssertionError, match=f"^{NO_CLIENT}$"):
        call(hub, fleet)
    assert worker_node.requests() == []


def test_typed_replies_pass_unchanged(hub, fleet, worker_node):
    worker_node.script = [[Reply("a,b\n1,2\n")], [Reply("plain text")],
                          [Reply(response_json("ViewLogs", velmora_log="", velmora_audit_log=""), msg="fine")]]
    frame, result = hub.get_df(PingRequest(), fleet, 0)
    assert frame.to_dict("list") == {"a": [1], "b": [2]} and result.success
    assert hub.get_str(PingRequest(), fleet, 0)[0] == "plain text"
    reply = hub.get_response(ViewLogsRequest(), fleet, 0)
    assert isinstance(reply, ViewLogsResponse) and reply.op_result.msg == "fine"


def test_unreachable_worker_gives_error_results(hub, fleet, worker_node, fast_bedrock):
    fast_bedrock(RETRY_SEC_AFTER_CONNECTION_REFUSED=0.01)
    worker_node.stop()
    result = hub.get_op_result(PingRequest(), fleet, 0)
    assert not result.success and result.msg.startswith("Could not run PingRequest API to get op_result. Error: ")
    reply = hub.get_response(PingRequest(), fleet, 0)
    assert isinstance(reply, EmptyResponse) and reply.op_result.msg.startswith("Could not run PingRequest")
    assert hub.get_str(PingRequest(), fleet, 0)[0] is None and hub.get_df(PingRequest(), fleet, 0)[0] is None


def test_flags_reach_the_client(hub, fleet, worker_node):
    client = WebSocketClient(fleet)
    assert hub.get_op_result(PingRequest(), sockline=client, auto_shutdown=False).success
    assert client.webs.connected  # left open when asked
    assert hub.get_op_result(PingRequest(), sockline=client, reconnect=False).success
    assert len(worker_node.connections) == 1 and not client.webs.connected


def test_stream_handler_checked_first_and_replaces_the_clients(hub, fleet, worker_node):
    client = WebSocketClient(fleet)
    with pytest.raises(AssertionError, match="^Message receiving handler is required for a multi part Worker Node to app api call$"):
        hub.start_multipart_node_to_app(PingRequest(), None, sockline=client)
    got = []
    client.multi_part_node_to_app_receive_handler = lambda *a: got.append(("old", a))
    worker_node.script = [[Reply("part 1", status=None), Reply("part 2", status=None),
                           Reply(status="success", msg="done", footer={"STOP_MULTI_PART_NODE_TO_APP": True})]]
    result = hub.start_multipart_node_to_app(PingRequest(), lambda body, res, footer: got.append(body), sockline=client)
    assert got == ["part 1", "part 2"] and result.msg == "done"
    assert client.multi_part_node_to_app_receive_handler is None  # the stream's end clears it


def test_api_get_sockline_is_static_and_opens_nothing(fleet, worker_node):
    client = Callhub.api_get_sockline(fleet, 3)
    assert isinstance(client, WebSocketClient) and client.node is fleet and client.worker_id == 3
    assert client.client_timeout_sec is None and client.webs is None  # the client's default of 7200 s applies
    assert Callhub.api_get_sockline(fleet).worker_id == 0 and Callhub.api_get_sockline(fleet, 0, 2).client_timeout_sec == 2
    assert worker_node.connections == []


def test_ping_measures_and_gives_its_own_success(hub, fleet, worker_node):
    seconds, result = hub.ping(fleet, 0)
    assert isinstance(seconds, float) and seconds > 0
    assert result.success and result.msg is None  # the worker's "pong from the node" is not passed on
    worker_node.silent.add(0)
    seconds, result = hub.ping(sockline=WebSocketClient(fleet))
    assert seconds is None and result.msg == "worker 0 does not answer"


def test_ping_of_a_stopped_node_does_not_retry_by_itself(hub, fleet, worker_node, fast_bedrock):
    fast_bedrock(RETRY_SEC_AFTER_CONNECTION_REFUSED=0.01)
    worker_node.stop()
    seconds, result = hub.ping(sockline=WebSocketClient(fleet, client_timeout_sec=2))
    assert seconds is None and not result.success and result.msg.startswith("Could not run PingRequest")
    assert hub.last_ping_sec is None  # a ping writes no field


def test_view_logs(hub, fleet, worker_node):
    worker_node.service_log, worker_node.audit_log = "s\u00e9rvice", ""
    service, audit, result = hub.view_logs(node=fleet, worker_id=0)
    assert (service, audit, result.success) == ("s\u00e9rvice", "", True)
    assert worker_node.asked("ViewLogs")[0].request == {
        "meta": {"meta_type": "Request", "meta_name": "ViewLogs"},
        "view_velmora_log": True, "view_velmora_audit_log": True, "log_size_mb": 10}
    # Both fields are decoded whatever was asked; line breaks in the Base64 text are skipped.
    worker_node.script = [[Reply(response_json("ViewLogs", velmora_log="YWJj\nZA==", velmora_audit_log=""))]]
    assert hub.view_logs(False, False, 2, fleet, 0)[:2] == ("abcd", "")
    worker_node.script = [[Reply(status="error", msg="no logs")]]
    assert hub.view_logs(node=fleet, worker_id=0)[:2] == (None, None)
    worker_node.script = [[Reply(response_json("ViewLogs", velmora_log="YWJjZA=", velmora_audit_log=""))]]
    with pytest.raises(binascii.Error):
        hub.view_logs(node=fleet, worker_id=0)


def test_clone_logs(fleet, worker_node):
    assert Callhub.clone_logs(node=fleet, worker_id=0) is None
    worker_node.script = [[Reply(status="error", msg="disk full")]]
    assert Callhub.clone_logs(WebSocketClient(fleet)) == "disk full"
    assert [r.meta_name for r in worker_node.requests()] == ["CloneLogs", "CloneLogs"]
    assert isinstance(CloneLogsRequest(), object)
