import datetime
import os
import stat
import sys
import textwrap
import time

import pytest

import velmoracore.skyspec as skyspec
from child_programs import all_gone_within, lingering, pid_gone  # noqa: F401
from host_messages import abstract_refusal
from velmoracore.bedrock import SSOException
from velmoracore.skyspec import (ActiveNodeConfig, AWSCloudAuth, AWSFleet, CloudAuth, CloudAuthFactory,
                                 CloudInstanceConfig, CloudInstances, CloudRegions, FleetFactory, LocalCloudAuth,
                                 LocalTestFleet, NodeState)


@pytest.fixture
def aws_files(tmp_path, monkeypatch):
    """AWS configuration in temporary files, every other AWS_* setting cleared (works offline)."""
    for name in list(os.environ):
        if name.startswith("AWS_"):
            monkeypatch.delenv(name)
    config = tmp_path / "config"
    credentials = tmp_path / "credentials"
    config.write_text(textwrap.dedent("""
        [profile keyed]
        region = us-east-1
        [profile notoken]
        region = us-east-1
        [profile sso]
        sso_start_url = https://example.invalid/start
        sso_region = us-east-1
        sso_account_id = 123456789012
        sso_role_name = Admin
        region = us-east-1
    """))
    credentials.write_text(textwrap.dedent("""
        [keyed]
        aws_access_key_id = AKIAKEYED
        aws_secret_access_key = keyedsecret
        aws_session_token = keyedtoken
        [notoken]
        aws_access_key_id = AKIANOTOKEN
        aws_secret_access_key = notokensecret
    """))
    monkeypatch.setenv("AWS_CONFIG_FILE", str(config))
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(credentials))
    monkeypatch.setenv("HOME", str(tmp_path))  # no cached single sign-on token anywhere
    return tmp_path


def test_launch_settings():
    a, b = CloudInstanceConfig(8), CloudInstanceConfig(disk_size=8)
    assert list(vars(a)) == ["uuid", "disk_size", "launch_instance_settings", "key_pair_name", "instance_template",
                             "name", "instance_profile_name"]
    assert a.uuid != b.uuid and len(a.uuid) == 36 and a.uuid[14] == "4"
    assert [a.uuid[i] for i in (8, 13, 18, 23)] == ["-"] * 4
    c = CloudInstanceConfig(8, {"k": 1}, "kp", None, "n", "prof")
    assert c.launch_instance_settings == {"k": 1} and c.get_safe_instance_profile_name() == "prof"
    assert a.get_safe_instance_profile_name() == "" and CloudInstanceConfig(8, instance_profile_name="").get_safe_instance_profile_name() == ""
    with pytest.raises(TypeError):
        CloudInstanceConfig()


def test_credentials_kinds():
    with pytest.raises(TypeError, match=abstract_refusal("CloudAuth", ["get_ready", "is_ready", "to_dict"])):
        CloudAuth()
    local = LocalCloudAuth()
    assert local.to_dict() == {"cloud": "local"} and local.is_ready and str(local) == "Local Cloud Auth - none needed"
    assert local.get_ready() is None
    empty = AWSCloudAuth()
    assert list(vars(empty)) == ["cloud", "aws_profile", "_aws_access_key_id", "_aws_secret_access_key",
                                 "_aws_session_token"]
    assert not empty.is_ready and empty.aws_access_key_id is None and empty.get_ready() is None
    assert empty.to_dict() == {"cloud": "AWS", "aws_access_key_id": None, "aws_secret_access_key": None,
                               "aws_session_token": None, "aws_profile": None}
    assert empty.start_sso_login_process() is None
    assert AWSCloudAuth("", "").is_ready and not AWSCloudAuth("id").is_ready
    two = AWSCloudAuth("id", "secret")
    assert (two.aws_access_key_id, two.aws_secret_access_key, two.aws_session_token, two.aws_profile) == (
        "id", "secret", None, None)
    with pytest.raises(AttributeError):
        two.is_ready = False


def test_text_form_masks_secrets():
    auth = AWSCloudAuth("AKIAX", "verysecretkey", "sessiontoken", "prof")
    text = str(auth)
    assert text == ("aws_access_key_id: AKIAX - aws_secret_access_key: ******** - aws_session_token : ******** - "
                    "aws_profile: prof")
    assert "verysecretkey" not in text and "sessiontoken" not in text
    assert str(AWSCloudAuth("AKIAX")).endswith("aws_secret_access_key: None - aws_session_token : None - aws_profile: None")


