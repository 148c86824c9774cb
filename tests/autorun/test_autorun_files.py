import json
import os
import subprocess
import sys
import textwrap

import pandas as pd
import pytest

from velmoracore.autorun import DataPipelineInternal
from velmoracore.msgbase import DiskioConnConf, MASK
from velmoracore.sheetdesk import WorksheetManager
from velmoracore.steps import Step, StepParam, StepType

from config_files import CONFIG_TEXT_LIMIT, refusal, unfit_config_file


@pytest.fixture
def dp(frame, fresh_home):
    return DataPipelineInternal(frame)


def test_local_csv_load_becomes_the_replay_start(dp, tmp_path):
    source = tmp_path / "other.csv"
    pd.DataFrame({"k": [1, 2], "v": ["a", "b"]}).to_csv(source, index=False)
    dp.rename_column("sales", "units")
    dp.load(conn_conf_json=json.dumps({"conn_type": "DISKIO", "file_path": str(source)}))
    dp.rename_column("k", "key")
    dp.run_recorded_steps()
    assert list(dp.get_df_copy().columns) == ["key", "v"]


def test_a_local_csv_of_another_separator_is_told_to_the_script(dp, tmp_path, capsys):
    source = tmp_path / "semicolons.csv"
    source.write_text("k;v\n1;a\n2;b\n")
    dp.load(conn_conf_json=json.dumps({"conn_type": "DISKIO", "file_path": str(source)}))
    said = capsys.readouterr().err
    assert said.startswith(f"Loading local file {source} completed in ")
    assert said.rstrip("\n").endswith(f"The first lines of {source} split evenly on ';', not on ',', the separator this "
                                      "load reads: the file may be separated by ';' (it was read as 1 column). To "
                                      "load it here, write it separated by ',' (with pandas: pandas.read_csv(path, "
                                      "sep=';').to_csv(new_path, index=False)) and load that file")


@pytest.mark.parametrize("kwargs, error, text", [
    ({}, AssertionError, "conn_conf_file or conn_conf_json must be provided"),
    ({"conn_conf_file": "a", "conn_conf_json": "{}"}, AssertionError,
     "Only conn_conf_file OR conn_conf_json must be provided, and not both"),
    ({"conn_conf_file": "/no/such.conn"}, FileNotFoundError,
     "load(conn_conf_file=/no/such.conn could not be located. Please provide file path using conn_conf_file=\n"
     "You can also provide the json contents of .conn file using load(conn_conf_json="),
])
def test_load_argument_checks(dp, kwargs, error, text):
    with pytest.raises(error) as caught:
        dp.load(**kwargs)
    assert str(caught.value) == text


def test_local_save_needs_a_worker(dp):
    with pytest.raises(AssertionError, match="If no sockline is provided"):
        dp.save(conn_conf_json=json.dumps({"conn_type": "NODE_FILE", "file_path": "/x.csv"}))


def test_worksheet_file_round_trip_and_failed_write(dp, tmp_path, frame):
    dp.delete_columns(["note"])
    path = tmp_path / "tab.vmr"
    dp.save_sheetmodel(str(path))
    reopened = WorksheetManager()
    assert reopened.load_sheetmodel(DiskioConnConf(file_path=str(path))).success
    pd.testing.assert_frame_equal(reopened.sheetmodel.df, frame.drop(columns=["note"]))
    with pytest.raises(SystemError, match="^Couldn't save worksheet. Error: "):
        dp.save_sheetmodel(str(tmp_path / "no" / "such" / "dir" / "tab.vmr"))


# What a script's save keeps is told where fewer rows than the data's go into the file; a name that
# load would not reopen as a worksheet file is refused before anything is written.
@pytest.mark.parametrize("options, kept", [
    ({}, 1000), ({"sample_size": 10}, 10), ({"sampling_method": "ALL"}, None), ({"sampling_method": None}, None),
    ({"sample_size": 5000}, None),
])
def test_a_worksheet_save_says_how_many_rows_it_kept(fresh_home, tmp_path, capsys, options, kept):
    data = pd.DataFrame({"id": range(2500), "city": ["Oslo", "Rome"] * 1250})
    dp = DataPipelineInternal(data)
    path = tmp_path / "tab.vmr"
    dp.save_sheetmodel(str(path), **options)
    said = capsys.readouterr().err
    reopened = WorksheetManager()
    assert reopened.load_sheetmodel(DiskioConnConf(file_path=str(path))).success
    assert len(reopened.sheetmodel.df) == (kept or len(data))
    if kept is None:
        assert said == ""
    else:
        assert said == (f"The worksheet file {path} holds {kept} of the data's 2500 rows (sampling_method="
                        f"{options.get('sampling_method', 'TOP')!r}, sample_size={options.get('sample_size', 1000)!r}): "
                        "save_sheetmodel(path, sampling_method='ALL') keeps every row\n")


