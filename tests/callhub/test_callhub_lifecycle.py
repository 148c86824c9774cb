import datetime as dt
import types

import pytest
from worker_standin import node_record

import velmoracore.callhub as callhub
from velmoracore.bedrock import Bedrock, OPResult
from velmoracore.skyspec import (CloudInstanceConfig, CloudInstanceTypeDef, CloudRegionDef, CloudRegions,
                                 InstanceTemplate, InstanceTemplatePayType as Pay, NodeState)

AWS = CloudRegionDef("AWS", "eu-west-1", "Europe (Ireland)", "Ireland")
LOCAL = CloudRegions.get_local_container_region()
S = NodeState


def instance_type(gpu_cores):
    return CloudInstanceTypeDef("AWS", "t3.large", 1.0, 2, 8.0, gpu_cores, None, None, [], [], 0.0)


def template(tid, pay=Pay.MP_PAYG, day=1, gpu=False):
    return InstanceTemplate(tid, tid, pay, dt.datetime(2024, 1, day), AWS, is_gpu=gpu)


def dev_ami(hub, on):
    hub.basecfg = types.SimpleNamespace(development_settings__use_development_ami=on)


# ---- default template and the probe ----------------------------------------------------------------

@pytest.mark.parametrize("use_dev, gpu, listed, chosen", [
    (False, False, [template("old", day=1), template("new", day=5), template("gpu", day=9, gpu=True)], "new"),
    (False, True, [template("cpu", day=9), template("g1", day=2, gpu=True), template("g2", day=3, gpu=True)], "g2"),
    (False, False, [template("byol", Pay.MP_BYOL, day=9), template("payg", day=1)], "payg"),
    (True, False, [template("payg", day=1), template("dev", Pay.DEV, day=3), template("byol", Pay.MP_BYOL, day=2)], "dev"),
    (False, False, [template("first", day=4), template("second", day=4)], "first"),  # equal dates keep the listing's order
])
def test_default_template(hub, cloud, core_debug_log, use_dev, gpu, listed, chosen):
    dev_ami(hub, use_dev)
    cloud.templates = listed
    assert hub._get_default_instance_template(AWS, "creds", gpu).instance_template_id == chosen
    assert cloud.calls == [("list_current_instance_templates", AWS, "creds", not use_dev)]
    assert f"Instance_template_id: {chosen} will be used..." in core_debug_log.messages("DEBUG")


def test_no_default_template(hub, cloud):
    dev_ami(hub, False)
    cloud.templates = [template("byol", Pay.MP_BYOL), template("dev", Pay.DEV)]
    with pytest.raises(SystemError, match=r"^No Default Instance template found\. Please select an instance template\.$"):
        hub._get_default_instance_template(AWS, None, False)


def test_try_launch_node_fills_in_the_default_template_once(hub, cloud):
    dev_ami(hub, False)
    cloud.templates = [template("cpu"), template("gpu", gpu=True)]
    config, gpu_type = CloudInstanceConfig(20), instance_type(1)
    assert hub.try_launch_node(AWS, "creds", gpu_type, config) is cloud.probe_result
    assert config.instance_template.instance_template_id == "gpu"
    assert cloud.calls[-1] == ("try_launching_node", {"region": AWS, "auth": "creds", "instance_type_def": gpu_type,
                                                      "instance_config": config, "wait_until_cloud_provider_ready": False})
    cloud.calls.clear()
    hub.try_launch_node(AWS, "creds", instance_type(0), config, True)
    assert cloud.names() == ["try_launching_node"] and config.instance_template.instance_template_id == "gpu"


# ---- launch ------------------------------------------------------------------------------------------

@pytest.fixture
def launched(cloud, worker_node, tls_material, tmp_path):
    """A launch the cloud manager answers with a new node, served by the stand-in node."""
    node = node_record(worker_node.port, tls_material, tmp_path, instance_id="i-new")
    node.state = S.PENDING
    cloud.launch_result = (node, OPResult(success=True))
    return node


def test_launch_without_wait(hub, cloud, launched, core_debug_log):
    config = CloudInstanceConfig(20, instance_template=template("given"))
    node, result = hub.launch_node(AWS, instance_type(0), config, "creds", "ann")
    assert node is launched and result.success and result.msg == "Launched new node"
    assert cloud.names() == ["launch_node"] and cloud.calls[0][1] == {
        "region": AWS, "auth": "creds", "instance_type_def": cloud.calls[0][1]["instance_type_def"],
        "instance_config": config, "username": "ann", "wait_until_cloud_provider_ready": False}
    assert config.instance_template.instance_template_id == "given"
    assert "Launching new node" in core_debug_log.messages("DEBUG")


def test_launch_in_the_local_region_makes_no_template_choice(hub, cloud, launched):
    config = CloudInstanceConfig(20)
    assert hub.launch_node(LOCAL, instance_type(0), config)[1].success
    assert "list_current_instance_templates" not in cloud.names() and config.instance_template is None


def test_refused_launch_passes_the_cloud_managers_result(hub, cloud):
    refused = OPResult(error=True, msg="DryRun")
    cloud.launch_result = (None, refused)
    assert hub.launch_node(AWS, instance_type(0), CloudInstanceConfig(20, instance_template=template("t"))) == (None, refused)
    assert cloud.names() == ["launch_node"]


