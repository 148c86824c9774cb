import numpy as np
import pandas as pd
import pytest

from velmoracore.bedrock import OPResult
from velmoracore.msgbase import InMemoryConnConf
from velmoracore.sheetdesk import WorksheetManager
from velmoracore.sheetmodel import ActivityState, ColViewStat
from velmoracore.steps import Step, StepParam, StepType
from velmoracore.wrangle import WrangleC


def rename(a, b):
    return Step(StepType.RENAME_COLUMN, {StepParam.FROM_COLUMN_NAME: a, StepParam.TO_COLUMN_NAME: b})


@pytest.fixture
def manager(fresh_home):
    m = WorksheetManager()
    m.load(InMemoryConnConf(df=pd.DataFrame({"a": [1, 2], "b": [3, 4]})))
    return m


def test_run_step_outcomes(manager):
    step = rename("a", "x")
    before = manager.sheetmodel.df
    ok = manager.run_step(step)
    assert ok.success and ok.msg.startswith(step.get_friendly_name() + " completed in ") and ok.msg.endswith(" seconds")
    assert list(manager.sheetmodel.df.columns) == ["x", "b"] and manager.sheetmodel.step_list[-1] is step
    assert manager.run_step(rename("x", "y"), record_step=False).success and len(manager.sheetmodel.step_list) == 2
    frame = manager.sheetmodel.df
    missing = Step(StepType.DELETE_COLUMNS, {StepParam.COLUMN_LIST: ["nope"]})
    not_text = Step(StepType.SPLIT_COLUMN, {StepParam.COLUMN_NAME: "b", StepParam.SPLIT_USING: " "})
    for bad, text in [(not_text, None), (missing, "\"no column named 'nope' exists; the columns are 'y', 'b'\""),
                      (Step(StepType.LOAD, {StepParam.CONN_CONF: InMemoryConnConf()}), "Unknown step LOAD")]:
        result = manager.run_step(bad)
        assert result.status == "error" and result.msg.startswith(bad.get_friendly_name() + " failed (")
        assert text is None or result.msg.endswith("(" + text + ")")
        # Python frames (pandas' here) show in the traceback; the engine's own refusal has none.
        assert ("Traceback" in result.details) == (text is None) and manager.sheetmodel.df is frame
        entry = manager.sheetmodel.activity_log_list[-1]
        assert entry.activity_state == ActivityState.ERROR and entry.activity_text == result.msg + "\nDetails: " + result.details
    assert len(manager.sheetmodel.step_list) == 2 and before is not frame


@pytest.mark.parametrize("step", [
    Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "c", StepParam.FORMULA_EXPRESSION: "col[qtty] * 2"}),
    Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: "col[qtty] > 1"}),
])
def test_a_step_naming_a_missing_column_says_so_in_its_outcome(manager, step):
    result = manager.run_step(step)
    assert result.status == "error" and result.msg.startswith(step.get_friendly_name() + " failed (")
    assert "no column named 'qtty' exists; the columns are 'a', 'b'" in result.msg


def test_a_step_that_cannot_be_recorded_leaves_frame_and_steps_together(manager, monkeypatch):
    frame, steps = manager.sheetmodel.df, list(manager.sheetmodel.step_list)

    def broken(*args, **kwargs):
        raise RuntimeError("log full")
    monkeypatch.setattr(manager, "add_sys_log_success", broken)
    result = manager.run_step(rename("a", "x"))
    assert result.status == "error" and result.msg.endswith("(log full)")
    assert manager.sheetmodel.df is frame and manager.sheetmodel.step_list == steps


NOTES = {
    "dates": (pd.DataFrame({"d": ["2024-03-01", "01/03/2024", None]}),
              Step(StepType.CHANGE_COLUMN_TYPE, {StepParam.COLUMN_NAME: "d", StepParam.COLUMN_TYPE: "Date Time"}),
              "1 value of column d could not be read as dates with the format %Y-%m-%d and became missing"),
    "nullable": (pd.DataFrame({"b": pd.array([True, None], dtype="boolean"), "n": pd.array([1, None], dtype="Int64"),
                               "t": ["x", None]}),
                 Step(StepType.HANDLE_MISSING, {StepParam.HANDLE_MISSING_TECHNIQUE: "minimum",
                                                StepParam.COLUMN_LIST: ["b", "n", "t"]}),
                 "Missing values not filled in Boolean columns (text cannot go into them): b"),
    "absent column": (pd.DataFrame({"a": [1]}), rename("hr", "home_runs"), "The frame has no column hr: nothing was renamed"),
    "none": (pd.DataFrame({"a": [1]}), rename("a", "b"), None),
}


