"""The worksheet's saved document: layout, no secrets in the text, round trips."""
import base64
import datetime
import json
import logging
import threading
from collections import OrderedDict

import pandas as pd
import pytest

from velmoracore.bedrock import VMREng
from velmoracore.msgbase import DiskioConnConf, InMemoryConnConf, PandasEngConf, S3ConnConf
from velmoracore.msgdefs import ModelConfig
from velmoracore.sheetmodel import (ActivityLog, ActivityState, ActivityType, ColViewStat, SamplingSettings,
                                    Worksheet)
from velmoracore.steps import Step, StepParam as P, StepType as T

SECRET = "s3cr3t-Key/abc"
TOKEN = "tok-9f8e7d"
KEYS = ["sheetmodel_uuid", "activity_log_list", "df", "original_df", "keep_original_df", "step_list",
        "col_view_stat_list", "export_data_step", "build_model_step", "busy_internal", "busy_internal_lock",
        "sampling_settings"]


def s3():
    return S3ConnConf("eu-west-1", "AKIAEXAMPLE", SECRET, "bucket", "data/sales.csv")


def model_conf():
    return ModelConfig("churn", "/models/churn", mlflow_tracking_token=TOKEN, max_depth=4)


def every_kind_steps():
    code = "def run(df):\n    return df\n"
    return [
        Step(T.LOAD, {P.CONN_CONF: s3(), P.NODE_ENG_CONF: PandasEngConf()}),
        Step(T.SAVE, {P.CONN_CONF: s3()}),
        Step(T.JOIN, {P.CONN_CONF: s3(), P.LEFT_KEY_COLUMN_NAME: "id", P.RIGHT_KEY_COLUMN_NAME: "id",
                      P.JOIN_TECHNIQUE: "left", P.JOIN_SUFFIX_FOR_OVERLAP: "_r", P.JOIN_SUMMARY_COLUMN: "_merge",
                      P.NODE_ENG_CONF: PandasEngConf()}),
        Step(T.DELETE_COLUMNS, {P.COLUMN_LIST: ["a", "b"]}),
        Step(T.RENAME_COLUMN, {P.FROM_COLUMN_NAME: "a", P.TO_COLUMN_NAME: "Prix é"}),
        Step(T.CHANGE_COLUMN_TYPE, {P.COLUMN_NAME: "a", P.COLUMN_TYPE: "Decimal"}),
        Step(T.RUN_FILTER, {P.FILTER_EXPRESSION: "col['a'] > 5"}),
        Step(T.RUN_FORMULA, {P.NEW_COLUMN_NAME: "c", P.FORMULA_EXPRESSION: "UDF_X(col['a'])",
                             P.UDF_DEF_CODE_LIST: ["def udf_x(a):\n    return a\n"]}),
        Step(T.ONE_HOT, {P.COLUMN_NAME: "city", P.COLUMN_PREFIX: "city_"}),
        Step(T.CATEGORICAL_MAP, {P.COLUMN_NAME: "city", P.COLUMN_SUFFIX: "_code"}),
        Step(T.SPLIT_COLUMN, {P.COLUMN_NAME: "name", P.SPLIT_USING: " ", P.NUMBER_OF_SPLITS: 2}),
        Step(T.HANDLE_MISSING, {P.HANDLE_MISSING_TECHNIQUE: "CUSTOM", P.COLUMN_LIST: ["a"],
                                P.HANDLE_MISSING_CUSTOM_VALUE: 0}),
        Step(T.UPDATE_VALUES, {P.COLUMN_NAME: "a", P.OLD_VALUE: None, P.NEW_VALUE: 1.5}),
        Step(T.RUN_CODE, {P.CODE_BLOCK: base64.b64encode(code.encode()).decode(), P.CODE_BLOCK_IS_ENCODED: True}),
        Step(T.SORT, {P.COLUMN_LIST: ["a"], P.ASCENDING_LIST: (True,)}),
        Step(T.GROUP_BY, {P.COLUMN_LIST: ["city"], P.GROUP_BY_AGG_DICT: {"a": ["sum", "mean"]}}),
        Step(T.NODE_HANDLE_MISSING_INFER, {P.COLUMN_LIST: ["a"]}),
        Step(T.NODE_PREDICT, {P.NODE_MODEL_CONF_PATH: "/m.json", P.NEW_COLUMN_NAME: "p", P.COLUMN_LIST: ["a"]}),
        Step(T.NODE_MODEL_BUILD, {P.MODEL_CONF: model_conf()}, True),
        Step(T.NODE_RUN_SQL, {P.CODE_BLOCK: base64.b64encode(b"select 1").decode(), P.TABLE_NAME: "t"}),
    ]


