import datetime

import pytest
from botocore.exceptions import ClientError

from fleet_support import REGION
from velmoracore.bedrock import OPResultErrorCode
from velmoracore.fleet import AWSNodeManager
from velmoracore.skyspec import AWSFleet, CloudInstanceTypeDef, InstanceTemplatePayType, NodeState


def run(ec2, user, name="n", count=1):
    image = ec2.describe_images()["Images"][0]["ImageId"]
    tags = [{"Key": "velmora_username", "Value": user}, {"Key": "Name", "Value": name},
            {"Key": "velmora_uuid", "Value": f"uuid-{name}"}]
    made = ec2.run_instances(ImageId=image, InstanceType="t3.micro", MinCount=count, MaxCount=count,
                             TagSpecifications=[{"ResourceType": "instance", "Tags": tags}])
    return [i["InstanceId"] for i in made["Instances"]]


def states(ec2, ids):
    reply = ec2.describe_instances(InstanceIds=ids)
    return [i["State"]["Name"] for r in reply["Reservations"] for i in r["Instances"]]


def test_listing_stop_terminate_start_through_moto(ec2, aws):
    mine = run(ec2, "ann", "a") + run(ec2, "ann", "b")
    run(ec2, "bob")
    manager = AWSNodeManager()
    nodes = manager.list_instances(REGION, aws, "ann")
    assert [n.instance_id for n in nodes] == mine and all(isinstance(n, AWSFleet) for n in nodes)
    assert [(n.name, n.uuid, n.state) for n in nodes] == [("a", "uuid-a", NodeState.RUNNING), ("b", "uuid-b", NodeState.RUNNING)]
    assert nodes[0].region is REGION and nodes[0].instance_type_def.instance_type == "t3.micro"
    assert nodes[0].dns_address.startswith("ec2-")
    assert manager.stop_node(REGION, aws, mine[0]) is None
    assert states(ec2, [mine[0]]) in (["stopping"], ["stopped"])
    stopped = manager.list_instances(REGION, aws, "ann")[0]
    assert stopped.state in (NodeState.STOPPING, NodeState.STOPPED)
    result = manager.start_node(REGION, aws, mine[0], wait_until_cloud_provider_ready=True)
    assert result.success and states(ec2, [mine[0]]) in (["pending"], ["running"])
    assert manager.start_node(REGION, aws, mine[1], reboot=True).success
    manager.terminate_node(REGION, aws, mine[1])
    assert manager.list_instances(REGION, aws, "ann")[1].state in (NodeState.SHUTTING_DOWN, NodeState.TERMINATED)
    assert manager.list_instances(REGION, aws, "nobody") == []


def test_listing_without_user_name_is_refused(stubbed, aws):
    with pytest.raises(ValueError, match="user name"):
        AWSNodeManager().list_instances(REGION, aws)
    assert stubbed.sessions.made == []


def instance(**fields):
    base = {"InstanceId": "i-1", "InstanceType": "t3.micro", "State": {"Name": "running"},
            "PublicDnsName": "ec2-public", "PrivateDnsName": "ip-private"}
    base.update(fields)
    return {k: v for k, v in base.items() if v is not None}


@pytest.mark.parametrize("fields, expected", [
    ({}, {"uuid": "-", "name": "-", "dns_address": "ec2-public", "instance_profile_name": None, "key_pair_name": None}),
    ({"Tags": [{"Key": "name", "Value": "low"}, {"Key": "Name", "Value": "x"}, {"Key": "velmora_uuid", "Value": "u"},
               {"Key": "Name", "Value": "later"}]}, {"uuid": "u", "name": "later"}),
    ({"Tags": [{"Key": "name", "Value": "low"}]}, {"name": "-"}),
    ({"PublicDnsName": "abcd"}, {"dns_address": "ip-private"}),
    ({"PublicDnsName": "abcde"}, {"dns_address": "abcde"}),
    ({"PublicDnsName": "", "PrivateDnsName": ""}, {"dns_address": ""}),
    ({"IamInstanceProfile": {"Arn": "arn:aws:iam::123456789012:instance-profile/velmora-role"}, "KeyName": "kp"},
     {"instance_profile_name": "velmora-role", "key_pair_name": "kp"}),
    ({"State": {"Name": "shutting-down"}}, {"state": NodeState.SHUTTING_DOWN}),
    ({"State": {"Name": "pending"}}, {"state": NodeState.PENDING}),
    ({"InstanceType": "x9.huge", "PublicDnsName": None, "PrivateDnsName": None}, {"dns_address": ""}),
])
def test_records_from_the_listing(stubbed, aws, fields, expected):
    stubbed.add_response("describe_instances", {"Reservations": [{"Instances": [instance(**fields)]}]},
                         {"Filters": [{"Name": "tag:velmora_username", "Values": ["ann"]}]})
    (node,) = AWSNodeManager().list_instances(REGION, aws, "ann")
    for field, value in expected.items():
        assert getattr(node, field) == value, field
    if fields.get("InstanceType") == "x9.huge":
        assert node.instance_type_def.instance_type == CloudInstanceTypeDef.get_empty().instance_type