@pytest.mark.parametrize("name", NOTES)
def test_what_a_step_could_not_do_goes_with_its_outcome(name, fresh_home, capsys):
    frame, step, note = NOTES[name]
    m = WorksheetManager()
    m.load(InMemoryConnConf(df=frame))
    result = m.run_step(step)
    assert result.success and result.msg.startswith(step.get_friendly_name() + " completed in ")
    assert result.details == note
    entry = m.sheetmodel.activity_log_list[-1]
    if note is None:
        assert (entry.activity_state, entry.activity_text) == (ActivityState.SUCCESSFUL, result.msg)
    else:  # the message says it, as the details and the warning entry do
        said = result.msg.removesuffix(". " + note)
        assert said != result.msg and said.endswith(" seconds")
        assert entry.activity_state == ActivityState.WARNING
        assert entry.activity_text == said + "\nDetails: " + note
        assert note not in capsys.readouterr().out  # told once, where the outcome is


def test_a_failed_custom_code_step_leaves_the_frame(manager):
    frame = manager.sheetmodel.df
    before = frame.copy()
    code = "def spoil(df):\n    df['a'] = 0\n    df.drop(columns=['b'], inplace=True)\n"
    result = manager.run_step(Step(StepType.RUN_CODE, {StepParam.CODE_BLOCK: code,
                                                       StepParam.CODE_BLOCK_IS_ENCODED: False}))
    assert result.status == "error" and "must return a data frame" in result.msg
    assert manager.sheetmodel.df is frame
    pd.testing.assert_frame_equal(frame, before)


def test_one_engine_per_manager(manager, monkeypatch):
    made = []
    real = WrangleC.__init__

    def counting(self):
        made.append(self)
        real(self)
    monkeypatch.setattr(WrangleC, "__init__", counting)
    manager.run_step(rename("a", "x"))
    manager.run_step_list([rename("x", "y"), rename("y", "z")])
    assert len(made) == 1
    own = WrangleC()
    manager.run_step(rename("z", "w"), dpc=own)
    assert len(made) == 2


def test_run_step_list(manager):
    missing = Step(StepType.DELETE_COLUMNS, {StepParam.COLUMN_LIST: ["nope"]})
    results = manager.run_step_list([rename("a", "x"), missing, rename("b", "y")])
    assert [r.status for r in results] == ["success", "error", "success"]
    assert list(manager.sheetmodel.df.columns) == ["x", "y"]
    assert [v.col_name for v in manager.sheetmodel.col_view_stat_list] == ["x", "y"]
    assert [s.step_type for s in manager.sheetmodel.step_list] == [StepType.LOAD, StepType.RENAME_COLUMN, StepType.RENAME_COLUMN]
    again = manager.run_step_list([rename("a", "k")], reset_steps=True, record_step=False)
    assert [r.status for r in again] == ["success"] and list(manager.sheetmodel.df.columns) == ["k", "b"]
    assert [s.step_type for s in manager.sheetmodel.step_list] == [StepType.LOAD]
    assert manager.run_step_list([]) == []


def test_run_step_list_stops_on_other_failures(manager, monkeypatch, core_log):
    calls = []

    def refresh():
        calls.append(1)
        if len(calls) == 2:
            raise ValueError("view broke")
    monkeypatch.setattr(manager, "refresh_col_view_stat", refresh)
    results = manager.run_step_list([rename("a", "x"), rename("b", "y"), rename("x", "z")])
    assert [r.status for r in results] == ["success", "success", "error"]
    assert results[-1].msg == "Could not run steps" and "view broke" in results[-1].details
    assert list(manager.sheetmodel.df.columns) == ["x", "y"] and core_log.messages("ERROR") == ["Could not run steps"]


def test_steps_in_dictionary_form(manager, core_log):
    forms = manager.get_steps_dict()
    assert [set(f) for f in forms] == [{"step_type", "step_params", "run_on_node"}]
    good = {"step_type": "RENAME_COLUMN", "step_params": {"FROM_COLUMN_NAME": "a", "TO_COLUMN_NAME": "b"},
            "run_on_node": None}
    steps = manager.get_steps_from_dict([good, "not a step", good])
    assert [s.step_type for s in steps] == [StepType.RENAME_COLUMN] * 2
    assert core_log.messages("ERROR") == ["Could not load step from dict"]
    assert manager.get_steps_from_dict(None) == [] == manager.get_steps_from_dict(())
    with pytest.raises(TypeError):
        manager.get_steps_from_dict(5)


