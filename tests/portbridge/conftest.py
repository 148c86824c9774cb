"""Fixtures of the tunnel tests: a real OpenSSH server on loopback, an HTTP service behind it and
an `ssh` first on PATH that reaches that server.

The tunnel's command names neither a port nor a user of this machine ("ubuntu@<host>"), so the
`ssh` put first on PATH adds the server's port and logs in as the user running the tests; every
other argument reaches the real client unchanged.
"""
import os
import shutil
import subprocess
import sys

import pytest

import velmoracore.portbridge as portbridge
from tunnel_support import SSH, SSHD, SshServer, gone, wait_for, write_script
from velmoracore.bedrock import Bedrock


@pytest.fixture(scope="session")
def ssh_server(tmp_path_factory):
    if not (os.path.exists(SSHD) and SSH):
        pytest.skip("OpenSSH (client and server) is not installed")
    server = SshServer(tmp_path_factory.mktemp("sshd"))
    server.start()
    yield server
    server.stop()


@pytest.fixture
def ssh_on_path(ssh_server, tmp_path, monkeypatch):
    """An `ssh` first on PATH reaching the test server; returns the folder it is in."""
    folder = tmp_path / "bin"
    folder.mkdir()
    user = subprocess.run(["id", "-un"], capture_output=True, text=True, check=True).stdout.strip()
    write_script(folder / "ssh", f'#!/bin/sh\nexec {SSH} -F /dev/null -p {ssh_server.port} -l {user} "$@"\n')
    monkeypatch.setenv("PATH", f"{folder}{os.pathsep}{os.environ['PATH']}")
    return folder


@pytest.fixture
def key_file(ssh_server, tmp_path):
    """A copy of the client key (owner-only), in a folder of its own as a node's key would be."""
    folder = tmp_path / "node files"
    folder.mkdir()
    key = folder / "srv_aws.pem"
    shutil.copyfile(ssh_server.client_key, key)
    key.chmod(0o600)
    return key


@pytest.fixture(scope="session")
def http_service():
    """A small HTTP service on loopback (the node's service behind the tunnel), in a process of its
    own; its port."""
    program = os.path.join(os.path.dirname(__file__), os.pardir, "helpers", "http_service.py")
    proc = subprocess.Popen([sys.executable, program], stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.strip().isdigit(), f"the HTTP service did not start (exit code {proc.poll()})"
        yield int(line)
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()


@pytest.fixture
def quick(monkeypatch):
    """Short keep-alive cycles and waits, so a test sees restarts and give-ups in moments."""
    monkeypatch.setattr(Bedrock, "TEST_TUNNEL_CONNECTION_SEC", 0.1)
    monkeypatch.setattr(Bedrock, "TEST_TUNNEL_HTTP_CONNECTION_NTH_TIME", 2)
    monkeypatch.setattr(portbridge, "__http_detection_wait_secs__", 0.05)
    monkeypatch.setattr(portbridge, "__probe_timeout_secs__", 1.0)
    monkeypatch.setattr(portbridge, "__restart_backoff_max_secs__", 0.4)
    monkeypatch.setattr(portbridge, "__service_poll_secs__", 0.05)


@pytest.fixture(autouse=True)
def no_environment_proxy(monkeypatch):
    for name in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def tunnels():
    """Tunnels a test makes; every one is disconnected and its threads seen ending afterwards."""
    made = []
    yield made
    for t in made:
        t.disconnect()
    for t in made:
        wait_for(lambda: gone(t.ssh_proc) and not t._keep_alive_running)
