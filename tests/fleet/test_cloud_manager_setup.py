"""Construction of the cloud manager and the back-end chosen per region."""

import inspect
import logging

import pytest

from velmoracore import fleet
from velmoracore.fleet import AWSNodeManager, CloudManager, LocalContainerNodeManager
from velmoracore.skyspec import CloudRegionDef


def test_construction_fields_in_order(monkeypatch):
    handed = []

    class RecordingSkycfg:
        def __init__(self, *args, **kwargs):
            handed.append((args, kwargs))

    monkeypatch.setattr(fleet, "SkycfgManager", RecordingSkycfg)
    asker = object()
    cm = CloudManager(asker)
    plain = CloudManager()
    assert list(vars(cm)) == ["basecfg", "skycfg_manager", "node_list", "node_list_lock", "sockline_pool",
                              "sockline_pool_lock", "logger", "is_cloud_vendor_ready"]
    assert handed == [((asker,), {}), ((None,), {})]
    from velmoracore.basecfg import basecfg_glbl

    assert cm.basecfg is basecfg_glbl and isinstance(cm.skycfg_manager, RecordingSkycfg)
    assert cm.node_list == [] and cm.sockline_pool == [] and cm.node_list is not plain.node_list
    assert cm.node_list_lock is not cm.sockline_pool_lock
    assert cm.node_list_lock.acquire(blocking=False) and not cm.node_list_lock.acquire(blocking=False)
    cm.node_list_lock.release()
    assert cm.logger is logging.getLogger("CloudManager") and cm.is_cloud_vendor_ready is False
    assert CloudManager.velmora_security_group_name == "velmora-security-group"


def test_a_failing_account_configuration_fails_the_construction(monkeypatch):
    def refuse(_):
        raise RuntimeError("no profile")

    monkeypatch.setattr(fleet, "SkycfgManager", refuse)
    with pytest.raises(RuntimeError, match="no profile"):
        CloudManager()


@pytest.mark.parametrize("cloud, kind", [("AWS", AWSNodeManager), ("local", LocalContainerNodeManager)])
def test_backend_per_region_is_new_each_time(cloud, kind):
    cm = CloudManager()
    region = CloudRegionDef(cloud, "x", "x", "x")
    first, second = cm._get_node_manager(region), CloudManager._get_node_manager(region)
    assert type(first) is kind and type(second) is kind and first is not second


@pytest.mark.parametrize("cloud", ["aws", "Local", "GCP", ""])
def test_unsupported_region_cloud(cloud):
    with pytest.raises(NotImplementedError) as err:
        CloudManager._get_node_manager(CloudRegionDef(cloud, "x", "x", "x"))
    assert str(err.value) == f"Cloud Region {cloud} is not supported"


def test_signatures_and_documentation():
    assert str(inspect.signature(CloudManager.refresh_node_list)) == (
        "(self, region: velmoracore.skyspec.CloudRegionDef, auth: Optional[velmoracore.skyspec.CloudAuth] = None, "
        "username: Optional[str] = None)")
    assert list(inspect.signature(CloudManager.try_launching_node).parameters) == [
        "self", "region", "auth", "instance_type_def", "instance_config", "wait_until_cloud_provider_ready"]
    assert isinstance(inspect.getattr_static(CloudManager, "_get_node_manager"), staticmethod)
    assert isinstance(inspect.getattr_static(CloudManager, "_CloudManager__extract_instance_template"), staticmethod)
    assert isinstance(inspect.getattr_static(CloudManager, "has_free_tier"), property)
    for name, member in vars(CloudManager).items():
        if callable(member) or isinstance(member, (staticmethod, property)):
            assert (member.__func__ if isinstance(member, staticmethod) else member).__doc__, name
