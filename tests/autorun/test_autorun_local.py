import re
import json
from collections import OrderedDict, defaultdict

import pandas as pd
import pytest

from velmoracore.autorun import DataPipelineInternal
from velmoracore.bedrock import VMREng
from velmoracore.msgbase import InMemoryConnConf
from velmoracore.sheetmodel import ActivityState
from velmoracore.steps import Step, StepParam, StepType


@pytest.fixture
def dp(frame, fresh_home):
    return DataPipelineInternal(frame)


def steps_of(dp):
    return dp.sheetdesk.sheetmodel.step_list


def test_local_mode_holds_the_callers_frame(dp, frame):
    sheet = dp.sheetdesk.sheetmodel
    assert sheet.df is frame and sheet.original_df.empty and sheet.step_list == []
    assert dp.using_node is False and dp.sheetdesk.node is None and dp.sheetdesk.sockline is None
    assert list(vars(dp))[:7] == ["logger", "sheetdesk", "active_node_config_dict", "create_model_response",
                                  "_arr_non_gui_udf_code", "using_node", "_DataPipelineInternal__dpc"]


def test_node_mode_without_a_frame(fresh_home):
    dp = DataPipelineInternal(logger=None)
    assert dp.using_node is True and dp.sheetdesk is None and not hasattr(dp, "_DataPipelineInternal__dpc")
    assert dp.logger is not None
    assert DataPipelineInternal(pd.DataFrame()).using_node is False


def test_get_eng(frame):
    assert DataPipelineInternal.get_eng(frame) is VMREng.PANDAS
    with pytest.raises(AttributeError, match="DataFrame type"):
        DataPipelineInternal.get_eng([1])
    with pytest.raises(TypeError):
        DataPipelineInternal.get_eng(df=frame)


def test_script_of_column_verbs(dp, frame):
    dp.rename_column("sales", "units")
    dp.change_column_type("units", "Decimal")
    dp.split_column("note", "-")
    dp.categorical_map("city", "code")
    dp.update_values("city", "Lima", "Quito")
    dp.handle_missing("custom", ["note"], "0")
    dp.sort_column(["city", "units"], [])
    dp.group_by_column(["city"], {"units": ["sum", "max"]})
    got = dp.get_df_copy()
    expected = pd.DataFrame({"city": ["Oslo", "Quito", "Rome"], "units_sum": [5.0, 5.0, 1.0],
                             "units_max": [3.0, 5.0, 1.0]})
    pd.testing.assert_frame_equal(got, expected, check_dtype=False)
    assert [s.step_type for s in steps_of(dp)] == [
        StepType.RENAME_COLUMN, StepType.CHANGE_COLUMN_TYPE, StepType.SPLIT_COLUMN, StepType.CATEGORICAL_MAP,
        StepType.UPDATE_VALUES, StepType.HANDLE_MISSING, StepType.SORT, StepType.GROUP_BY]
    # two entries per local step: the worksheet manager's timing, then the description
    texts = [entry.activity_text for entry in dp.sheetdesk.sheetmodel.activity_log_list]
    assert len(texts) == 16 and texts[0].startswith("Rename column sales to units completed in ")
    assert texts[1] == "Rename column sales to units"


def test_step_keeps_the_callers_objects(dp):
    columns = ["note"]
    dp.delete_columns(columns)
    step = steps_of(dp)[-1]
    assert step.step_params[StepParam.COLUMN_LIST] is columns and step.run_on_node is None
    assert list(step.step_params) == [StepParam.COLUMN_LIST]


def test_failed_local_step(dp, frame):
    with pytest.raises(SystemError) as caught:
        dp.delete_columns(["nope"])
    text = str(caught.value)
    assert text.startswith("Error occurred while running step: Delete column nope failed (") and " failed (" in text
    assert "no column named 'nope' exists; the columns are 'city', 'sales', 'note'" in text
    with pytest.raises(SystemError) as caught:
        dp.split_column("sales", "-")
    assert "\nTraceback" in str(caught.value)  # pandas' own failure comes with its frames
    assert dp.sheetdesk.sheetmodel.df is frame and steps_of(dp) == []
    assert [e.activity_state for e in dp.sheetdesk.sheetmodel.activity_log_list] == [ActivityState.ERROR] * 2


