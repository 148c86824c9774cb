import inspect
import threading

import pytest

import velmoracore.fleet as fleet
from velmoracore.fleet import AWSNodeManager, FleetManager, LocalContainerNodeManager, NodeManager

NODE_OPS = ["launch_node", "list_instances", "start_node", "stop_node", "terminate_node", "list_instance_templates"]
FLEET_OPS = ["_launch_node", "create_key_pair", "delete_key_pair", "_get_security_group_id", "_create_security_group",
             "_list_inbound_security_group_rules", "_add_inbound_security_group_rules"]


def test_namespace_order_and_the_one_lock():
    names = [n for n in vars(fleet) if not n.startswith("__")]
    own = names[names.index("NodeManager"):]
    assert own[:5] == ["NodeManager", "FleetManager", "aws_node_manager_client_lock", "AWSNodeManager",
                       "LocalContainerNodeManager"]
    imported = names[:names.index("NodeManager")]
    for earlier, later in [("datetime", "ClientError"), ("Session", "PingRequest"), ("SkycfgManager", "CloudRegions"),
                           ("log_manager_glbl", "OPResult"), ("SdkInteraction", "Dockside"),
                           ("ObjectMetaTextUtil", "WebSocketClient")]:
        assert imported.index(earlier) < imported.index(later)
    lock = fleet.aws_node_manager_client_lock
    assert type(lock) is type(threading.Lock())
    assert lock.acquire(blocking=False) and not lock.acquire(blocking=False)  # not re-entrant
    lock.release()


def test_import_starts_nothing(python_run):
    done = python_run("""
        import sys, threading
        before = threading.active_count()
        import velmoracore.fleet
        assert threading.active_count() == before
        print(" ".join(sorted(m for m in sys.modules if m.startswith("velmoracore."))))
    """)
    assert done.returncode == 0, done.stderr
    loaded = done.stdout.split()
    for name in ("dockside", "sockline", "skycfg", "skyspec", "basecfg", "bedrock"):
        assert f"velmoracore.{name}" in loaded


@pytest.mark.parametrize("cls", [NodeManager, FleetManager])
def test_abstract_classes_refuse_instances(cls):
    with pytest.raises(TypeError, match="abstract"):
        cls()


def python_subclass(base, leave_out):
    ops = NODE_OPS + (FLEET_OPS if base is FleetManager else [])
    body = {op: (lambda self, *a, **k: None) for op in ops if op != leave_out}
    return type("Custom", (base,), body)


@pytest.mark.parametrize("base, leave_out", [(NodeManager, op) for op in NODE_OPS] +
                         [(FleetManager, op) for op in NODE_OPS[1:] + FLEET_OPS])
def test_subclass_missing_an_override_cannot_be_made(base, leave_out):
    with pytest.raises(TypeError, match=leave_out):
        python_subclass(base, leave_out)()


@pytest.mark.parametrize("base", [NodeManager, FleetManager])
def test_complete_subclass_is_made_with_the_shared_fields(base):
    made = python_subclass(base, None)()
    assert list(vars(made)) == ["basecfg", "logger"]
    assert made.basecfg is fleet.basecfg_glbl and made.logger.logger.name == "velmora"


def test_back_ends_are_made_without_arguments():
    aws, local = AWSNodeManager(), LocalContainerNodeManager()
    assert list(vars(aws)) == ["basecfg", "logger"]
    assert list(vars(local)) == ["basecfg", "logger", "dockside"] and type(local.dockside).__name__ == "Dockside"
    assert isinstance(aws, FleetManager) and isinstance(aws, NodeManager)
    assert isinstance(local, NodeManager) and not isinstance(local, FleetManager)
    assert AWSNodeManager.launch_node is FleetManager.launch_node


@pytest.mark.parametrize("cls", [NodeManager, FleetManager, AWSNodeManager, LocalContainerNodeManager])
def test_parameters_and_defaults_are_the_interface(cls):
    def defaults(op):
        return {p.name: p.default for p in inspect.signature(getattr(cls, op)).parameters.values()
                if p.default is not inspect.Parameter.empty}

    assert defaults("launch_node") == {"auth": None, "username": None, "dry_run": False,
                                       "wait_until_cloud_provider_ready": False}
    assert list(inspect.signature(cls.start_node).parameters) == [
        "self", "region", "auth", "instance_id", "wait_until_cloud_provider_ready", "reboot"]
    assert defaults("start_node") == {"wait_until_cloud_provider_ready": False, "reboot": False}
    assert defaults("list_instances") == {"auth": None, "username": None}
    assert defaults("list_instance_templates") == {"is_public": True}
    assert defaults("stop_node") == defaults("terminate_node") == {}
    for op in NODE_OPS:
        assert getattr(cls, op).__doc__
