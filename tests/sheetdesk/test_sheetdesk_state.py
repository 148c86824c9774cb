import pandas as pd
import pytest

from velmoracore.bedrock import OPResult
from velmoracore.msgbase import DiskioConnConf, InMemoryConnConf
from velmoracore.sheetdesk import WorksheetManager
from velmoracore.sheetmodel import ActivityLog, ActivityState, ActivityType, SamplingSettings, Worksheet
from velmoracore.steps import Step, StepParam, StepType


class Clock:
    """A stopwatch that always says 3.5 seconds."""

    def start(self):
        pass

    def seconds_passed(self):
        return 3.5


@pytest.fixture
def manager(fresh_home):
    m = WorksheetManager()
    m.timer = Clock()
    return m


def entries(m):
    return [(e.activity_state, e.activity_text, e.activity_type) for e in m.sheetmodel.activity_log_list]


def test_construction():
    m = WorksheetManager()
    assert list(vars(m)) == ["logger", "running_on_node", "sheetmodel", "node", "callhub", "sockline", "diskio",
                             "timer", "_save_conn_conf", "worker_uuid", "tab_name"]
    assert type(m.callhub).__name__ == "Callhub" and m.sockline is m.node is m.tab_name is m.worker_uuid is None
    assert isinstance(m.sheetmodel.sampling_settings, SamplingSettings)
    sheet = Worksheet()
    sheet.sampling_settings = mine = SamplingSettings.create_empty()
    assert WorksheetManager(sheet).sheetmodel is sheet and sheet.sampling_settings is not mine
    settings = SamplingSettings.create_empty()
    assert WorksheetManager(sheet, sampling_settings=settings).sheetmodel.sampling_settings is settings
    assert WorksheetManager(running_on_node="yes").running_on_node == "yes"
    assert WorksheetManager.create_worksheet().sheetmodel_uuid != WorksheetManager.create_worksheet().sheetmodel_uuid


def test_results_and_entries(manager):
    ok = manager.success("done")
    bad = manager.error("broke", "why")
    empty = manager.success("x", "")
    numbers = manager.error("n", 42)
    assert (ok.status, ok.msg, ok.details) == ("success", "done", None)
    assert (bad.status, bad.msg, bad.details) == ("error", "broke", "why") and empty.details == ""
    assert entries(manager) == [
        (ActivityState.SUCCESSFUL, "done", ActivityType.SYS_LOG), (ActivityState.ERROR, "broke\nDetails: why", ActivityType.SYS_LOG),
        (ActivityState.SUCCESSFUL, "x", ActivityType.SYS_LOG), (ActivityState.ERROR, "n\nDetails: 42", ActivityType.SYS_LOG)]
    assert all(e.activity_username == manager._current_username for e in manager.sheetmodel.activity_log_list)
    for writer in (manager.add_sys_log_success, manager.add_sys_log_err, manager.add_comment, manager.add_sys_log_loading_success):
        with pytest.raises(TypeError):
            writer(5)
    assert len(manager.sheetmodel.activity_log_list) == 4


def test_others_comments(manager):
    assert manager.has_others_comment_in_activities is False
    manager.add_comment("mine")
    manager.sheetmodel.activity_log_list.append(ActivityLog(ActivityState.SUCCESSFUL, "sys", ActivityType.SYS_LOG, "bob"))
    assert manager.has_others_comment_in_activities is False
    manager.sheetmodel.activity_log_list.append(ActivityLog(ActivityState.SUCCESSFUL, "c", ActivityType.COMMENT, None))
    assert manager.has_others_comment_in_activities is True


class Node:
    dns_address, instance_id = "D", "I"


class Client:
    node = Node()

    def __init__(self, seconds):
        self.ping_last_result_sec = seconds


@pytest.mark.parametrize("seconds, text", [
    (0.0004, "0 milliseconds (very fast)"), (0.03, "30 milliseconds (very fast)"), (0.0305, "30 milliseconds (very fast)"),
    (0.05, "50 milliseconds (fast)"), (0.1, "100 milliseconds (medium)"), (0.3, "300 milliseconds (slow)"),
    (0.3009, "300 milliseconds (slow)"), (0.301, "301 milliseconds (very slow)"), (0.0425, "42 milliseconds (fast)"),
    (-1.0, None), (0, None),
])
def test_latency_entry(manager, seconds, text):
    manager._append_latency_activity_log(Client(seconds))
    if text is None:
        assert entries(manager) == []
    else:
        assert entries(manager)[0][1] == ("Created a dedicated Worker Node worker for this data tab in 3.5 seconds.\n"
                                          "DNS: D Instance id: I\nTested network connection quality, API latency is "
                                          + text + ".")