def test_keys_from_a_profile(aws_files):
    auth = AWSCloudAuth(aws_profile="keyed")
    assert not auth.is_ready and auth.aws_session_token is None and not auth.is_ready
    assert auth.aws_access_key_id == "AKIAKEYED" and auth.is_ready
    assert (auth.aws_secret_access_key, auth.aws_session_token) == ("keyedsecret", "keyedtoken")
    given = AWSCloudAuth("mine", "minesecret", None, "notoken")
    assert given.aws_access_key_id == "mine"
    given.get_ready()
    assert (given.aws_access_key_id, given.aws_secret_access_key, given.aws_session_token) == (
        "AKIANOTOKEN", "notokensecret", None)


def test_expired_single_sign_on_is_an_sso_exception(aws_files):
    auth = AWSCloudAuth("kept", None, None, "sso")
    with pytest.raises(SSOException) as info:
        auth.get_ready()
    assert "SSO" in str(info.value) or "token" in str(info.value).lower()
    assert auth._aws_access_key_id == "kept"
    with pytest.raises(SSOException):
        str(AWSCloudAuth(aws_profile="sso"))


def test_a_session_without_credentials_is_an_assertion(monkeypatch):
    class NoCredentials:
        def __init__(self, profile_name):
            pass

        def get_credentials(self):
            return None

    import boto3
    monkeypatch.setattr(boto3, "Session", NoCredentials)
    with pytest.raises(AssertionError):
        AWSCloudAuth(aws_profile="x").get_ready()


@pytest.fixture
def fake_aws(tmp_path, monkeypatch, lingering):
    """An `aws` program first on PATH that records its arguments and behaves as FAKE_AWS says; with
    FAKE_AWS_LINGER set it first leaves a child of its own holding its output (a browser opener),
    one that ignores SIGTERM as the program then does when it is "noterm"."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "aws.log"
    program = bin_dir / "aws"
    program.write_text(textwrap.dedent(f"""\
        #!{sys.executable}
        import os, sys, time
        with open({str(log)!r}, "a") as f:
            f.write(" ".join(sys.argv[1:]) + "\\n")
        mode = os.environ.get("FAKE_AWS", "ok")
        print("login output for", sys.argv[-1], flush=True)
        if os.environ.get("FAKE_AWS_LINGER") == "noterm":
            exec({lingering.code(30, ignore_term=True)!r})
        elif os.environ.get("FAKE_AWS_LINGER"):
            exec({lingering.code(30)!r})
        if mode == "hang":
            time.sleep(60)
        sys.exit(3 if mode == "fail" else 0)
    """))
    program.chmod(program.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    return log


def test_login_in_the_foreground(fake_aws, monkeypatch):
    auth = AWSCloudAuth(aws_profile="dev profile")
    assert auth._start_sso_login_process_sync() is None
    assert fake_aws.read_text() == "sso login --profile dev profile\n"
    monkeypatch.setenv("FAKE_AWS", "fail")
    with pytest.raises(SSOException, match="exit status 3.*login output for dev profile"):
        auth._start_sso_login_process_sync()


@pytest.mark.parametrize("linger", ["", "1", "noterm"])  # a child of its own holds the output open
def test_login_time_out_stops_the_program(fake_aws, monkeypatch, lingering, linger):
    """At the time-out the program is ended with everything it started, also what ignores SIGTERM."""
    monkeypatch.setenv("FAKE_AWS", "hang")
    monkeypatch.setenv("FAKE_AWS_LINGER", linger)
    monkeypatch.setattr(skyspec, "__sso_login_timeout_secs__", 1)
    started = time.monotonic()
    with pytest.raises(SSOException, match="did not end within 1 seconds.*login output for p"):
        AWSCloudAuth(aws_profile="p")._start_sso_login_process_sync()
    assert time.monotonic() - started < 10
    assert len(lingering.children()) == (1 if linger else 0)
    assert all_gone_within(lingering.children(), 3)


@pytest.mark.parametrize("mode, failure", [("ok", None), ("fail", "exit status 3")])
def test_login_ends_with_the_program_not_with_its_opener(fake_aws, monkeypatch, lingering, mode, failure):
    """The program ends at once, a child of its own keeps its output open: the program's own exit
    is the login's outcome, known well before the time-out."""
    monkeypatch.setenv("FAKE_AWS", mode)
    monkeypatch.setenv("FAKE_AWS_LINGER", "1")
    monkeypatch.setattr(skyspec, "__sso_login_timeout_secs__", 10)
    started = time.monotonic()
    if failure:
        with pytest.raises(SSOException, match=f"{failure}.*login output for p"):
            AWSCloudAuth(aws_profile="p")._start_sso_login_process_sync()
    else:
        assert AWSCloudAuth(aws_profile="p")._start_sso_login_process_sync() is None
    assert time.monotonic() - started < 8
    assert not any(pid_gone(pid) for pid in lingering.children())  # the opener is left to do its work


