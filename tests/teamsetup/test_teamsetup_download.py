"""TeamsetupCloudManager: the S3 client it makes and the reads through it (moto)."""
import boto3
import pytest
from botocore.exceptions import ClientError, EndpointConnectionError

import velmoracore.teamsetup as teamsetup
from velmoracore.skyspec import AWSCloudAuth, LocalCloudAuth
from velmoracore.teamsetup import OrgConfigDownloadError, TeamsetupCloudManager

KEYS = AWSCloudAuth(aws_access_key_id="AKIAKEY", aws_secret_access_key="secret")


class RecordingSession:
    made = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs

    def client(self, service, **kwargs):
        RecordingSession.made.append((self.kwargs, service, kwargs))
        return "client"


@pytest.mark.parametrize(
    "host, disable_check, config, verify",
    [
        ("", False, None, True),
        ("", True, None, True),  # without a proxy the check cannot be switched off
        ("proxy.example", False, {"http": "http://proxy.example:3128", "https": "http://proxy.example:3128"}, True),
        ("proxy.example", True, {"http": "http://proxy.example:3128", "https": "http://proxy.example:3128"}, False),
    ],
)
def test_client_settings(cfg, memory_keyring, monkeypatch, region, host, disable_check, config, verify, caplog):
    cfg.network__proxy_host = host
    cfg.network__proxy_port = "3128"
    cfg.network__disable_ssl_check = disable_check
    RecordingSession.made = []
    monkeypatch.setattr(boto3, "Session", RecordingSession)
    auth = AWSCloudAuth(aws_access_key_id="ASIA", aws_secret_access_key="s", aws_session_token="tok")
    m = TeamsetupCloudManager(region, auth)
    assert list(vars(m)) == ["basecfg", "logger", "_region", "_auth", "_iamdesk", "_s3_client"]
    assert m.basecfg is cfg and m.logger.name == "Teamsetup" and isinstance(m._iamdesk, teamsetup.Iamdesk)
    ((session_args, service, kwargs),) = RecordingSession.made
    assert session_args == {} and service == "s3"
    made_config = kwargs.pop("config")
    assert (made_config.proxies if made_config is not None else None) == config
    assert kwargs == {"region_name": "us-east-1", "aws_access_key_id": "ASIA", "aws_secret_access_key": "s",
                      "aws_session_token": "tok", "verify": verify}
    assert ("turned off" in caplog.text) == (not verify)


def test_only_aws_credentials(cfg, region):
    with pytest.raises(AssertionError):
        TeamsetupCloudManager(region, LocalCloudAuth())


@pytest.fixture
def reader(cfg, s3, region):
    return TeamsetupCloudManager(region, KEYS)


@pytest.mark.parametrize(
    "body, text",
    [(b"", ""), ("grüße\r\n".encode("utf-8"), "grüße\r\n")],
)
def test_object_text(reader, s3, body, text):
    s3.put("k", body)
    assert reader.get_config_text(s3.uri("k")) == text
    assert reader.fetch_config_text(s3.uri("k")) == text


@pytest.mark.parametrize(
    "address, warned",
    [
        ("s3://org-bucket/", False),   # no key: no request
        ("s3://org-bucket/missing", True),  # S3 says there is no such object
        ("s3://no-such-bucket/k", True),
        ("https://elsewhere/k", True),  # not an S3 address
        (None, True),
    ],
)
def test_absent_objects_answer_none_in_both_forms(reader, s3, address, warned, caplog):
    assert reader.get_config_text(address) is None
    assert reader.fetch_config_text(address) is None
    assert ("Could not read from uri : " + str(address) in caplog.text) == warned


@pytest.mark.parametrize(
    "failure",
    [
        EndpointConnectionError(endpoint_url="https://s3.amazonaws.com"),
        ClientError({"Error": {"Code": "Throttling", "Message": "slow down"}}, "GetObject"),
        ClientError({"Error": {"Code": "AccessDenied", "Message": "no"}}, "GetObject"),
        None,  # content that is not UTF-8
    ],
)
def test_failed_reads(cfg, s3, region, faults, failure, caplog):
    s3.put("k", b"\xff\xfe")
    if failure is not None:
        faults.failing["k"] = failure
    m = teamsetup.TeamsetupCloudManager(region, KEYS)
    assert m.get_config_text(s3.uri("k")) is None
    with pytest.raises(OrgConfigDownloadError, match="from s3://org-bucket/k") as raised:
        m.fetch_config_text(s3.uri("k"))
    assert isinstance(raised.value, OSError)
    if failure is not None:
        assert raised.value.__cause__ is failure
    else:
        assert isinstance(raised.value.__cause__, UnicodeDecodeError)
    assert caplog.text.count("Could not read from uri : s3://org-bucket/k") == 2
    # The same client reads the next object.
    s3.put("fine", "ok")
    assert m.get_config_text(s3.uri("fine")) == "ok"


def test_oversized_object_is_refused(reader, s3, monkeypatch):
    s3.put("big", b"x" * (16 * 1024 * 1024 + 1))
    with pytest.raises(OrgConfigDownloadError) as raised:
        reader.fetch_config_text(s3.uri("big"))
    assert "larger than" in str(raised.value.__cause__)


def test_org_config_address_from_iamdesk(cfg, s3, region, monkeypatch):
    s3.put("org.conf", "[app]\n")
    answers = iter([None, "", s3.uri("org.conf")])

    class Desk:
        calls = []

        def get_user_org_config_resource_uri(self, region_arg, auth_arg):
            Desk.calls.append((region_arg, auth_arg))
            return next(answers)

        find_user_org_config_resource_uri = get_user_org_config_resource_uri

    monkeypatch.setattr(teamsetup, "Iamdesk", Desk)
    m = TeamsetupCloudManager(region, KEYS)
    assert m.get_my_org_config_text() is None
    assert m.fetch_my_org_config_text() is None
    assert m.get_my_org_config_text() == "[app]\n"
    assert Desk.calls == [(region, KEYS)] * 3
