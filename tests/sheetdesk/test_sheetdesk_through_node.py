"""Loads through the tab's worker on a stand-in node, with the real node API manager and client."""
import pandas as pd
import pytest

from node_fixtures import data_node, no_environment_proxy, tls_material  # noqa: F401
from node_standin import Reply
from worker_standin import ScriptedCloudManager, node_record, worker_of

from velmoracore.msgbase import NodeFileConnConf
from velmoracore.sheetdesk import WorksheetManager
from velmoracore.steps import StepType


@pytest.fixture
def manager(data_node, tls_material, tmp_path):
    record = node_record(data_node.port, tls_material, tmp_path)
    return WorksheetManager(node=record, cloud_manager=ScriptedCloudManager([record]))


def test_load_through_the_tab_worker(manager, data_node, tmp_path):
    source = tmp_path / "sales.csv"
    pd.DataFrame({"city": ["Oslo", "Lima"], "n": [1, 2]}).to_csv(source, index=False)
    result = manager.load(NodeFileConnConf(file_path=str(source)), pool=False)
    assert result.success and manager.sheetmodel.df["n"].tolist() == [1, 2]
    assert [s.step_type for s in manager.sheetmodel.step_list] == [StepType.LOAD] and manager.sockline is not None
    # An error reply of the node replaces no data and records no step.
    failed = manager.load(NodeFileConnConf(file_path=str(tmp_path / "missing.csv")))
    assert failed.status == "error" and failed.msg.startswith("LoadRequest had an issue. Message: Could not load")
    assert manager.sheetmodel.df["n"].tolist() == [1, 2] and len(manager.sheetmodel.step_list) == 1
    # The tab's worker died: a ping tells, and one new worker takes over.
    old = manager.sockline.worker_id
    data_node.live.discard(old)
    load = data_node.operations["Load"]
    data_node.operations["Load"] = lambda node, msg: (
        load(node, msg) if worker_of(msg) in data_node.live else [Reply(status="error", msg="no such worker")])
    again = manager.load(NodeFileConnConf(file_path=str(source)), pool=False)
    assert again.success and manager.sockline.worker_id != old and len(manager.sheetmodel.step_list) == 2
    assert [r.meta_name for r in data_node.requests()].count("CreateWorker") == 2
