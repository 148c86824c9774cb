import os
import shutil
import socket
import urllib.request

import pytest

import velmoracore.portbridge as portbridge
from tunnel_support import free_port, listening
from velmoracore.bedrock import Bedrock, OPResult
from velmoracore.hostfiles import InstanceFilesManager
from velmoracore.msgdefs import StartExtSvcRequest, StartExtSvcResponse
from velmoracore.portbridge import Portbridge, PortbridgeManager
from velmoracore.skyspec import AWSFleet, CloudRegions, Fleet, LocalTestFleet

AWS = CloudRegions.find("AWS", "us-east-1")


def aws_node(instance_id="i-1", dns="127.0.0.1", uuid="u-1"):
    return AWSFleet(AWS, instance_id, None, uuid, "node", dns)


class RecordedTunnel:
    """Stands in for Portbridge in the registry tests: records connects and disconnects."""

    fail_connect = False

    def __init__(self, **fields):
        self.__dict__.update(fields)
        self.events = []
        self.start_disconnect = False
        self.healthy_connection = None

    def connect(self):
        if self.fail_connect:
            raise RuntimeError("no tunnel")
        self.events.append("connect")

    def disconnect(self):
        self.events.append("disconnect")
        self.start_disconnect = True

    def test_tcp_connection(self):
        return Portbridge.test_tcp_connection_on_port(self.local_port)

    def test_http_connection(self):
        return Portbridge.test_http_connection_on_port(self.local_port)


@pytest.fixture
def recorded(monkeypatch):
    monkeypatch.setattr(portbridge, "Portbridge", RecordedTunnel)
    return RecordedTunnel


def add(manager, instance_id, svc, local_port):
    manager.add_portbridge(svc, instance_id, "h", "/k.pem", 8888, local_port)


class FakeCallhub:
    """The node operations the service start needs: records each request, answers as told."""

    def __init__(self, port=8888, success=True, msg=None, details=None):
        self.requests = []
        self.reply = StartExtSvcResponse(op_result=OPResult(success=True) if success else
                                         OPResult(error=True, msg=msg, details=details), port=port)

    def get_response(self, request, node=None, worker_id=None, sockline=None, reconnect=True, auto_shutdown=True,
                     compress=True):
        self.requests.append((node, worker_id, request))
        return self.reply


@pytest.fixture
def free_defaults(monkeypatch):
    """Service default ports moved to free high ports of this machine."""
    ports = {"jupyter_lab": free_port(), "mlflow": free_port(), "airflow": free_port()}
    monkeypatch.setattr(Bedrock, "EXT_SVC_DEFAULT_PORTS", ports)
    return ports


# ---- registry ----------------------------------------------------------------------------------------

def test_new_registry():
    m = PortbridgeManager()
    assert list(vars(m))[:3] == ["logger", "portbridge_list", "dark_mode"]
    assert m.portbridge_list == [] and m.dark_mode is True
    assert PortbridgeManager(dark_mode=False).dark_mode is False


def test_add_remove_and_disconnect_all(recorded, core_debug_log):
    m = PortbridgeManager()
    add(m, "i-1", "jupyter_lab", 9000)
    add(m, "i-1", "jupyter_lab", 9001)
    add(m, "i-2", "mlflow", 5500)
    first, second, other = m.portbridge_list
    assert first.events == ["connect"] and first.keep_alive is True and first.compress is True
    m.remove_portbridge("i-1", "jupyter_lab")
    assert m.portbridge_list == [second, other] and first.events == ["connect", "disconnect"]
    assert second.events == ["connect"]
    m.remove_portbridge("i-9", "jupyter_lab")
    m.disconnect_all_portbridges("i-9")
    assert core_debug_log.messages() == ["Removed tcp tunnel for instance id: i-1"]
    m.disconnect_all_portbridges("i-2")
    assert other.events == ["connect", "disconnect"] and second.events == ["connect"]
    m.disconnect_all_portbridges()
    assert len(m.portbridge_list) == 2 and other.events.count("disconnect") == 2
    assert core_debug_log.messages()[1:] == ["Disconnecting tcp tunnel for mlflow"] + [
        "Disconnecting tcp tunnel for jupyter_lab", "Disconnecting tcp tunnel for mlflow"]


def test_singleton_kill_reports_last_port(recorded):
    m = PortbridgeManager()
    assert m._kill_existing_tunnel_for_singleton_svc("jupyter_lab", object()) == -1  # node not read
    add(m, "i-1", "jupyter_lab", 9000)
    add(m, "i-2", "jupyter_lab", 9005)
    add(m, "i-1", "jupyter_lab", 9001)
    assert m._kill_existing_tunnel_for_singleton_svc("jupyter_lab", aws_node()) == 9001
    assert [t.events for t in m.portbridge_list] == [["connect", "disconnect"], ["connect"],
                                                     ["connect", "disconnect"]]
    assert m._kill_existing_tunnel_for_singleton_svc("mlflow", aws_node()) == -1