def test_busy_flag_and_state(manager):
    sheet = manager.sheetmodel
    seen = []
    real = sheet.load_df
    df = pd.DataFrame({"a": [1]})
    sheet.load_df = lambda **kw: (seen.append(sheet.busy), real(**kw))  # watches the flag during the change
    manager.load_df(df)
    assert seen == [True] and sheet.busy is False and sheet.df is df
    sheet.busy = True
    with pytest.raises(AssertionError, match="Dataframe to load = None"):
        manager.load_df(None)
    assert sheet.busy is True
    sheet.busy = False
    with pytest.raises(AssertionError, match="Dataframe to update = None"):
        manager.update_df(None)
    other = pd.DataFrame({"b": [2]})
    manager.update_df(df=other)
    assert sheet.df is other and sheet.original_df.equals(df)
    steps = [Step(StepType.RENAME_COLUMN, {StepParam.FROM_COLUMN_NAME: "b", StepParam.TO_COLUMN_NAME: "c"})]
    manager.update_steps(new_step_list=steps)
    steps.append("more")
    assert len(sheet.step_list) == 1 and sheet.step_list[0] is steps[0] and sheet.busy is False
    manager.delete()
    manager.delete()
    with pytest.raises(AttributeError):
        sheet.df
    assert len(sheet.step_list) == 1


def test_reset_steps_keeps_the_data(manager):
    manager.load(InMemoryConnConf(df=pd.DataFrame({"a": [1, 2]})))
    load_step = manager.sheetmodel.step_list[0]
    manager.sheetmodel.step_list.append(Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: "x"}))
    manager.sheetmodel.df = pd.DataFrame({"z": [9]})
    manager.reset_steps()
    assert manager.sheetmodel.df.equals(pd.DataFrame({"a": [1, 2]}))
    assert manager.sheetmodel.df is not manager.sheetmodel.original_df
    assert manager.sheetmodel.step_list == [load_step]
    assert [(v.col_name, v.view_index) for v in manager.sheetmodel.col_view_stat_list] == [("a", 0)]
    bare = WorksheetManager()
    bare.sheetmodel.df = frame = pd.DataFrame({"k": [1]})
    bare.sheetmodel.original_df = None
    bare.reset_steps()
    assert bare.sheetmodel.df is frame


def keep_false_manager(tmp_path):
    m = WorksheetManager(sheetmodel=Worksheet(keep_original_df=False))
    m.load(InMemoryConnConf(df=pd.DataFrame({"a": [1, 2, 3]})))
    return m


def reopened_without_original(tmp_path):
    saved = keep_false_manager(tmp_path)
    assert saved.save_sheetmodel(DiskioConnConf(file_path=str(tmp_path / "w.vmr"))).success
    m = WorksheetManager()
    assert m.load(DiskioConnConf(file_path=str(tmp_path / "w.vmr"))).success
    return m


def facade_manager(tmp_path):
    from velmoracore.autorun import DataPipelineInternal

    return DataPipelineInternal(pd.DataFrame({"a": [1, 2, 3]})).sheetdesk


@pytest.mark.parametrize("made", [keep_false_manager, reopened_without_original, facade_manager])
def test_reset_without_an_original_keeps_the_frame(made, fresh_home, tmp_path):
    m = made(tmp_path)
    assert m.sheetmodel.original_df is not None and m.sheetmodel.original_df.empty
    loads = [s for s in m.sheetmodel.step_list if s.step_type == StepType.LOAD]
    rename = Step(StepType.RENAME_COLUMN, {StepParam.FROM_COLUMN_NAME: "a", StepParam.TO_COLUMN_NAME: "b"})
    results = m.run_step_list([rename], reset_steps=True)
    assert [r.status for r in results] == ["success"]
    assert m.sheetmodel.df["b"].tolist() == [1, 2, 3]
    m.reset_steps()
    assert m.sheetmodel.df["b"].tolist() == [1, 2, 3] and m.sheetmodel.step_list == loads
    assert [v.col_name for v in m.sheetmodel.col_view_stat_list] == ["b"]


def test_reset_that_fails_changes_nothing(manager, monkeypatch):
    manager.load(InMemoryConnConf(df=pd.DataFrame({"a": [1, 2]})))
    sheet = manager.sheetmodel
    sheet.step_list.append(Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: "x"}))
    sheet.df = changed = pd.DataFrame({"z": [9]})
    steps = list(sheet.step_list)

    def broken(kind):
        raise RuntimeError("no kinds today")
    monkeypatch.setattr(StepType, "is_load_step", staticmethod(broken))
    with pytest.raises(RuntimeError, match="no kinds today"):
        manager.reset_steps()
    assert sheet.df is changed and sheet.step_list == steps


@pytest.mark.parametrize("tab, name", [
    ("Sales Data 2023", "sales_data_2023"), ("2023 Q1-results", "_2023_q1results"), ("my.file (copy)", "myfile_copy"),
    ("Tab\tTwo", "tabtwo"), ("  lead", "__lead"), ("___", "___"), ("Über Tab", "ber_tab"),
])
def test_code_friendly_name(manager, tab, name):
    manager.tab_name = tab
    assert manager.get_code_friendly_sheetmodel_name() == name


def test_create_profile(manager):
    sent = []

    class Hub:
        def get_op_result(self, request, sockline):
            sent.append((request, sockline))
            return OPResult(success=True)

    manager.callhub = Hub()
    assert manager.create_profile("client", "p1", "Title").success
    request, client = sent[0]
    assert (request.profile_uuid, request.title, request.compare_to_original, client) == ("p1", "Title", False, "client")
    with pytest.raises(AssertionError):
        manager.create_profile(None, "p", "t")
    with pytest.raises(TypeError):
        manager.create_profile("client", 1, "t")
    assert len(sent) == 1
