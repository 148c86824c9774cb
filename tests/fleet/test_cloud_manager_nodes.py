"""The node list: refresh through the back-end with pings of running nodes, worker ids carried
over, failures keeping the list, lookups, listed states and the free-tier test."""

import logging
import threading

import pytest
from cloud_fakes import Listing
from node_fixtures import tls_fleet
from node_standin import SYSTEM_STAT, Reply, response_json

from velmoracore import fleet
from velmoracore.skyspec import CloudRegionDef, LocalTestFleet, NodeState

REFRESH_ERROR = "Error occurred while refreshing Worker Node list"


@pytest.fixture
def debug_records(caplog):
    caplog.set_level(logging.DEBUG, logger="CloudManager")
    return lambda: [r for r in caplog.records if r.name == "CloudManager"]


def test_refresh_pings_running_nodes_and_reads_their_statistics(manager, backend_class, region, make_node, tls_node,
                                                                 tls_material, tmp_path, debug_records):
    answers = tls_fleet(tls_node.port, tls_material, tmp_path, make_node("i-a", dns="127.0.0.1"))
    silent = tls_fleet(tls_node.port, tls_material, tmp_path, make_node("i-b", dns="127.0.0.1"))
    stopped = make_node("i-c", state="STOPPED", dns="127.0.0.1")
    stat = Reply(response_json("GetSystemStat", system_stat=SYSTEM_STAT, node_version="1.2.3"))
    tls_node.script = [[Reply()], [stat], [Reply(status="error", msg="busy")]]
    listed = [answers, silent, stopped]
    backend_class.script.listings = [Listing(listed)]
    previously_ready = make_node("i-c")
    previously_ready.ready = True
    manager._set_node_list([previously_ready])

    manager.refresh_node_list(region, auth="creds", username="ann")

    assert manager.node_list is listed
    assert [(n.ready, n.system_stat, n.version) for n in listed] == [
        (True, SYSTEM_STAT, "1.2.3"), (False, None, None), (False, None, None)]
    assert [r.meta_name for r in tls_node.requests()] == ["Ping", "GetSystemStat", "Ping"]
    assert backend_class.script.calls == [("list_instances", dict(region=region, auth="creds", username="ann"))]
    assert debug_records() == []


@pytest.mark.parametrize("records", [[], None])
def test_refresh_without_nodes(manager, backend_class, region, make_node, records, debug_records):
    backend_class.script.listings = [Listing(records)]
    manager._set_node_list([make_node("i-old")])
    manager.refresh_node_list(region)
    assert manager.node_list == [] and debug_records() == []


class RaisingClient:
    def __init__(self, node, worker_id=None, client_timeout_sec=None):
        assert client_timeout_sec == 2 and worker_id is None

    def api_get_op_result(self, request, reconnect=True, auto_shutdown=True, compress=True):
        raise ConnectionError("socket gone")


@pytest.mark.parametrize("failure", ["listing raises", "unsupported cloud", "ping raises", "listing not a list"])
def test_a_failed_refresh_keeps_the_list_and_its_worker_ids(failure, manager, backend_class, region, make_node,
                                                            monkeypatch, debug_records):
    kept = [make_node("i-a"), make_node("i-b", state="STOPPED")]
    kept[0].worker_id_list.extend([3, 5])
    kept[0].ready = True
    manager._set_node_list(kept)
    if failure == "listing raises":
        backend_class.script.listings = [Listing(error=PermissionError("credentials refused"))]
    elif failure == "unsupported cloud":
        monkeypatch.undo()  # the real back-end choice
        region = CloudRegionDef("GCP", "x", "x", "x")
    elif failure == "ping raises":
        backend_class.script.listings = [Listing([make_node("i-a"), make_node("i-z")])]
        monkeypatch.setattr(fleet, "WebSocketClient", RaisingClient)
    else:
        backend_class.script.listings = [Listing((make_node("i-a"),))]

    manager.refresh_node_list(region)

    assert manager.node_list is kept and [n.instance_id for n in kept] == ["i-a", "i-b"]
    assert kept[0].worker_id_list == [3, 5] and kept[0].ready is True
    [record] = debug_records()
    assert record.levelno == logging.DEBUG and record.getMessage() == REFRESH_ERROR and record.exc_info


