import threading

import pytest
from node_standin import Reply, response_json
from worker_standin import wait_for

import velmoracore.callhub as callhub
from velmoracore.sockline import WebSocketClient


@pytest.fixture
def threads(monkeypatch):
    """Every thread the module starts, recorded (and still started)."""
    started = []

    class Recorded(threading.Thread):
        def start(self):
            started.append(self)
            super().start()

    monkeypatch.setattr(callhub, "Thread", Recorded)
    return started


@pytest.fixture
def clients(monkeypatch):
    """Every client the module makes, recorded with its worker id and time-out."""
    made = []

    class Recorded(WebSocketClient):
        def __init__(self, node, worker_id=None, client_timeout_sec=None):
            super().__init__(node, worker_id, client_timeout_sec)
            made.append((self.worker_id, client_timeout_sec))

    monkeypatch.setattr(callhub, "WebSocketClient", Recorded)
    return made


class UntilClosed:
    """Holds the answer back until the client has gone."""

    async def run(self, conn):
        await conn.wait_closed()


def finished(threads):
    for thread in threads:
        thread.join(15)
    assert not any(t.is_alive() for t in threads)
    return True


def test_first_and_second_create_worker_use_and_refill_the_pool(hub, cloud, fleet, worker_node, threads, clients):
    client, worker_id, result = hub.create_worker(fleet)
    assert result.success and worker_id == client.worker_id and client.node is fleet
    finished(threads)
    assert len(worker_node.asked("CreateWorker")) == 2 and sorted(fleet.worker_id_list) == [1, 2]
    (pooled,) = cloud.sockline_pool
    assert pooled.worker_id != worker_id and pooled.node is fleet
    # Background threads are daemon threads whose clients give up within seconds, not hours.
    assert [t.daemon for t in threads] == [True]
    assert sorted(clients, key=str) == [(0, 30), (0, None), (1, None), (2, None)]

    again, again_id, result = hub.create_worker(fleet)
    assert again is pooled and again_id == pooled.worker_id and result.success
    finished(threads)
    assert len(worker_node.asked("CreateWorker")) == 3 and len(threads) == 2
    assert [c.worker_id for c in cloud.sockline_pool] == [3] and sorted(fleet.worker_id_list) == [1, 2, 3]


@pytest.mark.parametrize("kwargs", [{"pool": False}, {"auto_ping": True}, {"auto_ping": True, "pool": True}])
def test_no_pool_use_without_pool_or_with_auto_ping(hub, cloud, fleet, worker_node, threads, kwargs):
    cloud.sockline_pool.append(WebSocketClient(fleet, 7))
    client, worker_id, result = hub.create_worker(fleet, **kwargs)
    assert result.success and worker_id == 1 and threads == []
    assert "get_from_sockline_pool" not in cloud.names() and len(cloud.sockline_pool) == 1


def test_refused_creation_returns_the_nodes_result_and_still_refills(hub, cloud, fleet, worker_node, threads, core_log):
    worker_node.create_reply = lambda node, msg: [Reply(status="error", msg="no memory", details="oom")]
    client, worker_id, result = hub.create_worker(fleet)
    assert (client, worker_id, result.msg) == (None, None, "no memory")
    finished(threads)
    assert fleet.worker_id_list == [] and cloud.sockline_pool == []
    assert core_log.messages("ERROR") == ["Could not create worker for worker pool. no memory\noom"]


def test_success_without_a_worker_id_raises_system_error(hub, fleet, worker_node):
    worker_node.create_reply = lambda node, msg: [Reply(response_json("CreateWorker"))]
    with pytest.raises(SystemError, match="^Could not create Node worker$") as caught:
        hub._create_worker(fleet)
    assert caught.value.__cause__ is not None and fleet.worker_id_list == []


def test_success_without_a_body_is_a_failed_reply(hub, fleet, worker_node):
    worker_node.create_reply = lambda node, msg: [Reply()]
    client, worker_id, result = hub._create_worker(fleet)
    assert (client, worker_id, result.status) == (None, None, "error")
    assert result.msg.endswith("answered with an empty body, not a reply to CreateWorkerRequest")
    assert fleet.worker_id_list == []


