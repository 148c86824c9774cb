"""The pool of ready websocket clients: which client is handed out, what leaves the pool, that no
worker is lost on the way, and the 3-second lock wait with threads contending for the pool."""

import threading

import pytest
from cloud_fakes import FakeClient, aws_node

NODES = {name: aws_node(f"i-{name}", uuid_text=name) for name in "XYZ"}


def pooled(manager, spec):
    """Adds one client per (label, node name[, worker id]) and returns them by label."""
    clients = {}
    for entry in spec:
        label, node = entry[0], entry[1]
        client = clients.get(label) or FakeClient(NODES[node], *entry[2:], label=label)
        clients[label] = client
        manager.add_to_sockline_pool(client)
    return clients


@pytest.mark.parametrize("spec, take, handed, left, ended", [
    ([], "X", None, [], []),
    ([("B", "Y")], "X", None, ["B"], []),
    ([("A", "X"), ("B", "Y"), ("C", "X")], "X", "C", ["B"], ["A"]),
    ([("A", "X")], "X", "A", [], []),
    ([("A", "X"), ("A", "X")], "X", "A", [], []),
    ([("A", "X"), ("B", "Y"), ("C", "Z"), ("D", "X"), ("E", "Y")], "X", "D", ["B", "C", "E"], ["A"]),
    ([("A", "X"), ("D", "X"), ("F", "X")], "X", "F", [], ["A", "D"]),
    ([("A", "X", 0), ("C", "X", 4)], "X", "C", [], []),
])
def test_taking_out_for_a_node(spec, take, handed, left, ended, manager, killed):
    clients = pooled(manager, spec)
    untouched_pool = manager.sockline_pool
    got = manager.get_from_sockline_pool(take)
    assert (got.label if got else None) == handed
    assert [c.label for c in manager.sockline_pool] == left
    if handed is None:
        assert manager.sockline_pool is untouched_pool
    # The node's other clients are closed; their workers (never worker 0) go to the kill.
    assert [(n.uuid, w) for n, w in killed] == [(take, clients[label].worker_id) for label in ended]
    discarded = {label for label, c in clients.items() if c.node.uuid == take and label != handed}
    assert {label for label, c in clients.items() if c.closed} == discarded
    assert all(c.closed <= 1 for c in clients.values())
    if got:
        assert manager.get_from_sockline_pool(take) is None


def test_node_uuid_must_be_text_or_none(manager, killed):
    with pytest.raises(TypeError, match="node_uuid"):
        manager.get_from_sockline_pool(42)
    nameless = aws_node("i-n")
    nameless.uuid = None
    manager.add_to_sockline_pool(FakeClient(nameless, label="N"))
    assert manager.get_from_sockline_pool(None).label == "N"


def test_a_failing_kill_still_hands_out_the_client(manager, monkeypatch, caplog):
    import sys
    import types

    class Unreachable:
        def __init__(self, cloud_manager=None):
            raise RuntimeError("no node API manager")

    monkeypatch.setitem(sys.modules, "velmoracore.callhub", types.SimpleNamespace(Callhub=Unreachable))
    clients = pooled(manager, [("A", "X"), ("B", "X")])
    caplog.set_level("DEBUG", logger="CloudManager")
    assert manager.get_from_sockline_pool("X") is clients["B"]
    assert clients["A"].closed == 1 and manager.sockline_pool == []
    assert any(r.exc_info and r.name == "CloudManager" for r in caplog.records)


def test_a_busy_pool_is_skipped_after_its_wait(manager, killed):
    waiting = FakeClient(NODES["X"], 6, label="W")
    kept = pooled(manager, [("A", "X")])["A"]
    outcomes = {}
    manager.sockline_pool_lock.acquire()
    try:
        takers = [threading.Thread(target=lambda: outcomes.update(took=manager.get_from_sockline_pool("X"))),
                  threading.Thread(target=lambda: outcomes.update(added=manager.add_to_sockline_pool(waiting)))]
        for t in takers:
            t.start()
        for t in takers:
            t.join(30)
    finally:
        manager.sockline_pool_lock.release()
    assert outcomes == {"took": None, "added": None}
    # Neither changed the pool; the client that could not be pooled is closed and its worker ended.
    assert manager.sockline_pool == [kept] and kept.closed == 0
    assert waiting.closed == 1 and killed == [(NODES["X"], 6)]


def test_threads_contending_for_the_pool_lose_no_client(manager, killed):
    per_thread, adders, takers = 40, 6, 4
    made, handed = [], []
    start = threading.Barrier(adders + takers)

    def add(index):
        start.wait(10)
        for k in range(per_thread):
            client = FakeClient(NODES["XYZ"[k % 3]], worker_id=index * 1000 + k + 1, label=f"{index}-{k}")
            made.append(client)
            manager.add_to_sockline_pool(client)

    def take(index):
        start.wait(10)
        for k in range(per_thread):
            client = manager.get_from_sockline_pool("XYZ"[(index + k) % 3])
            if client is not None:
                handed.append(client)

    threads = [threading.Thread(target=add, args=(i,)) for i in range(adders)]
    threads += [threading.Thread(target=take, args=(i,)) for i in range(takers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    retired = [c for c in made if c.closed]
    # Every client made is in exactly one place: still pooled, handed out, or closed with its
    # worker handed to the kill.
    places = [id(c) for c in manager.sockline_pool] + [id(c) for c in handed] + [id(c) for c in retired]
    assert sorted(places) == sorted(id(c) for c in made)
    assert sorted(w for _, w in killed) == sorted(c.worker_id for c in retired)