def test_listing_keeps_reply_order(stubbed, aws):
    ids = [["i-1", "i-2"], ["i-3", "i-4"]]
    stubbed.add_response("describe_instances", {"Reservations": [
        {"Instances": [instance(InstanceId=i) for i in pair]} for pair in ids]})
    assert [n.instance_id for n in AWSNodeManager().list_instances(REGION, aws, "ann")] == ["i-1", "i-2", "i-3", "i-4"]


def test_unknown_state_ends_the_listing(stubbed, aws):
    stubbed.add_response("describe_instances", {"Reservations": [{"Instances": [instance(State={"Name": "lost"})]}]})
    with pytest.raises(ValueError, match="Lost is not a valid Worker Node state"):
        AWSNodeManager().list_instances(REGION, aws, "ann")


def test_stop_and_terminate_requests(stubbed, aws, core_debug_log):
    stubbed.add_response("stop_instances", {"StoppingInstances": []},
                         {"InstanceIds": ["i-1"], "Hibernate": False, "DryRun": False, "Force": True})
    stubbed.add_response("terminate_instances", {"TerminatingInstances": []}, {"InstanceIds": ["i-1"], "DryRun": False})
    manager = AWSNodeManager()
    manager.stop_node(REGION, aws, "i-1")
    manager.terminate_node(REGION, aws, "i-1")
    assert core_debug_log.messages("DEBUG")[-2:] == ["{'StoppingInstances': []}", "{'TerminatingInstances': []}"]


@pytest.mark.parametrize("call", ["stop_node", "terminate_node", "start_node"])
def test_refusals_reach_the_caller(ec2, aws, call):
    with pytest.raises(ClientError):
        getattr(AWSNodeManager(), call)(REGION, aws, "i-0000000000000dead")


@pytest.mark.parametrize("reboot, operation", [(False, "start_instances"), (True, "reboot_instances")])
def test_start_or_reboot_then_a_failed_wait(stubbed, aws, core_log, reboot, operation):
    stubbed.add_response(operation, {}, {"InstanceIds": ["i-1"], "DryRun": False})
    stubbed.add_client_error("describe_instance_status", "RequestLimitExceeded", "slow down")
    result = AWSNodeManager().start_node(REGION, aws, "i-1", wait_until_cloud_provider_ready=True, reboot=reboot)
    assert result.error and result.msg == "AWS wait failed." and "i-1" in result.details
    assert core_log.messages("ERROR") == ["AWS wait failed."] and core_log.records[-1].exc_info


def test_start_without_wait_sends_one_request(stubbed, aws):
    stubbed.add_response("reboot_instances", {}, {"InstanceIds": ["i-1"], "DryRun": False})
    assert AWSNodeManager().start_node(REGION, aws, "i-1", reboot=True).success


