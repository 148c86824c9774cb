"""S3 and IAM through moto, a core configuration and cache in the test's own home."""
import json
import logging
import types

import boto3
import pytest
from aws_faults import clear_aws_environment
from moto import mock_aws

import velmoracore.basecfg as basecfg
import velmoracore.teamsetup as teamsetup
from velmoracore.skyspec import AWSCloudAuth, CloudRegionDef

REGION = CloudRegionDef("AWS", "us-east-1", "US East", "use1")
BUCKET = "org-bucket"


@pytest.fixture
def aws(monkeypatch):
    """moto in place of AWS, with none of the machine's AWS_* settings."""
    clear_aws_environment(monkeypatch)
    with mock_aws():
        yield


@pytest.fixture
def cfg(fresh_home, monkeypatch):
    """The process-wide core configuration replaced by one in the test's own home."""
    g = basecfg.Basecfg()
    monkeypatch.setattr(basecfg, "basecfg_glbl", g)
    return g


class Bucket:
    """The organisation's bucket in moto."""

    name = BUCKET

    def __init__(self):
        self.client = boto3.client("s3", region_name="us-east-1")
        self.client.create_bucket(Bucket=BUCKET)

    def put(self, key, text):
        self.client.put_object(Bucket=BUCKET, Key=key, Body=text.encode("utf-8") if isinstance(text, str) else text)

    def delete(self, key):
        self.client.delete_object(Bucket=BUCKET, Key=key)

    @staticmethod
    def uri(key):
        return f"s3://{BUCKET}/{key}"


@pytest.fixture
def s3(aws):
    return Bucket()


@pytest.fixture
def region():
    return REGION


@pytest.fixture
def member(aws, s3):
    """Credentials of an IAM user in the user group, whose group policy names org.conf in the bucket."""
    iam = boto3.client("iam", region_name="us-east-1")
    iam.create_group(GroupName="velmora-user-group")
    iam.create_user(UserName="erin")
    iam.add_user_to_group(UserName="erin", GroupName="velmora-user-group")
    doc = {"Version": "2012-10-17",
           "Statement": [{"Effect": "Allow", "Action": "s3:GetObject", "Resource": f"arn:aws:s3:::{BUCKET}/org/org.conf"}]}
    arn = iam.create_policy(PolicyName="velmora-org-config-policy", PolicyDocument=json.dumps(doc))["Policy"]["Arn"]
    iam.attach_group_policy(GroupName="velmora-user-group", PolicyArn=arn)
    key = iam.create_access_key(UserName="erin")["AccessKey"]
    return AWSCloudAuth(aws_access_key_id=key["AccessKeyId"], aws_secret_access_key=key["SecretAccessKey"])


@pytest.fixture
def accounts():
    """Makes the cloud account configurations of a test: OneAccount(auth) (None: no default account)."""
    return OneAccount


class OneAccount:
    """The cloud account configurations, reduced to a default account (or none)."""

    def __init__(self, auth, region=REGION):
        self.account = None if auth is None else types.SimpleNamespace(cloud_region_def=region, cloud_auth=auth)

    def get_default_skycfg(self):
        return self.account


class S3Faults:
    """Makes the S3 reads of every TeamsetupCloudManager made meanwhile fail for chosen keys, and counts them."""

    def __init__(self, monkeypatch):
        self.failing = {}  # key -> exception to raise
        self.reads = []
        self.headers = []
        faults = self

        class Faulty(teamsetup.TeamsetupCloudManager):
            def _create_s3_client(self):
                client = super()._create_s3_client()
                client.meta.events.register("before-parameter-build.s3.GetObject", faults._before_call)
                client.meta.events.register("before-send.s3.GetObject", faults._before_send)
                return client

        monkeypatch.setattr(teamsetup, "TeamsetupCloudManager", Faulty)

    def _before_call(self, params, **kwargs):
        self.reads.append(params["Key"])
        failure = self.failing.get(params["Key"])
        if failure is not None:
            raise failure

    def _before_send(self, request, **kwargs):
        self.headers.append(dict(request.headers))


@pytest.fixture
def faults(monkeypatch):
    return S3Faults(monkeypatch)


@pytest.fixture
def ts_log(caplog):
    caplog.set_level(logging.DEBUG, logger="Teamsetup")
    return caplog
