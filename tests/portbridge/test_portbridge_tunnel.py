import http.server
import os
import socket
import threading
import urllib.request

import pytest

import velmoracore.portbridge as portbridge
from child_programs import all_gone_within, lingering  # noqa: F401
from tunnel_support import free_port, gone, keep_alive_threads, listening, pid_gone, wait_for, write_script
from velmoracore.basecfg import Basecfg
from velmoracore.bedrock import Bedrock
from velmoracore.portbridge import Portbridge


def tunnel(local_port=9000, remote_port=8888, key_path="/keys/srv_aws.pem", **kw):
    return Portbridge("jupyter_lab", "i-1", "node.example", key_path, remote_port, local_port, **kw)


def proxy(monkeypatch, enabled, option):
    monkeypatch.setattr(Basecfg, "proxy_enabled", property(lambda self: enabled))
    monkeypatch.setattr(Basecfg, "get_proxy_conf_for_ssh", lambda self: option)


# ---- the command ---------------------------------------------------------------------------------

def test_fields_in_order_and_command(monkeypatch):
    proxy(monkeypatch, False, None)
    t = tunnel()
    assert list(vars(t))[:18] == [
        "logger", "basecfg", "ssh_proc", "svc_name", "instance_id", "host_dns", "key_path", "remote_port",
        "local_port", "keep_alive", "keep_alive_thread_working", "open_browser", "ssh_conn_str",
        "is_http_connection", "healthy_connection", "start_disconnect", "std_out", "std_err"]
    assert (t.ssh_proc, t.keep_alive, t.open_browser, t.start_disconnect, t.std_out, t.std_err) == (
        None, True, False, False, b"", b"")
    assert t.ssh_conn_str == [
        "ssh", "-N", "-C", "-L", "127.0.0.1:9000:localhost:8888", "ubuntu@node.example",
        "-o", "StrictHostKeyChecking=accept-new", "-o", 'UserKnownHostsFile="/keys/known_hosts"',
        "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-o", "ServerAliveInterval=15",
        "-o", "ServerAliveCountMax=3", "-i", "/keys/srv_aws.pem"]


@pytest.mark.parametrize("enabled, option, words", [
    (False, "-o ProxyCommand=x", []),
    (True, None, []),
    (True, "", []),
    (True, "-o 'ProxyCommand=nc -X connect -x proxy:3128 %h %p'",
     ["-o", "ProxyCommand=nc -X connect -x proxy:3128 %h %p"]),
    (True, '-o "ProxyCommand=a $HOME `b`"', ["-o", "ProxyCommand=a $HOME `b`"]),
])
def test_proxy_words_come_last(monkeypatch, enabled, option, words):
    proxy(monkeypatch, enabled, option)
    cmd = tunnel().ssh_conn_str
    assert cmd[cmd.index("-i") + 2:] == words


def test_no_compression_and_awkward_key_path(monkeypatch):
    proxy(monkeypatch, False, None)
    path = "/a b/it's \"%d\"/key.pem"
    cmd = tunnel(key_path=path, compress=False).ssh_conn_str
    assert "-C" not in cmd and cmd[cmd.index("-i") + 1] == path
    assert 'UserKnownHostsFile="/a b/it\'s \\"%%d\\"/known_hosts"' in cmd


@pytest.mark.parametrize("debug", [False, True])
def test_command_logged_only_in_developer_mode(monkeypatch, core_debug_log, debug):
    monkeypatch.setattr(Bedrock, "DEBUG", debug)
    t = tunnel()
    expected = ["Opening SStunnel using command:" + " ".join(t.ssh_conn_str)] if debug else []
    assert [m for m in core_debug_log.messages() if m.startswith("Opening")] == expected


@pytest.mark.parametrize("field", ["svc_name", "instance_id", "host_dns", "key_path"])
def test_text_arguments_are_checked(field):
    args = dict(svc_name="s", instance_id="i", host_dns="h", key_path="k", remote_port=1, local_port=2)
    args[field] = 7
    with pytest.raises(TypeError, match=field):
        Portbridge(**args)


# ---- probes ------------------------------------------------------------------------------------