class Hub:
    def __init__(self, fail_upload=None):
        self.calls = []
        self.fail_upload = fail_upload

    def upload_files(self, **kw):
        self.calls.append(("upload", sorted(kw["client_path_list"]), kw["node_path"], kw["skip_unmodified_files"]))
        if self.fail_upload and len([c for c in self.calls if c[0] == "upload"]) == self.fail_upload:
            raise RuntimeError("Could not create worker for upload operation")

    def get_op_result(self, request, sockline=None):
        self.calls.append(("request", type(request).__name__, request.step_dict_list, request.reset_steps, sockline))
        return OPResult(success=True)


def model_conf(tmp_path, name):
    root = tmp_path / name
    root.mkdir()
    (root / "m.pkl").write_text("x")
    (root / "model.conf").write_text("[model]\nmodel_file = m.pkl\n")
    return str(root / "model.conf")


def predict(path=None):
    params = {StepParam.NODE_MODEL_CONF_PATH: path} if path else {}
    step = Step()
    step.step_type, step.step_params = StepType.NODE_PREDICT, params
    return step


def test_run_step_list_on_node(manager, tmp_path):
    manager.sockline = "tab-client"
    manager.callhub = hub = Hub()
    first, second = model_conf(tmp_path, "one"), model_conf(tmp_path, "two")
    steps = [predict(first), rename("a", "b"), predict(), predict(second)]
    assert manager.run_step_list_on_node(steps, reset_steps=True).success
    uploads = [c for c in hub.calls if c[0] == "upload"]
    assert [u[2] for u in uploads] == ["~/model_cache"] * 2 and all(u[3] is True for u in uploads)
    request = hub.calls[-1]
    assert request[:2] == ("request", "RunStepsRequest") and request[3] is True and request[4] == "tab-client"
    assert [d["step_type"] for d in request[2]] == [s.step_type for s in steps]
    manager.callhub = hub = Hub(fail_upload=2)
    with pytest.raises(RuntimeError, match="Could not create worker for upload operation"):
        manager.run_step_list_on_node(steps)
    assert [c[0] for c in hub.calls] == ["upload", "upload"]
    assert WorksheetManager.has_node_only_step(steps) and not WorksheetManager.has_node_only_step([])


@pytest.mark.parametrize("before, columns, after", [
    ([("A", 0), ("B", 1), ("C", 2)], ["A", "C"], [("A", 0), ("C", 1)]),
    ([("A", 0), ("B", 1)], ["C", "A", "B"], [("C", 0), ("A", 1), ("B", 2)]),
    ([("A", 1), ("B", 0)], ["A", "B", "C"], [("A", 1), ("B", 0), ("C", 2)]),
    ([("X", 1), ("A", 0), ("B", 0)], ["X", "A", "B"], [("X", 1), ("A", 0), ("B", 2)]),
    ([("A", 5), ("B", 7), ("C", 9)], ["A", "B", "C"], [("A", 0), ("B", 1), ("C", 2)]),
    ([("A", -1), ("B", -1)], ["A", "B"], [("A", 0), ("B", 1)]),
    ([("A", 3)], ["A", "A"], [("A", 1), ("A", 0)]),
    ([("A", 0), ("A", 4)], ["A"], [("A", 0)]),
])
def test_view_state_refresh_and_repair(manager, before, columns, after):
    manager.sheetmodel.col_view_stat_list = [ColViewStat(n, i, width=10) for n, i in before]
    manager.sheetmodel.df = pd.DataFrame([range(len(columns))], columns=columns)
    kept = {id(v) for v in manager.sheetmodel.col_view_stat_list}
    manager.refresh_col_view_stat()
    views = manager.sheetmodel.col_view_stat_list
    assert [(v.col_name, v.view_index) for v in views] == after
    assert len({id(v) for v in views}) == len(views)  # never one entry for two columns
    assert all((id(v) in kept) == (v.width == 10) for v in views)


def test_view_state_reset_and_node_managers(manager):
    manager.sheetmodel.col_view_stat_list = [ColViewStat("b", 0, is_hidden=True), ColViewStat("a", 1)]
    manager.reset_col_view_stat_list()
    assert [(v.col_name, v.view_index, v.is_hidden) for v in manager.sheetmodel.col_view_stat_list] == [
        ("a", 0, False), ("b", 1, False)]
    kept = list(manager.sheetmodel.col_view_stat_list)
    manager.sheetmodel.df = None  # a frame without columns to read: the entries stay
    with pytest.raises(AttributeError):
        manager.reset_col_view_stat_list()
    assert manager.sheetmodel.col_view_stat_list == kept
    node = WorksheetManager(running_on_node=True)
    node.sheetmodel.df = pd.DataFrame({"z": [1]})
    node.refresh_col_view_stat()
    node.reset_col_view_stat_list()
    assert node.sheetmodel.col_view_stat_list == []


