import pandas as pd
import pytest

from node_fixtures import data_node, no_environment_proxy, tls_material  # noqa: F401
from worker_standin import ScriptedCloudManager, node_record


@pytest.fixture
def frame():
    return pd.DataFrame({"city": ["Oslo", "Rome", "Oslo", "Lima"], "sales": [3, 1, 2, 5],
                         "note": ["a-b", "c-d", None, "e-f"]})


@pytest.fixture
def node_pipeline(data_node, tls_material, tmp_path):
    """A node-mode facade bound to the stand-in data node, as binding a node leaves it."""
    from velmoracore.autorun import DataPipelineInternal
    from velmoracore.sheetdesk import WorksheetManager

    record = node_record(data_node.port, tls_material, tmp_path)
    dp = DataPipelineInternal()
    dp.sheetdesk = WorksheetManager(node=record, cloud_manager=ScriptedCloudManager([record]))
    return dp


@pytest.fixture
def no_sleep(monkeypatch):
    import velmoracore.autorun as autorun

    slept = []
    monkeypatch.setattr(autorun, "sleep", slept.append)
    return slept
