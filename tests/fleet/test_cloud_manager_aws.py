"""The cloud manager over the EC2 back-end: instances listed by the provider (moto), running
ones pinged on the stand-in node, which a loopback proxy stands in for every node address."""

import types
import uuid

from fleet_support import REGION
from node_fixtures import proxied_client, tls_fleet
from node_standin import SYSTEM_STAT

from velmoracore import fleet
from velmoracore.fleet import CloudManager
from velmoracore.skyspec import NodeState


def launch(ec2, user, name, instance_type):
    node_uuid = str(uuid.uuid4())
    image = ec2.describe_images(Owners=["amazon"])["Images"][0]["ImageId"]
    tags = [{"Key": "velmora_uuid", "Value": node_uuid}, {"Key": "Name", "Value": name},
            {"Key": "velmora_username", "Value": user}]
    reply = ec2.run_instances(ImageId=image, MinCount=1, MaxCount=1, InstanceType=instance_type,
                              TagSpecifications=[{"ResourceType": "instance", "Tags": tags}])
    return reply["Instances"][0]["InstanceId"], node_uuid


def test_refresh_and_stop_over_ec2(aws, ec2, tls_node, tls_material, proxy_for, tmp_path, monkeypatch):
    small_id, small_uuid = launch(ec2, "ann", "small", "t3.micro")
    big_id, _ = launch(ec2, "ann", "big", "m5.large")  # running, but its TLS files are missing: no answer
    stopped_id, _ = launch(ec2, "ann", "stopped", "t3.micro")
    ec2.stop_instances(InstanceIds=[stopped_id])
    launch(ec2, "bob", "not ann's", "t3.micro")
    tls_fleet(tls_node.port, tls_material, tmp_path, types.SimpleNamespace(uuid=small_uuid))
    proxy = proxy_for(tls_node.port)
    monkeypatch.setattr(fleet, "WebSocketClient", proxied_client(proxy))
    auth = aws
    cm = CloudManager()

    cm.refresh_node_list(REGION, auth, "ann")

    small, big = cm.find_node_by_instance_id(small_id), cm.find_node_by_instance_id(big_id)
    assert [n.instance_id for n in cm.node_list] == [small_id, big_id, stopped_id]
    assert cm.find_node_by_instance_id(stopped_id).state == NodeState.STOPPED  # listed, not contacted
    assert (small.state, small.ready, small.system_stat, small.version) == (NodeState.RUNNING, True, SYSTEM_STAT, "1.2.3")
    assert (big.state, big.ready, big.system_stat) == (NodeState.RUNNING, False, None)
    assert [r.meta_name for r in tls_node.requests()] == ["Ping", "GetSystemStat"]
    assert [line for line, _ in proxy.requests] == [f"CONNECT {address}:443 HTTP/1.1" for address in (
        small.dns_address, small.dns_address, big.dns_address)]
    assert cm.has_free_tier and cm.get_ready_node_next_in_line() is small

    small.worker_id_list.append(2)
    cm.refresh_node_list(REGION, auth, "ann")
    again = cm.find_node_by_instance_id(small_id)
    assert again is not small and (again.ready, again.worker_id_list) == (True, [2])

    cm.stop_node(REGION, auth, small_id)
    assert again.state == NodeState.STOPPING and cm.has_free_tier  # a stopped free-tier node still counts
    state = ec2.describe_instances(InstanceIds=[small_id])["Reservations"][0]["Instances"][0]["State"]["Name"]
    assert state in ("stopping", "stopped")