COLUMNS = {
    "ints": [3, 1, 3, 2, 1],
    "floats": [3.0, np.nan, -0.0, 0.0, np.nan, 2.5],
    "texts": ["b", None, "a", "b", np.nan, "c"],
    "bools": [True, True, False],
    "cats": pd.Categorical(["y", None, "x", "y"], categories=["x", "y", "z"]),
    "dates": pd.to_datetime(["2024-01-02", None, "2024-01-02", "2023-05-06"]),
    "nullable": pd.array([1, None, 1, 4], dtype="Int64"),
    "empty": [],
    "gaps": [np.nan, np.nan],
}


@pytest.mark.parametrize("name", sorted(COLUMNS))
@pytest.mark.parametrize("n", [0, 1, 2, 10])
def test_unique_values_are_pandas_answers(manager, name, n):
    column = pd.Series(COLUMNS[name], dtype=None if name != "empty" else "float64")
    manager.sheetmodel.df = pd.DataFrame({"c": column})
    got, expected = manager.get_unique_values("c", n), pd.unique(column)[:n]
    assert type(got) is type(expected)
    if isinstance(expected, np.ndarray):
        assert got.dtype == expected.dtype
        # Cell by cell, with the kind of each missing value and the sign of each zero.
        cells = lambda a: [(type(x), repr(x)) for x in a.tolist()]  # noqa: E731
        assert cells(got) == cells(expected)
    else:
        pd.testing.assert_extension_array_equal(got, expected)
    assert manager.get_unique_values_count("c") == column.nunique()


def test_unique_value_refusals(manager):
    with pytest.raises(TypeError):
        manager.get_unique_values(3, 1)
    with pytest.raises(KeyError):
        manager.get_unique_values_count("missing")


def test_column_statistics(manager, core_debug_log):
    manager.sheetmodel.df = pd.DataFrame({"n": [1.0, np.nan, 3.0], "flag": [True, False, True], "t": ["a", "b", "c"],
                                          "inf": [1.0, np.inf, 2.0], "gaps": [np.nan, np.nan, np.nan]})
    stats = manager.get_col_stats("n")
    assert stats.stats["count"] == 2 and stats.hist_values.sum() == 2 and len(stats.bin_edges) == 11
    flag = manager.get_col_stats("flag")
    assert flag.is_boolean_field and flag.stats["mean"] == pytest.approx(2 / 3)
    assert (flag.hist_values[0], flag.hist_values[-1]) == (1, 2)
    gaps = manager.get_col_stats("gaps")
    assert gaps.stats["count"] == 0 and gaps.hist_values.tolist() == [0] * 10
    for bad in ("t", "inf", "missing", None):
        assert manager.get_col_stats(bad) is None
    assert core_debug_log.messages("DEBUG")[-1] == "Could not generate histogram for column None"
    with pytest.raises(TypeError):
        manager.get_col_stats(1)


@pytest.mark.parametrize("values", [
    [0.1, 0.2, 0.3, 0.7, np.nan, 1e-300, 5e-324], [5, 5, 5], [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11], [-1e300, 1e300],
    np.random.default_rng(3).normal(size=10_001).tolist(), list(np.linspace(0, 1, 1001)), [2**53 + 1.0, 0.0],
])
def test_histogram_bins_are_numpys(manager, values):
    manager.sheetmodel.df = pd.DataFrame({"v": values})
    stats = manager.get_col_stats("v")
    array = manager.sheetmodel.df["v"].to_numpy()
    counts, edges = np.histogram(array[~np.isnan(array)])
    assert stats.hist_values.dtype == counts.dtype and stats.hist_values.tolist() == counts.tolist()
    assert stats.bin_edges.tobytes() == edges.tobytes()


def test_a_failure_without_a_text_is_named_by_its_kind(manager):
    code = "def refuse(df):\n    raise LookupError\n"
    result = manager.run_step(Step(StepType.RUN_CODE, {StepParam.CODE_BLOCK: code,
                                                       StepParam.CODE_BLOCK_IS_ENCODED: False}))
    assert result.status == "error" and result.msg.endswith(" failed (LookupError)")
