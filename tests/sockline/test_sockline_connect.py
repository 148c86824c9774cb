"""The client object and its connection: local container and TLS nodes, the proxy tunnel and its
exemptions, refused connections."""
import inspect
import types
import uuid

import pytest
import websocket

from node_fixtures import tls_fleet
from node_standin import StandinNode, free_port, held_refusing_port, server_context, tls_contexts
from velmoracore import sockline
from velmoracore.bedrock import Bedrock
from velmoracore.msgdefs import PingRequest
from velmoracore.skyspec import LocalTestFleet
from velmoracore.sockline import WebSocketClient


@pytest.mark.parametrize("given, kept", [(None, 0), (0, 0), (5, 5)])
def test_new_client_fields(given, kept):
    node = LocalTestFleet()
    a, b = WebSocketClient(node, worker_id=given), WebSocketClient(node, worker_id=given)
    assert list(vars(a)) == ["uuid", "node", "logger", "ping_last_result_sec", "basecfg", "log_websocket_traffic_kb",
                             "worker_id", "client_timeout_sec", "webs", "multi_part_app_to_node",
                             "multi_part_node_to_app", "multi_part_node_to_app_receive_handler",
                             "_local_dir_to_download_files", "_node_path_to_cut_for_download"]
    assert a.worker_id == kept and a.client_timeout_sec is None and a.webs is None
    assert a.ping_last_result_sec == -1.0 and a.log_websocket_traffic_kb == 0.0
    assert not a.multi_part_app_to_node and not a.multi_part_node_to_app
    assert a.uuid != b.uuid and str(uuid.UUID(a.uuid)) == a.uuid and a.node is b.node is node
    a.disconnect()  # never connected: nothing happens
    a.multi_part_node_to_app_receive_handler, a._local_dir_to_download_files = print, "/tmp"
    a._node_path_to_cut_for_download, a.multi_part_node_to_app = "/x", True
    a.reset_multi_part_state()
    assert (a.multi_part_node_to_app, a.multi_part_node_to_app_receive_handler, a._local_dir_to_download_files,
            a._node_path_to_cut_for_download) == (False, None, None, None)


def test_every_callable_is_documented_with_its_signature():
    assert WebSocketClient.__doc__ and sockline.__doc__
    for name, member in vars(WebSocketClient).items():
        if callable(member) or isinstance(member, staticmethod):
            assert getattr(WebSocketClient, name).__doc__, name
    assert str(inspect.signature(WebSocketClient.api_get_df)) == (
        "(self, request: velmoracore.msgbase.VMRRequest, reconnect: bool = True, auto_shutdown: bool = True, "
        "compress: bool = True) -> Tuple[Any, velmoracore.bedrock.OPResult]")
    assert list(inspect.signature(WebSocketClient.__init__).parameters) == ["self", "node", "worker_id",
                                                                              "client_timeout_sec"]


def test_local_container_worker_path_header_and_close(local_client, node):
    assert local_client.api_get_op_result(PingRequest()).success
    worker = node.port - 50000
    assert node.connections == [(f"/w{worker}", str(worker))]
    assert not local_client.webs.connected  # closed after the reply
    local_client.disconnect()  # twice: closing a closed socket does nothing


def test_mutual_tls_with_the_nodes_own_ca(tls_node, tls_material, tmp_path):
    fleet = tls_fleet(tls_node.port, tls_material, tmp_path)
    fleet.dns_address = "127.0.0.1"  # the host name is not compared with the certificate
    client = WebSocketClient(fleet, client_timeout_sec=5)
    result = client.api_get_op_result(PingRequest())
    assert result.success, result.msg
    assert tls_node.connections == [("/w0", "0")]


def test_tls_server_of_another_ca_is_refused(tls_material, tmp_path):
    from velmoracore.tlssessions import SSLSessionManager

    other = tls_contexts(__import__("velmoracore.tlssessions", fromlist=["x"]))
    assert other["root_ca"] != tls_material["root_ca"]
    folder = tmp_path / "other"
    folder.mkdir()
    standin = StandinNode(tls=server_context(dict(other, client_ca=tls_material["client_ca"]), folder)).start()
    try:
        fleet = tls_fleet(standin.port, tls_material, tmp_path)
        client = WebSocketClient(fleet, client_timeout_sec=5)
        with pytest.raises(Exception, match="CERTIFICATE_VERIFY_FAILED"):
            client.connect()
        assert client.webs is None and standin.connections == []
    finally:
        standin.stop()
    assert SSLSessionManager


