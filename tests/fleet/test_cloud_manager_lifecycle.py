"""Launch, the dry-run probe, start, reboot, stop and terminate through the cloud manager, key
pairs on cloud back-ends only, and the machine-image templates."""

import datetime

import pytest
from cloud_fakes import FakeClient, aws_node
from fleet_support import REGION

from velmoracore.bedrock import OPResult, OPResultErrorCode
from velmoracore.fleet import CloudManager, FleetManager
from velmoracore.skyspec import (CloudRegions, CpuByolMpSubscription, CpuPaygMpSubscription, GpuByolMpSubscription,
                                 GpuPaygMpSubscription, InstanceTemplate, InstanceTemplatePayType, NodeState)


def test_launch_hands_the_request_and_the_answer_through(manager, backend_class, region):
    answer = (aws_node("i-new"), OPResult(success=True))
    backend_class.script.answers["launch_node"] = answer
    got = manager.launch_node(region, "creds", "type", "config", "ann", wait_until_cloud_provider_ready=True)
    assert got is answer and manager.node_list == []
    assert backend_class.script.calls == [("launch_node", dict(
        region=region, instance_type_def="type", instance_config="config", auth="creds", username="ann",
        dry_run=False, wait_until_cloud_provider_ready=True))]


@pytest.mark.parametrize("answer, expect_same", [
    (OPResult(error=True, msg="would succeed", error_code=OPResultErrorCode.DRY_RUN_OPERATION), False),
    (OPResult(error=True, msg="no permission", error_code=OPResultErrorCode.UNAUTHORIZED_OPERATION), True),
    (OPResult(error=True, msg="opt in", error_code=OPResultErrorCode.OPT_IN_REQUIRED), True),
    (OPResult(success=True), True),
])
def test_dry_run_probe(answer, expect_same, manager, backend_class, region):
    backend_class.script.answers["launch_node"] = (aws_node("i-probe"), answer)
    got = manager.try_launching_node(region, "creds", "type", "config")
    if expect_same:
        assert got is answer
    else:
        assert got.success and (got.msg, got.details, got.error_code) == (None, None, None)
    [(name, kwargs)] = backend_class.script.calls
    assert (kwargs["username"], kwargs["dry_run"], kwargs["wait_until_cloud_provider_ready"]) == ("dry_run", True, False)


@pytest.mark.parametrize("operation, kwargs, state, drops_pool", [
    ("start_node", {}, NodeState.STARTING, False),
    ("start_node", {"reboot": True}, NodeState.STARTING, True),
    ("stop_node", {}, NodeState.STOPPING, True),
    ("terminate_node", {}, NodeState.SHUTTING_DOWN, True),
])
def test_lifecycle_marks_the_listed_node(operation, kwargs, state, drops_pool, manager, backend_class, region, killed):
    twins, other = [aws_node("i-1", state="STOPPED"), aws_node("i-1", state="STOPPED")], aws_node("i-2", state="STOPPED")
    manager._set_node_list([*twins, other])
    mine, theirs = FakeClient(twins[0], 3, "mine"), FakeClient(other, 4, "theirs")
    for client in (mine, theirs):
        manager.add_to_sockline_pool(client)

    assert getattr(manager, operation)(region, "creds", "i-1", **kwargs) is None
    getattr(manager, operation)(region, "creds", "i-unlisted", **kwargs)

    assert [n.state for n in manager.node_list] == [state, state, NodeState.STOPPED]
    name, passed = backend_class.script.calls[0]
    expected = dict(region=region, auth="creds", instance_id="i-1")
    if operation == "start_node":
        expected.update(wait_until_cloud_provider_ready=False, reboot=kwargs.get("reboot", False))
    assert (name, passed) == (operation, expected)
    # A node going down or restarting takes its workers with it: its pooled clients are closed.
    assert manager.sockline_pool == ([theirs] if drops_pool else [mine, theirs])
    assert (mine.closed, theirs.closed) == ((1 if drops_pool else 0), 0) and killed == []


@pytest.mark.parametrize("operation", ["start_node", "stop_node", "terminate_node"])
def test_a_refused_transition_changes_nothing(operation, manager, backend_class, region):
    node = aws_node("i-1")
    manager._set_node_list([node])
    client = FakeClient(node, 2)
    manager.add_to_sockline_pool(client)
    backend_class.script.raises[operation] = PermissionError("refused")
    with pytest.raises(PermissionError, match="refused"):
        getattr(manager, operation)(region, "creds", "i-1")
    assert node.state == NodeState.RUNNING and manager.sockline_pool == [client] and client.closed == 0


@pytest.mark.parametrize("operation, kwargs, drops_pool", [
    ("start_node", {"wait_until_cloud_provider_ready": True}, False),
    ("start_node", {"reboot": True}, True),  # the node did restart: its workers are gone
    ("stop_node", {}, True),
])
def test_a_transition_the_backend_reports_failed(operation, kwargs, drops_pool, manager, backend_class, region):
    node = aws_node("i-1", state="STOPPED")
    manager._set_node_list([node])
    client = FakeClient(node, 2)
    manager.add_to_sockline_pool(client)
    failed = OPResult(error=True, msg="AWS wait failed.")
    backend_class.script.answers[operation] = failed
    assert getattr(manager, operation)(region, "creds", "i-1", **kwargs) is failed
    assert node.state == NodeState.STOPPED
    assert manager.sockline_pool == ([] if drops_pool else [client])


