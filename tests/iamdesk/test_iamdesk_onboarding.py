import logging

import boto3
import pytest
from botocore.exceptions import ClientError, UnauthorizedSSOTokenError
from botocore.stub import Stubber
from moto import mock_aws

from velmoracore.bedrock import OPResultErrorCode
from velmoracore.iamdesk import AWSIAMManager, CloudUser, IAMManager, Iamdesk
from velmoracore.skyspec import AWSCloudAuth, CloudRegionDef

REGION = CloudRegionDef("AWS", "us-east-1", "US East", "use1")
LOCAL = CloudRegionDef("local", "local", "Local", "local")


@pytest.fixture
def aws(monkeypatch, fresh_home):
    import os
    for key in list(os.environ):
        if key.startswith("AWS_"):
            monkeypatch.delenv(key)
    with mock_aws(config={"iam": {"load_aws_managed_policies": True}}):
        yield AWSCloudAuth(aws_access_key_id="testing", aws_secret_access_key="testing")


def test_onboarding_empty_then_again(aws):
    desk = Iamdesk()
    user, res = desk.create_vmr_user(REGION, aws, "alice", "a@x.org")
    assert res.success and user.username == "alice" and user.account_id
    iam = boto3.client("iam", region_name="us-east-1")
    tags = iam.list_user_tags(UserName="alice")["Tags"]
    assert tags == [{"Key": "Name", "Value": "velmora"}, {"Key": "Email", "Value": "a@x.org"}]
    attached = [p["PolicyArn"] for p in iam.list_attached_group_policies(GroupName=Iamdesk.VMR_USER_GROUP)["AttachedPolicies"]]
    assert sorted(attached) == sorted(AWSIAMManager.get_default_user_policies(AWSIAMManager(REGION, aws)))
    again, res2 = desk.create_vmr_user(REGION, aws, "alice", "a@x.org", is_vmr_admin=True)
    assert res2.success and again.username == "alice"
    groups = [g["GroupName"] for g in iam.list_groups_for_user(UserName="alice")["Groups"]]
    assert set(groups) == {Iamdesk.VMR_USER_GROUP, Iamdesk.VMR_ADMIN_GROUP}


def test_has_group_reads_every_page(aws):
    iam = boto3.client("iam", region_name="us-east-1")
    for i in range(120):
        iam.create_group(GroupName=f"g{i:03d}")
    iam.create_group(GroupName="velmora-user-group")
    manager = AWSIAMManager(REGION, aws)
    assert manager.has_group("velmora-user-group")
    assert not manager.has_group("VELMORA-user-group")
    user, res = Iamdesk().create_vmr_user(REGION, aws, "bob", "b@x.org")
    assert res.success


def test_third_key_is_refused_naming_keys(aws, caplog):
    desk = Iamdesk()
    desk.create_vmr_user(REGION, aws, "carol", "c@x.org")
    ids = []
    for _ in range(2):
        creds, res = desk.create_user_auth(REGION, aws, "carol")
        assert res.success and creds.aws_session_token is None
        ids.append(creds.aws_access_key_id)
        assert creds.aws_secret_access_key not in caplog.text
    creds, res = desk.create_user_auth(REGION, aws, "carol")
    assert creds is None and not res.success and res.error_code is None
    assert all(i in res.msg for i in ids) and not res.msg.startswith("An error occurred")
    keys = boto3.client("iam", region_name="us-east-1").list_access_keys(UserName="carol")["AccessKeyMetadata"]
    assert len(keys) == 2


def test_instance_profile_created_then_reattached(aws):
    desk = Iamdesk()
    desk.create_vmr_user(REGION, aws, "dave", "d@x.org")
    iam = boto3.client("iam", region_name="us-east-1")
    key = iam.create_access_key(UserName="dave")["AccessKey"]
    dave = AWSCloudAuth(aws_access_key_id=key["AccessKeyId"], aws_secret_access_key=key["SecretAccessKey"])
    assert desk.get_my_instance_profile(REGION, dave) == "velmora-ec2-role-dave"
    assert desk.get_my_instance_profile(REGION, dave) == "velmora-ec2-role-dave"
    prof = iam.get_instance_profile(InstanceProfileName="velmora-ec2-role-dave")["InstanceProfile"]
    assert [r["RoleName"] for r in prof["Roles"]] == ["velmora-ec2-role-dave"]


def test_org_config_uri_from_group_policy(aws):
    desk = Iamdesk()
    desk.create_vmr_user(REGION, aws, "erin", "e@x.org")
    iam = boto3.client("iam", region_name="us-east-1")
    doc = '{"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::bkt/a/org.conf"}]}'
    arn = iam.create_policy(PolicyName="velmora-org-config-policy", PolicyDocument=doc)["Policy"]["Arn"]
    iam.attach_group_policy(GroupName=Iamdesk.VMR_USER_GROUP, PolicyArn=arn)
    key = iam.create_access_key(UserName="erin")["AccessKey"]
    erin = AWSCloudAuth(aws_access_key_id=key["AccessKeyId"], aws_secret_access_key=key["SecretAccessKey"])
    assert desk.get_user_org_config_resource_uri(REGION, erin) == "s3://bkt/a/org.conf"


