import logging

import pytest

from velmoracore.bedrock import OPResult
from velmoracore.fleet import FleetManager
from velmoracore.skyspec import SecurityGroupRule

GROUP = "self.velmora_security_group_name"
HTTPS = SecurityGroupRule(443, 443, "tcp")
SSH = SecurityGroupRule(22, 22, "tcp")


class Recorder(FleetManager):
    """A cloud back-end that records the launch sequence's calls and answers from its attributes."""

    def __init__(self, found="sg-found", rules=(), created="sg-new"):
        super().__init__()
        self.found, self.rules, self.created, self.calls = found, list(rules), created, []
        self.answer = (None, OPResult(error=True, msg="refused"))

    def _get_security_group_id(self, region, auth, name):
        self.calls.append(("lookup", region, auth, name))
        return self.found

    def _create_security_group(self, region, auth, name):
        self.calls.append(("create", region, auth, name))
        return self.created

    def _list_inbound_security_group_rules(self, region, auth, security_group_id):
        self.calls.append(("list", security_group_id))
        return self.rules

    def _add_inbound_security_group_rules(self, region, auth, security_group_id, rules):
        self.calls.append(("add", security_group_id, [(r.from_port, r.description) for r in rules]))

    def _launch_node(self, region, auth, instance_type_def, instance_config, security_group_id, username,
                     dry_run=False, wait_until_cloud_provider_ready=False):
        self.calls.append(("launch", security_group_id, username, dry_run, wait_until_cloud_provider_ready))
        return self.answer

    create_key_pair = delete_key_pair = list_instances = start_node = stop_node = terminate_node = \
        list_instance_templates = lambda self, *a, **k: None


@pytest.fixture
def debug_log(core_debug_log):
    return core_debug_log


def launch(manager, **extra):
    region, auth = object(), object()
    pair = manager.launch_node(region=region, instance_type_def="t", instance_config="c", auth=auth, username="ann",
                               **extra)
    for call in manager.calls:
        if call[0] in ("lookup", "create"):
            assert call[1] is region and call[2] is auth
    return pair


def test_existing_complete_group_is_used_as_it_is(debug_log):
    manager = Recorder(rules=[SSH, HTTPS])
    pair = launch(manager)
    assert pair is manager.answer
    assert [c[0] for c in manager.calls] == ["lookup", "list", "launch"]
    assert manager.calls[0][3] == GROUP and manager.calls[1:] == [("list", "sg-found"),
                                                                ("launch", "sg-found", "ann", False, False)]
    assert debug_log.messages("DEBUG")[-1] == "All rules exists. Nothing to do"
    assert [m for m in debug_log.messages("DEBUG") if m.startswith("Inbound Rule Found : ")] == [
        "Inbound Rule Found : " + str(HTTPS), "Inbound Rule Found : " + str(SSH)]


@pytest.mark.parametrize("found", [None, ""])
def test_missing_group_is_created_then_completed(debug_log, found):
    manager = Recorder(found=found)
    launch(manager, wait_until_cloud_provider_ready=True)
    assert [c[0] for c in manager.calls] == ["lookup", "create", "list", "add", "launch"]
    assert manager.calls[3] == ("add", "sg-new", [(443, "Secure Http 443"), (22, "SSH Access")])
    assert manager.calls[4] == ("launch", "sg-new", "ann", False, True)
    messages = debug_log.messages("DEBUG")
    assert messages.count("Security Group does not exist. Creating : " + GROUP) == 1
    assert [m.split(" : ")[0] for m in messages if m.startswith("Inbound")] == ["Inbound Rule Not Found"] * 2
    assert messages[-1] == "Added not existing rules"


@pytest.mark.parametrize("present, added", [
    ([SecurityGroupRule(443, 443, "tcp", "narrow, other text")], [(22, "SSH Access")]),
    ([SSH], [(443, "Secure Http 443")]),
    ([SecurityGroupRule(0, 65535, "tcp"), SecurityGroupRule(-1, -1, "-1")], [(443, "Secure Http 443"), (22, "SSH Access")]),
])
def test_rule_presence_is_ports_and_protocol(present, added):
    manager = Recorder(rules=present)
    launch(manager)
    assert ("add", "sg-found", added) in manager.calls


def test_first_equal_rule_is_the_found_one(debug_log):
    first, second = SecurityGroupRule(443, 443, "tcp", "first"), SecurityGroupRule(443, 443, "tcp", "second")
    launch(Recorder(rules=[first, second, SSH]))
    assert "Inbound Rule Found : " + str(first) in debug_log.messages("DEBUG")
    assert "Inbound Rule Found : " + str(second) not in debug_log.messages("DEBUG")


@pytest.mark.parametrize("found, passed", [("sg-found", "sg-found"), (None, None), ("", None)])
def test_dry_run_changes_nothing(found, passed):
    manager = Recorder(found=found)
    pair = launch(manager, dry_run=True)
    assert pair is manager.answer
    assert [c[0] for c in manager.calls] == ["lookup", "launch"]
    assert manager.calls[-1] == ("launch", passed, "ann", True, False)


def test_failures_of_provider_steps_reach_the_caller():
    class Refusing(Recorder):
        def _create_security_group(self, region, auth, name):
            raise PermissionError("no right to create")

    manager = Refusing(found=None)
    with pytest.raises(PermissionError):
        launch(manager)
    assert [c[0] for c in manager.calls] == ["lookup"]
