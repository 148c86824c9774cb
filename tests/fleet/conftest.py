import logging
import types

import boto3
import botocore.session
import pytest
from botocore.stub import Stubber

from aws_fixtures import aws, ec2, no_machine_aws  # noqa: F401
from cloud_fakes import FakeClient, Listing, aws_node
from fake_engine import FakeEngine, engine  # noqa: F401  (shared with tests/dockside)
from fleet_support import REGION, RecordingSession, Settings
from node_fixtures import no_environment_proxy, proxy_for, tls_material, tls_node  # noqa: F401


@pytest.fixture
def settings():
    return Settings


@pytest.fixture
def sessions(monkeypatch, no_machine_aws):
    """boto3.Session replaced by RecordingSession; its `made` list is fresh for the test."""
    recording = type("Recording", (RecordingSession,), {"made": []})
    monkeypatch.setattr(boto3, "Session", recording)
    return recording


@pytest.fixture
def stubbed(sessions):
    """Every EC2 client the node manager makes is one Stubber-driven client; yields the stubber."""
    client = botocore.session.get_session().create_client(
        "ec2", region_name=REGION.name, aws_access_key_id="k", aws_secret_access_key="s")
    sessions.client_to_give = client
    with Stubber(client) as stub:
        stub.sessions = sessions
        yield stub
        stub.assert_no_pending_responses()


@pytest.fixture(autouse=True)
def fresh_logging_cache():
    """Loggers cache whether a level is enabled; fixtures elsewhere that set a logger's level
    attribute directly would otherwise see the answers cached during these tests."""
    yield
    logging.getLogger().manager._clear_cache()


# ---- the cloud manager's fakes ----
@pytest.fixture
def backend_class():
    """A node back-end (a real subclass of the abstract one) whose operations are scripted and
    recorded: `script.listings` (one `Listing` per call, the last one repeating), `script.calls`
    (name, kwargs), `script.raises` (operation name -> exception), `script.answers`."""
    from velmoracore.fleet import NodeManager

    script = types.SimpleNamespace(listings=[Listing([])], calls=[], raises={}, answers={}, made=0)

    class ScriptedBackend(NodeManager):
        def __init__(self):
            super().__init__()
            script.made += 1

        def _run(self, name, **kwargs):
            script.calls.append((name, kwargs))
            if name in script.raises:
                raise script.raises[name]
            return script.answers.get(name)

        def launch_node(self, region, instance_type_def, instance_config, auth=None, username=None, dry_run=False,
                        wait_until_cloud_provider_ready=False):
            return self._run("launch_node", region=region, instance_type_def=instance_type_def,
                             instance_config=instance_config, auth=auth, username=username, dry_run=dry_run,
                             wait_until_cloud_provider_ready=wait_until_cloud_provider_ready)

        def list_instances(self, region, auth=None, username=None):
            script.calls.append(("list_instances", dict(region=region, auth=auth, username=username)))
            listing = script.listings.pop(0) if len(script.listings) > 1 else script.listings[0]
            if listing.error is not None:
                raise listing.error
            return listing.records() if callable(listing.records) else listing.records

        def start_node(self, region, auth, instance_id, wait_until_cloud_provider_ready=False, reboot=False):
            return self._run("start_node", region=region, auth=auth, instance_id=instance_id,
                      wait_until_cloud_provider_ready=wait_until_cloud_provider_ready, reboot=reboot)

        def stop_node(self, region, auth, instance_id):
            return self._run("stop_node", region=region, auth=auth, instance_id=instance_id)

        def terminate_node(self, region, auth, instance_id):
            self._run("terminate_node", region=region, auth=auth, instance_id=instance_id)

        def list_instance_templates(self, region, auth, is_public=True):
            return self._run("list_instance_templates", region=region, auth=auth, is_public=is_public)

    ScriptedBackend.script = script
    return ScriptedBackend


@pytest.fixture
def region():
    from velmoracore.skyspec import CloudRegionDef

    return CloudRegionDef("AWS", "eu-west-1", "Europe (Ireland)", "Ireland")


@pytest.fixture
def manager(backend_class, monkeypatch):
    """A cloud manager whose every region gets a new scripted back-end."""
    from velmoracore.fleet import CloudManager

    monkeypatch.setattr(CloudManager, "_get_node_manager", staticmethod(lambda region: backend_class()))
    return CloudManager()


@pytest.fixture
def make_node():
    return aws_node


@pytest.fixture
def fake_client():
    return FakeClient


@pytest.fixture
def killed(monkeypatch):
    """The node API manager replaced by one that records each worker it is asked to kill."""
    import sys

    kills = []

    class RecordingCallhub:
        def __init__(self, cloud_manager=None):
            self.cloud_manager = cloud_manager

        def kill_worker(self, node, worker_id, kill_async=True, worker_uuid=None):
            kills.append((node, worker_id))

    monkeypatch.setitem(sys.modules, "velmoracore.callhub", types.SimpleNamespace(Callhub=RecordingCallhub))
    return kills