@pytest.mark.parametrize("name", ["tab.csv", "tab.json", "tab", "tab.vmr.bak"])
def test_a_worksheet_save_under_a_name_load_does_not_reopen_is_refused(dp, tmp_path, name):
    (tmp_path / "out").mkdir()
    path = tmp_path / "out" / name
    with pytest.raises(ValueError, match=r"which load reopens only under a name ending in \.vmr: name it so"):
        dp.save_sheetmodel(str(path))
    assert list(path.parent.iterdir()) == []


@pytest.mark.parametrize("engine, told", [("DASK", True), ("SPARK", True), ("PANDAS", False)])
def test_a_local_load_naming_a_node_engine_says_it_works_on_pandas(fresh_home, tmp_path, capsys, engine, told):
    source = tmp_path / "orders.csv"
    pd.DataFrame({"k": [1, 2], "v": ["a", "b"]}).to_csv(source, index=False)
    dp = DataPipelineInternal()
    dp.load(conn_conf_json=json.dumps({"conn_type": "DISKIO", "file_path": str(source)}), engine=engine)
    pd.testing.assert_frame_equal(dp.get_df_copy(), pd.read_csv(source))
    said = capsys.readouterr().err
    assert said == (f"load(engine='{engine}') names the engine of a Worker Node: without one, the data is read into "
                    "this process as a pandas frame and every step runs on pandas\n" if told else "")


def test_prediction_connection_text_is_masked_in_saved_worksheets(dp, tmp_path):
    secret = "postgresql://user:hunter2@db/mlflow"
    predict = Step(StepType.NODE_PREDICT, {StepParam.NODE_MODEL_MLFLOW_TRACKING_URI: secret,
                                           StepParam.NODE_MODEL_MLFLOW_MODEL_URI: "models:/m/1",
                                           StepParam.NEW_COLUMN_NAME: "p", StepParam.COLUMN_LIST: ["sales"]})
    dp.sheetdesk.sheetmodel.step_list.append(predict)
    path = tmp_path / "tab.vmr"
    dp.save_sheetmodel(str(path), sampling_method=None)
    assert "hunter2" not in path.read_text(errors="replace")
    assert dp.sheetdesk.sheetmodel.step_list[-1] is predict
    assert predict.step_params[StepParam.NODE_MODEL_MLFLOW_TRACKING_URI] == secret
    reopened = WorksheetManager()
    reopened.load_sheetmodel(DiskioConnConf(file_path=str(path)))
    saved = reopened.sheetmodel.step_list[-1].step_params
    assert saved[StepParam.NODE_MODEL_MLFLOW_TRACKING_URI] == MASK
    assert saved[StepParam.NODE_MODEL_MLFLOW_MODEL_URI] == "models:/m/1"


# ---- the configuration file lookup ---------------------------------------------------------------

SCRIPTING = textwrap.dedent("""
    from velmoracore.autorun import DataPipelineInternal

    def read(name):
        return DataPipelineInternal._read_conn_conf_json(name)
""")

SCRIPT = textwrap.dedent("""
    import sys
    sys.path.insert(0, {lib!r})
    import scripting
    print(scripting.read({name!r}), end="")
""")


@pytest.fixture
def layout(tmp_path):
    """A scripting module in lib/ (entry 0 of the lookup) called by a script in job/ (entry 1)."""
    lib, job, cwd = tmp_path / "lib", tmp_path / "job", tmp_path / "cwd"
    for folder in (lib, job, cwd):
        folder.mkdir()
    (lib / "scripting.py").write_text(SCRIPTING)
    return lib, job, cwd


