"""The facade's worker nodes: launch and set-up (EC2 in moto, the stand-in node reached through the
loopback proxy), the local container's node, binding to a node, teardown and the worker kill."""

import base64
import copy
import datetime
import json
import logging
import os
import pathlib
import pickle
import stat
import types

import pytest
from aws_fixtures import aws, ec2, no_machine_aws  # noqa: F401
from cloud_fakes import aws_node
from fleet_support import REGION
from node_fixtures import proxied_client, proxy_for, tls_node  # noqa: F401
from node_standin import Reply, StandinNode, free_port
from worker_standin import node_record

import velmoracore.autorun as autorun
from velmoracore.autorun import DataPipelineInternal as DP
from velmoracore.bedrock import OPResult

TASK = {"region_name": "us-east-1", "instance_type": "t3.micro", "disk_size": 20, "user_name": "ann",
        "access_key_id": "AKIDEXAMPLE", "secret_access_key": "wJalrXUtnFEMI/K7MDENG"}
PACKAGE = ("SRV CRT", "SRV KEY", "APP CA", "ROOT CA", "APP USER")


def task(**changes):
    made = dict(TASK)
    for key, value in changes.items():
        if value is KeyError:
            del made[key]
        else:
            made[key] = value
    return made


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class Refused:
    """A collaborator the case must not reach."""

    def __init__(self, *args, **kwargs):
        raise AssertionError("not to be reached")


# ---- launch with the services replaced --------------------------------------------------------------

@pytest.fixture
def services(monkeypatch, tmp_path):
    """TLS package, key pair manager, local files and node API manager replaced on the facade's module
    by recorders; `calls` lists (name, arguments) in order, `outcome` is the launch's answer."""
    seen = types.SimpleNamespace(calls=[], outcome=None, key=None, key_file=tmp_path / "temp_velmora_k.pem",
                                 delete_error=None)
    seen.key_file.write_text("KEY")
    seen.key = ("temp_velmora_k", str(seen.key_file), OPResult(success=True))

    class Tls:
        def get_final_package(self):
            return PACKAGE

    class Keys:
        def __init__(self, folder):
            seen.calls.append(("KeyPairManager", folder))

        def get_latest_key_pair_name_and_path(self, region, auth, username, is_temp=False):
            seen.calls.append(("key_pair", region.name, auth.cloud, username, is_temp))
            return seen.key

        def delete_key_pair(self, region, auth, name):
            seen.calls.append(("delete_key_pair", name))
            if seen.delete_error:
                raise seen.delete_error

    Keys.is_key_pair_temp = staticmethod(lambda name: name.startswith("temp_velmora"))

    class Files:
        def save_certificates(self, **kwargs):
            seen.calls.append(("save_certificates", kwargs))

        def delete_instance_dir(self, uuid):
            seen.calls.append(("delete_instance_dir", uuid))

    class Hub:
        def launch_node(self, **kwargs):
            seen.calls.append(("launch_node", kwargs))
            return seen.outcome or (aws_node("i-1"), OPResult(success=True))

    for name, value in [("SSLSessionManager", Tls), ("KeyPairManager", Keys), ("InstanceFilesManager", Files),
                        ("Callhub", Hub)]:
        monkeypatch.setattr(autorun, name, value)
    seen.of = lambda name: [c[1] for c in seen.calls if c[0] == name]
    return seen


@pytest.mark.parametrize("changes, error, text", [
    (dict(region_name=KeyError), KeyError, "region_name"),
    (dict(region_name=KeyError, instance_type=KeyError), KeyError, "region_name"),
    (dict(instance_type=KeyError), KeyError, "instance_type"),
    (dict(disk_size=KeyError, user_name=KeyError), KeyError, "disk_size"),
    (dict(disk_size="100.5", user_name=KeyError), ValueError, "invalid literal for int"),
    (dict(disk_size=None), TypeError, "int()"),
    (dict(user_name=KeyError), KeyError, "user_name"),
    (dict(access_key_id="", secret_access_key=KeyError), KeyError, "secret_access_key"),
    (dict(secret_access_key=""), AssertionError, "^access_key_id / secret_access_key not provided$"),
    (dict(access_key_id=None), TypeError, "has no len"),
    (dict(cloud="gcp", region_name="x"), AssertionError, "^Only AWS cloud is supported$"),
    (dict(cloud="aws"), OSError, "^Cloud : aws is not supported$"),
    (dict(region_name="US-EAST-1"), AttributeError, "^Region Name : US-EAST-1 could not recognised$"),
    (dict(region_name="container"), AttributeError, "^Region Name : container could not recognised$"),
    (dict(instance_type="local.container"), AttributeError,
     "^Instance Type Name : local.container could not recognised$"),
    (dict(region_name=5), TypeError, r"^Argument 'region_name' has incorrect type \(expected str, got int\)$"),
])
def test_launch_checks_before_any_cloud_call(services, changes, error, text):
    with pytest.raises(error, match=text):
        DP.launch_node(task(**changes))
    assert services.calls == []