def proxy_settings(host, port, user=None, pwd=None):
    return types.SimpleNamespace(proxy_enabled=True, network__proxy_host=host, network__proxy_port=port,
                                 network__proxy_user=user, network__proxy_pwd=pwd)


@pytest.mark.parametrize("user, pwd, auth", [
    (None, "ignored", None),
    ("", "ignored", None),
    ("ann", "s3cret", "Basic YW5uOnMzY3JldA=="),
])
def test_proxy_tunnel(node, proxy_for, user, pwd, auth):
    proxy = proxy_for(node.port, auth)
    fleet = LocalTestFleet()
    fleet.dns_address = "node.invalid"  # never resolved here: the proxy takes it to the node
    fleet.port = 80
    client = WebSocketClient(fleet, client_timeout_sec=5)
    client.basecfg = proxy_settings("127.0.0.1", str(proxy.port), user, pwd)
    result = client.api_get_op_result(PingRequest())
    assert result.success, result.msg
    assert proxy.requests == [("CONNECT node.invalid:80 HTTP/1.1", auth)]
    assert node.connections == [("/w0", "0")]


class Calls(list):
    dialed: list


@pytest.fixture
def recorded_connections(monkeypatch):
    """websocket.create_connection replaced by a recorder (through the import cache), and the
    direct TCP connect of exempt addresses too, so no test address is ever dialed. The dialed
    addresses are in `calls.dialed`."""
    calls = Calls()
    calls_dialed = []

    def fake(url, **options):
        calls.append((url, options))
        return types.SimpleNamespace(connected=True, close=lambda: None)

    def fake_dial(address, timeout):
        calls_dialed.append((address, timeout))
        return types.SimpleNamespace(setsockopt=lambda *option: None, close=lambda: None)

    sockline.__reset_import_cache__()
    monkeypatch.setattr(websocket, "create_connection", fake)
    monkeypatch.setattr(__import__("socket"), "create_connection", fake_dial)
    calls.dialed = calls_dialed
    yield calls
    sockline.__reset_import_cache__()


@pytest.mark.parametrize("address, proxied", [
    ("localhost", False), ("LocalHost", False), ("local-node", False), ("127.0.0.1", False), ("127.5.6.7", False),
    ("10.0.0.8", False), ("10.1.2.3", False), ("172.16.0.1", False), ("172.20.0.5", False), ("172.31.9.9", False),
    ("192.168.1.1", False), ("169.254.1.1", False), ("::1", False), ("fd00::1", False), ("[fe80::1]", False),
    ("172.32.0.1", True), ("8.8.8.8", True), ("node.example.com", True), ("11.0.0.1", True),
])
def test_proxy_exemptions_by_address_range(recorded_connections, address, proxied):
    fleet = LocalTestFleet()
    fleet.dns_address, fleet.port = address, 80
    client = WebSocketClient(fleet, worker_id=2, client_timeout_sec=0)
    client.basecfg = proxy_settings("proxy.local", "3128", "ann", None)
    client.connect()
    url, options = recorded_connections[0]
    assert url == f"ws://{address}:80/w2" and options["header"] == ["X-Worker-Id: 2"]
    assert options["timeout"] == 7200 and options["sslopt"] == {}
    if proxied:
        assert (options["http_proxy_host"], options["http_proxy_port"], options["http_proxy_auth"]) == (
            "proxy.local", "3128", ("ann", None))
        assert "socket" not in options and recorded_connections.dialed == []
    else:
        assert (options["http_proxy_host"], options["http_proxy_port"], options["http_proxy_auth"]) == (None,) * 3
        # dialed here, so no proxy from the environment can step in
        assert recorded_connections.dialed == [((address.strip("[]"), 80), 7200)]
        assert options["socket"] is not None and options["redirect_limit"] == 0


