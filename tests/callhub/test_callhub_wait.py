import pytest

import velmoracore.callhub as callhub
from velmoracore.bedrock import OPResult
from velmoracore.skyspec import CloudRegionDef, NodeState as S
from velmoracore.sockline import WebSocketClient

AWS = CloudRegionDef("AWS", "eu-west-1", "Europe (Ireland)", "Ireland")
PRIVATE_TEXT = (
    "Could not connect to the Worker Node.\nYou are using a custom VPC (Virtual Private Cloud) which doesn't have "
    "external access through a public DNS. Please make sure your computer has connectivity to this internal-only VPC, "
    "most likely through a VPN setup. If you need to disable custom VPC, please open settings/network dialog of the "
    "app, or update core.conf file directly.\nPrivate DNS address: ")


@pytest.fixture
def unanswered(monkeypatch):
    """Pings that never succeed; `on_ping` may change things at each one (or raise)."""
    hooks = {"on_ping": None, "count": 0}

    class Unanswered(WebSocketClient):
        def api_get_op_result(self, request, **flags):
            hooks["count"] += 1
            if hooks["on_ping"]:
                hooks["on_ping"](self)
            return OPResult(error=True, msg="no answer")

    monkeypatch.setattr(callhub, "WebSocketClient", Unanswered)
    return hooks


def wait(hub, fleet, **kwargs):
    kwargs.setdefault("initial_wait_secs", 0)
    return hub.wait_until_node_to_be_ready(AWS, fleet.instance_id, "creds", "ann", **kwargs)


@pytest.mark.parametrize("states, expected, refreshes, sleeps", [
    ([{"i-0001": S.RUNNING}], True, 2, []),
    # A node still pending or starting is waited for.
    ([{"i-0001": S.PENDING}, {"i-0001": S.STARTING}, {"i-0001": S.RUNNING}], True, 4, [3.0, 3.0]),
    ([{"i-0001": S.STARTING}, {"i-0001": S.STOPPED}], False, 2, [3.0]),
    ([{"i-0001": S.TERMINATED}], False, 1, []),
    ([{"i-0001": None}, {"i-0001": S.RUNNING}], True, 3, [3.0]),  # not listed for one poll
])
def test_states_while_polling(hub, cloud, fleet, worker_node, no_sleep, core_debug_log, states, expected, refreshes, sleeps):
    cloud.states = list(states)
    assert wait(hub, fleet) is expected
    assert cloud.names() == ["refresh_node_list"] * refreshes and no_sleep == sleeps
    assert cloud.calls[0][1:] == (AWS, "creds", "ann")
    debug = core_debug_log.messages("DEBUG")
    if expected:
        assert fleet.ready and hub.last_ping_sec > 0 and "New Worker Node is Running" in debug
        assert "Pinging new node. Ping request #1" in debug and f"Pinged new node. Ping time: {hub.last_ping_sec}" in debug
    else:
        assert "Node not starting or running. User probably terminated/stopped before it became available" in debug
    assert core_debug_log.messages("ERROR") == []


def test_never_listed_ends_after_the_most_polls(hub, cloud, fleet, no_sleep, fast_bedrock, core_log):
    fast_bedrock(LAUNCHING_NODE_STATUS_CHECK_MAX_COUNT=4)
    assert hub.wait_until_node_to_be_ready(AWS, "i-unknown", initial_wait_secs=0) is False
    assert cloud.names() == ["refresh_node_list"] * 4 and core_log.messages("ERROR") == []


def test_time_limit_ends_the_polling_as_false(hub, cloud, fleet, no_sleep, fast_bedrock, core_debug_log):
    fast_bedrock(START_LOGGING_NODE_CONNECTION_ISSUES_AFTER_SECS=0, TIMEOUT_NODE_CONNECTION_SECS=0)
    fleet.state = S.STARTING
    assert wait(hub, fleet) is False
    assert any(m.startswith("Waiting for ") and m.endswith(" seconds for the Worker Node to start.. ")
               for m in core_debug_log.messages("DEBUG"))
    assert core_debug_log.messages("ERROR") == ["Could not reach node."]
    assert core_debug_log.records[-1].exc_info[0] is TimeoutError


def test_failing_refresh_is_false_with_an_error_log(hub, cloud, fleet, no_sleep, core_log):
    cloud.refresh_error = RuntimeError("provider down")
    assert wait(hub, fleet) is False and core_log.messages("ERROR") == ["Could not reach node."]


@pytest.mark.parametrize("dns, outcome", [
    ("ip-10-1-2-3.eu-west-1.compute.internal", ConnectionError),
    ("ec2-1-2-3-4.eu-west-1.compute.amazonaws.com", False),
    (None, False),  # the address test itself fails: handled, logged
])
def test_pings_that_never_answer(hub, cloud, fleet, no_sleep, fast_bedrock, unanswered, core_log, dns, outcome):
    fast_bedrock(LAUNCHING_NODE_PING_CHECK_MAX_COUNT=3, LAUNCHING_NODE_PING_SLEEP_SEC=0.5)
    fleet.dns_address = dns
    if outcome is ConnectionError:
        with pytest.raises(ConnectionError) as raised:
            wait(hub, fleet)
        assert str(raised.value) == PRIVATE_TEXT + dns + "\n"
    else:
        assert wait(hub, fleet) is False
    if dns is None:
        assert unanswered["count"] == 0 and core_log.messages("ERROR") == ["Could not reach node."]
    else:
        assert unanswered["count"] == 3 and no_sleep == [0.5] * 3 and core_log.messages("ERROR") == []
    assert hub.last_ping_sec is None and not fleet.ready


def test_node_stopped_while_pinging(hub, cloud, fleet, no_sleep, unanswered, core_debug_log):
    unanswered["on_ping"] = lambda client: setattr(client.node, "state", S.STOPPED)
    assert wait(hub, fleet) is False and unanswered["count"] == 1
    assert "Node not running. user probably terminated/stopped before it became available" in core_debug_log.messages("DEBUG")


def test_ping_that_raises_keeps_the_last_ping_time(hub, cloud, fleet, worker_node, no_sleep, fast_bedrock, unanswered):
    fast_bedrock(LAUNCHING_NODE_PING_CHECK_MAX_COUNT=2)
    hub.last_ping_sec = 0.25

    def refuse(client):
        raise ConnectionRefusedError("refused")

    unanswered["on_ping"] = refuse
    assert wait(hub, fleet) is False and unanswered["count"] == 2 and hub.last_ping_sec == 0.25


@pytest.mark.parametrize("kwargs, slept, logged", [
    ({"initial_wait_secs": None}, [30], "Waiting 30 secs for new Worker Node to be running"),
    ({"initial_wait_secs": 2.5}, [2.5], "Waiting 2.5 secs for new Worker Node to be running"),
    ({"initial_wait_secs": 0}, [], None),
    ({"initial_wait_secs": -1}, [], None),
    ({"initial_wait_secs": None, "wait_until_cloud_provider_ready": True}, [], None),
])
def test_initial_wait(hub, cloud, fleet, worker_node, no_sleep, core_debug_log, kwargs, slept, logged):
    assert wait(hub, fleet, **kwargs) is True
    assert no_sleep == slept
    waits = [m for m in core_debug_log.messages("DEBUG") if m.startswith("Waiting ")]
    assert waits == ([logged] if logged else [])