def test_local_verbs_change_the_callers_frame_unless_they_fail(dp, frame):
    dp.change_column_type("sales", "Text")
    assert dp.sheetdesk.sheetmodel.df is frame and frame["sales"].tolist() == ["3", "1", "2", "5"]
    before = frame.copy()

    def spoil(df):
        df["sales"] = 0
        raise ValueError("late")
    with pytest.raises(SystemError, match="late"):
        dp.run_custom_code(spoil)
    pd.testing.assert_frame_equal(frame, before)


def test_a_step_warning_reaches_the_activity_log(fresh_home):
    dp = DataPipelineInternal(pd.DataFrame({"d": ["2024-03-01", "01/03/2024"]}))
    dp.change_column_type("d", "Date Time")
    log = dp.sheetdesk.sheetmodel.activity_log_list
    assert [e.activity_state for e in log] == [ActivityState.WARNING, ActivityState.SUCCESSFUL]
    assert "1 value of column d could not be read as dates" in log[0].activity_text


def test_a_failed_replay_keeps_the_steps_before_the_failing_one(dp):
    dp.rename_column("sales", "units")
    steps_of(dp).append(Step(StepType.DELETE_COLUMNS, {StepParam.COLUMN_LIST: ["nope", "note"]}))
    steps_of(dp).append(Step(StepType.DELETE_COLUMNS, {StepParam.COLUMN_LIST: ["city"]}))
    with pytest.raises(SystemError, match="Delete column"):
        dp.run_recorded_steps()
    # The rename is applied again, the failing delete changed nothing, the last step did not run.
    assert list(dp.sheetdesk.sheetmodel.df.columns) == ["city", "units", "note"]


def test_run_step_without_recording(dp):
    dp.run_step(Step(StepType.DELETE_COLUMNS, {StepParam.COLUMN_LIST: ["note"]}), record_step=False)
    assert "note" not in dp.sheetdesk.sheetmodel.df and steps_of(dp) == []
    assert len(dp.sheetdesk.sheetmodel.activity_log_list) == 2


