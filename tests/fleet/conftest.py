import logging
import os

import boto3
import botocore.session
import pytest
from botocore.stub import Stubber
from moto import mock_aws

from fake_engine import FakeEngine, engine  # noqa: F401  (shared with tests/dockside)
from fleet_support import REGION, RecordingSession, Settings
from velmoracore.skyspec import AWSCloudAuth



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


@pytest.fixture
def settings():
    return Settings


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


@pytest.fixture(autouse=True)
def fresh_logging_cache():
    """Loggers cache whether a level is enabled; fixtures elsewhere that set a logger's level
    attribute directly would otherwise see the answers cached during these tests."""
    yield
    logging.getLogger().manager._clear_cache()
