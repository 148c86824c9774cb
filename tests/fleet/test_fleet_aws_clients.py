import threading
import time

import boto3
import pytest
from botocore.config import Config
from botocore.exceptions import ProfileNotFound

import velmoracore.fleet as fleet
from velmoracore.fleet import AWSNodeManager
from velmoracore.skyspec import AWSCloudAuth, LocalCloudAuth

from fleet_support import REGION


@pytest.mark.parametrize("auth, made_with", [
    (AWSCloudAuth(aws_profile="work", aws_access_key_id="k", aws_secret_access_key="s"), {"profile_name": "work"}),
    (AWSCloudAuth(aws_profile="", aws_access_key_id="k", aws_secret_access_key="s", aws_session_token="t"),
     {"aws_access_key_id": "k", "aws_secret_access_key": "s", "aws_session_token": "t"}),
    (AWSCloudAuth(aws_access_key_id="k", aws_secret_access_key="s"),
     {"aws_access_key_id": "k", "aws_secret_access_key": "s", "aws_session_token": None}),
])
def test_session_from_profile_or_keys(sessions, auth, made_with):
    AWSNodeManager._create_session(auth)
    assert sessions.made == [("session", made_with)]


@pytest.mark.parametrize("proxy, disable_check, pair, proxies, verify", [
    (False, True, None, {}, True),
    (True, True, ("http://p:1", "http://p:2"), {"http": "http://p:1", "https": "http://p:2"}, False),
    (True, False, ("http://p:1", "http://p:2"), {"http": "http://p:1", "https": "http://p:2"}, True),
    (True, True, (None, None), {"http": None, "https": None}, False),
])
def test_client_settings(sessions, settings, proxy, disable_check, pair, proxies, verify):
    manager = AWSNodeManager()
    manager.basecfg = settings(proxy_enabled=proxy, network__disable_ssl_check=disable_check,
                               get_proxy_conf_tuple=lambda: pair)
    manager._get_client(REGION, AWSCloudAuth(aws_access_key_id="k", aws_secret_access_key="s"))
    (_, service, made), = [m for m in sessions.made if m[0] == "client"]
    assert service == "ec2" and made["region_name"] == "us-east-1" and made["verify"] is verify
    config = made["config"]
    assert isinstance(config, Config) and config.proxies == proxies
    assert config.retries == {"total_max_attempts": 1, "mode": "standard"}


def test_real_client_sends_each_request_once(no_machine_aws):
    client = AWSNodeManager()._get_client(REGION, AWSCloudAuth(aws_access_key_id="k", aws_secret_access_key="s"))
    assert client.meta.region_name == "us-east-1" and client.meta.config.retries["total_max_attempts"] == 1


def test_failing_session_releases_the_lock(no_machine_aws):
    manager = AWSNodeManager()
    with pytest.raises(ProfileNotFound):
        manager._get_client(REGION, AWSCloudAuth(aws_profile="nowhere"))
    assert not fleet.aws_node_manager_client_lock.locked()
    assert manager._get_client(REGION, AWSCloudAuth(aws_access_key_id="k", aws_secret_access_key="s"))


def test_sessions_and_clients_are_made_one_at_a_time(monkeypatch, no_machine_aws):
    inside, overlaps, windows = [0], [], []
    real = boto3.Session

    class SlowSession(real):
        def __init__(self, **kwargs):
            inside[0] += 1
            overlaps.append(inside[0])
            start = time.monotonic()
            time.sleep(0.2)
            super().__init__(**kwargs)
            windows.append((start, time.monotonic()))
            inside[0] -= 1

    monkeypatch.setattr(boto3, "Session", SlowSession)
    auth = AWSCloudAuth(aws_access_key_id="k", aws_secret_access_key="s")
    clients = []
    threads = [threading.Thread(target=lambda: clients.append(AWSNodeManager()._get_client(REGION, auth)))
               for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert not any(t.is_alive() for t in threads)
    assert len(clients) == 2 and clients[0] is not clients[1]
    assert overlaps == [1, 1]
    (a0, a1), (b0, b1) = sorted(windows)
    assert a1 <= b0


@pytest.mark.parametrize("call", [
    lambda m, auth: m.list_instances(REGION, auth, "ann"),
    lambda m, auth: m.list_instances(REGION),
    lambda m, auth: m.stop_node(REGION, auth, "i-1"),
    lambda m, auth: m.terminate_node(REGION, auth, "i-1"),
    lambda m, auth: m.start_node(REGION, auth, "i-1"),
    lambda m, auth: m.create_key_pair(REGION, auth, "k", "ann"),
    lambda m, auth: m.delete_key_pair(REGION, auth, "k"),
    lambda m, auth: m.list_instance_templates(REGION, auth),
    lambda m, auth: m._get_default_vpc_id(REGION, auth),
    lambda m, auth: m._get_security_group_id(REGION, auth, "g"),
    lambda m, auth: m._launch_node(region=REGION, auth=auth, instance_type_def=None, instance_config=None,
                                   security_group_id="sg", username="ann"),
])
def test_other_credentials_are_refused_before_any_session(sessions, call):
    with pytest.raises(AssertionError):
        call(AWSNodeManager(), LocalCloudAuth())
    assert sessions.made == []


# A child forked while another thread makes a client (the process-wide lock held) makes its own.
FORK_WHILE_MAKING_A_CLIENT = """
import os, sys, threading
import velmoracore.fleet as fleet
lock = fleet.aws_node_manager_client_lock
taken, done = threading.Event(), threading.Event()
def making():
    with lock:
        taken.set()
        done.wait()
threading.Thread(target=making, daemon=True).start()
taken.wait()
pid = os.fork()
if pid == 0:
    os._exit(0 if lock.acquire(timeout=10) else 1)
_, status = os.waitpid(pid, 0)
done.set()
print(os.waitstatus_to_exitcode(status))
"""


def test_a_child_forked_while_a_client_is_made_can_make_its_own(python_run):
    done = python_run(FORK_WHILE_MAKING_A_CLIENT, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "0"