def raw_http_server(reply):
    """A listener answering every connection with `reply`; its port."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen()

    def serve():
        while True:
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            with conn:
                conn.recv(4096)
                conn.sendall(reply)

    threading.Thread(target=serve, daemon=True).start()
    return srv


@pytest.mark.parametrize("reply, healthy", [
    (b"HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n", True),
    (b"HTTP/1.1 200 OK\r\nServer: x\r\nConnection: close\r\n\r\n", True),
    (b"HTTP/1.1 200 OK\r\nserver: x\r\nConnection: close\r\n\r\n", False),
    (b"not http at all\r\n\r\n", False),
])
def test_http_probe(reply, healthy):
    srv = raw_http_server(reply)
    try:
        port = srv.getsockname()[1]
        assert Portbridge.test_http_connection_on_port(port) is healthy
        assert Portbridge.test_tcp_connection_on_port(port) is True
    finally:
        srv.close()


def test_probes_of_a_dead_port_and_a_stalled_service(monkeypatch):
    port = free_port()
    assert Portbridge.test_tcp_connection_on_port(port) is False
    assert Portbridge.test_http_connection_on_port(port) is False
    # A listener that never answers: the probe's time-out ends the wait.
    monkeypatch.setattr(portbridge, "__probe_timeout_secs__", 0.2)
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen()
    try:
        assert Portbridge.test_http_connection_on_port(srv.getsockname()[1]) is False
    finally:
        srv.close()


def test_http_probe_ignores_proxy_of_the_environment(monkeypatch):
    # A "proxy" that answers everything like a web server: asking it would look healthy.
    srv = raw_http_server(b"HTTP/1.1 502 Bad Gateway\r\nServer: proxy\r\nConnection: close\r\n\r\n")
    try:
        address = f"http://127.0.0.1:{srv.getsockname()[1]}"
        for name in ("HTTP_PROXY", "http_proxy", "ALL_PROXY"):
            monkeypatch.setenv(name, address)
        monkeypatch.delenv("NO_PROXY", raising=False)
        monkeypatch.delenv("no_proxy", raising=False)
        assert Portbridge.test_http_connection_on_port(free_port()) is False
    finally:
        srv.close()


# ---- connect and disconnect without a server ---------------------------------------------------------

def test_disconnect_before_connect_and_twice(core_debug_log):
    t = tunnel()
    t.disconnect()
    t.disconnect()
    assert t.start_disconnect is True and t.ssh_proc is None
    assert core_debug_log.messages() == []


def test_missing_ssh_program(monkeypatch, tmp_path, core_debug_log, tunnels):
    monkeypatch.setenv("PATH", str(tmp_path))
    t = tunnel(keep_alive=False)
    tunnels.append(t)
    t._connect_worker()
    assert t.ssh_proc is None and t.std_out == b""
    assert b"No such file or directory" in t.std_err
    assert core_debug_log.messages()[-1] == "Stopped TCP tunnel. std_out: std_err:" + t.std_err.decode()


def test_connect_without_keep_alive_opens_browser(monkeypatch, tmp_path, core_debug_log, tunnels):
    write_script(tmp_path / "ssh", "#!/bin/sh\nexit 0\n")
    monkeypatch.setenv("PATH", str(tmp_path))
    opened = []
    monkeypatch.setattr("webbrowser.open_new_tab", opened.append)
    t = tunnel(keep_alive=False, open_browser=True)
    tunnels.append(t)
    t.connect()
    assert opened == ["http://localhost:9000/"]
    wait_for(lambda: "Stopped TCP tunnel. std_out: std_err:" in core_debug_log.messages())
    assert "Keeping tcp tunnel alive" not in core_debug_log.messages()
    assert not t._keep_alive_running and t.keep_alive_thread_working is False


def test_ssh_that_ends_is_over_while_its_proxy_helper_holds_the_pipes(monkeypatch, tmp_path, lingering, tunnels):
    """ssh ends (here it fails at once); a helper it started, as a proxy command is, keeps its output
    open: the tunnel's process is over all the same, with what ssh wrote."""
    import sys
    import time

    write_script(tmp_path / "ssh", f"#!{sys.executable}\nimport sys\n{lingering.code(30)}"
                                   "sys.stderr.write('ssh: connect to host refused\\n')\nsys.exit(255)\n")
    monkeypatch.setenv("PATH", str(tmp_path))
    t = tunnel(keep_alive=False)
    tunnels.append(t)
    started = time.monotonic()
    t._connect_worker()
    assert time.monotonic() - started < 10
    assert t.std_err == b"ssh: connect to host refused\n" and t.ssh_proc.returncode == 255


