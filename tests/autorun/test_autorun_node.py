import base64
import json

import pandas as pd
import pytest

from velmoracore.bedrock import OPResult
from velmoracore.steps import StepType


def node_conf(path):
    return json.dumps({"conn_type": "NODE_FILE", "file_path": str(path)})


@pytest.fixture
def loaded(node_pipeline, frame, tmp_path):
    source = tmp_path / "sales.csv"
    frame.to_csv(source, index=False)
    node_pipeline.load(conn_conf_json=node_conf(source))
    return node_pipeline


def test_script_loads_changes_and_exports_through_the_node(loaded, data_node, tmp_path, frame, no_sleep):
    loaded.rename_column("sales", "units")
    loaded.filter("col[units] > 1")
    loaded.sort_column(["units"], [False])
    target = tmp_path / "out.csv"
    loaded.save(conn_conf_json=node_conf(target))

    expected = frame.rename(columns={"sales": "units"}).query("units > 1").sort_values("units", ascending=False)
    pd.testing.assert_frame_equal(pd.read_csv(target), expected.reset_index(drop=True))
    pd.testing.assert_frame_equal(loaded.get_df_copy(), expected.reset_index(drop=True))
    # the worker was created for this facade (not taken from a pool), the local steps mirror the node's
    assert [r.meta_name for r in data_node.requests()][:2] == ["CreateWorker", "Load"]
    kinds = [s.step_type for s in loaded.sheetdesk.sheetmodel.step_list]
    assert kinds == [StepType.LOAD, StepType.RENAME_COLUMN, StepType.RUN_FILTER, StepType.SORT]
    assert no_sleep == []


def test_node_step_failure_raises_and_records_nothing(loaded):
    before = list(loaded.sheetdesk.sheetmodel.step_list)
    with pytest.raises(SystemError, match=r"^Error occurred while running step: Step failed: .*nope") as caught:
        loaded.delete_columns(["nope"])
    assert not str(caught.value).endswith("\n")
    assert loaded.sheetdesk.sheetmodel.step_list == before


def test_node_replay_starts_from_the_loaded_data(loaded, data_node, frame):
    loaded.rename_column("sales", "units")
    loaded.one_hot("city", "c_")
    loaded.run_recorded_steps()  # re-applied to the renamed data this would fail
    got = loaded.get_df_copy()
    assert list(got.columns) == ["city", "units", "note", "c__Lima", "c__Oslo", "c__Rome"]
    replay = [r.request for r in data_node.requests() if r.meta_name == "RunSteps"][-1]
    assert replay["reset_steps"] is True
    assert [d["step_type"] for d in replay["step_dict_list"]] == ["RENAME_COLUMN", "ONE_HOT"]
    assert len(loaded.sheetdesk.sheetmodel.step_list) == 3


def test_wait_polls_until_free_and_mirrors_the_node_steps(loaded, data_node, capsys, no_sleep):
    loaded.rename_column("sales", "units")
    loaded.sheetdesk.sheetmodel.step_list = []
    data_node.busy_answers = [True, True, False]
    loaded.wait_until_sheetmodel_is_free()
    waits = [r.request["wait_for_free_sec"] for r in data_node.requests() if r.meta_name == "GetSheetmodelState"]
    assert waits == [3, 60, 60] and no_sleep == [3, 3]
    assert capsys.readouterr().out == ("Worker Node is busy executing steps. Waiting.. \n"
                                       "Worker Node is still busy executing steps. Waiting.. \n")
    assert [s.step_type for s in loaded.sheetdesk.sheetmodel.step_list] == [StepType.LOAD, StepType.RENAME_COLUMN]


def test_wait_times_out_after_one_busy_answer(loaded, data_node, no_sleep):
    data_node.busy_answers = [True, True]
    with pytest.raises(TimeoutError, match="using timeout_min=$"):
        loaded.wait_until_sheetmodel_is_free(0)
    assert no_sleep == [3]