@pytest.mark.parametrize("call, message", [
    (lambda dp: dp.rename_column("a", 5), "Argument 'to_column_name' has incorrect type (expected str, got int)"),
    (lambda dp: dp.rename_column(type("S", (str,), {})("a"), "b"), "Argument 'from_column_name' has incorrect type"),
    (lambda dp: dp.group_by_column(["a"], OrderedDict()), "Argument 'aggregation' has incorrect type (expected dict"),
    (lambda dp: dp.group_by_column(["a"], defaultdict(list)), "Argument 'aggregation' has incorrect type"),
    (lambda dp: dp.handle_missing("delete", []), "handle_missing() takes exactly 4 positional arguments (3 given)"),
    (lambda dp: dp.delete_columns(), "delete_columns() takes exactly 2 positional arguments (1 given)"),
    (lambda dp: dp.filter(3), "Argument 'filter_expression' has incorrect type"),
    (lambda dp: dp.save_sheetmodel(3), "Argument 'file_path' has incorrect type"),
    (lambda dp: DataPipelineInternal._read_conn_conf_json(3), "Argument 'conn_conf_file' has incorrect type"),
    (lambda dp: DataPipelineInternal._read_conn_conf_json(conn_conf_file="x"), "takes no keyword arguments"),
])
def test_argument_checks(dp, call, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        call(dp)
    assert steps_of(dp) == []


def test_verbs_take_keywords_and_none(dp):
    dp.filter(filter_expression="col[sales] > 2")
    dp.handle_missing("delete", [], None)
    assert len(dp.get_df_copy()) == 2
    dp.rename_column("sales", None)
    assert steps_of(dp)[-1].step_params[StepParam.TO_COLUMN_NAME] is None
    with pytest.raises(SystemError):  # the engine refuses a missing expression; the facade passes it on
        dp.filter(None)
    assert len(steps_of(dp)) == 3


def test_copy_is_independent(dp, frame):
    copy = dp.get_df_copy()
    copy.loc[0, "sales"] = 99
    assert frame.loc[0, "sales"] == 3
    dp.wait_until_sheetmodel_is_free()  # local: nothing to wait for


# ---- recorded steps ------------------------------------------------------------------------------

def three_steps(dp):
    dp.rename_column("sales", "units")
    dp.one_hot("city", "c")
    dp.delete_columns(["note"])


def test_show_and_delete_steps(dp, capsys):
    three_steps(dp)
    dp.delete_recorded_steps(3, 1, 3)
    dp.show_recorded_steps()
    assert capsys.readouterr().out == "1) One Hot Encoding for city using prefix c\n"


@pytest.mark.parametrize("numbers", [(4,), (0,), (2.5,), ("2",), (1, 5)])
def test_delete_checks_every_number_first(dp, numbers):
    three_steps(dp)
    before = list(steps_of(dp))
    with pytest.raises(AttributeError, match="^Step number needs to be between 1 and 3$"):
        dp.delete_recorded_steps(*numbers)
    assert steps_of(dp) == before


def test_delete_accepts_whole_floats_and_nothing(dp):
    three_steps(dp)
    dp.delete_recorded_steps()
    dp.delete_recorded_steps(2.0)
    assert [s.step_type for s in steps_of(dp)] == [StepType.RENAME_COLUMN, StepType.DELETE_COLUMNS]
    with pytest.raises(TypeError):
        dp.delete_recorded_steps(numbers=1)


def test_delete_on_an_empty_list_refuses_any_number(dp):
    with pytest.raises(AttributeError, match="between 1 and 0$"):
        dp.delete_recorded_steps(1)


def test_replay_starts_from_the_data_the_facade_started_from(dp, frame):
    original = frame.copy()
    three_steps(dp)
    dp.handle_missing("custom", ["units"], "0")
    after_first_run = dp.get_df_copy()
    dp.run_recorded_steps()  # a rename re-applied to renamed data would fail here
    pd.testing.assert_frame_equal(dp.get_df_copy(), after_first_run)
    assert len(steps_of(dp)) == 4
    dp.delete_recorded_steps(2)
    dp.run_recorded_steps()
    assert list(dp.get_df_copy().columns) == ["city", "units"]
    pd.testing.assert_frame_equal(dp._DataPipelineInternal__start_df, original)


def test_reset_gives_an_empty_worksheet(dp, capsys):
    three_steps(dp)
    dp.reset_recorded_steps()
    dp.show_recorded_steps()
    dp.run_recorded_steps()
    assert capsys.readouterr().out == "" and dp.get_sheetmodel_activity_log() == ""
    assert dp.get_df_copy().empty


def test_activity_log_text_and_markdown(dp):
    dp.rename_column("sales", "units")
    with pytest.raises(SystemError):
        dp.delete_columns(["nope"])
    plain = dp.get_sheetmodel_activity_log()
    assert " : Rename column sales to units\n\n" in plain and "ERROR: " in plain
    assert "<span style='color:red'>ERROR:</span>" in dp.get_sheetmodel_activity_log(use_markdown=True)


# ---- formulas, joins, code ----------------------------------------------------------------------

def udf_double(x):
    return x * 2


def test_formula_with_registered_functions(dp):
    dp.run_formula("plain", "col[sales] + 1")
    first = steps_of(dp)[-1]
    assert first.step_params[StepParam.UDF_DEF_CODE_LIST] is dp.get_registered_udf_code_list() == []
    dp.register_udf_code(udf_double)
    dp.run_formula("twice", "UDF_DOUBLE(col[sales])")
    assert dp.get_df_copy()["twice"].tolist() == [6, 2, 4, 10]
    assert dp.get_registered_udf_code_list() == ["def udf_double(x):\n    return x * 2\n"]
    assert first.step_params[StepParam.UDF_DEF_CODE_LIST] == dp.get_registered_udf_code_list()
    with pytest.raises(AttributeError, match="^The passed parameter is not a function$"):
        dp.register_udf_code("text")


def test_join_of_a_frame_in_memory(dp):
    right = pd.DataFrame({"town": ["Oslo", "Rome"], "sales": [10, 20]})
    dp.run_step(Step(StepType.JOIN, {StepParam.CONN_CONF: InMemoryConnConf(df=right),
                                     StepParam.RIGHT_SHEETMODEL_NAME: None,
                                     StepParam.LEFT_KEY_COLUMN_NAME: "city", StepParam.RIGHT_KEY_COLUMN_NAME: "town",
                                     StepParam.JOIN_TECHNIQUE: "Inner", StepParam.JOIN_SUFFIX_FOR_OVERLAP: "_r",
                                     StepParam.JOIN_SUMMARY_COLUMN: False}))
    assert dp.get_df_copy()["sales_r"].tolist() == [10, 20, 10]


def test_join_reads_its_configuration(dp, tmp_path, monkeypatch):
    conf = tmp_path / "right.conn"
    conf.write_text(json.dumps({"conn_type": "NODE_FILE", "file_path": "/data/r.csv"}))
    with pytest.raises(SystemError, match="Local velmoracore can only join in memory"):
        dp.join("city", "town", conn_conf_file=str(conf))
    with pytest.raises(AssertionError, match="^Either conn_conf_json or conn_conf_file must be provided$"):
        dp.join("city", "town", conn_conf_file="")
    seen = []
    monkeypatch.setattr("velmoracore.msgbase.ConnConfFactory.create_or_get",
                        staticmethod(lambda text: seen.append(text) or InMemoryConnConf(df=pd.DataFrame({"town": []}))))
    dp.join("city", "town", conn_conf_file="/no/such/file", conn_conf_json="{}")
    step = steps_of(dp)[-1]
    assert seen[0] == "{}" and list(step.step_params.values())[1:] == [None, "city", "town", "Left", "_right", False]


def test_custom_code_locally_and_for_a_node(dp):
    def keep_big(df):
        return df[df["sales"] > 2]

    dp.run_custom_code(keep_big)
    step = steps_of(dp)[-1]
    assert step.step_params[StepParam.CODE_BLOCK].startswith("    def keep_big(df):")
    assert step.step_params[StepParam.CODE_BLOCK_IS_ENCODED] is False
    assert dp.get_df_copy()["sales"].tolist() == [3, 5]
    assert DataPipelineInternal._get_custom_function_code(keep_big) == step.step_params[StepParam.CODE_BLOCK]


def test_custom_code_that_cannot_be_captured(dp):
    with pytest.raises(AttributeError, match="^Could not capture custom code$") as caught:
        dp.run_custom_code(3)
    assert str(caught.value.__cause__) == "Parameter passed as custom code is not a function (not callable)"
    with pytest.raises(AttributeError, match="^Could not capture custom code$"):
        dp.run_custom_code(len)
    assert steps_of(dp) == []


def test_lambda_is_refused_by_the_engine(dp):
    with pytest.raises(SystemError, match="Could not locate a main function"):
        dp.run_custom_code(lambda df: df)
    assert steps_of(dp) == []


def test_sql_is_node_only_and_encoded(dp):
    with pytest.raises(SystemError, match="Node steps need to be run in the child class at the Node"):
        dp.run_custom_sql("select 'é'", "t")
    with pytest.raises(TypeError):
        dp.run_custom_sql(None, "t")
    assert steps_of(dp) == []