@pytest.mark.parametrize("call", [
    lambda m: m.add_portbridge(3, "i", "h", "k", 1, 2),
    lambda m: m.add_portbridge("s", "i", b"h", "k", 1, 2),
    lambda m: m.remove_portbridge("i", 3),
    lambda m: m._kill_existing_tunnel_for_singleton_svc(3, aws_node()),
])
def test_text_arguments_checked(recorded, call):
    m = PortbridgeManager()
    with pytest.raises(TypeError, match="incorrect type"):
        call(m)
    assert m.portbridge_list == []


def test_failing_connect_leaves_list_unchanged(recorded, monkeypatch):
    monkeypatch.setattr(RecordedTunnel, "fail_connect", True)
    m = PortbridgeManager()
    with pytest.raises(RuntimeError):
        add(m, "i-1", "airflow", 8585)
    assert m.portbridge_list == []


# ---- ports --------------------------------------------------------------------------------------------

def test_ports(free_defaults):
    with socket.socket() as srv:
        srv.bind(("127.0.0.1", 0))
        srv.listen()
        taken = srv.getsockname()[1]
        assert PortbridgeManager._port_already_used(taken) is True
    assert PortbridgeManager._port_already_used(free_port()) is False
    assert PortbridgeManager._port_already_used(-5) is False
    assert PortbridgeManager._find_port("mlflow") == free_defaults["mlflow"]
    with pytest.raises(KeyError):
        PortbridgeManager._find_port("spark")


def test_find_port_skips_taken_and_reports_a_full_range(monkeypatch):
    listeners = []
    try:
        # Two consecutive taken ports, then a free one.
        for _ in range(200):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            base = s.getsockname()[1]
            s2 = socket.socket()
            try:
                s2.bind(("127.0.0.1", base + 1))
            except OSError:
                s.close()
                continue
            s.listen()
            s2.listen()
            listeners += [s, s2]
            break
        monkeypatch.setattr(Bedrock, "EXT_SVC_DEFAULT_PORTS", {"jupyter_lab": base})
        assert PortbridgeManager._find_port("jupyter_lab") == base + 2
        monkeypatch.setattr(socket.socket, "connect_ex", lambda self, address: 0)
        with pytest.raises(ConnectionError, match=f"^Could not find a suitable local port in range {base} - "
                                                  f"{base + 100}$"):
            PortbridgeManager._find_port("jupyter_lab")
    finally:
        for s in listeners:
            s.close()


@pytest.mark.parametrize("name, port", [("JupyterLab", 8888), ("mlflow_ui", 5000), ("Airflow", 8585)])
def test_default_port(name, port):
    assert PortbridgeManager.get_default_port(name) == port


def test_default_port_unknown_and_stop_unsupported():
    with pytest.raises(NotImplementedError, match="^Unknown service spark$"):
        PortbridgeManager.get_default_port("Spark")
    with pytest.raises(NotImplementedError):
        PortbridgeManager().stop_known_service("mlflow", aws_node(), FakeCallhub())


# ---- starting services ----------------------------------------------------------------------------------

def test_start_on_ec2_node_reuses_the_singleton_port(recorded, free_defaults):
    m = PortbridgeManager(dark_mode=False)
    add(m, "i-1", "jupyter_lab", 9003)
    hub = FakeCallhub(port=8890)
    node = aws_node()
    assert m.start_known_service("jupyter_lab", node, hub, additional_start_args="--x") == 9003
    (sent_node, worker, request), = hub.requests
    assert sent_node is node and worker == 0 and isinstance(request, StartExtSvcRequest)
    assert (request.svc_name, request.port, request.dark_mode, request.auto_start_after_failure,
            request.singleton_service_per_node, request.additional_start_args) == (
        "jupyter_lab", 9003, False, False, True, "--x")
    old, new = m.portbridge_list
    assert old.events == ["connect", "disconnect"]
    key = InstanceFilesManager().get_certificate_full_paths("u-1")[2]
    assert (new.svc_name, new.instance_id, new.host_dns, new.key_path, new.remote_port, new.local_port) == (
        "jupyter_lab", "i-1", "127.0.0.1", key, 8890, 9003)


def test_start_without_singleton_searches_a_port(recorded, free_defaults):
    m = PortbridgeManager()
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", free_defaults["mlflow"]))
        taken.listen()
        add(m, "i-1", "mlflow", 5500)
        port = m.start_known_service("mlflow", aws_node(), FakeCallhub(), singleton_service_per_node=False)
    assert port != free_defaults["mlflow"] and port > free_defaults["mlflow"]
    assert m.portbridge_list[0].events == ["connect"] and m.portbridge_list[1].local_port == port


def test_start_on_local_container_node(recorded, free_defaults):
    m = PortbridgeManager()
    hub = FakeCallhub(port=1234)
    assert m.start_known_service("airflow", LocalTestFleet(), hub) == free_defaults["airflow"]
    assert hub.requests[0][2].port == free_defaults["airflow"] and m.portbridge_list == []