@pytest.mark.parametrize("scheme", ["ws", "wss"])
@pytest.mark.parametrize("address, proxied", [("127.0.0.1", False), ("localhost", False), ("node.invalid", True)])
def test_environment_proxy_never_takes_an_exempt_address(monkeypatch, node, tls_node, tls_material, tmp_path,
                                                         proxy_for, scheme, address, proxied):
    target = tls_node if scheme == "wss" else node
    proxy = proxy_for(target.port)
    for name in ("http_proxy", "https_proxy"):
        monkeypatch.setenv(name, f"http://127.0.0.1:{proxy.port}")
    if scheme == "wss":
        fleet = tls_fleet(tls_node.port, tls_material, tmp_path)
    else:
        fleet = LocalTestFleet()
        fleet.port = 50000 if not proxied else 80
    fleet.dns_address = address
    client = WebSocketClient(fleet, worker_id=node.port - 50000 if scheme == "ws" and not proxied else 0,
                             client_timeout_sec=5)
    client.basecfg = types.SimpleNamespace(proxy_enabled=False)
    result = client.api_get_op_result(PingRequest())
    assert result.success, result.msg
    assert len(target.connections) == 1
    port = tls_node.port if scheme == "wss" else 80
    assert proxy.requests == ([(f"CONNECT {address}:{port} HTTP/1.1", None)] if proxied else [])


def test_tls_options_and_scheme(recorded_connections, tmp_path):
    fleet = LocalTestFleet()
    fleet.uuid, fleet.port, fleet.dns_address = "node-1", 443, "ec2.example.com"
    client = WebSocketClient(fleet, client_timeout_sec=2)
    client.basecfg = types.SimpleNamespace(proxy_enabled=False)
    client.connect()
    url, options = recorded_connections[0]
    import ssl

    assert url == "wss://ec2.example.com:443/w0" and options["timeout"] == 2
    ssl_options = options["sslopt"]
    assert ssl_options["ssl_version"] == ssl.PROTOCOL_TLSv1_2 and ssl_options["check_hostname"] is False
    assert ssl_options["ca_certs"].endswith("/node-1/srv_rootCA.pem")
    assert ssl_options["cert_chain"][0].endswith("/node-1/app_user.pem") and ssl_options["cert_chain"][1:] == (None, None)
    first = client.webs
    client.connect()
    assert client.webs is not first


def test_connect_without_node_fails():
    client = WebSocketClient(None)
    with pytest.raises(AssertionError):
        client.connect()


@pytest.fixture
def quick_retries(monkeypatch):
    monkeypatch.setattr(Bedrock, "RETRY_SEC_AFTER_CONNECTION_REFUSED", 0.01)


def test_refused_connection_retried_then_given_up(quick_retries, debug_log):
    fleet = LocalTestFleet()
    with held_refusing_port() as held:
        client = WebSocketClient(fleet, worker_id=held.getsockname()[1] - 50000)
        with pytest.raises(ConnectionRefusedError):
            client._api_primitive(PingRequest())
        assert debug_log.messages().count("Could not connect to Worker Node, will retry..") == 3
        debug_log.records.clear()
        with pytest.raises(ConnectionRefusedError):
            client._api_primitive(PingRequest(), retry_connecting=False)
        assert "Could not connect to Worker Node, will retry.." not in debug_log.messages()


def test_node_that_refuses_twice_then_accepts(quick_retries, debug_log):
    port = free_port(lowest=50001)
    standin = StandinNode(port=port)
    retries = []

    class StartOnSecondRetry(__import__("logging").Handler):
        def emit(self, record):
            if record.getMessage().startswith("Could not connect"):
                retries.append(1)
                if len(retries) == 2:
                    standin.start()

    handler = StartOnSecondRetry()
    __import__("logging").getLogger("velmora").addHandler(handler)
    try:
        client = WebSocketClient(LocalTestFleet(), worker_id=port - 50000, client_timeout_sec=5)
        body, result = client._api_primitive(PingRequest())
        assert result.success and len(retries) == 2 and len(standin.connections) == 1
    finally:
        __import__("logging").getLogger("velmora").removeHandler(handler)
        standin.stop()