def test_key_pairs_through_moto(ec2, aws, core_log):
    manager = AWSNodeManager()
    material, result = manager.create_key_pair(REGION, aws, "velmora_key", "ann")
    assert result.success and material.startswith("-----BEGIN")
    (pair,) = ec2.describe_key_pairs(KeyNames=["velmora_key"])["KeyPairs"]
    assert pair["Tags"] == [{"Key": "velmora_username", "Value": "ann"}]
    again, refused = manager.create_key_pair(REGION, aws, "velmora_key", "ann")
    assert again is None and refused.error and "velmora_key" in refused.msg and refused.error_code is None
    assert core_log.messages("ERROR") == ["Exception occurred when tyring to create key_pair_name: velmora_key username: ann"]
    assert material not in "".join(core_log.messages())
    assert manager.delete_key_pair(REGION, aws, "velmora_key") is None
    assert ec2.describe_key_pairs()["KeyPairs"] == []
    plain, made = manager.create_key_pair(REGION, aws, "no_user", None)
    assert made.success and ec2.describe_key_pairs(KeyNames=["no_user"])["KeyPairs"][0].get("Tags", []) == []


def test_key_pair_refusals(stubbed, aws, core_log):
    stubbed.add_client_error("create_key_pair", "UnauthorizedOperation", "not yours")
    material, result = AWSNodeManager().create_key_pair(REGION, aws, "k", "ann")
    assert material is None and result.error_code == OPResultErrorCode.UNAUTHORIZED_OPERATION and result.msg == "not yours"
    material, result = AWSNodeManager().create_key_pair(REGION, aws, None, "ann")
    assert material is None and result.error and "name" in result.msg
    stubbed.add_client_error("delete_key_pair", "InvalidKeyPair.NotFound", "gone")
    with pytest.raises(ClientError, match="gone"):
        AWSNodeManager().delete_key_pair(REGION, aws, "k")
    with pytest.raises(ValueError):
        AWSNodeManager().delete_key_pair(REGION, aws, None)


GOOD = "VELMORA_AI_CPU_v_2.0.1_min_app_v_1.1.0_rec_app_v_1.2.0"


def image(image_id, name=GOOD, owner="111122223333", alias=None, codes=None, created="2024-03-04T10:20:30.000Z"):
    made = {"ImageId": image_id, "Name": name, "OwnerId": owner, "CreationDate": created}
    if alias:
        made["ImageOwnerAlias"] = alias
    if codes is not None:
        made["ProductCodes"] = [{"ProductCodeId": c, "ProductCodeType": "marketplace"} for c in codes]
    return made


@pytest.mark.parametrize("is_public, filters", [
    (True, [{"Name": "name", "Values": ["VELMORA_AI_*"]}, {"Name": "is-public", "Values": ["true"]}]),
    (False, [{"Name": "name", "Values": ["VELMORA_AI_*"]}]),
])
def test_templates_of_trusted_owners(stubbed, aws, settings, is_public, filters):
    stubbed.add_response("describe_images", {"Images": [
        image("ami-1"),
        image("ami-2", owner="999999999999"),
        image("ami-3", owner="999999999999", alias="aws-marketplace", codes=["code-a", "code-b"]),
        image("ami-4", name="VELMORA_AI_bad 2024-01-01_10_20_30"),
        image("ami-5", name="noname", codes=[]),
    ]}, {"Filters": filters})
    manager = AWSNodeManager()
    manager.basecfg = settings(conf={("cloud", "trusted_image_owners"): "111122223333, aws-marketplace"})
    templates = manager.list_instance_templates(REGION, aws, is_public)
    assert [t.instance_template_id for t in templates] == ["ami-1", "ami-3", "ami-5"]
    assert [t.product_pay_type for t in templates] == [InstanceTemplatePayType.DEV, InstanceTemplatePayType.MP_PAYG,
                                                       InstanceTemplatePayType.DEV]
    assert templates[0].created_date == datetime.datetime(2024, 3, 4, 10, 20, 30) and templates[0].region is REGION
    assert templates[2].name == "noname"


@pytest.mark.parametrize("answer", [{}, {"Images": []}])
def test_no_images_no_templates(stubbed, aws, answer):
    stubbed.add_response("describe_images", answer)
    assert AWSNodeManager().list_instance_templates(REGION, aws) == []


def test_default_trusted_owner_is_the_marketplace(stubbed, aws):
    stubbed.add_response("describe_images", {"Images": [image("ami-1"), image("ami-2", alias="aws-marketplace")]})
    assert [t.instance_template_id for t in AWSNodeManager().list_instance_templates(REGION, aws)] == ["ami-2"]