@pytest.mark.parametrize("given, error, text", [
    (None, TypeError, "argument of type 'NoneType' is not iterable"),
    ([], TypeError, r"^Argument 'task_params' has incorrect type \(expected dict, got list\)$"),
])
@pytest.mark.parametrize("method", ["launch_node", "setup_node"])
def test_task_params_type(services, method, given, error, text):
    with pytest.raises(error, match=text):
        getattr(DP, method)(given)
    with pytest.raises(TypeError, match="keyword"):
        getattr(DP, method)(task_params=TASK)


@pytest.mark.parametrize("changes, disk, name, gpu_wait", [
    ({}, 20, "Automation Worker Node for Velmora AI", False),
    (dict(disk_size="100", instance_name="mine"), 100, "mine", False),
    (dict(disk_size=80.9, instance_type="t3.small", cloud="AWS"), 80, "Automation Worker Node for Velmora AI", False),
    (dict(instance_type="g4dn.xlarge"), 20, "Automation Worker Node for Velmora AI", True),
])
def test_launch_configuration(services, changes, disk, name, gpu_wait):
    config = DP.launch_node(task(**changes))
    (launch,) = services.of("launch_node")
    instance = launch["instance_config"]
    assert (instance.disk_size, instance.name, instance.key_pair_name) == (disk, name, "temp_velmora_k")
    assert instance.instance_template is None and instance.instance_profile_name is None
    assert (launch["wait_until_ready"], launch["wait_until_cloud_provider_ready"]) == (True, gpu_wait)
    assert launch["instance_type_def"].instance_type == task(**changes)["instance_type"]
    assert launch["username"] == "ann" and launch["region"].name == "us-east-1"
    assert list(instance.launch_instance_settings)[:3] == ["srv.crt", "srv.key", "app_ca.crt"]
    assert services.of("save_certificates") == [dict(uuid=instance.uuid, srv_rootCA_pem="ROOT CA",
                                                     app_user_pem="APP USER", key_pair_full_path=str(services.key_file))]
    assert config.node.instance_id == "i-1" and launch["auth"] is config.auth
    assert (config.auth.aws_access_key_id, config.auth.aws_secret_access_key) == (TASK["access_key_id"],
                                                                                  TASK["secret_access_key"])
    assert [c[0] for c in services.calls] == ["KeyPairManager", "key_pair", "save_certificates", "launch_node"]


@pytest.mark.parametrize("default, outcome", [
    (types.SimpleNamespace(user_name="bob"), "bob"),
    (None, "^No user_name given and no default cloud account configuration found to take it from$"),
    (types.SimpleNamespace(user_name=""), "^No user_name given and the default cloud account configuration has no"),
])
@pytest.mark.parametrize("empty", ["", None])
def test_user_name_from_the_default_account(services, monkeypatch, default, outcome, empty):
    monkeypatch.setattr(autorun, "SkycfgManager", lambda: types.SimpleNamespace(get_default_skycfg=lambda: default))
    if default is None or not default.user_name:
        with pytest.raises(OSError, match=outcome):
            DP.launch_node(task(user_name=empty))
        assert services.calls == []
        return
    made = DP.setup_node(task(user_name=empty))
    assert services.calls[1][3] == "bob" and services.of("launch_node")[0]["username"] == "bob"
    assert made.user_name == "bob"


