"""The connection and model configuration a step names, inline or in a file."""
import json
import pathlib

import pytest

from velmoracore.msgbase import DiskioConnConf, NodeFileConnConf
from velmoracore.msgdefs import ModelConfig
from velmoracore.steps import Step, StepParam as P, StepType as T

from config_files import CONFIG_TEXT_LIMIT, refusal, unfit_config_file

JOIN_REST = {P.LEFT_KEY_COLUMN_NAME: "id", P.RIGHT_KEY_COLUMN_NAME: "id", P.JOIN_TECHNIQUE: "inner",
             P.JOIN_SUFFIX_FOR_OVERLAP: "_r", P.JOIN_SUMMARY_COLUMN: False}


def raw_step(kind, params):
    step = Step()
    step.step_type, step.step_params = kind, params
    return step


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    assert pathlib.Path.home() == tmp_path
    return tmp_path


def write_conf(path, conf):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(vars(conf)))
    return path


def test_inline_configuration_wins_and_comes_back_as_itself(tmp_path):
    conf = DiskioConnConf(file_path="/data/a.csv")
    step = Step(T.LOAD, {P.CONN_CONF: conf, P.NODE_ENG_CONF: None})
    assert step.get_conn_conf() is conf
    both = raw_step(T.LOAD, {P.CONN_CONF: conf, P.CONN_CONF_FILE: str(tmp_path / "missing" / "x.json")})
    assert both.get_conn_conf() is conf


@pytest.mark.parametrize("kind", [T.LOAD, T.SAVE, T.JOIN, "SAVE"])
def test_configuration_from_a_file(kind, tmp_path):
    path = write_conf(tmp_path / "node.json", NodeFileConnConf(file_path="/node/data.csv"))
    extra = JOIN_REST if kind == T.JOIN else {}
    conf = Step(kind, {P.CONN_CONF_FILE: str(path), **extra}).get_conn_conf()
    assert type(conf) is NodeFileConnConf and conf.file_path == "/node/data.csv"


def test_home_directory_expansion(home, monkeypatch):
    write_conf(home / "confs" / "a.json", DiskioConnConf(file_path="a.csv"))
    assert Step(T.LOAD, {P.CONN_CONF_FILE: "~/confs/a.json"}).get_conn_conf().file_path == "a.csv"
    # "~name" becomes the home text followed by the name; a later "~" stays
    write_conf(pathlib.Path(str(home) + "x~") / "b.json", DiskioConnConf(file_path="b.csv"))
    assert Step(T.LOAD, {P.CONN_CONF_FILE: "~x~/b.json"}).get_conn_conf().file_path == "b.csv"


def test_relative_path_counts_from_the_working_directory(tmp_path, monkeypatch):
    write_conf(tmp_path / "rel.json", DiskioConnConf(file_path="r.csv"))
    monkeypatch.chdir(tmp_path)
    assert Step(T.SAVE, {P.CONN_CONF_FILE: "rel.json"}).get_conn_conf().file_path == "r.csv"


@pytest.mark.parametrize("kind, params", [
    (T.JOIN, {P.CONN_CONF_FILE: "/no/such/conf.json", **JOIN_REST}),
    (T.LOAD, {P.CONN_CONF_FILE: ""}),
    (T.LOAD, {P.NODE_ENG_CONF: None}),
    (T.SORT, {P.CONN_CONF: DiskioConnConf(file_path="x")}),
    (T.NODE_MODEL_BUILD, {P.CONN_CONF: DiskioConnConf(file_path="x")}),
])
def test_no_connection(kind, params):
    assert raw_step(kind, params).get_conn_conf() is None


def test_file_errors_pass_to_the_caller(tmp_path):
    with pytest.raises(IsADirectoryError):
        Step(T.LOAD, {P.CONN_CONF_FILE: str(tmp_path)}).get_conn_conf()
    bad = tmp_path / "bad.json"
    bad.write_text("no configuration")
    with pytest.raises(ValueError):
        Step(T.LOAD, {P.CONN_CONF_FILE: str(bad)}).get_conn_conf()


def test_model_configuration(tmp_path):
    model = ModelConfig(model_name="churn", model_dir="/models/churn")
    assert Step(T.NODE_MODEL_BUILD, {P.MODEL_CONF: model}).get_model_conf() is model
    from_dict = Step(T.NODE_MODEL_BUILD, {P.MODEL_CONF: json.loads(json.dumps(vars(model)))}).get_model_conf()
    assert vars(from_dict) == vars(model)
    path = tmp_path / "model.json"
    path.write_text(json.dumps(vars(model)))
    from_file = Step("NODE_MODEL_BUILD", {P.MODEL_CONF_FILE: path}).get_model_conf()
    assert type(from_file) is ModelConfig and from_file.model_dir == "/models/churn"
    assert Step(T.NODE_MODEL_BUILD, {P.MODEL_CONF_FILE: str(tmp_path / "none.json")}).get_model_conf() is None
    assert raw_step(T.LOAD, {P.MODEL_CONF: model}).get_model_conf() is None


def test_factory_errors_pass_unchanged_and_leave_no_file_open(tmp_path, monkeypatch):
    import os

    import velmoracore.steps as steps_module

    class Failing:
        @staticmethod
        def create_or_get(text):
            raise RuntimeError(f"refused {text}")
    path = tmp_path / "c.json"
    path.write_text("{}")
    monkeypatch.setattr(steps_module, "ConnConfFactory", Failing)
    before = len(os.listdir("/proc/self/fd"))
    for _ in range(5):
        with pytest.raises(RuntimeError, match="^refused {}$"):
            Step(T.LOAD, {P.CONN_CONF_FILE: str(path)}).get_conn_conf()
    assert len(os.listdir("/proc/self/fd")) == before


READ_CONFIGURATIONS = """
import json, os
from velmoracore.steps import Step, StepParam as P, StepType as T
path, answers = os.environ["VMR_T_PATH"], []
for read in (lambda: Step(T.LOAD, {P.CONN_CONF_FILE: path}).get_conn_conf(),
             lambda: Step(T.NODE_MODEL_BUILD, {P.MODEL_CONF_FILE: path}).get_model_conf()):
    try:
        read()
        answers.append("returned")
    except Exception as e:
        answers.append(type(e).__name__ + ": " + str(e))
print(json.dumps(answers))
"""


@pytest.mark.parametrize("kind", ["fifo", "/dev/zero", "/dev/urandom", "large"])
def test_configuration_files_are_regular_files_of_bounded_size(tmp_path, python_run, kind):
    path = unfit_config_file(tmp_path, kind, "conf.json",
                             '{"conn_type": "DISKIO", "file_path": "' + "x" * CONFIG_TEXT_LIMIT + '"}')
    done = python_run(READ_CONFIGURATIONS, env={"VMR_T_PATH": path}, timeout=30)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [refusal(path, kind)] * 2


def test_configuration_file_at_the_bound_is_read(tmp_path):
    path = tmp_path / "conf.json"
    head = '{"conn_type": "DISKIO", "file_path": "'
    path.write_text(head + "x" * (CONFIG_TEXT_LIMIT - len(head) - 2) + '"}')
    assert len(Step(T.LOAD, {P.CONN_CONF_FILE: str(path)}).get_conn_conf().file_path) == CONFIG_TEXT_LIMIT - len(head) - 2