@pytest.mark.parametrize(
    "code, error_code, text",
    [
        ("AccessDenied", OPResultErrorCode.ACCESS_DENIED, "nope"),
        ("ExpiredToken", OPResultErrorCode.ACCESS_DENIED, "expired"),
        ("InvalidClientTokenId", OPResultErrorCode.ACCESS_DENIED, "not valid"),
        ("Throttling", None, "throttling"),
    ],
)
def test_who_am_i_errors_told_apart(aws, code, error_code, text):
    manager = AWSIAMManager(REGION, aws)
    with Stubber(manager.sts_client) as stub:
        stub.add_client_error("get_caller_identity", service_error_code=code, service_message="nope")
        user, res = manager.who_am_i()
    assert user is None and res.error_code == error_code and text in res.msg


ONBOARDING_FAILURES = [
    ClientError({"Error": {"Code": "Throttling", "Message": "Rate exceeded"}}, "X"),
    ClientError({"Error": {"Code": "AccessDenied", "Message": "User is not authorized"}}, "X"),
    ClientError({"Error": {"Code": "ExpiredToken", "Message": "The security token included in the request is expired"}}, "X"),
    ClientError({"Error": {"Code": "InvalidClientTokenId", "Message": "The token is invalid"}}, "X"),
    ClientError({"Error": {"Code": "LimitExceeded", "Message": "Cannot exceed quota for AccessKeysPerUser: 2"}}, "X"),
    UnauthorizedSSOTokenError(),
]


@pytest.mark.parametrize("failure", ONBOARDING_FAILURES,
                         ids=["throttled", "refused", "expired", "not valid", "key limit", "single sign-on"])
def test_onboarding_results_tell_failures_apart_as_who_am_i_does(aws, monkeypatch, failure):
    import boto3 as sdk
    from aws_faults import refusing_session

    real = sdk.Session
    desk = Iamdesk()
    told = {}
    for service, operation, call in [
        ("sts", "GetCallerIdentity", lambda: desk.who_am_i(REGION, aws)),
        ("iam", "ListGroups", lambda: desk.create_vmr_user(REGION, aws, "alice", "a@x.org")),
        ("iam", "ListAccessKeys", lambda: desk.create_user_auth(REGION, aws, "alice")),
    ]:
        monkeypatch.setattr(sdk, "Session", refusing_session(service, operation, failure))
        payload, result = call()
        monkeypatch.setattr(sdk, "Session", real)
        assert payload is None and result.error
        told[operation] = (result.error_code, result.msg)
    assert told["ListGroups"] == told["GetCallerIdentity"] == told["ListAccessKeys"]
    assert not told["ListGroups"][1].startswith("An error occurred")


def test_root_user_and_org_config(aws, caplog):
    manager = AWSIAMManager(REGION, aws)
    with Stubber(manager.sts_client) as stub:
        stub.add_response("get_caller_identity", {"Account": "123456789012", "Arn": "arn:aws:iam::123456789012:root", "UserId": "x"})
        user, res = manager.who_am_i()
    assert user is None and res.success
    desk = Iamdesk()
    desk._get_iam_manager = lambda region, auth: manager
    with Stubber(manager.sts_client) as stub:
        stub.add_response("get_caller_identity", {"Account": "123456789012", "Arn": "arn:aws:iam::123456789012:root", "UserId": "x"})
        assert desk.get_user_org_config_resource_uri(REGION, aws) is None


def test_root_user_has_no_instance_profile(aws, caplog):
    manager = AWSIAMManager(REGION, aws)
    desk = Iamdesk()
    desk._get_iam_manager = lambda region, auth: manager
    with Stubber(manager.sts_client) as stub:
        stub.add_response("get_caller_identity", {"Account": "123456789012", "Arn": "arn:aws:iam::123456789012:root", "UserId": "x"})
        with caplog.at_level(logging.WARNING, logger="Iamdesk"):
            assert desk.get_my_instance_profile(REGION, aws) is None
    assert "root user" in caplog.text
    assert boto3.client("iam", region_name="us-east-1").list_instance_profiles()["InstanceProfiles"] == []


def test_records_and_checks(aws):
    assert str(CloudUser("alice", None)) == "User - username: alice , account_id: None"
    with pytest.raises(TypeError):
        IAMManager(REGION, aws)
    with pytest.raises(TypeError, match="group_name"):
        AWSIAMManager(REGION, aws).has_group(5)
    with pytest.raises(NotImplementedError, match="local"):
        Iamdesk().create_vmr_user(LOCAL, aws, "x", "y")
    creds, res = Iamdesk().create_user_auth(LOCAL, aws, "x")
    assert creds is None and res.msg.startswith("An error occurred. Please check your credentials and try again")
    with pytest.raises(SystemError, match="Could not get instance profile name"):
        Iamdesk().get_my_instance_profile(LOCAL, aws)