def full_worksheet():
    ws = Worksheet(False)
    steps = every_kind_steps()
    ws.load_df(pd.DataFrame({"a": [1, 2], "Prix é": ["x", "y"]}), steps[0])
    ws.step_list.extend(steps[1:])
    ws.export_data_step = Step(T.SAVE, {P.CONN_CONF: s3()})
    ws.build_model_step = Step(T.NODE_MODEL_BUILD, {P.MODEL_CONF: model_conf()})
    ws.update_col_view_stat_list_for_new_columns()
    ws.activity_log_list += [ActivityLog(ActivityState.SUCCESSFUL, "Loaded sales.csv", ActivityType.SYS_LOG, "ann"),
                             ActivityLog(ActivityState.ERROR, "Column <b> not found", ActivityType.COMMENT, None)]
    settings = SamplingSettings(30000, 6000, 9000, 123456, "Top", VMREng.PANDAS, True)
    settings.change_with_percentage(20)
    settings.change_with_sample_size_node(9000, False)
    ws.sampling_settings = settings
    return ws


def save(ws):
    return json.dumps(ws.get_trimmed_sheetmodel_for_json(), default=Worksheet.json_converter, indent=2)


def test_document_holds_no_secret_and_the_live_worksheet_keeps_them():
    ws = full_worksheet()
    text = save(ws)
    assert SECRET not in text and TOKEN not in text
    assert "AKIAEXAMPLE" in text  # only the secrets go
    # the live configurations are untouched, the load step included
    for step in ws.step_list[:3] + [ws.export_data_step]:
        assert step.step_params[P.CONN_CONF].aws_secret_access_key == SECRET
    assert ws.load_step_conn_conf.aws_secret_access_key == SECRET
    assert ws.build_model_step.step_params[P.MODEL_CONF].settings["mlflow_tracking_token"] == TOKEN
    assert ws.step_list[18].step_params[P.MODEL_CONF].settings["mlflow_tracking_token"] == TOKEN


def test_document_layout():
    ws = full_worksheet()
    text = save(ws)
    doc = json.loads(text, object_pairs_hook=OrderedDict)
    assert list(doc) == KEYS
    assert [doc[k] for k in ("df", "original_df", "busy_internal", "busy_internal_lock")] == [None] * 4
    assert doc["keep_original_df"] is True  # the live flag is False
    assert [s["step_type"] for s in doc["step_list"]] == [str(s.step_type) for s in ws.step_list]
    assert list(doc["step_list"][0]) == ["step_type", "step_params", "run_on_node"]
    assert list(doc["col_view_stat_list"][0]) == ["col_name", "view_index", "is_hidden", "is_selected", "width",
                                                  "select_order"]
    assert list(doc["activity_log_list"][0]) == ["log_time", "activity_state", "activity_text", "activity_type",
                                                 "activity_username"]
    assert doc["activity_log_list"][0]["log_time"] == ws.activity_log_list[0].log_time.timestamp()
    assert doc["sampling_settings"]["engine"] == "PANDAS"
    assert doc["sampling_settings"]["sample_size_app_percentage"] == 20
    assert "Prix \\u00e9" in text and text.isascii()
    assert not text.endswith("\n")


def test_round_trip_is_a_fixed_point():
    ws = full_worksheet()
    text = save(ws)
    back = Worksheet.create_from_dict(json.loads(text))
    assert back.df is None and back.original_df is None
    assert back.sheetmodel_uuid == ws.sheetmodel_uuid
    assert [s.step_type for s in back.step_list] == [s.step_type for s in ws.step_list]
    assert back.step_list[18].run_on_node is True
    assert back.step_list[3].step_params["COLUMN_LIST"] == ["a", "b"]
    assert back.step_list[14].step_params["ASCENDING_LIST"] == [True]  # a tuple comes back as a list
    assert [vars(c) for c in back.col_view_stat_list] == [vars(c) for c in ws.col_view_stat_list]
    assert [e.log_time for e in back.activity_log_list] == [e.log_time for e in ws.activity_log_list]
    assert back.activity_log_list[1].activity_state is ActivityState.ERROR
    assert back.sampling_settings == ws.sampling_settings
    assert back.sampling_settings.engine is VMREng.PANDAS
    # configurations come back in their stored form; saving again writes the same document
    assert isinstance(back.step_list[0].step_params["CONN_CONF"], dict)
    assert back.load_step_conn_conf.s3_key == "data/sales.csv"
    assert save(back) == text


