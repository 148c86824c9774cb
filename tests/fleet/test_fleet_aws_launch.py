import base64
import datetime
import json
import logging

import pytest

from fleet_support import REGION
from velmoracore.bedrock import OPResultErrorCode
from velmoracore.fleet import AWSNodeManager
from velmoracore.skyspec import (AWSFleet, CloudInstanceConfig, CloudInstances, InstanceTemplate,
                                 InstanceTemplatePayType, NodeState)

MICRO = next(t for t in CloudInstances.instance_type_list if t.instance_type == "t3.micro")
GROUP = "self.velmora_security_group_name"


def config(image_id="ami-12345678", settings=None, key_pair_name="kp", name="node-1", profile=None):
    template = InstanceTemplate("ami", "x", InstanceTemplatePayType.DEV, datetime.datetime(2024, 1, 1), REGION)
    template.instance_template_id = image_id
    made = CloudInstanceConfig(disk_size=100, launch_instance_settings=settings, key_pair_name=key_pair_name,
                               instance_template=template, name=name, instance_profile_name=profile)
    return made


def script(settings, profiler_line=""):
    encoded = base64.b64encode(json.dumps(settings).encode()).decode("ascii")
    return f"#!/bin/bash\n\n{profiler_line}\nsh /home/ubuntu/.velmora/prepare_fleet.sh {encoded}\n\n"


def reply(instance_id="i-0123456789abcdef0", public="ec2-1-2-3-4.compute.amazonaws.com", private="ip-10-0-0-1.internal"):
    return {"Instances": [{"InstanceId": instance_id, "PublicDnsName": public, "PrivateDnsName": private}]}


def launch(manager, auth, cfg, **extra):
    args = dict(region=REGION, auth=auth, instance_type_def=MICRO, instance_config=cfg, security_group_id="sg-1",
                username="ann")
    args.update(extra)
    return manager._launch_node(**args)


def test_launch_into_moto(ec2, aws):
    image = ec2.describe_images()["Images"][0]["ImageId"]
    cfg = config(image, settings={"srv.crt": "CERT", "userprefs_text": "x"}, key_pair_name=None)
    node, result = AWSNodeManager().launch_node(REGION, MICRO, cfg, aws, "ann")
    assert result.success and isinstance(node, AWSFleet) and node.state == NodeState.STARTING
    assert node.uuid == cfg.uuid and node.name == "node-1" and node.instance_type_def is MICRO
    assert node.dns_address.startswith("ec2-") and node.key_pair_name is None
    (instance,) = [i for r in ec2.describe_instances()["Reservations"] for i in r["Instances"]]
    assert instance["InstanceId"] == node.instance_id and instance["InstanceType"] == "t3.micro"
    assert instance["Tags"] == [{"Key": "velmora_uuid", "Value": cfg.uuid}, {"Key": "Name", "Value": "node-1"},
                                {"Key": "velmora_username", "Value": "ann"}]
    (group,) = ec2.describe_security_groups(Filters=[{"Name": "group-name", "Values": [GROUP]}])["SecurityGroups"]
    assert [g["GroupId"] for g in instance["SecurityGroups"]] == [group["GroupId"]]
    data = ec2.describe_instance_attribute(InstanceId=node.instance_id, Attribute="userData")["UserData"]["Value"]
    assert base64.b64decode(data).decode() == script(cfg.launch_instance_settings)


def test_dry_run_launches_nothing_and_makes_no_group(ec2, aws):
    image = ec2.describe_images()["Images"][0]["ImageId"]
    node, result = AWSNodeManager().launch_node(REGION, MICRO, config(image), aws, "dry_run", dry_run=True)
    assert node is None and result.error and result.error_code == OPResultErrorCode.DRY_RUN_OPERATION
    assert ec2.describe_security_groups(Filters=[{"Name": "group-name", "Values": [GROUP]}])["SecurityGroups"] == []
    assert ec2.describe_instances()["Reservations"] == []


@pytest.mark.parametrize("seconds, launch_settings, key_pair_name, profile, subnet, line, subnet_sent", [
    (0, None, "kp", None, None, "", ""),
    (-5, {"name": "Zo\u00eb"}, None, "role-1", "subnet-12", "", ""),
    (120, {"a": 1}, "kp", None, "subnet-0123456789", "echo '120' > /home/ubuntu/.velmora/profile.requested",
     "subnet-0123456789"),
])
def test_the_exact_launch_request(stubbed, aws, settings, core_log, seconds, launch_settings, key_pair_name, profile,
                                  subnet, line, subnet_sent):
    cfg = config(settings=launch_settings, key_pair_name=key_pair_name, profile=profile)
    expected = {
        "BlockDeviceMappings": [{"DeviceName": "/dev/sda1", "Ebs": {"VolumeSize": 100, "VolumeType": "gp3"}}],
        "DryRun": False, "ImageId": "ami-12345678", "InstanceType": "t3.micro", "MaxCount": 1, "MinCount": 1,
        "UserData": script(launch_settings, line), "SecurityGroupIds": ["sg-1"],
        "IamInstanceProfile": {"Name": cfg.get_safe_instance_profile_name()}, "SubnetId": subnet_sent,
        "TagSpecifications": [{"ResourceType": "instance", "Tags": [
            {"Key": "velmora_uuid", "Value": cfg.uuid}, {"Key": "Name", "Value": "node-1"},
            {"Key": "velmora_username", "Value": "ann"}]}],
    }
    if key_pair_name:
        expected["KeyName"] = key_pair_name
    stubbed.add_response("run_instances", reply(), expected)
    manager = AWSNodeManager()
    manager.basecfg = settings(development_settings__profiler_node_second=seconds, network__aws_custom_subnet=subnet)
    node, result = launch(manager, aws, cfg)
    assert result.success and node.dns_address == "ec2-1-2-3-4.compute.amazonaws.com"
    assert expected["UserData"].isascii()
    warnings = core_log.messages("WARNING")
    assert warnings == ([f"Profiler requested! Node will run profiler for {seconds} seconds and quit"] if seconds > 0 else [])