@pytest.mark.parametrize("key", [
    (None, None, OPResult(error=True, msg="Could not create a new key_pair. You already have 10 key_pairs being used")),
    ("temp_velmora_k", None, OPResult(success=True)),
])
def test_key_pair_step_failure_stops_before_any_file(services, key):
    services.key = key
    with pytest.raises(SystemError, match=r"^Couldn't launch node\. Error : ") as caught:
        DP.launch_node(TASK)
    assert str(caught.value) == f"Couldn't launch node. Error : {key[2].msg} {key[2].details}"
    assert [c[0] for c in services.calls] == ["KeyPairManager", "key_pair"]


@pytest.mark.parametrize("key_name, deleted", [("temp_velmora_k", ["temp_velmora_k"]), ("deploy_mgr2", [])])
def test_failed_launch_removes_only_what_it_made(services, key_name, deleted):
    services.key = (key_name, str(services.key_file), OPResult(success=True))
    services.outcome = (None, OPResult(error=True, msg="Could not launch new node", details="no capacity"))
    with pytest.raises(SystemError) as caught:
        DP.launch_node(TASK)
    assert str(caught.value) == "Couldn't launch node. Error : Could not launch new node no capacity"
    uuid = services.of("launch_node")[0]["instance_config"].uuid
    assert services.of("delete_key_pair") == deleted and services.of("delete_instance_dir") == [uuid]


def test_clean_up_failures_are_logged_and_keep_the_launch_error(services, core_log):
    services.outcome = (None, OPResult(error=True, msg="refused"))
    services.delete_error = RuntimeError("cloud unreachable")
    with pytest.raises(SystemError, match="^Couldn't launch node. Error : refused None$"):
        DP.launch_node(TASK)
    (record,) = [r for r in core_log.records if r.levelname == "WARNING"]
    assert record.getMessage() == "Could not delete the key pair of a failed launch"
    assert "cloud unreachable" in logging.Formatter().formatException(record.exc_info)
    assert len(services.of("delete_instance_dir")) == 1


def test_a_raising_step_after_the_key_pair_cleans_up_and_passes_the_error_on(services, monkeypatch):
    def broken(self, **kwargs):
        raise FileNotFoundError("no key file")

    monkeypatch.setattr(autorun.InstanceFilesManager, "save_certificates", broken)
    with pytest.raises(FileNotFoundError, match="no key file"):
        DP.launch_node(TASK)
    assert services.of("delete_key_pair") == ["temp_velmora_k"] and len(services.of("delete_instance_dir")) == 1
    assert services.of("launch_node") == []


@pytest.mark.parametrize("count", [4, 6])
def test_tls_package_must_hold_five_texts(services, monkeypatch, count):
    monkeypatch.setattr(autorun, "SSLSessionManager",
                        lambda: types.SimpleNamespace(get_final_package=lambda: PACKAGE[:1] * count))
    with pytest.raises(ValueError, match="values to unpack"):
        DP.launch_node(TASK)


# ---- a real launch on EC2 (moto), the node answering through the loopback proxy ------------------------

@pytest.fixture
def cloud(aws, ec2, tls_node, tls_material, proxy_for, monkeypatch, fresh_home):
    """Every node address leads through the proxy to the stand-in node, which serves with the TLS
    package the launch takes; waits do not sleep; the marketplace image is one of moto's."""
    from velmoracore import callhub, fleet
    from velmoracore.skyspec import InstanceTemplate, InstanceTemplatePayType
    from velmoracore.userprefs import userprefs_glbl

    proxied = proxied_client(proxy_for(tls_node.port))
    for module in (fleet, callhub):
        monkeypatch.setattr(module, "WebSocketClient", proxied)
    monkeypatch.setattr(callhub, "sleep", lambda seconds: None)
    image = ec2.describe_images()["Images"][0]["ImageId"]
    template = InstanceTemplate(image, "image", InstanceTemplatePayType.MP_PAYG, datetime.datetime(2024, 1, 1), REGION)
    templates = [template]
    monkeypatch.setattr(fleet.CloudManager, "list_current_instance_templates",
                        lambda self, region, auth, is_public=True: list(templates))
    m = tls_material
    package = (m["server_cert"], m["server_key"], m["client_ca"], m["root_ca"], m["app_user"])
    monkeypatch.setattr(autorun, "SSLSessionManager", lambda: types.SimpleNamespace(get_final_package=lambda: package))
    conf = pathlib.Path(userprefs_glbl.get_config_file_path())
    conf.parent.mkdir(parents=True, exist_ok=True)
    conf.write_text("[user_settings]\nauto_shut_down_minutes = 30\n")
    from velmoracore.basecfg import Basecfg

    return types.SimpleNamespace(ec2=ec2, node=tls_node, package=package, templates=templates,
                                 key_dir=pathlib.Path(Basecfg().get_key_pairs_dir()),
                                 instances=pathlib.Path(Basecfg().get_instances_dir()), conf=conf.read_text())


