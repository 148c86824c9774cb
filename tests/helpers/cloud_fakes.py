"""Hand-built node records, scripted listings and pooled clients for the cloud manager's tests."""

import uuid


class Listing:
    """What a scripted back-end's listing does: gives records (a list, or None) or raises."""

    def __init__(self, records=None, error=None):
        self.records = records
        self.error = error


def aws_node(instance_id, state="RUNNING", instance_type="m5.large", uuid_text=None, dns="node.invalid"):
    """A hand-built EC2 node record."""
    from velmoracore.skyspec import AWSFleet, CloudInstances, CloudRegionDef, NodeState

    type_def = CloudInstances.find("AWS", instance_type)
    return AWSFleet(region=CloudRegionDef("AWS", "eu-west-1", "Europe (Ireland)", "Ireland"), instance_id=instance_id,
                    instance_type_def=type_def, uuid=uuid_text or str(uuid.uuid4()), name=instance_id,
                    dns_address=dns, state=NodeState[state], key_pair_name=None, instance_profile_name=None)


class FakeClient:
    """A pooled client as the pool sees it: its node record and worker id; records closing."""

    def __init__(self, node, worker_id=1, label=""):
        self.node = node
        self.worker_id = worker_id
        self.label = label
        self.closed = 0

    def disconnect(self):
        self.closed += 1

    def __repr__(self):
        return f"FakeClient({self.label})"
