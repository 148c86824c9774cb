"""The strict organisation-config address lookup: a failed IAM read raises, an absent configuration is None."""
import json

import boto3
import pytest
from aws_faults import clear_aws_environment, refusing_session
from botocore.exceptions import ClientError
from moto import mock_aws

from velmoracore.iamdesk import Iamdesk
from velmoracore.skyspec import AWSCloudAuth, CloudRegionDef

REGION = CloudRegionDef("AWS", "us-east-1", "US East", "use1")


@pytest.fixture
def member(monkeypatch, fresh_home):
    clear_aws_environment(monkeypatch)
    with mock_aws():
        iam = boto3.client("iam", region_name="us-east-1")
        iam.create_group(GroupName=Iamdesk.VMR_USER_GROUP)
        iam.create_user(UserName="erin")
        iam.add_user_to_group(UserName="erin", GroupName=Iamdesk.VMR_USER_GROUP)
        key = iam.create_access_key(UserName="erin")["AccessKey"]
        yield iam, AWSCloudAuth(aws_access_key_id=key["AccessKeyId"], aws_secret_access_key=key["SecretAccessKey"])


def attach_policy(iam):
    doc = {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::b/org.conf"}]}
    arn = iam.create_policy(PolicyName=Iamdesk.VMR_GROUP_CONFIG_POLICY, PolicyDocument=json.dumps(doc))["Policy"]["Arn"]
    iam.attach_group_policy(GroupName=Iamdesk.VMR_USER_GROUP, PolicyArn=arn)


def test_absent_configuration_is_none_in_both_forms(member):
    iam, auth = member
    desk = Iamdesk()
    assert desk.find_user_org_config_resource_uri(REGION, auth) is None  # group without the policy
    iam.remove_user_from_group(UserName="erin", GroupName=Iamdesk.VMR_USER_GROUP)
    assert desk.find_user_org_config_resource_uri(REGION, auth) is None  # in no group
    assert desk.get_user_org_config_resource_uri(REGION, auth) is None


@pytest.mark.parametrize("operation", ["ListGroupsForUser", "ListAttachedGroupPolicies", "GetPolicy"])
def test_failed_read_raises_only_in_the_strict_form(member, monkeypatch, operation):
    iam, auth = member
    attach_policy(iam)
    desk = Iamdesk()
    assert desk.find_user_org_config_resource_uri(REGION, auth) == "s3://b/org.conf"
    failure = ClientError({"Error": {"Code": "Throttling", "Message": "Rate exceeded"}}, operation)
    monkeypatch.setattr(boto3, "Session", refusing_session("iam", operation, failure))
    assert desk.get_user_org_config_resource_uri(REGION, auth) is None
    with pytest.raises(OSError, match="^Unable to get user org config.\n") as raised:
        desk.find_user_org_config_resource_uri(REGION, auth)
    assert raised.value.__cause__ is failure
    assert desk.get_user_org_config_resource_uri(REGION, auth) is None  # the lenient form is unchanged afterwards