def test_refill_that_raises_logs_once_and_raises_nowhere(hub, fleet, worker_node, core_log, monkeypatch):
    broken = type(fleet)()
    broken.worker_id_list = None  # appending to it fails after the worker was made
    broken.port, broken.uuid = fleet.port, fleet.uuid
    hub._add_to_worker_pool_async(broken)
    assert core_log.messages("ERROR") == ["Could not create worker"]
    assert core_log.records[-1].exc_info[0] is SystemError


def test_auto_ping_answered_at_once(hub, fleet, worker_node, no_sleep):
    client, worker_id, result = hub._create_worker(fleet, auto_ping=True)
    assert result.success and no_sleep == [] and fleet.worker_id_list == [worker_id]
    assert client.ping_last_result_sec > 0 and client.webs.connected  # the ping left the connection open
    # The pings were bounded by the wait; the client keeps its own (default) time-out.
    assert client.client_timeout_sec is None and client.webs.gettimeout() == 7200
    client.disconnect()


def test_auto_ping_is_bounded_by_the_wait_not_the_clients_time_out(hub, fleet, worker_node, fast_bedrock):
    fast_bedrock(WAIT_FOR_CREATE_WORKER_TO_FINISH_SEC=0.2)
    worker_node.operations["Ping"] = lambda node, msg: [UntilClosed(), Reply()]  # answers only when it is too late
    client, worker_id, result = hub._create_worker(fleet, auto_ping=True)
    assert client is None and result.msg.startswith("Worker created but did not respond within 0 seconds")
    assert "timed out" in result.details


def test_auto_ping_that_raises_counts_as_unanswered(hub, fleet, worker_node, monkeypatch, no_sleep):
    raised = []

    class Flaky(WebSocketClient):
        def api_get_op_result(self, request, **flags):
            if self.worker_id == 1 and len(raised) < 2:
                raised.append(request.name)
                raise ConnectionResetError("reset by peer")
            return super().api_get_op_result(request, **flags)

    monkeypatch.setattr(callhub, "WebSocketClient", Flaky)
    client, worker_id, result = hub._create_worker(fleet, auto_ping=True)
    assert result.success and worker_id == 1 and raised == ["PingRequest"] * 2
    assert no_sleep == [0.1, 0.1] and fleet.worker_id_list == [1]
    client.disconnect()


def test_worker_that_never_answers_is_killed_and_not_recorded(hub, fleet, worker_node, fast_bedrock, core_log):
    fast_bedrock(WAIT_FOR_CREATE_WORKER_TO_FINISH_SEC=0.3, API_WAIT_BETWEEN_PING_MSEC=20)
    worker_node.silent.add(1)
    client, worker_id, result = hub._create_worker(fleet, auto_ping=True)
    assert (client, worker_id, result.success) == (None, None, False)
    assert result.msg == "Worker created but did not respond within 0 seconds. Please try again later."
    assert "worker 1 does not answer" in result.details
    assert worker_node.asked("Ping") and fleet.worker_id_list == []
    wait_for(lambda: worker_node.asked("KillWorker"))
    assert worker_node.asked("KillWorker")[0].path == "/w1"
    wait_for(lambda: 1 not in worker_node.live)


# ---- kills ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("listed, live, kill, node_answer, expected_list", [
    ([1, 2, 3], {1, 2, 3}, [2], "success", [1, 3]),
    ([1, 2], {1, 2}, [2, 5], "success", [1]),  # only the listed ids leave the list
    ([2, 1, 2], {1, 2}, [2], "success", [1, 2]),  # one occurrence per id given
    ([2, 1, 2], {1, 2}, [2, 2], "success", [1]),
    ([1, 2], {1, 2}, [], "success", [1, 2]),  # an empty list is still sent
    ([1, 2], {1, 2}, [1, 2], "error", [1, 2]),  # a refused kill changes nothing
])
def test_kill_workers_sync(hub, fleet, worker_node, core_log, listed, live, kill, node_answer, expected_list):
    fleet.worker_id_list[:] = listed
    worker_node.live |= live
    if node_answer == "error":
        worker_node.script = [[Reply(status="error", msg="busy")]]
    result = hub.kill_workers(fleet, kill, kill_async=False)
    assert result.success is (node_answer == "success") and fleet.worker_id_list == expected_list
    (sent,) = worker_node.asked("KillWorkers")
    assert sent.path == "/w0" and sent.request["worker_id_list"] == kill
    assert core_log.messages("ERROR") == ([] if node_answer == "success" else [
        f"Could not kill workers {kill} of Worker Node {fleet.name}. busy\nNone"])