def test_launch_without_a_template_is_an_error_result(hub, cloud, core_log):
    dev_ami(hub, False)
    cloud.templates = [template("byol", Pay.MP_BYOL)]
    node, result = hub.launch_node(AWS, instance_type(0), CloudInstanceConfig(20))
    assert node is None and not result.success and result.msg.startswith("Could not launch new node")
    assert "No Default Instance template found" in result.msg and "launch_node" not in cloud.names()
    assert core_log.messages("ERROR") == ["Could not launch new node"]


@pytest.mark.parametrize("debug", [False, True])
def test_launch_records_the_current_node_in_debug_mode(hub, cloud, launched, monkeypatch, debug):
    noted = []
    monkeypatch.setattr(Bedrock, "DEBUG", debug)
    monkeypatch.setattr(callhub.CurrentNodeDeployUtil, "update_current_node", lambda *a: noted.append(a))
    hub.launch_node(AWS, instance_type(0), CloudInstanceConfig(20, instance_template=template("t")))
    hub.start_node(AWS, None, "i-other")
    assert noted == ([("eu-west-1", "i-new"), ("eu-west-1", "i-other")] if debug else [])


@pytest.mark.parametrize("states, expected", [
    ([{"i-new": S.STARTING}, {"i-new": S.RUNNING}], (True, "Launched new node")),
    # The wait ended without readiness, or the node has gone: an error result naming it.
    ([{"i-new": S.STOPPED}], (False, "Launched node i-new did not become ready")),
    ([{"i-new": S.TERMINATED}, {"i-new": None}], (False, "Launched node i-new is no longer listed")),
])
def test_launch_with_wait(hub, cloud, launched, no_sleep, states, expected):
    cloud.states = list(states)
    node, result = hub.launch_node(AWS, instance_type(0), CloudInstanceConfig(20, instance_template=template("t")),
                                   wait_until_ready=True, wait_until_cloud_provider_ready=True)
    assert (result.success, result.msg) == expected
    assert node is (None if "no longer" in expected[1] else launched)
    assert 30 not in no_sleep  # the provider had been waited for: no initial sleep
    assert cloud.names()[-2:] == ["refresh_node_list", "find_node_by_instance_id"]


def test_launch_whose_wait_raises(hub, cloud, launched, no_sleep, fast_bedrock):
    fast_bedrock(LAUNCHING_NODE_PING_CHECK_MAX_COUNT=1, RETRY_SEC_AFTER_CONNECTION_REFUSED=0.0)
    launched.dns_address = "ip-10-0-0-1.internal"
    cloud.states = [{"i-new": S.RUNNING}]
    node, result = hub.launch_node(AWS, instance_type(0), CloudInstanceConfig(20, instance_template=template("t")),
                                   wait_until_ready=True)
    assert node is None and result.msg.startswith("Could not launch new node") and "ConnectionError" in result.msg


# ---- start, stop, terminate ------------------------------------------------------------------------------

@pytest.mark.parametrize("reboot, word", [(False, "start"), (True, "reboot")])
def test_start_node(hub, cloud, core_debug_log, reboot, word):
    assert hub.start_node(AWS, "creds", "i-1", reboot=reboot) is None
    assert cloud.calls == [("start_node", {"region": AWS, "auth": "creds", "instance_id": "i-1",
                                           "wait_until_cloud_provider_ready": False, "reboot": reboot})]
    assert f"{word} Worker Node operation started" in core_debug_log.messages("DEBUG")


@pytest.mark.parametrize("call", [
    lambda hub: hub.start_node(AWS, None, 42),
    lambda hub: hub.wait_until_node_to_be_ready(AWS, 42),
])
def test_instance_id_must_be_text(hub, cloud, call):
    with pytest.raises(TypeError, match="instance_id"):
        call(hub)
    assert cloud.calls == []


@pytest.mark.parametrize("call, operation", [
    (lambda hub: hub.start_node(AWS, "creds", "i-1", wait_until_cloud_provider_ready=True), "start_node"),
    (lambda hub: hub.start_node(AWS, "creds", "i-1", reboot=True), "start_node"),
    (lambda hub: hub.stop_node(AWS, "creds", "i-1"), "stop_node"),
])
def test_a_failed_transition_reaches_the_caller(hub, cloud, call, operation):
    failed = OPResult(error=True, msg="AWS wait failed.", details="i-1 did not become ready")
    cloud.transition_results[operation] = failed
    assert call(hub) is failed


def test_stop_node(hub, cloud, core_debug_log):
    assert hub.stop_node(AWS, "creds", None) is None
    assert cloud.calls == [("stop_node", {"region": AWS, "auth": "creds", "instance_id": None})]
    assert "Stopping Worker Node started" in core_debug_log.messages("DEBUG")


def test_terminate_node(hub, cloud, fleet, core_debug_log):
    from velmoracore.hostfiles import InstanceFilesManager

    folder = InstanceFilesManager().get_instance_dir(fleet.uuid)
    hub.terminate_node(AWS, "creds", fleet.instance_id)
    assert cloud.names() == ["find_node_by_instance_id", "terminate_node"]
    assert not __import__("os").path.exists(folder)
    assert f"Terminating Worker Node started instance_id = {fleet.instance_id}" in core_debug_log.messages("DEBUG")
    cloud.calls.clear()
    hub.terminate_node(AWS, "creds", None)
    assert cloud.names() == ["find_node_by_instance_id"]
    assert core_debug_log.messages("WARNING") == ["Could not find Worker Node with instance None to terminate"]
