import base64
import json
import os
import zipfile

import numpy as np
import pandas as pd
import pytest

from velmoracore.bedrock import Bedrock
from velmoracore.msgbase import MASK, DiskioConnConf, InMemoryConnConf, S3ConnConf
from velmoracore.msgdefs import ModelConfig
from velmoracore.sheetdesk import WorksheetManager
from velmoracore.sheetmodel import ActivityState
from velmoracore.steps import Step, StepParam, StepType


@pytest.fixture
def manager(fresh_home):
    return WorksheetManager()


@pytest.fixture
def sales(fresh_home):
    (fresh_home / "data").mkdir()
    path = fresh_home / "data" / "sales.csv"
    pd.DataFrame({"code": ["007", "010", "123"], "n": [1, 2, 3], "x": [0.5, np.nan, 2.25]}).to_csv(path, index=False)
    return path


def last_entry(m):
    e = m.sheetmodel.activity_log_list[-1]
    return e.activity_state, e.activity_text


def test_load_local_file_with_home_forms(manager, sales, fresh_home):
    conn = DiskioConnConf(file_path="~/data/sales.csv")
    result = manager.load(conn, encoding=None)
    assert result.success and conn.file_path == str(sales)
    assert result.msg.startswith("Loading local file " + str(sales) + " completed in ") and result.msg.endswith(" seconds")
    assert last_entry(manager) == (ActivityState.SUCCESSFUL, result.msg)
    assert manager.sheetmodel.df["n"].tolist() == [1, 2, 3]
    step = manager.sheetmodel.step_list[0]
    assert step.step_type == StepType.LOAD and step.step_params == {StepParam.CONN_CONF: conn}
    manager.load(InMemoryConnConf(df=pd.DataFrame({"a": [1]})), node_eng_conf="engine")
    assert list(manager.sheetmodel.step_list[1].step_params) == [StepParam.CONN_CONF, StepParam.NODE_ENG_CONF]


@pytest.mark.parametrize("given, expanded", [
    ("~/a~b.csv", "{home}/a~b.csv"), ("~data.csv", "~data.csv"), ("~bob/x.csv", "~bob/x.csv"), ("/tmp/x~1.csv", "/tmp/x~1.csv"),
])
def test_only_a_whole_home_component_is_expanded(manager, fresh_home, given, expanded):
    conn = DiskioConnConf(file_path=given)
    manager.load(conn)
    assert conn.file_path == expanded.format(home=fresh_home)


@pytest.mark.parametrize("name, write", [
    ("t.xlsx", lambda df, p: df.to_excel(p, index=False)), ("t.json", lambda df, p: df.to_json(p)),
    ("t.pickle", lambda df, p: df.to_pickle(p)), ("t.part", lambda df, p: df.to_csv(p, index=False)),
])
def test_other_file_kinds(manager, tmp_path, name, write):
    df = pd.DataFrame({"a": [1, 2]})
    write(df, tmp_path / name)
    assert manager.load(DiskioConnConf(file_path=str(tmp_path / name), sampling_method="TOP", sample_size=1)).success
    assert len(manager.sheetmodel.df) == (1 if name.endswith(".part") else 2)


def test_load_failures(manager, tmp_path, monkeypatch, core_log):
    upper = tmp_path / "t.CSV"
    upper.write_text("a\n1\n")
    result = manager.load(DiskioConnConf(file_path=str(upper)))
    assert result.status == "error" and result.msg.startswith("Error while loading file\n\nNotImplementedError occurred: ")
    assert last_entry(manager) == (ActivityState.ERROR, "Loading local file " + str(upper) + ". " + result.msg)
    assert manager.sheetmodel.step_list == [] and core_log.messages() == []
    monkeypatch.setattr(Bedrock, "DEBUG", True)
    manager.load(DiskioConnConf(file_path=str(tmp_path / "missing.csv")))
    assert core_log.messages("ERROR") == ["Error while loading file"]
    with pytest.raises(TypeError):
        manager._load_from_local(Step(StepType.LOAD, {StepParam.CONN_CONF: DiskioConnConf(file_path="x.csv")}), 5, 0)
    with pytest.raises(SystemError, match="^Need a Worker Node for connection: "):
        manager.load(S3ConnConf(s3_bucket="b"))
    with pytest.raises(AssertionError, match="Dataframe to load = None"):
        manager.load(InMemoryConnConf(df=None))
    assert len(manager.sheetmodel.activity_log_list) == 2