@pytest.mark.parametrize("public, private, used", [
    ("ec2-x", "ip-10-0-0-1", "ec2-x"),
    ("abcd", "ip-1-2", "ip-1-2"),
])
def test_address_of_the_new_node(stubbed, aws, core_log, public, private, used):
    stubbed.add_response("run_instances", reply(public=public, private=private))
    node, result = launch(AWSNodeManager(), aws, config())
    assert result.success and node.dns_address == used
    assert any(m.startswith("Using private dns address: ") for m in core_log.messages("INFO")) == (used == private)


@pytest.mark.parametrize("public, private", [("", "ip-12"), ("abcd", "")])
def test_node_without_address_is_named_and_still_running(stubbed, aws, core_log, public, private):
    stubbed.add_response("run_instances", reply("i-0aaaabbbbccccdddd", public, private))
    node, result = launch(AWSNodeManager(), aws, config())
    assert node is None and result.error
    assert result.msg.startswith("Could not receive a public or private dns address from AWS.")
    assert "i-0aaaabbbbccccdddd" in result.details and "still running" in result.details
    assert "i-0aaaabbbbccccdddd was launched and is still running" in core_log.messages("ERROR")[-1]


def test_wait_until_ready(ec2, aws, core_debug_log):
    image = ec2.describe_images()["Images"][0]["ImageId"]
    node, result = launch(AWSNodeManager(), aws, config(image, key_pair_name=None), security_group_id=None,
                          wait_until_cloud_provider_ready=True)
    assert result.success and node.state == NodeState.STARTING
    messages = core_debug_log.messages("DEBUG")
    assert messages.index("Waiting until AWS states Worker Node is ready") < messages.index("AWS stated Worker Node is ready")


def test_failed_wait_names_the_running_instance(stubbed, aws, core_log):
    stubbed.add_response("run_instances", reply("i-0123456789abcdef0"))
    stubbed.add_client_error("describe_instance_status", "UnauthorizedOperation", "no status for you")
    node, result = launch(AWSNodeManager(), aws, config(), wait_until_cloud_provider_ready=True)
    assert node is None and result.error and result.msg.startswith("AWS wait failed.")
    assert "i-0123456789abcdef0 was launched and is still running" in result.details
    errors = core_log.messages("ERROR")
    assert errors[0] == "AWS wait failed." and "i-0123456789abcdef0" in errors[-1]


@pytest.mark.parametrize("code, error_code, msg, logged", [
    ("DryRunOperation", OPResultErrorCode.DRY_RUN_OPERATION, None, None),
    ("OptInRequired", OPResultErrorCode.OPT_IN_REQUIRED, None, "Exception occurred when launching node"),
    ("InsufficientInstanceCapacity", None, "no capacity today", "Exception occurred when tyring to launch node"),
])
def test_provider_refusals(stubbed, aws, core_log, code, error_code, msg, logged):
    stubbed.add_client_error("run_instances", code, "no capacity today")
    node, result = launch(AWSNodeManager(), aws, config(), dry_run=True)
    assert node is None and result.error and result.error_code == error_code and result.msg == msg
    assert core_log.messages("ERROR") == ([logged] if logged else [])
    if logged:
        assert code in core_log.records[-1].exc_text


def test_launch_without_user_name_is_refused_before_any_request(stubbed, aws):
    node, result = launch(AWSNodeManager(), aws, config(), username=None)
    assert node is None and result.error and "user name" in result.msg
    assert stubbed.sessions.made == []


def test_sdk_debug_records_stay_off(stubbed, aws):
    botocore_logger = logging.getLogger("botocore")
    before = botocore_logger.level
    botocore_logger.setLevel(logging.DEBUG)
    try:
        stubbed.add_response("run_instances", reply())
        launch(AWSNodeManager(), aws, config(settings={"srv.key": "SECRET"}))
        assert botocore_logger.getEffectiveLevel() >= logging.INFO
    finally:
        botocore_logger.setLevel(before)