def test_stored_form_secrets_are_dropped_on_saving_again():
    ws = Worksheet()
    stored = {"conn_type": "S3", "aws_region": "r", "aws_access_key_id": "id", "aws_secret_access_key": SECRET,
              "s3_bucket": "b", "s3_key": "k"}
    ws.step_list = [Step(T.LOAD, {P.CONN_CONF: dict(stored)}),
                    Step(T.JOIN, {P.CONN_CONF: json.dumps(stored), P.LEFT_KEY_COLUMN_NAME: "id",
                                  P.RIGHT_KEY_COLUMN_NAME: "id", P.JOIN_TECHNIQUE: "left",
                                  P.JOIN_SUFFIX_FOR_OVERLAP: "_r", P.JOIN_SUMMARY_COLUMN: "_m"})]
    text = save(ws)
    assert SECRET not in text
    assert ws.step_list[0].step_params[P.CONN_CONF] == stored


def test_trimming_shares_what_holds_no_configuration():
    ws = full_worksheet()
    trimmed = ws.get_trimmed_sheetmodel_for_json()
    assert trimmed.step_list[3] is ws.step_list[3]
    assert trimmed.step_list[0] is not ws.step_list[0]
    assert trimmed.activity_log_list is ws.activity_log_list
    assert trimmed.col_view_stat_list is ws.col_view_stat_list
    assert trimmed.sampling_settings is ws.sampling_settings
    assert ws.step_list[0].step_params[P.CONN_CONF] is ws.load_step_conn_conf


def test_in_memory_frame_inside_a_step_is_written_empty():
    ws = Worksheet()
    ws.step_list = [Step(T.LOAD, {P.CONN_CONF: InMemoryConnConf(pd.DataFrame({"a": [1]}))})]
    doc = json.loads(save(ws))
    assert doc["step_list"][0]["step_params"]["CONN_CONF"]["df"] == ""


class ThreadLikeHelper:  # the type text holds "thread" in another letter case
    def __init__(self):
        self.x = 1


class Plain:
    def __init__(self):
        self.b = 2
        self.a = 1


@pytest.mark.parametrize("value, expected", [
    (pd.DataFrame({"a": [1]}), ""),
    (threading.Lock(), ""),
    (ThreadLikeHelper(), ""),
    (logging.getLogger("x"), ""),
    (Plain(), {"b": 2, "a": 1}),
    (DiskioConnConf("/tmp/x.csv"), {"conn_type": "DISKIO", "file_path": "/tmp/x.csv", "sampling_method": None,
                                    "sample_size": None}),
])
def test_json_converter(value, expected):
    assert Worksheet.json_converter(value) == expected
    assert Worksheet().json_converter(value) == expected


def test_json_converter_dates_and_refusals():
    local = datetime.datetime(2024, 3, 5, 14, 7, 9, 250000)
    assert Worksheet.json_converter(local) == local.timestamp()
    aware = datetime.datetime(2024, 3, 5, tzinfo=datetime.timezone.utc)
    assert Worksheet.json_converter(aware) == aware.timestamp()
    with pytest.raises(AttributeError):
        Worksheet.json_converter(object())
    with pytest.raises(AttributeError):
        json.dumps({"x": {1, 2}}, default=Worksheet.json_converter)


def test_new_worksheet_document():
    doc = json.loads(save(Worksheet(keep_original_df=False)))
    assert list(doc) == KEYS
    assert len(doc["sheetmodel_uuid"]) == 36
    assert [doc[k] for k in KEYS[1:]] == [[], None, None, True, [], [], None, None, None, None, None]


@pytest.mark.parametrize("stored", [{}, None, {"keep_original_df": False, "extra": 1, "sheetmodel_uuid": None}])
def test_create_from_dict_defaults(stored):
    ws = Worksheet.create_from_dict(stored)
    assert len(ws.sheetmodel_uuid) == 36
    assert ws.step_list == [] and ws.activity_log_list == [] and ws.col_view_stat_list == []
    assert ws.export_data_step is None and ws.build_model_step is None and ws.sampling_settings is None
    assert ws.df is None and ws.original_df is None
    assert ws.keep_original_df is True and ws.busy is False


def test_create_from_dict_drops_a_list_with_a_bad_element_only():
    doc = json.loads(save(full_worksheet()))
    doc["step_list"].insert(1, {"step_type": "NO_SUCH_KIND", "step_params": {}, "run_on_node": None})
    doc["col_view_stat_list"].append(None)  # a null entry is a default entry, not dropped
    doc["activity_log_list"].append(7)      # not an object: the whole log comes back empty
    ws = Worksheet.create_from_dict(doc)
    assert ws.step_list == []
    assert len(ws.col_view_stat_list) == 3 and ws.col_view_stat_list[-1].col_name is None
    assert ws.activity_log_list == []
    assert ws.sampling_settings.sample_size_app == 6000