def test_a_local_file_in_another_encoding_names_the_fix_in_the_message(manager, tmp_path):
    path = tmp_path / "latin.csv"
    path.write_bytes("name,city\nMüller,Zürich\n".encode("latin-1"))
    result = manager.load(DiskioConnConf(file_path=str(path)), encoding="utf-8")
    assert result.status == "error"
    assert result.msg.startswith("Error while loading file\n\nUnicodeDecodeError occurred: 'utf-8' codec can't decode")
    assert result.msg.endswith(f"\n{path} is not utf-8 text: pass its encoding (encoding=\"latin-1\", for example), "
                               "or encoding=None to have it detected")


# A worksheet loads a CSV file as UTF-8 unless told otherwise; UTF-16 or UTF-32 text (with a
# byte-order mark or without) is read in the encoding it is detected in, and the rows are its own.
@pytest.mark.parametrize("codec", ["utf-16-le", "utf-16-be", "utf-16", "utf-32-le"])
def test_a_local_file_of_wide_unicode_text_loads_its_rows(manager, tmp_path, codec):
    path = tmp_path / "storms.csv"
    path.write_bytes(("name,city,wind\n" + "".join(f"storm {i},Zürich,{i}\n" for i in range(300))).encode(codec))
    result = manager.load(DiskioConnConf(file_path=str(path)))
    assert result.success, result.msg
    pd.testing.assert_frame_equal(manager.sheetmodel.df, pd.read_csv(path, encoding=codec))


def test_a_local_file_read_as_nothing_but_missing_values_is_no_success(manager, tmp_path):
    path = tmp_path / "nul.csv"
    path.write_bytes(b"a,b\n" + b"\x00\x01,\x00\x02\n" * 300)
    result = manager.load(DiskioConnConf(file_path=str(path)))
    read = pd.read_csv(path, encoding="utf-8")
    if not read.isna().to_numpy().all():  # pandas reads values of it (pandas 3 keeps the characters)
        assert result.success
        pd.testing.assert_frame_equal(manager.sheetmodel.df, read)
        return
    assert result.status == "error" and "is nothing but missing values" in result.msg, result.msg
    assert manager.sheetmodel.df.empty and manager.sheetmodel.step_list == []


# How the note writes each separator in Python.
IN_PYTHON = {"';'": "';'", "a tab": "'\\t'", "'|'": "'|'"}


@pytest.mark.parametrize("text, said", [
    ("id;name;price\n1;Ana;2,50\n2;\"Bo; Li\";3,00\n", "';'"),
    ("id\tname\n1\tAna\n2\tBo\n", "a tab"),
    ("id|name\n1|Ana\n2|Bo\n", "'|'"),
])
def test_a_csv_whose_lines_split_on_another_separator_says_so(manager, tmp_path, text, said):
    path = tmp_path / "orders.csv"
    path.write_text(text)
    result = manager.load(DiskioConnConf(file_path=str(path)))
    # Read as pandas reads it with commas; the result says what the lines look like.
    assert result.success and result.details == (
        f"The first lines of {path} split evenly on {said}, not on ',', the separator this load reads: the file may "
        f"be separated by {said} (it was read as {len(manager.sheetmodel.df.columns)} "
        f"{'column' if len(manager.sheetmodel.df.columns) == 1 else 'columns'}). To load it here, write it separated "
        f"by ',' (with pandas: pandas.read_csv(path, sep={IN_PYTHON[said]}).to_csv(new_path, index=False)) and load "
        "that file")
    assert result.msg.startswith(f"Loading local file {path} completed in ") and result.msg.endswith(
        " seconds. " + result.details)
    assert last_entry(manager) == (ActivityState.WARNING, result.msg)


@pytest.mark.parametrize("text", ["a,b;c\n1,2;3\n4,5;6\n", "name\nAna; Bo\nLi\n", "a;b\n", "a\tb,c\n1\t2,3\n4,5\n"])
def test_a_csv_that_splits_on_commas_or_on_nothing_else_evenly_says_nothing(manager, tmp_path, text):
    path = tmp_path / "plain.csv"
    path.write_text(text)
    result = manager.load(DiskioConnConf(file_path=str(path)))
    assert result.success and result.details is None
    assert last_entry(manager)[0] == ActivityState.SUCCESSFUL