def test_save_sheetmodel_takes_the_node_data(loaded, tmp_path, frame):
    from velmoracore.sheetdesk import WorksheetManager
    from velmoracore.msgbase import DiskioConnConf

    loaded.delete_columns(["note"])
    path = tmp_path / "tab.vmr"
    loaded.save_sheetmodel(str(path))
    reopened = WorksheetManager()
    assert reopened.load_sheetmodel(DiskioConnConf(file_path=str(path))).success
    pd.testing.assert_frame_equal(reopened.sheetmodel.df, frame.drop(columns=["note"]))


def test_node_mode_needs_a_node_and_a_worker(node_pipeline, no_sleep):
    from velmoracore.autorun import DataPipelineInternal

    unbound = DataPipelineInternal()
    with pytest.raises(ConnectionError, match=r"^load\(\) requires a Worker Node"):
        unbound.load()
    with pytest.raises(ConnectionError, match=r"^save\(\) requires a Worker Node and no Worker Node defined\.$"):
        unbound.save()
    with pytest.raises(AttributeError):
        unbound.rename_column("a", "b")
    with pytest.raises(AssertionError, match="If no sockline is provided"):
        node_pipeline.save(conn_conf_json=node_conf("/tmp/x.csv"))


@pytest.mark.parametrize("status, details, text", [
    ("error", None, "Could not load state from Worker Node. gone None"),
    ("error", "why", "Could not load state from Worker Node. gone why"),
])
def test_failed_state_answer(loaded, data_node, status, details, text):
    from node_standin import Reply

    data_node.script = [[Reply(status=status, msg="gone", details=details)]]
    with pytest.raises(SystemError) as caught:
        loaded.wait_until_sheetmodel_is_free()
    assert str(caught.value) == text


@pytest.mark.parametrize("details, text", [
    ("", "Couldn't save data. Error: refused"),
    ("disk full", "Couldn't save data. Error: refused\nDetails: disk full"),
])
def test_failed_export(loaded, data_node, details, text, no_sleep):
    from node_standin import Reply

    data_node.script = [None, [Reply(status="error", msg="refused", details=details)]]
    data_node.script[0] = data_node.operations["GetSheetmodelState"]
    with pytest.raises(SystemError) as caught:
        loaded.save(conn_conf_json=node_conf("/tmp/never.csv"))
    assert str(caught.value) == text


def test_failed_node_load(node_pipeline, tmp_path):
    with pytest.raises(SystemError, match=r"^Couldn't load data\. Error: .*Could not load"):
        node_pipeline.load(conn_conf_json=node_conf(tmp_path / "missing.csv"))


def keep_big_rows(df):
    return df[df["sales"] > 2]


def test_custom_code_and_sql_travel_encoded(loaded, data_node):
    loaded.run_custom_code(keep_big_rows)
    sent = [r.request for r in data_node.requests() if r.meta_name == "RunSteps"][-1]["step_dict_list"][0]
    code = sent["step_params"]["CODE_BLOCK"]
    assert sent["step_params"]["CODE_BLOCK_IS_ENCODED"] is True
    assert base64.b64decode(code).decode("utf-8") == "def keep_big_rows(df):\n    return df[df[\"sales\"] > 2]\n"
    assert loaded.get_df_copy()["sales"].tolist() == [3, 5]
    with pytest.raises(SystemError, match="Node steps need to be run"):  # the stand-in runs no SQL
        loaded.run_custom_sql("select * from t where city = 'Zürich'", "t")
    sent = [r.request for r in data_node.requests() if r.meta_name == "RunSteps"][-1]["step_dict_list"][0]
    assert sent["step_params"] == {"CODE_BLOCK": base64.b64encode("select * from t where city = 'Zürich'"
                                                                  .encode("utf-8")).decode("ascii"),
                                   "TABLE_NAME": "t"}