def test_start_failures(recorded, free_defaults):
    m = PortbridgeManager()
    add(m, "i-1", "jupyter_lab", 9003)
    with pytest.raises(ConnectionError) as failed:
        m.start_known_service("jupyter_lab", aws_node(), FakeCallhub(success=False, msg="node says no"))
    assert str(failed.value) == "Could not connect Worker Node web.\nnode says no\nNone"
    assert [t.events for t in m.portbridge_list] == [["connect", "disconnect"]]
    hub = FakeCallhub()
    with pytest.raises(NotImplementedError, match="not supported yet"):
        m.start_known_service("jupyter_lab", Fleet(AWS, "i", None, "u", "n", "h"), hub)
    with pytest.raises(KeyError):
        m.start_known_service("spark", LocalTestFleet(), hub)
    assert hub.requests == []


def test_health_probes_the_newest_live_tunnel(recorded):
    m = PortbridgeManager()
    with socket.socket() as srv:
        srv.bind(("127.0.0.1", 0))
        srv.listen()
        live = srv.getsockname()[1]
        add(m, "i-1", "mlflow", free_port())
        add(m, "i-1", "mlflow", free_port())
        m._kill_existing_tunnel_for_singleton_svc("mlflow", aws_node())
        add(m, "i-1", "mlflow", live)
        assert m.is_svc_connection_healthy("mlflow", aws_node(), need_http_connection=False) == (True, live)
        assert m.portbridge_list[-1].healthy_connection is True
        assert m.portbridge_list[0].healthy_connection is None
        assert m.is_svc_connection_healthy("mlflow", aws_node("i-9")) == (False, -1)
        assert m.is_svc_connection_healthy("mlflow", Fleet(AWS, "i", None, "u", "n", "h")) == (False, -1)
        assert m.is_svc_connection_healthy("spark", LocalTestFleet()) == (False, -1)


def test_get_or_start_when_already_answering(recorded, http_service, monkeypatch):
    monkeypatch.setattr(Bedrock, "EXT_SVC_DEFAULT_PORTS", {"jupyter_lab": http_service})
    hub = FakeCallhub()
    assert PortbridgeManager().get_or_start_known_service("jupyter_lab", LocalTestFleet(), hub) == http_service
    assert hub.requests == []


def test_get_or_start_that_never_answers_is_an_error(recorded, free_defaults, quick, monkeypatch):
    monkeypatch.setattr(Bedrock, "PORTBRIDGE_WAIT_FOR_REMOTE_SVC_TO_RESPOND_SEC", 0.3)
    hub = FakeCallhub()
    with pytest.raises(ConnectionError, match=f"^Service airflow did not answer on local port "
                                              f"{free_defaults['airflow']} within 0.3 seconds$"):
        PortbridgeManager().get_or_start_known_service("airflow", LocalTestFleet(), hub)
    assert len(hub.requests) == 1


def test_a_tunnel_that_never_answers_is_given_up(recorded, free_defaults, quick, monkeypatch):
    """The call that gives up takes back the tunnel it made: unregistered, disconnected (its
    keep-alive stops); the tunnels it did not make stay."""
    monkeypatch.setattr(Bedrock, "PORTBRIDGE_WAIT_FOR_REMOTE_SVC_TO_RESPOND_SEC", 0.3)
    m = PortbridgeManager()
    add(m, "i-1", "mlflow", free_port())
    add(m, "i-2", "airflow", free_port())
    other_service, other_node = m.portbridge_list
    made = []

    class Tracked(RecordedTunnel):
        def __init__(self, **fields):
            super().__init__(**fields)
            made.append(self)

    monkeypatch.setattr(portbridge, "Portbridge", Tracked)
    with pytest.raises(ConnectionError, match="^Service airflow did not answer"):
        m.get_or_start_known_service("airflow", aws_node("i-1"), FakeCallhub())
    assert m.portbridge_list == [other_service, other_node]
    assert [t.events for t in made] == [["connect", "disconnect"]]
    assert other_service.events == other_node.events == ["connect"]
    assert m.is_svc_connection_healthy("airflow", aws_node("i-1")) == (False, -1)


@pytest.mark.usefixtures("ssh_on_path", "quick")
def test_get_or_start_through_a_real_tunnel(ssh_server, http_service, free_defaults, tunnels):
    node = aws_node(uuid="tunnel-node")
    key = InstanceFilesManager().get_certificate_full_paths(node.uuid)[2]
    shutil.copyfile(ssh_server.client_key, key)
    os.chmod(key, 0o600)
    hub = FakeCallhub(port=http_service)
    m = PortbridgeManager()
    try:
        port = m.get_or_start_known_service("jupyter_lab", node, hub)
    finally:
        tunnels.extend(m.portbridge_list)
    assert port == free_defaults["jupyter_lab"] and listening(port)
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=5) as r:
        assert r.read() == b"hello through the tunnel"
    assert m.is_svc_connection_healthy("jupyter_lab", node) == (True, port)
    assert hub.requests[0][2].port == port