def secret_join_step():
    return Step(StepType.JOIN, {StepParam.CONN_CONF: S3ConnConf(aws_region="r", aws_access_key_id="AK",
                                                             aws_secret_access_key="TOPSECRET", s3_bucket="b"),
                                StepParam.LEFT_KEY_COLUMN_NAME: "n", StepParam.RIGHT_KEY_COLUMN_NAME: "n",
                                StepParam.JOIN_TECHNIQUE: "inner", StepParam.JOIN_SUFFIX_FOR_OVERLAP: "_r",
                                StepParam.JOIN_SUMMARY_COLUMN: "j"})


def test_save_and_reopen(manager, sales, fresh_home, tmp_path):
    conn = DiskioConnConf(file_path=str(sales))
    manager.load(conn)
    df = manager.sheetmodel.df
    df["when"] = pd.to_datetime(["2024-01-02", "2024-03-04", None])
    df["cat"] = pd.Categorical(["a", "b", "a"])
    df["flag"] = [True, False, True]
    df["code"] = df["code"].astype(str).str.zfill(3)  # codes with leading zeros stay text
    join = secret_join_step()
    manager.sheetmodel.step_list.append(join)
    manager.add_comment("checked")
    target = DiskioConnConf(file_path=str(tmp_path / "w.vmr"))
    result = manager.save_sheetmodel(target)
    assert (result.status, result.msg) == ("success", "Completed saving Worksheet")
    assert last_entry(manager) == (ActivityState.SUCCESSFUL, "Saving to " + target.friendly_desc)
    # The live worksheet is as it was: its own paths and its connections with their secrets.
    assert manager.sheetmodel.step_list[0].step_params[StepParam.CONN_CONF] is conn and conn.file_path == str(sales)
    assert join.step_params[StepParam.CONN_CONF].aws_secret_access_key == "TOPSECRET"
    with zipfile.ZipFile(tmp_path / "w.vmr") as z:
        names = z.namelist()
    from velmoracore.diskio import SheetmodelFile
    meta = SheetmodelFile.read_sheetmodel_file(str(tmp_path / "w.vmr")).sheetmodel_data_dict
    assert "TOPSECRET" not in json.dumps(meta)
    assert meta["step_list"][0]["step_params"]["CONN_CONF"]["file_path"] == "~/data/sales.csv"
    assert {"original_data.csv", "present_data.csv"} <= set(names)

    other = WorksheetManager()
    opened = other.load(DiskioConnConf(file_path=str(tmp_path / "w.vmr")))
    assert opened.success and opened.msg.startswith("Worksheet load completed in ")
    sheet = other.sheetmodel
    assert sheet.sheetmodel_uuid == manager.sheetmodel.sheetmodel_uuid
    assert [s.step_type for s in sheet.step_list] == [StepType.LOAD, StepType.JOIN]
    assert [e.activity_text for e in sheet.activity_log_list][-2:] == ["checked", "Worksheet load completed in " + opened.msg.split(" in ")[1]]
    pd.testing.assert_frame_equal(sheet.df, df)
    # (dates of the unit pandas reads them in: nanoseconds up to 2.x, as their texts need from 3.0)
    assert sheet.df["code"].tolist() == ["007", "010", "123"] and str(sheet.df["when"].dtype) == str(df["when"].dtype)
    assert str(df["when"].dtype) == str(pd.to_datetime(pd.Series(["2024-01-02"])).dtype)
    assert sheet.keep_original_df is True and list(sheet.original_df.columns) == ["code", "n", "x"]


def test_files_without_column_types_open_as_before(manager, tmp_path):
    from velmoracore.diskio import SheetmodelFile
    from io import StringIO
    sheet = WorksheetManager().sheetmodel
    text = json.dumps(sheet.get_trimmed_sheetmodel_for_json(), indent=2, default=sheet.json_converter)
    SheetmodelFile.save_sheetmodel_file(path=str(tmp_path / "old.vmr"), sheetmodel_data_json=text,
                                        present_df_str_io=StringIO("code,n\n007,1\n"))
    assert manager.load_sheetmodel(DiskioConnConf(file_path=str(tmp_path / "old.vmr"), sample_size=0)).success
    assert manager.sheetmodel.df["code"].tolist() == [7]  # pandas' own reading, as such files always opened
    assert manager.sheetmodel.keep_original_df is False and manager.sheetmodel.original_df.empty


