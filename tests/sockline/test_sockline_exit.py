"""The script ends while a daemon thread waits for a node's answer, holding a lock of the script's
own that the script's last exit hook takes: the read ends once the exit's bounded wait for calls is
over, as an engine command in its place is ended then, not at the connection's time-out."""
import subprocess
import sys
import threading
import time

import pytest

from node_fixtures import tls_fleet
from node_standin import Hang

# The script's hook is registered before the package is imported, so it runs after the package's.
WAITING_SCRIPT = """
import atexit, sys, threading, time
lock = threading.Lock()
atexit.register(lambda: (lock.acquire(), print("hook ran", flush=True)))
from velmoracore.msgdefs import PingRequest
from velmoracore.skyspec import LocalTestFleet
from velmoracore.sockline import WebSocketClient
fleet = LocalTestFleet()
if len(sys.argv) > 2:  # a node of its own TLS files, saved under its uuid
    fleet.uuid, fleet.port, fleet.dns_address = sys.argv[2], int(sys.argv[1]), "127.0.0.1"
    client = WebSocketClient(fleet, client_timeout_sec=40)
else:
    client = WebSocketClient(fleet, worker_id=int(sys.argv[1]), client_timeout_sec=40)
asking = threading.Event()
def ask():
    with lock:
        asking.set()
        client.api_get_op_result(PingRequest())
threading.Thread(target=ask, daemon=True).start()
asking.wait()
"""


def exits_once_the_wait_for_calls_is_over(script):
    """The script, whose daemon thread waits for a node, exits normally once the exit's 10 s wait for
    calls is over, not at the connection's 40 s time-out."""
    asked = time.monotonic()
    out, err = script.communicate(timeout=60)
    took = time.monotonic() - asked
    assert script.returncode == 0, err[-2000:]
    assert out == "hook ran\n"
    assert took < 16, took



@pytest.mark.alone  # a time measured in the test
@pytest.mark.parametrize("kind", ["plain", "TLS"])
def test_an_exit_ends_a_daemon_threads_node_read_after_the_wait_for_calls(request, tls_material, tmp_path, kind):
    if kind == "TLS":
        node = request.getfixturevalue("tls_node")
        node_args = [str(node.port), tls_fleet(node.port, tls_material, tmp_path).uuid]
    else:
        node = request.getfixturevalue("node")
        node_args = [str(node.port - 50000)]
    node.script.append([Hang(18)])  # past the bound below; the stand-in stops once it is over
    script = subprocess.Popen([sys.executable, "-c", WAITING_SCRIPT, *node_args],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        node.wait_for(lambda: node.requests(), timeout=30)
        exits_once_the_wait_for_calls_is_over(script)
    finally:
        script.kill()
        script.wait()


class SilentNode:
    """A node that takes TCP connections and never says a word: no TLS and no websocket handshake."""

    def __init__(self):
        from node_standin import held_refusing_port

        self.sock = held_refusing_port()
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.taken = []
        self.thread = threading.Thread(target=self._take, daemon=True)
        self.thread.start()

    def _take(self):
        try:
            while True:
                self.taken.append(self.sock.accept()[0])
        except OSError:
            pass

    def close(self):
        for conn in self.taken:
            conn.close()
        self.sock.close()


@pytest.mark.alone  # a time measured in the test
@pytest.mark.parametrize("kind", ["plain", "TLS"])
def test_an_exit_ends_a_daemon_threads_node_read_while_the_node_never_answers_its_handshake(tls_material, tmp_path, kind):
    node = SilentNode()
    if kind == "TLS":
        node_args = [str(node.port), tls_fleet(node.port, tls_material, tmp_path).uuid]
    else:
        node_args = [str(node.port - 50000)]
    script = subprocess.Popen([sys.executable, "-c", WAITING_SCRIPT, *node_args],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        while not node.taken and time.monotonic() < deadline:
            time.sleep(0.01)
        assert node.taken, "the client never connected"
        exits_once_the_wait_for_calls_is_over(script)
    finally:
        script.kill()
        script.wait()
        node.close()
