"""EC2 in-process (moto) for the tests that reach AWS; a folder's conftest imports what it uses."""

import os

import boto3
import pytest
from moto import mock_aws

from fleet_support import REGION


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
    from velmoracore.skyspec import AWSCloudAuth

    with mock_aws():
        yield AWSCloudAuth(aws_access_key_id="testing", aws_secret_access_key="testing")


@pytest.fixture
def ec2(aws):
    return boto3.client("ec2", region_name=REGION.name)
