import os

import boto3
import botocore.session
import pytest
from botocore.stub import Stubber
from moto import mock_aws

from fake_engine import FakeEngine, engine  # noqa: F401  (shared with tests/dockside)
from velmoracore.basecfg import basecfg_glbl
from velmoracore.skyspec import AWSCloudAuth, CloudRegionDef

REGION = CloudRegionDef("AWS", "us-east-1", "US East", "use1")


@pytest.fixture
def no_machine_aws(monkeypatch, fresh_home):
    """No AWS setting of the machine reaches a test; a temporary home."""
    for key in list(os.environ):
        if key.startswith("AWS_"):
            monkeypatch.delenv(key)
    monkeypatch.setenv("AWS_CONFIG_FILE", str(fresh_home / "aws-config"))
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(fresh_home / "aws-credentials"))
    return fresh_home


@pytest.fixture
def aws(no_machine_aws):
    """EC2 in-process (moto) and credentials for it."""
    with mock_aws():
        yield AWSCloudAuth(aws_access_key_id="testing", aws_secret_access_key="testing")


@pytest.fixture
def ec2(aws):
    return boto3.client("ec2", region_name=REGION.name)


class Settings:
    """The configuration as a node manager reads it, with some settings replaced for one test."""

    def __init__(self, **replaced):
        self.replaced = replaced

    def __getattr__(self, name):
        if name in self.replaced:
            return self.replaced[name]
        return getattr(basecfg_glbl, name)

    def _get(self, section, key, *rest):
        if (section, key) in self.replaced:
            return self.replaced[(section, key)]
        return basecfg_glbl._get(section, key, *rest)


@pytest.fixture
def settings():
    return Settings


class RecordingSession:
    """Stands in for boto3.Session: records how sessions and clients are made and hands out `client`."""

    made = []
    client_to_give = None

    def __init__(self, **kwargs):
        self.made.append(("session", kwargs))

    def client(self, service, **kwargs):
        self.made.append(("client", service, kwargs))
        return self.client_to_give


@pytest.fixture
def sessions(monkeypatch, no_machine_aws):
    """boto3.Session replaced by RecordingSession; its `made` list is fresh for the test."""
    recording = type("Recording", (RecordingSession,), {"made": []})
    monkeypatch.setattr(boto3, "Session", recording)
    return recording


@pytest.fixture
def stubbed(sessions):
    """Every EC2 client the node manager makes is one Stubber-driven client; yields the stubber."""
    client = botocore.session.get_session().create_client(
        "ec2", region_name=REGION.name, aws_access_key_id="k", aws_secret_access_key="s")
    sessions.client_to_give = client
    with Stubber(client) as stub:
        stub.sessions = sessions
        yield stub
        stub.assert_no_pending_responses()