def key_names(ec2):
    return [k["KeyName"] for k in ec2.describe_key_pairs()["KeyPairs"]]


def instance(ec2, instance_id):
    return ec2.describe_instances(InstanceIds=[instance_id])["Reservations"][0]["Instances"][0]


def launch_settings(ec2, instance_id):
    data = ec2.describe_instance_attribute(InstanceId=instance_id, Attribute="userData")["UserData"]["Value"]
    line = next(x for x in base64.b64decode(data).decode().splitlines() if "prepare_fleet.sh" in x)
    return json.loads(base64.b64decode(line.split()[-1]))


def test_launch_and_terminate_on_ec2(cloud):
    made = DP.setup_node(dict(TASK))

    assert list(made) == ["node", "auth"] and isinstance(made, dict) and made.user_name == "ann"
    node, auth = made["node"], made["auth"]
    assert auth == {"cloud": "AWS", "aws_access_key_id": TASK["access_key_id"],
                    "aws_secret_access_key": TASK["secret_access_key"], "aws_session_token": None, "aws_profile": None}
    for shown in (repr(made), str(made), f"{made}", repr(auth), str([made])):
        assert TASK["secret_access_key"] not in shown and "'aws_secret_access_key': '********'" in shown
    assert json.loads(json.dumps(made))["auth"]["aws_secret_access_key"] == TASK["secret_access_key"]
    (key_name,) = key_names(cloud.ec2)
    assert node["key_pair_name"] == key_name and key_name.startswith("temp_velmora_us-east-1_ann_")
    assert mode(cloud.key_dir / f"{key_name}.pem") == 0o400  # private keys: the owner's alone
    folder = cloud.instances / node["uuid"]
    assert sorted(os.listdir(folder)) == ["app_user.pem", "srv_aws.pem", "srv_rootCA.pem"]
    assert {name: mode(folder / name) for name in os.listdir(folder)} == {
        "app_user.pem": 0o600, "srv_aws.pem": 0o400, "srv_rootCA.pem": 0o600}
    assert (folder / "srv_rootCA.pem").read_text() == cloud.package[3]
    assert (folder / "app_user.pem").read_text() == cloud.package[4]
    settings = launch_settings(cloud.ec2, node["instance_id"])
    assert list(settings.items()) == [("srv.crt", cloud.package[0]), ("srv.key", cloud.package[1]),
                                      ("app_ca.crt", cloud.package[2]), ("userprefs_text", cloud.conf)]
    assert instance(cloud.ec2, node["instance_id"])["State"]["Name"] == "running"
    assert "Ping" in [r.meta_name for r in cloud.node.requests()]  # the readiness wait reached the node

    again = pickle.loads(pickle.dumps(made))
    assert type(again) is type(made) and again == made and again.user_name == "ann"
    assert copy.deepcopy(made).user_name == "ann"

    assert DP.terminate_node(again) is None
    assert instance(cloud.ec2, node["instance_id"])["State"]["Name"] in ("shutting-down", "terminated")
    assert key_names(cloud.ec2) == [] and not (cloud.key_dir / f"{key_name}.pem").exists()
    assert not folder.exists()


@pytest.mark.parametrize("stored, default_user", [
    (False, None),
    (True, None),   # through JSON: the launch's user name, kept beside the entries, is gone
    (True, "bob"),  # and the default account is another user's
])
def test_a_stored_dictionary_ends_its_node(cloud, monkeypatch, stored, default_user):
    monkeypatch.setattr(autorun, "SkycfgManager", lambda: types.SimpleNamespace(
        get_default_skycfg=lambda: default_user and types.SimpleNamespace(user_name=default_user)))
    made = DP.setup_node(dict(TASK))
    node = made["node"]
    if stored:
        made = json.loads(json.dumps(made))
    assert DP.terminate_node(made) is None
    assert instance(cloud.ec2, node["instance_id"])["State"]["Name"] in ("shutting-down", "terminated")
    assert key_names(cloud.ec2) == [] and not (cloud.instances / node["uuid"]).exists()


