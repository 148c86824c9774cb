import datetime
import subprocess

import pytest

from velmoracore.bedrock import OPResultErrorCode
from velmoracore.fleet import LocalContainerNodeManager
from velmoracore.skyspec import (CloudInstanceConfig, CloudRegions, InstanceTemplatePayType, LocalCloudAuth,
                                 LocalTestFleet, NodeState)

from fleet_support import REGION

LOCAL = CloudRegions.get_local_container_region()
HEADER = "CONTAINER ID   IMAGE     COMMAND   CREATED   STATUS    PORTS     NAMES\n"
ROW = "a1b2c3d4e5f6   ghcr.io/velmoraai/velmora:22.11.0   \"/start.sh\"   2 hours ago   Exited   -   velmora\n"


@pytest.mark.parametrize("running, everything, expected", [
    (HEADER, HEADER, []),
    (HEADER, HEADER + ROW, [NodeState.STOPPED]),
    (HEADER + ROW, HEADER + ROW, [NodeState.RUNNING]),
])
def test_listing_is_the_one_container(engine, running, everything, expected):
    engine.answer("ps", stdout=running)
    engine.answer("ps -a", stdout=everything)
    nodes = LocalContainerNodeManager().list_instances(REGION, LocalCloudAuth(), "whoever")
    assert [n.state for n in nodes] == expected
    assert all(isinstance(n, LocalTestFleet) and n.instance_id == "localhost" for n in nodes)


def test_launch_runs_the_latest_image(engine, fresh_home):
    (fresh_home / "velmora").mkdir()
    cfg = CloudInstanceConfig(disk_size=10, name="other")
    node, result = LocalContainerNodeManager().launch_node(LOCAL, None, cfg, username="ann")
    assert result.success and node.state is NodeState.STARTING
    assert engine.calls()[-1]["argv"][-1] == "ghcr.io/velmoraai/velmora:latest"


def test_dry_run_runs_no_container(engine, fresh_home):
    (fresh_home / "velmora").mkdir()
    node, result = LocalContainerNodeManager().launch_node(LOCAL, None, None, dry_run=True)
    assert node is None and result.error_code == OPResultErrorCode.DRY_RUN_OPERATION
    assert engine.calls() == []


@pytest.mark.parametrize("call, argv", [
    (lambda m: m.start_node(LOCAL, None, "x"), ["start", "velmora"]),
    (lambda m: m.start_node(REGION, None, None, wait_until_cloud_provider_ready=True, reboot=True), ["restart", "velmora"]),
    (lambda m: m.stop_node(LOCAL, None, "localhost"), ["stop", "velmora"]),
])
def test_start_and_stop_report_the_engine_outcome(engine, call, argv):
    assert call(LocalContainerNodeManager()).success
    assert engine.calls()[-1]["argv"] == argv
    engine.answer(argv[0], stdout="Error: no such container", code=1)
    failed = call(LocalContainerNodeManager())
    assert failed.error and "no such container" in failed.details


def test_terminate_waits_and_refusals_reach_the_caller(engine):
    manager = LocalContainerNodeManager()
    assert manager.terminate_node(LOCAL, None, "localhost") is None
    assert engine.calls()[-1]["argv"] == ["rm", "-f", "velmora"]
    engine.answer("rm", code=1)
    with pytest.raises(subprocess.CalledProcessError):
        manager.terminate_node(LOCAL, None, "localhost")


def test_templates_are_the_local_image_versions(engine):
    base = "ghcr.io/velmoraai/velmora"
    engine.answer("images", stdout="REPOSITORY   TAG   IMAGE ID   CREATED   SIZE\n"
                                   f"{base}   1.2.0   A   1 day ago   1GB\n{base}   1.3.0   B   1 day ago   1GB\n")
    before = datetime.datetime.now()
    templates = LocalContainerNodeManager().list_instance_templates(REGION, None, False)
    assert [(t.instance_template_id, t.name, t.version) for t in templates] == [("1.2.0",) * 3, ("1.3.0",) * 3]
    for t in templates:
        assert t.product_pay_type is InstanceTemplatePayType.DEV and not t.is_gpu and t.region == LOCAL
        assert t.min_app_version is None and before <= t.created_date <= datetime.datetime.now()
    engine.answer("images", stdout="")
    assert LocalContainerNodeManager().list_instance_templates(REGION, None) == []