def test_a_file_that_fails_to_open_leaves_the_worksheet(manager, tmp_path):
    from io import StringIO
    from velmoracore.diskio import SheetmodelFile
    manager.load(InMemoryConnConf(df=pd.DataFrame({"a": [1]})))
    sheet = manager.sheetmodel
    other = WorksheetManager().sheetmodel
    text = json.dumps(other.get_trimmed_sheetmodel_for_json(), indent=2, default=other.json_converter)
    SheetmodelFile.save_sheetmodel_file(path=str(tmp_path / "bad.vmr"), sheetmodel_data_json=text,
                                        present_df_str_io=StringIO("a,b\n1,2\n3,4,5,6,7\n"))
    result = manager.load(DiskioConnConf(file_path=str(tmp_path / "bad.vmr")))
    assert not result.success and manager.sheetmodel is sheet and sheet.df["a"].tolist() == [1]


@pytest.mark.parametrize("method, size, rows", [("TOP", 2, [0, 1]), ("ALL", 2, [0, 1, 2, 3, 4]), ("RANDOM", 99, [0, 1, 2, 3, 4])])
def test_sampling_when_saving(manager, tmp_path, method, size, rows):
    manager.load(InMemoryConnConf(df=pd.DataFrame({"i": range(5)})))
    manager.sheetmodel.df = manager.sheetmodel.df.iloc[[0, 1, 2, 3]] if method == "RANDOM" else manager.sheetmodel.df
    assert manager.save_sheetmodel(DiskioConnConf(file_path=str(tmp_path / "s.vmr"), sampling_method=method,
                                                  sample_size=size)).success
    other = WorksheetManager()
    other.load_sheetmodel(DiskioConnConf(file_path=str(tmp_path / "s.vmr")))
    assert other.sheetmodel.original_df["i"].tolist() == rows
    assert other.sheetmodel.df["i"].tolist() == [r for r in rows if r < len(manager.sheetmodel.df)]


def test_random_sample_takes_the_same_rows_of_both_frames(manager, tmp_path):
    manager.load(InMemoryConnConf(df=pd.DataFrame({"i": range(1000)})))
    manager.save_sheetmodel(DiskioConnConf(file_path=str(tmp_path / "r.vmr"), sampling_method="random", sample_size=50))
    other = WorksheetManager()
    other.load_sheetmodel(DiskioConnConf(file_path=str(tmp_path / "r.vmr"), sample_size=20))
    original, present = other.sheetmodel.original_df["i"].tolist(), other.sheetmodel.df["i"].tolist()
    assert original == present and len(original) == 20 and original == sorted(original)


def test_save_failures_and_refusals(manager, tmp_path, core_log):
    manager.load(InMemoryConnConf(df=pd.DataFrame({"a": [1]})))
    target = DiskioConnConf(file_path=str(tmp_path / "missing" / "w.vmr"))
    result = manager.save_sheetmodel(target)
    assert result.status == "error" and result.msg.startswith("Could not save Worksheet\n\n")
    assert last_entry(manager) == (ActivityState.ERROR, "Saving to " + target.friendly_desc + ". " + result.msg)
    assert core_log.messages("ERROR") == ["Could not save Worksheet"]
    count = len(manager.sheetmodel.activity_log_list)
    with pytest.raises(NotImplementedError, match="Saving worksheets to cloud locations is not supported yet"):
        manager.save_sheetmodel(S3ConnConf(s3_bucket="b"))
    assert len(manager.sheetmodel.activity_log_list) == count
    bad = manager.load_sheetmodel(S3ConnConf(s3_bucket="b"))
    assert bad.msg.startswith("Could not load Worksheet\n\nNotImplementedError occurred: Loading Velmora AI worksheet")
    sheet = manager.sheetmodel
    assert manager.load_sheetmodel(DiskioConnConf(file_path=str(tmp_path / "none.vmr"))).status == "error"
    assert manager.sheetmodel is sheet