def run_foreign_instance(ec2):
    """An instance of the account that is no node of this system (no tags of its own)."""
    image = ec2.describe_images()["Images"][0]["ImageId"]
    return ec2.run_instances(ImageId=image, InstanceType="t3.micro", MinCount=1, MaxCount=1)["Instances"][0]["InstanceId"]


@pytest.mark.parametrize("change", ["an unknown instance id", "another instance of the account", "another uuid"])
def test_only_the_node_the_dictionary_describes_is_ended(cloud, change):
    made = json.loads(json.dumps(DP.setup_node(dict(TASK))))
    instance_id, key_name = made["node"]["instance_id"], made["node"]["key_pair_name"]
    foreign = run_foreign_instance(cloud.ec2)
    if change == "an unknown instance id":
        made["node"]["instance_id"] = "i-00000000000000000"
    elif change == "another instance of the account":
        made["node"]["instance_id"] = foreign
    else:
        made["node"]["uuid"] = "0b5c5d1e-0000-4000-8000-000000000000"
    with pytest.raises(SystemError) as caught:
        DP.terminate_node(made)
    assert str(caught.value) == (
        f"Couldn't terminate node. Error : Worker Node {made['node']['instance_id']} was not found in region "
        f"us-east-1; it may still be running. Its key pair {key_name} was kept.")
    assert key_names(cloud.ec2) == [key_name] and (cloud.key_dir / f"{key_name}.pem").exists()
    assert [instance(cloud.ec2, i)["State"]["Name"] for i in (instance_id, foreign)] == ["running", "running"]


@pytest.mark.parametrize("failure", ["no image", "never ready"])
def test_failed_launch_on_ec2_leaves_nothing_behind(cloud, monkeypatch, failure):
    from velmoracore.bedrock import Bedrock

    if failure == "no image":
        cloud.templates.clear()
    else:
        cloud.node.operations["Ping"] = lambda node, msg: [Reply(status="error", msg="starting")]
        monkeypatch.setattr(Bedrock, "LAUNCHING_NODE_PING_CHECK_MAX_COUNT", 2)
    with pytest.raises(SystemError, match=r"^Couldn't launch node\. Error : "):
        DP.setup_node(dict(TASK))
    assert key_names(cloud.ec2) == [] and os.listdir(cloud.key_dir) == []
    assert not cloud.instances.exists() or os.listdir(cloud.instances) == []
    states = [i["State"]["Name"] for r in cloud.ec2.describe_instances()["Reservations"] for i in r["Instances"]]
    if failure == "no image":
        assert states == []
    else:  # the node that never answered is not left running without its key
        assert len(states) == 1 and states[0] in ("shutting-down", "terminated")


# ---- the local container's node ---------------------------------------------------------------------

@pytest.fixture
def local_port(monkeypatch):
    """The port the local container's main service is reached on: its own when free, else a free
    one that the client is pointed at."""
    port = free_port(lowest=50000)
    if port != 50000:
        from velmoracore import sockline

        class Aimed(sockline.WebSocketClient):
            def __init__(self, node, worker_id=None, client_timeout_sec=None):
                super().__init__(node, port - 50000 if worker_id is None else worker_id, client_timeout_sec)

        monkeypatch.setattr(sockline, "WebSocketClient", Aimed)
    return port


def test_setup_takes_the_answering_local_node(local_port, services):
    standin = StandinNode(port=local_port).start()
    try:
        made = DP.setup_node({"try_local_svc": "TRUE"})
    finally:
        standin.stop()
    assert made["auth"] == {"cloud": "local"} and made["node"]["instance_type_name"] == "local.container"
    assert made["node"]["dns_address"] == "localhost" and not hasattr(made, "user_name")
    assert [r.meta_name for r in standin.requests()] == ["Ping"] and services.calls == []