def test_create_from_dict_refuses_other_types():
    with pytest.raises(TypeError, match="sheetmodel_dict"):
        Worksheet.create_from_dict(OrderedDict())
    with pytest.raises(TypeError, match="sheetmodel_dict"):
        Worksheet.create_from_dict("{}")


@pytest.mark.parametrize("stored, word", [({}, "is not in serialized_dict"), (None, "serialized_dict is none")])
def test_create_from_dict_reports_each_missing_key(log, stored, word):
    Worksheet.create_from_dict(stored)
    assert [level for level, _, _ in log] == ["warning"] * 7
    assert all(word in msg for _, msg, _ in log)


def test_unknown_step_kind_is_reported_for_the_step_and_the_list(log):
    doc = json.loads(save(Worksheet()))
    doc["step_list"] = [{"step_type": "LOAD", "step_params": {"CONN_CONF_FILE": "/x"}, "run_on_node": None},
                        {"step_type": "NO_SUCH_KIND", "step_params": {}, "run_on_node": None}]
    ws = Worksheet.create_from_dict(doc)
    assert ws.step_list == []
    errors = [msg for level, msg, _ in log if level == "error"]
    assert len(errors) == 2 and "step_type" in errors[0] and "step_list" in errors[1]
    assert not [msg for level, msg, _ in log if level == "warning"]


def test_engine_configurations_go_through_their_secure_copy():
    from velmoracore.msgbase import EngConf

    class ClusterEngConf(EngConf):  # no ENG_TYPE: stays out of the registry of engine kinds
        SECRET_FIELDS = ("cluster_key",)

        def __init__(self):
            self.eng_type = VMREng.SPARK
            self.cluster_key = SECRET
            self.nested = {"list": [PandasEngConf(), s3()]}

    ws = Worksheet()
    ws.step_list = [Step(T.LOAD, {P.CONN_CONF_FILE: "/c.json", P.NODE_ENG_CONF: ClusterEngConf()})]
    doc = json.loads(save(ws))
    eng = doc["step_list"][0]["step_params"]["NODE_ENG_CONF"]
    assert eng["cluster_key"] is None and eng["eng_type"] == "SPARK"
    assert SECRET not in json.dumps(doc)
    live = ws.step_list[0].step_params[P.NODE_ENG_CONF]
    assert live.cluster_key == SECRET and live.nested["list"][1].aws_secret_access_key == SECRET


@pytest.mark.parametrize("as_text", [False, True])
def test_stored_forms_of_every_configuration_kind_are_secured(as_text):
    model = {"model_name": "churn", "api_token": TOKEN, "db_password": SECRET, "max_depth": 4}
    engine = {"eng_type": "SPARK", "cluster_key": SECRET}
    stored = (lambda d: json.dumps(d)) if as_text else dict
    ws = Worksheet()
    ws.step_list = [Step(T.NODE_MODEL_BUILD, {P.MODEL_CONF: stored(model)}, True),
                    Step(T.NODE_HANDLE_MISSING_INFER, {P.COLUMN_LIST: ["a"], P.NODE_ENG_CONF: stored(engine)}),
                    Step(T.NODE_PREDICT, {P.NODE_MODEL_MLFLOW_TRACKING_URI: f"postgresql://u:{SECRET}@db/m",
                                          P.NODE_MODEL_MLFLOW_MODEL_URI: "models:/churn/1", P.NEW_COLUMN_NAME: "p",
                                          P.COLUMN_LIST: ["a"]})]
    ws.build_model_step = Step(T.NODE_MODEL_BUILD, {P.MODEL_CONF: stored(model)})
    text = save(ws)
    assert SECRET not in text and TOKEN not in text
    doc = json.loads(text)
    saved_model = doc["step_list"][0]["step_params"]["MODEL_CONF"]
    assert saved_model["model_name"] == "churn" and saved_model["settings"] == {"api_token": None, "db_password": None,
                                                                                  "max_depth": 4}
    assert doc["build_model_step"]["step_params"]["MODEL_CONF"] == saved_model
    assert doc["step_list"][1]["step_params"]["NODE_ENG_CONF"]["eng_type"] == "SPARK"
    assert doc["step_list"][2]["step_params"]["NODE_MODEL_MLFLOW_TRACKING_URI"] == "********"
    assert doc["step_list"][2]["step_params"]["NODE_MODEL_MLFLOW_MODEL_URI"] == "models:/churn/1"
    # the live steps keep their stored forms, secrets included
    assert ws.step_list[0].step_params[P.MODEL_CONF] == stored(model)
    assert ws.step_list[2].step_params[P.NODE_MODEL_MLFLOW_TRACKING_URI] == f"postgresql://u:{SECRET}@db/m"