def test_connection_file_only_load_step_can_be_saved(manager, tmp_path, fresh_home):
    conn_file = tmp_path / "conn.json"
    conn_file.write_text(json.dumps({"conn_type": "DISKIO", "file_path": str(fresh_home / "x.csv")}))
    manager.sheetmodel.step_list.append(Step(StepType.LOAD, {StepParam.CONN_CONF_FILE: str(conn_file)}))
    assert manager.save_sheetmodel(DiskioConnConf(file_path=str(tmp_path / "c.vmr"))).success
    other = WorksheetManager()
    assert other.load_sheetmodel(DiskioConnConf(file_path=str(tmp_path / "c.vmr"))).success
    assert other.sheetmodel.step_list[0].step_params == {StepParam.CONN_CONF_FILE: str(conn_file)}


@pytest.mark.parametrize("path, stored", [
    ("{home}/data/sales.csv", "~/data/sales.csv"), ("{home}", "~"), ("{home}ice/x.csv", "{home}ice/x.csv"),
    ("/tmp/x.csv", "/tmp/x.csv"),
])
def test_home_rewrite_takes_whole_components(manager, fresh_home, path, stored):
    conn = DiskioConnConf(file_path=path.format(home=fresh_home))
    manager.sheetmodel.step_list.append(Step(StepType.LOAD, {StepParam.CONN_CONF: conn}))
    manager.sheetmodel.step_list.append(Step(StepType.SAVE, {StepParam.CONN_CONF: DiskioConnConf(file_path=conn.file_path)}))
    manager._replace_home_dir()
    assert [s.step_params[StepParam.CONN_CONF].file_path for s in manager.sheetmodel.step_list] == [
        stored.format(home=fresh_home)] * 2


def test_crafted_file_builds_only_the_systems_records(manager, tmp_path):
    from velmoracore.diskio import SheetmodelFile
    sheet = WorksheetManager().sheetmodel
    saved = json.loads(json.dumps(sheet.get_trimmed_sheetmodel_for_json(), default=sheet.json_converter))
    saved["step_list"] = [{"step_type": "LOAD", "step_params": {"CONN_CONF": {"conn_type": "os.system", "x": 1}},
                           "run_on_node": None}]
    saved["activity_log_list"] = [{"__class__": "subprocess.Popen", "activity_text": "t"}]
    SheetmodelFile.save_sheetmodel_file(path=str(tmp_path / "x.vmr"), sheetmodel_data_json=json.dumps(saved))
    manager.load_sheetmodel(DiskioConnConf(file_path=str(tmp_path / "x.vmr")))
    for step in manager.sheetmodel.step_list:
        assert type(step).__module__ == "velmoracore.steps"
        assert all(type(v).__module__.startswith(("builtins", "velmoracore")) for v in step.step_params.values())
    assert all(type(e).__module__ == "velmoracore.sheetmodel" for e in manager.sheetmodel.activity_log_list)


MODEL_SETTINGS = {"model_name": "churn", "api_token": "TOKEN-1", "db_password": "PW-2", "max_depth": 4}
S3_SETTINGS = {"conn_type": "S3", "aws_region": "r", "aws_access_key_id": "AK", "aws_secret_access_key": "TOPSECRET",
               "s3_bucket": "b", "s3_key": "k.csv"}
STORED_FORMS = {"object": lambda settings, cls: cls(**settings), "dict": lambda settings, cls: dict(settings),
                "json": lambda settings, cls: json.dumps(settings)}


def saved_meta_text(path):
    with zipfile.ZipFile(path) as z:
        return base64.b64decode(base64.b64decode(z.read("meta_data"))).decode()


