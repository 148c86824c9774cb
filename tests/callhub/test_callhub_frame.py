import importlib
import inspect
import sys
import types

import pytest

import velmoracore.callhub as callhub
from velmoracore.callhub import Callhub

OPERATIONS = [
    "__init__", "api_get_sockline", "get_str", "get_response", "ping", "view_logs", "is_webs_error", "get_df",
    "get_op_result", "start_multipart_node_to_app", "upload_files", "download_files", "clone_logs", "launch_node",
    "try_launch_node", "_get_default_instance_template", "wait_until_node_to_be_ready", "start_node", "stop_node",
    "terminate_node", "_add_to_worker_pool", "_add_to_worker_pool_async", "_create_worker", "create_worker",
    "kill_worker", "_kill_worker_sync", "kill_workers", "_kill_workers_sync", "restart_node_svc", "replicate_node",
]


def test_module_binds_its_imports_in_order_and_the_class():
    names = [n for n in vars(callhub) if not n.startswith("__")]
    assert names == [
        "base64", "datetime", "Thread", "sleep", "pd", "VMRRequest", "VMRResponse", "PingRequest", "ViewLogsRequest",
        "ViewLogsResponse", "CloneLogsRequest", "CreateWorkerRequest", "CreateWorkerResponse", "KillWorkerRequest",
        "KillWorkersRequest", "RestartNodeSvcRequest", "ReplicateNodeRequest", "Fleet", "CloudRegionDef", "CloudAuth",
        "CloudInstanceTypeDef", "CloudInstanceConfig", "NodeState", "InstanceTemplate", "InstanceTemplatePayType",
        "log_manager_glbl", "basecfg_glbl", "OPResult", "Bedrock", "CurrentNodeDeployUtil", "InstanceFilesManager",
        "userprefs_glbl", "WebSocketClient", "Callhub"]
    assert importlib.import_module("velmoracore.callhub").Callhub is Callhub


def test_operation_table():
    body = [n for n in vars(Callhub) if n == "__init__" or not n.startswith("__")]
    assert body == OPERATIONS
    statics = [n for n in OPERATIONS if isinstance(inspect.getattr_static(Callhub, n), staticmethod)]
    assert statics == ["api_get_sockline", "is_webs_error", "clone_logs"]
    assert all(getattr(Callhub, n).__doc__ for n in OPERATIONS) and Callhub.__doc__
    sig = inspect.signature
    assert str(sig(Callhub.view_logs)).startswith("(self, view_velmora_log=True, view_velmora_audit_log=True, log_size_mb=10,")
    assert list(sig(Callhub.wait_until_node_to_be_ready).parameters) == [
        "self", "region", "instance_id", "auth", "username", "initial_wait_secs", "wait_until_cloud_provider_ready"]
    assert list(sig(Callhub.start_multipart_node_to_app).parameters) == [
        "self", "request", "node_to_app_receive_handler", "node", "worker_id", "sockline", "reconnect", "compress"]
    defaults = {n: p.default for n, p in sig(Callhub.kill_worker).parameters.items()}
    assert defaults["kill_async"] is True and defaults["worker_uuid"] is None
    assert Callhub.__qualname__ == "Callhub" and Callhub.create_worker.__qualname__ == "Callhub.create_worker"


def test_fields_and_shared_cloud_manager():
    from velmoracore.basecfg import basecfg_glbl
    from velmoracore.userprefs import userprefs_glbl

    shared = object()
    a, b = Callhub(shared), Callhub(cloud_manager=shared)
    assert list(vars(a)) == ["logger", "basecfg", "userprefs", "cloud_manager", "last_ping_sec"]
    assert a.cloud_manager is shared and b.cloud_manager is shared
    assert a.basecfg is basecfg_glbl and a.userprefs is userprefs_glbl and a.last_ping_sec is None


def test_without_a_cloud_manager_one_is_made_from_the_fleet_module(monkeypatch):
    made = []
    fake = types.ModuleType("velmoracore.fleet")
    fake.CloudManager = type("CloudManager", (), {"__init__": lambda self, *a: made.append((self, a))})
    monkeypatch.setitem(sys.modules, "velmoracore.fleet", fake)
    first, second = Callhub(), Callhub(None)
    assert [m[1] for m in made] == [(), ()]
    assert first.cloud_manager is made[0][0] and second.cloud_manager is made[1][0]
    # A falsy cloud manager given is kept (an identity test, not a truth test).
    empty = type("Empty", (), {"__bool__": lambda self: False})()
    assert Callhub(empty).cloud_manager is empty and len(made) == 2


@pytest.mark.parametrize("op_result, expected", [
    ({"success": True, "details": "websocket gone"}, False),
    ({"error": True, "details": "WebSocketConnectionClosedException: WEBSOCKET"}, True),
    ({"error": True, "details": "timed out", "msg": "websocket in msg only"}, False),
    ({"error": True, "details": ""}, False),
    ({"error": True}, False),
])
def test_is_webs_error(op_result, expected):
    from velmoracore.bedrock import OPResult

    assert Callhub.is_webs_error(OPResult(**op_result)) is expected