@pytest.mark.parametrize("old, new, expected", [
    ([("i-1", [3, 5])], ["i-1"], [[3, 5]]),
    ([("i-1", [])], ["i-1"], [[]]),
    ([("i-gone", [7])], ["i-1"], [[]]),
    ([("i-1", [3])], ["i-1", "i-1"], [[3], [3]]),
    ([("i-1", [1]), ("i-1", [2, 4])], ["i-1", "i-2"], [[2, 4], []]),
])
def test_worker_ids_are_carried_over_by_instance_id(old, new, expected, manager, backend_class, region, make_node):
    old_records = []
    for instance_id, ids in old:
        record = make_node(instance_id, state="STOPPED")
        record.worker_id_list.extend(ids)
        old_records.append(record)
    manager._set_node_list(old_records)
    new_records = [make_node(i, state="STOPPED") for i in new]
    backend_class.script.listings = [Listing(new_records)]
    manager.refresh_node_list(region)
    assert [n.worker_id_list for n in manager.node_list] == expected
    old_lists = [id(o.worker_id_list) for o in old_records]
    assert all(id(n.worker_id_list) not in old_lists for n in new_records)
    assert len({id(n.worker_id_list) for n in new_records}) == len(new_records)


def test_readers_see_the_old_list_until_the_new_one_is_complete(manager, backend_class, region, make_node):
    old = [make_node("i-old", state="STOPPED")]
    old[0].worker_id_list.append(4)
    manager._set_node_list(old)
    seen_during = []
    listing_started, reader_done = threading.Event(), threading.Event()

    def slow_listing():
        listing_started.set()
        assert reader_done.wait(10)
        return [make_node("i-old", state="STOPPED"), make_node("i-new", state="STOPPED")]

    def reader():
        assert listing_started.wait(10)
        seen_during.append((list(manager.node_list), manager.find_node_by_instance_id("i-old")))
        reader_done.set()

    backend_class.script.listings = [Listing(slow_listing)]
    thread = threading.Thread(target=reader)
    thread.start()
    manager.refresh_node_list(region)
    thread.join(10)
    assert seen_during == [(old, old[0])]
    assert [(n.instance_id, n.worker_id_list) for n in manager.node_list] == [("i-old", [4]), ("i-new", [])]


def test_lookups_walk_the_list_in_order(manager, make_node):
    assert (manager.find_node_by_uuid("u"), manager.find_node_by_instance_id("i"),
            manager.get_ready_node_next_in_line()) == (None, None, None)
    first, twin, ready_a, ready_b = (make_node("i-1", uuid_text="u1"), make_node("i-1", uuid_text="u2"),
                                     make_node("i-3"), make_node("i-4"))
    ready_a.ready = ready_b.ready = True
    manager._set_node_list([first, twin, ready_a, ready_b])
    assert manager.find_node_by_instance_id("i-1") is first
    assert manager.find_node_by_uuid("u2") is twin and manager.find_node_by_uuid("nope") is None
    assert manager.get_ready_node_next_in_line() is ready_a and manager.get_ready_node_next_in_line() is ready_a


def test_state_change_reaches_every_record_of_the_instance(manager, make_node):
    a, b, other = make_node("i-1"), make_node("i-1"), make_node("i-2")
    manager._set_node_list([a, b, other])
    manager._change_node_state("i-1", NodeState.STOPPING)
    manager._change_node_state("i-unlisted", NodeState.TERMINATED)
    assert [n.state for n in (a, b, other)] == [NodeState.STOPPING, NodeState.STOPPING, NodeState.RUNNING]
    assert manager.node_list_lock.acquire(blocking=False)  # released again
    manager.node_list_lock.release()


@pytest.mark.parametrize("nodes, expected", [
    ([("t3.micro", "STOPPED")], True),
    ([("t3.micro", "PENDING")], True),
    ([("t3.micro", "SHUTTING_DOWN")], False),
    ([("t3.micro", "TERMINATED"), ("m5.large", "RUNNING")], False),
    ([("m5.large", "RUNNING"), ("local", "RUNNING")], False),
    ([], False),
])
def test_free_tier(nodes, expected, manager, make_node):
    records = [LocalTestFleet(state=NodeState[s]) if t == "local" else make_node("i", instance_type=t, state=s)
               for t, s in nodes]
    manager._set_node_list(records)
    assert manager.has_free_tier is expected