def test_a_failed_provider_wait_reaches_the_caller(stubbed, aws):
    """The EC2 back-end's failed wait through a real cloud manager: an error result naming the node."""
    stubbed.add_response("start_instances", {}, {"InstanceIds": ["i-1"], "DryRun": False})
    stubbed.add_client_error("describe_instance_status", "RequestLimitExceeded", "slow down")
    manager = CloudManager()
    manager._set_node_list([aws_node("i-1", state="STOPPED")])
    result = manager.start_node(REGION, aws, "i-1", wait_until_cloud_provider_ready=True)
    assert result.error and result.msg == "AWS wait failed." and "i-1" in result.details
    assert manager.node_list[0].state == NodeState.STOPPED


def cloud_backend(calls):
    """A cloud back-end whose key-pair operations record their positional arguments."""
    members = {name: (lambda self, *a, **k: None) for name in FleetManager.__abstractmethods__}
    members["create_key_pair"] = lambda self, *args: calls.append(("create", args)) or ("PEM", OPResult(success=True))
    members["delete_key_pair"] = lambda self, *args: calls.append(("delete", args))
    return type("CloudBackend", (FleetManager,), members)()


def test_key_pairs_go_to_cloud_backends_only(monkeypatch, region):
    calls = []
    cm = CloudManager()
    monkeypatch.setattr(CloudManager, "_get_node_manager", staticmethod(lambda region: cloud_backend(calls)))
    key, result = cm.create_key_pair(region, "creds", "kp-1", "ann")
    assert key == "PEM" and result.success
    assert cm.delete_key_pair(region, "creds", "kp-1") is None
    assert calls == [("create", (region, "creds", "kp-1", "ann")), ("delete", (region, "creds", "kp-1"))]


@pytest.mark.parametrize("operation, args, text", [
    ("create_key_pair", ("kp", "ann"), "Creating key pair is only supported for Cloud regions"),
    ("delete_key_pair", ("kp",), "Deleting key pair is only supported for Cloud regions"),
])
def test_key_pairs_refused_for_the_local_container(operation, args, text, manager, backend_class):
    local = CloudRegions.get_local_container_region()
    with pytest.raises(AssertionError) as err:
        getattr(manager, operation)(local, None, *args)
    assert str(err.value) == text and backend_class.script.calls == []


def template(name, pay, gpu, day):
    return InstanceTemplate(f"ami-{name}", name, InstanceTemplatePayType[pay], datetime.datetime(2024, 1, day),
                            CloudRegions.get_local_container_region(), is_gpu=gpu)


LISTED = [template("cpu-payg", "MP_PAYG", False, 1), template("gpu-byol", "MP_BYOL", True, 2),
          template("gpu-payg-old", "MP_PAYG", True, 3), template("gpu-payg-new", "MP_PAYG", True, 9)]


@pytest.mark.parametrize("listed, descriptor, expected", [
    (LISTED, GpuPaygMpSubscription(), "gpu-payg-old"),
    (LISTED, CpuPaygMpSubscription(), "cpu-payg"),
    (LISTED, GpuByolMpSubscription(), "gpu-byol"),
    (LISTED, CpuByolMpSubscription(), None),
    (LISTED, object(), None),
    ([template("dev", "DEV", False, 1), template("dev-gpu", "DEV", True, 1)], CpuPaygMpSubscription(), None),
    ([], GpuPaygMpSubscription(), None),
])
def test_default_template_per_listing(listed, descriptor, expected, manager, backend_class, region):
    backend_class.script.answers["list_instance_templates"] = listed
    got = manager.get_default_instance_template(region, "creds", descriptor)
    assert (got.name if got else None) == expected
    assert backend_class.script.calls == [("list_instance_templates", dict(region=region, auth="creds", is_public=True))]


def test_templates_come_back_as_listed(manager, backend_class, region):
    backend_class.script.answers["list_instance_templates"] = LISTED
    assert manager.list_current_instance_templates(region, "creds", is_public=False) is LISTED
    assert backend_class.script.calls == [("list_instance_templates", dict(region=region, auth="creds", is_public=False))]
    extract = CloudManager._CloudManager__extract_instance_template
    assert extract(LISTED, InstanceTemplatePayType.MP_PAYG, True) is LISTED[2]
    assert extract(LISTED, InstanceTemplatePayType.DEV, False) is None


@pytest.mark.parametrize("auth, is_public", [(None, True), ("anything", False)])
def test_local_region_templates_are_the_local_image_versions(auth, is_public, engine):
    base = "ghcr.io/velmoraai/velmora"
    engine.answer("images", stdout="REPOSITORY   TAG   IMAGE ID   CREATED   SIZE\n"
                                   f"{base}   1.3.0   A   1 day ago   1GB\n{base}   1.2.0   B   2 days ago   1GB\n")
    got = CloudManager().list_current_instance_templates(CloudRegions.get_local_container_region(), auth, is_public)
    assert [t.product_pay_type for t in got] == [InstanceTemplatePayType.DEV] * 2
    assert [t.version for t in got] == ["1.3.0", "1.2.0"]


def test_a_stop_that_happened_is_not_reported_as_failed_by_the_pool(manager, backend_class, region, caplog):
    caplog.set_level("DEBUG", logger="CloudManager")
    manager.add_to_sockline_pool(object())  # not a client: the pool cannot be read
    manager.stop_node(region, "creds", "i-1")
    assert [c[0] for c in backend_class.script.calls] == ["stop_node"]
    assert [r.getMessage() for r in caplog.records if r.name == "CloudManager"] == [
        "Could not take a Worker Node's clients out of the pool"]