def test_disconnect_ends_ssh_with_its_proxy_helper(monkeypatch, tmp_path, lingering, tunnels):
    """A helper that ssh started (a proxy command) goes with the tunnel's ssh at disconnect."""
    import sys

    write_script(tmp_path / "ssh", f"#!{sys.executable}\nimport time\n{lingering.code(60)}time.sleep(60)\n")
    monkeypatch.setenv("PATH", str(tmp_path))
    t = tunnel(keep_alive=False)
    tunnels.append(t)
    t.connect()
    wait_for(lambda: lingering.children() and t.ssh_proc is not None)
    ssh = t.ssh_proc
    t.disconnect()
    wait_for(lambda: gone(ssh), timeout=5)
    assert all_gone_within(lingering.children(), 3)


def test_processes_end_when_the_interpreter_exits(tmp_path, python_run):
    pid_file = tmp_path / "pid"
    write_script(tmp_path / "ssh", f"#!/bin/sh\necho $$ > '{pid_file}'\nexec sleep 600\n")
    done = python_run(f"""
        import os, time
        from velmoracore.portbridge import Portbridge
        t = Portbridge("mlflow", "i-1", "h", "/k/key.pem", 5000, 5500, keep_alive=False)
        t.connect()
        deadline = time.monotonic() + 20
        while not os.path.exists({str(pid_file)!r}) and time.monotonic() < deadline:
            time.sleep(0.02)
        keep = t  # not finalised before the exit hook
        """, env={"PATH": f"{tmp_path}{os.pathsep}{os.environ['PATH']}"})
    assert done.returncode == 0, done.stderr
    pid = int(pid_file.read_text())
    wait_for(lambda: pid_gone(pid))


def test_keep_alive_backs_off_and_gives_up(monkeypatch, tmp_path, quick, core_debug_log, tunnels):
    # ssh fails at once every time: the tunnel is never healthy.
    write_script(tmp_path / "ssh", "#!/bin/sh\necho 'ssh: connect to host refused' >&2\nexit 255\n")
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.setattr(Bedrock, "TRY_RECONNECTING_FOR_SEC", 1)
    t = tunnel(local_port=free_port())
    waits = []
    real_wake = t._wake

    class Recorded:
        def wait(self, secs):
            waits.append(secs)
            return real_wake.wait(min(secs, 0.05))

        def __getattr__(self, name):
            return getattr(real_wake, name)

    t._wake = Recorded()
    tunnels.append(t)
    t.connect()
    wait_for(lambda: any(m.startswith("Cannot reconnect") for m in core_debug_log.messages()))
    wait_for(lambda: not t._keep_alive_running)
    messages = core_debug_log.messages()
    assert "Cannot reconnect tcp tunnel jupyter_lab for 1 seconds. Giving up" in messages
    assert t.keep_alive_thread_working is False and t.healthy_connection is False
    assert messages.count("Connection issue detected") >= 2
    assert b"connect to host refused" in t.std_err
    cycles = waits[1:]  # the first wait is the HTTP detection's
    assert cycles[:4] == [0.1, 0.2, 0.4, 0.4]


# ---- through a real ssh server -------------------------------------------------------------------------

def get(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=5) as r:
        return r.read()