def test_nothing_listening_locally_launches(local_port, services, monkeypatch):
    from velmoracore.bedrock import Bedrock

    monkeypatch.setattr(Bedrock, "RETRY_SEC_AFTER_CONNECTION_REFUSED", 0)  # the client's retries, not waited out
    assert DP.is_local_velmora_svc_active() is False
    made = DP.setup_node(task(try_local_svc=True))
    assert [c[0] for c in services.calls][-1] == "launch_node" and made["node"] is not None


@pytest.mark.parametrize("value", ["yes", "1", None])
def test_other_values_do_not_ask_the_local_node(services, monkeypatch, value):
    monkeypatch.setattr(DP, "is_local_velmora_svc_active", staticmethod(Refused))
    with pytest.raises(KeyError, match="region_name"):
        DP.setup_node({"try_local_svc": value})


def test_terminating_the_local_node_is_skipped(monkeypatch, capsys):
    from velmoracore.skyspec import ActiveNodeConfig, LocalCloudAuth, LocalTestFleet

    for name in ("Callhub", "KeyPairManager"):
        monkeypatch.setattr(autorun, name, Refused)
    local = ActiveNodeConfig(node=LocalTestFleet(), auth=LocalCloudAuth()).to_dict()
    assert DP.terminate_node(local) is None
    assert capsys.readouterr().out == "Skipping to terminate local Velmora AI Worker Node service\n"
    with pytest.raises(TypeError, match=r"^Argument 'active_node_config_dict' has incorrect type \(expected dict"):
        DP.terminate_node([local])
    with pytest.raises(TypeError, match="keyword"):
        DP.terminate_node(active_node_config_dict=local)


# ---- binding, teardown and the worker kill ------------------------------------------------------------

@pytest.fixture
def two_workers(data_node, tls_material, tmp_path):
    """A node dictionary whose node is the stand-in data node (TLS files saved under its uuid)."""
    from velmoracore.skyspec import ActiveNodeConfig, LocalCloudAuth

    record = node_record(data_node.port, tls_material, tmp_path)
    return ActiveNodeConfig(node=record, auth=LocalCloudAuth()).to_dict()


def test_connecting_again_releases_the_previous_worker(two_workers, data_node, frame, tmp_path, core_log):
    source = tmp_path / "sales.csv"
    frame.to_csv(source, index=False)
    dp = DP()
    dp.connect_to_existing_node(two_workers)
    first = dp.sheetdesk
    assert first.node.uuid == two_workers["node"]["uuid"] and first.sockline is None and dp.using_node is True
    dp.load(conn_conf_json=json.dumps({"conn_type": "NODE_FILE", "file_path": str(source)}))
    worker = first.sockline.worker_id
    assert worker in data_node.live

    dp.connect_to_existing_node(active_node_config_dict=two_workers)
    data_node.wait_for(lambda: worker not in data_node.live)
    assert dp.sheetdesk is not first and dp.sheetdesk.sockline is None and dp.sheetdesk.sheetmodel.step_list == []
    assert dp.active_node_config_dict is two_workers
    assert [r.path for r in data_node.asked("KillWorker")] == [f"/w{worker}"]
    assert "Killed worker process.." in core_log.messages("INFO")


def test_a_refused_dictionary_is_stored_and_leaves_the_manager(two_workers, node_pipeline):
    manager = node_pipeline.sheetdesk
    for bad, error in [({"node": two_workers["node"]}, KeyError), (None, TypeError)]:
        with pytest.raises(error):
            node_pipeline.connect_to_existing_node(bad)
        assert node_pipeline.active_node_config_dict is bad and node_pipeline.sheetdesk is manager
    with pytest.raises(TypeError, match=r"^Argument 'active_node_config_dict' has incorrect type"):
        node_pipeline.connect_to_existing_node("{}")


def test_local_mode_binding_keeps_the_mode(two_workers, frame):
    dp = DP(frame)
    dp.connect_to_existing_node(two_workers)
    assert dp.using_node is False and dp.sheetdesk.node is not None


def test_terminate_active_node(monkeypatch, capsys):
    from velmoracore.skyspec import ActiveNodeConfig, LocalCloudAuth, LocalTestFleet

    dp = DP()
    with pytest.raises(AttributeError, match=r"^No active Worker Node configuration defined\. Are you using a "
                                             r"Worker Node\?$"):
        dp.terminate_active_node()
    dp.connect_to_existing_node(ActiveNodeConfig(node=LocalTestFleet(), auth=LocalCloudAuth()).to_dict())
    manager = dp.sheetdesk
    assert dp.terminate_active_node() is None and dp.sheetdesk is manager
    assert capsys.readouterr().out == "Skipping to terminate local Velmora AI Worker Node service\n"