@pytest.mark.parametrize("form", list(STORED_FORMS))
def test_saved_worksheet_holds_no_secret_of_any_configuration(manager, tmp_path, form):
    make = STORED_FORMS[form]
    s3_settings = {k: v for k, v in S3_SETTINGS.items() if form != "object" or k != "conn_type"}
    sheet = manager.sheetmodel
    build = Step(StepType.NODE_MODEL_BUILD, {StepParam.MODEL_CONF: make(MODEL_SETTINGS, ModelConfig)}, True)
    predict = Step(StepType.NODE_PREDICT, {StepParam.NODE_MODEL_MLFLOW_TRACKING_URI: "postgresql://u:PW-3@db/mlflow",
                                           StepParam.NODE_MODEL_MLFLOW_MODEL_URI: "models:/churn/1",
                                           StepParam.NEW_COLUMN_NAME: "p", StepParam.COLUMN_LIST: ["n"]})
    sheet.step_list += [build, predict]
    sheet.build_model_step = Step(StepType.NODE_MODEL_BUILD, {StepParam.MODEL_CONF: make(MODEL_SETTINGS, ModelConfig)})
    sheet.export_data_step = Step(StepType.SAVE, {StepParam.CONN_CONF: make(s3_settings, S3ConnConf)})
    live = [dict(s.step_params) for s in sheet.step_list + [sheet.build_model_step, sheet.export_data_step]]
    path = tmp_path / "m.vmr"
    assert manager.save_sheetmodel(DiskioConnConf(file_path=str(path))).success
    text = saved_meta_text(path)
    assert [secret for secret in ("TOKEN-1", "PW-2", "PW-3", "TOPSECRET") if secret in text] == []
    # The live worksheet keeps its configurations as they were.
    assert [dict(s.step_params) for s in sheet.step_list + [sheet.build_model_step, sheet.export_data_step]] == live
    other = WorksheetManager()
    assert other.load_sheetmodel(DiskioConnConf(file_path=str(path))).success
    for step in (other.sheetmodel.step_list[0], other.sheetmodel.build_model_step):
        settings = step.get_model_conf().settings
        assert settings["max_depth"] == 4 and settings["api_token"] is None and settings["db_password"] is None
    assert other.sheetmodel.step_list[1].step_params[StepParam.NODE_MODEL_MLFLOW_TRACKING_URI] == MASK
    assert other.sheetmodel.step_list[1].step_params[StepParam.NODE_MODEL_MLFLOW_MODEL_URI] == "models:/churn/1"
    saved_s3 = other.sheetmodel.export_data_step.get_conn_conf()
    assert (saved_s3.aws_access_key_id, saved_s3.aws_secret_access_key, saved_s3.s3_key) == ("AK", None, "k.csv")


def wide_frame(groups):
    """Columns of every kind whose type CSV text loses, `groups` of each."""
    kinds = {
        "code": pd.Series(["007", "010", None], dtype=object),
        "when": pd.Series(pd.to_datetime(["2024-01-02", "2024-03-04 05:06:07", None], format="ISO8601")),
        "zoned": pd.Series(pd.to_datetime(["2024-01-02 10:00", None, "2024-06-01 12:30"]).tz_localize("Europe/Paris")),
        "span": pd.Series(pd.to_timedelta(["1 days", None, "2 hours"])),
        "count": pd.Series([1, None, 3], dtype="Int64"),
        "small": pd.Series([1, 2, 3], dtype="int32"),
        "flag": pd.Series([True, None, False], dtype="boolean"),
        "cat": pd.Series(["a", "b", "a"], dtype="category"),
        "text": pd.Series(["x", None, "z"], dtype="string"),
        "plain": pd.Series([0.5, 1.5, None]),
    }
    columns = {}
    for g in range(groups):
        for name, values in kinds.items():
            columns[(name, g)] = values
    frame = pd.DataFrame(columns)
    frame.columns = [f"{name}{g}" for name, g in frame.columns]
    return frame


def test_wide_worksheet_opens_with_its_types_and_is_built_at_once(manager, tmp_path, monkeypatch):
    frame = wide_frame(300)
    manager.load(InMemoryConnConf(df=frame))
    path = str(tmp_path / "wide.vmr")
    assert manager.save_sheetmodel(DiskioConnConf(file_path=path)).success
    changes = []
    for name in ("isetitem", "__setitem__", "insert"):
        original = getattr(pd.DataFrame, name)
        monkeypatch.setattr(pd.DataFrame, name, lambda self, *a, _o=original, _n=name, **k: (changes.append(_n), _o(self, *a, **k))[1])
    other = WorksheetManager()
    assert other.load_sheetmodel(DiskioConnConf(file_path=path)).success
    # Putting the types back changes no column of a built frame one by one (each such change
    # copies the frame's other columns: a cost that grows with the square of the width).
    assert changes == []
    monkeypatch.undo()
    # (a missing cell of objects comes back as pandas reads one from a CSV text: NaN, which pandas 3
    # tells from None)
    read_back = frame.copy()
    for name in read_back.columns[read_back.dtypes == object]:
        read_back[name] = read_back[name].where(read_back[name].notna(), np.nan)
    pd.testing.assert_frame_equal(other.sheetmodel.df, read_back)
    pd.testing.assert_frame_equal(other.sheetmodel.original_df, read_back)