def test_kill_workers_of_the_nodes_own_list(hub, fleet, worker_node):
    fleet.worker_id_list[:] = [1, 2, 3, 4]
    assert hub._kill_workers_sync(fleet, fleet.worker_id_list).success
    assert fleet.worker_id_list == [] and worker_node.asked("KillWorkers")[0].request["worker_id_list"] == [1, 2, 3, 4]


@pytest.mark.parametrize("uuid", [None, "w-uuid-1"])
def test_kill_worker_sync_goes_to_the_worker_itself(hub, fleet, worker_node, uuid):
    worker_node.live.add(3)
    fleet.worker_id_list[:] = [3, 5]
    result = hub.kill_worker(fleet, 3, False, uuid)
    assert result.success and fleet.worker_id_list == [5]
    (sent,) = worker_node.asked("KillWorker")
    assert sent.path == "/w3" and sent.request["worker_id"] == 3 and sent.request["worker_uuid"] == uuid


def test_kill_worker_sync_of_a_worker_that_does_not_answer(hub, fleet, worker_node, core_log):
    fleet.worker_id_list[:] = [6]
    result = hub._kill_worker_sync(fleet, 6)
    assert not result.success and result.msg == "worker 6 is not running" and fleet.worker_id_list == [6]
    assert core_log.messages("ERROR") == [f"Could not kill worker 6 of Worker Node {fleet.name}. worker 6 is not running\nno such worker"]


@pytest.mark.parametrize("call, meta", [
    (lambda hub, fleet: hub.kill_worker(fleet, 8), "KillWorker"),
    (lambda hub, fleet: hub.kill_workers(fleet, [8]), "KillWorkers"),
])
def test_background_kills_return_at_once_and_log_failures(hub, fleet, worker_node, threads, clients, core_log, call, meta):
    fleet.worker_id_list[:] = [8]
    worker_node.script = [[Reply(status="error", msg="refused")]]
    assert call(hub, fleet).success
    finished(threads)
    assert [t.daemon for t in threads] == [True] and clients[-1][1] == 30
    assert worker_node.asked(meta) and fleet.worker_id_list == [8]
    assert len(core_log.messages("ERROR")) == 1 and "refused" in core_log.messages("ERROR")[0]


def test_background_kill_removes_the_id_once_confirmed(hub, fleet, worker_node, threads):
    worker_node.live.add(2)
    fleet.worker_id_list[:] = [2]
    assert hub.kill_worker(fleet, 2, worker_uuid="u2").success
    finished(threads)
    assert fleet.worker_id_list == [] and worker_node.asked("KillWorker")[0].request["worker_uuid"] == "u2"


def test_two_kills_of_one_worker_at_once(hub, fleet, worker_node):
    fleet.worker_id_list[:] = [4, 4, 9]
    worker_node.operations["KillWorker"] = lambda node, msg: [Reply()]
    results = []
    threads = [threading.Thread(target=lambda: results.append(hub._kill_worker_sync(fleet, 4))) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(15)
    assert [r.success for r in results] == [True, True] and fleet.worker_id_list == [9]


def test_background_kill_that_raises_is_logged(hub, fleet, threads, core_log, monkeypatch):
    monkeypatch.setattr(callhub, "WebSocketClient", None)  # making the client fails
    assert hub.kill_worker(fleet, 1).success
    finished(threads)
    assert core_log.messages("ERROR") == ["Could not kill worker"] and core_log.records[-1].exc_info