class Recorder:
    def __init__(self):
        self.records = []

    def info(self, msg, exc_info=False):
        self.records.append(("info", msg, exc_info))

    def warning(self, msg, exc_info=False):
        self.records.append(("warning", msg, exc_info))


@pytest.mark.parametrize("hub, kill_async, logged", [
    (lambda calls: types.SimpleNamespace(kill_worker=lambda **kw: calls.append(kw) or OPResult(success=True)),
     False, ("info", "Killed worker process..", False)),
    (lambda calls: types.SimpleNamespace(kill_worker=lambda **kw: calls.append(kw) or OPResult(
        error=True, msg="gone", details="no such worker")), True,
     ("warning", "Could not kill worker process! gone\nDetails: no such worker", False)),
])
def test_kill_worker_outcomes(hub, kill_async, logged):
    calls, logger = [], Recorder()
    dp = DP(logger=logger)
    dp.sheetdesk = types.SimpleNamespace(callhub=hub(calls), node="node", sockline=types.SimpleNamespace(worker_id=7))
    assert dp.kill_worker(kill_async=kill_async) is None
    assert calls == [dict(node="node", worker_id=7, kill_async=kill_async)] and logger.records == [logged]


def test_kill_worker_raising_callhub_logs_the_traceback(core_log):
    def boom(**kwargs):
        raise ConnectionError("node unreachable")

    dp = DP()
    dp.sheetdesk = types.SimpleNamespace(callhub=types.SimpleNamespace(kill_worker=boom), node="n",
                                         sockline=types.SimpleNamespace(worker_id=1))
    dp.kill_worker()
    (record,) = core_log.records
    assert (record.levelname, record.getMessage()) == ("WARNING", "Could not kill worker process!")
    assert "ConnectionError: node unreachable" in logging.Formatter().formatException(record.exc_info)


def test_kill_worker_missing_params(node_pipeline, frame, core_log):
    for dp in (DP(), DP(frame), node_pipeline):
        dp.kill_worker()
    assert core_log.messages("WARNING") == ["Could not kill worker process! Have missing params for autorun"] * 3


def test_kill_worker_on_the_stand_in_node(node_pipeline, data_node, frame, tmp_path):
    source = tmp_path / "sales.csv"
    frame.to_csv(source, index=False)
    node_pipeline.load(conn_conf_json=json.dumps({"conn_type": "NODE_FILE", "file_path": str(source)}))
    worker = node_pipeline.sheetdesk.sockline.worker_id
    node_pipeline.kill_worker()
    assert worker not in data_node.live and node_pipeline.sheetdesk.sockline is not None
    assert [r.path for r in data_node.asked("KillWorker")] == [f"/w{worker}"]


def test_signatures_and_docs():
    import inspect

    assert str(inspect.signature(DP.connect_to_existing_node)) == "(self, active_node_config_dict: dict)"
    assert str(inspect.signature(DP.setup_node)) == "(task_params: dict, /) -> dict"
    assert str(inspect.signature(DP._DataPipelineInternal__create_auth)) == (
        "(cloud: str, access_key_id: str, secret_access_key: str) -> velmoracore.skyspec.CloudAuth")
    for name in ("is_local_velmora_svc_active", "terminate_node", "terminate_active_node", "connect_to_existing_node",
                 "launch_node", "setup_node", "kill_worker", "_DataPipelineInternal__get_region"):
        assert getattr(DP, name).__doc__, name
    assert autorun.NodeConfigDict.__doc__
    auth = DP._DataPipelineInternal__create_auth(cloud="AWS", access_key_id="a", secret_access_key="b")
    assert (type(auth).__name__, auth.aws_access_key_id, auth.aws_session_token) == ("AWSCloudAuth", "a", None)
    with pytest.raises(OSError, match="^Cloud : None is not supported$"):
        DP._DataPipelineInternal__create_auth(None, "a", "b")
    assert DP._DataPipelineInternal__get_instance_type("AWS", "t3.small").instance_type == "t3.small"