def saved_with_types(path, types, text):
    """A worksheet file whose present data is `text` and whose saved column types are `types`."""
    from io import StringIO
    from velmoracore.diskio import SheetmodelFile
    sheet = WorksheetManager().sheetmodel
    saved = json.loads(json.dumps(sheet.get_trimmed_sheetmodel_for_json(), default=sheet.json_converter))
    saved["vmr_column_types"] = {"df": types}
    SheetmodelFile.save_sheetmodel_file(path=str(path), sheetmodel_data_json=json.dumps(saved),
                                        present_df_str_io=StringIO(text))
    return DiskioConnConf(file_path=str(path))


def test_column_that_is_not_of_its_saved_type_keeps_pandas_reading(manager, tmp_path):
    from io import StringIO
    text = "a,b,c,d,e\n1,True,2024-01-01,7,x\nnope,maybe,not a date,8,y\n"
    source = saved_with_types(tmp_path / "t.vmr", ["int64", "bool", "datetime64[ns]", "object", "no such type"], text)
    assert manager.load_sheetmodel(source).success
    pd.testing.assert_frame_equal(manager.sheetmodel.df, pd.read_csv(StringIO(text), dtype={"d": object}))


@pytest.mark.parametrize("types, text", [
    (["int64", "no such type"], "a,e\n1,x\n2,y\n"),  # a type this version cannot rebuild
    (["int64", "int64"], "a,e\n1,x\n2,nope\n"),  # text that is not of its saved type
])
def test_file_with_no_column_to_put_back_in_its_type_opens_as_pandas_reads_it(manager, tmp_path, types, text):
    from io import StringIO
    assert manager.load_sheetmodel(saved_with_types(tmp_path / "t.vmr", types, text)).success
    pd.testing.assert_frame_equal(manager.sheetmodel.df, pd.read_csv(StringIO(text)))


@pytest.mark.parametrize("link_to", ["file", "dangling", "link"])
def test_a_worksheet_saved_through_a_link_writes_the_linked_file(manager, sales, tmp_path, link_to):
    manager.load(DiskioConnConf(file_path=str(sales)))
    shared = tmp_path / "shared"
    shared.mkdir()
    target = shared / "w.vmr"
    if link_to != "dangling":
        target.write_bytes(b"the former worksheet")
        target.chmod(0o640)
    link = tmp_path / "w.vmr"
    if link_to == "link":  # a link to a link to the file
        (tmp_path / "hop.vmr").symlink_to(target)
        link.symlink_to(tmp_path / "hop.vmr")
    else:
        link.symlink_to(target)
    assert manager.save_sheetmodel(DiskioConnConf(file_path=str(link))).success
    assert link.is_symlink() and os.path.realpath(link) == str(target)
    # Every user of the linked file sees the worksheet just saved, with the file's own mode.
    assert WorksheetManager().load(DiskioConnConf(file_path=str(target))).success
    assert zipfile.is_zipfile(target)
    assert oct(target.stat().st_mode & 0o777) == (oct(0o640) if link_to != "dangling" else oct(0o666 & ~umask()))
    assert sorted(p.name for p in shared.iterdir()) == ["w.vmr"]  # nothing left beside it


def umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_a_worksheet_saved_over_a_file_keeps_its_mode(manager, sales, tmp_path):
    manager.load(DiskioConnConf(file_path=str(sales)))
    target = tmp_path / "w.vmr"
    target.write_bytes(b"the former worksheet")
    target.chmod(0o600)
    assert manager.save_sheetmodel(DiskioConnConf(file_path=str(target))).success
    assert zipfile.is_zipfile(target) and oct(target.stat().st_mode & 0o777) == oct(0o600)