@pytest.mark.usefixtures("ssh_on_path", "quick")
def test_tunnel_up_killed_restored_and_disconnected(http_service, key_file, core_debug_log, tunnels, monkeypatch):
    # The service is recognised as HTTP when the forward is up by the end of the detection wait.
    monkeypatch.setattr(portbridge, "__http_detection_wait_secs__", 3.0)
    local = free_port()
    t = Portbridge("jupyter_lab", "i-1", "127.0.0.1", str(key_file), http_service, local)
    tunnels.append(t)
    t.connect()
    wait_for(lambda: listening(local))
    assert get(local) == b"hello through the tunnel"
    wait_for(lambda: t.keep_alive_thread_working)
    assert t.is_http_connection is True
    assert "HTTP connection detected" in core_debug_log.messages()
    assert (key_file.parent / "known_hosts").read_text().startswith("[127.0.0.1]:")
    assert len(keep_alive_threads()) == 1

    # The forward dies: the keep-alive notices and brings it back.
    first = t.ssh_proc
    first.kill()
    wait_for(lambda: t.ssh_proc is not first and listening(local))
    assert get(local) == b"hello through the tunnel"
    assert "Connection issue detected" in core_debug_log.messages()

    t.disconnect()
    wait_for(lambda: gone(t.ssh_proc) and not t._keep_alive_running)
    assert t.keep_alive_thread_working is False and not listening(local)
    wait_for(lambda: not keep_alive_threads())


@pytest.mark.usefixtures("ssh_on_path", "quick")
def test_disconnects_racing_connects_leave_nothing_running(http_service, key_file, tunnels):
    local = free_port()
    t = Portbridge("mlflow", "i-2", "127.0.0.1", str(key_file), http_service, local)
    tunnels.append(t)
    started = []
    for _ in range(5):
        t.connect()
        t.connect()  # a second connect starts no second keep-alive and no second process
        started.append(t.ssh_proc)
        threading.Thread(target=t.disconnect).start()
        t.disconnect()
        wait_for(lambda: gone(t.ssh_proc) and not t._keep_alive_running)
        wait_for(lambda: not keep_alive_threads())
    # After all that, a connect still works.
    t.connect()
    wait_for(lambda: listening(local))
    assert get(local) == b"hello through the tunnel"
    assert len(keep_alive_threads()) == 1
    procs = [p for p in {id(p): p for p in started + [t.ssh_proc] if p is not None}.values()]
    assert sum(1 for p in procs if p.poll() is None) == 1


@pytest.mark.usefixtures("ssh_on_path")
def test_changed_host_key_is_refused(ssh_server, http_service, key_file, core_debug_log, tunnels):
    local = free_port()
    t = Portbridge("airflow", "i-3", "127.0.0.1", str(key_file), http_service, local, keep_alive=False)
    tunnels.append(t)
    t.connect()
    wait_for(lambda: listening(local))
    t.disconnect()
    wait_for(lambda: gone(t.ssh_proc))
    ssh_server.new_host_key()
    t.connect()
    wait_for(lambda: t.ssh_proc is not None and gone(t.ssh_proc) and b"identification" in t.std_err.lower())
    assert b"Host key verification failed" in t.std_err
    assert not listening(local)


def test_http_probe_every_sixth_healthy_cycle(monkeypatch, tmp_path, quick, tunnels):
    # The "forward" is a local HTTP service itself, kept up by an ssh that only waits.
    heads = []

    class Counting(http.server.BaseHTTPRequestHandler):
        def do_HEAD(self):
            heads.append(len(waits))
            self.send_response(200)
            self.send_header("Server", "counting")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Counting)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    write_script(tmp_path / "ssh", "#!/bin/sh\nexec sleep 600\n")
    monkeypatch.setenv("PATH", f"{tmp_path}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setattr(Bedrock, "TEST_TUNNEL_HTTP_CONNECTION_NTH_TIME", 6)
    waits = []
    try:
        t = tunnel(local_port=server.server_address[1])
        tunnels.append(t)
        real_wake = t._wake

        class Recorded:
            def wait(self, secs):
                waits.append(secs)
                if len(waits) == 21:
                    t.disconnect()
                return real_wake.wait(0.01)

            def __getattr__(self, name):
                return getattr(real_wake, name)

        t._wake = Recorded()
        t.connect()
        wait_for(lambda: not t._keep_alive_running)
        # waits[0] is the detection's; cycle n ends with waits[n]: probes in cycles 7, 13 and 19.
        assert heads == [1, 7, 13, 19]
        assert t.is_http_connection is True and t.healthy_connection is True
    finally:
        server.shutdown()
        server.server_close()
