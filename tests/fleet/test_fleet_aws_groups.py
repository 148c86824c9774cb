import pytest
from botocore.exceptions import ClientError

from fleet_support import REGION
from velmoracore.fleet import AWSNodeManager
from velmoracore.skyspec import SecurityGroupRule, SecurityGroupRules

GROUP = "self.velmora_security_group_name"


def groups_named(ec2, name=GROUP):
    return ec2.describe_security_groups(Filters=[{"Name": "group-name", "Values": [name]}])["SecurityGroups"]


def ingress(ec2, group_id):
    rules = ec2.describe_security_group_rules(Filters=[{"Name": "group-id", "Values": [group_id]}])["SecurityGroupRules"]
    return sorted((r["FromPort"], r["IpProtocol"], r.get("CidrIpv4"), r.get("Description")) for r in rules
                  if not r["IsEgress"])


def test_group_is_made_once_and_completed(ec2, aws, core_log):
    manager = AWSNodeManager()
    assert manager._get_security_group_id(REGION, aws, GROUP) is None
    first = manager._check_and_get_security_group_id(REGION, aws)
    (group,) = groups_named(ec2)
    default_vpc = ec2.describe_vpcs(Filters=[{"Name": "isDefault", "Values": ["true"]}])["Vpcs"][0]["VpcId"]
    assert group["GroupId"] == first and group["VpcId"] == default_vpc
    assert group["Description"] == "Velmora AI security group"
    assert ingress(ec2, first) == [(22, "tcp", "0.0.0.0/0", "SSH Access"), (443, "tcp", "0.0.0.0/0", "Secure Http 443")]
    assert "Security Group : " + GROUP + " created" in core_log.messages("INFO")
    assert manager._check_and_get_security_group_id(REGION, aws) == first
    assert len(groups_named(ec2)) == 1 and len(ingress(ec2, first)) == 2


def test_group_lacking_a_rule_gets_only_that_one(ec2, aws):
    vpc = ec2.describe_vpcs()["Vpcs"][0]["VpcId"]
    group_id = ec2.create_security_group(GroupName=GROUP, Description="made elsewhere", VpcId=vpc)["GroupId"]
    ec2.authorize_security_group_ingress(GroupId=group_id, IpPermissions=[
        {"FromPort": 443, "ToPort": 443, "IpProtocol": "tcp", "IpRanges": [{"CidrIp": "10.1.2.3/32"}]}])
    manager = AWSNodeManager()
    listed = manager._list_inbound_security_group_rules(REGION, aws, group_id)
    assert listed == [SecurityGroupRule(443, 443, "tcp")] and listed[0].description is None
    assert manager._check_and_get_security_group_id(REGION, aws) == group_id
    assert ingress(ec2, group_id) == [(22, "tcp", "0.0.0.0/0", "SSH Access"), (443, "tcp", "10.1.2.3/32", None)]


def test_custom_network_places_and_finds_the_group(ec2, aws, settings):
    vpc = ec2.create_vpc(CidrBlock="10.9.0.0/16")["Vpc"]["VpcId"]
    default_vpc = ec2.describe_vpcs(Filters=[{"Name": "isDefault", "Values": ["true"]}])["Vpcs"][0]["VpcId"]
    elsewhere = ec2.create_security_group(GroupName=GROUP, Description="x", VpcId=default_vpc)["GroupId"]
    manager = AWSNodeManager()
    manager.basecfg = settings(network__aws_custom_vpc=vpc, network__aws_custom_subnet="subnet-0123456789")
    made = manager._check_and_get_security_group_id(REGION, aws)
    assert made != elsewhere and {g["VpcId"] for g in groups_named(ec2) if g["GroupId"] == made} == {vpc}
    manager.basecfg = settings(network__aws_custom_vpc=vpc, network__aws_custom_subnet="")
    assert manager._get_security_group_id(REGION, aws, GROUP) in (made, elsewhere)  # by name alone


def test_lookup_request_and_first_group(stubbed, aws, settings):
    manager = AWSNodeManager()
    manager.basecfg = settings(network__aws_custom_vpc="vpc-1", network__aws_custom_subnet="subnet-1")
    stubbed.add_response("describe_security_groups", {"SecurityGroups": [{"GroupId": "sg-1"}, {"GroupId": "sg-2"}]},
                         {"Filters": [{"Name": "group-name", "Values": ["n"]}, {"Name": "vpc-id", "Values": ["vpc-1"]}]})
    assert manager._get_security_group_id(REGION, aws, "n") == "sg-1"