def test_login_program_missing(monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(SSOException, match="could not be started"):
        AWSCloudAuth(aws_profile="p")._start_sso_login_process_sync()


def test_login_in_the_background_is_a_daemon(fake_aws, monkeypatch):
    import threading
    started = []
    real = threading.Thread

    def recording(*args, **kwargs):
        thread = real(*args, **kwargs)
        started.append(thread)
        return thread

    monkeypatch.setattr(threading, "Thread", recording)
    AWSCloudAuth(aws_profile="bg").start_sso_login_process()
    assert len(started) == 1 and started[0].daemon
    started[0].join(30)
    assert fake_aws.read_text() == "sso login --profile bg\n"


@pytest.mark.parametrize("d, kind", [
    ({"cloud": "aws", "aws_access_key_id": "a", "aws_secret_access_key": "b", "aws_session_token": None,
      "aws_profile": None}, AWSCloudAuth),
    ({"cloud": "LoCaL"}, LocalCloudAuth),
])
def test_auth_factory(d, kind):
    assert type(CloudAuthFactory.from_dict(d)) is kind


@pytest.mark.parametrize("d, error, text", [
    ({"cloud": None}, SystemError, "Unknown cloud None"),
    ({"cloud": "gcp"}, SystemError, "Unknown cloud gcp"),
    ({"cloud": "AWS", "aws_access_key_id": "a", "aws_secret_access_key": "b", "aws_session_token": None},
     KeyError, "'aws_profile'"),
    ([], TypeError, "Argument 'd' has incorrect type (expected dict, got list)"),
])
def test_auth_factory_failures(d, error, text):
    with pytest.raises(error) as info:
        CloudAuthFactory.from_dict(d)
    assert str(info.value) == text


def test_active_node_configuration_round_trips():
    region = CloudRegions.find("AWS", "eu-west-1")
    node = AWSFleet(region, "i-7", CloudInstances.find("AWS", "g5.xlarge"), "u", "n", "h", NodeState.RUNNING,
                    "profile", "kp")
    node.ready, node.worker_id_list, node.system_stat = True, [1, 2], {"CPU_CORES": 3}
    config = ActiveNodeConfig(node, AWSCloudAuth("a", "b", "c", None))
    back = ActiveNodeConfig.from_dict(config.to_dict())
    assert type(back.node) is AWSFleet and back.node == node
    for field in ("instance_id", "uuid", "name", "dns_address", "state", "key_pair_name", "instance_profile_name",
                  "port"):
        assert getattr(back.node, field) == getattr(node, field), field
    assert back.node.region.to_dict() == region.to_dict() and back.node.instance_type_def is node.instance_type_def
    assert (back.node.ready, back.node.worker_id_list, back.node.system_stat) == (False, [], None)
    assert back.auth.to_dict() == config.auth.to_dict()

    local = ActiveNodeConfig(LocalTestFleet(use_proxy=True), LocalCloudAuth()).to_dict()
    assert local["auth"] == {"cloud": "local"}
    rebuilt = ActiveNodeConfig.from_dict(local).node
    assert type(rebuilt) is LocalTestFleet and rebuilt.use_proxy is True and rebuilt.port == 443
    del local["node"]["key_pair_name"]
    assert type(FleetFactory.from_dict(local["node"])) is LocalTestFleet


def test_fleet_factory_failures():
    good = AWSFleet(CloudRegions.find("AWS", "us-east-1"), "i", None, "u", "n", "h").to_dict()
    with pytest.raises(SystemError, match="Cold not find AWS nope"):
        FleetFactory.from_dict(dict(good, instance_type_name="nope", region={}))
    with pytest.raises(SystemError, match="Unknown cloud gcp"):
        FleetFactory.from_dict(dict(good, region=dict(good["region"], cloud="gcp")))
    with pytest.raises(AssertionError):
        FleetFactory.from_dict(dict(good, region=dict(good["region"], cloud="aws")))
    with pytest.raises(ValueError, match="running is not a valid Worker Node state"):
        FleetFactory.from_dict(dict(good, state="running"))
    with pytest.raises(KeyError, match="auth"):
        ActiveNodeConfig.from_dict({"node": good})
    with pytest.raises(TypeError, match="Argument 'd'"):
        ActiveNodeConfig.from_dict({"node": [], "auth": {}})