def run_script(layout, name):
    lib, job, cwd = layout
    script = job / "script.py"
    script.write_text(SCRIPT.format(lib=str(lib), name=name))
    done = subprocess.run([sys.executable, str(script)], cwd=cwd, capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": ""})
    return done.stdout, done.stderr


@pytest.mark.parametrize("placed, expected", [
    ({"job": "beside the script"}, "beside the script"),
    ({"job": "beside the script", "cwd": "in the working folder"}, "in the working folder"),
    ({"lib": "beside the scripting module only"}, None),
    ({"job": "line one\r\nline two\r\n"}, "line one\nline two\n"),
    ({"job": ""}, ""),
])
def test_lookup_beside_the_callers(layout, placed, expected):
    folders = dict(zip(("lib", "job", "cwd"), layout))
    for where, text in placed.items():
        (folders[where] / "my.conn").write_bytes(text.encode())
    out, err = run_script(layout, "my.conn")
    if expected is None:
        assert "FileNotFoundError: load(conn_conf_file=my.conn could not be located." in err
    else:
        assert out == expected, err


def test_lookup_takes_a_directory_and_fails_reading_it(layout):
    (layout[1] / "conf.d").mkdir()
    _, err = run_script(layout, "conf.d")
    assert "IsADirectoryError" in err


READ_CONN_FILE = """
import json, os
from velmoracore.autorun import DataPipelineInternal
try:
    DataPipelineInternal._read_conn_conf_json(os.environ["VMR_T_PATH"])
    print(json.dumps("returned"))
except Exception as e:
    print(json.dumps(type(e).__name__ + ": " + str(e)))
"""


@pytest.mark.parametrize("kind", ["fifo", "large"])
def test_connection_file_is_a_regular_file_of_bounded_size(tmp_path, python_run, kind):
    path = unfit_config_file(tmp_path, kind, "my.conn", " " * (CONFIG_TEXT_LIMIT + 1))
    done = python_run(READ_CONN_FILE, env={"VMR_T_PATH": path}, timeout=30)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == refusal(path, kind)


def test_a_saved_worksheet_that_lacks_a_joined_table_is_written_and_says_so(dp, tmp_path, capsys):
    from velmoracore.msgbase import InMemoryConnConf
    join = Step(StepType.JOIN, {StepParam.CONN_CONF: InMemoryConnConf(df=pd.DataFrame({"k": [1]})),
                                StepParam.LEFT_KEY_COLUMN_NAME: "k", StepParam.RIGHT_KEY_COLUMN_NAME: "k",
                                StepParam.JOIN_TECHNIQUE: "left", StepParam.JOIN_SUFFIX_FOR_OVERLAP: "_r",
                                StepParam.JOIN_SUMMARY_COLUMN: "j"})
    dp.sheetdesk.sheetmodel.step_list.append(join)
    dp.save_sheetmodel(str(tmp_path / "tab.vmr"))
    assert (tmp_path / "tab.vmr").is_file()
    said = capsys.readouterr().err
    assert said.startswith("Completed saving Worksheet. Step ") and "joins an in-memory table" in said


def test_a_script_without_a_frame_loads_a_local_file(fresh_home, tmp_path, monkeypatch):
    # The README's local load: no frame given, no node bound; the file becomes the data and the
    # replay start, and steps run locally.
    monkeypatch.chdir(tmp_path)
    pd.DataFrame({"city": ["Oslo", "Rome"], "temp": [3.5, 12.0]}).to_csv("weather.csv", index=False)
    dp = DataPipelineInternal()
    dp.load(conn_conf_json='{"conn_type": "DISKIO", "file_path": "weather.csv"}')
    dp.rename_column("temp", "celsius")
    dp.run_recorded_steps()
    pd.testing.assert_frame_equal(dp.get_df_copy(), pd.DataFrame({"city": ["Oslo", "Rome"], "celsius": [3.5, 12.0]}))
    assert dp.using_node is False


@pytest.mark.parametrize("conf, kind", [
    ({"conn_type": "NODE_FILE", "file_path": "/x.csv"}, "NODE_FILE"),
    ({"conn_type": "S3", "aws_region": "eu-west-1", "s3_bucket": "b", "s3_key": "k"}, "S3"),
])
def test_a_load_that_needs_a_node_says_how_to_bind_one(fresh_home, conf, kind):
    with pytest.raises(ConnectionError) as caught:
        DataPipelineInternal().load(conn_conf_json=json.dumps(conf))
    text = str(caught.value)
    assert text.startswith(f"load() requires a Worker Node for a {kind} connection and none is bound")
    assert "connect_to_existing_node(" in text and "DISKIO" in text
    assert "__init__" not in text and "DataPipeline(" not in text


def test_a_first_local_load_that_fails_leaves_the_script_unbound(fresh_home, tmp_path):
    dp = DataPipelineInternal()
    with pytest.raises(SystemError, match="Couldn't load data"):
        dp.load(conn_conf_json=json.dumps({"conn_type": "DISKIO", "file_path": str(tmp_path / "none.csv")}))
    assert dp.using_node is True and dp.sheetdesk is None


def test_a_failed_load_names_its_error_once(fresh_home, tmp_path):
    missing = tmp_path / "none.csv"
    with pytest.raises(SystemError) as caught:
        DataPipelineInternal().load(conn_conf_json=json.dumps({"conn_type": "DISKIO", "file_path": str(missing)}))
    assert str(caught.value) == ("Couldn't load data. Error: Error while loading file\n\nFileNotFoundError occurred: "
                                 f"[Errno 2] No such file or directory: '{missing}'")