@pytest.mark.parametrize("answer", [{"SecurityGroups": []}, {}, "InvalidGroup.NotFound"])
def test_lookup_tells_not_found(stubbed, aws, core_debug_log, answer):
    if isinstance(answer, str):
        stubbed.add_client_error("describe_security_groups", answer, "The security group does not exist")
    else:
        stubbed.add_response("describe_security_groups", answer)
    assert AWSNodeManager()._get_security_group_id(REGION, aws, "n") is None
    assert core_debug_log.messages("DEBUG")[-1] == "Security Group : n Not Exists"


def test_other_lookup_errors_reach_the_caller_and_nothing_is_made(stubbed, aws, core_log):
    stubbed.add_client_error("describe_security_groups", "UnauthorizedOperation", "not allowed to describe")
    with pytest.raises(ClientError, match="not allowed to describe"):
        AWSNodeManager()._check_and_get_security_group_id(REGION, aws)
    assert core_log.messages("ERROR") == ["Could not look up the security group " + GROUP]


def test_rules_are_added_in_one_request(stubbed, aws):
    stubbed.add_response("authorize_security_group_ingress", {}, {"GroupId": "sg-1", "IpPermissions": [
        {"FromPort": 443, "IpProtocol": "tcp", "ToPort": 443,
         "IpRanges": [{"CidrIp": "0.0.0.0/0", "Description": "Secure Http 443"}]},
        {"FromPort": 22, "IpProtocol": "tcp", "ToPort": 22, "IpRanges": [{"CidrIp": "0.0.0.0/0", "Description": "SSH Access"}]},
    ]})
    assert AWSNodeManager()._add_inbound_security_group_rules(REGION, aws, "sg-1", SecurityGroupRules.inbound_list) is None


def test_listing_skips_outbound_rules(stubbed, aws):
    stubbed.add_response("describe_security_group_rules", {"SecurityGroupRules": [
        {"IsEgress": True, "FromPort": -1, "ToPort": -1, "IpProtocol": "-1"},
        {"IsEgress": False, "FromPort": 22, "ToPort": 22, "IpProtocol": "tcp"},
        {"IsEgress": False, "FromPort": 443, "ToPort": 443, "IpProtocol": "tcp"}]},
        {"Filters": [{"Name": "group-id", "Values": ["sg-1"]}]})
    rules = AWSNodeManager()._list_inbound_security_group_rules(REGION, aws, "sg-1")
    assert [(r.from_port, r.to_port, r.ip_protocol, r.description) for r in rules] == [(22, 22, "tcp", None),
                                                                                      (443, 443, "tcp", None)]


def test_default_network(stubbed, aws):
    stubbed.add_response("describe_vpcs", {"Vpcs": [{"VpcId": "vpc-7"}]},
                         {"Filters": [{"Name": "isDefault", "Values": ["true"]}]})
    assert AWSNodeManager()._get_default_vpc_id(REGION, aws) == "vpc-7"
    stubbed.add_response("describe_vpcs", {"Vpcs": []})
    with pytest.raises(LookupError, match="us-east-1 has no default VPC"):
        AWSNodeManager()._get_default_vpc_id(REGION, aws)


def test_region_without_default_network_makes_no_group(ec2, aws):
    vpc = ec2.describe_vpcs(Filters=[{"Name": "isDefault", "Values": ["true"]}])["Vpcs"][0]["VpcId"]
    for subnet in ec2.describe_subnets(Filters=[{"Name": "vpc-id", "Values": [vpc]}])["Subnets"]:
        ec2.delete_subnet(SubnetId=subnet["SubnetId"])
    for gateway in ec2.describe_internet_gateways()["InternetGateways"]:
        ec2.detach_internet_gateway(InternetGatewayId=gateway["InternetGatewayId"], VpcId=vpc)
        ec2.delete_internet_gateway(InternetGatewayId=gateway["InternetGatewayId"])
    ec2.delete_vpc(VpcId=vpc)
    with pytest.raises(LookupError, match="us-east-1"):
        AWSNodeManager()._check_and_get_security_group_id(REGION, aws)
    assert groups_named(ec2) == []
